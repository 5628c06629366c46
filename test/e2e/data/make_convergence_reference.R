# Reference estimates with all their digits for the tests of how a fit
# ends, on Klein's model I. 2SLS and 3SLS are solved here by orthogonal
# (QR) decompositions of the instrument-projected regressors, which keeps
# about 14 digits on this model; R's systemfit, solving the normal
# equations, agrees to about 11.5 digits and is printed alongside as a
# check. ITSUR and IT3SLS are systemfit's, iterated to the fixed point of
# S. Run from this directory:
#   Rscript make_convergence_reference.R > convergence_reference.txt
# Each line: case parameter estimate.
suppressMessages(library(systemfit))
source("klein_ls_model.R")
emit <- function(case, est) {
  for (i in seq_along(est)) cat(sprintf("%s %s %.17g\n", case, kleinNames[i], est[i]))
}
# 2SLS: each equation's regressors projected on the instruments by QR,
# then the least-squares fit of the projection by QR.
qz <- qr(model.matrix(inst, k))
X <- lapply(eqs, function(f) model.matrix(f, k))
Y <- lapply(eqs, function(f) model.response(model.frame(f, k)))
Xh <- lapply(X, function(x) qr.fitted(qz, x))
b2 <- unlist(lapply(1:3, function(e) qr.coef(qr(Xh[[e]]), Y[[e]])))
emit("2SLS", b2)
# 3SLS: the stacked projected system whitened by the Cholesky factor of
# the inverse of the 2SLS residual covariance (its scale does not change
# the estimates), fitted by QR.
n <- nrow(k)
R2 <- sapply(1:3, function(e) Y[[e]] - X[[e]] %*% b2[(4 * e - 3):(4 * e)])
W <- chol(solve(crossprod(R2) / n))  # t(W) %*% W is the inverse of S
Xs <- matrix(0, 3 * n, 12)
for (e in 1:3) Xs[(e - 1) * n + 1:n, (4 * e - 3):(4 * e)] <- Xh[[e]]
ys <- unlist(Y)
Wk <- kronecker(W, diag(n))
b3 <- qr.coef(qr(Wk %*% Xs), Wk %*% ys)
emit("3SLS", b3)
once <- systemfit.control(methodResidCov = "geomean", maxiter = 1)
iter <- systemfit.control(methodResidCov = "geomean", tol = 1e-14, maxiter = 5000)
emit("SYSTEMFIT2SLS", coef(systemfit(eqs, method = "2SLS", inst = inst, data = k, control = once)))
emit("SYSTEMFIT3SLS", coef(systemfit(eqs, method = "3SLS", inst = inst, data = k, control = once)))
emit("ITSUR", coef(systemfit(eqs, method = "SUR", data = k, control = iter)))
emit("IT3SLS", coef(systemfit(eqs, method = "3SLS", inst = inst, data = k, control = iter)))
