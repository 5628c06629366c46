# Reference values of the unit-root, GLS, independence and exact
# Durbin-Watson tests. Run once from this directory with r-cran-urca,
# r-cran-tseries and r-cran-lmtest installed:
#   Rscript make_unitroot.R > reference_r.txt
suppressMessages({library(urca); library(tseries); library(lmtest)})
d <- read.csv("unitroot100.csv")
x <- d$x; z <- d$z
put <- function(name, v) cat(sprintf("%s %.17g\n", name, v))

# Augmented Dickey-Fuller: tau and the joint F of the last deterministic term
for (lag in c(0, 1, 4)) {
  r <- ur.df(x, type = "drift", lags = lag)
  put(sprintf("urdf_c_l%d_tau", lag), r@teststat[1, "tau2"])
  put(sprintf("urdf_c_l%d_f", lag), r@teststat[1, "phi1"])
  r <- ur.df(x, type = "trend", lags = lag)
  put(sprintf("urdf_ct_l%d_tau", lag), r@teststat[1, "tau3"])
  put(sprintf("urdf_ct_l%d_f", lag), r@teststat[1, "phi3"])
  r <- ur.df(x, type = "none", lags = lag)
  put(sprintf("urdf_nc_l%d_tau", lag), r@teststat[1, "tau1"])
  r <- ur.df(x, type = "drift", lags = lag)
  put(sprintf("urdf_c_l%d_tp", lag), r@testreg$coefficients["z.lag.1", 4])
}

# Phillips-Perron with a fixed truncation lag
for (lag in c(0, 2, 4)) {
  for (model in c("constant", "trend")) {
    tag <- if (model == "constant") "c" else "ct"
    put(sprintf("urpp_%s_l%d_ztau", tag, lag), ur.pp(x, type = "Z-tau", model = model, use.lag = lag)@teststat)
    put(sprintf("urpp_%s_l%d_zalpha", tag, lag), ur.pp(x, type = "Z-alpha", model = model, use.lag = lag)@teststat)
  }
}

# DF-GLS at fixed lags (the kernel's selected lag is one of them)
for (lag in 1:8) {
  put(sprintf("urers_c_l%d", lag), ur.ers(x, type = "DF-GLS", model = "constant", lag.max = lag)@teststat)
  put(sprintf("urers_ct_l%d", lag), ur.ers(x, type = "DF-GLS", model = "trend", lag.max = lag)@teststat)
  put(sprintf("urers_z_c_l%d", lag), ur.ers(z, type = "DF-GLS", model = "constant", lag.max = lag)@teststat)
}

# Independence test at distances 0.5, 1, 1.5 sd, dimensions 2 to 4
for (s in list(list(x, "x"), list(z, "z"))) {
  v <- s[[1]]
  eps <- c(0.5, 1, 1.5) * sd(v)
  r <- bds.test(v, m = 4, eps = eps)
  for (m in 2:4) for (j in 1:3) {
    put(sprintf("bds_%s_m%d_e%d_eps", s[[2]], m, j), eps[j])
    put(sprintf("bds_%s_m%d_e%d_stat", s[[2]], m, j), r$statistic[m - 1, j])
    put(sprintf("bds_%s_m%d_e%d_p", s[[2]], m, j), r$p.value[m - 1, j])
  }
}

# Exact Durbin-Watson probability of the 40-row regression
reg <- read.csv("regression40.csv")
f <- lm(reg[[3]] ~ reg[[1]] + reg[[2]])
dw <- dwtest(f, exact = TRUE, alternative = "greater")
put("dw40_stat", dw$statistic)
put("dw40_p", dw$p.value)
dw <- dwtest(lm(d$y ~ d$x), exact = TRUE, alternative = "greater")
put("dwxy_stat", dw$statistic)
put("dwxy_p", dw$p.value)

# Phillips-Perron from its definition: the Dickey-Fuller regression's own
# design moment N^2 (X'X)^-1[rho, rho] and Bartlett-weighted residual
# autocovariances. (ur.pp's trend case uses a closed-form moment of the
# series instead, which differs by terms of order 1/n.)
pp_exact <- function(y, trend, l) {
  Tn <- length(y); N <- Tn - 1
  X <- cbind(y[-Tn], 1)
  if (trend) X <- cbind(X, 1:N)
  yy <- y[-1]
  XtXi <- solve(crossprod(X))
  b <- XtXi %*% crossprod(X, yy)
  e <- as.vector(yy - X %*% b)
  c <- ncol(X); RSS <- sum(e^2)
  s02 <- RSS / N; s2 <- RSS / (N - c); c11 <- XtXi[1, 1]
  t <- (b[1] - 1) / sqrt(s2 * c11); f <- N^2 * c11
  lambda <- 0
  if (l > 0) for (h in 1:l) lambda <- lambda + 2 * (1 - h / (l + 1)) * sum(e[(h + 1):N] * e[1:(N - h)]) / N
  sig2 <- s02 + lambda
  c(N * (b[1] - 1) - 0.5 * f * lambda, t * sqrt(s02 / sig2) - 0.5 * lambda * sqrt(f / sig2))
}
for (lag in c(0, 2, 4)) for (tr in c(FALSE, TRUE)) {
  tag <- if (tr) "ct" else "c"
  z <- pp_exact(x, tr, lag)
  put(sprintf("ppdef_%s_l%d_zalpha", tag, lag), z[1])
  put(sprintf("ppdef_%s_l%d_ztau", tag, lag), z[2])
}
