#!/usr/bin/python3
"""Reference values at the hard inputs of the probability functions: far
tails, tiny and huge shapes and degrees of freedom, and the points where a
complement must not be formed as a rounded 1 - x.

Made once with Debian's python3-mpmath (40 significant digits or more):
    /usr/bin/python3 test/prob/data/make_fixture_prob_tails.py > test/prob/data/prob_tails_reference.csv
(about 15 minutes; "nct" or "rest" as an argument makes only that part,
the header line either way).
Every value comes from a definition evaluated in multiple precision, not
from the code under test.

Columns: function, four arguments (unused ones 0), reference value.
  nct_cdf(x, nu, delta)        P(T <= x), noncentral t
  nct_logq(x, nu, delta)       log P(T > x)
  nct_logp(x, nu, delta)       log P(T <= x)
  nct_quantile_p(p, nu, delta) x with P(T <= x) = p
  betainc_logp(x, a, b)        log I_x(a, b)
  f_upper(F, df1, df2)         P(F(df1, df2) > F)
  prob_t2(t2, df)              P(|T| >= |t|) with t2 = t^2
  gamma_q(x, a)                Q(a, x), regularised upper incomplete gamma
  gamma_logp(x, a)             log P(a, x)
  t_quantile(p, df)            t with P(T(df) <= t) = p
  chisq_quantile(p, df)        x with P(chi-square(df) <= x) = p
  log_gamma_frac(a, n)         log Gamma(a) - n, n its integer part (a double
                               cannot hold the digits of log Gamma(1e6))
"""
import sys
import mpmath as mp

mp.mp.dps = 40
out = sys.stdout


def emit(name, args, value):
    args = list(args) + [0] * (4 - len(args))
    out.write(name + "," + ",".join(repr(float(a)) for a in args) + "," +
              mp.nstr(value, 20, min_fixed=-1, max_fixed=-1) + "\n")
    out.flush()


def integrate_s(g, N=120):
    """Integral over s in [0, inf) of a smooth positive g: Gauss-Legendre on
    panels covering where log g is within 90 of its largest value on a log
    grid (equal panels across that range plus a geometric ladder)."""
    grid = [mp.mpf(10) ** (k / mp.mpf(20)) for k in range(-400, 81)]
    lv = []
    for s in grid:
        v = g(s)
        lv.append(mp.log(v) if v > 0 else mp.mpf(-10) ** 12)
    m = max(lv)
    idx = [i for i, v in enumerate(lv) if v > m - 90]
    lo = mp.mpf(0) if idx[0] == 0 else grid[idx[0] - 1]
    hi = grid[min(idx[-1] + 1, len(grid) - 1)]
    pts = {lo, hi}
    for k in range(1, N):
        pts.add(lo + (hi - lo) * k / N)
    s = max(lo, mp.mpf(10) ** -20)
    while s < hi:
        pts.add(s)
        s *= mp.mpf(10) ** (mp.mpf(1) / 10)
    pts = sorted(p for p in pts if lo <= p <= hi)
    return mp.fsum(mp.quad(g, [a, b], method="gauss-legendre") for a, b in zip(pts[:-1], pts[1:]))


def nct_parts(x, nu, d):
    """P(T <= x) and P(T > x) as integrals over s = sqrt(u), u the gamma(nu/2)
    variable of the chi-square mixture: T <= x iff Z <= x s sqrt(2/nu) - d."""
    x = mp.mpf(x); nu = mp.mpf(nu); d = mp.mpf(d)
    h = nu / 2
    lg = mp.loggamma(h)
    c = x * mp.sqrt(2 / nu)

    def w(s):
        return 2 * mp.exp((2 * h - 1) * mp.log(s) - s * s - lg)

    lo = integrate_s(lambda s: mp.ncdf(c * s - d) * w(s))
    up = integrate_s(lambda s: mp.ncdf(-(c * s - d)) * w(s))
    return lo, up


def solve_increasing(f, lo, hi):
    """Root of an increasing function by bisection on a bracket widened
    until it holds the root (the functions here are monotone)."""
    lo = mp.mpf(lo); hi = mp.mpf(hi)
    while f(lo) > 0:
        lo -= 2 * (hi - lo)
    while f(hi) < 0:
        hi += 2 * (hi - lo)
    for _ in range(200):
        mid = (lo + hi) / 2
        if f(mid) > 0:
            hi = mid
        else:
            lo = mid
        if hi - lo <= abs(mid) * mp.mpf(10) ** -25:
            break
    return (lo + hi) / 2


