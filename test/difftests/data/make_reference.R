# Reference values for the diagnostic test library, computed once with R
# (lmtest, strucchange, tseries) and kept with the fixture they describe.
# Run from this folder: Rscript make_reference.R
suppressMessages({library(lmtest); library(strucchange); library(tseries)})
set.seed(20261214)
n <- 40
x2 <- round(rnorm(n, 10, 2), 3)
x3 <- round(runif(n, 0, 5), 3)
e <- round(rnorm(n), 3)
u <- numeric(n); u[1] <- e[1]
for (t in 2:n) u[t] <- 0.4 * u[t - 1] + e[t]
y <- round(1 + 0.5 * x2 - 0.3 * x3 + 0.05 * x2^2 + u, 4)
d <- data.frame(x2 = x2, x3 = x3, y = y)
write.csv(d, "regression40.csv", row.names = FALSE)

out <- character()
put <- function(name, v) out <<- c(out, sprintf("%s %.17g", name, v))
fit <- lm(y ~ x2 + x3, data = d)
for (j in 1:4) {
  bg <- bgtest(fit, order = j, fill = 0)
  put(sprintf("godfrey.stat.%d", j), bg$statistic)
  put(sprintf("godfrey.p.%d", j), bg$p.value)
}
# Chow on the first 30 records, break point 16 (first segment 1..15).
d30 <- d[1:30, ]
ch <- sctest(y ~ x2 + x3, data = d30, type = "Chow", point = 15)
put("chow.stat", ch$statistic)
put("chow.p", ch$p.value)
# Predictive Chow, break point 25 of 30: fit 1..24 against the full fit.
S <- sum(residuals(lm(y ~ x2 + x3, data = d30))^2)
S1 <- sum(residuals(lm(y ~ x2 + x3, data = d30[1:24, ]))^2)
df1 <- 6; df2 <- 24 - 3
F <- (S - S1) / df1 / (S1 / df2)
put("pchow.stat", F)
put("pchow.p", pf(F, df1, df2, lower.tail = FALSE))
for (j in 1:2) {
  rs <- resettest(fit, power = 2:(j + 1), type = "fitted")
  put(sprintf("reset.stat.%d", j), rs$statistic)
  put(sprintf("reset.p.%d", j), rs$p.value)
}
jb <- jarque.bera.test(residuals(fit))
put("jb.stat", jb$statistic)
put("jb.p", jb$p.value)
w <- recresid(y ~ x2 + x3, data = d)
for (i in seq_along(w)) put(sprintf("recresid.%d", i), w[i])
writeLines(out, "reference.txt")
