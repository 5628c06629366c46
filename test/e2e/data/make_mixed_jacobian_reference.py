#!/usr/bin/python3
# The solution of mixed_jacobian_test's nonlinear model (each equation mixes
# linear terms with a nonlinear one, or is linear among nonlinear ones):
#   y1 = 1 + 0.5 y2 - 0.25 y3 + 0.01 y2 y3 + x
#   y2 = 2 + 0.3 y1 + 0.1 log(y3) + x
#   y3 = 0.2 y1 - 0.1 y2 + 3 + x
# for x = 0.5 and x = 1, solved by SciPy's root finder (hybr) to full
# precision and checked by its residual.
# Writes mixed_jacobian_reference.csv next to this script: x, y1, y2, y3.
import os

import numpy as np
from scipy.optimize import root


def resid(y, x):
    y1, y2, y3 = y
    return [1 + 0.5 * y2 - 0.25 * y3 + 0.01 * y2 * y3 + x - y1,
            2 + 0.3 * y1 + 0.1 * np.log(y3) + x - y2,
            0.2 * y1 - 0.1 * y2 + 3 + x - y3]


rows = []
for x in (0.5, 1.0):
    s = root(resid, [1.0, 2.0, 3.0], args=(x,), method="hybr", options={"xtol": 1e-15})
    assert s.success, s.message
    assert max(abs(r) for r in resid(s.x, x)) < 1e-13
    rows.append([x] + list(s.x))
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "mixed_jacobian_reference.csv"), "w") as f:
    f.write("x,y1,y2,y3\n")
    for r in rows:
        f.write(",".join(repr(float(v)) for v in r) + "\n")
