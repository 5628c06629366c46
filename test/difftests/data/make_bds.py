#!/usr/bin/python3
# Reference values of the BDS independence test from python3-statsmodels,
# whose statistic counts each dimension m over its own N - m + 1 histories,
# C_1 over the last N - m + 1 values, C and K over the whole series and
# scales by sqrt(N - m + 1). Run once from this directory:
#   /usr/bin/python3 make_bds.py > reference_bds.txt
import os
import numpy as np
from statsmodels.tsa.stattools import bds

here = os.path.dirname(os.path.abspath(__file__))
data = np.loadtxt(os.path.join(here, "unitroot100.csv"), delimiter=",", skiprows=1)
for col, name in ((0, "x"), (2, "z")):
    v = data[:, col]
    sd = v.std(ddof=1)
    for j, k in enumerate((0.5, 1.0, 1.5, 2.0), start=1):
        stat, p = bds(v, max_dim=5, epsilon=k * sd)
        print("bdssm_%s_e%d_eps %.17g" % (name, j, k * sd))
        for m in range(2, 6):
            print("bdssm_%s_m%d_e%d_stat %.17g" % (name, m, j, stat[m - 2]))
            print("bdssm_%s_m%d_e%d_p %.17g" % (name, m, j, p[m - 2]))
