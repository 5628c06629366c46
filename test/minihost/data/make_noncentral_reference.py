#!/usr/bin/python3
"""Reference quantiles for the stand-in host's QUANTILE of the noncentral
chi-square, the noncentral F and the normal mixture (program_services_test.cpp,
NoncentralAndMixtureQuantiles). Run with Debian's python3:
/usr/bin/python3 make_noncentral_reference.py

The noncentral laws come from SciPy's ncx2 and ncf; the mixture's quantile is
the root of its CDF (its survival function above the median, so that the
upper tail keeps its digits) found by brentq to the last bits."""
import numpy as np
from scipy import optimize, stats

U = [1e-6, 0.05, 0.5, 0.95, 0.999999]
for u in U:
    print(f"CHISQUARE df 3 nc 2   u {u!r}: {float(stats.ncx2.ppf(u, 3, 2))!r}")
for u in U:
    print(f"F 4 10 nc 3           u {u!r}: {float(stats.ncf.ppf(u, 4, 10, 3))!r}")

w = np.array([0.3, 0.7])
m = np.array([-1.0, 2.0])
s = np.array([0.5, 1.5])


def lower(x, u):
    return float(np.sum(w * stats.norm.cdf(x, m, s))) - u


def upper(x, u):
    return (1 - u) - float(np.sum(w * stats.norm.sf(x, m, s)))


for u in [1e-9, 0.01, 0.3, 0.5, 0.9, 1 - 1e-9]:
    f = lower if u <= 0.5 else upper
    x = optimize.brentq(f, -60, 60, args=(u,), xtol=1e-300, rtol=8.9e-16, maxiter=1000)
    print(f"NORMALMIX 2 (0.3 0.7) (-1 2) (0.5 1.5) u {u!r}: {x!r}")

# The quartiles and the 0.9 quantile that the drawn errors of
# test/e2e/errormodel_mc_test.cpp (NoncentralAndMixtureErrorsFollowTheirLaws)
# are counted against.
for u in [0.25, 0.5, 0.9]:
    print(f"draws: CHISQUARE 3 2 u {u}: {float(stats.ncx2.ppf(u, 3, 2))!r}  "
          f"F 4 10 3: {float(stats.ncf.ppf(u, 4, 10, 3))!r}  "
          f"NORMALMIX: {optimize.brentq(lower, -60, 60, args=(u,), rtol=8.9e-16)!r}")
