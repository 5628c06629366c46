#!/usr/bin/python3
# Exact instrumental-variables solutions of the fits of iv_lre_test.cpp, by
# 60-digit arithmetic (mpmath) on the same double data the command reads,
# for instrument sets whose cross-products are badly conditioned:
#   grunfeld5  firm 5 of grunfeld.csv: inv = a + b value + c capital,
#              instruments 1, log(value), log(capital), year
#   sys45      firms 4 and 5 side by side (grunfeld45.csv, written here):
#              inv4 and inv5 on their own value and capital, instruments
#              1, lv4, lc4, lv5, lc5, year (one list for both)
#   longley    employed = b0 + b1 gnp + b2 unemployed + b3 armedForces,
#              instruments 1, deflator, armedForces, population, year
#   poly5      NIST's Wampler4 data: y = b0 + b1 x + b2 x^2 + b3 x^3,
#              instruments 1, x, x^2, x^3, x^4, x^5
# For every case: 2SLS, b = (X'P X)^-1 X'P y with P the projection on the
# instruments; GMM with V = sum_t (r_t r_t') (x) (z_t z_t') at the 2SLS
# residuals; for the system also 3SLS, S from the 2SLS residuals (both
# equations have three parameters, so the divisor of S cancels).
# The logarithms are those of the C library in double, as the program
# computes them (Python's math.log is the same function).
# Output: iv_lre_reference.txt, "case method parameter value" lines.
# Run: python3 make_iv_lre_reference.py (from this directory).
import csv, math, os
import mpmath as mp

mp.mp.dps = 60
here = os.path.dirname(os.path.abspath(__file__))
shared = os.path.join(here, '..', '..', '..', 'examples', 'data')
if not os.path.exists(os.path.join(shared, 'grunfeld.csv')):
    shared = '/work/shared/data'


def read_csv(path):
    with open(path) as f:
        rows = list(csv.DictReader(f))
    return rows


def f(v):
    return mp.mpf(float(v))


def solve(A, b):
    return mp.lu_solve(A, b)


def t(M):
    return M.T


def iv_system(ys, Xs, Z, S=None, V=None):
    """The estimates of a system of equations e: y_e = X_e b_e with common
    instruments Z (n x k): 2SLS/3SLS with weight S^-1 (x) (Z'Z)^-1, or GMM
    with weight V^-1 over the moments (e, i) in equation-major order."""
    m = len(ys)
    n, k = Z.rows, Z.cols
    ps = [X.cols for X in Xs]
    p = sum(ps)
    off = [sum(ps[:e]) for e in range(m)]
    # Moments' derivatives G (m k x p) and values at b = 0: g0 = Z'y.
    G = mp.zeros(m * k, p)
    g0 = mp.zeros(m * k, 1)
    for e in range(m):
        ZX = t(Z) * Xs[e]
        Zy = t(Z) * ys[e]
        for i in range(k):
            g0[e * k + i] = Zy[i]
            for a in range(ps[e]):
                G[e * k + i, off[e] + a] = ZX[i, a]
    if V is None:
        ZZinv = mp.inverse(t(Z) * Z)
        Sinv = mp.inverse(S) if S is not None else mp.eye(m)
        W = mp.zeros(m * k, m * k)
        for e in range(m):
            for d in range(m):
                for i in range(k):
                    for j in range(k):
                        W[e * k + i, d * k + j] = Sinv[e, d] * ZZinv[i, j]
    else:
        W = mp.inverse(V)
    b = solve(t(G) * W * G, t(G) * W * g0)
    return [b[off[e]:off[e] + ps[e]] if False else mp.matrix([b[off[e] + a] for a in range(ps[e])]) for e in range(m)]


def resid(ys, Xs, bs):
    return [ys[e] - Xs[e] * bs[e] for e in range(len(ys))]


def moment_cov(rs, Z):
    m = len(rs)
    n, k = Z.rows, Z.cols
    V = mp.zeros(m * k, m * k)
    for tt in range(n):
        u = [rs[e][tt] * Z[tt, i] for e in range(m) for i in range(k)]
        for a in range(m * k):
            for c in range(m * k):
                V[a, c] += u[a] * u[c]
    return V


def col(vals):
    return mp.matrix([[v] for v in vals])


def mat(rows):
    return mp.matrix(rows)


