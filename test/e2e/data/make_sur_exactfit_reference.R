# SUR with an equation that its data fit exactly, and SUR of data in small
# units, by systemfit. Run from this directory:
#   Rscript make_sur_exactfit_reference.R > sur_exactfit_reference.txt
#
# Klein's wages are privWage + govWage in every row, so the equation
# wages = c0 + c1 privWage + c2 govWage has OLS residuals at the rounding
# level: it has no weight across equations, and the SUR of the other two
# equations (consump and invest, with S from their OLS residuals) is the
# SUR of those two alone. Both equations have four coefficients, so the
# divisor of S scales it as a whole. The exact equation keeps its OLS
# estimates 0, 1 and 1.
#
# smallunits.csv holds Klein's consumption and investment data divided by
# 1e8 (make_fitchecks_reference.R): its variances are some 1e-16, small
# against a fixed number but not against the data's own scale.
suppressMessages(library(systemfit))
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k[, c("consump", "corpProf", "corpProfLag", "wages", "invest", "capitalLag")]), ]
eqs <- list(consump = consump ~ corpProf + corpProfLag + wages,
            invest = invest ~ corpProf + corpProfLag + capitalLag)
fit <- systemfit(eqs, method = "SUR", data = k)
b <- coef(fit)
se <- sqrt(diag(vcov(fit)))
nm <- c("A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3")
for (i in seq_along(nm)) {
  out(paste0("exact_", nm[i]), b[[i]])
  out(paste0("exact_se_", nm[i]), se[[i]])
}
w <- coef(lm(wages ~ privWage + govWage, data = k))
out("exact_C0", w[[1]])
out("exact_C1", w[[2]])
out("exact_C2", w[[3]])
out("exact_max_wages_resid", max(abs(k$wages - k$privWage - k$govWage)))

su <- read.csv("smallunits.csv")
seqs <- list(cs = cs ~ cp + cpl + wg, iv = iv ~ cp + cpl + kl)
sfit <- systemfit(seqs, method = "SUR", data = su)
sb <- coef(sfit)
sse <- sqrt(diag(vcov(sfit)))
for (i in seq_along(nm)) {
  out(paste0("small_", nm[i]), sb[[i]])
  out(paste0("small_se_", nm[i]), sse[[i]])
}
