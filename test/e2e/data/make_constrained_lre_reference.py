#!/usr/bin/python3
# Exact solutions of the constrained linear fits of constrained_lre_test.cpp
# by 60-digit arithmetic (mpmath) on the same double data the command reads:
# NIST's Longley problem y = b0 + b1 x1 + ... + b6 x6
# (examples/data/nist-lls/Longley.dat), written here as longleygw.csv with
# two more columns: g = 1 for the first eight rows and 2 for the last
# eight, w = 1 + (row index mod 3), under
#   restrict: RESTRICT b3 = b4
#   wby:      RESTRICT b3 = b4, WEIGHT w, BY g
#   weighted: RESTRICT b3 = b4, WEIGHT w
#   bound:    RESTRICT b3 = b4 with the bound b1 >= 0 (active)
#   estby:    RESTRICT b3 = b4, BY g, and the ESTIMATE b3 + b6
# each solved from its Lagrange (KKT) system; the bound's multiplier is
# checked to have the sign that keeps it active, and each solution is
# checked against numpy's least squares on the reparametrised design.
# The standard errors are those of the restricted fit:
# s^2 [C - C R' (R C R')^-1 R C], C = (X'WX)^-1, s^2 = SSE / (n - free).
# Output: constrained_lre_reference.txt, "case group name value" lines
# (name b0..b6, se0..se6, est for the ESTIMATE; group 0 without BY).
import os
import mpmath as mp
import numpy as np

mp.mp.dps = 60
here = os.path.dirname(os.path.abspath(__file__))
dat = os.path.join(here, '..', '..', '..', 'examples', 'data', 'nist-lls', 'Longley.dat')

lines = open(dat).read().splitlines()
start = next(i for i, l in enumerate(lines) if l.startswith('Data:') and 'Response' not in l)
text = [l.split() for l in lines[start + 1:] if l.split()]
rows = []
for i, t in enumerate(text):
    rows.append(dict(y=t[0], x=t[1:], g=1 if i < 8 else 2, w=1 + i % 3))
with open(os.path.join(here, 'longleygw.csv'), 'w') as f:
    f.write('y,x1,x2,x3,x4,x5,x6,g,w\n')
    for r in rows:
        f.write(','.join([r['y']] + r['x'] + [str(r['g']), str(r['w'])]) + '\n')


def kkt(sub, weighted, R, q):
    n, m = 7, len(R)
    X = [[mp.mpf(1)] + [mp.mpf(v) for v in r['x']] for r in sub]
    y = [mp.mpf(r['y']) for r in sub]
    w = [mp.mpf(r['w'] if weighted else 1) for r in sub]
    A = mp.zeros(n + m, n + m)
    rhs = mp.zeros(n + m, 1)
    for xi, yi, wi in zip(X, y, w):
        for j in range(n):
            rhs[j] += wi * xi[j] * yi
            for k in range(n):
                A[j, k] += wi * xi[j] * xi[k]
    for i, (ri, qi) in enumerate(zip(R, q)):
        rhs[n + i] = mp.mpf(qi)
        for j in range(n):
            A[n + i, j] = A[j, n + i] = mp.mpf(ri[j])
    sol = mp.lu_solve(A, rhs)
    b = [sol[j] for j in range(n)]
    lam = [sol[n + i] for i in range(m)]
    C = mp.matrix([[A[j, k] for k in range(n)] for j in range(n)]) ** -1
    Rm = mp.matrix(R)
    RC = Rm * C
    V = C - RC.T * (RC * Rm.T) ** -1 * RC
    sse = sum(wi * (yi - sum(xi[j] * b[j] for j in range(n))) ** 2 for xi, yi, wi in zip(X, y, w))
    s2 = sse / (len(sub) - (n - m))
    se = [mp.sqrt(s2 * V[j, j]) if V[j, j] > mp.mpf('1e-40') else mp.mpf(0) for j in range(n)]
    # numpy on the reparametrised design (b3 = b4 one column; a bound held
    # at 0 drops its column)
    held = [j for ri in R for j in range(n) if sum(1 for v in ri if v) == 1 and ri[j]]
    cols = [[0], [1], [2], [3, 4], [5], [6]]
    cols = [c for c in cols if not (len(c) == 1 and c[0] in held)]
    Xa = np.array([[float(v) for v in xi] for xi in X])
    T = np.zeros((n, len(cols)))
    for k, c in enumerate(cols):
        for j in c:
            T[j, k] = 1
    sw = np.sqrt([float(v) for v in w])
    cz = np.linalg.lstsq((Xa @ T) * sw[:, None], np.array([float(v) for v in y]) * sw, rcond=None)[0]
    assert np.allclose(T @ cz, [float(v) for v in b], rtol=1e-6, atol=1e-9), (T @ cz, b)
    return b, lam, se


same = [[0, 0, 0, 1, -1, 0, 0]]
out = []


def emit(case, g, b, se):
    out.extend('%s %d b%d %s' % (case, g, j, mp.nstr(b[j], 25)) for j in range(7))
    out.extend('%s %d se%d %s' % (case, g, j, mp.nstr(se[j], 25)) for j in range(7))


b, _, se = kkt(rows, False, same, [0])
emit('restrict', 0, b, se)
b, _, se = kkt(rows, True, same, [0])
emit('weighted', 0, b, se)
for g in (1, 2):
    sub = [r for r in rows if r['g'] == g]
    b, _, se = kkt(sub, True, same, [0])
    emit('wby', g, b, se)
    b, _, se = kkt(sub, False, same, [0])
    emit('estby', g, b, se)
    out.append('estby %d est %s' % (g, mp.nstr(b[3] + b[6], 25)))
free, _, _ = kkt(rows, False, same, [0])
assert free[1] < 0, free
b, lam, se = kkt(rows, False, same + [[0, 1, 0, 0, 0, 0, 0]], [0, 0])
# grad f + R' lam = 0 with f = SSE / 2: lam < 0 for the row b1 means the
# objective falls as b1 falls, so the bound b1 >= 0 holds it.
assert lam[1] < 0, lam
emit('bound', 0, b, se)

with open(os.path.join(here, 'constrained_lre_reference.txt'), 'w') as f:
    f.write('\n'.join(out) + '\n')
