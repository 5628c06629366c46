# Reference values for the fits with a variance equation on hetvar.csv:
#   y = a + b*x;  h.y = exp(c + d*x);
# computed directly, without any estimation routine of a package.
# FIML: the heteroscedastic normal log likelihood
#   log L = -1/2 sum_t (log 2 pi + log h_t + r_t^2 / h_t)
# maximised by Newton's method (analytic gradient, Hessian by central
# differences of the gradient); standard errors from that Hessian ("fdse"),
# from the outer products of the observations' scores ("opgse") and from
# the matrix sum_t [dr dr'/h + (r^2/h^3 - 1/(2 h^2)) dh dh'
#   - r/h^2 (dh dr' + dr dh')] ("pse").
# GMM: the moments z_t (x) (r_t, r_t^2 - h_t) with the instruments 1, x, z;
# a first stage minimising the sum of the two equations' instrumented
# squares, then the two-step estimate with the weight (sum m m' / N)^-1 at
# the first stage; covariance (G'WG)^-1 G'W V W G (G'WG)^-1 with V the sum
# of m m' at the estimates and G the sum of dm/dtheta; J = N mbar' W mbar.
# Run from this directory:
#   Rscript make_hetvar_reference.R > hetvar_reference.txt
d <- read.csv("hetvar.csv")
x <- d$x; y <- d$y; z <- d$z; n <- nrow(d)
nm <- c("A", "B", "C", "D")
newton <- function(b, grad, tol = 1e-13) {
  for (it in 1:200) {
    g <- grad(b)
    H <- numhess(grad, b)
    step <- solve(H, g)
    b <- b - step
    if (max(abs(step) / pmax(abs(b), 1)) < tol) break
  }
  b
}
numhess <- function(grad, b) {
  p <- length(b); H <- matrix(0, p, p)
  for (i in 1:p) {
    e <- rep(0, p); e[i] <- 1e-5 * max(abs(b[i]), 1)
    H[, i] <- (grad(b + e) - grad(b - e)) / (2 * e[i])
  }
  (H + t(H)) / 2
}
# FIML (negative log likelihood and its gradient).
parts <- function(b) {
  r <- y - b[1] - b[2] * x; h <- exp(b[3] + b[4] * x)
  dr <- cbind(-1, -x, 0, 0); dh <- cbind(0, 0, h, h * x)
  list(r = r, h = h, dr = dr, dh = dh)
}
nll <- function(b) { p <- parts(b); 0.5 * sum(log(2 * pi) + log(p$h) + p$r^2 / p$h) }
scores <- function(b) {
  p <- parts(b)
  p$dh * (0.5 * (1 / p$h - p$r^2 / p$h^2)) + p$dr * (p$r / p$h)
}
grad <- function(b) colSums(scores(b))
o <- optim(c(0, 1, 0, 0), nll, grad, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
b <- newton(o$par, grad)
H <- numhess(grad, b)
S <- scores(b)
p <- parts(b)
P <- crossprod(p$dr / sqrt(p$h)) + t(p$dh) %*% (p$dh * (p$r^2 / p$h^3 - 0.5 / p$h^2)) -
     t(p$dh * (p$r / p$h^2)) %*% p$dr - t(p$dr) %*% (p$dh * (p$r / p$h^2))
for (i in 1:4) cat(sprintf("fiml %s %.12g\n", nm[i], b[i]))
cat(sprintf("fiml NLL %.12g\n", nll(b)))
se <- sqrt(diag(solve(H))); for (i in 1:4) cat(sprintf("fdse %s %.12g\n", nm[i], se[i]))
se <- sqrt(diag(solve(crossprod(S)))); for (i in 1:4) cat(sprintf("opgse %s %.12g\n", nm[i], se[i]))
se <- sqrt(diag(solve(P))); for (i in 1:4) cat(sprintf("pse %s %.12g\n", nm[i], se[i]))
# GMM, with the engine's residual sign (prediction less actual).
Z <- cbind(1, x, z)
mom <- function(b) {
  r <- b[1] + b[2] * x - y; h <- exp(b[3] + b[4] * x)
  cbind(Z * r, Z * (r^2 - h))
}
dmom <- function(b) {
  r <- b[1] + b[2] * x - y; h <- exp(b[3] + b[4] * x)
  G <- matrix(0, 6, 4)
  G[1:3, 1] <- colSums(Z); G[1:3, 2] <- colSums(Z * x)
  G[4:6, 1] <- colSums(Z * 2 * r); G[4:6, 2] <- colSums(Z * 2 * r * x)
  G[4:6, 3] <- -colSums(Z * h); G[4:6, 4] <- -colSums(Z * h * x)
  G
}
PZ <- Z %*% solve(crossprod(Z)) %*% t(Z)
q1 <- function(b) { r <- b[1] + b[2] * x - y; g <- r^2 - exp(b[3] + b[4] * x); sum(r * (PZ %*% r)) + sum(g * (PZ %*% g)) }
g1 <- function(b) {
  r <- b[1] + b[2] * x - y; h <- exp(b[3] + b[4] * x); g <- r^2 - h
  dr <- cbind(1, x, 0, 0); dg <- cbind(2 * r, 2 * r * x, -h, -h * x)
  as.vector(2 * t(dr) %*% (PZ %*% r) + 2 * t(dg) %*% (PZ %*% g))
}
o1 <- optim(c(b[1], b[2], b[3], b[4]), q1, g1, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
b1 <- newton(o1$par, g1)
for (i in 1:4) cat(sprintf("twosls %s %.12g\n", nm[i], b1[i]))
W <- solve(crossprod(mom(b1)) / n)
q2 <- function(b) { m <- colMeans(mom(b)); n * sum(m * (W %*% m)) }
g2 <- function(b) as.vector(2 * t(dmom(b)) %*% (W %*% colMeans(mom(b))))
o2 <- optim(b1, q2, g2, method = "BFGS", control = list(reltol = 1e-15, maxit = 1000))
b2 <- newton(o2$par, g2)
G <- dmom(b2)
Ws <- solve(crossprod(mom(b1)))
C <- solve(t(G) %*% Ws %*% G)
A <- C %*% t(G) %*% Ws
V <- A %*% crossprod(mom(b2)) %*% t(A)
for (i in 1:4) cat(sprintf("gmm %s %.12g\n", nm[i], b2[i]))
for (i in 1:4) cat(sprintf("gmmse %s %.12g\n", nm[i], sqrt(V[i, i])))
cat(sprintf("gmm J %.12g\n", q2(b2)))
