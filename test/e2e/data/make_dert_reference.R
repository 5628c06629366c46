# Differential-equation fits: the data and reference values. The states of
# the programs have closed forms, so the fits are ordinary nonlinear least
# squares (nls) on the solutions:
#   decay:   dert.y = -k*y, y(0) = y0           y = y0 exp(-k t)
#   twocomp: dert.x1 = -a*x1 + b*x2,
#            dert.x2 =  a*x1 - c*x2, x1(0) = x10, x2(0) = 0
#            x = expm(A t) (x10, 0) with A = [-a b; a -c], by eigenvectors
# The system is fitted stacked (one sum of squares over both equations, as
# OLS of the system minimises).
# Run from this directory:
#   Rscript make_dert_reference.R > dert_reference.txt
# Writes ../../../examples/data/decay.csv and twocomp.csv.
# Each line: case parameter estimate stderr (stderr NA where not compared),
# and "case sse value".
set.seed(23)
t <- seq(0, 10, by = 0.5)
y <- round(5 * exp(-0.4 * t) + rnorm(length(t), 0, 0.03), 6)
decay <- data.frame(t = t, y = y)
write.csv(decay, "../../../examples/data/decay.csv", row.names = FALSE, quote = FALSE)
m <- nls(y ~ y0 * exp(-k * t), data = decay, start = list(k = 0.3, y0 = 4),
         control = nls.control(tol = 1e-7))
cf <- summary(m)$coefficients
for (p in c("k", "y0"))
  cat(sprintf("decay %s %.12g %.12g\n", toupper(p), cf[p, 1], cf[p, 2]))
cat(sprintf("decay sse %.12g\n", sum(resid(m)^2)))

sol <- function(a, b, c, x10, tt) {
  A <- matrix(c(-a, a, b, -c), 2)
  e <- eigen(A)
  V <- e$vectors
  w <- solve(V, c(x10, 0))
  sapply(tt, function(s) Re(V %*% (exp(e$values * s) * w)))
}
tt <- seq(0, 8, by = 0.5)
S <- sol(0.8, 0.3, 0.5, 10, tt)
x1 <- round(S[1, ] + rnorm(length(tt), 0, 0.05), 6)
x2 <- round(S[2, ] + rnorm(length(tt), 0, 0.05), 6)
write.csv(data.frame(t = tt, x1 = x1, x2 = x2), "../../../examples/data/twocomp.csv", row.names = FALSE,
          quote = FALSE)
long <- data.frame(v = c(x1, x2), s = c(tt, tt), which = rep(1:2, each = length(tt)))
f <- function(a, b, c, x10) {
  P <- sol(a, b, c, x10, tt)
  c(P[1, ], P[2, ])
}
m2 <- nls(v ~ f(a, b, c, x10), data = long, start = list(a = 0.5, b = 0.2, c = 0.3, x10 = 8),
          control = nls.control(tol = 1e-7))
cf <- coef(m2)
for (p in names(cf)) cat(sprintf("twocomp %s %.12g NA\n", toupper(p), cf[[p]]))
r <- resid(m2)
n <- length(tt)
cat(sprintf("twocomp sse_x1 %.12g\n", sum(r[1:n]^2)))
cat(sprintf("twocomp sse_x2 %.12g\n", sum(r[(n + 1):(2 * n)]^2)))

# Only x1 observed: x2 is a state the data do not hold.
write.csv(data.frame(t = tt, x1 = x1), "../../../examples/data/twocomp1.csv", row.names = FALSE, quote = FALSE)
g <- function(a, b, c, x10) sol(a, b, c, x10, tt)[1, ]
m3 <- nls(x1 ~ g(a, b, c, x10), start = list(a = 0.7, b = 0.25, c = 0.45, x10 = 9.5),
          control = nls.control(tol = 1e-7))
cf <- coef(m3)
for (p in names(cf)) cat(sprintf("x1only %s %.12g NA\n", toupper(p), cf[[p]]))
cat(sprintf("x1only sse_x1 %.12g\n", sum(resid(m3)^2)))

