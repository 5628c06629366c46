#!/usr/bin/python3
# Reference estimates of the BOUNDS item tests (bounds_items_test.cpp):
# least squares under box bounds by an independent bounded solver
# (scipy.optimize.lsq_linear), checked against the closed form on the
# active bound. Writes bounds_items_reference.txt next to this script:
# case parameter estimate.
#   small: y = a + b x on five rows, 0 <= a <= 0.5, 0 <= b <= 0.9
#   three: y = a + b x + c z on eight rows, 0 <= a, b <= 10, c > 0
#          (unconstrained minimum inside the box)
#   three_neg: the same with y' = y - 2 z, whose unconstrained c is
#          negative: c sits on its bound 0
import os
import numpy as np
from scipy.optimize import lsq_linear

here = os.path.dirname(os.path.abspath(__file__))
out = []

x5 = np.array([1, 2, 3, 4, 5.0])
y5 = np.array([1, 3, 2, 5, 4.0])
A = np.column_stack([np.ones(5), x5])
r = lsq_linear(A, y5, bounds=([0, 0], [0.5, 0.9]), tol=1e-15, method="bvls")
# closed form: a on its upper bound, b by least squares in b alone
b = x5 @ (y5 - 0.5) / (x5 @ x5)
assert abs(r.x[0] - 0.5) < 1e-12 and abs(r.x[1] - b) < 1e-12
out += [("small", "A", 0.5), ("small", "B", b)]

x8 = np.array([1, 2, 3, 4, 5, 6, 7, 8.0])
z8 = np.array([2, 1, 4, 3, 6, 5, 8, 7.0])
y8 = np.array([5.9, 8.6, 13.1, 15.4, 20.2, 21.3, 26.4, 27.6])
A = np.column_stack([np.ones(8), x8, z8])
free = np.linalg.lstsq(A, y8, rcond=None)[0]
assert np.all(free > 0) and np.all(free < 10)
r = lsq_linear(A, y8, bounds=([0, 0, 0], [10, 10, np.inf]), tol=1e-15, method="bvls")
assert np.allclose(r.x, free, rtol=0, atol=1e-12)
out += [("three", n, v) for n, v in zip("ABC", free)]

yn = y8 - 2 * z8
free = np.linalg.lstsq(A, yn, rcond=None)[0]
assert free[2] < 0
r = lsq_linear(A, yn, bounds=([0, 0, 0], [10, 10, np.inf]), tol=1e-15, method="bvls")
# closed form: c = 0, a and b by least squares on x alone
ab = np.linalg.lstsq(A[:, :2], yn, rcond=None)[0]
assert ab[0] >= 0 and ab[1] >= 0
assert np.allclose(r.x, [ab[0], ab[1], 0], rtol=0, atol=1e-10)
out += [("three_neg", "A", ab[0]), ("three_neg", "B", ab[1]), ("three_neg", "C", 0.0)]

with open(os.path.join(here, "bounds_items_reference.txt"), "w") as f:
    f.write("# case parameter estimate (make_bounds_items_reference.py)\n")
    for c, n, v in out:
        f.write("%s %s %.17g\n" % (c, n, v))
