# Reference values for the likelihood-ratio and Lagrange-multiplier tests
# and the profile-likelihood limits after full-information maximum
# likelihood on Klein's model I (the model of make_fiml_reference.R),
# from direct maximisations of the concentrated log likelihood with and
# without the restrictions (no FIML or test routine involved). Run from
# this directory:
#   Rscript make_fiml_tests_reference.R > fiml_tests_reference.txt
# Lines: "loglik unrestricted value"; per restriction set "loglik NAME
# value", "lr NAME value" (twice the difference of the maximised log
# likelihoods), "lm NAME value" (g' G^-1 g at the restricted maximum, g
# the gradient of the negative log likelihood and G its GLS form
# sum_t z_t' S^-1 z_t); "prl NAME lower upper", the values of a parameter
# at which the profiled log likelihood lies qchisq(0.95, 1) / 2 below its
# maximum.
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k), ]
N <- nrow(k)
nm <- c("a0","a1","a2","a3","b0","b1","b2","b3","c0","c1","c2","c3")
resid <- function(b) {
  P <- k$corpProf; W <- k$wages; X <- k$gnp
  cbind(k$consump - (b[1] + b[2] * P + b[3] * k$corpProfLag + b[4] * W),
        k$invest - (b[5] + b[6] * P + b[7] * k$corpProfLag + b[8] * k$capitalLag),
        k$privWage - (b[9] + b[10] * X + b[11] * k$gnpLag + b[12] * k$trend))
}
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
gls <- function(b) {
  E <- resid(b); Si <- solve(crossprod(E) / N); Ji <- solve(jac(b))
  Z <- array(0, c(N, 3, 12))
  for (i in 1:12) Z[, , i] <- dres(i) - E %*% t(djac(i) %*% Ji)
  G <- matrix(0, 12, 12)
  for (i in 1:12) for (j in 1:12) G[i, j] <- sum((Z[, , i] %*% Si) * Z[, , j])
  G
}
# Newton's method on b = b0 + Z theta, where R b = q for every theta
# (Z spans the null space of R; no restriction: Z the identity).
maximise <- function(R = NULL, q = NULL, start) {
  if (is.null(R)) { Z <- diag(12); b0 <- start } else {
    Z <- MASS::Null(t(R))
    b0 <- start - t(R) %*% solve(R %*% t(R), R %*% start - q)
    b0 <- as.vector(b0)
  }
  f <- function(th) negll(b0 + Z %*% th)
  # Quasi-Newton first (the start may lie where the Hessian is not
  # positive definite), then Newton steps, falling back on the GLS form
  # where the Hessian does not give a descent direction.
  th <- optim(rep(0, ncol(Z)), f, function(th) as.vector(t(Z) %*% grad(as.vector(b0 + Z %*% th))),
              method = "BFGS", control = list(maxit = 2000, reltol = 1e-15))$par
  for (it in 1:60) {
    b <- as.vector(b0 + Z %*% th)
    g <- t(Z) %*% grad(b)
    H <- t(Z) %*% hess(b) %*% Z
    step <- solve(H, g)
    if (sum(step * g) <= 0) step <- tryCatch(solve(t(Z) %*% gls(b) %*% Z, g), error = function(e) 0 * g)
    t <- 1
    while (f(th - t * step) > f(th) + 1e-12 && t > 1e-8) t <- t / 2
    th <- th - t * step
    if (max(abs(t * step)) < 1e-11 * (1 + max(abs(b)))) break
  }
  as.vector(b0 + Z %*% th)
}
ols <- c(coef(lm(consump ~ corpProf + corpProfLag + wages, k)),
         coef(lm(invest ~ corpProf + corpProfLag + capitalLag, k)),
         coef(lm(privWage ~ gnp + gnpLag + trend, k)))
bu <- maximise(start = ols)
lu <- -negll(bu)
cat(sprintf("loglik unrestricted %.12g\n", lu))
row <- function(j, v = 1) { r <- rep(0, 12); r[j] <- v; r }
tests <- list(
  C3 = list(R = rbind(row(12)), q = 0.3),
  A2B3 = list(R = rbind(row(3), row(8)), q = c(0.3, -0.1)))
for (name in names(tests)) {
  t <- tests[[name]]
  br <- maximise(t$R, t$q, bu)
  lr <- -negll(br)
  g <- grad(br)
  cat(sprintf("loglik %s %.12g\n", name, lr))
  cat(sprintf("lr %s %.12g\n", name, 2 * (lu - lr)))
  cat(sprintf("lm %s %.12g\n", name, as.numeric(t(g) %*% solve(gls(br), g))))
}
# The profiles of b3 and c3.
target <- -lu + qchisq(0.95, 1) / 2
for (j in c(8, 12)) {
  prof <- function(v) negll(maximise(rbind(row(j)), v, bu)) - target
  se <- sqrt(diag(solve(hess(bu))))[j]
  lo <- uniroot(prof, c(bu[j] - 4 * se, bu[j]), tol = 1e-10)$root
  hi <- uniroot(prof, c(bu[j], bu[j] + 4 * se), tol = 1e-10)$root
  cat(sprintf("prl %s %.12g %.12g\n", toupper(nm[j]), lo, hi))
}
