# Reference solutions and statistics of SOLVE on Klein's model I with fixed
# parameters (solve_klein_model.R), over the years 1921 to 1941, computed
# with base R: a direct linear solve per year and, as a check, Gauss-Seidel.
# Run from this directory:
#   Rscript make_solve_reference.R > solve_reference.txt
#
# Solution lines: case year variable value, for the cases
#   DYNAMIC       lags from the previous year's solution (1921's from 1920's data)
#   DYNSEIDEL     the same by Gauss-Seidel in the equation order; it must agree
#                 with DYNAMIC to 1e-10 relative (the script stops otherwise)
#   STATIC        lags from the data
#   NAHEAD2STEP1  two-step-ahead runs, one from every start year s = 1921..1940:
#                 the first step, year s, with lags from the data (equal to STATIC)
#   NAHEAD2STEP2  the second step, year s + 1, with the lags solved in the
#                 first step; years 1922..1941 (the step at the horizon)
#   GOALDYNAMIC   goal seeking: gnp held at its data value, govExp solved in its
#                 place (the other five as before), lags as in DYNAMIC
#   GOALSTATIC    the same with lags from the data
# (the goal-seeking cases list govExp and the five solved variables; gnp is
# its data value there).
#
# Statistics lines: case table variable column value, for DYNAMIC, STATIC and
# NAHEAD2 (the second steps 1922..1941, each compared with the previous
# year's actual value for the relative changes), with the sums, counts and
# formulas of the descriptive, fit and Theil tables; "." is a missing value.
source("solve_klein_model.R")
tol <- 1e-12          # the zero tolerance (the default singular tolerance)
tiny <- 1.491668147e-154
zeroVar <- 1.1368683772161608e-13

emitRun <- function(case, m, vars = solved) {
  for (i in seq_len(nrow(m))) for (v in vars)
    cat(sprintf("%s %s %s %.15g\n", case, rownames(m)[i], v, m[i, v]))
}
dyn <- run(years, TRUE)
seid <- run(years, TRUE, solveSeidel)
if (max(abs(seid[, solved] - dyn[, solved]) / abs(dyn[, solved])) > 1e-10)
  stop("Gauss-Seidel and the direct solve disagree")
stat <- run(years, FALSE)
emitRun("DYNAMIC", dyn)
emitRun("DYNSEIDEL", seid)
emitRun("STATIC", stat)
# Two-step-ahead: a dynamic run of two years from each start.
starts <- years[-length(years)]
ahead <- lapply(starts, function(s) run(c(s, s + 1), TRUE))
step1 <- do.call(rbind, lapply(ahead, function(m) m[1, , drop = FALSE]))
step2 <- do.call(rbind, lapply(ahead, function(m) m[2, , drop = FALSE]))
emitRun("NAHEAD2STEP1", step1)
emitRun("NAHEAD2STEP2", step2)
goalVars <- c("consump", "invest", "privWage", "govExp", "corpProf", "capital")
emitRun("GOALDYNAMIC", run(years, TRUE, solveDirect, unknowns = goalVars), goalVars)
emitRun("GOALSTATIC", run(years, FALSE, solveDirect, unknowns = goalVars), goalVars)

