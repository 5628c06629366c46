#!/usr/bin/python3
# Reference solutions of a run of bounded solves (solve_bounded_test.cpp,
# SolveBounded.ARunAcrossTheBoundsMatchesTheReferenceInFewIterations): at
# every observation the least squares of the residuals over the solve
# variables within their bounds, x from 0.01 to 2.01 in steps of 0.05 and
# back (81 observations), for two models:
#   two:  y1 = 2 + 0.5 y2 + x, y2 = 1 + 0.3 y1 - x, y1 <= 3 (the bound binds
#         from x = 0.1 on; the grid leaves out x = 0.1 itself, where the
#         bound's multiplier is zero and the barrier's bias is the square
#         root of its parameter, about 2e-7 at the method's tolerance);
#   ring: y_i = 1 + 0.3 y_(i-1) + 0.2 y_(i+1) + (1 + 0.25 i) x, i = 1..6 in
#         a ring, y1, y3, y5 <= 3 (the bounds bind from different x on).
# Each observation is solved by an independent bounded least-squares
# routine (bounded-variable least squares) and checked against the
# optimality conditions (a free variable's gradient zero, a variable on
# its upper bound with a gradient that pushes it up). Writes
# bounded_run_reference.txt next to this script: model obs x y1 .. yn.
import os
import numpy as np
from scipy.optimize import lsq_linear


def model(name):
    if name == "two":
        A = np.array([[0.0, 0.5], [0.3, 0.0]])
        c = np.array([2.0, 1.0])
        d = np.array([1.0, -1.0])
        ub = np.array([3.0, np.inf])
    else:
        n = 6
        A = np.zeros((n, n))
        for i in range(n):
            A[i, (i - 1) % n] = 0.3
            A[i, (i + 1) % n] = 0.2
        c = np.ones(n)
        d = np.array([1 + 0.25 * (i + 1) for i in range(n)])
        ub = np.array([3.0 if i % 2 == 0 else np.inf for i in range(n)])
    return A - np.eye(len(c)), c, d, ub


xs = [round(0.01 + 0.05 * k, 10) for k in range(41)] + [round(0.01 + 0.05 * k, 10) for k in range(39, -1, -1)]
rows = []
for name in ("two", "ring"):
    M, c, d, ub = model(name)
    n = len(c)
    for obs, x in enumerate(xs, start=1):
        b = c + d * x  # residual r = M y + b
        r = lsq_linear(M, -b, bounds=(np.full(n, -np.inf), ub), method="bvls", tol=1e-15)
        y = r.x
        g = 2 * M.T @ (M @ y + b)
        on = np.isfinite(ub) & (np.abs(y - ub) < 1e-12)
        assert np.all(y <= ub + 1e-15)
        assert np.all(np.abs(g[~on]) < 1e-10), (name, x, g)
        assert np.all(g[on] <= 1e-10), (name, x, g)
        rows.append(f"{name} {obs} {x:.2f} " + " ".join(f"{v:.17g}" for v in y))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "bounded_run_reference.txt"), "w") as f:
    f.write("# model obs x y1 .. yn (make_bounded_run_reference.py)\n")
    f.write("\n".join(rows) + "\n")
