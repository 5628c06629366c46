#!/usr/bin/python3
# Constant-variance models of the variance stage on data in small units:
# hetvar.csv and Klein's consumption and investment columns, every value
# times 1e-6 (hetsmall.csv and kleinsmall.csv, written here). For a constant
# variance (H.y = s, the scale of NORMAL(s), or H.y = exp(s)) the stage's
# estimate is the mean squared residual SSE/n of the equation's least
# squares fit (its logarithm for exp(s)), and the equations' estimates are
# those of least squares. Exact values by 50-digit arithmetic (mpmath) on
# the double data the command reads.
# Output: varsmall_reference.txt, "case parameter value" lines.
# Run: python3 make_varsmall_reference.py (from this directory).
import csv, os
import mpmath as mp

mp.mp.dps = 50
here = os.path.dirname(os.path.abspath(__file__))
shared = os.path.join(here, '..', '..', '..', 'examples', 'data')


def scaled(src, dst, cols):
    rows = list(csv.DictReader(open(src)))
    out = []
    with open(os.path.join(here, dst), 'w') as f:
        f.write(','.join(cols) + '\n')
        for r in rows:
            vals = [None if r[c] == '.' else float(r[c]) * 1e-6 for c in cols]
            f.write(','.join('.' if v is None else repr(v) for v in vals) + '\n')
            out.append(vals)
    return out


def ols(y, X):
    keep = [i for i in range(len(y)) if y[i] is not None and all(v is not None for v in X[i])]
    Y = mp.matrix([[mp.mpf(y[i])] for i in keep])
    A = mp.matrix([[mp.mpf(v) for v in X[i]] for i in keep])
    b = mp.lu_solve(A.T * A, A.T * Y)
    r = Y - A * b
    sse = sum(v * v for v in r)
    return [b[j] for j in range(A.cols)], sse / len(keep)


lines = []
h = scaled(os.path.join(here, 'hetvar.csv'), 'hetsmall.csv', ['x', 'z', 'y'])
b, ms = ols([r[2] for r in h], [[1, r[0]] for r in h])
for nm, v in zip(['A', 'B'], b):
    lines.append('hetsmall %s %s' % (nm, mp.nstr(v, 25)))
lines.append('hetsmall S %s' % mp.nstr(ms, 25))
lines.append('hetsmall LOGS %s' % mp.nstr(mp.log(ms), 25))
k = scaled(os.path.join(shared, 'klein.csv'), 'kleinsmall.csv',
           ['consump', 'corpProf', 'corpProfLag', 'wages', 'invest', 'capitalLag'])
for eq, y, xs, names, s in (('consump', 0, (1, 2, 3), ['A0', 'A1', 'A2', 'A3'], 'S1'),
                            ('invest', 4, (1, 2, 5), ['B0', 'B1', 'B2', 'B3'], 'S2')):
    b, ms = ols([r[y] for r in k], [[1] + [r[c] for c in xs] for r in k])
    for nm, v in zip(names, b):
        lines.append('kleinsmall %s %s' % (nm, mp.nstr(v, 25)))
    lines.append('kleinsmall %s %s' % (s, mp.nstr(ms, 25)))
open(os.path.join(here, 'varsmall_reference.txt'), 'w').write('\n'.join(lines) + '\n')
