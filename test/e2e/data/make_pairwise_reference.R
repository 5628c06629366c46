# Reference values for MISSING=PAIRWISE on pairwise.csv: y1 lacks
# observation 3, y2 observations 7 and 10. Each equation is fitted on its
# own observations. Run from this directory:
#   Rscript make_pairwise_reference.R > pairwise_reference.txt
# Lines: "ols name estimate se df" from lm on each equation's own rows;
# "sur name estimate se" from generalised least squares over all 12
# observations in which a missing equation's residual and regressors are
# zero, weighted by the inverse of the OLS residual covariance whose
# element (e, c) is the sum of r_e r_c over the rows both equations use
# divided by sqrt((n_e - p_e)(n_c - p_c)); "used eq n" the rows each
# equation used.
d <- read.csv("pairwise.csv", na.strings = ".")
f1 <- lm(y1 ~ x, d)
f2 <- lm(y2 ~ x + z, d)
out <- function(kind, names, fit) {
  s <- summary(fit)$coefficients
  for (i in seq_along(names))
    cat(sprintf("%s %s %.15g %.15g %d\n", kind, names[i], s[i, 1], s[i, 2], fit$df.residual))
}
out("ols", c("a0", "a1"), f1)
out("ols", c("b0", "b1", "b2"), f2)
cat(sprintf("used y1 %d\nused y2 %d\n", nobs(f1), nobs(f2)))
# Stacked system: per observation a 2 x 5 design and a 2-vector, zero in
# the row of an equation that misses the observation.
n <- nrow(d)
u1 <- !is.na(d$y1); u2 <- !is.na(d$y2)
X <- function(t) rbind(c(1, d$x[t], 0, 0, 0) * u1[t], c(0, 0, 1, d$x[t], d$z[t]) * u2[t])
Y <- function(t) c(ifelse(u1[t], d$y1[t], 0), ifelse(u2[t], d$y2[t], 0))
R <- matrix(0, n, 2)
R[u1, 1] <- residuals(f1); R[u2, 2] <- residuals(f2)
dv <- sqrt(c(nobs(f1) - 2, nobs(f2) - 3))
S <- crossprod(R) / outer(dv, dv)
Si <- solve(S)
A <- matrix(0, 5, 5); b <- rep(0, 5)
for (t in 1:n) {
  A <- A + t(X(t)) %*% Si %*% X(t)
  b <- b + t(X(t)) %*% Si %*% Y(t)
}
beta <- solve(A, b)
se <- sqrt(diag(solve(A)))
nm <- c("a0", "a1", "b0", "b1", "b2")
for (i in 1:5) cat(sprintf("sur %s %.15g %.15g\n", nm[i], beta[i], se[i]))
