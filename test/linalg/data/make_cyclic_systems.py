# Sparse systems whose pattern is one or more cycles of equal counts, with
# couplings at and just above the pivot threshold (0.1 of the row's
# largest), and random sparse systems with cycles and a few extra entries:
# the solution of each by scipy.sparse.linalg.spsolve.
# Run from this directory:
#   /usr/bin/python3 make_cyclic_systems.py > cyclic_systems.txt
# Lines: "CASE name n nnz", then nnz lines "row col value", then "B" and
# the n right-hand-side values, then "X" and scipy's n solution values.
import numpy as np
import scipy.sparse as sp
import scipy.sparse.linalg as spla

rng = np.random.default_rng(20261217)


def ring(n, c, offset=1):
    """y_i - c_i * y_(i+offset) = b_i, the indices taken round the ring."""
    rows, cols, vals = [], [], []
    cs = np.broadcast_to(np.asarray(c, dtype=float), (n,))
    for i in range(n):
        rows += [i, i]
        cols += [i, (i + offset) % n]
        vals += [1.0, -float(cs[i])]
    return rows, cols, vals


def permuted_cycles(n, lengths, lo, hi):
    """Disjoint cycles over a random order of the unknowns: each row has a
    diagonal in [0.5, 2] and one coupling to the next unknown of its cycle
    of relative size in [lo, hi]."""
    order = rng.permutation(n)
    rows, cols, vals = [], [], []
    at = 0
    for length in lengths:
        members = order[at:at + length]
        at += length
        for k, i in enumerate(members):
            j = members[(k + 1) % length]
            d = rng.uniform(0.5, 2.0) * rng.choice([-1.0, 1.0])
            rows += [int(i), int(i)]
            cols += [int(i), int(j)]
            vals += [d, -d * rng.uniform(lo, hi) * rng.choice([-1.0, 1.0])]
    assert at == n
    return rows, cols, vals


def with_extras(n, rows, cols, vals, extra, scale):
    """A few more random entries, off the existing positions."""
    taken = set(zip(rows, cols))
    while extra > 0:
        i, j = int(rng.integers(n)), int(rng.integers(n))
        if (i, j) in taken:
            continue
        taken.add((i, j))
        rows.append(i)
        cols.append(j)
        vals.append(float(rng.uniform(-scale, scale)))
        extra -= 1
    return rows, cols, vals


cases = []
for n, c in ((40, 0.1), (150, 0.1), (300, 0.3), (300, 0.11)):
    cases.append((f"ring{n}_c{c}", n, *ring(n, c)))
n = 200
cases.append(("ring200_mixed", n, *ring(n, rng.uniform(0.1, 0.3, n))))
cases.append(("ring120_backward", 120, *ring(120, 0.2, offset=-1)))
cases.append(("cycles_250", 250, *permuted_cycles(250, [100, 80, 50, 20], 0.1, 0.3)))
cases.append(("cycles_97_threshold", 97, *permuted_cycles(97, [97], 0.1, 0.1)))
r, c_, v = permuted_cycles(180, [180], 0.1, 0.3)
cases.append(("cycle180_extras", 180, *with_extras(180, r, c_, v, 60, 0.05)))
r, c_, v = permuted_cycles(400, [150, 150, 100], 0.1, 0.3)
cases.append(("cycles400_extras", 400, *with_extras(400, r, c_, v, 200, 0.1)))

for name, n, rows, cols, vals in cases:
    A = sp.csc_matrix((vals, (rows, cols)), shape=(n, n))
    b = np.sin(1.0 + np.arange(n)) + 2.0
    x = spla.spsolve(A, b)
    assert np.all(np.isfinite(x))
    print("CASE", name, n, len(vals))
    for i, j, a in zip(rows, cols, vals):
        print(i, j, repr(float(a)))
    print("B", " ".join(repr(float(t)) for t in b))
    print("X", " ".join(repr(float(t)) for t in x))
