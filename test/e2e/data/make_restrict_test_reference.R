# Reference likelihood-ratio and Lagrange-multiplier statistics of a TEST
# statement after a RESTRICT statement (hyptest_test.cpp): Klein's
# consumption equation by OLS under a1 = a2, tested for a3 = 0.8. The fit
# the test compares with is the one under the RESTRICT row (lm on the
# summed regressor); the restricted fit holds both rows. The scaled
# likelihood ratio (SSE_R - SSE_U) (n - p + r) / SSE_U with r = 1 row in
# force at the fit, and the score statistic n R^2 of the restricted
# residuals regressed on the derivatives of the model under the RESTRICT
# row. Run from the repository root:
#   Rscript test/e2e/data/make_restrict_test_reference.R > test/e2e/data/restrict_test_reference.txt
# Each line: statistic value p-value
k <- read.csv("examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k[, c("consump", "corpProf", "corpProfLag", "wages")]), ]
n <- nrow(k)
s <- k$corpProf + k$corpProfLag
u <- lm(consump ~ s + wages, data = k)
r <- lm(I(consump - 0.8 * wages) ~ s, data = k)
sse_u <- sum(residuals(u)^2)
sse_r <- sum(residuals(r)^2)
lr <- (sse_r - sse_u) * (n - 4 + 1) / sse_u
e <- residuals(r)
D <- cbind(1, s, k$wages)
lm_stat <- n * sum(fitted(lm(e ~ D - 1))^2) / sum(e^2)
cat(sprintf("LR %.15g %.15g\n", lr, pchisq(lr, 1, lower.tail = FALSE)))
cat(sprintf("LM %.15g %.15g\n", lm_stat, pchisq(lm_stat, 1, lower.tail = FALSE)))
