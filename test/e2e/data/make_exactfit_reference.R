# Reference for the two-equation OLS fit of exactfit.csv in
# failreports_test.cpp: y1 on x by least squares (estimates and standard
# errors); y2 = 2 + 3x holds exactly, so its residual variance is zero.
# Run from this directory:
#   Rscript make_exactfit_reference.R > exactfit_reference.txt
d <- read.csv("exactfit.csv")
f <- lm(y1 ~ x, data = d)
cf <- summary(f)$coefficients
cat(sprintf("A %.17g %.17g\n", cf[1, 1], cf[1, 2]))
cat(sprintf("B %.17g %.17g\n", cf[2, 1], cf[2, 2]))
g <- lm(y2 ~ x, data = d)
cat(sprintf("C %.17g 0\n", coef(g)[1]))
cat(sprintf("D %.17g 0\n", coef(g)[2]))
cat(sprintf("S22 %.17g 0\n", sum(residuals(g)^2)))
