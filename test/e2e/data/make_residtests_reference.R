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
# The line through the origin: its design has no constant column.
m0 <- lm(y ~ x - 1)
e0 <- residuals(m0)
X0 <- model.matrix(m0)
M0 <- diag(n) - X0 %*% solve(crossprod(X0)) %*% t(X0)
for (j in 1:2) {
  D <- matrix(0, n - j, n)
  for (t in 1:(n - j)) { D[t, t] <- -1; D[t, t + j] <- 1 }
  lam <- eigen(M0 %*% crossprod(D) %*% M0, symmetric = TRUE)$values[1:(n - 1)]
  d <- sum((e0[(j + 1):n] - e0[1:(n - j)])^2) / sum(e0^2)
  f <- function(u) sapply(u, function(uu) {
    th <- 0.5 * sum(atan((lam - d) * uu)); rh <- prod((1 + ((lam - d) * uu)^2)^0.25)
    sin(th) / (uu * rh)
  })
  out(sprintf("line0_dw%d", j), d)
  out(sprintf("line0_dwprob%d", j), 0.5 - integrate(f, 0, Inf, rel.tol = 1e-12, subdivisions = 10000)$value / pi)
}
out("line0_dwprob1_lmtest", dwtest(m0, alternative = "greater", exact = TRUE)$p.value)
# The weighted line (linew.csv): residuals and regressors scaled by sqrt(w).
# The exact probability is that of the transformed regression, whose
# design is the weighted design itself (its constant column is sqrt(w)).
lw <- read.csv("linew.csv")
mw <- lm(y ~ x, data = lw, weights = w)
sw <- sqrt(lw$w)
ew <- residuals(mw) * sw
Xw <- cbind(sw, sw * lw$x)
dwW <- sum(diff(ew)^2) / sum(ew^2)
Mw <- diag(n) - Xw %*% solve(crossprod(Xw)) %*% t(Xw)
Dw <- matrix(0, n - 1, n)
for (t in 1:(n - 1)) { Dw[t, t] <- -1; Dw[t, t + 1] <- 1 }
lamw <- eigen(Mw %*% crossprod(Dw) %*% Mw, symmetric = TRUE)$values[1:(n - ncol(Xw))]
fw <- function(u) sapply(u, function(uu) {
  th <- 0.5 * sum(atan((lamw - dwW) * uu)); rh <- prod((1 + ((lamw - dwW) * uu)^2)^0.25)
  sin(th) / (uu * rh)
})
out("linew_dw1", dwW)
out("linew_dwprob1", 0.5 - integrate(fw, 0, Inf, rel.tol = 1e-12, subdivisions = 10000)$value / pi)
# The same probability from lmtest on the transformed regression.
ys <- sw * lw$y
out("linew_dwprob1_lmtest", dwtest(ys ~ Xw - 1, alternative = "greater", exact = TRUE)$p.value)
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

# Collinearity diagnostics of the line: X'X scaled to a unit diagonal, its
# eigenvalues, condition indices and variance proportions.
XtX <- crossprod(X)
Ss <- XtX / sqrt(outer(diag(XtX), diag(XtX)))
ev <- eigen(Ss, symmetric = TRUE)
phi <- colSums(t(ev$vectors^2) / ev$values)
for (i in 1:2) {
  out(sprintf("line_collin_eig%d", i), ev$values[i])
  out(sprintf("line_collin_cond%d", i), sqrt(ev$values[1] / ev$values[i]))
  for (k in 1:2) out(sprintf("line_collin_prop%d%d", i, k), ev$vectors[k, i]^2 / ev$values[i] / phi[k])
}

# Hausman comparison of OLS and 2SLS (instruments armedForces, unemployed,
# year) of employed on gnp and population: q'(V_2SLS - V_OLS)^+ q with the
# generalised inverse from the eigen decomposition.
suppressMessages(library(AER))
l <- read.csv("../../../examples/data/longley.csv")
ols <- lm(employed ~ gnp + population, data = l)
iv <- ivreg(employed ~ gnp + population | armedForces + unemployed + year, data = l)
q <- coef(iv) - coef(ols)
e <- eigen(vcov(iv) - vcov(ols), symmetric = TRUE)
keep <- abs(e$values) > max(3 * 1.110223024625157e-14 * max(abs(e$values)), 1.491668147e-154)
h <- sum((t(e$vectors[, keep, drop = FALSE]) %*% q)^2 / e$values[keep])
out("longley_hausman_stat", h)
out("longley_hausman_df", sum(keep))
out("longley_hausman_p", pchisq(h, sum(keep), lower.tail = FALSE))

# Chow test after 2SLS at observation 9: the residuals r of the full-sample
# fit regressed by 2SLS on the regressors within each subsample (the
# subsample's own instruments, the year centred as the test program has it),
# F from the three sums of squares.
Xl <- cbind(1, l$gnp, l$population)
Zl <- cbind(1, l$armedForces, l$unemployed, l$year - 1950)
rl <- residuals(iv)
ivsse <- function(idx) {
  X <- Xl[idx, ]; Z <- Zl[idx, ]; r <- rl[idx]
  P <- Z %*% solve(crossprod(Z)) %*% t(Z)
  b <- solve(t(X) %*% P %*% X, t(X) %*% P %*% r)
  sum((r - X %*% b)^2)
}
Sl <- ivsse(1:16); S1 <- ivsse(1:8); S2 <- ivsse(9:16)
fl <- (Sl - S1 - S2) * 10 / ((S1 + S2) * 3)
out("longley_2sls_chow9_f", fl)
out("longley_2sls_chow9_p", pf(fl, 3, 10, lower.tail = FALSE))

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
