#!/usr/bin/python3
# References of test_inforce_test.cpp, by 50-digit arithmetic (mpmath) on
# Klein's consumption equation (klein.csv, the 21 rows with the lagged
# profits), consump = a0 + a1 corpProf + a2 corpProfLag + a3 wages, with a3
# held at 0.75 (an active bound a3 <= 0.75, or RESTRICT a3 = 0.75): the
# statistics of a1 = a2 on the three parameters left free. With SSE_u and
# SSE_r the sums of squares without and with a1 = a2 (n = 21, 3 free):
#   Wald = LR = (SSE_r - SSE_u) (n - 3) / SSE_u
#   LM        = n (SSE_r - SSE_u) / SSE_r
# each on one degree of freedom (p-values from the chi-square(1) law).
# Output: test_inforce_reference.txt, "statistic value" lines.
# Run: python3 make_test_inforce_reference.py (from this directory).
import csv, os
import mpmath as mp

mp.mp.dps = 50
here = os.path.dirname(os.path.abspath(__file__))
rows = [r for r in csv.DictReader(open(os.path.join(here, '..', '..', '..', 'examples', 'data', 'klein.csv')))
        if r['corpProfLag'] != '.']
f = lambda r, c: mp.mpf(float(r[c]))
y = mp.matrix([[f(r, 'consump') - mp.mpf('0.75') * f(r, 'wages')] for r in rows])


def sse(X):
    A = mp.matrix(X)
    b = mp.lu_solve(A.T * A, A.T * y)
    r = y - A * b
    return sum(v * v for v in r)


n = len(rows)
su = sse([[1, f(r, 'corpProf'), f(r, 'corpProfLag')] for r in rows])
sr = sse([[1, f(r, 'corpProf') + f(r, 'corpProfLag')] for r in rows])
wald = (sr - su) * (n - 3) / su
lm = n * (sr - su) / sr
p = lambda x: mp.erfc(mp.sqrt(x / 2))  # chi-square(1) upper tail
out = ['wald %s' % mp.nstr(wald, 25), 'wald_p %s' % mp.nstr(p(wald), 25),
       'lm %s' % mp.nstr(lm, 25), 'lm_p %s' % mp.nstr(p(lm), 25)]
open(os.path.join(here, 'test_inforce_reference.txt'), 'w').write('\n'.join(out) + '\n')
