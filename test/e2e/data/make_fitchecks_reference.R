# Reference values of fitchecks_test.cpp, computed once with R (stats,
# lmtest). Run from this directory:
#   Rscript make_fitchecks_reference.R > fitchecks_reference.txt
# It also writes the data sets bydummy.csv and smallunits.csv.
# Each output line: key value.
suppressMessages(library(lmtest))
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))
source("dw_inversion.R")

klein <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
longley <- read.csv("../../../examples/data/longley.csv")
kl <- klein[!is.na(klein$corpProfLag), ]

# A weight computed by the program (_WEIGHT_ = 1/gnp) on Klein's consumption
# equation: the exact probability is that of the sqrt(w)-scaled regression,
# whose constant column is sqrt(w) and not a column of ones.
w <- 1 / kl$gnp
sw <- sqrt(w)
mw <- lm(consump ~ corpProf + corpProfLag + wages, data = kl, weights = w)
Xw <- sw * model.matrix(mw)
ew <- residuals(mw) * sw
out("progweight_dw1", dwj(ew, 1))
out("progweight_dwprob1", probDW(resEigen(Xw, 1), dwj(ew, 1)))
out("progweight_dwprob2", probDW(resEigen(Xw, 2), dwj(ew, 2)))
ys <- sw * kl$consump
out("progweight_dwprob1_lmtest", dwtest(ys ~ Xw - 1, alternative = "greater", exact = TRUE)$p.value)

# An active bound a1 >= 0.5 on the same equation (unweighted): the bound
# holds a1 at 0.5, and the regression it leaves is consump - 0.5*corpProf
# on the other three regressors.
stopifnot(coef(lm(consump ~ corpProf + corpProfLag + wages, data = kl))[2] < 0.5)
mb <- lm(I(consump - 0.5 * corpProf) ~ corpProfLag + wages, data = kl)
eb <- residuals(mb)
out("bound_dw1", dwj(eb, 1))
out("bound_dwprob1", probDW(resEigen(model.matrix(mb), 1), dwj(eb, 1)))
out("bound_dwprob1_lmtest", dwtest(mb, alternative = "greater", exact = TRUE)$p.value)
out("bound_dwprob2", probDW(resEigen(model.matrix(mb), 2), dwj(eb, 2)))
# An active bound on the intercept (a0 <= -10): the regression left has no
# constant column.
stopifnot(coef(lm(consump ~ corpProf + corpProfLag + wages, data = kl))[1] > -10)
mi <- lm(I(consump + 10) ~ corpProf + corpProfLag + wages - 1, data = kl)
ei <- residuals(mi)
out("bound0_dw1", dwj(ei, 1))
out("bound0_dwprob1", probDW(resEigen(model.matrix(mi), 1), dwj(ei, 1)))

# Longley: s = gnp + unemployed makes D dependent on B and C; E is fixed at
# 0.002 (by RESTRICT, or by an active bound E >= 0.002). lm drops the
# aliased s and fits employed - 0.002*armedForces on gnp and unemployed.
lo <- longley
lo$s <- lo$gnp + lo$unemployed
stopifnot(coef(lm(employed ~ gnp + unemployed + armedForces, data = lo))[4] < 0.002)
mr <- lm(I(employed - 0.002 * armedForces) ~ gnp + unemployed + s, data = lo)
stopifnot(is.na(coef(mr)["s"]))
sr <- summary(mr)$coefficients
out("dep_a", sr["(Intercept)", "Estimate"])
out("dep_b", sr["gnp", "Estimate"])
out("dep_c", sr["unemployed", "Estimate"])
out("dep_se_a", sr["(Intercept)", "Std. Error"])
out("dep_se_b", sr["gnp", "Std. Error"])
out("dep_se_c", sr["unemployed", "Std. Error"])
out("dep_df", mr$df.residual)

# A parameter whose derivative is zero at every observation of its BY
# group: y1 = a + b*x1 + c*d, with d all 0 in group 2. In group 2 lm drops
# d (aliased with nothing but a zero column) and has 8 residual df.
set.seed(6804)
n <- 10
byd <- data.frame(g = rep(1:2, each = n), x1 = round(runif(2 * n, 0, 10), 3),
                  d = c(rep(c(0, 1), n / 2), rep(0, n)))
byd$y1 <- round(1 + 0.5 * byd$x1 + 2 * byd$d + rnorm(2 * n), 3)
write.csv(byd, "bydummy.csv", row.names = FALSE, quote = FALSE)
byd <- read.csv("bydummy.csv")
for (g in 1:2) {
  m <- lm(y1 ~ x1 + d, data = byd[byd$g == g, ])
  s <- summary(m)$coefficients
  out(sprintf("by%d_a", g), s["(Intercept)", "Estimate"])
  out(sprintf("by%d_b", g), s["x1", "Estimate"])
  out(sprintf("by%d_se_a", g), s["(Intercept)", "Std. Error"])
  out(sprintf("by%d_se_b", g), s["x1", "Std. Error"])
  out(sprintf("by%d_df", g), m$df.residual)
}
# The branch with C is never taken on Longley: employed on gnp alone.
mif <- lm(employed ~ gnp, data = longley)
sif <- summary(mif)$coefficients
out("if_a", sif["(Intercept)", "Estimate"])
out("if_se_a", sif["(Intercept)", "Std. Error"])
out("if_se_b", sif["gnp", "Std. Error"])
out("if_df", mif$df.residual)

# Data in small units: Klein's consumption equation with every variable
# times 1e-8, so the residual variance is near 1e-16.
su <- data.frame(cs = kl$consump * 1e-8, cp = kl$corpProf * 1e-8, cpl = kl$corpProfLag * 1e-8,
                 wg = kl$wages * 1e-8, iv = kl$invest * 1e-8, kl = kl$capitalLag * 1e-8)
write.csv(as.data.frame(lapply(su, function(v) sprintf("%.17g", v))), "smallunits.csv", row.names = FALSE,
          quote = FALSE)
su <- read.csv("smallunits.csv")
ms <- lm(cs ~ cp + cpl + wg, data = su)
ss <- summary(ms)$coefficients
for (k in 1:4) {
  out(sprintf("small_est%d", k - 1), ss[k, "Estimate"])
  out(sprintf("small_se%d", k - 1), ss[k, "Std. Error"])
  out(sprintf("small_p%d", k - 1), ss[k, "Pr(>|t|)"])
}
out("small_sse", sum(residuals(ms)^2))
out("small_mse", summary(ms)$sigma^2)
out("small_rsq", summary(ms)$r.squared)
mi2 <- lm(iv ~ cp + cpl + kl, data = su)
si2 <- summary(mi2)$coefficients
for (k in 1:4) out(sprintf("smallinv_se%d", k - 1), si2[k, "Std. Error"])
out("smallinv_sse", sum(residuals(mi2)^2))
