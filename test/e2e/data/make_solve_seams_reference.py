#!/usr/bin/python3
# Reference numbers of solve_seams_test.cpp, by SciPy and NumPy:
# - "fit": the least-squares line y = a + b x on the six points below with
#   the restriction b = 2 (a by least squares on y - 2x);
# - "once": the system y1 = a y2 + 1, y2 = exp(-y1) + b with a = 0.5,
#   b = 0.25, solved by a general root finder (no data: the program's
#   values);
# - "chain": the 20,000 equations y_i = 0.5 y_(i+1) + 1 (i < 19,999) and
#   y_19999 = 0.5 x + 1, solved as one sparse linear system at x = 0, 1, 2;
#   the values of y0, y19990 and y19999.
# Writes solve_seams_reference.txt next to this script: case name value.
import os
import numpy as np
import scipy.sparse as sp
from scipy.optimize import fsolve
from scipy.sparse.linalg import spsolve

rows = []

x = np.array([1, 2, 3, 4, 5, 6], float)
y = np.array([3.1, 4.8, 7.2, 9.1, 10.7, 13.4])
a, *_ = np.linalg.lstsq(np.ones((6, 1)), y - 2 * x, rcond=None)
rows.append(("fit", "A", a[0]))
rows.append(("fit", "B", 2.0))

a, b = 0.5, 0.25
f = lambda v: [v[0] - (a * v[1] + 1), v[1] - (np.exp(-v[0]) + b)]
v = fsolve(f, [1.0, 1.0], xtol=1e-14)
assert max(abs(np.array(f(v)))) < 1e-13
rows.append(("once", "Y1", v[0]))
rows.append(("once", "Y2", v[1]))

n = 20000
A = sp.lil_matrix((n, n))
for i in range(n):
    A[i, i] = 1.0
    if i + 1 < n:
        A[i, i + 1] = -0.5
A = A.tocsr()
for xv in (0.0, 1.0, 2.0):
    rhs = np.ones(n)
    rhs[n - 1] = 0.5 * xv + 1
    yv = spsolve(A, rhs)
    for k in (0, 19990, 19999):
        rows.append(("chain%d" % int(xv), "Y%d" % k, yv[k]))

here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "solve_seams_reference.txt"), "w") as out:
    out.write("# case name value (make_solve_seams_reference.py)\n")
    for c, name, value in rows:
        out.write("%s %s %.17g\n" % (c, name, value))
