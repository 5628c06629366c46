# Reference OUT= rows of SOLVE on Klein's model I with fixed parameters
# (solve_klein_model.R), years 1921 to 1941: for each observation the
# ACTUAL row (the data values), the PREDICT row (the solved values) and the
# RESIDUAL row (actual - solved) of the six solved variables, with the
# value of _LAG_ (the number of observations solved dynamically before this
# one in the pass: 0, 1, 2, ... in a dynamic run, 0 in a static run).
# Run from this directory:
#   Rscript make_solve_out_reference.R > solve_out_reference.txt
# Each line: case year _TYPE_ _LAG_ variable value, for the cases DYNAMIC,
# STATIC and NAHEAD2 (the second step of each two-step-ahead pass, years
# 1922..1941, whose _LAG_ is 1).
source("solve_klein_model.R")
emitOut <- function(case, m, lag) {
  for (i in seq_len(nrow(m))) {
    y <- rownames(m)[i]
    rows <- list(ACTUAL = actuals[y, solved], PREDICT = m[i, solved],
                 RESIDUAL = actuals[y, solved] - m[i, solved])
    for (type in names(rows)) for (v in solved)
      cat(sprintf("%s %s %s %d %s %.15g\n", case, y, type, lag[i], v, rows[[type]][[v]]))
  }
}
emitOut("DYNAMIC", run(years, TRUE), seq_along(years) - 1)
emitOut("STATIC", run(years, FALSE), rep(0, length(years)))
step2 <- do.call(rbind, lapply(years[-length(years)], function(s) run(c(s, s + 1), TRUE)[2, , drop = FALSE]))
emitOut("NAHEAD2", step2, rep(1, nrow(step2)))
