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
# and the NIST problems that are defined by a formula, written from it:
#   wampler1.csv  x = 0..20, y = 1 + x + x^2 + ... + x^5 (exact fit)
#   wampler2.csv  x = 0..20, y = 1 + 0.1 x + ... + 0.00001 x^5, exact decimals
#   noint1.csv    NoInt1: x = 60..70, y = x + 70, fitted as y = b0 x
#   noint2.csv    NoInt2: x = 4, 5, 6, y = 3, 4, 4, fitted as y = b0 x
# and near5: wide5 by a model not linear in its last parameter (below).
# Output: linear_lre_reference.txt, "case parameter value" lines, and
# linear_lre_se_reference.txt, "case parameter stderr" lines: the exact
# standard errors s^2 (X'X)^-1 of the linear cases whose residuals are not
# all zero (checked against NIST's certified ones where NIST gives them).
# Run: python3 make_linear_lre_reference.py (from this directory).
import math, os
from fractions import Fraction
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
            cert['sd%d' % int(t[0][1:])] = mp.mpf(t[2])
    return cols, rows, cert

def sds(cert):
    return {'b%s' % k[2:]: v for k, v in cert.items() if k.startswith('sd')}

def solve(X, y):
    A = mp.matrix([[mp.mpf(v) for v in r] for r in X])
    b = mp.matrix([mp.mpf(v) for v in y])
    return mp.lu_solve(A.T * A, A.T * b)

se_out = []
def stderr(name, X, y, cert_sd=None):
    A = mp.matrix([[mp.mpf(v) for v in r] for r in X])
    b = mp.matrix([mp.mpf(v) for v in y])
    C = (A.T * A) ** -1
    sol = C * (A.T * b)
    r = b - A * sol
    s2 = sum(v ** 2 for v in r) / (len(X) - len(X[0]))
    for j in range(len(X[0])):
        se = mp.sqrt(s2 * C[j, j])
        if cert_sd is not None:
            assert abs(se - cert_sd['b%d' % j]) <= mp.mpf('1e-13') * cert_sd['b%d' % j], (name, j, se)
        se_out.append('%s b%d %s' % (name, j, mp.nstr(se, 25)))

out = []
def case(name, X, y, cert=None):
    sol = solve(X, y)
    for j in range(len(sol)):
        if cert is not None and 'b%d' % j in cert:
            assert abs(sol[j] - cert['b%d' % j]) <= mp.mpf('1e-13') * abs(cert['b%d' % j]), (name, j)
        out.append('%s b%d %s' % (name, j, mp.nstr(sol[j], 25)))

cols, rows, cert = read_dat('Norris')
case('norris', [[1.0, r[1]] for r in rows], [r[0] for r in rows], cert)
stderr('norris', [[1.0, r[1]] for r in rows], [r[0] for r in rows], sds(cert))
cols, rows, cert = read_dat('Longley')
case('longley', [[1.0] + r[1:] for r in rows], [r[0] for r in rows], cert)
stderr('longley', [[1.0] + r[1:] for r in rows], [r[0] for r in rows], sds(cert))
cols, rows, cert = read_dat('Wampler4')
xs = [r[1] for r in rows]
case('wampler4', [[x ** k for k in range(6)] for x in xs], [r[0] for r in rows], cert)
stderr('wampler4', [[x ** k for k in range(6)] for x in xs], [r[0] for r in rows], sds(cert))

poly = [sum(x ** k for k in range(6)) for x in xs]
wide = [p + 100.0 * (r[0] - p) for p, r in zip(poly, rows)]
with open(os.path.join(here, 'wide5.csv'), 'w') as f:
    f.write('x,y\n' + ''.join('%d,%d\n' % (x, v) for x, v in zip(xs, wide)))
case('wide5', [[x ** k for k in range(6)] for x in xs], wide)
stderr('wide5', [[x ** k for k in range(6)] for x in xs], wide)

