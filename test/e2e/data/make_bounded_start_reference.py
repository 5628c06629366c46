#!/usr/bin/python3
# Reference estimates of the bounded fits that start on, inside or just
# outside their bounds (bounded_start_test.cpp).
#   decay: y = a exp(-k t) on examples/data/decay.csv under the bound sets
#     both   k <= 0.39, a >= 5.02   (both bounds active at the solution)
#     kup    k <= 0.39              (k on its bound, a by least squares)
#     alow   a >= 5.02              (a on its bound, k by least squares)
#     loose  k <= 0.5, a >= 4       (no bound active)
#   by an independent bounded least-squares solver
#   (scipy.optimize.least_squares, trust-region reflective), each checked
#   against the closed form on its active bounds (a one-parameter least
#   squares with the other held) and against the free fit.
#   klein: consump = a0 + a1 corpProf + a2 corpProfLag + a3 wages on
#     examples/data/klein.csv (rows with all four values) with a3 <= 0.75,
#     a linear problem: scipy.optimize.lsq_linear (bounded variables),
#     checked against ordinary least squares of consump - 0.75 wages.
# Writes bounded_start_reference.txt next to this script: case parameter
# estimate.
import csv, os
import numpy as np
from scipy.optimize import least_squares, lsq_linear, minimize_scalar

here = os.path.dirname(os.path.abspath(__file__))
data = os.path.join(here, '..', '..', '..', 'examples', 'data')

rows = list(csv.DictReader(open(os.path.join(data, 'decay.csv'))))
t = np.array([float(r['t']) for r in rows])
y = np.array([float(r['y']) for r in rows])


def resid(p):
    return y - p[0] * np.exp(-p[1] * t)


def jac(p):
    e = np.exp(-p[1] * t)
    return np.column_stack([-e, p[0] * t * e])


free = least_squares(resid, [5.0, 0.4], jac=jac, xtol=1e-15, ftol=1e-15, gtol=1e-15).x
out = []
sets = {
    'both': ([5.02, -np.inf], [np.inf, 0.39]),
    'kup': ([-np.inf, -np.inf], [np.inf, 0.39]),
    'alow': ([5.02, -np.inf], [np.inf, np.inf]),
    'loose': ([4.0, -np.inf], [np.inf, 0.5]),
}
for name, (lo, hi) in sets.items():
    start = np.clip([4.5, 0.3], lo, hi)
    r = least_squares(resid, start, jac=jac, bounds=(lo, hi), method='trf', xtol=1e-15, ftol=1e-15, gtol=1e-15)
    assert r.success, r.message
    p = r.x
    # closed form on the active bounds
    if name == 'both':
        want = np.array([5.02, 0.39])
    elif name == 'kup':
        e = np.exp(-0.39 * t)
        want = np.array([e @ y / (e @ e), 0.39])
    elif name == 'alow':
        k = minimize_scalar(lambda k: np.sum((y - 5.02 * np.exp(-k * t)) ** 2), bounds=(0.3, 0.5),
                            method='bounded', options={'xatol': 1e-14}).x
        # one Newton refinement of the normal equation in k
        for _ in range(5):
            e = np.exp(-k * t)
            r1 = y - 5.02 * e
            g = np.sum(r1 * 5.02 * t * e)
            h = np.sum((5.02 * t * e) ** 2) - np.sum(r1 * 5.02 * t * t * e)
            k -= g / h
        want = np.array([5.02, k])
    else:
        want = free
    assert np.allclose(p, want, rtol=1e-9, atol=0), (name, p, want)
    out += [(name, 'A', want[0]), (name, 'K', want[1])]

# The free fit must violate every bound of 'both' (so both are active).
assert free[0] < 5.02 and free[1] > 0.39, free

krows = [r for r in csv.DictReader(open(os.path.join(data, 'klein.csv')))]
need = ['consump', 'corpProf', 'corpProfLag', 'wages']
X, Y = [], []
for r in krows:
    if all(r.get(c, '') not in ('', '.') for c in need):
        X.append([1.0, float(r['corpProf']), float(r['corpProfLag']), float(r['wages'])])
        Y.append(float(r['consump']))
X = np.array(X)
Y = np.array(Y)
ols = np.linalg.lstsq(X, Y, rcond=None)[0]
assert ols[3] > 0.75, ols
r = lsq_linear(X, Y, bounds=([-np.inf] * 3 + [-np.inf], [np.inf] * 3 + [0.75]), method='bvls', tol=1e-15)
held = np.linalg.lstsq(X[:, :3], Y - 0.75 * X[:, 3], rcond=None)[0]
want = np.append(held, 0.75)
assert np.allclose(r.x, want, rtol=1e-10, atol=1e-12), (r.x, want)
out += [('klein', 'A%d' % j, want[j]) for j in range(4)]

with open(os.path.join(here, 'bounded_start_reference.txt'), 'w') as f:
    f.write('# case parameter estimate (make_bounded_start_reference.py)\n')
    for c, n, v in out:
        f.write('%s %s %.17g\n' % (c, n, v))
