#!/usr/bin/python3
# References of restrict_clparms_test.cpp, by 50-digit arithmetic (mpmath)
# on Klein's data (klein.csv, the 21 rows with the lagged profits):
#   consump = a0 + a1 corpProf + a2 corpProfLag + a3 wages
#   invest  = b0 + b1 corpProf + b2 corpProfLag + b3 capitalLag
# held  the consumption equation by least squares with a1 held at 0.5
#       (a RESTRICT a1 = b1 whose b1 is in no fitted equation and is 0.5)
# lr    the 95% likelihood-ratio limits of a0 by OLS, fitted alone and
#       beside invest. The refits hold the weight of the fit fixed: each
#       equation's sum of squares divided by its residual variance s_e =
#       SSE_e / d_e at the estimates, so the objective profiled is
#       Q(a0) = sum_e SSE_e / s_e + (a0 - a0hat)^2 / ([(X'X)^-1]_00 s_c),
#       and the limits reach Q0 (1 + q / (n - p)), q the chi-square(1) 0.95
#       quantile, n = 21, p the parameters of the whole fit (4 alone, 8
#       beside invest). Both equations have four parameters, so the
#       divisor d_e cancels: (a0 - a0hat)^2 = [(X'X)^-1]_00 SSE_c m q / (n - p)
#       with m the number of equations.
# Output: restrict_clparms_reference.txt, "case name value" lines.
# Run: python3 make_restrict_clparms_reference.py (from this directory).
import csv, os
import mpmath as mp

mp.mp.dps = 50
here = os.path.dirname(os.path.abspath(__file__))
rows = [r for r in csv.DictReader(open(os.path.join(here, '..', '..', '..', 'examples', 'data', 'klein.csv')))
        if r['corpProfLag'] != '.']
assert len(rows) == 21
f = lambda r, c: mp.mpf(float(r[c]))


def ols(y, X):
    Y = mp.matrix([[v] for v in y])
    A = mp.matrix(X)
    XtXi = mp.inverse(A.T * A)
    b = XtXi * (A.T * Y)
    r = Y - A * b
    return b, sum(v * v for v in r), XtXi


out = []
# held: consump - 0.5 corpProf on 1, corpProfLag, wages.
b, _, _ = ols([f(r, 'consump') - mp.mpf('0.5') * f(r, 'corpProf') for r in rows],
              [[1, f(r, 'corpProfLag'), f(r, 'wages')] for r in rows])
for nm, v in zip(['A0', 'A2', 'A3'], b):
    out.append('held %s %s' % (nm, mp.nstr(v, 25)))
# lr
bc, sc, Xc = ols([f(r, 'consump') for r in rows], [[1, f(r, 'corpProf'), f(r, 'corpProfLag'), f(r, 'wages')] for r in rows])
bi, si, _ = ols([f(r, 'invest') for r in rows], [[1, f(r, 'corpProf'), f(r, 'corpProfLag'), f(r, 'capitalLag')] for r in rows])
q = (mp.sqrt(2) * mp.erfinv(mp.mpf('0.95'))) ** 2
n = 21
for case, m, p in (('alone', 1, 4), ('beside', 2, 8)):
    half = mp.sqrt(sc * m * q / (n - p) * Xc[0, 0])
    out.append('lr_%s lower %s' % (case, mp.nstr(bc[0] - half, 25)))
    out.append('lr_%s upper %s' % (case, mp.nstr(bc[0] + half, 25)))
open(os.path.join(here, 'restrict_clparms_reference.txt'), 'w').write('\n'.join(out) + '\n')
