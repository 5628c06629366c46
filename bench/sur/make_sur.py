#!/usr/bin/python3
"""Writes a seemingly-unrelated-regressions benchmark case: N equations
y_e = a_e + b_e * x_e_1 + c_e * x_e_2 + u_e on R rows, the errors
correlated across equations through a common factor, every value written
at full precision (repr: the shortest text that reads back to the same
double). Writes into DIR: surN.csv, surN.tvx (the tarvelix program, data in
library b) and surN.inp (the same two-step SUR as a script for the reference
command).

usage: make_sur.py DIR N [ROWS] [SEED]"""
import os
import sys

import numpy as np


def main():
    out, neq = sys.argv[1], int(sys.argv[2])
    rows = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 20261215
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 2.0, size=(rows, neq, 2))
    common = rng.normal(0.0, 1.0, size=(rows, 1))
    u = 0.8 * common + rng.normal(0.0, 1.0, size=(rows, neq)) * (1.0 + 0.5 * (np.arange(neq) % 3))
    e = np.arange(neq)
    y = 1.0 + 0.1 * e + (0.5 + 0.01 * e) * x[:, :, 0] - (0.3 + 0.02 * e) * x[:, :, 1] + u
    os.makedirs(out, exist_ok=True)
    name = "sur%d" % neq
    cols = ["y%d" % (i + 1) for i in range(neq)]
    cols += ["x%d_%d" % (i + 1, j + 1) for i in range(neq) for j in range(2)]
    with open(os.path.join(out, name + ".csv"), "w") as f:
        f.write(",".join(cols) + "\n")
        for r in range(rows):
            vals = [repr(float(v)) for v in y[r]] + [repr(float(v)) for v in x[r].reshape(-1)]
            f.write(",".join(vals) + "\n")
    with open(os.path.join(out, name + ".tvx"), "w") as f:
        f.write("model data=b.%s;\n" % name)
        for i in range(1, neq + 1):
            f.write(" parms a%d b%d c%d;\n" % (i, i, i))
            f.write(" y%d = a%d + b%d*x%d_1 + c%d*x%d_2;\n" % (i, i, i, i, i, i))
        f.write(" fit y1-y%d / sur noprint outest=b.%sest;\nrun;\n" % (neq, name))
    with open(os.path.join(out, name + ".inp"), "w") as f:
        f.write('open "%s.csv" --quiet\n' % name)
        f.write("set verbose off\n")
        f.write("system method=sur\n")
        for i in range(1, neq + 1):
            f.write("  equation y%d const x%d_1 x%d_2\n" % (i, i, i))
        f.write("end system\n")


if __name__ == "__main__":
    main()
