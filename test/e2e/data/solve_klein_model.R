# Klein's model I as a simulation model, for the SOLVE references: the data
# (Klein's data with the capital stock), the fixed parameters, the six
# equations in the order consump, invest, privWage, gnp, corpProf, capital,
# and two independent solvers of one year: a direct linear solve of the
# system (the model is linear in the current values) and a Gauss-Seidel
# iteration that assigns each equation to its own variable in that order.
# Sourced by make_solve_reference.R and make_solve_out_reference.R.
#
#   consump  = a0 + a1*corpProf + a2*lag(corpProf) + a3*(privWage + govWage)
#   invest   = b0 + b1*corpProf + b2*lag(corpProf) + b3*lag(capital)
#   privWage = c0 + c1*gnp + c2*lag(gnp) + c3*trend      (trend = year - 1931)
#   gnp      = consump + invest + govExp
#   corpProf = gnp - taxes - privWage
#   capital  = lag(capital) + invest
k <- read.csv("kleinsim.csv", na.strings = ".")
b <- c(a0 = 16.44079006, a1 = 0.1248904748, a2 = 0.1631440928, a3 = 0.7900809364,
       b0 = 28.17784687, b1 = -0.01307918242, b2 = 0.7557239621, b3 = -0.1948482493,
       c0 = 1.797217728, c1 = 0.4004918798, c2 = 0.181291015, c3 = 0.1496741151)
solved <- c("consump", "invest", "privWage", "gnp", "corpProf", "capital")
years <- 1921:1941
# Every variable that can be unknown: the six solved ones and govExp (the
# instrument of the goal-seeking solve).
allVars <- c(solved, "govExp")
row <- function(y) which(k$year == y)
# The lagged values a year needs, from the data of the year before.
dataLags <- function(y) {
  r <- row(y - 1)
  c(corpProf = k$corpProf[r], capital = k$capital[r], gnp = k$gnp[r])
}
# The system M z = rhs over z = allVars for year y with lags L.
system <- function(y, L) {
  r <- row(y)
  M <- matrix(0, 6, 7, dimnames = list(solved, allVars))
  rhs <- setNames(numeric(6), solved)
  M["consump", c("consump", "corpProf", "privWage")] <- c(1, -b[["a1"]], -b[["a3"]])
  rhs["consump"] <- b[["a0"]] + b[["a2"]] * L[["corpProf"]] + b[["a3"]] * k$govWage[r]
  M["invest", c("invest", "corpProf")] <- c(1, -b[["b1"]])
  rhs["invest"] <- b[["b0"]] + b[["b2"]] * L[["corpProf"]] + b[["b3"]] * L[["capital"]]
  M["privWage", c("privWage", "gnp")] <- c(1, -b[["c1"]])
  rhs["privWage"] <- b[["c0"]] + b[["c2"]] * L[["gnp"]] + b[["c3"]] * k$trend[r]
  M["gnp", c("gnp", "consump", "invest", "govExp")] <- c(1, -1, -1, -1)
  M["corpProf", c("corpProf", "gnp", "privWage")] <- c(1, -1, 1)
  rhs["corpProf"] <- -k$taxes[r]
  M["capital", c("capital", "invest")] <- c(1, -1)
  rhs["capital"] <- L[["capital"]]
  list(M = M, rhs = rhs)
}
# Direct solve of year y for the unknowns (six of allVars); the others take
# their data values. Returns all seven values.
solveDirect <- function(y, L, unknowns = solved) {
  s <- system(y, L)
  known <- setdiff(allVars, unknowns)
  z <- setNames(numeric(7), allVars)
  z[known] <- unlist(k[row(y), known])
  z[unknowns] <- solve(s$M[, unknowns], s$rhs - s$M[, known, drop = FALSE] %*% z[known])
  z
}
# Gauss-Seidel: each equation in order assigns its own variable from the
# newest values of the others, starting from the year's data values, until
# no value changes by more than 1e-15 of its size.
solveSeidel <- function(y, L) {
  r <- row(y)
  x <- unlist(k[r, solved])
  for (it in 1:1000) {
    old <- x
    x[["consump"]] <- b[["a0"]] + b[["a1"]] * x[["corpProf"]] + b[["a2"]] * L[["corpProf"]] +
      b[["a3"]] * (x[["privWage"]] + k$govWage[r])
    x[["invest"]] <- b[["b0"]] + b[["b1"]] * x[["corpProf"]] + b[["b2"]] * L[["corpProf"]] +
      b[["b3"]] * L[["capital"]]
    x[["privWage"]] <- b[["c0"]] + b[["c1"]] * x[["gnp"]] + b[["c2"]] * L[["gnp"]] + b[["c3"]] * k$trend[r]
    x[["gnp"]] <- x[["consump"]] + x[["invest"]] + k$govExp[r]
    x[["corpProf"]] <- x[["gnp"]] - k$taxes[r] - x[["privWage"]]
    x[["capital"]] <- L[["capital"]] + x[["invest"]]
    if (all(abs(x - old) <= 1e-15 * pmax(abs(x), 1))) return(c(x, govExp = k$govExp[r]))
  }
  stop("Gauss-Seidel did not settle in year ", y)
}
# A run over consecutive years: static (lags from the data) or dynamic
# (lags from the previous year's solution; the first year's from the data).
run <- function(yrs, dynamic, solver = solveDirect, ...) {
  out <- matrix(NA_real_, length(yrs), 7, dimnames = list(yrs, allVars))
  L <- dataLags(yrs[1])
  for (i in seq_along(yrs)) {
    if (!dynamic) L <- dataLags(yrs[i])
    z <- solver(yrs[i], L, ...)
    out[i, ] <- z[allVars]
    L <- c(corpProf = z[["corpProf"]], capital = z[["capital"]], gnp = z[["gnp"]])
  }
  out
}
actuals <- as.matrix(k[match(years, k$year), allVars])
rownames(actuals) <- years
