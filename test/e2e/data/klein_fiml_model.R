# Klein's model I for the full-information maximum likelihood references:
# the data, the residuals of the three stochastic equations, the Jacobian
# through the identities, the concentrated negative log likelihood with its
# analytic gradient and a central-difference Hessian of that gradient.
# Sourced by make_fiml_reference.R and make_fiml_tests_reference.R.
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k), ]
N <- nrow(k)
resid <- function(b) {
  P <- k$corpProf; W <- k$wages; X <- k$gnp
  cbind(k$consump - (b[1] + b[2] * P + b[3] * k$corpProfLag + b[4] * W),
        k$invest - (b[5] + b[6] * P + b[7] * k$corpProfLag + b[8] * k$capitalLag),
        k$privWage - (b[9] + b[10] * X + b[11] * k$gnpLag + b[12] * k$trend))
}
# d(residuals)/d(consump, invest, privWage) through the identities.
jac <- function(b) {
  rbind(c(1 - b[2], -b[2], b[2] - b[4]),
        c(-b[6], 1 - b[6], b[6]),
        c(-b[10], -b[10], 1))
}
negll <- function(b) {
  E <- resid(b)
  S <- crossprod(E) / N
  N / 2 * log(det(S)) - N * log(abs(det(jac(b)))) + N * 3 * (log(2 * pi) + 1) / 2
}
# The gradient: sum_t dr_t' S^-1 r_t - N tr(J^-1 dJ) per parameter.
dres <- function(i) {
  X <- cbind(1, k$corpProf, k$corpProfLag, k$wages, 1, k$corpProf, k$corpProfLag, k$capitalLag,
             1, k$gnp, k$gnpLag, k$trend)
  D <- matrix(0, N, 3)
  D[, (i - 1) %/% 4 + 1] <- -X[, i]
  D
}
djac <- function(i) {
  d <- matrix(0, 3, 3)
  if (i == 2) d[1, ] <- c(-1, -1, 1)
  if (i == 4) d[1, 3] <- -1
  if (i == 6) d[2, ] <- c(-1, -1, 1)
  if (i == 10) d[3, 1:2] <- c(-1, -1)
  d
}
grad <- function(b) {
  E <- resid(b)
  Si <- solve(crossprod(E) / N)
  Ji <- solve(jac(b))
  sapply(1:12, function(i) sum(dres(i) * (E %*% Si)) - N * sum(diag(Ji %*% djac(i))))
}
hess <- function(b) {
  H <- matrix(0, 12, 12)
  for (i in 1:12) {
    h <- 1e-5 * max(abs(b[i]), 1)
    e <- rep(0, 12); e[i] <- h
    H[, i] <- (grad(b + e) - grad(b - e)) / (2 * h)
  }
  (H + t(H)) / 2
}
