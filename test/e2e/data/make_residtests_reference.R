# Reference values of the residual tests after a FIT, computed once with R
# (lmtest, strucchange, stats). Run from this directory:
#   Rscript make_residtests_reference.R > residtests_reference.txt
# It also writes the normality data sets normal11.csv, normal12.csv,
# normal2000.csv and normal2001.csv. Each output line: key value.
suppressMessages({ library(lmtest); library(strucchange) })
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))

x <- 1:10
y <- c(2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 16.1, 18.3, 19.7)
m <- lm(y ~ x)
e <- residuals(m)
X <- model.matrix(m)
n <- length(e)
# Generalised Durbin-Watson statistics of orders 1 and 2.
dwj <- function(j) sum((e[(j + 1):n] - e[1:(n - j)])^2) / sum(e^2)
out("line_dw1", dwj(1))
out("line_dw2", dwj(2))
# Exact Pr(DW < d), order 1 by lmtest; every order by the inversion integral
# over the eigenvalues of M A_j M.
out("line_dwprob1_lmtest", dwtest(m, alternative = "greater", exact = TRUE)$p.value)
M <- diag(n) - X %*% solve(crossprod(X)) %*% t(X)
exactp <- function(j) {
  D <- matrix(0, n - j, n)
  for (t in 1:(n - j)) { D[t, t] <- -1; D[t, t + j] <- 1 }
  A <- crossprod(D)
  lam <- eigen(M %*% A %*% M, symmetric = TRUE)$values[1:(n - ncol(X))]
  d <- dwj(j)
  f <- function(u) sapply(u, function(uu) {
    th <- 0.5 * sum(atan((lam - d) * uu)); rh <- prod((1 + ((lam - d) * uu)^2)^0.25)
    sin(th) / (uu * rh)
  })
  0.5 - integrate(f, 0, Inf, rel.tol = 1e-12, subdivisions = 10000)$value / pi
}
out("line_dwprob1", exactp(1))
out("line_dwprob2", exactp(2))
# Godfrey LM, lagged residuals filled with zeros.
for (p in 1:2) {
  b <- bgtest(m, order = p, type = "Chisq", fill = 0)
  out(sprintf("line_godfrey%d", p), b$statistic)
  out(sprintf("line_godfrey%d_p", p), b$p.value)
}
# Chow test with the second subsample starting at observation 6.
ch <- sctest(y ~ x, type = "Chow", point = 5)
out("line_chow6_f", ch$statistic)
out("line_chow6_p", ch$p.value)
# Predictive Chow test at observation 8 (first 7 fitted, last 3 predicted).
s <- sum(e^2)
s1 <- sum(residuals(lm(y[1:7] ~ x[1:7]))^2)
fp <- ((s - s1) / 3) / (s1 / (7 - 2))
out("line_pchow8_f", fp)
out("line_pchow8_p", pf(fp, 3, 5, lower.tail = FALSE))

# Normality: OLS residuals of y on t for four sizes. Shapiro-Wilk by
# stats::shapiro.test; for 2001 observations the Kolmogorov-Smirnov D of the
# residuals against the normal with mean 0 and standard deviation of divisor n.
set.seed(20261214)
for (nn in c(11, 12, 2000, 2001)) {
  t <- 1:nn
  yy <- round(1 + 0.5 * t + rnorm(nn) + 0.3 * rexp(nn), 6)
  write.csv(data.frame(t = t, y = yy), sprintf("normal%d.csv", nn), row.names = FALSE, quote = FALSE)
  r <- residuals(lm(yy ~ t))
  if (nn <= 2000) {
    sw <- shapiro.test(r)
    out(sprintf("normal%d_w", nn), sw$statistic)
    out(sprintf("normal%d_p", nn), sw$p.value)
  } else {
    z <- sort(r - mean(r)) / sqrt(mean((r - mean(r))^2))
    F <- pnorm(z)
    i <- 1:nn
    out(sprintf("normal%d_d", nn), max(pmax(i / nn - F, F - (i - 1) / nn)))
  }
}
