# Reference probabilities Pr(DW_j < d_j) of the order-j Durbin-Watson
# statistics of least-squares residuals at 10, 50 and 300 observations.
# Order 1 comes from lmtest's dwtest(exact = TRUE) and, for every order,
# from the inversion integral over the eigenvalues of M A_j M evaluated
# with R's adaptive quadrature. Run from this directory:
#   Rscript make_dwexact.R > dwexact_reference.txt
# It writes dwexact10.csv and dwexact50.csv; the 300-observation set is
# the end-to-end suite's dwmid.csv. Each output line: key value.
suppressMessages(library(lmtest))
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))

source("../../e2e/data/dw_inversion.R")

# Each case: a design X (with its own constant column if any) and y.
report <- function(name, X, y, orders) {
  e <- residuals(lm.fit(X, y))
  for (j in orders) {
    d <- dwj(e, j)
    out(sprintf("%s_d%d", name, j), d)
    out(sprintf("%s_p%d", name, j), probDW(resEigen(X, j), d))
  }
  # Where its exact algorithm gives up, dwtest falls back to a normal
  # approximation with a warning: that value is no reference.
  exact <- TRUE
  dw <- withCallingHandlers(dwtest(y ~ X - 1, exact = TRUE, alternative = "greater"),
                            warning = function(w) { exact <<- FALSE; invokeRestart("muffleWarning") })
  if (exact) {
    out(sprintf("%s_lmtest_d1", name), dw$statistic)
    out(sprintf("%s_lmtest_p1", name), dw$p.value)
  } else {
    message(sprintf("%s: dwtest(exact = TRUE) fell back to its approximation (%.6g)", name, dw$p.value))
  }
}

set.seed(101)
s10 <- data.frame(t = 1:10, y = 2 + 0.3 * (1:10) + as.numeric(arima.sim(list(ar = -0.5), 10)))
write.csv(format(s10, digits = 17), "dwexact10.csv", row.names = FALSE, quote = FALSE)
s10 <- read.csv("dwexact10.csv")
report("n10", cbind(1, s10$t), s10$y, 1:3)

set.seed(202)
x <- rnorm(50)
z <- rnorm(50)
s50 <- data.frame(x = x, z = z, y = 1 + 0.5 * x - z + as.numeric(arima.sim(list(ar = 0.6), 50)))
write.csv(format(s50, digits = 17), "dwexact50.csv", row.names = FALSE, quote = FALSE)
s50 <- read.csv("dwexact50.csv")
report("n50", cbind(1, s50$x, s50$z), s50$y, 1:3)

mid <- read.csv("../../e2e/data/dwmid.csv")
report("n300", cbind(1, mid$t, mid$x2), mid$y, 1:3)
# No constant column: the known one is taken off y.
report("n300noint", cbind(mid$t, mid$x2), mid$y - 1, 1:3)
