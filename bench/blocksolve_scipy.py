"""The hand-written SciPy side of blocksolve_bench.

Usage: blocksolve_scipy.py DIR

Reads DIR/model.txt (one line per equation: the constant, the exogenous
column, then pairs of endogenous column and coefficient, columns from 0)
and DIR/sim.csv (t, y1..yN as starting values, x1..xK), then solves every
row by Newton's method over SciPy's sparse LU (SuperLU): the residuals of
all equations at once; the linear model's Jacobian is constant, so it
is factored once, as a user writes it (the nonlinear chain's is formed
and factored again at every iteration), in the equations' own column order (the model
is block-triangular in it, so the factors fill only inside the blocks;
SciPy's default column ordering fills them across blocks: one
factorization of the 10,000-equation model then takes minutes), the
same convergence test as the command
(largest |r_i| / (|y_i| + 1e-6) at most 1e-10, at most 50 iterations).
When DIR/nonlinear.txt is there (one line per equation: p e q f u v g,
columns from 0), the equations hold e*log(y[p]) + f*sqrt(y[q]) +
g*y[u]*y[v] beside their linear terms, and the Jacobian is the linear
part's plus those terms' derivatives, formed again at every iteration.
Writes the solution to DIR/scipy.csv and prints "seconds status imports":
the time from after the imports to the written file, 2 when a row did not
converge, else 0, and the seconds the imports took. The benchmark times
the whole process from outside (the interpreter's start and the imports
included); the figures printed here say how that time divides.
"""
import os
import time

T_START = time.perf_counter()

import sys  # noqa: E402

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402
from scipy.sparse.linalg import splu  # noqa: E402

CONVERGE = 1e-10
MAXITER = 50


def main(folder):
    t0 = time.perf_counter()
    imports = t0 - T_START
    const, exog, rows, cols, vals = [], [], [], [], []
    with open(folder + "/model.txt") as f:
        for i, line in enumerate(f):
            w = line.split()
            const.append(float(w[0]))
            exog.append(int(w[1]))
            for j in range(2, len(w), 2):
                rows.append(i)
                cols.append(int(w[j]))
                vals.append(float(w[j + 1]))
    n = len(const)
    a = np.array(const)
    k = np.array(exog)
    # pred = a + A y + x[k]; residual r = pred - y; Jacobian A - I
    A = sp.csr_matrix((vals, (rows, cols)), shape=(n, n))
    J = (A - sp.identity(n, format="csr")).tocsc()
    lu = None
    nl = None
    if os.path.exists(folder + "/nonlinear.txt"):
        t = np.loadtxt(folder + "/nonlinear.txt", ndmin=2)
        p, q, u, v = (t[:, c].astype(np.int64) for c in (0, 2, 4, 5))
        e, f, g = t[:, 1], t[:, 3], t[:, 6]
        idx = np.arange(n)
        linked = e != 0
        # the rows and columns of the nonlinear terms' derivatives
        jr = np.concatenate([idx[linked], idx[linked], idx, idx])
        jc = np.concatenate([p[linked], q[linked], u, v])
        nl = (p, q, u, v, e, f, g, linked, jr, jc)
    data = np.loadtxt(folder + "/sim.csv", delimiter=",", skiprows=1, ndmin=2)
    sol = np.empty((data.shape[0], n))
    failed = 0
    for t, row in enumerate(data):
        y = row[1:1 + n].copy()
        x = row[1 + n:]
        converged = False
        for _ in range(MAXITER + 1):
            r = a + A @ y + x[k] - y
            if nl is not None:
                p, q, u, v, e, f, g, linked, jr, jc = nl
                sq = np.sqrt(y[q])
                r += np.where(linked, e * np.log(y[p]) + f * sq, 0.0) + g * y[u] * y[v]
            if np.max(np.abs(r) / (np.abs(y) + 1e-6)) <= CONVERGE:
                converged = True
                break
            if nl is None:
                if lu is None:
                    lu = splu(J, permc_spec="NATURAL")
                y -= lu.solve(r)
                continue
            d = np.concatenate([(e / y[p])[linked], (0.5 * f / sq)[linked], g * y[v], g * y[u]])
            Jt = (J + sp.csc_matrix((d, (jr, jc)), shape=(n, n))).tocsc()
            y -= splu(Jt, permc_spec="NATURAL").solve(r)
        failed += 0 if converged else 1
        sol[t] = y
    with open(folder + "/scipy.csv", "w") as f:
        f.write("t," + ",".join("y%d" % (i + 1) for i in range(n)) + "\n")
        for t in range(sol.shape[0]):
            f.write(str(t + 1) + "," + ",".join(repr(v) for v in sol[t].tolist()) + "\n")
    print("%.9f %d %.9f" % (time.perf_counter() - t0, 2 if failed else 0, imports))


if __name__ == "__main__":
    main(sys.argv[1])
