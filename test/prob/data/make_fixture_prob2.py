#!/usr/bin/python3
"""Reference values for the second group of probability functions.

Made once with Debian's python3-mpmath (30 significant digits):
    /usr/bin/python3 test/prob/data/make_fixture_prob2.py > test/prob/data/prob2_reference.csv
Every value comes from a definition evaluated in multiple precision (sums,
integrals and root finding in mpmath), not from the code under test.

Columns: function, four arguments (unused ones 0), reference value.
Function names:
  digamma(x)                      psi(x)
  digamma_diff(x, y)              psi(x) - psi(y)
  expm1(x)                        e^x - 1
  log_besseli(nu, x)              log I_nu(x)
  igauss_cdf(x, lambda)           inverse Gaussian (mean 1) distribution function
  nct_cdf(x, nu, delta)           P(T <= x), noncentral t
  nct_logp / nct_logq(x, nu, delta)  log P(T <= x), log P(T > x)
  nct_logpdf(x, nu, delta)        log density
  nct_quantile(p, nu, delta)      x with P(T <= x) = p
  ncx2_logp / ncx2_logq(x, df, ncp)  log tails of the noncentral chi-square
  ncx2_cdf(x, df, ncp)            P(X <= x)
  ncx2_logpdf(x, df, ncp)         log density
  ncx2_quantile_p(p, df, ncp)     x with P(X <= x) = p
  ncx2_quantile_q(q, df, ncp)     x with P(X > x) = q
  gamma_logp / gamma_logq(x, a)   log P(a, x), log Q(a, x)
  gamma_logpdf(x, a)              log density of the unit-scale gamma
  gamma_quantile_p(p, a), gamma_quantile_q(q, a)
  normmix_logf / normmix_logs / normmix_logpdf(x)   fixed three-component mixture
  normmix_quantile_p(p), normmix_quantile_q(q)
"""
import sys
import mpmath as mp

mp.mp.dps = 30
out = sys.stdout


def solve_increasing(f, lo, hi):
    """Root of an increasing function: widen [lo, hi] until it brackets the
    root, then false position with the Illinois halving."""
    lo = mp.mpf(lo); hi = mp.mpf(hi)
    flo = f(lo)
    while flo > 0:
        lo -= 2 * (hi - lo); flo = f(lo)
    fhi = f(hi)
    while fhi < 0:
        hi += 2 * (hi - lo); fhi = f(hi)
    side = 0
    for _ in range(300):
        x = hi - fhi * (hi - lo) / (fhi - flo)
        fx = f(x)
        if fx == 0 or abs(hi - lo) < mp.mpf(10) ** -27 * max(1, abs(x)):
            return x
        if fx > 0:
            hi, fhi = x, fx
            if side == 1:
                flo /= 2
            side = 1
        else:
            lo, flo = x, fx
            if side == -1:
                fhi /= 2
            side = -1
        if abs(fx) < mp.mpf(10) ** -27:
            return x
    raise RuntimeError("no convergence")


def emit(name, args, value):
    args = list(args) + [0] * (4 - len(args))
    out.write(name + "," + ",".join(repr(float(a)) for a in args) + "," + mp.nstr(value, 20, min_fixed=-1, max_fixed=-1) + "\n")
    out.flush()


def logs_of(P, Q):
    """log P and log Q, the larger one through log1p of the smaller tail so
    that a tail next to 1 keeps its digits."""
    with mp.workdps(80):
        if P < Q:
            return mp.log(P), mp.log1p(-P)
        return mp.log1p(-Q), mp.log(Q)


out.write("func,a1,a2,a3,a4,value\n")

# ---------------------------------------------------------------- digamma
for x in [1, 1.4616321449683622, 0.5, 0.1, 1e-5, 2.5, 7.3, 19.999, 20, 50.5, 1e3, 1e8,
          -0.5, -2.5, -3.7, -10.2, -100.3]:
    emit("digamma", [x], mp.digamma(mp.mpf(x)))
