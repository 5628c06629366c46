# Differential equations with an algebraic variable on a conservation law:
# the data and the reference fit.
#   dert.x1 = -k1*x1 + k2*x2*z
#   dert.x2 =  k1*x1 - k2*x2*z - k3*x2
#   z = c - x1 - x2,  x1(0) = 1, x2(0) = 0
# The data are the solution at k1 0.8, k2 2, k3 0.3, c 1.5 plus rounded
# normal noise. The reference fits k1, k2, k3 and c by least squares over
# x1 and x2 stacked (as OLS of the system does), the solutions from the
# deSolve package's lsoda at tolerances 1e-12 (z substituted explicitly,
# which is the same system).
# Second case, Robertson's stiff kinetics with y3 = 1 - y1 - y2 and y1
# observed (relative noise of 0.2%) from t = 0.4 to 4e5: k1 and k3 fitted,
# k2 = 1e4 held, the solutions from radau at rtol 1e-12.
# Run from this directory:
#   Rscript make_dae_fit_reference.R > dae_fit_reference.txt
# Writes ../../../examples/data/dae.csv and robfit.csv.
# Each line: case parameter estimate stderr, then "case sse value".
library(deSolve)
rhs <- function(t, x, p) {
  with(as.list(c(x, p)), {
    z <- c - x1 - x2
    list(c(-k1 * x1 + k2 * x2 * z, k1 * x1 - k2 * x2 * z - k3 * x2))
  })
}
t <- seq(0, 10, by = 0.5)
path <- function(k1, k2, k3, c) {
  o <- lsoda(c(x1 = 1, x2 = 0), t, rhs, c(k1 = k1, k2 = k2, k3 = k3, c = c),
             rtol = 1e-12, atol = 1e-12)
  o[, c("x1", "x2")]
}
set.seed(50)
truth <- path(0.8, 2, 0.3, 1.5)
x1 <- round(truth[, 1] + rnorm(length(t), 0, 0.01), 6)
x2 <- round(truth[, 2] + rnorm(length(t), 0, 0.01), 6)
x1[1] <- 1
x2[1] <- 0
write.csv(data.frame(t = t, x1 = x1, x2 = x2), "../../../examples/data/dae.csv", row.names = FALSE, quote = FALSE)
# The first observation starts the series and adds nothing.
obs <- c(x1[-1], x2[-1])
model <- function(k1, k2, k3, c) {
  p <- path(k1, k2, k3, c)
  c(p[-1, 1], p[-1, 2])
}
m <- nls(obs ~ model(k1, k2, k3, c), start = list(k1 = 0.6, k2 = 1.5, k3 = 0.2, c = 1.3),
         control = nls.control(tol = 1e-8, maxiter = 200, scaleOffset = 1))
cf <- summary(m)$coefficients
for (p in c("k1", "k2", "k3", "c"))
  cat(sprintf("dae %s %.12g %.12g\n", toupper(p), cf[p, 1], cf[p, 2]))
cat(sprintf("dae sse %.12g\n", sum(resid(m)^2)))

rob <- function(t, y, p) {
  y3 <- 1 - y[1] - y[2]
  list(c(-p[1] * y[1] + 1e4 * y[2] * y3, p[1] * y[1] - 1e4 * y[2] * y3 - p[2] * y[2]^2))
}
tr <- c(0, 0.4, 1, 4, 10, 40, 100, 400, 1000, 4000, 1e4, 4e4, 1e5, 4e5)
robpath <- function(k1, k3) {
  o <- radau(c(y1 = 1, y2 = 0), tr, rob, c(k1, k3), rtol = 1e-12, atol = 1e-14)
  o[, "y1"]
}
set.seed(51)
y1 <- signif(robpath(0.04, 3e7) * (1 + rnorm(length(tr), 0, 0.002)), 10)
y1[1] <- 1
write.csv(data.frame(t = tr, y1 = y1), "../../../examples/data/robfit.csv", row.names = FALSE, quote = FALSE)
robobs <- y1[-1]
m <- nls(robobs ~ robpath(k1, k3)[-1], start = list(k1 = 0.035, k3 = 2.5e7),
         control = nls.control(tol = 1e-8, maxiter = 200, scaleOffset = 1))
cf <- summary(m)$coefficients
for (p in c("k1", "k3"))
  cat(sprintf("robertson %s %.12g %.12g\n", toupper(p), cf[p, 1], cf[p, 2]))
cat(sprintf("robertson sse %.12g\n", sum(resid(m)^2)))
