# A heteroscedastic sample for the variance-equation fits: y = 1 + 2 x + e
# with Var(e) = exp(-0.5 + 0.8 x); z a second exogenous variable. Run from
# this directory:
#   Rscript make_hetvar_data.R > hetvar.csv
set.seed(20261214)
n <- 60
x <- round(runif(n, 0, 3), 4)
z <- round(rnorm(n), 4)
y <- round(1 + 2 * x + sqrt(exp(-0.5 + 0.8 * x)) * rnorm(n), 4)
write.csv(data.frame(x = x, z = z, y = y), stdout(), row.names = FALSE, quote = FALSE)