for x, y in [(1000.5, 1000), (2, 1), (30.2, 25.1), (1e6 + 0.5, 1e6), (25, 900), (0.3, 5.5),
             (-2.5, 30), (21, 21.000001), (500.25, 1400.75)]:
    emit("digamma_diff", [x, y], mp.digamma(mp.mpf(x)) - mp.digamma(mp.mpf(y)))
for x in [1e-20, 1e-10, 0.001, 0.01, 0.0100001, -0.009, 0.5, -3, 10]:
    emit("expm1", [x], mp.expm1(mp.mpf(x)))

# ---------------------------------------------------------------- Bessel I
for nu in [0, 0.3, 0.5, 1, 2, 7.5, 20, 35, 40, 100, 500]:
    for x in [0.1, 1.5, 5, 10, 14, 16.9, 20, 50, 200, 1000, 1e5]:
        emit("log_besseli", [nu, x], mp.log(mp.besseli(mp.mpf(nu), mp.mpf(x))))

# ---------------------------------------------------------------- inverse Gaussian
def igauss(x, lam):
    x = mp.mpf(x); lam = mp.mpf(lam)
    return mp.ncdf(mp.sqrt(lam / x) * (x - 1)) + mp.exp(2 * lam) * mp.ncdf(-mp.sqrt(lam / x) * (x + 1))

with mp.workdps(60):
    for x in [0.01, 0.1, 0.5, 1, 2, 5, 20]:
        for lam in [0.1, 1, 10, 400, 1e4]:
            emit("igauss_cdf", [x, lam], igauss(x, lam))

# ---------------------------------------------------------------- noncentral t
def integrate_s(g, N=120):
    """Integral over s in [0, inf) of a smooth positive g whose mass lies
    where log g is within 90 of its largest value on a log grid: Gauss-
    Legendre on panels, equal ones across the range plus a geometric ladder
    (so that mass near 0 is resolved); what lies outside is below e^-90 of
    the peak."""
    grid = [mp.mpf(10) ** (k / mp.mpf(20)) for k in range(-300, 61)]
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
    s = max(lo, mp.mpf(10) ** -15)
    while s < hi:
        pts.add(s)
        s *= mp.mpf(10) ** (mp.mpf(1) / 10)
    pts = sorted(p for p in pts if lo <= p <= hi)
    return mp.fsum(mp.quad(g, [a, b], method="gauss-legendre") for a, b in zip(pts[:-1], pts[1:]))


def nct_parts(x, nu, d, N=120):
    """P(T <= x) and P(T > x) as integrals over the chi-square mixture, in
    s = sqrt(u) with u the gamma(nu/2) variable."""
    x = mp.mpf(x); nu = mp.mpf(nu); d = mp.mpf(d)
    h = nu / 2
    lg = mp.loggamma(h)
    c = x * mp.sqrt(2 / nu)

    def w(s):
        return 2 * mp.exp((2 * h - 1) * mp.log(s) - s * s - lg)

    lo = integrate_s(lambda s: mp.ncdf(c * s - d) * w(s), N)
    up = integrate_s(lambda s: mp.ncdf(-(c * s - d)) * w(s), N)
    return lo, up


def nct_pdf(x, nu, d):
    x = mp.mpf(x); nu = mp.mpf(nu); d = mp.mpf(d)
    h = nu / 2
    lg = mp.loggamma(h)
    r = mp.sqrt(2 / nu)

    def g(s):
        return 2 * mp.npdf(x * r * s - d) * r * s * mp.exp((2 * h - 1) * mp.log(s) - s * s - lg)

    return integrate_s(g)


