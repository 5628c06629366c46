#!/usr/bin/python3
# Reference solutions of the bounded SOLVE tests (solve_bounded_test.cpp):
# the model y1 = 2 + 0.5 y2 + x, y2 = 1 + 0.3 y1 - x at x = 0, 1, 2 with
# y1 <= 3, without and with the restriction y2 >= 1.2; the residuals
# r1 = 2 + 0.5 y2 + x - y1, r2 = 1 + 0.3 y1 - x - y2 (weights 1) and the
# objective r1^2 + r2^2. Each case is solved by an independent sequential
# quadratic programming routine and checked against the closed form (the
# least-squares problem on the active bound or restriction). Case 2 is the
# smoothed objective of MINNORM=SIGMOID(2), tanh(2 r1) r1 + tanh(2 r2) r2
# with y1 <= 3, by that routine alone (from two starts that must agree).
# Case 3 has the nonlinear equality restriction y1 * y2 = 2 besides
# y1 <= 3, by that routine alone (two starts that must agree). Writes
# bounded_reference.txt next to this script: case x y1 y2 viol1 viol2
# objective.
import os
import numpy as np
from scipy.optimize import minimize


def resid(y, x):
    y1, y2 = y
    return np.array([2 + 0.5 * y2 + x - y1, 1 + 0.3 * y1 - x - y2])


def solve(x, restrict):
    cons = [{"type": "ineq", "fun": lambda y: 3 - y[0]}]
    if restrict:
        cons.append({"type": "ineq", "fun": lambda y: y[1] - 1.2})
    r = minimize(lambda y: float(resid(y, x) @ resid(y, x)), np.array([0.0, 0.0]), method="SLSQP",
                 constraints=cons, options={"ftol": 1e-12, "maxiter": 500})
    assert r.success, r.message
    return r.x


def closed(x, restrict):
    # Unconstrained: the square system. Then y1 on its bound (y2 by least
    # squares in y2 alone), then both at their limits.
    A = np.array([[1.0, -0.5], [-0.3, 1.0]])
    y = np.linalg.solve(A, np.array([2 + x, 1 - x]))
    if y[0] > 3:
        y1 = 3.0
        # minimise (2 + 0.5 y2 + x - 3)^2 + (1 + 0.9 - x - y2)^2 over y2
        a = np.array([0.5, -1.0]); b = np.array([2 + x - 3, 1.9 - x])
        y2 = -(a @ b) / (a @ a)
        y = np.array([y1, y2])
    if restrict and y[1] < 1.2:
        y = np.array([3.0, 1.2])
        # y1 = 3 stays optimal only if the gradient in y1 points up; check
        g = 2 * (resid(y, x) @ np.array([-1.0, 0.3]))
        assert g <= 1e-12
    return y


rows = []
for restrict in (0, 1):
    for x in (0.0, 1.0, 2.0):
        y = solve(x, restrict)
        c = closed(x, restrict)
        assert np.allclose(y, c, atol=1e-7), (x, restrict, y, c)
        r = resid(c, x)
        rows.append((restrict, x, c[0], c[1], r[0], r[1], float(r @ r)))

def sigmoid_obj(y, x):
    r = resid(y, x)
    return float(np.tanh(2 * r) @ r)


for x in (0.0, 1.0, 2.0):
    sols = []
    for start in ([0.0, 0.0], [2.9, 1.0]):
        r = minimize(lambda y: sigmoid_obj(y, x), np.array(start), method="SLSQP",
                     constraints=[{"type": "ineq", "fun": lambda y: 3 - y[0]}],
                     options={"ftol": 1e-14, "maxiter": 1000})
        assert r.success, r.message
        sols.append(r.x)
    assert np.allclose(sols[0], sols[1], atol=1e-6), sols
    y = sols[0]
    r = resid(y, x)
    rows.append((2, x, y[0], y[1], r[0], r[1], sigmoid_obj(y, x)))

for x in (0.0, 1.0, 2.0):
    sols = []
    for start in ([1.0, 1.0], [2.9, 0.7]):
        r = minimize(lambda y: float(resid(y, x) @ resid(y, x)), np.array(start), method="SLSQP",
                     constraints=[{"type": "ineq", "fun": lambda y: 3 - y[0]},
                                  {"type": "eq", "fun": lambda y: y[0] * y[1] - 2}],
                     options={"ftol": 1e-14, "maxiter": 1000})
        assert r.success, r.message
        sols.append(r.x)
    assert np.allclose(sols[0], sols[1], atol=1e-7), sols
    y = sols[0]
    r = resid(y, x)
    rows.append((3, x, y[0], y[1], r[0], r[1], float(r @ r)))

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bounded_reference.txt")
with open(out, "w") as f:
    f.write("# case x y1 y2 viol1 viol2 objective (make_bounded_reference.py)\n")
    for row in rows:
        f.write(" ".join("%d" % row[0] if i == 0 else "%.12g" % v for i, v in enumerate(row)) + "\n")
