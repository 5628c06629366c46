#!/usr/bin/python3
# Reference solutions of the bounded SOLVE test at the edge of a bound
# (solve_bounded_test.cpp, BoundThatBarelyBinds): the model
# y1 = 2 + 0.5 y2 + x, y2 = 1 + 0.3 y1 - x with y1 <= 3, whose unbounded
# solution y1 = (2.5 + 0.5 x) / 0.85 crosses the bound at x = 0.1. Near that
# x the bound binds (or not) with a multiplier near zero. Each x is solved
# in closed form (the square system, or y1 = 3 with y2 by least squares)
# and checked against an independent sequential quadratic programming
# routine. Writes bound_edge_reference.txt next to this script: x y1 y2.
import os
import numpy as np
from scipy.optimize import minimize


def resid(y, x):
    return np.array([2 + 0.5 * y[1] + x - y[0], 1 + 0.3 * y[0] - x - y[1]])


def closed(x):
    y = np.linalg.solve(np.array([[1.0, -0.5], [-0.3, 1.0]]), np.array([2 + x, 1 - x]))
    if y[0] > 3:
        a = np.array([0.5, -1.0])
        b = np.array([2 + x - 3, 1.9 - x])
        y = np.array([3.0, -(a @ b) / (a @ a)])
    return y


xs = [0.1 - 1e-4, 0.1 - 1e-6, 0.1 + 1e-6, 0.1 + 1e-5, 0.1 + 2.5e-5, 0.1 + 1e-4, 0.1 + 1e-3]
rows = []
for x in xs:
    c = closed(x)
    r = minimize(lambda y: float(resid(y, x) @ resid(y, x)), np.array([0.0, 0.0]), method="SLSQP",
                 jac=lambda y: 2 * np.array([[-1.0, 0.5], [0.3, -1.0]]).T @ resid(y, x),
                 bounds=[(None, 3.0), (None, None)], options={"ftol": 1e-15, "maxiter": 500})
    assert r.success, r.message
    assert np.allclose(r.x, c, atol=1e-7), (x, r.x, c)
    rows.append((x, c[0], c[1]))

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bound_edge_reference.txt")
with open(out, "w") as f:
    f.write("# x y1 y2 (make_bound_edge_reference.py)\n")
    for row in rows:
        f.write(" ".join("%.17g" % v for v in row) + "\n")
