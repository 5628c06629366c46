# Hausman's comparison of OLS and 2SLS on Klein's three behavioural
# equations (klein_ls_model.R: the equations, instruments and complete
# rows). OLS and 2SLS of each equation with its residual variance on n - k
# degrees of freedom (stats::lm, AER's ivreg); the equations' covariances
# form a block-diagonal covariance of the twelve estimates. The statistic is
# q' (V_2SLS - V_OLS)^+ q, q the difference of the estimates, through the
# eigen decomposition of the difference with the eigenvalues above
# 12 * 1.11e-14 times the largest kept; its rank is the df. Run from this
# directory:
#   Rscript make_hausman_reference.R > hausman_reference.txt
suppressMessages(library(AER))
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))
source("klein_ls_model.R")
bo <- c(); bi <- c()
Vo <- matrix(0, 12, 12); Vi <- matrix(0, 12, 12)
ivf <- list(consump = consump ~ corpProf + corpProfLag + wages | govExp + taxes + govWage + trend + capitalLag + corpProfLag + gnpLag,
            invest = invest ~ corpProf + corpProfLag + capitalLag | govExp + taxes + govWage + trend + capitalLag + corpProfLag + gnpLag,
            privWage = privWage ~ gnp + gnpLag + trend | govExp + taxes + govWage + trend + capitalLag + corpProfLag + gnpLag)
for (e in 1:3) {
  at <- (4 * (e - 1) + 1):(4 * e)
  mo <- lm(eqs[[e]], data = k)
  mi <- ivreg(ivf[[e]], data = k)
  bo <- c(bo, coef(mo)); bi <- c(bi, coef(mi))
  Vo[at, at] <- vcov(mo); Vi[at, at] <- vcov(mi)
}
q <- bi - bo
D <- Vi - Vo
ev <- eigen(D, symmetric = TRUE)
keep <- abs(ev$values) > 12 * 1.110223024625157e-14 * max(abs(ev$values))
stat <- sum((t(ev$vectors[, keep]) %*% q)^2 / ev$values[keep])
out("hausman_df", sum(keep))
out("hausman_stat", stat)
out("hausman_p", pchisq(stat, sum(keep), lower.tail = FALSE))
for (i in 1:12) {
  out(paste0("ols_", kleinNames[i]), bo[[i]])
  out(paste0("tsls_", kleinNames[i]), bi[[i]])
}