x6 = [float(i) for i in range(31)]
y6 = [float(round(1e6 * math.sin(i))) for i in range(31)]
with open(os.path.join(here, 'sine6.csv'), 'w') as f:
    f.write('x,y\n' + ''.join('%d,%d\n' % (x, v) for x, v in zip(x6, y6)))
case('sine6', [[x ** k for k in range(7)] for x in x6], y6)
stderr('sine6', [[x ** k for k in range(7)] for x in x6], y6)

xw = list(range(21))
y1 = [sum(x ** k for k in range(6)) for x in xw]
with open(os.path.join(here, 'wampler1.csv'), 'w') as f:
    f.write('x,y\n' + ''.join('%d,%d\n' % (x, v) for x, v in zip(xw, y1)))
case('wampler1', [[float(x) ** k for k in range(6)] for x in xw], [float(v) for v in y1],
     {'b%d' % k: mp.mpf(1) for k in range(6)})

# y * 10^5 is an integer: the exact decimal text of y.
y2 = [sum(10 ** (5 - k) * x ** k for k in range(6)) for x in xw]
y2 = ['%d.%05d' % divmod(v, 10 ** 5) for v in y2]
with open(os.path.join(here, 'wampler2.csv'), 'w') as f:
    f.write('x,y\n' + ''.join('%d,%s\n' % (x, v) for x, v in zip(xw, y2)))
case('wampler2', [[float(x) ** k for k in range(6)] for x in xw], [float(v) for v in y2],
     {'b%d' % k: mp.mpf(10) ** -k for k in range(6)})

n1 = [(float(x), float(x + 70)) for x in range(60, 71)]
n2 = [(4.0, 3.0), (5.0, 4.0), (6.0, 4.0)]
for name, rows in (('noint1', n1), ('noint2', n2)):
    with open(os.path.join(here, name + '.csv'), 'w') as f:
        f.write('x,y\n' + ''.join('%d,%d\n' % r for r in rows))
case('noint1', [[x] for x, _ in n1], [y for _, y in n1], {'b0': mp.mpf('2.07438016528926')})
case('noint2', [[x] for x, _ in n2], [y for _, y in n2], {'b0': mp.mpf('0.727272727272727')})
# NIST's certified standard deviations of NoInt1 and NoInt2 (15 digits)
stderr('noint1', [[x] for x, _ in n1], [y for _, y in n1], {'b0': mp.mpf('1.65289256198347E-02')})
stderr('noint2', [[x] for x, _ in n2], [y for _, y in n2], {'b0': mp.mpf('4.20827318078432E-02')})

# Not linear in b5: wide5 fitted as y = b0 + ... + b4 x^4 + b5 x^5 (1 + 1e-6 b5),
# solved by Gauss-Newton steps in 60 digits from the linear solution.
xs5 = [mp.mpf(x) for x in xs]
def near_rows(b):
    J = [[x ** k for k in range(5)] + [x ** 5 * (1 + 2 * mp.mpf('1e-6') * b[5])] for x in xs5]
    r = [mp.mpf(y) - (sum(b[k] * x ** k for k in range(5)) + b[5] * x ** 5 * (1 + mp.mpf('1e-6') * b[5]))
         for x, y in zip(xs5, wide)]
    return mp.matrix(J), mp.matrix(r)
b = list(solve([[x ** k for k in range(6)] for x in xs], wide))
for it in range(100):
    J, r = near_rows(b)
    d = mp.lu_solve(J.T * J, J.T * r)
    b = [b[k] + d[k] for k in range(6)]
    if max(abs(d[k]) / abs(b[k]) for k in range(6)) < mp.mpf('1e-50'):
        break
else:
    raise SystemExit('near5 did not converge')
for j in range(6):
    out.append('near5 b%d %s' % (j, mp.nstr(b[j], 25)))

with open(os.path.join(here, 'linear_lre_reference.txt'), 'w') as f:
    f.write('\n'.join(out) + '\n')
with open(os.path.join(here, 'linear_lre_se_reference.txt'), 'w') as f:
    f.write('\n'.join(se_out) + '\n')
