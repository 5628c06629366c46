# Reference solutions of Monte Carlo replicates of the two-equation model
#   y1 = 1 + 0.5 y2 + x + e1,   y2 = 2 - 0.25 y1 + 0.5 x + e2
# on mc.csv (x = 0, 1, 2, 3) with the error covariance [[4, 1.2], [1.2, 1]].
# Conventions: replicate 0 has no errors; replicate r > 0 draws, for each
# observation in turn, two standard normals in equation order, each by
# Box-Muller (u1 first, z = cos(2 pi u2) sqrt(-2 log u1)) from the
# generator x <- 397204094 x mod (2^31 - 1), u = x / (2^31 - 1), whose state
# starts at the seed and runs on from replicate to replicate (and from BY
# group to BY group); e = L z with L the lower Cholesky factor of the
# covariance. With seed partitions (THREADSIM=p) the generator restarts at
# the first replicate of each chunk from the chunk's own seed, the table
# entries being seed + 0, 1, ...; a chunk's state carries on to the next BY
# group of the same table row.
# Writes solve_mc_reference.txt: case group replicate obs y1 y2 e1 e2.

M <- 2147483647
A <- 397204094
Ahi <- A %/% 65536
Alo <- A %% 65536

# (A x) mod M exactly in doubles: every product stays below 2^53.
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

S <- matrix(c(4, 1.2, 1.2, 1), 2)
L <- t(chol(S))
B <- matrix(c(1, 0.25, -0.5, 1), 2)
xs <- c(0, 1, 2, 3)

solveObs <- function(x, e) solve(B, c(1 + x + e[1], 2 + 0.5 * x + e[2]))

out <- character(0)
emit <- function(kase, g, r, t, y, e) {
  out <<- c(out, sprintf("%s %d %d %d %.17g %.17g %.17g %.17g", kase, g, r, t, y[1], y[2], e[1], e[2]))
}

replicate1 <- function(kase, g, r) {
  for (t in seq_along(xs)) {
    e <- if (r == 0) c(0, 0) else as.vector(L %*% c(normal(), normal()))
    emit(kase, g, r, t, solveObs(xs[t], e), e)
  }
}

# The chunks of R1 replicates over b partitions: the first R1 mod b hold
# one replicate more; the chunk of replicate r and whether r starts it.
chunkOf <- function(r, R1, b) {
  q <- R1 %/% b
  e <- R1 %% b
  sizes <- c(rep(q + 1, e), rep(q, b - e))
  starts <- cumsum(c(0, sizes))[1:b]
  c <- max(which(starts <= r & sizes > 0))
  list(chunk = c - 1, first = starts[c] == r)
}

# seed, replicates, BY groups, partitions (0: none).
runCase <- function(kase, seed, R, groups, parts) {
  if (parts <= 1) {
    state$x <- seed
    for (g in 1:groups) for (r in 0:R) replicate1(kase, g, r)
    return(invisible())
  }
  w <- if (groups == 1) c(0, 1) else if (groups < parts) c(0.5, 0.5) else c(1, 0)
  a <- ceiling(parts^w[1] / max(sum(w), 1e-8))
  b <- ceiling(parts^w[2] / max(sum(w), 1e-8))
  table <- seed + 0:(a * b - 1)
  for (g in 1:groups) {
    row <- (g - 1) %% a
    for (r in 0:R) {
      k <- chunkOf(r, R + 1, b)
      idx <- row * b + k$chunk + 1
      if (k$first) state$x <- table[idx]
      replicate1(kase, g, r)
      table[idx] <- state$x
    }
  }
}

# Quasi-random replicates: replicate r takes point r of the sequence, and
# observation t, error i its coordinate 2 (t - 1) + i through the normal
# quantile (the same L as above). Sobol: Gray-code order over 30 bits, the
# coordinates from the published primitive polynomials and initial
# direction numbers of dimensions 2, 3, ... (s, a, m_1 .. m_s), the first
# point being 1/2 in every coordinate. Faure: base p the least prime not
# below the dimension, points from index p^4 - 1 on, coordinate k the
# radical inverse of the index's digits times the k-th power of the Pascal
# matrix modulo p.
jk <- list(c(1, 0, 1), c(2, 1, 1, 3), c(3, 1, 1, 3, 1), c(3, 2, 1, 1, 1), c(4, 1, 1, 1, 3, 3),
           c(4, 4, 1, 3, 5, 13), c(5, 2, 1, 1, 5, 5, 17), c(5, 4, 1, 1, 5, 5, 5))
