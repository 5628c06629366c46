# References for the variance equations under the least-squares and
# instrumental methods on hetvar.csv: y = a + b x with Var = exp(c + d x);
# for the system, a second equation z = e + f x without a variance equation.
# Written out without an estimation package. Each method alternates: the
# equations' parameters (variance parameters held; unweighted the first
# time, then with each residual divided by its standard deviation), then
# the variance parameters by the normal likelihood of the residuals (the
# equations' parameters held): M V M V M for OLS, 2SLS and SUR; ITOLS
# ends with the second V. Run from this directory:
#   Rscript make_hetvar_ls_reference.R > hetvar_ls_reference.txt
d <- read.csv("hetvar.csv")
n <- nrow(d)
X <- cbind(1, d$x)
y <- d$y

# Variance parameters of exp(c + d x) given residuals r: Newton on
# sum(r^2 exp(-eta) + eta), eta = c + d x.
varfit <- function(r) {
  r <- drop(r)
  th <- c(log(mean(r^2)), 0)
  for (i in 1:200) {
    h <- exp(drop(X %*% th))
    u <- r^2 / h
    g <- colSums(X * (1 - u))
    H <- crossprod(X * sqrt(u), X * sqrt(u))
    step <- solve(H, g)
    th <- th - step
    if (max(abs(step)) < 1e-15) break
  }
  th
}
# Covariance of the variance parameters: 2 (sum b dh dh')^-1 with
# b = (2u - 1)/h^2, dh = h (1, x), at the residuals the last variance
# stage held.
varcov <- function(r, th) {
  h <- exp(drop(X %*% th))
  u <- r^2 / h
  2 * solve(crossprod(X * (2 * u - 1), X))
}
out <- function(kind, name, v) cat(sprintf("%s %s %.15g\n", kind, name, v))

# OLS and ITOLS.
wls <- function(th) {
  w <- if (is.null(th)) rep(1, n) else exp(-drop(X %*% th))
  solve(crossprod(X * w, X), crossprod(X * w, y))
}
b0 <- wls(NULL); th1 <- varfit(y - X %*% b0)
b1 <- wls(th1); th2 <- varfit(y - X %*% b1)
b2 <- wls(th2)
report_ls <- function(kind, b, th, rv) {
  rs <- drop(y - X %*% b) * exp(-0.5 * drop(X %*% th))
  s2 <- sum(rs^2) / (n - 2)
  Xs <- X * exp(-0.5 * drop(X %*% th))
  cb <- s2 * solve(crossprod(Xs))
  cv <- varcov(rv, th)
  est <- c(b, th); se <- sqrt(c(diag(cb), diag(cv)))
  nm <- c("a", "b", "c", "d")
  for (i in 1:4) { out(kind, nm[i], est[i]); out(paste0(kind, "se"), nm[i], se[i]) }
  out(kind, "s", s2)
  out(paste0(kind, "cov"), "cd", cv[1, 2])
}
report_ls("ols", b2, th2, drop(y - X %*% b1))
# ITOLS: with one equation S does not move the estimates; the method ends
# with the second variance stage.
report_ls("itols", b1, th2, drop(y - X %*% b1))

# 2SLS with instruments 1, x, z.
Z <- cbind(1, d$x, d$z)
tsls <- function(th) {
  s <- if (is.null(th)) rep(1, n) else exp(-0.5 * drop(X %*% th))
  Xs <- X * s; ys <- y * s
  P <- Z %*% solve(crossprod(Z), t(Z))
  solve(t(Xs) %*% P %*% Xs, t(Xs) %*% P %*% ys)
}
c0 <- tsls(NULL); t1 <- varfit(y - X %*% c0)
c1 <- tsls(t1); t2 <- varfit(y - X %*% c1)
c2 <- tsls(t2)
s <- exp(-0.5 * drop(X %*% t2))
rs <- drop(y - X %*% c2) * s
s2 <- sum(rs^2) / (n - 2)
P <- Z %*% solve(crossprod(Z), t(Z))
cb <- s2 * solve(t(X * s) %*% P %*% (X * s))
cv <- varcov(drop(y - X %*% c1), t2)
est <- c(c2, t2); se <- sqrt(c(diag(cb), diag(cv)))
nm <- c("a", "b", "c", "d")
for (i in 1:4) { out("tsls", nm[i], est[i]); out("tslsse", nm[i], se[i]) }

