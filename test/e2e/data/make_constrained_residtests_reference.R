# Reference values of the Godfrey, Chow and predictive Chow tests of a fit
# under constraints: Klein's consumption equation (consump on corpProf,
# corpProfLag and wages) with the restriction a1 = a2, and with the bound
# a1 >= 0.3 active. Each constrained fit is written as the regression it
# is: the restriction as one regressor corpProf + corpProfLag, the bound as
# a1 held at 0.3 (consump - 0.3 corpProf on the other regressors). The
# Godfrey test is lmtest's bgtest on that regression (lags before the
# sample filled with 0); the Chow tests are written out from their
# definition with the constraint applied in every subsample fit. Break
# point b counts the data set's observations: the second subsample begins
# at observation b. Run from this directory:
#   Rscript make_constrained_residtests_reference.R > constrained_residtests_reference.txt
suppressMessages(library(lmtest))
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
num <- seq_len(nrow(k))
use <- complete.cases(k[, c("consump", "corpProf", "corpProfLag", "wages")])
d <- k[use, ]
d$pp <- d$corpProf + d$corpProfLag
d$yb <- d$consump - 0.3 * d$corpProf
n <- nrow(d)
cases <- list()
cases$restrict <- consump ~ pp + wages
cases$bound <- yb ~ corpProfLag + wages
for (name in names(cases)) {
  f <- cases[[name]]
  m <- lm(f, data = d)
  kk <- length(coef(m))
  for (j in 1:2) {
    bg <- bgtest(m, order = j, type = "Chisq")
    out(sprintf("%s_godfrey%d_lm", name, j), bg$statistic)
    out(sprintf("%s_godfrey%d_p", name, j), bg$p.value)
  }
  s <- sum(residuals(m)^2)
  sse <- function(rows) sum(residuals(lm(f, data = d[rows, ]))^2)
  bp <- 11
  first <- sum(num[use] <= bp - 1)
  s1 <- sse(1:first)
  s2 <- sse((first + 1):n)
  fc <- ((s - s1 - s2) / kk) / ((s1 + s2) / (n - 2 * kk))
  out(sprintf("%s_chow%d_f", name, bp), fc)
  out(sprintf("%s_chow%d_numdf", name, bp), kk)
  out(sprintf("%s_chow%d_dendf", name, bp), n - 2 * kk)
  out(sprintf("%s_chow%d_p", name, bp), pf(fc, kk, n - 2 * kk, lower.tail = FALSE))
  bp <- 17
  first <- sum(num[use] <= bp - 1)
  s1 <- sse(1:first)
  fp <- ((s - s1) / (n - first)) / (s1 / (first - kk))
  out(sprintf("%s_pchow%d_f", name, bp), fp)
  out(sprintf("%s_pchow%d_numdf", name, bp), n - first)
  out(sprintf("%s_pchow%d_dendf", name, bp), first - kk)
  out(sprintf("%s_pchow%d_p", name, bp), pf(fp, n - first, first - kk, lower.tail = FALSE))
}
# The estimates of both fits, to show the constrained fit is the one tested.
out("restrict_a1", coef(lm(cases$restrict, data = d))[["pp"]])
out("bound_a3", coef(lm(cases$bound, data = d))[["wages"]])
# Every parameter held (a0 = 16, a1 = 0.2, a2 = 0.1, a3 = 0.8): the
# residuals are fixed, and the Godfrey regression has the lagged residuals
# alone (lags before the sample 0); LM = n times its uncentred R-square.
u <- d$consump - (16 + 0.2 * d$corpProf + 0.1 * d$corpProfLag + 0.8 * d$wages)
for (j in 1:2) {
  L <- sapply(1:j, function(s) c(rep(0, s), u[1:(n - s)]))
  a <- lm(u ~ L - 1)
  lm1 <- n * sum(fitted(a)^2) / sum(u^2)
  out(sprintf("held_godfrey%d_lm", j), lm1)
  out(sprintf("held_godfrey%d_p", j), pchisq(lm1, j, lower.tail = FALSE))
}
