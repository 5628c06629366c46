# Reference replicates of the two-equation model
#   y1 = 2 + 0.5 y2 + x + e1,   y2 = 1 + 0.3 y1 - x + e2
# at x = 0, 1, 2 when y1's error follows uniform(-2, -1) and y2's a t
# distribution with 5 degrees of freedom (the errors of solve_seams_test.cpp,
# where a later ERRORMODEL statement takes y1 out of an earlier bivariate t
# statement). Conventions: replicate 0 has no errors; replicate r > 0 draws,
# for each observation in turn, two standard normals in equation order, each
# by Box-Muller (u1 first, z = cos(2 pi u2) sqrt(-2 log u1)) from the
# generator x <- 397204094 x mod (2^31 - 1), u = x / (2^31 - 1), whose state
# starts at the seed and runs on from replicate to replicate; each normal
# becomes the uniform pnorm(z), and each equation's error is its
# distribution's quantile of that uniform.
# Writes errormodel_groups_reference.txt: replicate obs y1 y2 e1 e2.

M <- 2147483647
A <- 397204094
Ahi <- A %/% 65536
Alo <- A %% 65536
mcg <- function(x) ((((Ahi * x) %% M) * 65536) %% M + (Alo * x) %% M) %% M

state <- new.env()
uniform <- function() {
  state$x <- mcg(state$x)
  state$x / M
}
normal <- function() {
  u1 <- uniform()
  u2 <- uniform()
  cos(2 * pi * u2) * sqrt(-2 * log(u1))
}

B <- matrix(c(1, -0.3, -0.5, 1), 2)
xs <- c(0, 1, 2)
seed <- 7
replicates <- 5

state$x <- seed
out <- "# replicate obs y1 y2 e1 e2 (make_errormodel_groups_reference.R)"
for (r in 1:replicates) {
  for (t in seq_along(xs)) {
    u <- pnorm(c(normal(), normal()))
    e <- c(qunif(u[1], -2, -1), qt(u[2], 5))
    y <- solve(B, c(2 + xs[t] + e[1], 1 - xs[t] + e[2]))
    out <- c(out, sprintf("%d %d %.17g %.17g %.17g %.17g", r, t, y[1], y[2], e[1], e[2]))
  }
}
here <- dirname(sub("--file=", "", grep("--file=", commandArgs(FALSE), value = TRUE)))
writeLines(out, file.path(here, "errormodel_groups_reference.txt"))
