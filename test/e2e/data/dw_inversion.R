# The exact Durbin-Watson probabilities of the reference scripts:
# Pr(DW_j < d) by the inversion integral over the eigenvalues of M A_j M
# (M the residual projector of the design, A_j the order-j difference form).
# Sourced by make_dwprob_reference.R and ../../difftests/data/make_dwexact.R.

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
