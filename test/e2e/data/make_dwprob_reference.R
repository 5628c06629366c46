# Reference probabilities Pr(DW < d) of the Durbin-Watson statistics of the
# least-squares residuals, by the inversion integral over the eigenvalues
# of M A_j M (M the residual projector of the design, A_j the order-j
# difference form). Run from this directory:
#   Rscript make_dwprob_reference.R > dwprob_reference.txt
# It also writes the data sets dwmid.csv (300 observations) and dwbig.csv
# (4500 observations). Each output line: key value.
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))

source("dw_inversion.R")

make <- function(n, seed) {
  set.seed(seed)
  t <- 1:n
  x2 <- cos(t / 5)
  u <- as.numeric(arima.sim(list(ar = 0.05), n))
  data.frame(t = t, x2 = x2, y = 1 + 0.01 * t + 2 * x2 + u)
}

mid <- make(300, 20261214)
write.csv(format(mid, digits = 17), "dwmid.csv", row.names = FALSE, quote = FALSE)
mid <- read.csv("dwmid.csv")
for (form in c("int", "noint")) {
  X <- if (form == "int") cbind(1, mid$t, mid$x2) else cbind(mid$t, mid$x2)
  # Without an intercept the known one is taken off y.
  e <- residuals(lm.fit(X, if (form == "int") mid$y else mid$y - 1))
  for (j in 1:3) {
    d <- dwj(e, j)
    out(sprintf("dwmid_%s_d%d", form, j), d)
    out(sprintf("dwmid_%s_p%d", form, j), probDW(resEigen(X, j), d))
  }
}

big <- make(4500, 4500)
write.csv(format(big, digits = 17), "dwbig.csv", row.names = FALSE, quote = FALSE)
big <- read.csv("dwbig.csv")
X <- cbind(1, big$t, big$x2)
e <- residuals(lm.fit(X, big$y))
for (j in 1:2) {
  d <- dwj(e, j)
  out(sprintf("dwbig_d%d", j), d)
  out(sprintf("dwbig_p%d", j), probDW(resEigen(X, j), d))
}