with mp.workdps(40):
    for nu in [1, 3, 10, 30.5]:
        for d in [-3, -1, 0.5, 1, 2, 5, 25]:
            for x in [-5, -2, -1, -0.3, 0.5, 1, 2, 5, 20]:
                lo, up = nct_parts(x, nu, d)
                lp, lq = logs_of(lo, up)
                emit("nct_cdf", [x, nu, d], lo)
                emit("nct_logp", [x, nu, d], lp)
                emit("nct_logq", [x, nu, d], lq)
    # far tails
    for x, nu, d in [(-40, 10, 3), (-10, 5, 2), (60, 4, 1), (200, 20, 30), (-3, 30.5, 8)]:
        lo, up = nct_parts(x, nu, d)
        lp, lq = logs_of(lo, up)
        emit("nct_logp", [x, nu, d], lp)
        emit("nct_logq", [x, nu, d], lq)
    for nu in [2, 5, 10, 30.5]:
        for d in [-1.5, 0.5, 1, 1.9, 2, 4]:
            for x in [-3, -0.5, 0.7, 2, 6]:
                emit("nct_logpdf", [x, nu, d], mp.log(nct_pdf(x, nu, d)))

    def nct_q(p, nu, d):
        p = mp.mpf(p)
        f = lambda x: mp.log(nct_parts(x, nu, d, 40)[0]) - mp.log(p)
        x0 = mp.mpf(d) + mp.sqrt(2) * mp.erfinv(2 * p - 1)
        return solve_increasing(f, x0 - 0.5, x0 + 0.5)

    for nu, d in [(20, 2), (5, 1), (10, -2), (3, 0.5), (40, 6)]:
        for p in [0.001, 0.05, 0.5, 0.9, 0.999]:
            emit("nct_quantile", [p, nu, d], nct_q(p, nu, d))

def gparts(a, x):
    """Regularised P(a, x) and Q(a, x), each computed where it is the smaller
    tail (the other as its complement at 80 digits)."""
    with mp.workdps(80):
        a = mp.mpf(a); x = mp.mpf(x)
        if x < a:
            P = mp.gammainc(a, 0, x, regularized=True)
            return +P, 1 - P
        Q = mp.gammainc(a, x, mp.inf, regularized=True)
        return 1 - Q, +Q


# ---------------------------------------------------------------- incomplete gamma engine
for a in [0.1, 0.5, 1, 3, 10, 100, 1e4, 1e7]:
    for r in [1e-3, 0.1, 0.5, 1, 2, 10, 100, 1000]:
        x = a * r
        A = mp.mpf(a); X = mp.mpf(x)
        P, Q = gparts(A, X)
        lp, lq = logs_of(P, Q)
        emit("gamma_logp", [x, a], lp)
        emit("gamma_logq", [x, a], lq)
        emit("gamma_logpdf", [x, a], (A - 1) * mp.log(X) - X - mp.loggamma(A))
emit("gamma_logq", [5e4, 1], mp.mpf(-5e4))


def gamma_q_p(p, a):
    A = mp.mpf(a); p = mp.mpf(p)
    f = lambda lx: mp.log(gparts(A, mp.exp(lx))[0]) - mp.log(p)
    return mp.exp(solve_increasing(f, mp.log(A) - 1, mp.log(A) + 1))


def gamma_q_q(q, a):
    A = mp.mpf(a); q = mp.mpf(q)
    f = lambda lx: mp.log(q) - mp.log(gparts(A, mp.exp(lx))[1])
    return mp.exp(solve_increasing(f, mp.log(A) - 1, mp.log(A) + 1))


for a in [0.5, 3, 50]:
    for p in [1e-10, 0.01, 0.5, 0.99]:
        emit("gamma_quantile_p", [p, a], gamma_q_p(p, a))
    for q in [1e-100, 1e-5, 0.5]:
        emit("gamma_quantile_q", [q, a], gamma_q_q(q, a))

# ---------------------------------------------------------------- noncentral chi-square
def ncx2_parts(x, df, ncp):
    x = mp.mpf(x); k = mp.mpf(df) / 2; lam = mp.mpf(ncp) / 2; y = x / 2
    if lam == 0:
        return gparts(k, y)
    m = int(lam)
    P = mp.mpf(0); Q = mp.mpf(0)

    def wt(i):
        return mp.exp(i * mp.log(lam) - lam - mp.loggamma(i + 1))

    for direction in (-1, 1):
        i = m if direction == 1 else m - 1
        while i >= 0:
            w = wt(i)
            gp, gq = gparts(k + i, y)
            tp = w * gp
            tq = w * gq
            P += tp; Q += tq
            if (tp < P * mp.mpf(10) ** -32 and tq < Q * mp.mpf(10) ** -32 and abs(i - m) > 5):
                break
            i += direction
    return P, Q


