# Reference values of fits under an active bound or a restriction, each
# computed as the model it is: the held parameter written in as its value,
# or the restriction substituted. Klein's model I (complete rows) with its
# consumption and investment equations:
#   consump = a0 + a1 corpProf + a2 corpProfLag + a3 wages
#   invest  = b0 + b1 corpProf + b2 corpProfLag + b3 capitalLag
# The bound a1 >= 0.25 is active in the iterated SUR and 3SLS fits: a1 is
# held at 0.25 (consump - 0.25 corpProf on the others). The restriction
# a1 = a2 is the regressor corpProf + corpProfLag. The iterated fits are
# systemfit's, with the residual covariance divided by
# sqrt((n - p_i)(n - p_j)), p_i the free parameters of equation i, and
# iterated to 1e-12. The likelihood-ratio limits of a linear least-squares
# fit are estimate -/+ sqrt(chi-square(0.95, 1)) times its standard error
# (the profile of the sum of squares is a parabola); they are written from
# lm. FIT's DROP=(a2) with a2 = 0.1 is the regression of
# consump - 0.1 corpProfLag on the others. Run from this directory:
#   Rscript make_constrained_pairs_reference.R > constrained_pairs_reference.txt
suppressMessages(library(systemfit))
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k), ]
k$cb <- k$consump - 0.25 * k$corpProf
k$pp <- k$corpProf + k$corpProfLag
k$cd <- k$consump - 0.1 * k$corpProfLag
inst <- ~ govExp + taxes + govWage + trend + capitalLag + corpProfLag + gnpLag
iter <- systemfit.control(methodResidCov = "geomean", tol = 1e-12, maxiter = 1000)
emit <- function(case, fit, names) {
  b <- coef(fit)
  se <- sqrt(diag(vcov(fit)))
  for (i in seq_along(names)) {
    out(sprintf("%s_%s", case, names[i]), b[[i]])
    out(sprintf("%s_%s_se", case, names[i]), se[[i]])
  }
}
invest <- invest ~ corpProf + corpProfLag + capitalLag
held <- list(consump = cb ~ corpProfLag + wages, invest = invest)
emit("itsur_bound", systemfit(held, method = "SUR", data = k, control = iter),
     c("A0", "A2", "A3", "B0", "B1", "B2", "B3"))
emit("it3sls_bound", systemfit(held, method = "3SLS", inst = inst, data = k, control = iter),
     c("A0", "A2", "A3", "B0", "B1", "B2", "B3"))
sub <- list(consump = consump ~ pp + wages, invest = invest)
emit("itsur_restrict", systemfit(sub, method = "SUR", data = k, control = iter),
     c("A0", "A1", "A3", "B0", "B1", "B2", "B3"))
# Likelihood-ratio limits (95%) of OLS fits of the consumption equation.
z <- sqrt(qchisq(0.95, 1))
limits <- function(case, m, names) {
  b <- coef(m)
  se <- sqrt(diag(vcov(m)))
  for (i in seq_along(names)) {
    out(sprintf("%s_%s", case, names[i]), b[[i]])
    out(sprintf("%s_%s_lower", case, names[i]), b[[i]] - z * se[[i]])
    out(sprintf("%s_%s_upper", case, names[i]), b[[i]] + z * se[[i]])
  }
}
limits("lr_restrict", lm(consump ~ pp + wages, data = k), c("A0", "A1", "A3"))
limits("lr_bound", lm(cb ~ corpProfLag + wages, data = k), c("A0", "A2", "A3"))
# DROP=(a2), a2 = 0.1.
m <- lm(cd ~ corpProf + wages, data = k)
b <- coef(m)
se <- sqrt(diag(vcov(m)))
for (i in 1:3) {
  out(sprintf("drop_%s", c("A0", "A1", "A3")[i]), b[[i]])
  out(sprintf("drop_%s_se", c("A0", "A1", "A3")[i]), se[[i]])
}
out("drop_df", df.residual(m))
# OUTEST= with OUTCOV after the bound a3 <= 0.75 is active: the covariance
# of the others is that of the regression of consump - 0.75 wages on
# corpProf and corpProfLag; A3's row and column are zeros.
k$cw <- k$consump - 0.75 * k$wages
v <- vcov(lm(cw ~ corpProf + corpProfLag, data = k))
nm <- c("A0", "A1", "A2")
for (i in 1:3) for (j in 1:3) out(sprintf("outcov_%s_%s", nm[i], nm[j]), v[i, j])
# A parameter the equation reads but does not change with (c*0*wages):
# the fit is that of consump on wages, over every row (no lag is read).
all <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
m <- lm(consump ~ wages, data = all)
out("zero_A0", coef(m)[[1]])
out("zero_A3", coef(m)[[2]])
# Two equations with a constant variance each under OLS
# (errormodel consump invest ~ normal(s1, s2)): the variances are SSE/n of
# each equation's regression, over the rows that equation can use.
m1 <- lm(consump ~ wages, data = all)
m2 <- lm(invest ~ corpProf, data = all)
out("var_S1", sum(residuals(m1)^2) / nobs(m1))
out("var_S2", sum(residuals(m2)^2) / nobs(m2))
# y = a exp(-k t) on decay.csv with the bound a <= 4.95 active: the fit of
# y = 4.95 exp(-k t): k the root of the derivative of the sum of squares
# (uniroot to the resolution of doubles), its standard error from the
# Gauss-Newton cross-products s^2 / sum(J^2), J = -4.95 t exp(-k t).
d <- read.csv("../../../examples/data/decay.csv")
sse <- function(k) sum((d$y - 4.95 * exp(-k * d$t))^2)
grad <- function(k) sum((d$y - 4.95 * exp(-k * d$t)) * d$t * exp(-k * d$t))
k <- uniroot(grad, c(0.3, 0.5), tol = 1e-15)$root
J <- -4.95 * d$t * exp(-k * d$t)
out("decay_K", k)
out("decay_K_se", sqrt(sse(k) / (nrow(d) - 1) / sum(J^2)))
# Grunfeld's firm 1, inv = a + b value + c capital with b = 2 c, weighted
# by 1/capital: the weighted regression of inv on 2 value + capital.
g <- read.csv("../../../examples/data/grunfeld.csv")
g1 <- g[g$firm == 1, ]
m <- lm(inv ~ I(2 * value + capital), data = g1, weights = 1 / capital)
out("wdf_A", coef(m)[[1]])
out("wdf_C", coef(m)[[2]])
