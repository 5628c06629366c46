# Reference statistics of the stored and embedded fit statistics after
# refits (store_xml_test.cpp, test/entry/hosted/embed_test.cpp): Klein's
# consumption equation by ordinary least squares, its residual SSE, MSE,
# root MSE, R-square, adjusted R-square and Durbin-Watson statistic
# (lmtest's dwtest). The TEST and profile-likelihood refits must leave
# these as they are.
# Run by hand from the repository root:
#   Rscript test/e2e/data/make_fitstats_store_reference.R > test/e2e/data/fitstats_store_reference.txt
suppressMessages(library(lmtest))
k <- read.csv("examples/data/klein.csv", na.strings = ".")
fit <- lm(consump ~ corpProf + corpProfLag + wages, data = k)
s <- summary(fit)
e <- residuals(fit)
sse <- sum(e^2)
dfe <- fit$df.residual
cat(sprintf("SSE %.17g\n", sse))
cat(sprintf("DFE %d\n", dfe))
cat(sprintf("MSE %.17g\n", sse / dfe))
cat(sprintf("RMSE %.17g\n", s$sigma))
cat(sprintf("RSQUARE %.17g\n", s$r.squared))
cat(sprintf("ARSQUARE %.17g\n", s$adj.r.squared))
cat(sprintf("DW %.17g\n", unname(dwtest(fit)$statistic)))