def betainc(x, a, b):
    return mp.betainc(mp.mpf(a), mp.mpf(b), 0, mp.mpf(x), regularized=True)


def betainc_by_integral(x, a, b):
    """I_x(a, b) for huge shapes (where the hypergeometric series of mpmath
    does not converge): the beta density integrated over panels of a tenth
    of a standard deviation from 60 deviations below the mean up to x."""
    x = mp.mpf(x); a = mp.mpf(a); b = mp.mpf(b)
    lb = mp.loggamma(a) + mp.loggamma(b) - mp.loggamma(a + b)
    f = lambda t: mp.exp((a - 1) * mp.log(t) + (b - 1) * mp.log1p(-t) - lb)
    m = a / (a + b)
    sd = mp.sqrt(a * b / ((a + b) ** 2 * (a + b + 1)))
    lo = max(m - 60 * sd, mp.mpf(0))
    n = int(mp.ceil((x - lo) / (sd / 10)))
    pts = [lo + (x - lo) * k / n for k in range(n + 1)]
    return mp.fsum(mp.quad(f, [u, v], method="gauss-legendre") for u, v in zip(pts[:-1], pts[1:]))


def gamma_p_by_integral(x, a):
    """P(a, x) for huge shapes (where the series of mpmath does not converge):
    the gamma density integrated over panels of a tenth of a standard
    deviation from 60 deviations below the mean up to x."""
    x = mp.mpf(x); a = mp.mpf(a)
    lg = mp.loggamma(a)
    f = lambda t: mp.exp((a - 1) * mp.log(t) - t - lg)
    sd = mp.sqrt(a)
    lo = max(a - 60 * sd, mp.mpf(0))
    n = int(mp.ceil((x - lo) / (sd / 10)))
    pts = [lo + (x - lo) * k / n for k in range(n + 1)]
    return mp.fsum(mp.quad(f, [u, v], method="gauss-legendre") for u, v in zip(pts[:-1], pts[1:]))


def betainc_upper(x, a, b):
    return mp.betainc(mp.mpf(a), mp.mpf(b), mp.mpf(x), 1, regularized=True)


out.write("func,a1,a2,a3,a4,value\n")
parts = sys.argv[1:] or ["nct", "rest"]


def part_nct():
    nct_points = [(-50, 1, 0.5), (-20, 1, 0.5), (-5, 1, 1), (10, 1e4, 19.9), (15, 1e4, 19.9),
                  (1, 3000, 2), (-1, 3000, 2), (-1, 5000, 0.5), (3, 2500, 1), (-3, 1e4, 3),
                  (0.5, 10, 8), (2, 5, 10), (5, 30, 12), (-2, 2, 1), (-100, 1, 2), (1, 2, 5),
                  (30, 100, 3), (-0.5, 1, 1), (4, 3, 15),
                  (1, 3, 10), (3, 3, 18), (2, 1, 18), (2, 50, 10),
                  (-20, 30, -1), (-40, 100, -1), (-10, 100, -1), (-20, 30, -3)]
    for x, nu, d in nct_points:
        lo, up = nct_parts(x, nu, d)
        emit("nct_cdf", [x, nu, d], lo)
    for x, nu, d in [(1e9, 1, 5), (1e12, 1, 5), (1e10, 2, 3), (-1e9, 1, -5), (1e9, 2.5, 1)]:
        lo, up = nct_parts(x, nu, d)
        emit("nct_logq", [x, nu, d], mp.log(up))
    for x, nu, d in [(-1e9, 1, 5), (-1e10, 2, 3)]:
        lo, up = nct_parts(x, nu, d)
        emit("nct_logp", [x, nu, d], mp.log(lo))
    for p, nu, d in [(1e-10, 1, -5), (1e-8, 1, -2)]:
        lp = mp.log(p)
        f = lambda lx: mp.log(nct_parts(-mp.exp(lx), nu, d)[0])
        # P(T <= -e^lx) falls as lx grows: solve on the log of -x.
        r = solve_increasing(lambda lx: lp - f(lx), 5, 40)
        emit("nct_quantile_p", [p, nu, d], -mp.exp(r))


