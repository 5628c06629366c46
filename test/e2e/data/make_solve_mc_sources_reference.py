#!/usr/bin/python3
# Reference numbers of solve_mc_sources_test.cpp, by NumPy:
# - "lin": the least-squares line y = a + b x on mclin.csv (8 points), its
#   estimates, the covariance of the estimates s^2 (X'X)^-1 with
#   s^2 = SSE / (n - 2), and at every x the variance [1 x] COVB [1 x]' of
#   a + b x when only the parameters are drawn from that covariance;
# - "ode": y' = -k y + b u(t), k = 0.6, b = 1.5, u linear between the
#   observations of forced.csv: over each interval (t0, t1) the state at
#   t1 is A y(t0) + B; A and B by classical Runge-Kutta (4,000 steps per
#   interval) started at y(t0) = 0 and 1, checked against the closed form
#   y0 e^(-k tau) + b (u0 (1 - e^(-k tau)) / k + s (tau / k - (1 - e^(-k tau)) / k^2)),
#   s the slope of u;
# - "sys": the system y1 = 1 + 0.5 y2 + x + e1, y2 = 2 - 0.25 y1 + 0.5 x + e2
#   written as M y = c(x) + e: the inverse of M, by which a replicate's
#   solution follows from its errors, and the solution without errors at
#   the x of mc.csv and at x = 0.5 and 1.5 (numpy.linalg.solve).
# Writes solve_mc_sources_reference.txt next to this script: case name value.
import os
import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
rows = []

d = np.genfromtxt(os.path.join(here, "mclin.csv"), delimiter=",", names=True)
x, y = d["x"], d["y"]
X = np.column_stack([np.ones_like(x), x])
beta, *_ = np.linalg.lstsq(X, y, rcond=None)
resid = y - X @ beta
s2 = resid @ resid / (len(y) - 2)
covb = s2 * np.linalg.inv(X.T @ X)
rows += [("lin", "A", beta[0]), ("lin", "B", beta[1])]
rows += [("lin", "COVB_AA", covb[0, 0]), ("lin", "COVB_AB", covb[0, 1]), ("lin", "COVB_BB", covb[1, 1])]
for xi in x:
    g = np.array([1.0, xi])
    rows.append(("lin", "VAR_%g" % xi, g @ covb @ g))

f = np.genfromtxt(os.path.join(here, "forced.csv"), delimiter=",", names=True)
k, b = 0.6, 1.5
for i in range(1, len(f)):
    t0, t1, u0, u1 = f["t"][i - 1], f["t"][i], f["u"][i - 1], f["u"][i]
    u = lambda t: u0 + (u1 - u0) * (t - t0) / (t1 - t0)
    rhs = lambda t, v: -k * v + b * u(t)

    def rk4(y0, steps=4000):
        h = (t1 - t0) / steps
        v, t = y0, t0
        for _ in range(steps):
            k1 = rhs(t, v)
            k2 = rhs(t + h / 2, v + h / 2 * k1)
            k3 = rhs(t + h / 2, v + h / 2 * k2)
            k4 = rhs(t + h, v + h * k3)
            v, t = v + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4), t + h
        return v

    end = [rk4(y0) for y0 in (0.0, 1.0)]
    tau, e = t1 - t0, np.exp(-k * (t1 - t0))
    closed = b * (u0 * (1 - e) / k + (u1 - u0) / tau * (tau / k - (1 - e) / k**2))
    assert abs(end[0] - closed) < 1e-12 and abs(end[1] - end[0] - e) < 1e-12
    rows.append(("ode", "A_%g" % t1, end[1] - end[0]))
    rows.append(("ode", "B_%g" % t1, end[0]))

M = np.array([[1.0, -0.5], [0.25, 1.0]])
Mi = np.linalg.inv(M)
rows += [("sys", "INV11", Mi[0, 0]), ("sys", "INV12", Mi[0, 1]), ("sys", "INV21", Mi[1, 0]), ("sys", "INV22", Mi[1, 1])]
for xv in (0.0, 0.5, 1.0, 1.5, 2.0, 3.0):
    v = np.linalg.solve(M, [1 + xv, 2 + 0.5 * xv])
    rows.append(("sys", "Y1_%g" % xv, v[0]))
    rows.append(("sys", "Y2_%g" % xv, v[1]))

with open(os.path.join(here, "solve_mc_sources_reference.txt"), "w") as out:
    for c, n, v in rows:
        out.write("%s %s %.17g\n" % (c, n, v))
