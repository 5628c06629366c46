# The observation counts of n-step-ahead SOLVE runs of Klein's model I with
# the fixed parameters of solve_klein_model.R, over RANGE first..1941: one
# run of n years solved dynamically from every start year s whose n years
# lie in the range (the first year's lags from the data), each year solved
# with numpy's direct linear solve of the six equations. Counted over all
# runs: the years read (each once, however many runs read it) and the
# years solved (every run's), the last year of the first run (the
# first year with a complete n-step prediction) and the last year of the
# last run.
# Run from this directory:
#   /usr/bin/python3 make_solve_nahead_counts.py > solve_nahead_counts.txt
# Lines: NAHEAD n first-year-of-range read solved first last; and
# OBSNO n first-year-of-range first last: the observation numbers of the
# first run's last year and of the last run's last year, as the solver's
# messages number observations (_OBS_: 1 at the range's first year, the
# year read for its lags not counted).
import csv
import math

import numpy as np

b = dict(a0=16.44079006, a1=0.1248904748, a2=0.1631440928, a3=0.7900809364,
         b0=28.17784687, b1=-0.01307918242, b2=0.7557239621, b3=-0.1948482493,
         c0=1.797217728, c1=0.4004918798, c2=0.181291015, c3=0.1496741151)
rows = {}
obsno = {}
with open("kleinsim.csv") as f:
    for k, r in enumerate(csv.DictReader(f), start=1):
        obsno[int(r["year"])] = k
        rows[int(r["year"])] = {k: (float(v) if v != "." else math.nan) for k, v in r.items()}
V = ["consump", "invest", "privWage", "gnp", "corpProf", "capital"]


def year(y, lag):
    d = rows[y]
    M = np.zeros((6, 6))
    rhs = np.zeros(6)
    i = {v: j for j, v in enumerate(V)}
    M[0, [i["consump"], i["corpProf"], i["privWage"]]] = [1, -b["a1"], -b["a3"]]
    rhs[0] = b["a0"] + b["a2"] * lag["corpProf"] + b["a3"] * d["govWage"]
    M[1, [i["invest"], i["corpProf"]]] = [1, -b["b1"]]
    rhs[1] = b["b0"] + b["b2"] * lag["corpProf"] + b["b3"] * lag["capital"]
    M[2, [i["privWage"], i["gnp"]]] = [1, -b["c1"]]
    rhs[2] = b["c0"] + b["c2"] * lag["gnp"] + b["c3"] * d["trend"]
    M[3, [i["gnp"], i["consump"], i["invest"]]] = [1, -1, -1]
    rhs[3] = d["govExp"]
    M[4, [i["corpProf"], i["gnp"], i["privWage"]]] = [1, -1, 1]
    rhs[4] = -d["taxes"]
    M[5, [i["capital"], i["invest"]]] = [1, -1]
    rhs[5] = lag["capital"]
    return dict(zip(V, np.linalg.solve(M, rhs)))


def counts(n, first):
    solved = 0
    read = set()
    starts = list(range(first, 1941 - n + 2))
    for s in starts:
        lag = {v: rows[s - 1][v] for v in ("corpProf", "capital", "gnp")}
        for y in range(s, s + n):
            z = year(y, lag)
            read.add(y)
            solved += all(math.isfinite(z[v]) for v in V)
            lag = z
    return len(read), solved, starts[0] + n - 1, starts[-1] + n - 1


cases = ((2, 1921), (3, 1921), (2, 1930))
for n, first in cases:
    print("NAHEAD", n, first, *counts(n, first))
for n, first in cases:
    _, _, a, z = counts(n, first)
    print("OBSNO", n, first, obsno[a] - obsno[first] + 1, obsno[z] - obsno[first] + 1)