def part_rest():
    # ---------------------------------------------------------------- incomplete beta, log scale
    for x, a, b in [(0.5, 1e7, 1e7), (0.5, 1e8, 1e8), (0.5, 1e9, 1e9), (0.4999, 1e7, 1e7),
                    (0.50001, 1e8, 1e8), (0.3, 3e6, 7e6), (0.2999, 3e6, 7e6), (0.5, 2e5, 2e5)]:
        emit("betainc_logp", [x, a, b], mp.log(betainc_by_integral(x, a, b)))

    # ---------------------------------------------------------------- F and t p-values
    for F, d1, d2 in [(1e-300, 0.001, 1), (1e-10, 0.5, 1e5), (1e-20, 0.01, 3), (1e-6, 1, 10),
                      (0.5, 3, 40), (1e-12, 2, 2)]:
        x = mp.mpf(d2) / (mp.mpf(d2) + mp.mpf(d1) * mp.mpf(F))
        y = mp.mpf(d1) * mp.mpf(F) / (mp.mpf(d2) + mp.mpf(d1) * mp.mpf(F))
        emit("f_upper", [F, d1, d2], betainc_upper(y, mp.mpf(d1) / 2, mp.mpf(d2) / 2))
    for t2, df in [(1e-8, 2147483647), (1e-12, 5), (1e-20, 1000), (4, 1000), (2.5e-7, 30)]:
        n = mp.mpf(df)
        y = mp.mpf(t2) / (mp.mpf(t2) + n)
        emit("prob_t2", [t2, df], betainc_upper(y, mp.mpf(1) / 2, n / 2))

    # ---------------------------------------------------------------- incomplete gamma, tiny shapes
    for x, a in [(1, 1e-10), (100, 1e-10), (1, 1e-300), (1e-5, 1e-4), (3, 1e-3), (0.5, 1e-20),
                 (50, 1e-6), (1e-3, 0.01)]:
        emit("gamma_q", [x, a], mp.gammainc(mp.mpf(a), mp.mpf(x), mp.inf, regularized=True))

    # ---------------------------------------------------------------- incomplete gamma, large shapes
    for x, a in [(1e6, 1e6), (999000, 1e6), (1.003e6, 1e6), (1e7 - 3000, 1e7), (2e5 + 900, 2e5)]:
        emit("gamma_logp", [x, a], mp.log(gamma_p_by_integral(x, a)))
    for a in [1e6, 3e5]:
        lg = mp.loggamma(mp.mpf(a))
        emit("log_gamma_frac", [a, mp.floor(lg)], lg - mp.floor(lg))


    # ---------------------------------------------------------------- quantiles
    def t_lower(t, df):
        """P(T <= t) = I_y(n/2, 1/2) / 2, y = n / (n + t^2), for t < 0; the
        hypergeometric series of mpmath needs many digits far in the tail."""
        n = mp.mpf(df)
        for dps in (80, 300):
            try:
                with mp.workdps(dps):
                    return betainc(n / (n + t * t), n / 2, mp.mpf(1) / 2) / 2
            except (ValueError, mp.libmp.libhyper.NoConvergence):
                pass
        raise RuntimeError("no t tail at %s" % t)


    for p, df in [(1e-200, 1000), (1e-100, 1e8), (1e-300, 50), (1e-30, 3), (1e-15, 1e6)]:
        lp = mp.log(mp.mpf(p))
        z = -mp.sqrt(-2 * lp)
        r = solve_increasing(lambda t: mp.log(t_lower(t, df)) - lp, 1.5 * z, z)
        emit("t_quantile", [p, df], r)


    def chi_lower(x, df):
        if df > 1e5:
            return gamma_p_by_integral(x / 2, mp.mpf(df) / 2)
        return mp.gammainc(mp.mpf(df) / 2, 0, x / 2, regularized=True)


    def chi_upper(x, df):
        return mp.gammainc(mp.mpf(df) / 2, x / 2, mp.inf, regularized=True)


    for p, df in [(1e-20, 1e6), (1e-10, 1e7), (1e-100, 1e5)]:
        lp = mp.log(mp.mpf(p))
        r = solve_increasing(lambda x: mp.log(chi_lower(x, df)) - lp, df * 0.9, df)
        emit("chisq_quantile", [p, df], r)
    for p, df in [(0.99999999, 3), (0.9999999, 1), (0.999999999, 10), (0.99999, 100), (0.999999999999, 2)]:
        lq = mp.log(1 - mp.mpf(p))
        r = solve_increasing(lambda x: lq - mp.log(chi_upper(x, df)), df, df + 40)
        emit("chisq_quantile", [p, df], r)


if "nct" in parts:
    part_nct()
if "rest" in parts:
    part_rest()
