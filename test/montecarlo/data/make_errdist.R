# Reference values of the error distributions: the CDF at a few points and
# the quantile at a few probabilities, for each distribution as the error
# model names it, with its parameters in the model's order. Run from this
# folder:  Rscript make_errdist.R   (writes errdist_ref.csv)
options(digits = 17)
rows <- list()
add <- function(name, parms, xs, us, p, q) {
  ps <- paste(parms, collapse = " ")
  for (x in xs) rows[[length(rows) + 1]] <<- data.frame(dist = name, parms = ps, kind = "cdf", arg = x, value = p(x))
  for (u in us) rows[[length(rows) + 1]] <<- data.frame(dist = name, parms = ps, kind = "quantile", arg = u, value = q(u))
}
us <- c(1e-10, 0.001, 0.05, 0.3, 0.5, 0.77, 0.95, 0.999)
# Own formulas: the standard normal quantile and the t with its df.
add("NORMAL", c(), c(-6, -1.5, 0, 0.4, 2.5), us, pnorm, qnorm)
add("T", c(3.5), c(-20, -1.5, 0, 0.4, 2.5), us, function(x) pt(x, 3.5), function(u) qt(u, 3.5))
add("T", c(40), c(-4, -0.2, 1.1, 3), us, function(x) pt(x, 40), function(u) qt(u, 40))
# Host-bound distributions.
add("UNIFORM", c(0, 2), c(0.1, 1, 1.9), us, function(x) punif(x, 0, 2), function(u) qunif(u, 0, 2))
add("UNIFORM", c(-3, -1), c(-2.5, -1.2), us, function(x) punif(x, -3, -1), function(u) qunif(u, -3, -1))
add("GAMMA", c(2.5, 1.5), c(0.2, 3, 9), us, function(x) pgamma(x, 2.5, scale = 1.5), function(u) qgamma(u, 2.5, scale = 1.5))
add("BETA", c(2, 3), c(0.05, 0.4, 0.9), us, function(x) pbeta(x, 2, 3), function(u) qbeta(u, 2, 3))
add("CHISQUARED", c(4), c(0.5, 4, 12), us, function(x) pchisq(x, 4), function(u) qchisq(u, 4))
add("F", c(3, 7), c(0.2, 1, 5), us, function(x) pf(x, 3, 7), function(u) qf(u, 3, 7))
add("LOGNORMAL", c(0.5, 0.8), c(0.3, 1.6, 6), us, function(x) plnorm(x, 0.5, 0.8), function(u) qlnorm(u, 0.5, 0.8))
add("CAUCHY", c(1, 2), c(-30, 0, 4), us, function(x) pcauchy(x, 1, 2), function(u) qcauchy(u, 1, 2))
add("LOGISTIC", c(0, 1.5), c(-4, 0.3, 5), us, function(x) plogis(x, 0, 1.5), function(u) qlogis(u, 0, 1.5))
add("WEIBULL", c(1.7, 2), c(0.3, 2, 5), us, function(x) pweibull(x, 1.7, 2), function(u) qweibull(u, 1.7, 2))
add("EXPONENTIAL", c(3), c(0.1, 2, 10), us, function(x) pexp(x, 1 / 3), function(u) qexp(u, 1 / 3))
# Discrete: the CDF at whole numbers only.
add("POISSON", c(3.5), c(0, 2, 3, 7), c(), function(x) ppois(x, 3.5), NULL)
# The tailed empirical distribution of the residuals -2, -1, 0, 1, 3 by
# hand: the points (x_i, i / 4), the median 0, the edges at p = 0.1 and
# p = 0.9 by linear interpolation (-1.6 and 2.2), and beyond them t tails
# of 300 df scaled to meet the edges (tail share 10 percent).
q <- qt(0.1, 300)
lo <- -1.6 / q
hi <- -2.2 / q
xs <- c(-2, -1, 0, 1, 3)
ps <- c(0, 0.25, 0.5, 0.75, 1)
tq <- function(u) if (u < 0.1) qt(u, 300) * lo else if (u > 0.9) qt(u, 300) * hi else approx(ps, xs, u)$y
tc <- function(x) if (x < -1.6) pt(x / lo, 300) else if (x > 2.2) pt(x / hi, 300) else approx(xs, ps, x)$y
add("TAILED", xs, c(-5, -1.7, -1.6, 0.5, 2.2, 2.5, 8), c(0.001, 0.05, 0.1, 0.3, 0.9, 0.95, 0.999), tc, tq)
out <- do.call(rbind, rows)
out$arg <- sprintf("%.17g", out$arg)
out$value <- sprintf("%.17g", out$value)
write.csv(out, "errdist_ref.csv", row.names = FALSE, quote = FALSE)
