# Reference probabilities Pr(DW < d) of the Durbin-Watson statistics of the
# least-squares residuals, by the inversion integral over the eigenvalues
# of M A_j M (M the residual projector of the design, A_j the order-j
# difference form). Run from this directory:
#   Rscript make_dwprob_reference.R > dwprob_reference.txt
# It also writes the data sets dwmid.csv (300 observations) and dwbig.csv
# (4500 observations). Each output line: key value.
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))

# The order-j form A_j = D'D without forming D: diagonal 1 for the first
# and last j observations, 2 between, -1 at distance j.
amul <- function(V, j) {
  n <- nrow(V)
  R <- V
  R[(j + 1):n, ] <- R[(j + 1):n, ] - V[1:(n - j), ]
  R[1:(n - j), ] <- R[1:(n - j), ] - V[(j + 1):n, ]
  mid <- if (n > 2 * j) (j + 1):(n - j) else integer(0)
  R[mid, ] <- R[mid, ] + V[mid, ]
  R
}

# Eigenvalues of M A_j M through an orthonormal basis C of the residual
# space: those of C' A_j C.
resEigen <- function(X, j) {
  n <- nrow(X)
  Q <- qr.Q(qr(X), complete = TRUE)
  C <- Q[, (ncol(X) + 1):n, drop = FALSE]
  eigen(crossprod(C, amul(C, j)), symmetric = TRUE, only.values = TRUE)$values
}

probDW <- function(lam, d) {
  f <- function(u) sapply(u, function(uu) {
    th <- 0.5 * sum(atan((lam - d) * uu)); lr <- 0.25 * sum(log1p(((lam - d) * uu)^2))
    sin(th) / (uu * exp(lr))
  })
  0.5 - integrate(f, 0, Inf, rel.tol = 1e-12, subdivisions = 10000)$value / pi
}

dwj <- function(e, j) { n <- length(e); sum((e[(j + 1):n] - e[1:(n - j)])^2) / sum(e^2) }

make <- function(n, seed) {
  set.seed(seed)
  t <- 1:n
  x2 <- cos(t / 5)
  u <- as.numeric(arima.sim(list(ar = 0.05), n))
  data.frame(t = t, x2 = x2, y = 1 + 0.01 * t + 2 * x2 + u)
}

mid <- make(300, 20261214)
write.csv(format(mid, digits = 17), "dwmid.csv", row.names = FALSE, quote = FALSE)
mid <- read.csv("dwmid.csv")
for (form in c("int", "noint")) {
  X <- if (form == "int") cbind(1, mid$t, mid$x2) else cbind(mid$t, mid$x2)
  # Without an intercept the known one is taken off y.
  e <- residuals(lm.fit(X, if (form == "int") mid$y else mid$y - 1))
  for (j in 1:3) {
    d <- dwj(e, j)
    out(sprintf("dwmid_%s_d%d", form, j), d)
    out(sprintf("dwmid_%s_p%d", form, j), probDW(resEigen(X, j), d))
  }
}

big <- make(4500, 4500)
write.csv(format(big, digits = 17), "dwbig.csv", row.names = FALSE, quote = FALSE)
big <- read.csv("dwbig.csv")
X <- cbind(1, big$t, big$x2)
e <- residuals(lm.fit(X, big$y))
for (j in 1:2) {
  d <- dwj(e, j)
  out(sprintf("dwbig_d%d", j), d)
  out(sprintf("dwbig_p%d", j), probDW(resEigen(X, j), d))
}
