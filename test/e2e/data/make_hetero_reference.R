# Reference heteroscedasticity statistics for the end-to-end tests,
# computed once with R's lmtest (studentized form: n R^2 of the squared
# residuals on the regressors). Run from this directory:
#   Rscript make_hetero_reference.R > hetero_reference.txt
# Each line: case equation test statistic df p-value
suppressMessages(library(lmtest))
emit <- function(case, eq, test, b) {
  cat(sprintf("%s %s %s %.12g %d %.12g\n", case, eq, test, b$statistic, as.integer(b$parameter), b$p.value))
}
x <- 1:10
y <- c(2.1, 3.9, 6.2, 7.8, 10.1, 12.2, 13.8, 16.1, 18.3, 19.7)
m <- lm(y ~ x)
emit("line", "Y", "products", bptest(m, ~ x + I(x^2)))
emit("line", "Y", "listed", bptest(m, ~ x))
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k <- k[complete.cases(k), ]
c1 <- lm(consump ~ corpProf + corpProfLag + wages, data = k)
emit("klein", "CONSUMP", "products",
     bptest(c1, ~ (corpProf + corpProfLag + wages)^2 + I(corpProf^2) + I(corpProfLag^2) + I(wages^2), data = k))
emit("klein", "CONSUMP", "listed", bptest(c1, ~ govExp + taxes, data = k))
i1 <- lm(invest ~ corpProf + corpProfLag + capitalLag, data = k)
emit("klein", "INVEST", "products",
     bptest(i1, ~ (corpProf + corpProfLag + capitalLag)^2 + I(corpProf^2) + I(corpProfLag^2) + I(capitalLag^2), data = k))
emit("klein", "INVEST", "listed", bptest(i1, ~ govExp + taxes, data = k))
