# Restricted least squares of y = a + b*x + c*z on the eight rows of the
# data below, by R's lm with the restricted parameter moved to the left:
#   b = 2:          y - 2*x   = a + c*z
#   c = 0.5:        y - 0.5*z = a + b*x
#   b = 1.5:        y - 1.5*x = a + c*z      (a bound b <= 1.5 held)
#   b = 2, c = 0.5: y - 2*x - 0.5*z = a     (two statements of one run group)
# Run from this directory:
#   Rscript make_restrict_rungroups_reference.R > restrict_rungroups_reference.txt
# Lines: case parameter estimate standard-error.
d <- data.frame(x = c(1, 2, 3, 4, 5, 6, 7, 8),
                z = c(0.5, 1.7, 0.2, 2.9, 1.1, 3.3, 0.8, 2.2),
                y = c(3.1, 4.8, 7.2, 9.1, 10.7, 13.4, 15.2, 17.9))
show <- function(case, fit, names) {
  s <- summary(fit)$coefficients
  for (k in seq_along(names))
    cat(sprintf("%s %s %.15g %.15g\n", case, names[k], s[k, 1], s[k, 2]))
}
show("B2", lm(I(y - 2 * x) ~ z, data = d), c("A", "C"))
show("C05", lm(I(y - 0.5 * z) ~ x, data = d), c("A", "B"))
show("B15", lm(I(y - 1.5 * x) ~ z, data = d), c("A", "C"))
show("B2C05", lm(I(y - 2 * x - 0.5 * z) ~ 1, data = d), c("A"))
show("FREE", lm(y ~ x + z, data = d), c("A", "B", "C"))
