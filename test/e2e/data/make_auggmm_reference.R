# Reference of the matrices ITALL prints. The augmented GMM matrix before the first GMM weight
# is inverted (ITALL): consump on wages and corpProf of Klein's data with
# the instruments 1, govExp, taxes and trend, at the 2SLS estimates.
# V = sum of r^2 z z' (the table scales it by n / (n - 3) for VARDEF=DF),
# G = Z'X, m = Z'r with r = y - X b. Run from this directory:
#   Rscript make_auggmm_reference.R > auggmm_reference.txt
out <- function(key, v) cat(sprintf("%s %.15g\n", key, v))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k[, c("consump", "wages", "corpProf", "govExp", "taxes", "trend")]), ]
X <- cbind(1, k$wages, k$corpProf)
Z <- cbind(1, k$govExp, k$taxes, k$trend)
y <- k$consump
Pz <- Z %*% solve(crossprod(Z)) %*% t(Z)
b <- solve(t(X) %*% Pz %*% X, t(X) %*% Pz %*% y)
r <- as.vector(y - X %*% b)
V <- crossprod(Z * r)
G <- crossprod(Z, X)
m <- crossprod(Z, r)
out("n", nrow(k))
for (i in 1:4) for (j in 1:4) out(sprintf("V_%d_%d", i, j), V[i, j])
for (i in 1:4) for (j in 1:3) out(sprintf("G_%d_%d", i, j), G[i, j])
for (i in 1:4) out(sprintf("m_%d", i), m[i])
# The auxiliary regression of the Breusch-Pagan test on x of line.csv
# (ITALL's "SweptMat"): the centred squared OLS residuals u and their
# cross-products with x and 1.
l <- read.csv("line.csv")
e <- residuals(lm(y ~ x, data = l))
u <- e^2 - mean(e^2)
out("bp_xu", sum(l$x * u))
out("bp_uu", sum(u * u))
