# BDS statistics by a direct count of every pair, and where the R tool's
# bds.test differs. Run once from this directory with r-cran-tseries:
#   Rscript make_bds.R > reference_bds_r.txt
# The definition used here: for dimension m, C_m over the N - m + 1
# m-histories (pairs i < j), C_1 over the last N - m + 1 values, C and K over
# the whole series, sigma_m^2 = 4 V_m, scaled by sqrt(N - m + 1).
# bds.test instead counts everything (C_m, C_1 = C, K) over the first
# N - M + 1 values and their forward histories, M being the largest dimension
# asked for, and scales by sqrt(N - M + 1); the function tool() below is that
# convention and the script stops unless it reproduces bds.test.
suppressMessages(library(tseries))
close <- function(v, eps) abs(outer(v, v, "-")) <= eps
cint <- function(I, idx) { n <- length(idx); (sum(I[idx, idx]) - n) / (n * (n - 1)) }
# histories ending at the indices in ends
cm <- function(I, m, ends) { n <- length(ends); A <- matrix(TRUE, n, n)
  for (d in 0:(m - 1)) A <- A & I[ends - d, ends - d]
  (sum(A) - n) / (n * (n - 1)) }
kint <- function(I, idx) { n <- length(idx); c <- rowSums(I[idx, idx]) - 1; sum(c * (c - 1)) / (n * (n - 1) * (n - 2)) }
vm <- function(K, C, m) { v <- K^m + (m - 1)^2 * C^(2 * m) - m^2 * K * C^(2 * m - 2)
  for (i in 1:(m - 1)) v <- v + 2 * K^(m - i) * C^(2 * i); v }
definition <- function(v, m, eps) { N <- length(v); I <- close(v, eps); last <- m:N
  sqrt(N - m + 1) * (cm(I, m, last) - cint(I, last)^m) / (2 * sqrt(vm(kint(I, 1:N), cint(I, 1:N), m))) }
tool <- function(v, m, eps, M) { N <- length(v); I <- close(v, eps); n <- N - M + 1; f <- 1:n
  C <- cint(I, f)
  sqrt(n) * (cm(I, m, f + m - 1) - C^m) / (2 * sqrt(vm(kint(I, f), C, m))) }

d <- read.csv("unitroot100.csv")
set.seed(35)
worst <- 0
for (s in list(d$x, d$z, sample(1:4, 40, TRUE) + runif(40) * 0.01)) for (M in 2:5) {
  eps <- c(0.5, 1, 1.5, 2) * sd(s)
  r <- bds.test(s, m = M, eps = eps)
  for (m in 2:M) for (j in seq_along(eps))
    worst <- max(worst, abs(tool(s, m, eps[j], M) / r$statistic[m - 1, j] - 1))
}
stopifnot(worst < 1e-10)
cat(sprintf("# bds.test reproduced by the first N - M + 1 convention to %.1e\n", worst), file = stderr())

put <- function(name, v) cat(sprintf("%s %.17g\n", name, v))
for (s in list(list(d$x, "x"), list(d$z, "z"))) {
  v <- s[[1]]; eps <- c(0.5, 1, 1.5, 2) * sd(v)
  for (j in seq_along(eps)) for (m in 2:5)
    put(sprintf("bdsdef_%s_m%d_e%d_stat", s[[2]], m, j), definition(v, m, eps[j]))
}