def run_case(name, ys, Xs, Z, names, out, system=False):
    b2 = iv_system(ys, Xs, Z)
    r2 = resid(ys, Xs, b2)
    results = [('2SLS', b2)]
    if system:
        m = len(ys)
        S = mp.matrix(m, m)
        for e in range(m):
            for d in range(m):
                S[e, d] = sum(r2[e][tt] * r2[d][tt] for tt in range(Z.rows))
        results.append(('3SLS', iv_system(ys, Xs, Z, S=S)))
    results.append(('GMM', iv_system(ys, Xs, Z, V=moment_cov(r2, Z))))
    for method, bs in results:
        flat = [v for b in bs for v in b]
        for nm, v in zip(names, flat):
            out.append('%s %s %s %s' % (name, method, nm, mp.nstr(v, 30)))


def main():
    out = []
    g = read_csv(os.path.join(shared, 'grunfeld.csv'))
    firm = {fm: [r for r in g if r['firm'] == str(fm)] for fm in (4, 5)}
    # grunfeld5
    rows = firm[5]
    y = col([f(r['inv']) for r in rows])
    X = mat([[1, f(r['value']), f(r['capital'])] for r in rows])
    Z = mat([[1, mp.mpf(math.log(float(r['value']))), mp.mpf(math.log(float(r['capital']))), f(r['year'])] for r in rows])
    run_case('grunfeld5', [y], [X], Z, ['A', 'B', 'C'], out)
    # The moment covariance at the GMM estimates (what OUTV= writes, up to
    # the divisor) and GMM weighted by its inverse (what that set gives
    # back as VDATA=).
    b2 = iv_system([y], [X], Z)
    bg = iv_system([y], [X], Z, V=moment_cov(resid([y], [X], b2), Z))
    Vg = moment_cov(resid([y], [X], bg), Z)
    for i in range(Z.cols):
        for j in range(i + 1):
            out.append('grunfeld5 OUTV %d,%d %s' % (i, j, mp.nstr(Vg[i, j], 30)))
    for nm, v in zip(['A', 'B', 'C'], iv_system([y], [X], Z, V=Vg)[0]):
        out.append('grunfeld5 VDATA %s %s' % (nm, mp.nstr(v, 30)))
    # sys45: the two firms' columns side by side, by year.
    with open(os.path.join(here, 'grunfeld45.csv'), 'w') as fo:
        fo.write('year,inv4,value4,capital4,inv5,value5,capital5\n')
        for r4, r5 in zip(firm[4], firm[5]):
            assert r4['year'] == r5['year']
            fo.write(','.join([r4['year'], r4['inv'], r4['value'], r4['capital'], r5['inv'], r5['value'], r5['capital']]) + '\n')
    ys = [col([f(r['inv']) for r in firm[e]]) for e in (4, 5)]
    Xs = [mat([[1, f(r['value']), f(r['capital'])] for r in firm[e]]) for e in (4, 5)]
    Z = mat([[1, mp.mpf(math.log(float(r4['value']))), mp.mpf(math.log(float(r4['capital']))),
              mp.mpf(math.log(float(r5['value']))), mp.mpf(math.log(float(r5['capital']))), f(r4['year'])]
             for r4, r5 in zip(firm[4], firm[5])])
    run_case('sys45', ys, Xs, Z, ['A0', 'A1', 'A2', 'B0', 'B1', 'B2'], out, system=True)
    # longley
    lo = read_csv(os.path.join(shared, 'longley.csv'))
    y = col([f(r['employed']) for r in lo])
    X = mat([[1, f(r['gnp']), f(r['unemployed']), f(r['armedForces'])] for r in lo])
    Z = mat([[1, f(r['deflator']), f(r['armedForces']), f(r['population']), f(r['year'])] for r in lo])
    run_case('longley', [y], [X], Z, ['B0', 'B1', 'B2', 'B3'], out)
    # poly5: Wampler4's data.
    lines = open(os.path.join(shared, 'nist-lls', 'Wampler4.dat')).read().splitlines()
    start = next(i for i, l in enumerate(lines) if l.startswith('Data:') and 'Response' not in l)
    data = [[float(v) for v in l.split()] for l in lines[start + 1:] if l.split()]
    with open(os.path.join(here, 'poly5.csv'), 'w') as fo:
        fo.write('x,y\n')
        for yy, xx in data:
            fo.write('%r,%r\n' % (xx, yy))
    y = col([mp.mpf(yy) for yy, xx in data])
    X = mat([[mp.mpf(xx) ** j for j in range(4)] for yy, xx in data])
    Z = mat([[mp.mpf(xx) ** j for j in range(6)] for yy, xx in data])
    run_case('poly5', [y], [X], Z, ['B0', 'B1', 'B2', 'B3'], out)
    with open(os.path.join(here, 'iv_lre_reference.txt'), 'w') as fo:
        fo.write('\n'.join(out) + '\n')


main()
