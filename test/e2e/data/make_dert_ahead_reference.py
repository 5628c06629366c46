#!/usr/bin/env python3
"""References of SOLVE with a differential equation under NAHEAD=, START=
and FORECAST (solve_dert_ahead_test.cpp), written to
dert_ahead_reference.txt as "case time value" lines.

The model is forced decay y' = -0.6 y + 1.5 u(t), u linear between the
rows of forced.csv, integrated by scipy's solve_ivp (Radau, rtol 1e-12)
interval by interval:
  nahead2, nahead3  row i from the observed y of row max(1, i - n) (1-based),
                    over the intervals between them, as an n-step-ahead
                    solution reads its lags (the first rows have fewer);
  start3            DYNAMIC START=3: rows 1 and 2 static (row 2 from row 1's
                    observed y), row 3 from row 2's observed y, later rows
                    from the solution before them;
  forecast          FORECAST on forcedgap.csv (forced.csv with y missing at
                    t = 1.5 and 2): rows with y keep it, a row without it
                    goes on from the row before (held or solved);
  nahead2gap        NAHEAD=2 on forcedgap.csv: only the passes whose start
                    row has y write a row;
  lagahead2gap      NAHEAD=2 of y = 0.5*lag(y) + u on forcedgap.csv, the
                    same passes of a model with a lag.
Run from the repository root: python3 test/e2e/data/make_dert_ahead_reference.py
"""
import csv
import os

import numpy as np
from scipy.integrate import solve_ivp

here = os.path.dirname(os.path.abspath(__file__))
rows = list(csv.DictReader(open(os.path.join(here, "forced.csv"))))
t = np.array([float(r["t"]) for r in rows])
y = np.array([float(r["y"]) for r in rows])
u = np.array([float(r["u"]) for r in rows])


def rhs(s, v):
    return [-0.6 * v[0] + 1.5 * np.interp(s, t, u)]


def carry(y0, a, b):
    """y at row b from value y0 at row a (0-based), interval by interval."""
    v = y0
    for k in range(a, b):
        sol = solve_ivp(rhs, (t[k], t[k + 1]), [v], method="Radau", rtol=1e-12, atol=1e-14)
        v = sol.y[0, -1]
    return v


out = []
n_rows = len(t)
for n in (2, 3):
    for i in range(n_rows):
        s = max(0, i - n)
        out.append("nahead%d %.17g %.15g" % (n, t[i], carry(y[s], s, i)))
# DYNAMIC START=3
sol = [y[0], carry(y[0], 0, 1), carry(y[1], 1, 2)]
for i in range(3, n_rows):
    sol.append(carry(sol[i - 1], i - 1, i))
for i in range(n_rows):
    out.append("start3 %.17g %.15g" % (t[i], sol[i]))
# FORECAST with y missing at t = 1.5 and 2 (rows 4 and 5)
gap = {3, 4}
with open(os.path.join(here, "forcedgap.csv"), "w") as f:
    f.write("t,y,u\n")
    for i, r in enumerate(rows):
        f.write("%s,%s,%s\n" % (r["t"], "." if i in gap else r["y"], r["u"]))
held = [y[0]]
for i in range(1, n_rows):
    held.append(carry(held[i - 1], i - 1, i) if i in gap else y[i])
for i in range(n_rows):
    out.append("forecast %.17g %.15g" % (t[i], held[i]))
# NAHEAD=2 on forcedgap.csv: a pass whose start row (two rows back) has no
# y fails, as a pass of a model with lags whose lag is missing does, and
# writes no row; the passes after it go on from their own start rows.
gapy = [None if i in gap else y[i] for i in range(n_rows)]
for i in range(n_rows):
    s = max(0, i - 2)
    if gapy[s] is not None:
        out.append("nahead2gap %.17g %.15g" % (t[i], carry(gapy[s], s, i)))
# The same passes of the model with a lag, y = 0.5*lag(y) + u: row i from the
# observed y two rows back, y_(i-1) = 0.5*y_(i-2) + u_(i-1) and
# y_i = 0.5*y_(i-1) + u_i. The first pass has no row before row 1 and fails
# there; the pass after it starts from row 1 and writes row 3.
for i in range(2, n_rows):
    if gapy[i - 2] is not None:
        v = 0.5 * gapy[i - 2] + u[i - 1]
        out.append("lagahead2gap %.17g %.15g" % (t[i], 0.5 * v + u[i]))
with open(os.path.join(here, "dert_ahead_reference.txt"), "w") as f:
    f.write("\n".join(out) + "\n")