bitxor2 <- function(a, b) as.numeric(bitwXor(as.integer(a), as.integer(b)))
directions <- function(rec) {
  s <- rec[1]; a <- rec[2]; m <- rec[3:(2 + s)]
  v <- numeric(30)
  for (b in 1:s) v[b] <- m[b] * 2^(30 - b)
  if (s < 30) for (b in (s + 1):30) {
    w <- bitxor2(v[b - s], v[b - s] %/% 2^s)
    if (s >= 2) for (l in 0:(s - 2)) if (bitwAnd(as.integer(a), as.integer(2^l)) != 0) w <- bitxor2(w, v[b - s + 1 + l])
    v[b] <- w
  }
  v
}
sobolPoints <- function(n, d) {
  V <- sapply(jk[1:d], directions)
  x <- numeric(d)
  out <- matrix(0, n, d)
  for (i in 0:(n - 1)) {
    j <- 0
    c <- i
    while (c %% 2 == 1) { j <- j + 1; c <- c %/% 2 }
    for (k in 1:d) x[k] <- bitxor2(x[k], V[j + 1, k])
    out[i + 1, ] <- x / 2^30
  }
  out
}
faurePoints <- function(n, d) {
  p <- d
  while (any(p %% (2:max(2, floor(sqrt(p)))) == 0 & p != 2)) p <- p + 1
  out <- matrix(0, n, d)
  for (i in 0:(n - 1)) {
    idx <- p^4 - 1 + i
    digits <- integer(0)
    while (idx > 0) { digits <- c(digits, idx %% p); idx <- idx %/% p }
    nd <- length(digits)
    for (k in 0:(d - 1)) {
      y <- numeric(nd)
      for (r in 1:nd) for (j in r:nd) y[r] <- (y[r] + choose(j - 1, r - 1) * k^(j - r) * digits[j]) %% p
      out[i + 1, k + 1] <- sum(y / p^(1:nd))
    }
  }
  out
}
quasiCase <- function(kase, points) {
  for (r in 0:nrow(points)) for (t in seq_along(xs)) {
    e <- if (r == 0) c(0, 0) else as.vector(L %*% qnorm(points[r, (2 * t - 1):(2 * t)]))
    emit(kase, 1, r, t, solveObs(xs[t], e), e)
  }
}

runCase("plain", 123, 5, 1, 0)
quasiCase("sobol", sobolPoints(3, 8))
quasiCase("faure", faurePoints(3, 8))
runCase("groups", 123, 2, 2, 0)
runCase("part3", 123, 3, 1, 4)
runCase("part9by2", 123, 9, 2, 4)
runCase("part9by10", 123, 9, 10, 4)

# The values these conventions must give.
ref <- read.table(text = out, col.names = c("case", "g", "r", "t", "y1", "y2", "e1", "e2"))
pick <- function(k, g, r, t) ref[ref$case == k & ref$g == g & ref$r == r & ref$t == t, ]
base <- pick("plain", 1, 0, 1)
stopifnot(abs(base$y1 - 1.77777777777778) < 1e-12, abs(base$y2 - 1.55555555555556) < 1e-12)
r1 <- pick("plain", 1, 1, 1)
stopifnot(abs(r1$e1 + 0.653185831255576) < 1e-12, abs(r1$e2 - 1.03799374295121) < 1e-12,
          abs(r1$y1 - 1.65849870241781) < 1e-12, abs(r1$y2 - 2.62336906734676) < 1e-12)
r3 <- pick("plain", 1, 3, 4)
stopifnot(abs(r3$y1 - 6.24567836884166) < 1e-12, abs(r3$y2 - 1.60497020005803) < 1e-12)

stopifnot(abs(pick("sobol", 1, 1, 1)$y1 - base$y1) < 1e-12)
s2 <- pick("sobol", 1, 2, 1)
stopifnot(abs(s2$e1 + 1.34897950039216) < 1e-12, abs(s2$e2 + 0.944285650274514) < 1e-12)
stopifnot(abs(pick("faure", 1, 1, 1)$e1 - 7.62847991284781) < 1e-11)

args <- commandArgs(trailingOnly = TRUE)
file <- if (length(args) > 0) args[1] else "solve_mc_reference.txt"
writeLines(out, file)
