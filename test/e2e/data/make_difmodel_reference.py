#!/usr/bin/env python3
"""Data and references for differences of a model variable (DIF, ZDIF, DIFn,
and a difference of a lag).

difmodel.csv: 200 rows of t, x and y with y made by
    y_t = a + b*(y_t - y_(t-1)) + c*x_t + e_t,  a = 1, b = -0.5, c = 2,
e standard normal (numpy's generator, seed 93).

difmodel_reference.txt holds
  solve <case> <t> <y>    the dynamic solutions of four SOLVE programs on rows
                          3-12, each found by scipy.optimize.brentq on the
                          equation at each row from the solutions before it
                          (rows 1 and 2 from the data, as SOLVE reads them)
  fiml <parm> <value>     the exact Gaussian likelihood of the equation above,
                          with its log|1 - b| Jacobian term, maximised over
                          (a, b, c) by scipy.optimize.minimize on rows 2-200.
"""
import numpy as np
from scipy import optimize
import os

here = os.path.dirname(os.path.abspath(__file__))
rng = np.random.default_rng(93)
n = 200
a, b, c = 1.0, -0.5, 2.0
x = rng.normal(size=n)
e = rng.normal(size=n)
y = np.zeros(n)
prev = 0.0
for t in range(n):
    y[t] = (a - b * prev + c * x[t] + e[t]) / (1 - b)
    prev = y[t]
with open(os.path.join(here, "difmodel.csv"), "w") as f:
    f.write("t,x,y\n")
    for t in range(n):
        f.write("%d,%.17g,%.17g\n" % (t + 1, x[t], y[t]))
# the values as the command reads them back
x = np.array([float("%.17g" % v) for v in x])
y = np.array([float("%.17g" % v) for v in y])

out = []
# The DIF and DIF2 programs run DYNAMIC over rows 3-12 (RANGE t = 3 TO 12): rows 1
# and 2 are read before them, so the first solved rows take their earlier
# values from the data, and each later row from the solution before it.
cases = {
    "dif": (lambda v, h, xt: v - (0.5 + 1.5 * (v - h[1]) + xt)),
    "zdif": (lambda v, h, xt: v - (0.5 + 1.5 * (v - h[1]) + xt)),
    "dif2": (lambda v, h, xt: v - (0.5 + 0.3 * (v - h[2]) + xt)),
    # y = 1 + 0.5*dif(lag(y)) + 0.6*dif(y) + x: the lagged difference
    # reads y two rows back, so rows 1 and 2 are read before row 3.
    "diflag": (lambda v, h, xt: v - (1 + 0.5 * (h[1] - h[2]) + 0.6 * (v - h[1]) + xt)),
}
for name, f in cases.items():
    path = {1: y[0], 2: y[1]}
    first = 3
    if name == "zdif":
        # ZDIF over rows 1-12 (RANGE t = 1 TO 12): 0 at row 1, where no
        # earlier value is kept, so that y = 0.5 + x there.
        path = {1: 0.5 + x[0]}
        out.append("solve %s %d %.15g" % (name, 1, path[1]))
        first = 2
    for t in range(first, 13):
        hist = {1: path[t - 1], 2: path.get(t - 2)}
        g = lambda v: f(v, hist, x[t - 1])
        path[t] = optimize.brentq(g, -1e9, 1e9, xtol=1e-14, rtol=4 * np.finfo(float).eps, maxiter=500)
        out.append("solve %s %d %.15g" % (name, t, path[t]))


def negll(p):
    a_, b_, c_ = p
    r = y[1:] - a_ - b_ * (y[1:] - y[:-1]) - c_ * x[1:]
    k = len(r)
    s2 = r @ r / k
    return -(k * np.log(abs(1 - b_)) - 0.5 * k * np.log(s2))


ols = np.linalg.lstsq(np.column_stack([np.ones(n - 1), y[1:] - y[:-1], x[1:]]), y[1:], rcond=None)[0]
res = optimize.minimize(negll, ols, method="Nelder-Mead",
                        options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 20000, "maxfev": 40000})
res = optimize.minimize(negll, res.x, method="BFGS", options={"gtol": 1e-10})
for nm, v in zip("abc", res.x):
    out.append("fiml %s %.10f" % (nm, v))
for nm, v in zip("abc", ols):
    out.append("ols %s %.10f" % (nm, v))
with open(os.path.join(here, "difmodel_reference.txt"), "w") as f:
    f.write("\n".join(out) + "\n")
