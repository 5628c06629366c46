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
source("klein_fiml_model.R")
nm <- c("a0","a1","a2","a3","b0","b1","b2","b3","c0","c1","c2","c3")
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
