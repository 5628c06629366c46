# Reference estimates for the end-to-end fits, computed once with R's
# systemfit (SUR, ITSUR, IT3SLS on Klein's model I) and lm + sandwich
# (HC0 to HC3 on a small regression). Run from this directory:
#   Rscript make_fit_reference.R > fit_reference.txt
# Each line: case parameter estimate standard-error; an S case (the
# residual covariance of a method) has lines "case row_column value 0".
suppressMessages({ library(systemfit); library(sandwich) })
source("klein_ls_model.R")
emit <- function(case, est, se) {
  for (i in seq_along(est)) cat(sprintf("%s %s %.12g %.12g\n", case, kleinNames[i], est[i], se[i]))
}
once <- systemfit.control(methodResidCov = "geomean", maxiter = 1)
iter <- systemfit.control(methodResidCov = "geomean", tol = 1e-12, maxiter = 1000)
sur <- systemfit(eqs, method = "SUR", data = k, control = once)
emit("SUR", coef(sur), sqrt(diag(vcov(sur))))
itsur <- systemfit(eqs, method = "SUR", data = k, control = iter)
emit("ITSUR", coef(itsur), sqrt(diag(vcov(itsur))))
it3 <- systemfit(eqs, method = "3SLS", inst = inst, data = k, control = iter)
emit("IT3SLS", coef(it3), sqrt(diag(vcov(it3))))
# OLS and 2SLS equation by equation, and their residual covariances with
# the degrees-of-freedom divisor sqrt((n - p_i)(n - p_j)).
emitS <- function(case, s) {
  for (i in 1:3) for (j in 1:3) cat(sprintf("%s %d_%d %.12g 0\n", case, i, j, s[i, j]))
}
ols <- systemfit(eqs, method = "OLS", data = k, control = once)
emit("OLS", coef(ols), sqrt(diag(vcov(ols))))
emitS("SOLS", ols$residCov)
tsls <- systemfit(eqs, method = "2SLS", inst = inst, data = k, control = once)
emit("2SLS", coef(tsls), sqrt(diag(vcov(tsls))))
emitS("S2SLS", tsls$residCov)
# HC0-HC3 on Longley: employed on gnp and population.
l <- read.csv("../../../examples/data/longley.csv")
m <- lm(employed ~ gnp + population, data = l)
hnames <- c("A", "B", "C")
for (t in c("HC0", "HC1", "HC2", "HC3")) {
  v <- vcovHC(m, type = t)
  for (i in 1:3) cat(sprintf("%s %s %.12g %.12g\n", t, hnames[i], coef(m)[i], sqrt(v[i, i])))
}
# RESTRICT b + c = 1 on the same regression: employed - population on
# gnp - population (c = 1 - b).
r <- lm(I(employed - population) ~ I(gnp - population), data = l)
vr <- vcov(r)
cat(sprintf("RESTRICT A %.12g %.12g\n", coef(r)[1], sqrt(vr[1, 1])))
cat(sprintf("RESTRICT B %.12g %.12g\n", coef(r)[2], sqrt(vr[2, 2])))
cat(sprintf("RESTRICT C %.12g %.12g\n", 1 - coef(r)[2], sqrt(vr[2, 2])))
# BOUNDS b >= 0.1, active at the solution: b is held at 0.1.
b <- lm(I(employed - 0.1 * gnp) ~ population, data = l)
vb <- vcov(b)
cat(sprintf("BOUNDS A %.12g %.12g\n", coef(b)[1], sqrt(vb[1, 1])))
cat(sprintf("BOUNDS C %.12g %.12g\n", coef(b)[2], sqrt(vb[2, 2])))
# 2SLS of the same regression with armedForces, unemployed and year as
# instruments, and its HC0 and HC1 covariances.
suppressMessages(library(AER))
iv <- ivreg(employed ~ gnp + population | armedForces + unemployed + year, data = l)
for (t in c("HC0", "HC1")) {
  v <- sandwich::vcovHC(iv, type = t)
  for (i in 1:3) cat(sprintf("IV%s %s %.12g %.12g\n", t, hnames[i], coef(iv)[i], sqrt(v[i, i])))
}
# Klein's model I with instruments of each equation's own: consumption
# takes the common list (with the intercept), investment and wages lists
# of their own (an own list holds only what it names: no intercept).
ownInst <- list(~ govExp + taxes + govWage + trend + capitalLag + corpProfLag + gnpLag,
                ~ corpProfLag + capitalLag + gnpLag + govExp + taxes - 1,
                ~ gnpLag + trend + govExp + taxes + govWage - 1)
own2 <- systemfit(eqs, method = "2SLS", inst = ownInst, data = k, control = once)
emit("OWN2SLS", coef(own2), sqrt(diag(vcov(own2))))
own3 <- systemfit(eqs, method = "3SLS", inst = ownInst, data = k,
                  control = systemfit.control(methodResidCov = "geomean", maxiter = 1, method3sls = "GMM"))
emit("OWN3SLS", coef(own3), sqrt(diag(vcov(own3))))
# HC0 covariance of the 2SLS investment equation with its own instruments.
ivOwn <- ivreg(invest ~ corpProf + corpProfLag + capitalLag |
               corpProfLag + capitalLag + gnpLag + govExp + taxes - 1, data = k)
vo <- sandwich::vcovHC(ivOwn, type = "HC0")
bnames <- c("B0", "B1", "B2", "B3")
for (i in 1:4) cat(sprintf("OWNHC0 %s %.12g %.12g\n", bnames[i], coef(ivOwn)[i], sqrt(vo[i, i])))
