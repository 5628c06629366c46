#!/usr/bin/python3
# Reference cross-products of a two-equation linear system at fixed
# parameter values, computed with numpy, for the observation-pass tests.
#   y1 = a1 + b1*x1            y2 = a2 + b2*x2 + c2*x1
# The residual is predicted minus actual and the derivative rows are the
# derivatives of the prediction, in the order: constant, b1, b2, c2, then
# the two residuals. Writes passes_reference.txt (one "name values..."
# line each) next to this script.
import os
import numpy as np

x1 = np.array([1.0, 2.0, 3.5, 4.0, 5.0, 6.5])
x2 = np.array([2.0, 1.0, 0.5, 3.0, 2.5, 4.0])
y1 = np.array([3.0, 5.0, 6.0, 7.5, 9.0, 10.0])
y2 = np.array([4.0, 3.0, 2.0, 6.0, 5.5, 8.0])
w = np.array([1.0, 2.0, 0.5, 1.5, 1.0, 3.0])
a1, b1, a2, b2, c2 = 0.5, 1.5, 1.0, 0.5, 0.25
r1 = a1 + b1 * x1 - y1
r2 = a2 + b2 * x2 + c2 * x1 - y2
Z = np.column_stack([np.ones_like(x1), x1, x2, x1, r1, r2])
xwx = Z.T @ np.diag(w) @ Z
R = np.column_stack([r1, r2])
rwr = R.T @ np.diag(w) @ R
n, sw = len(w), w.sum()
df = np.array([2.0, 3.0])
div = {"DF": n - df, "N": np.array([n, n], float), "WEIGHT": np.array([sw, sw]), "WDF": sw - df}


def packed(m):
    return [m[i, j] for i in range(m.shape[0]) for j in range(i + 1)]


out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "passes_reference.txt")
with open(out, "w") as f:
    f.write("# written by make_passes_reference.py\n")
    for name, v in [("x1", x1), ("x2", x2), ("y1", y1), ("y2", y2), ("w", w)]:
        f.write(name + " " + " ".join(repr(float(t)) for t in v) + "\n")
    f.write("xwx " + " ".join(repr(float(t)) for t in packed(xwx)) + "\n")
    f.write("rwr " + " ".join(repr(float(t)) for t in packed(rwr)) + "\n")
    for k, d in div.items():
        s = rwr / np.sqrt(np.outer(d, d))
        f.write("s_" + k + " " + " ".join(repr(float(t)) for t in packed(s)) + "\n")
        f.write("sinv_" + k + " " + " ".join(repr(float(t)) for t in packed(np.linalg.inv(s))) + "\n")
