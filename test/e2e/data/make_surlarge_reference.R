# Data and reference estimates for the end-to-end fits of a large system
# (12 equations y_e = a_e + b_e * x_e_1 + c_e * x_e_2, errors correlated
# across equations through a common factor, 240 rows), computed once with
# the reference package's SUR (one S from the OLS residuals) and ITSUR (S iterated
# to 1e-12), S with the divisor sqrt((n - p_i)(n - p_j)). Run from this
# directory:
#   Rscript make_surlarge_reference.R > surlarge_reference.txt
# writes surlarge.csv (17 significant digits) and prints lines
# "case parameter estimate standard-error".
suppressMessages(library(systemfit))
set.seed(20261215)
neq <- 12
n <- 240
common <- rnorm(n)
d <- data.frame(row.names = seq_len(n))
for (e in 1:neq) {
  x1 <- rnorm(n, sd = 2)
  x2 <- rnorm(n, sd = 2)
  u <- 0.8 * common + rnorm(n) * (1 + 0.5 * ((e - 1) %% 3))
  d[[sprintf("y%d", e)]] <- 1 + 0.1 * e + (0.5 + 0.01 * e) * x1 - (0.3 + 0.02 * e) * x2 + u
  d[[sprintf("x%d_1", e)]] <- x1
  d[[sprintf("x%d_2", e)]] <- x2
}
# Read back what was written, so that the fits use the file's numbers.
out <- as.data.frame(lapply(d, function(v) sprintf("%.17g", v)))
write.csv(out, "surlarge.csv", row.names = FALSE, quote = FALSE)
d <- read.csv("surlarge.csv")
eqs <- lapply(1:neq, function(e) as.formula(sprintf("y%d ~ x%d_1 + x%d_2", e, e, e)))
names(eqs) <- sprintf("eq%d", 1:neq)
pnames <- as.vector(t(outer(1:neq, c("A", "B", "C"), function(e, p) paste0(p, e))))
emit <- function(case, fit) {
  est <- coef(fit)
  se <- sqrt(diag(vcov(fit)))
  for (i in seq_along(est)) cat(sprintf("%s %s %.15g %.15g\n", case, pnames[i], est[i], se[i]))
}
once <- systemfit.control(methodResidCov = "geomean", maxiter = 1)
iter <- systemfit.control(methodResidCov = "geomean", tol = 1e-12, maxiter = 1000)
emit("SUR", systemfit(eqs, method = "SUR", data = d, control = once))
emit("ITSUR", systemfit(eqs, method = "SUR", data = d, control = iter))
