# Chow and predictive Chow tests of the OLS fit of Klein's consumption
# equation (consump on corpProf, corpProfLag and wages), the tests a stored
# model asks for with chow=(9 15) pchow=18. Break point b counts the data
# set's observations: the second subsample begins at observation b. The
# Chow test is strucchange's; the predictive one is written out from its
# definition. Run from this directory:
#   Rscript make_stored_chow_reference.R > stored_chow_reference.txt
suppressMessages(library(strucchange))
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
num <- seq_len(nrow(k))
use <- complete.cases(k[, c("consump", "corpProf", "corpProfLag", "wages")])
d <- k[use, ]
n <- nrow(d)
f <- consump ~ corpProf + corpProfLag + wages
for (bp in c(9, 15)) {
  first <- sum(num[use] <= bp - 1)
  ch <- sctest(f, data = d, type = "Chow", point = first)
  out(sprintf("klein_chow%d_f", bp), ch$statistic)
  out(sprintf("klein_chow%d_p", bp), ch$p.value)
}
bp <- 18
first <- sum(num[use] <= bp - 1)
s <- sum(residuals(lm(f, data = d))^2)
s1 <- sum(residuals(lm(f, data = d[1:first, ]))^2)
kk <- 4
fp <- ((s - s1) / (n - first)) / (s1 / (first - kk))
out(sprintf("klein_pchow%d_f", bp), fp)
out(sprintf("klein_pchow%d_p", bp), pf(fp, n - first, first - kk, lower.tail = FALSE))
