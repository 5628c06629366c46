# Reference likelihood-ratio and Lagrange-multiplier statistics of TEST
# statements on single-equation OLS, computed from restricted and
# unrestricted fits (lm, nls): the scaled likelihood ratio (SSE_R - SSE_U)
# (n - p) / SSE_U, and the score statistic n R^2 of the restricted
# residuals regressed on the derivatives at the restricted estimates. Run from this
# directory:  Rscript make_hyptest_reference.R > hyptest_reference.txt
# Each line: case statistic value p-value
emit <- function(case, stat, value, df) cat(sprintf("%s %s %.15g %.15g\n", case, stat, value, pchisq(value, df, lower.tail = FALSE)))
scaled <- function(u, r, p) { su <- sum(residuals(u)^2); (sum(residuals(r)^2) - su) * (length(residuals(u)) - p) / su }
lm_score <- function(r, D) { n <- length(r); n * sum(fitted(lm(r ~ D - 1))^2) / sum(r^2) }
five <- data.frame(x = 1:5, y = c(1, 3, 2, 5, 4))
ten <- data.frame(x = 1:10, y = c(2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 16.1, 18.3, 19.7))
linear <- function(case, d, b0) {
  u <- lm(y ~ x, data = d)
  r <- lm(y ~ 1 + offset(b0 * x), data = d)
  emit(case, "LR", scaled(u, r, 2), 1)
  emit(case, "LM", lm_score(residuals(r), cbind(1, d$x)), 1)
}
linear("five_b05", five, 0.5)
linear("ten_b2", ten, 2)
# Both parameters at 0 on the five points: the restricted residuals are y.
u <- lm(y ~ x, data = five)
z <- lm(y ~ 0, data = five)
emit("five_a0b0", "LR", scaled(u, z, 2), 2)
emit("five_a0b0", "LM", lm_score(five$y, cbind(1, five$x)), 2)
# Nonlinear: y = a * exp(b * x) on the ten points, b held at 0.2.
nu <- nls(y ~ a * exp(b * x), data = ten, start = list(a = 3, b = 0.2))
nr <- nls(y ~ a * exp(0.2 * x), data = ten, start = list(a = 3))
sse_u <- sum(residuals(nu)^2); sse_r <- sum(residuals(nr)^2)
emit("exp_b02", "LR", (sse_r - sse_u) * (10 - 2) / sse_u, 1)
a_r <- coef(nr)[["a"]]
D <- cbind(exp(0.2 * ten$x), a_r * ten$x * exp(0.2 * ten$x))
emit("exp_b02", "LM", lm_score(residuals(nr), D), 1)
# Profile-likelihood 95% limits of b in y = a * exp(b * x) on the ten
# points: the values of b at which the residual sum of squares with b held
# and a refitted reaches SSE_U (1 + q / (n - p)), q the 0.95 chi-square
# quantile with 1 degree of freedom; and the Wald limits b -/+ z se.
q <- qchisq(0.95, 1)
goal <- sse_u * (1 + q / (10 - 2))
prof <- function(b0) sum(residuals(nls(y ~ a * exp(b0 * x), data = ten, start = list(a = coef(nu)[["a"]])))^2) - goal
b <- coef(nu)[["b"]]; se <- sqrt(vcov(nu)[2, 2]); z <- qnorm(0.975)
cat(sprintf("exp_b PL %.15g %.15g\n", uniroot(prof, c(b - 5 * se, b), tol = 1e-14)$root,
            uniroot(prof, c(b, b + 5 * se), tol = 1e-14)$root))
cat(sprintf("exp_b WALD %.15g %.15g\n", b - z * se, b + z * se))
# Normal quantiles of the Wald limits at the ALPHA= values the limits
# clamp to (0.999 and 0.0001) and at the default 0.05.
for (a in c(0.05, 0.999, 0.0001)) cat(sprintf("z_%g Z %.15g %.15g\n", a, qnorm(1 - a / 2), a))
