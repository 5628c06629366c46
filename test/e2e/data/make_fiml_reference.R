# Reference values for full-information maximum likelihood on Klein's
# model I, computed by maximising the concentrated log likelihood directly
# (no FIML routine involved). The three identities
#   gnp = consump + invest + govExp
#   corpProf = gnp - taxes - privWage
#   wages = privWage + govWage
# enter the Jacobian of the three stochastic equations with respect to
# consump, invest and privWage. Run from this directory:
#   Rscript make_fiml_reference.R > fiml_reference.txt
# Lines: "est name value", "se name value" (from the numerical Hessian of
# the negative log likelihood), "sigma eq1 eq2 value" (divisor N) and
# "loglik value"; "glsse name value", the standard errors of the GLS form
# sum_t z_t' S^-1 z_t with z_t = dr_t - (dJ J^-1) r_t, and "crossse name
# value", those of the outer products of the observations' scores of
# f_t = 1/2 log det S + 1/2 r_t' S^-1 r_t - log|det J| with S = S(b).
source("klein_fiml_model.R")
# Newton's method from equation-by-equation least squares.
b <- c(coef(lm(consump ~ corpProf + corpProfLag + wages, k)),
       coef(lm(invest ~ corpProf + corpProfLag + capitalLag, k)),
       coef(lm(privWage ~ gnp + gnpLag + trend, k)))
for (it in 1:200) {
  step <- solve(hess(b), grad(b))
  t <- 1
  while (negll(b - t * step) > negll(b) + 1e-12 && t > 1e-8) t <- t / 2
  b <- b - t * step
  if (max(abs(step)) < 1e-12) break
}
fit <- list(par = b, value = negll(b), hessian = hess(b))
nm <- c("a0","a1","a2","a3","b0","b1","b2","b3","c0","c1","c2","c3")
se <- sqrt(diag(solve(fit$hessian)))
for (i in 1:12) cat(sprintf("est %s %.10g\n", nm[i], fit$par[i]))
for (i in 1:12) cat(sprintf("se %s %.6g\n", nm[i], se[i]))
S <- crossprod(resid(fit$par)) / N
eq <- c("consump", "invest", "privWage")
for (i in 1:3) for (j in 1:3) cat(sprintf("sigma %s %s %.10g\n", eq[i], eq[j], S[i, j]))
cat(sprintf("loglik %.10g\n", -fit$value))
E <- resid(fit$par); S <- crossprod(E) / N; Si <- solve(S); Ji <- solve(jac(fit$par))
Z <- array(0, c(N, 3, 12))
for (i in 1:12) Z[, , i] <- dres(i) - E %*% t(djac(i) %*% Ji)
G <- matrix(0, 12, 12)
for (i in 1:12) for (j in 1:12) G[i, j] <- sum((Z[, , i] %*% Si) * Z[, , j])
gse <- sqrt(diag(solve(G)))
for (i in 1:12) cat(sprintf("glsse %s %.6g\n", nm[i], gse[i]))
# Scores: dS_i = (C_i + C_i')/N with C_i = sum_t dr_ti r_t'.
U <- E %*% Si
sc <- matrix(0, N, 12)
for (i in 1:12) {
  D <- dres(i)
  C <- crossprod(D, E)
  dS <- (C + t(C)) / N
  tr <- sum(diag(Ji %*% djac(i)))
  sc[, i] <- rowSums(D * U) - tr + 0.5 * (sum(diag(Si %*% dS)) - rowSums((U %*% dS) * U))
}
cse <- sqrt(diag(solve(crossprod(sc))))
for (i in 1:12) cat(sprintf("crossse %s %.6g\n", nm[i], cse[i]))
