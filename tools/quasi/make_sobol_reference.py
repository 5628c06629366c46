#!/usr/bin/python3
"""Writes the reference points of the Sobol generator's tests from an
independent implementation: the unscrambled Sobol sampler of the installed
statistics package (30 bits, its published Joe-Kuo direction numbers).

    /usr/bin/python3 tools/quasi/make_sobol_reference.py

Alignment: that sampler starts at the origin and its first column is the
plain van der Corput sequence. Our generator leaves that column out and
starts at its second point, so our point i, coordinate k is its point i + 1,
column k + 1. Values are written as 30-bit integers (the coordinate times
2^30), which are exact.

Outputs (test/montecarlo/data/):
  sobol_ref_8x1000.txt  points 0 .. 999 of 8 coordinates, one point a line.
  sobol_ref_high.txt    "direction k v_0 .. v_29": the direction numbers of
                        coordinate k (v_b is its point 2^(b+1) - 2, whose
                        Gray code has bit b alone: the sampler's table,
                        checked against those points for b < 12);
                        "point d i k v": point i, coordinate k of a sequence
                        of d coordinates.
The test suite reads them; the build never runs this script.
"""
import os

import numpy as np
from scipy.stats import qmc

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "test", "montecarlo", "data")


def ints(points):
    v = np.asarray(points) * 2.0**30
    r = np.rint(v)
    assert np.all(r == v)
    return r.astype(np.int64)


def sampler(d):
    return qmc.Sobol(d + 1, scramble=False, bits=30)


def points(d, first, count, cols):
    """Our points first .. first+count-1, the given coordinates."""
    s = sampler(d)
    s.fast_forward(first + 1)
    return ints(s.random(count)[:, [c + 1 for c in cols]])


def main():
    os.makedirs(DATA, exist_ok=True)
    with open(os.path.join(DATA, "sobol_ref_8x1000.txt"), "w") as f:
        f.write("# Sobol points 0..999 of 8 coordinates, each coordinate times 2^30\n")
        for row in points(8, 0, 1000, list(range(8))):
            f.write(" ".join(str(int(v)) for v in row) + "\n")
    with open(os.path.join(DATA, "sobol_ref_high.txt"), "w") as f:
        f.write("# direction k v_0..v_29 | point d i k v (coordinates times 2^30)\n")
        cols = [0, 1, 2, 7, 999, 5000, 12345, 21198, 21199]
        # The sampler's own direction numbers (its internal table, one row
        # per column, bit b as v_b); checked first against its points for
        # the low bits, where walking to point 2^(b+1) - 2 is quick.
        s = sampler(21200)
        sv = np.asarray(s._sv)
        dirs = [sv[[c + 1 for c in cols], b].astype(np.int64) for b in range(30)]
        for b in range(12):
            s.reset()
            s.fast_forward(2 ** (b + 1) - 1)
            assert np.all(ints(s.random(1)[0, [c + 1 for c in cols]]) == dirs[b])
        for j, k in enumerate(cols):
            f.write(f"direction {k} " + " ".join(str(int(dirs[b][j])) for b in range(30)) + "\n")
        for d, firsts, count, ks in ((1000, (0, 65535), 5, (0, 500, 999)),
                                     (21200, (0,), 64, (0, 999, 21199))):
            for first in firsts:
                block = points(d, first, count, list(ks))
                for i in range(count):
                    for j, k in enumerate(ks):
                        f.write(f"point {d} {first + i} {k} {int(block[i, j])}\n")


if __name__ == "__main__":
    import warnings
    warnings.simplefilter("ignore")
    main()
