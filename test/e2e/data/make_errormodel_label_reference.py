#!/usr/bin/env python3
"""The laws of the ERRORMODEL statements that name an equation by its label
(EQ.y2, DERT.y) or a differential state by its name (errormodel_mc_test.cpp),
written to errormodel_label_reference.txt as "case lower upper mean variance"
lines from scipy.stats: uniform(a, b) is scipy's uniform(loc=a, scale=b - a).
Run from the repository root:
  python3 test/e2e/data/make_errormodel_label_reference.py
"""
import os

from scipy import stats

here = os.path.dirname(os.path.abspath(__file__))
laws = {"eq": (0.0, 2.0), "dert": (-0.2, 0.2)}
out = []
for case, (a, b) in laws.items():
    law = stats.uniform(loc=a, scale=b - a)
    lo, hi = law.support()
    mean, var = law.stats(moments="mv")
    out.append("%s %.17g %.17g %.17g %.17g" % (case, lo, hi, float(mean), float(var)))
with open(os.path.join(here, "errormodel_label_reference.txt"), "w") as f:
    f.write("\n".join(out) + "\n")
