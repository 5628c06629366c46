# References of the SOLVE tests with differential equations
# (ode_solve_test.cpp), written to ode_solve_reference.txt as
# "case time variable value" lines.
#
# Chemical kinetics of three species (a stiff system), with the third
# species held by its conservation law:
#   y1' = -0.04 y1 + 1e4 y2 y3,  y2' = 0.04 y1 - 1e4 y2 y3 - 3e7 y2^2,
#   y3 = 1 - y1 - y2,  y(0) = (1, 0),
# integrated by two stiff methods (radau and lsode) at tight tolerances;
# they agree far below the tests' tolerance.
#
# Forced decay y' = -k y + b u(t), k = 0.6, b = 1.5, with u linear between
# the observations of forced.csv: the closed form interval by interval,
# from the integrated value (dynamic) or from the observed value at each
# interval's start (static).
#
# forced.csv and robertson.csv are copies of the shared solve data, kept
# beside the tests. Run from the repository root:
#   Rscript test/e2e/data/make_ode_solve_reference.R [path of forced.csv]
library(deSolve)
out <- character()
emit <- function(case, t, v, x) out <<- c(out, sprintf("%s %.17g %s %.15g", case, t, v, x))

rober <- function(t, y, p) {
  y3 <- 1 - y[1] - y[2]
  list(c(-0.04 * y[1] + 1e4 * y[2] * y3,
         0.04 * y[1] - 1e4 * y[2] * y3 - 3e7 * y[2]^2))
}
times <- c(0, 0.4, 4, 40, 400, 4000, 40000, 400000)
a <- radau(c(1, 0), times, rober, NULL, rtol = 1e-13, atol = 1e-20)
b <- lsode(c(1, 0), times, rober, NULL, rtol = 1e-12, atol = 1e-20, mf = 22)
stopifnot(max(abs(a[, 2:3] - b[, 2:3]) / pmax(abs(a[, 2:3]), 1e-12)) < 1e-6)
for (i in 2:length(times)) {
  emit("robertson", times[i], "y1", a[i, 2])
  emit("robertson", times[i], "y2", a[i, 3])
}

args <- commandArgs(trailingOnly = TRUE)
d <- read.csv(if (length(args) > 0) args[1] else "test/e2e/data/forced.csv")
k <- 0.6; bb <- 1.5
step <- function(y0, t0, t1, u0, u1) {
  tau <- t1 - t0; s <- (u1 - u0) / tau; e <- exp(-k * tau)
  y0 * e + bb * (u0 * (1 - e) / k + s * (tau / k - (1 - e) / k^2))
}
y <- d$y[1]
for (i in 2:nrow(d)) {
  y <- step(y, d$t[i - 1], d$t[i], d$u[i - 1], d$u[i])
  emit("forced_dynamic", d$t[i], "y", y)
  emit("forced_static", d$t[i], "y", step(d$y[i - 1], d$t[i - 1], d$t[i], d$u[i - 1], d$u[i]))
}

# A mixed system: the state y and the variable w = u + 0.1 y, whose
# equation reads the state, held on that equation inside each interval
# (an algebraic variable of the integration), so
#   y' = -k y + b (u + 0.1 y) = -(k - 0.1 b) y + b u,
# the closed form above with the rate k - 0.1 b; w = u + 0.1 y at each
# observation.
stepk <- function(kk, y0, t0, t1, u0, u1) {
  tau <- t1 - t0; s <- (u1 - u0) / tau; e <- exp(-kk * tau)
  y0 * e + bb * (u0 * (1 - e) / kk + s * (tau / kk - (1 - e) / kk^2))
}
y <- d$y[1]
for (i in 2:nrow(d)) {
  y <- stepk(k - 0.1 * bb, y, d$t[i - 1], d$t[i], d$u[i - 1], d$u[i])
  emit("mixed", d$t[i], "y", y)
  emit("mixed", d$t[i], "w", d$u[i] + 0.1 * y)
}
# The same in STATIC mode: each interval starts from the observed y (and w
# solved again for it).
for (i in 2:nrow(d)) {
  ys <- stepk(k - 0.1 * bb, d$y[i - 1], d$t[i - 1], d$t[i], d$u[i - 1], d$u[i])
  emit("mixed_static", d$t[i], "y", ys)
  emit("mixed_static", d$t[i], "w", d$u[i] + 0.1 * ys)
}
writeLines(out, "test/e2e/data/ode_solve_reference.txt")
