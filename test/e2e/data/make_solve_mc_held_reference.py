#!/usr/bin/python3
# Makes solve_mc_held.csv and solve_mc_held_reference.txt for
# test/e2e/solve_mc_held_test.cpp.
#
# The data: y = 0.3 x1 + 0.7 x2 + 0.2 x3 + e, 30 rows (seed 7). The fit of
# y = a x1 + b x2 + c x3 under a + b = 1 and c >= 0.5 ends with c on its
# bound; the held program is y - x2 - 0.5 x3 = a (x1 - x2) + e, whose
# least-squares estimate and variance (s^2 = SSE / (n - 1), one free
# parameter) are written here with b = 1 - a and c = 0.5.
#
# The laws: the mean and variance of uniform(-1, 1) from SciPy.
import numpy as np
from scipy import stats

rng = np.random.default_rng(7)
n = 30
x1 = rng.uniform(0, 4, n)
x2 = rng.uniform(0, 4, n)
x3 = rng.uniform(0, 4, n)
y = 0.3 * x1 + 0.7 * x2 + 0.2 * x3 + rng.normal(0, 0.3, n)
with open("solve_mc_held.csv", "w") as f:
    f.write("x1,x2,x3,y\n")
    for i in range(n):
        f.write("%.6f,%.6f,%.6f,%.6f\n" % (x1[i], x2[i], x3[i], y[i]))

# Read back as written (six decimals), as the command reads it.
d = np.genfromtxt("solve_mc_held.csv", delimiter=",", names=True)
z = d["x1"] - d["x2"]
w = d["y"] - d["x2"] - 0.5 * d["x3"]
a = (z @ w) / (z @ z)
r = w - a * z
var_a = (r @ r) / (n - 1) / (z @ z)

u = stats.uniform(loc=-1, scale=2)
with open("solve_mc_held_reference.txt", "w") as f:
    f.write("held A %.17g\n" % a)
    f.write("held B %.17g\n" % (1 - a))
    f.write("held C %.17g\n" % 0.5)
    f.write("held VAR_A %.17g\n" % var_a)
    f.write("uniform MEAN %.17g\n" % u.mean())
    f.write("uniform VAR %.17g\n" % u.var())
