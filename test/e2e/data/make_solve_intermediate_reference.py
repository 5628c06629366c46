# SOLVE of systems whose equations reach the solve variables only through
# intermediate program variables (variables the program computes but that
# are not solved for).
#
# GENERAL: y1 and a, where a has no equation of its own; the general-form
# equation eq.z reaches y1 and a through t:
#   t = a + y1;  eq.z = t - 3*x  (0 at the solution);  y1 = 1 + 0.5*a
# solved with numpy's linear solve for the rows of the data set.
#
# OWNREADS: y1's own equation reads eq.z, and eq.z reaches y1 and a
# through t:
#   t = a*a - y1;  eq.z = t - x;  y1 = 1 + 0.5*a + 0.25*eq.z
# At the solution eq.z = 0, so a*a - 0.5*a - 1 - x = 0: the positive root
# (numpy's polynomial roots), the one Newton reaches from the data's
# positive start values.
#
# KEYNES: yd = y - tax;  c = 1 + 0.5*yd;  y = c + i. The variables each
# equation reads at the current observation, with the intermediate yd
# replaced by what it reads, form a directed graph; its strongly connected
# components (SciPy's csgraph) of more than one variable are the
# simultaneous part. The solution per row by numpy's linear solve.
#
# Run from this directory:
#   /usr/bin/python3 make_solve_intermediate_reference.py > solve_intermediate_reference.txt
# Lines: GENERAL x y1 a; OWNREADS x y1 a; KEYNESBLOCK simultaneous-count;
# KEYNES i tax c y.
import re

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components

rows = [(1.0, 1.0, 1.0), (2.0, 2.0, 2.0), (4.0, 2.0, 3.0)]  # x, y1, a (start values)
for x, _, _ in rows:
    # a + y1 = 3x; y1 - 0.5a = 1
    y1, a = np.linalg.solve(np.array([[1.0, 1.0], [1.0, -0.5]]), np.array([3 * x, 1.0]))
    print("GENERAL", repr(x), repr(float(y1)), repr(float(a)))
for x, _, _ in rows:
    r = np.roots([1.0, -0.5, -1.0 - x])
    a = float(max(r.real))
    print("OWNREADS", repr(x), repr(1 + 0.5 * a), repr(a))

eqs = {"c": "1 + 0.5*yd", "y": "c + i"}
intermediate = {"yd": "y - tax"}


def reads(text):
    names = set(re.findall(r"[A-Za-z_][A-Za-z_0-9]*", text))
    out = set()
    for w in names:
        out |= reads(intermediate[w]) if w in intermediate else {w}
    return out


V = list(eqs)
ri, ci = [], []
for i, v in enumerate(V):
    for j, w in enumerate(V):
        if w in reads(eqs[v]):
            ri.append(i)
            ci.append(j)
g = csr_matrix((np.ones(len(ri)), (ri, ci)), shape=(len(V), len(V)))
n, label = connected_components(g, directed=True, connection="strong")
size = np.bincount(label, minlength=n)
print("KEYNESBLOCK", sum(1 for i in range(len(V)) if size[label[i]] > 1))
for i, tax in ((1.0, 1.0), (2.0, 1.0), (5.0, 3.0)):
    # c - 0.5 y = 1 - 0.5 tax; y - c = i
    c, y = np.linalg.solve(np.array([[1.0, -0.5], [-1.0, 1.0]]), np.array([1 - 0.5 * tax, i]))
    print("KEYNES", repr(i), repr(tax), repr(float(c)), repr(float(y)))