# Statistics of one variable. obs: data frame of the observations in the
# order processed, with the actual a, the solved p and whether the
# observation is at the compared step (counted); every observation passes a
# on as the previous actual value of the next one.
statistics <- function(obs) {
  S <- rep(0, 15); aprev <- NA; n16 <- 0; seen <- 0; used <- 0; missA <- 0; missP <- 0
  for (t in seq_len(nrow(obs))) {
    a <- obs$a[t]; p <- obs$p[t]
    if (!obs$counted[t]) { aprev <- a; next }
    seen <- seen + 1
    if (!(is.finite(a) && is.finite(p))) {
      missA <- missA + !is.finite(a); missP <- missP + !is.finite(p); aprev <- a; next
    }
    used <- used + 1; e <- p - a
    S[1:5] <- S[1:5] + c(a, a^2, p, p^2, a * p)
    S[6] <- if (abs(a) < tiny) NA else S[6] + e / a
    S[7] <- S[7] + abs(a - p)
    S[8] <- if (abs(a) < tiny) NA else S[8] + abs(e / a)
    S[9] <- S[9] + (a - p)^2
    S[10] <- if (a^2 < tiny) NA else S[10] + (e / a)^2
    prev <- aprev; aprev <- a
    if (is.na(prev)) next
    n16 <- n16 + 1
    if (is.na(S[13])) next
    if (abs(prev) >= tiny) {
      ca <- (a - prev) / prev; cp <- (p - prev) / prev
      S[11:15] <- S[11:15] + c(ca, ca^2, cp, cp^2, cp * ca)
    } else S[11:15] <- NA
  }
  n <- used; S0 <- S[1]; S1 <- S[2]; S2 <- S[3]; S3 <- S[4]; S4 <- S[5]
  sd0 <- function(v) if (v <= zeroVar) 0 else sqrt(v)
  small <- function(x) if (is.finite(x) && abs(x) < tol) 0 else x
  desc <- c(Nobs = seen, N = n, Mean = if (n > 0) S0 / n else NA,
            StdDev = if (n > 1) sd0((S1 - S0^2 / n) / (n - 1)) else NA,
            MeanPred = if (n > 0) S2 / n else NA,
            StdDevPred = if (n > 1) sd0((S3 - S2^2 / n) / (n - 1)) else NA,
            Total = seen - used, Actual = missA, Predict = missP)
  ssa <- S1 - S0^2 / n
  fit <- c(N = n, MeanError = small((S2 - S0) / n), MeanPctError = small(100 * S[6] / n),
           MeanAbsError = small(S[7] / n), MeanAbsPctError = small(100 * S[8] / n),
           RMSError = small(sqrt(S[9] / n)), RMSPctError = small(100 * sqrt(S[10] / n)),
           RSquare = if (n > 1 && ssa >= zeroVar) 1 - S[9] / ssa else NA)
  theil <- function(n, Sa, Saa, Sp, Spp, Sap, mse, relative) {
    r <- c(N = n, MSE = mse, CorrR = NA, BiasUM = NA, RegUR = NA, DistUD = NA,
           VarUS = NA, CovarUC = NA, U1 = NA, U = NA)
    if (mse < tol) { r[c("MSE", "U1", "U")] <- 0; return(r) }
    sa <- sqrt(max((Saa - Sa^2 / n) / n, 0)); if ((Saa - Sa^2 / n) / n <= zeroVar) sa <- 0
    sp <- sqrt(max((Spp - Sp^2 / n) / n, 0)); if ((Spp - Sp^2 / n) / n <= zeroVar) sp <- 0
    if (sa * sp > tol) {
      cov <- (Sap - Sa * Sp / n) / n; rho <- cov / (sa * sp)
      r[c("CorrR", "BiasUM", "RegUR", "DistUD", "VarUS", "CovarUC")] <-
        c(rho, ((Sp - Sa) / n)^2 / mse, (sp - rho * sa)^2 / mse, sa^2 * (1 - rho^2) / mse,
          (sp - sa)^2 / mse, 2 * (sa * sp - cov) / mse)
    }
    ra <- sqrt(Saa / n); rp <- sqrt(Spp / n)
    if (relative) {
      if (ra >= tiny) r["U1"] <- sqrt(mse) / ra
      if (ra + rp >= zeroVar) r["U"] <- sqrt(mse) / (ra + rp)
    } else {
      if (ra > 0) r["U1"] <- sqrt(mse) / ra
      r["U"] <- sqrt(mse) / (rp + ra)
    }
    r
  }
  lev <- theil(n, S0, S1, S2, S3, S4, S[9] / n, FALSE)
  rel <- if (n16 >= 1 && !is.na(S[13]))
    theil(n16, S[11], S[12], S[13], S[14], S[15], (S[14] - 2 * S[15] + S[12]) / n16, TRUE)
  else c(N = n16, MSE = NA, CorrR = NA, BiasUM = NA, RegUR = NA, DistUD = NA,
         VarUS = NA, CovarUC = NA, U1 = NA, U = NA)
  list(DescriptiveStatistics = desc, FitStatistics = fit, TheilStats = lev, TheilRelStats = rel)
}
emitStats <- function(case, obsFor) {
  for (v in solved) {
    st <- statistics(obsFor(v))
    for (tab in names(st)) for (col in names(st[[tab]])) {
      x <- st[[tab]][[col]]
      cat(sprintf("%s %s %s %s %s\n", case, tab, v, col,
                  if (is.na(x)) "." else sprintf("%.15g", x)))
    }
  }
}
yc <- as.character(years)
emitStats("DYNAMIC", function(v) data.frame(a = actuals[yc, v], p = dyn[yc, v], counted = TRUE))
emitStats("STATIC", function(v) data.frame(a = actuals[yc, v], p = stat[yc, v], counted = TRUE))
# Two steps ahead: the passes in order, each its first step (not compared,
# it only passes its actual value on) and its second step.
emitStats("NAHEAD2", function(v) {
  s1 <- as.character(starts); s2 <- as.character(starts + 1)
  data.frame(a = c(rbind(actuals[s1, v], actuals[s2, v])),
             p = c(rbind(step1[s1, v], step2[s2, v])),
             counted = rep(c(FALSE, TRUE), length(starts)))
})
