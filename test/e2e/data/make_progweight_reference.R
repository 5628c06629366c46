# Reference values for a weight the program assigns to _WEIGHT_ on Klein's
# data, consump = c0 + c1*wages by weighted least squares (lm with
# weights). Run from this directory:
#   Rscript make_progweight_reference.R > progweight_reference.txt
# Lines "case name estimate se df nobs":
#   range:   _weight_ = trend + 12 over the years 1925 to 1941;
#   product: _weight_ = trend + 12 with WEIGHT govWage, all years (the
#            weight is the product of the two);
#   dropped: _weight_ = trend + 5, all years: the years whose weight is
#            not positive are left out.
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
out <- function(case, fit) {
  s <- summary(fit)$coefficients
  nm <- c("c0", "c1")
  for (i in 1:2)
    cat(sprintf("%s %s %.15g %.15g %d %d\n", case, nm[i], s[i, 1], s[i, 2], fit$df.residual, nobs(fit)))
}
r <- k[k$year >= 1925 & k$year <= 1941, ]
out("range", lm(consump ~ wages, r, weights = trend + 12))
out("product", lm(consump ~ wages, k, weights = (trend + 12) * govWage))
p <- k[k$trend + 5 > 0, ]
out("dropped", lm(consump ~ wages, p, weights = trend + 5))
