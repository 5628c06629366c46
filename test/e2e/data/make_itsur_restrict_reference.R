# Iterated SUR of Klein's consumption and investment equations with the
# cross-equation restriction a1 = b1 (the coefficient of corpProf shared),
# by systemfit, iterated to a tolerance of 1e-12. Both equations have four
# coefficients, so the divisor of the residual covariance scales it as a
# whole and the estimates do not depend on it. Run from this directory:
#   Rscript make_itsur_restrict_reference.R > itsur_restrict_reference.txt
suppressMessages(library(systemfit))
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k[, c("consump", "corpProf", "corpProfLag", "wages", "invest", "capitalLag")]), ]
eqs <- list(consump = consump ~ corpProf + corpProfLag + wages,
            invest = invest ~ corpProf + corpProfLag + capitalLag)
fit <- systemfit(eqs, method = "SUR", data = k, maxiter = 500, tol = 1e-12,
                 restrict.matrix = "consump_corpProf - invest_corpProf = 0")
b <- coef(fit)
names(b) <- c("A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3")
for (n in names(b)) out(n, b[[n]])
out("iterations", fit$iter)
