# Reference numbers of the general likelihood and the t error model
# (likelihood_reference.txt), and the data they are computed from
# (poisson.csv, tdist.csv, tdist2.csv). Run from this directory:
#   Rscript make_likelihood_reference.R
# Each maximum is found by nlminb from a rough start and polished by
# Newton steps on numerical derivatives; standard errors are the square
# roots of the inverse Hessian of the negative log likelihood.
suppressMessages(library(numDeriv))
options(digits = 15)
out <- character()
put <- function(kind, name, value) out <<- c(out, sprintf("%s %s %.15g", kind, name, value))

polish <- function(f, p) {
  for (i in 1:8) {
    g <- grad(f, p)
    H <- hessian(f, p)
    p <- p - solve(H, g)
  }
  p
}

# 1. A normal likelihood written out by hand on Longley's data: its
#    maximum is the least-squares line with s2 = SSE / n.
lon <- read.csv("../../../examples/data/longley.csv")
nll_norm <- function(p) {
  r <- lon$employed - p[1] - p[2] * lon$gnp
  sum(0.5 * log(2 * pi * p[3]) + 0.5 * r^2 / p[3])
}
fit <- lm(employed ~ gnp, data = lon)
p <- c(coef(fit), sum(resid(fit)^2) / nrow(lon))
p <- polish(nll_norm, p)
se <- sqrt(diag(solve(hessian(nll_norm, p))))
for (k in 1:3) {
  put("norm_est", c("b0", "b1", "s2")[k], p[k])
  put("norm_se", c("b0", "b1", "s2")[k], se[k])
}
put("norm_obj", "value", nll_norm(p))

# 2. A Poisson regression: the log likelihood written in the program
#    against glm.
set.seed(20261214)
n <- 40
x <- round(runif(n, 0, 2), 3)
y <- rpois(n, exp(0.5 + 0.8 * x))
write.csv(data.frame(x = x, y = y), "poisson.csv", row.names = FALSE, quote = FALSE)
g <- glm(y ~ x, family = poisson)
cf <- coef(g)
sg <- sqrt(diag(vcov(g)))
put("pois_est", "b0", cf[1]); put("pois_est", "b1", cf[2])
put("pois_se", "b0", sg[1]); put("pois_se", "b1", sg[2])
put("pois_obj", "value", -as.numeric(logLik(g)))

# 3. A line with t errors: scale^2 s2 and degrees of freedom nu, both
#    estimated, and with nu held at 5.
set.seed(77)
n <- 60
x <- round(runif(n, 0, 10), 3)
y <- round(1 + 0.5 * x + 0.8 * rt(n, 4), 4)
write.csv(data.frame(x = x, y = y), "tdist.csv", row.names = FALSE, quote = FALSE)
nll_t <- function(p, nu = p[4]) {
  r <- y - p[1] - p[2] * x
  -sum(dt(r / sqrt(p[3]), nu, log = TRUE) - 0.5 * log(p[3]))
}
st <- nlminb(c(1, 0.5, 1, 5), nll_t, lower = c(-Inf, -Inf, 1e-6, 0.5), control = list(rel.tol = 1e-14))
p <- polish(nll_t, st$par)
se <- sqrt(diag(solve(hessian(nll_t, p))))
nm <- c("a", "b", "s2", "nu")
for (k in 1:4) { put("t_est", nm[k], p[k]); put("t_se", nm[k], se[k]) }
put("t_obj", "value", nll_t(p))
f5 <- function(p) nll_t(c(p, 5), 5)
st <- nlminb(c(1, 0.5, 1), f5, lower = c(-Inf, -Inf, 1e-6), control = list(rel.tol = 1e-14))
p <- polish(f5, st$par)
se <- sqrt(diag(solve(hessian(f5, p))))
for (k in 1:3) { put("t5_est", nm[k], p[k]); put("t5_se", nm[k], se[k]) }
put("t5_obj", "value", f5(p))

# 4. Two lines with multivariate t errors: the squared scales s1, s2 and
#    the degrees of freedom estimated, the correlation that of the
#    normalised residuals (cross-products without centring).
set.seed(4242)
n <- 50
x <- round(runif(n, 0, 5), 3)
z <- matrix(rnorm(2 * n), n, 2) %*% chol(matrix(c(1, 0.6, 0.6, 1), 2))
u <- sqrt(6 / rchisq(n, 6))
y1 <- round(2 + 0.7 * x + 0.9 * z[, 1] * u, 4)
y2 <- round(-1 + 1.2 * x + 0.5 * z[, 2] * u, 4)
write.csv(data.frame(x = x, y1 = y1, y2 = y2), "tdist2.csv", row.names = FALSE, quote = FALSE)
nll_t2 <- function(p) {
  r <- cbind(y1 - p[1] - p[2] * x, y2 - p[3] - p[4] * x)
  s <- p[5:6]; nu <- p[7]
  e <- sweep(r, 2, sqrt(s), "/")
  R <- crossprod(e) / sqrt(outer(colSums(e^2), colSums(e^2)))
  Sig <- diag(sqrt(s)) %*% R %*% diag(sqrt(s))
  q <- rowSums((r %*% solve(Sig)) * r)
  -sum(lgamma((nu + 2) / 2) - lgamma(nu / 2) - log(nu * pi) - 0.5 * log(det(Sig)) - (nu + 2) / 2 * log1p(q / nu))
}
st <- nlminb(c(2, 0.7, -1, 1.2, 0.8, 0.3, 6), nll_t2, lower = c(rep(-Inf, 4), 1e-4, 1e-4, 0.5),
             control = list(rel.tol = 1e-14))
p <- polish(nll_t2, st$par)
se <- sqrt(diag(solve(hessian(nll_t2, p))))
nm <- c("a1", "b1", "a2", "b2", "s1", "s2", "nu")
for (k in 1:7) { put("t2_est", nm[k], p[k]); put("t2_se", nm[k], se[k]) }
put("t2_obj", "value", nll_t2(p))

writeLines(out, "likelihood_reference.txt")
