#!/usr/bin/python3
# The block-structured model of blocksolve_test.cpp and its solution.
#
# A recursive chain of small simultaneous blocks (2 to 24 equations, dense
# inside, each equation with two links to variables of earlier blocks),
# 300 equations in all, shuffled so that the program's equation order is
# not the blocks' order:
#   y_i = a_i + sum_j c_ij y_j (j in i's block, j != i)
#             + e_i y_p(i) + f_i y_q(i) + g_i x_k(i)
# over four observations of x1..x5. The coefficients are written with 17
# significant digits, read back as the doubles the command reads, and the
# system (I - C) y = a + E y + G x is solved per observation by SciPy's
# sparse direct solver (SuperLU) and checked by its residual, and against a
# dense solve (numpy's LAPACK).
#
# Writes next to this script:
#   blockchain_model.txt      the model's equations, one a line
#   blockchain.csv            the data: t, x1..x5, y1..yN (starting values)
#   blockchain_reference.csv  t, y1..yN: the solution
import os
import random

import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

N_TARGET = 300
N_OBS = 4
N_X = 5
here = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(20261216)


def lit(v):
    # 17 significant digits: the double read back is the one used here
    return float("%.17g" % v)


blocks = []
start = 0
while start < N_TARGET:
    b = min(rng.randint(2, 24), N_TARGET - start)
    blocks.append((start, b))
    start += b
n = start

# Equation i (in block order) becomes variable name perm[i] + 1 and goes to
# program line order[...] : both shuffled.
perm = list(range(n))
rng.shuffle(perm)
eqs = []   # (var index in block order, terms) with terms a list of (coef, kind, index)
for (s, b) in blocks:
    for i in range(s, s + b):
        a = lit(1 + 9 * rng.random())
        terms = []
        for j in range(s, s + b):
            if j != i:
                terms.append((lit(rng.choice((-1, 1)) * (0.1 + 0.9 * rng.random()) * 0.5 / b), "y", j))
        if s > 0:
            for _ in range(2):
                terms.append((lit(rng.choice((-1, 1)) * (0.05 + 0.2 * rng.random())), "y", rng.randrange(s)))
        terms.append((lit(0.5 + rng.random()), "x", rng.randrange(N_X)))
        eqs.append((i, a, terms))

order = list(range(n))
rng.shuffle(order)
with open(os.path.join(here, "blockchain_model.txt"), "w") as f:
    for k in order:
        i, a, terms = eqs[k]
        line = " y%d = %r" % (perm[i] + 1, a)
        for (c, kind, j) in terms:
            name = "y%d" % (perm[j] + 1) if kind == "y" else "x%d" % (j + 1)
            line += " + %r*%s" % (c, name)
        f.write(line + ";\n")

xs = [[round(2 + rng.gauss(0, 1), 4) for _ in range(N_X)] for _ in range(N_OBS)]
starts = [[round(5 + rng.gauss(0, 1), 4) for _ in range(n)] for _ in range(N_OBS)]
with open(os.path.join(here, "blockchain.csv"), "w") as f:
    f.write("t," + ",".join("x%d" % (j + 1) for j in range(N_X)) + "," +
            ",".join("y%d" % (v + 1) for v in range(n)) + "\n")
    for t in range(N_OBS):
        # the starting values by variable name
        f.write("%d," % (t + 1) + ",".join(repr(v) for v in xs[t]) + "," +
                ",".join(repr(starts[t][v]) for v in range(n)) + "\n")

# The system in variable-name order: row r is the equation of y_(r+1).
rows, cols, vals = [], [], []
const = np.zeros(n)
xcoef = []   # per row: list of (coef, x index)
for (i, a, terms) in eqs:
    r = perm[i]
    rows.append(r); cols.append(r); vals.append(1.0)
    const[r] = a
    xc = []
    for (c, kind, j) in terms:
        if kind == "y":
            rows.append(r); cols.append(perm[j]); vals.append(-c)
        else:
            xc.append((c, j))
    xcoef.append((r, xc))
A = sp.csc_matrix((vals, (rows, cols)), shape=(n, n))   # repeated positions are summed
with open(os.path.join(here, "blockchain_reference.csv"), "w") as f:
    f.write("t," + ",".join("y%d" % (v + 1) for v in range(n)) + "\n")
    for t in range(N_OBS):
        rhs = const.copy()
        for (r, xc) in xcoef:
            for (c, j) in xc:
                rhs[r] += c * xs[t][j]
        y = spla.spsolve(A, rhs)
        assert np.max(np.abs(A @ y - rhs)) < 1e-12 * np.max(np.abs(rhs))
        yd = np.linalg.solve(A.toarray(), rhs)
        assert np.max(np.abs(y - yd) / np.abs(yd)) < 1e-12
        f.write("%d," % (t + 1) + ",".join("%.17g" % v for v in y) + "\n")
print("%d equations in %d blocks, %d observations" % (n, len(blocks), N_OBS))