# Without DYNAMIC each interval starts from the value observed at its start
# (the first observation starts the series): one-step-ahead predictions.
n <- nrow(decay)
prev <- decay$y[-n]
dt <- diff(decay$t)
cur <- decay$y[-1]
m4 <- nls(cur ~ prev * exp(-k * dt), start = list(k = 0.3), control = nls.control(tol = 1e-7))
cat(sprintf("static K %.12g NA\n", coef(m4)[["k"]]))
cat(sprintf("static sse %.12g\n", sum(resid(m4)^2)))

# DELETE for t > 8: those observations leave the fit, the others stay.
m5 <- nls(y ~ y0 * exp(-k * t), data = subset(decay, t <= 8), start = list(k = 0.3, y0 = 4),
          control = nls.control(tol = 1e-7))
cf <- summary(m5)$coefficients
for (p in c("k", "y0"))
  cat(sprintf("delete %s %.12g %.12g\n", toupper(p), cf[p, 1], cf[p, 2]))
cat(sprintf("delete sse %.12g\n", sum(resid(m5)^2)))

# A variable computed from a state is what the data observe: dert.u = -k*u,
# u(0) = u0, y = k*u, so y = k u0 exp(-k t).
m6 <- nls(y ~ k * u0 * exp(-k * t), data = decay, start = list(k = 0.4, u0 = 12.5),
          control = nls.control(tol = 1e-7))
cf <- summary(m6)$coefficients
for (p in c("k", "u0"))
  cat(sprintf("observed %s %.12g %.12g\n", toupper(p), cf[p, 1], cf[p, 2]))
cat(sprintf("observed sse %.12g\n", sum(resid(m6)^2)))

# The decay in small units (y / 1000): states and sensitivities below the
# integrator's absolute error floor.
small <- data.frame(t = decay$t, y = decay$y / 1000)
write.csv(small, "../../../examples/data/decaysmall.csv", row.names = FALSE, quote = FALSE)
m7 <- nls(y ~ y0 * exp(-k * t), data = small, start = list(k = 0.3, y0 = 4e-3),
          control = nls.control(tol = 1e-7))
cf <- summary(m7)$coefficients
for (p in c("k", "y0"))
  cat(sprintf("small %s %.12g %.12g\n", toupper(p), cf[p, 1], cf[p, 2]))
cat(sprintf("small sse %.12g\n", sum(resid(m7)^2)))

# A time-varying input: dert.y = -k*y + b*u, the input u read from the data
# at each observation and taken as linear between observations. On an
# interval of length h with u = u0 + s (t - t0):
#   y(t0 + h) = y(t0) e^(-kh) + b (u0 (1 - e^(-kh)) / k + s (h / k - (1 - e^(-kh)) / k^2)).
tf <- seq(0, 10, by = 0.5)
uf <- round(2 + sin(tf), 6)
forced <- function(k, b, y0) {
  out <- numeric(length(tf))
  out[1] <- y0
  for (i in 2:length(tf)) {
    h <- tf[i] - tf[i - 1]
    s <- (uf[i] - uf[i - 1]) / h
    e <- exp(-k * h)
    out[i] <- out[i - 1] * e + b * (uf[i - 1] * (1 - e) / k + s * (h / k - (1 - e) / k^2))
  }
  out
}
yf <- round(forced(0.6, 1.5, 1) + rnorm(length(tf), 0, 0.02), 6)
write.csv(data.frame(t = tf, y = yf, u = uf), "../../../examples/data/forced.csv", row.names = FALSE, quote = FALSE)
m8 <- nls(yf ~ forced(k, b, y0), start = list(k = 0.5, b = 1.2, y0 = 0.8), control = nls.control(tol = 1e-7))
cf <- summary(m8)$coefficients
for (p in c("k", "b", "y0"))
  cat(sprintf("forced %s %.12g %.12g\n", toupper(p), cf[p, 1], cf[p, 2]))
cat(sprintf("forced sse %.12g\n", sum(resid(m8)^2)))
