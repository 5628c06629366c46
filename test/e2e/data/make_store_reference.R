# Reference values of the stored-model tests (test/e2e/store_xml_test.cpp):
# Klein's consumption equation by ordinary least squares, with the
# two-sided t probability of each parameter, 2*pt(-abs(t), df).
# Run by hand from the repository root:
#   Rscript test/e2e/data/make_store_reference.R > test/e2e/data/store_reference.txt
k <- read.csv("examples/data/klein.csv", na.strings = ".")
fit <- lm(consump ~ corpProf + corpProfLag + wages, data = k)
s <- summary(fit)$coefficients
df <- fit$df.residual
names <- c("A0", "A1", "A2", "A3")
for (i in seq_len(nrow(s))) {
  t <- s[i, 3]
  cat(sprintf("%s %.17g %.17g %.17g %.17g %d\n", names[i], s[i, 1], s[i, 2], t, 2 * pt(-abs(t), df), df))
}
