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
# Run from this directory:
#   Rscript make_dae_fit_reference.R > dae_fit_reference.txt
# Writes ../../../examples/data/dae.csv.
# Each line: parameter estimate stderr, then "sse value".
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
  cat(sprintf("%s %.12g %.12g\n", toupper(p), cf[p, 1], cf[p, 2]))
cat(sprintf("sse %.12g\n", sum(resid(m)^2)))