# SUR of y = a + b x (variance exp(c + d x)) and z = e + f x: OLS first
# (with its own alternation), S from its last residuals (divisors n - 2),
# then the alternation with that S.
zz <- d$z
bz <- solve(crossprod(X), crossprod(X, zz))
rz <- drop(zz - X %*% bz)
r1 <- drop(y - X %*% b2) * exp(-0.5 * drop(X %*% th2))
S <- crossprod(cbind(r1, rz)) / (n - 2)
Si <- solve(S)
gls <- function(th) {
  s <- if (is.null(th)) rep(1, n) else exp(-0.5 * drop(X %*% th))
  A <- matrix(0, 4, 4); v <- rep(0, 4)
  for (t in 1:n) {
    Xt <- rbind(c(X[t, ] * s[t], 0, 0), c(0, 0, X[t, ]))
    yt <- c(y[t] * s[t], zz[t])
    A <- A + t(Xt) %*% Si %*% Xt
    v <- v + t(Xt) %*% Si %*% yt
  }
  list(b = solve(A, v), A = A)
}
g0 <- gls(NULL)$b; u1 <- varfit(y - X %*% g0[1:2])
g1 <- gls(u1)$b; u2 <- varfit(y - X %*% g1[1:2])
fin <- gls(u2); g2 <- fin$b
cb <- solve(fin$A)
cv <- varcov(drop(y - X %*% g1[1:2]), u2)
est <- c(g2[1:2], u2, g2[3:4]); se <- sqrt(c(diag(cb)[1:2], diag(cv), diag(cb)[3:4]))
nm <- c("a", "b", "c", "d", "e", "f")
for (i in 1:6) { out("sur", nm[i], est[i]); out("surse", nm[i], se[i]) }
out("surcov", "ab", cb[1, 2])
out("surcov", "cd", cv[1, 2])

# Start of the FIML variance parameters from the mean square of the first
# stages' residuals (OLS of y on x; SUR of one equation is the same).
ols <- lm(y ~ x, data = d)
out("start", "ms", sum(residuals(ols)^2) / n)

# 3SLS of the same system with the instruments 1 and x: 2SLS first (the
# first equation with its alternation; the instruments are not divided by
# the standard deviations, so the weighted regressors leave their span),
# S from its last residuals, then the alternation with that S.
Z1 <- X
P1 <- Z1 %*% solve(crossprod(Z1), t(Z1))
iv1 <- function(th) {
  s <- if (is.null(th)) rep(1, n) else exp(-0.5 * drop(X %*% th))
  Xs <- X * s; ys <- y * s
  solve(t(Xs) %*% P1 %*% Xs, t(Xs) %*% P1 %*% ys)
}
k0 <- iv1(NULL); v1 <- varfit(y - X %*% k0)
k1 <- iv1(v1); v2 <- varfit(y - X %*% k1)
k2 <- iv1(v2)
kz <- solve(t(X) %*% P1 %*% X, t(X) %*% P1 %*% zz)
r1 <- drop(y - X %*% k2) * exp(-0.5 * drop(X %*% v2))
rz <- drop(zz - X %*% kz)
S3 <- crossprod(cbind(r1, rz)) / (n - 2)
W3 <- kronecker(solve(S3), P1)
sys3 <- function(th) {
  s <- if (is.null(th)) rep(1, n) else exp(-0.5 * drop(X %*% th))
  Xb <- rbind(cbind(X * s, 0 * X), cbind(0 * X, X))
  yb <- c(y * s, zz)
  A <- t(Xb) %*% W3 %*% Xb
  list(b = solve(A, t(Xb) %*% W3 %*% yb), A = A)
}
h0 <- sys3(NULL)$b; w1 <- varfit(y - X %*% h0[1:2])
h1 <- sys3(w1)$b; w2 <- varfit(y - X %*% h1[1:2])
fin <- sys3(w2); h2 <- fin$b
cb <- solve(fin$A)
cv <- varcov(drop(y - X %*% h1[1:2]), w2)
est <- c(h2[1:2], w2, h2[3:4]); se <- sqrt(c(diag(cb)[1:2], diag(cv), diag(cb)[3:4]))
nm <- c("a", "b", "c", "d", "e", "f")
for (i in 1:6) { out("n3sls", nm[i], est[i]); out("n3slsse", nm[i], se[i]) }
