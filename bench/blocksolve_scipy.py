"""The hand-written SciPy side of blocksolve_bench.

Usage: blocksolve_scipy.py DIR

Reads DIR/model.txt (one line per equation: the constant, the exogenous
column, then pairs of endogenous column and coefficient, columns from 0)
and DIR/sim.csv (t, y1..yN as starting values, x1..xK), then solves every
row by Newton's method over SciPy's sparse LU (SuperLU): the residuals of
all equations at once, the Jacobian factored at every iteration as a
general Newton loop does, in the equations' own column order (the model
is block-triangular in it, so the factors fill only inside the blocks;
SciPy's default column ordering fills them across blocks: one
factorization of the 10,000-equation model then takes minutes), the
same convergence test as the command
(largest |r_i| / (|y_i| + 1e-6) at most 1e-10, at most 50 iterations).
Writes the solution to DIR/scipy.csv and prints "seconds status imports":
the time from after the imports to the written file, 2 when a row did not
converge, else 0, and the seconds the imports took (left out of the first
figure, which the benchmark's ratio uses).
"""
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
    data = np.loadtxt(folder + "/sim.csv", delimiter=",", skiprows=1, ndmin=2)
    sol = np.empty((data.shape[0], n))
    failed = 0
    for t, row in enumerate(data):
        y = row[1:1 + n].copy()
        x = row[1 + n:]
        converged = False
        for _ in range(MAXITER + 1):
            r = a + A @ y + x[k] - y
            if np.max(np.abs(r) / (np.abs(y) + 1e-6)) <= CONVERGE:
                converged = True
                break
            y -= splu(J, permc_spec="NATURAL").solve(r)
        failed += 0 if converged else 1
        sol[t] = y
    with open(folder + "/scipy.csv", "w") as f:
        f.write("t," + ",".join("y%d" % (i + 1) for i in range(n)) + "\n")
        for t in range(sol.shape[0]):
            f.write(str(t + 1) + "," + ",".join(repr(v) for v in sol[t].tolist()) + "\n")
    print("%.9f %d %.9f" % (time.perf_counter() - t0, 2 if failed else 0, imports))


if __name__ == "__main__":
    main(sys.argv[1])
