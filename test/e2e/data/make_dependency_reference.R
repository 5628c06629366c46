# A regressor that is a multiple of another (x2 = 2 * gnp): lm drops the
# aliased coefficient and fits consump on gnp alone, with 20 residual
# degrees of freedom. Its intercept, its slope (the sum c1 + 2 * c2 of the
# collinear pair), their standard errors and the residual df are the
# reference of the dependency marking.
# Run from this directory:
#   Rscript make_dependency_reference.R > dependency_reference.txt
# Each line: name value
k <- read.csv("../../../examples/data/klein.csv", na.strings = ".")
k$x2 <- 2 * k$gnp
m <- lm(consump ~ gnp + x2, data = k)
stopifnot(is.na(coef(m)["x2"]))
s <- summary(m)$coefficients
cat(sprintf("C0 %.15g\n", s["(Intercept)", "Estimate"]))
cat(sprintf("SLOPE %.15g\n", s["gnp", "Estimate"]))
cat(sprintf("SE_C0 %.15g\n", s["(Intercept)", "Std. Error"]))
cat(sprintf("SE_C1 %.15g\n", s["gnp", "Std. Error"]))
cat(sprintf("DF %d\n", m$df.residual))
cat(sprintf("SSE %.15g\n", sum(residuals(m)^2)))
