#!/usr/bin/env python3
"""Writes the CSV and program of the OLS memory measurement.

usage: gen_ols.py DIR ROWS [UNUSED]

DIR/ols.csv holds y, x1..x10 (the used columns, full-precision numbers)
and UNUSED further numeric columns and one text column that the model
never names; DIR/ols.tvx fits y on x1..x10 with MEMORYUSE. The data are
written in blocks of rows, so the generator's own memory stays small.
"""
import sys

import numpy as np


def main():
    out, rows = sys.argv[1], int(sys.argv[2])
    unused = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    k = 10
    rng = np.random.default_rng(20261215)
    head = ["note"] + [f"u{j}" for j in range(1, unused + 1)] + ["y"] + [f"x{j}" for j in range(1, k + 1)]
    beta = 0.1 * np.arange(1, k + 1)
    fmt = ",".join(["%.17g"] * (unused + 1 + k))
    with open(f"{out}/ols.csv", "w") as f:
        f.write(",".join(head) + "\n")
        block = 200000
        for start in range(0, rows, block):
            m = min(block, rows - start)
            x = 10 * rng.standard_normal((m, k))
            y = 1 + x @ beta + rng.standard_normal(m)
            u = rng.standard_normal((m, unused))
            vals = np.column_stack([u, y, x])
            lines = (fmt % tuple(r) for r in vals)
            f.write("".join(f"r{(start + i) % 1000},{line}\n" for i, line in enumerate(lines)))
    terms = " + ".join(f"b{j}*x{j}" for j in range(1, k + 1))
    with open(f"{out}/ols.tvx", "w") as f:
        f.write(f"model data=m.ols memoryuse;\n  parms b0-b{k};\n  y = b0 + {terms};\n"
                "  fit y / ols outest=m.est;\nrun;\nquit;\n")


if __name__ == "__main__":
    main()
