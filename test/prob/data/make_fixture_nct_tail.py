#!/usr/bin/python3
"""Reference values of the noncentral t distribution function where the
noncentrality is far below zero (delta from -21 to -40), so that for
x < 0 the upper tail P(T > x) is small and P(T <= x) lies next to 1.

Made once with Debian's python3-mpmath (40 significant digits):
    /usr/bin/python3 test/prob/data/make_fixture_nct_tail.py > test/prob/data/nct_tail_reference.csv
Both tails are integrals over the chi-square mixture in s = sqrt(u), u the
gamma(nu/2) variable: P(T <= x) = E[Phi(c s - delta)] and P(T > x) =
E[Phi(delta - c s)] with c = x sqrt(2 / nu), each integrated on its own
(Gauss-Legendre panels over the range that holds its mass), so the small
tail is not a difference of two numbers next to 1. Each pair is checked
to add up to 1.

Columns: function, four arguments (the fourth unused, 0), reference value.
  nct_cdf(x, nu, delta)     P(T <= x)
  nct_upper(x, nu, delta)   P(T > x)
"""
import sys
import mpmath as mp

mp.mp.dps = 40
out = sys.stdout


def emit(name, args, value):
    args = list(args) + [0] * (4 - len(args))
    out.write(name + "," + ",".join(repr(float(a)) for a in args) + "," +
              mp.nstr(value, 20, min_fixed=-1, max_fixed=-1) + "\n")


def integrate_s(g, N=160):
    """Integral over s in [0, inf) of a smooth positive g: Gauss-Legendre on
    equal panels across the range where log g is within 100 of its largest
    value on a log grid, plus a geometric ladder near 0."""
    grid = [mp.mpf(10) ** (k / mp.mpf(40)) for k in range(-600, 121)]
    lv = []
    for s in grid:
        v = g(s)
        lv.append(mp.log(v) if v > 0 else mp.mpf(-10) ** 12)
    m = max(lv)
    idx = [i for i, v in enumerate(lv) if v > m - 100]
    lo = mp.mpf(0) if idx[0] == 0 else grid[idx[0] - 1]
    hi = grid[min(idx[-1] + 1, len(grid) - 1)]
    pts = {lo, hi}
    for k in range(1, N):
        pts.add(lo + (hi - lo) * k / N)
    s = max(lo, mp.mpf(10) ** -15)
    while s < hi:
        pts.add(s)
        s *= mp.mpf(10) ** (mp.mpf(1) / 20)
    pts = sorted(p for p in pts if lo <= p <= hi)
    return mp.fsum(mp.quad(g, [a, b], method="gauss-legendre") for a, b in zip(pts[:-1], pts[1:]))


def nct_tails(x, nu, d):
    x = mp.mpf(x); nu = mp.mpf(nu); d = mp.mpf(d)
    h = nu / 2
    lg = mp.loggamma(h)
    c = x * mp.sqrt(2 / nu)

    def w(s):
        return 2 * mp.exp((2 * h - 1) * mp.log(s) - s * s - lg)

    lo = integrate_s(lambda s: mp.ncdf(c * s - d) * w(s))
    up = integrate_s(lambda s: mp.ncdf(d - c * s) * w(s))
    return lo, up


out.write("func,a1,a2,a3,a4,value\n")
for d in [-21, -25, -30, -35, -40]:
    for nu in [1, 2, 5, 12.5]:
        for x in [-30, -5, -1, 0.5, 3]:
            lo, up = nct_tails(x, nu, d)
            if abs(lo + up - 1) > mp.mpf(10) ** -30:
                raise RuntimeError("tails do not add up at %s %s %s" % (x, nu, d))
            emit("nct_cdf", [x, nu, d], lo)
            emit("nct_upper", [x, nu, d], up)
