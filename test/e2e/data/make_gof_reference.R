# Reference values of the goodness-of-fit table (the GOF option of FIT),
# computed with R's lm and the densities of the dependent variables.
# Run from this directory:
#   Rscript make_gof_reference.R > gof_reference.txt
# Each line: case equation n logJacobianSum logLik logLikWithJacobian,
# where logLik is the normal log likelihood of the residuals (lm's
# logLik, with sum(log w)/2 for a weighted fit) and the last column is the
# log density of the dependent variable itself: the residual's density
# times |dr/dy| at every observation, summed directly from the density of
# y (dlnorm for a log equation), not from the two columns before it.
line <- read.csv("line.csv")
linew <- read.csv("linew.csv")
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
emit <- function(case, eq, n, lj, ll, llj) {
  cat(sprintf("%s %s %d %.15g %.15g %.15g\n", case, eq, n, lj, ll, llj))
}
sigmaML <- function(m) sqrt(sum(residuals(m)^2) / length(residuals(m)))

# y = a + b*x: dr/dy = 1, so the log-Jacobian sum is 0.
m <- lm(y ~ x, data = line)
emit("linear", "Y", nobs(m), 0, as.numeric(logLik(m)),
     sum(dnorm(line$y, fitted(m), sigmaML(m), log = TRUE)))

# log(y) = a + b*x written as eq.ly = log(y) - a - b*x: dr/dy = 1/y.
m <- lm(log(y) ~ x, data = line)
emit("logline", "LY", nobs(m), -sum(log(line$y)), as.numeric(logLik(m)),
     sum(dlnorm(line$y, fitted(m), sigmaML(m), log = TRUE)))

# The weighted linear fit: var(e_t) = sigma^2 / w_t.
m <- lm(y ~ x, data = linew, weights = w)
s <- sqrt(sum(linew$w * residuals(m)^2) / nrow(linew))
emit("weighted", "Y", nobs(m), 0, as.numeric(logLik(m)),
     sum(dnorm(linew$y, fitted(m), s / sqrt(linew$w), log = TRUE)))

# Two equations of Klein's data under MISSING=PAIRWISE: the log equation
# uses all 22 years, the investment equation the 21 with corpProfLag.
m1 <- lm(log(consump) ~ wages, data = k)
emit("klein", "LC", nobs(m1), -sum(log(k$consump)), as.numeric(logLik(m1)),
     sum(dlnorm(k$consump, fitted(m1), sigmaML(m1), log = TRUE)))
ki <- k[!is.na(k$corpProfLag), ]
m2 <- lm(invest ~ corpProfLag + capitalLag, data = ki)
emit("klein", "INVEST", nobs(m2), 0, as.numeric(logLik(m2)),
     sum(dnorm(ki$invest, fitted(m2), sigmaML(m2), log = TRUE)))
