# Data of one model at three scales of the dependent variables (1e-6, 1,
# 1e6) and the estimates of each method at each scale, for the test that a
# fit of data in small or large units reaches the same relative fit.
#   y1 = c1*exp(c2*x1) + c3*x2      (nonlinear)
#   y2 = d1 + d2*x2 + d3*x3         (linear)
# Instruments: the intercept, x1, x2, x3 and z1. Each method's objective,
# as its definition states it, minimised to the limit of the arithmetic:
#   OLS   each equation's sum of squares;
#   2SLS  each equation's r' P_Z r;
#   SUR   sum_t r_t' S^-1 r_t, S from the OLS residuals;
#   3SLS  sum_ij S^ij r_i' P_Z r_j, S from the 2SLS residuals;
#   GMM   g' V^-1 g, g = sum_t r_t (x) z_t, V = sum_t (r_t r_t') (x) (z_t z_t')
#         from the 2SLS residuals;
#   FIML  log det(R'R) (the Jacobian of this model is 1).
# Both equations have three parameters, so the divisor of S (n or n - 3)
# does not move the estimates. Run from this directory:
#   python3 make_units_reference.py
# It writes units.csv and units_reference.txt ("METHOD_scale_PARAMETER value").
import numpy as np
from scipy.optimize import least_squares, minimize

rng = np.random.default_rng(20261218)
n = 40
x1 = rng.uniform(0.0, 2.0, n)
x2 = rng.normal(1.0, 1.0, n)
x3 = rng.uniform(-1.0, 1.0, n)
z1 = x1 * x1 + rng.normal(0.0, 0.3, n)
u1, u2 = rng.normal(size=n), rng.normal(size=n)
y1 = 1.4 * np.exp(0.43 * x1) + 0.83 * x2 + 0.1 * u1
y2 = 0.5 - 0.7 * x2 + 1.2 * x3 + 0.06 * u1 + 0.08 * u2
scales = {"m6": 1e-6, "0": 1.0, "p6": 1e6}
cols = {"x1": x1, "x2": x2, "x3": x3, "z1": z1}
for k, s in scales.items():
    cols["y1" + k] = y1 * s
    cols["y2" + k] = y2 * s
names = list(cols)
with open("units.csv", "w") as f:
    f.write(",".join(names) + "\n")
    for t in range(n):
        f.write(",".join("%.17g" % cols[c][t] for c in names) + "\n")
# the data as the command reads it back
data = np.genfromtxt("units.csv", delimiter=",", names=True)
X1, X2, X3, Z1 = data["x1"], data["x2"], data["x3"], data["z1"]
Z = np.column_stack([np.ones(n), X1, X2, X3, Z1])
Q = np.linalg.qr(Z)[0]
tight = dict(xtol=1e-15, ftol=1e-15, gtol=1e-15, method="lm", max_nfev=100000)


def r1(c, Y1):
    return Y1 - (c[0] * np.exp(c[1] * X1) + c[2] * X2)


def r2(d, Y2):
    return Y2 - (d[0] + d[1] * X2 + d[2] * X3)


def resid(b, Y1, Y2):
    return np.column_stack([r1(b[:3], Y1), r2(b[3:], Y2)])


out = open("units_reference.txt", "w")
labels = ["C1", "C2", "C3", "D1", "D2", "D3"]


def emit(method, k, b):
    for lab, v in zip(labels, b):
        out.write("%s_%s_%s %.15g\n" % (method, k, lab, v))


for k, s in scales.items():
    Y1, Y2 = data["y1" + k], data["y2" + k]
    start = np.array([s, 0.3, s, 0.5 * s, -0.5 * s, s])
    ols = np.concatenate([least_squares(r1, start[:3], args=(Y1,), **tight).x,
                          least_squares(r2, start[3:], args=(Y2,), **tight).x])
    emit("OLS", k, ols)
    tsls = np.concatenate([least_squares(lambda c: Q.T @ r1(c, Y1), ols[:3], **tight).x,
                           least_squares(lambda d: Q.T @ r2(d, Y2), ols[3:], **tight).x])
    emit("2SLS", k, tsls)

    def sysls(b0, S, inst):
        L = np.linalg.cholesky(np.linalg.inv(S))

        def f(b):
            R = resid(b, Y1, Y2)
            if inst:
                R = Q @ (Q.T @ R)
            return (R @ L).ravel()
        return least_squares(f, b0, **tight).x

    R = resid(ols, Y1, Y2)
    sur = sysls(ols, R.T @ R / n, False)
    emit("SUR", k, sur)
    R = resid(tsls, Y1, Y2)
    s3 = sysls(tsls, R.T @ R / n, True)
    emit("3SLS", k, s3)
    V = sum(np.kron(np.outer(R[t], R[t]), np.outer(Z[t], Z[t])) for t in range(n))
    C = np.linalg.cholesky(np.linalg.inv(V)).T

    def moments(b):
        Rb = resid(b, Y1, Y2)
        g = sum(np.kron(Rb[t], Z[t]) for t in range(n))
        return C @ g
    gmm = least_squares(moments, tsls, **tight).x
    emit("GMM", k, gmm)
    sc = np.array([s, 1, s, s, s, s])

    def logdet(u):
        R = resid(u * sc, Y1, Y2)
        return np.linalg.slogdet(R.T @ R / n)[1]
    u = s3 / sc
    for _ in range(3):
        u = minimize(logdet, u, method="BFGS", options=dict(gtol=1e-13, maxiter=20000)).x
        u = minimize(logdet, u, method="Nelder-Mead",
                     options=dict(xatol=1e-14, fatol=1e-16, maxiter=40000, maxfev=40000)).x
    emit("FIML", k, u * sc)
out.close()