def ncx2_logpdf(x, df, ncp):
    x = mp.mpf(x); df = mp.mpf(df); ncp = mp.mpf(ncp)
    if ncp == 0:
        k = df / 2
        return (k - 1) * mp.log(x / 2) - x / 2 - mp.loggamma(k) - mp.log(2)
    nu = df / 2 - 1
    return (-mp.log(2) - (x + ncp) / 2 + (nu / 2) * mp.log(x / ncp)
            + mp.log(mp.besseli(nu, mp.sqrt(ncp * x))))


for df in [0.5, 1, 3, 10, 100]:
    for ncp in [0, 0.5, 5, 50, 400, 600, 2000]:
        for x in [0.5, 2, 10, 50, 200, 1000, 3000]:
            P, Q = ncx2_parts(x, df, ncp)
            lp, lq = logs_of(P, Q)
            emit("ncx2_cdf", [x, df, ncp], P)
            emit("ncx2_logp", [x, df, ncp], lp)
            emit("ncx2_logq", [x, df, ncp], lq)
            emit("ncx2_logpdf", [x, df, ncp], ncx2_logpdf(x, df, ncp))


def ncx2_q(prob, df, ncp, upper):
    prob = mp.mpf(prob)
    def f(lx):
        P, Q = ncx2_parts(mp.exp(lx), df, ncp)
        return mp.log(prob) - mp.log(Q) if upper else mp.log(P) - mp.log(prob)
    c = mp.log(mp.mpf(df) + ncp)
    return mp.exp(solve_increasing(f, c - 1, c + 1))


for df, ncp in [(3, 5), (10, 50), (1, 0.5), (4, 0)]:
    for p in [0.01, 0.5, 0.99]:
        emit("ncx2_quantile_p", [p, df, ncp], ncx2_q(p, df, ncp, False))
    for q in [1e-30, 0.05, 0.5]:
        emit("ncx2_quantile_q", [q, df, ncp], ncx2_q(q, df, ncp, True))

# ---------------------------------------------------------------- normal mixture
W = [mp.mpf(3), mp.mpf(5), mp.mpf(2)]
MU = [mp.mpf(-2), mp.mpf(0), mp.mpf(3)]
SD = [mp.mpf("0.5"), mp.mpf(1), mp.mpf(2)]
tw = sum(W)


def mix(x):
    x = mp.mpf(x)
    F = sum(w / tw * mp.ncdf((x - m) / s) for w, m, s in zip(W, MU, SD))
    S = sum(w / tw * mp.ncdf(-(x - m) / s) for w, m, s in zip(W, MU, SD))
    f = sum(w / tw * mp.npdf((x - m) / s) / s for w, m, s in zip(W, MU, SD))
    return F, S, f


with mp.workdps(50):
    for x in [-40, -5, -2, -1, 0, 1, 3, 10, 60]:
        F, S, f = mix(x)
        lf, ls = logs_of(F, S)
        emit("normmix_logf", [x], lf)
        emit("normmix_logs", [x], ls)
        emit("normmix_logpdf", [x], mp.log(f))
    for p in [1e-20, 0.01, 0.3, 0.5, 0.9, 0.999999]:
        r = solve_increasing(lambda x: mp.log(mix(x)[0]) - mp.log(p), -1, 1)
        emit("normmix_quantile_p", [p], r)
    for q in [1e-20, 0.001, 0.5]:
        r = solve_increasing(lambda x: mp.log(q) - mp.log(mix(x)[1]), -1, 1)
        emit("normmix_quantile_q", [q], r)
