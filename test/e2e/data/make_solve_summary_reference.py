# The facts of the SOLVE summary that count the parts of a system and the
# observations of a run, from an independent reading of two models.
#
# Klein's model I (the equations of solve_support.h's Klein model): the
# variables each equation reads at the current year (lagged values left
# out) form a directed graph; its strongly connected components (SciPy's
# csgraph) of more than one variable are the simultaneous part, the other
# variables are solved one by one. Over RANGE 1921 to 1941 of kleinsim.csv
# with one lag: the years read before 1921 for the lags and the years read
# and solved.
#
# A two-equation model whose program deletes the observation with x = 2 and
# takes the log of x = -1 at the third: each row solved with numpy's direct
# linear solve; the row deleted, the row whose log is missing fails, the
# others are solved.
#
# Run from this directory:
#   /usr/bin/python3 make_solve_summary_reference.py > solve_summary_reference.txt
# Lines: BLOCK SIMULTANEOUS count names...; BLOCK ONEBYONE count names...;
# KLEIN lags read solved; SMALL read solved ended failed; SMALLROW x y1 y2.
import csv
import math
import re

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components

eqs = {
    "consump": "a0 + a1*corpProf + a2*lag(corpProf) + a3*(privWage + govWage)",
    "invest": "b0 + b1*corpProf + b2*lag(corpProf) + b3*lag(capital)",
    "privWage": "c0 + c1*gnp + c2*lag(gnp) + c3*trend",
    "gnp": "consump + invest + govExp",
    "corpProf": "gnp - taxes - privWage",
    "capital": "lag(capital) + invest",
}
V = list(eqs)
rows, cols = [], []
for i, v in enumerate(V):
    current = re.sub(r"lag\([^)]*\)", "", eqs[v])
    names = set(re.findall(r"[A-Za-z_][A-Za-z_0-9]*", current))
    for j, w in enumerate(V):
        if w in names:
            rows.append(i)
            cols.append(j)
g = csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(V), len(V)))
n, label = connected_components(g, directed=True, connection="strong")
size = np.bincount(label, minlength=n)
sim = [v.upper() for i, v in enumerate(V) if size[label[i]] > 1]
one = [v.upper() for i, v in enumerate(V) if size[label[i]] == 1]
print("BLOCK SIMULTANEOUS", len(sim), " ".join(sim))
print("BLOCK ONEBYONE", len(one), " ".join(one))

years = []
with open("kleinsim.csv") as f:
    for r in csv.DictReader(f):
        years.append(int(r["year"]))
lags = 1
before = [y for y in years if y < 1921]
inside = [y for y in years if 1921 <= y <= 1941]
print("KLEIN", min(lags, len(before)), len(inside), len(inside))

xs = [1.0, 2.0, -1.0, 3.0]
solved = ended = failed = 0
for x in xs:
    if x == 2:
        ended += 1
        continue
    if x <= 0:
        failed += 1
        continue
    # y1 - 0.5 y2 = 2 + log x;  -0.3 y1 + y2 = 1 - x
    A = np.array([[1.0, -0.5], [-0.3, 1.0]])
    b = np.array([2 + math.log(x), 1 - x])
    y = np.linalg.solve(A, b)
    solved += 1
    print("SMALLROW %r %.17g %.17g" % (x, y[0], y[1]))
print("SMALL", len(xs), solved, ended, failed)
