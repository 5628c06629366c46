#!/usr/bin/python3
# Exact least-squares solutions of the linear fits of linear_lre_test.cpp,
# by 60-digit arithmetic (mpmath) on the same double data the command reads:
# the NIST linear problems Norris, Longley and Wampler4 (their certified
# values are checked against these) and two polynomial designs of our own,
# whose CSV files this script also writes:
#   wide5.csv   x = 0..20, y = 1 + x + ... + x^5 plus 100 times the
#               deviations of Wampler4 from that polynomial (the residuals
#               dwarf the fit: the hardest case for the normal equations)
#   sine6.csv   x = 0..30, y = round(1e6 sin(x)), a degree-6 polynomial
# Output: linear_lre_reference.txt, "case parameter value" lines.
# Run: /usr/bin/python3 make_linear_lre_reference.py (from this directory).
import math, os
import mpmath as mp

mp.mp.dps = 60
here = os.path.dirname(os.path.abspath(__file__))
nist = os.path.join(here, '..', '..', '..', 'examples', 'data', 'nist-lls')

def read_dat(name):
    lines = open(os.path.join(nist, name + '.dat')).read().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith('Data:') and 'Response' not in l)
    cols = lines[start].split()[1:]
    rows = [[float(v) for v in l.split()] for l in lines[start + 1:] if l.split()]
    cert = {}
    for l in lines[:start]:
        t = l.split()
        if len(t) >= 3 and t[0].startswith('B') and t[0][1:].isdigit():
            cert['b%d' % int(t[0][1:])] = mp.mpf(t[1])
    return cols, rows, cert

def solve(X, y):
    A = mp.matrix([[mp.mpf(v) for v in r] for r in X])
    b = mp.matrix([mp.mpf(v) for v in y])
    return mp.lu_solve(A.T * A, A.T * b)

out = []
def case(name, X, y, cert=None):
    sol = solve(X, y)
    for j in range(len(sol)):
        if cert is not None:
            assert abs(sol[j] - cert['b%d' % j]) <= mp.mpf('1e-13') * abs(cert['b%d' % j]), (name, j)
        out.append('%s b%d %s' % (name, j, mp.nstr(sol[j], 25)))

cols, rows, cert = read_dat('Norris')
case('norris', [[1.0, r[1]] for r in rows], [r[0] for r in rows], cert)
cols, rows, cert = read_dat('Longley')
case('longley', [[1.0] + r[1:] for r in rows], [r[0] for r in rows], cert)
cols, rows, cert = read_dat('Wampler4')
xs = [r[1] for r in rows]
case('wampler4', [[x ** k for k in range(6)] for x in xs], [r[0] for r in rows], cert)

poly = [sum(x ** k for k in range(6)) for x in xs]
wide = [p + 100.0 * (r[0] - p) for p, r in zip(poly, rows)]
with open(os.path.join(here, 'wide5.csv'), 'w') as f:
    f.write('x,y\n' + ''.join('%d,%d\n' % (x, v) for x, v in zip(xs, wide)))
case('wide5', [[x ** k for k in range(6)] for x in xs], wide)

x6 = [float(i) for i in range(31)]
y6 = [float(round(1e6 * math.sin(i))) for i in range(31)]
with open(os.path.join(here, 'sine6.csv'), 'w') as f:
    f.write('x,y\n' + ''.join('%d,%d\n' % (x, v) for x, v in zip(x6, y6)))
case('sine6', [[x ** k for k in range(7)] for x in x6], y6)

with open(os.path.join(here, 'linear_lre_reference.txt'), 'w') as f:
    f.write('\n'.join(out) + '\n')
