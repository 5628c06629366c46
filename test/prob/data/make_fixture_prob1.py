#!/usr/bin/env python3
# Reference values for the normal, log1p, gamma, beta, t, chi-square and F
# functions, computed with mpmath at 50 significant digits.
#   python3 test/prob/data/make_fixture_prob1.py > test/prob/data/prob1_ref.csv
# Each row: function, up to three arguments, up to three expected values
# (empty when unused). Arguments are doubles and are used exactly as written.
import sys
import mpmath as mp

mp.mp.dps = 50
rows = []


def num(v):
    return repr(float(v))


def add(func, args, vals):
    if "-v" in sys.argv:
        print(func, args, file=sys.stderr, flush=True)
    a = [num(x) for x in args] + [""] * (3 - len(args))
    v = [num(x) for x in vals] + [""] * (3 - len(vals))
    rows.append(",".join([func] + a + v))


def M(x):
    return mp.mpf(float(x))


def ncdf(x):
    return mp.ncdf(x)


def npdf(x):
    return mp.npdf(x)


def logPhi(x):
    # log Phi(x) without forming 1 - (a tiny tail) at finite precision.
    return mp.log(ncdf(x)) if x < 0 else mp.log1p(-ncdf(-x))


def lin(a, b, n):
    return [a + (b - a) * i / (n - 1) for i in range(n)]


# --- normal -----------------------------------------------------------
xs = sorted(set([round(v, 6) for v in lin(-37.5, 8.5, 93)] +
                [0.0, 1e-300, -1e-300, 1e-10, -1e-10, 0.6629, -0.6629, 0.663, -0.663,
                 5.656, 5.657, -5.656, -5.657, -37.6, 1.96, -1.96, 3.5, -3.5]))
for x in xs:
    add("probnorm", [x], [ncdf(M(x))])
for x in sorted(set([round(v, 6) for v in lin(-6, 27, 67)] + [0.46875, 0.46876, -0.46875, -0.46876,
                                                            4.0, 4.0001, 1e-20, -1e-20, 0.1, -0.3])):
    add("erf_cody", [x], [mp.erf(M(x))])
    add("erfc_cody", [x], [mp.erfc(M(x))])
for x in [v * 0.5 for v in range(-80, 81)]:
    add("lognorm_cdf", [x], [logPhi(M(x)), logPhi(-M(x)), mp.log(npdf(M(x)))])


def probit_ref(p):
    p = M(p)
    x0 = mp.sqrt(2) * mp.erfinv(2 * p - 1) if p > mp.mpf("1e-10") else -mp.sqrt(-2 * mp.log(p))
    return mp.findroot(lambda x: mp.log(ncdf(x)) - mp.log(p), x0, tol=mp.mpf(10) ** -45)


ps = [10.0 ** -k for k in range(1, 301, 3)] + [1e-16, 9.99e-17, 1.0001e-16, 1e-18, 0.01, 0.0100001,
                                                0.0099999, 2.5e-300, 5e-324]
ps += [v / 50.0 for v in range(1, 50)] + [0.5, 0.975, 0.995, 0.999]
ps += [1.0 - 10.0 ** -k for k in range(1, 16)]
for p in sorted(set(ps)):
    add("probit", [p], [probit_ref(p)])

for x in [-0.9, -0.5, -0.1, -0.03126, -0.03125, -0.01, -1e-5, -1e-12, 1e-300, 1e-12, 1e-5, 0.01,
          0.03125, 0.03126, 0.1, 1.0, 10.0, 1e10, 0.02, -0.02, 0.0300001]:
    add("log1p_series", [x], [mp.log1p(M(x))])
for x in [5.0, 5.5, 6.0, 7.5, 10.0, 15.0, 20.0, 30.0, 40.0, 60.0, 100.0, 1000.0, 1e5]:
    add("norm_tail", [x], [ncdf(-M(x)) / npdf(M(x))])
for x in [0.0, 1.0, -1.0, 2.5, 4.99, -5.0, -10.0]:
    add("norm_tail", [x], [ncdf(-M(x)) / npdf(M(x))])
for a, b in [(0.5, 0.3), (2.0, 1.0), (-1.0, -3.0), (1.0, 0.99995), (0.0, -0.00005), (3.0, 2.5),
             (-2.0, -2.00009), (6.0, 5.0), (10.0, 9.9999)]:
    add("normdiff_interval", [a, b], [ncdf(M(a)) - ncdf(M(b))])

# --- gamma ------------------------------------------------------------
lgx = [1e-300, 1e-100, 1e-20, 1e-8, 0.001, 0.1, 0.3, 0.5, 0.7, 0.9, 0.999, 1.0, 1.001, 1.2, 1.4999,
       1.5, 1.5001, 1.7, 1.99, 2.0, 2.01, 2.5, 3.0, 3.3, 4.5, 5.0, 7.7, 9.5, 10.0, 12.3, 14.5, 14.99,
       15.0, 15.01, 20.0, 33.3, 100.0, 171.5, 1000.0, 1e5, 1e10, 1e50, 1e300]
for x in lgx:
    add("lgamma_series", [x], [mp.loggamma(M(x))])
for a, b in [(1.0, 1.0), (0.5, 0.5), (14.99, 2.0), (15.0, 2.0), (2.0, 15.0), (0.3, 7.0), (100.0, 0.01),
             (1e-10, 5.0), (20.0, 30.0), (1e4, 1e4), (1e6, 3.0), (2.5, 3.5), (0.1, 0.2), (1e8, 0.5),
             (500.0, 1e-5), (7.0, 7.0)]:
    add("lbeta", [a, b], [mp.log(mp.beta(M(a), M(b)))])


def lmvg(a, p):
    return mp.mpf(p * (p - 1)) / 4 * mp.log(mp.pi) + mp.fsum(mp.loggamma(M(a) - mp.mpf(j) / 2) for j in range(p))


for a, p in [(1.0, 2), (3.0, 1), (3.0, 5), (10.5, 8), (2.0, 3), (50.0, 20), (0.7, 1), (4.25, 7)]:
    add("lmvgamma", [a, p], [lmvg(a, p)])


def lower_series(x, a):
    # P(a, x) = x^a e^-x / Gamma(a + 1) * sum_n x^n / ((a + 1) ... (a + n)), summed directly
    # (the library's hypergeometric series gives up for shapes near 1e9).
    with mp.workdps(40):
        term, s, n = mp.mpf(1), mp.mpf(1), 0
        while True:
            n += 1
            term = term * x / (a + n)
            s += term
            if term < s * mp.mpf(10) ** -38:
                break
        return mp.exp(a * mp.log(x) - x - mp.loggamma(a + 1)) * s


def upper_series(x, a):
    # Q(a, x) = x^(a-1) e^-x / Gamma(a) * sum_k (a-1)...(a-k) / x^k, convergent for x > a.
    with mp.workdps(40):
        term, s, k = mp.mpf(1), mp.mpf(1), 0
        while True:
            k += 1
            term = term * (a - k) / x
            s += term
            if abs(term) < s * mp.mpf(10) ** -38:
                break
        return mp.exp((a - 1) * mp.log(x) - x - mp.loggamma(a)) * s


def gref(x, a):
    x, a = M(x), M(a)
    if a > 1e8 and x <= a:
        P = lower_series(x, a)
        Q = 1 - P
    elif a > 1e8:
        Q = upper_series(x, a)
        P = 1 - Q
    else:
        P = mp.gammainc(a, 0, x, regularized=True)
        Q = mp.gammainc(a, x, mp.inf, regularized=True)
    D = mp.exp((a - 1) * mp.log(x) - x - mp.loggamma(a))
    return P, Q, D


gpairs = []
for a in [0.01, 0.1, 0.5, 0.9, 1.0, 1.5, 2.0, 3.7, 10.0, 25.0, 100.0, 1000.0, 1e4]:
    for r in [1e-6, 0.01, 0.1, 0.5, 0.9, 0.99, 1.0, 1.01, 1.1, 1.5, 2.0, 3.0, 5.0, 10.0]:
        x = a * r
        if a <= 1.0:
            x = r * 3.0
        gpairs.append((x, a))
gpairs += [(1e-300, 0.5), (700.0, 0.5), (50.0, 0.5), (200.0, 1.0), (1e-5, 1e-5), (30.0, 0.01),
           (0.5, 3.0), (5.0, 1.0), (1.0, 1.0), (2e9 + 44721.35954999579, 2e9), (2e9 - 30000.0, 2e9),
           (2e9 + 1e6, 2e9), (1.5e9, 1.5e9 - 50000.0)]
for x, a in gpairs:
    add("gammainc", [x, a], gref(x, a))
for x, a in [(1.0, 2.0), (100.0, 3.0), (50.0, 48.0), (2000.0, 1900.0), (0.3, 0.5), (1e-3, 12.0),
             (1e5, 1e5), (7.0, 11.0)]:
    add("gamma_logpdf", [x, a], [(M(a) - 1) * mp.log(M(x)) - M(x) - mp.loggamma(M(a))])


# --- beta -------------------------------------------------------------
def betainc_cf(x, a, b):
    # DLMF 8.17.22 by the modified Lentz method, on the side where it converges fast.
    if x > (a + 1) / (a + b + 2):
        return 1 - betainc_cf(1 - x, b, a)
    with mp.workdps(60):
        tiny = mp.mpf(10) ** -200
        f, C, D = mp.mpf(1), mp.mpf(1), mp.mpf(0)
        for i in range(1, 200000):
            m = i // 2
            if i % 2 == 0:
                d = m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m))
            else:
                d = -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))
            D = 1 + d * D
            D = tiny if D == 0 else D
            C = 1 + d / C
            C = tiny if C == 0 else C
            D = 1 / D
            f *= C * D
            if abs(C * D - 1) < mp.mpf(10) ** -50:
                break
        front = mp.exp(a * mp.log(x) + b * mp.log1p(-x) - mp.log(mp.beta(a, b))) / a
        return front / f


def IB(a, b, x1, x2=None):
    # I_x(a, b); with two limits, the mass between them (x2 = 1 for the upper tail).
    a, b = mp.mpf(a), mp.mpf(b)
    if x2 is not None:
        if x1 == 0:
            return IB(a, b, x2)
        return IB(b, a, 1 - mp.mpf(x1))
    x = mp.mpf(x1)
    if x <= 0:
        return mp.mpf(0)
    if x >= 1:
        return mp.mpf(1)
    return betainc_cf(x, a, b)


def bref(x, a, b):
    x, a, b = M(x), M(a), M(b)
    I = IB(a, b, x)
    D = mp.exp((a - 1) * mp.log(x) + (b - 1) * mp.log1p(-x) - mp.log(mp.beta(a, b)))
    return I, D


btrip = []
for a, b in [(0.5, 0.5), (2.0, 3.0), (0.3, 7.0), (2.0, 0.5), (5.0, 0.5), (0.5, 20.0), (1.0, 1.0),
             (10.0, 10.0), (50.0, 3.0), (0.05, 0.05), (200.0, 300.0), (1.0, 4.0), (3.3, 1.2),
             (1000.0, 2.0), (6000.0, 6000.0), (0.5, 500.0)]:
    for x in [1e-10, 1e-4, 0.01, 0.1, 0.25, 0.3, 0.5, 0.7, 0.9, 0.99, 0.999, 0.9999999]:
        btrip.append((x, a, b))
btrip += [(0.999, 2.0, 0.5), (0.1, 0.3, 7.0), (0.5, 1e6, 1e6), (0.4999, 6000.0, 6000.0)]
for x, a, b in btrip:
    I, D = bref(x, a, b)
    if I == 0 or mp.log10(I) < -300:
        continue
    add("betainc", [x, a, b], [I, D])
# The log-space engine, also where the tails leave the double range.
for x, a, b in btrip[::3] + [(1e-200, 2.0, 3.0), (1e-100, 5.0, 0.5), (0.999999, 0.5, 60.0),
                             (1e-30, 40.0, 2.0), (0.05, 300.0, 4.0), (0.98, 2.0, 900.0)]:
    xm, am, bm = M(x), M(a), M(b)
    # Each log from the smaller tail, the other by log1p, so that no tail is
    # formed as 1 - (the other) at finite precision.
    I, J = IB(am, bm, xm), IB(bm, am, 1 - xm)
    lp = mp.log(I) if I < 0.5 else mp.log1p(-J)
    lq = mp.log(J) if J < 0.5 else mp.log1p(-I)
    ld = (am - 1) * mp.log(xm) + (bm - 1) * mp.log1p(-xm) - mp.log(mp.beta(am, bm))
    add("betainc_log", [x, a, b], [lp, lq, ld])
for x, a, b in [(0.3, 2.0, 3.0), (0.9, 0.5, 0.5), (0.001, 7.0, 1.5), (0.5, 100.0, 100.0),
                (0.999999, 3.0, 2.0)]:
    add("beta_logpdf", [x, a, b], [bref(x, a, b)[1].__abs__() and mp.log(bref(x, a, b)[1])])


def polish(F, dF, x, steps=4):
    # Newton steps from a point already next to the root.
    for _ in range(steps):
        x = x - F(x) / dF(x)
    return x


def beta_quantile_exact(p, a, b, x0):
    a, b, p = M(a), M(b), M(p)
    f = lambda x: IB(a, b, 0, x) - p
    lo, hi = mp.mpf(0), mp.mpf(1)
    x = mp.findroot(f, (lo, hi), solver="illinois", tol=mp.mpf(10) ** -45)
    return x


# Quantiles: the probability is the double nearest to I at a chosen x; the
# reference is the exact quantile of that double.
for a, b in [(2.0, 3.0), (0.5, 0.5), (5.0, 0.5), (0.3, 7.0), (30.0, 40.0), (1.5, 900.0), (1.0, 1.0)]:
    for x in [1e-6, 0.001, 0.05, 0.2, 0.5, 0.8, 0.95, 0.999]:
        I = IB(M(a), M(b), 0, M(x))
        if I < 1e-250 or 1 - I < 1e-15:
            continue
        p = float(I)
        dens = lambda t: mp.exp((M(a) - 1) * mp.log(t) + (M(b) - 1) * mp.log1p(-t) - mp.log(mp.beta(M(a), M(b))))
        xp = polish(lambda t: IB(M(a), M(b), 0, t) - M(p), dens, M(x))
        add("betainc_inv4", [p, a, b], [xp])
        q = float(1 - I)
        if 1e-15 < q < 1 - 1e-15:
            dens = lambda t: mp.exp((M(a) - 1) * mp.log(t) + (M(b) - 1) * mp.log1p(-t) - mp.log(mp.beta(M(a), M(b))))
            xq = polish(lambda t: IB(M(a), M(b), t, 1) - M(q),
                        lambda t: -dens(t), M(x))
            add("betainc_inv8", [q, a, b], [xq])
for p, a, b in [(0.975, 2.0, 3.0), (0.05, 5.0, 0.5), (0.5, 3.0, 3.0), (0.1, 0.5, 0.5), (1e-5, 1.0, 0.5),
                (0.9, 20.0, 0.5), (0.002, 50.0, 0.5), (0.3, 0.5, 2.0)]:
    add("betainc_inv_newton", [p, a, b], [beta_quantile_exact(p, a, b, 0.5 if p > 1e-3 else 0.01)])

# --- t, chi-square, F -------------------------------------------------
def tcdf_upper(t, df):
    t, df = M(t), M(df)
    return IB(df / 2, mp.mpf(1) / 2, 0, df / (df + t * t)) / 2


for df in [1, 2, 3, 5, 10, 30, 100, 1000, 100000]:
    for t2 in [0.0, 1e-8, 0.01, 0.5, 1.0, 4.0, 9.0, 25.0, 100.0, 1e4, 1e8]:
        add("prob_t2", [t2, df], [2 * tcdf_upper(mp.sqrt(M(t2)), df)])
for df in [1, 2, 3, 4, 7, 10, 30, 100, 1000, 10000]:
    for r in [0.001, 0.1, 0.5, 0.9, 1.0, 1.2, 2.0, 3.0, 5.0, 10.0]:
        x = df * r
        add("chisq_upper", [x, df], [mp.gammainc(M(df) / 2, M(x) / 2, mp.inf, regularized=True)])
for x, df in [(1e-10, 1), (3.841459, 1), (1e3, 1), (1e5, 2), (1e-200, 3)]:
    add("chisq_upper", [x, df], [mp.gammainc(M(df) / 2, M(x) / 2, mp.inf, regularized=True)])

for df in [0.5, 1.0, 2.0, 3.0, 5.5, 10.0, 50.0, 300.0, 1e4]:
    for r in [1e-4, 0.01, 0.3, 0.8, 1.0, 1.5, 2.5, 4.0]:
        x = M(df * r)
        P = mp.gammainc(M(df) / 2, 0, x / 2, regularized=True)
        p = float(P)
        if p < 1e-300 or p >= 0.9999999999999:
            continue
        h = M(df) / 2
        xr = 2 * polish(lambda g: mp.gammainc(h, 0, g, regularized=True) - M(p),
                        lambda g: mp.exp((h - 1) * mp.log(g) - g - mp.loggamma(h)), x / 2)
        add("chisq_quantile", [p, df], [xr])
for p, df in [(0.05, 2.0), (0.95, 1.0)]:
    xr = 2 * mp.findroot(lambda t: mp.gammainc(M(df) / 2, 0, t, regularized=True) - M(p),
                         (mp.mpf(0), mp.mpf(100)), solver="illinois", tol=mp.mpf(10) ** -45)
    add("chisq_quantile", [p, df], [xr])


def t_quant(p, df):
    p, df = M(p), M(df)
    q = p if p < 0.5 else 1 - p
    # P(T <= -t) = q  <=>  I_{df/(df+t^2)}(df/2, 1/2) = 2q
    g = lambda t: IB(df / 2, mp.mpf(1) / 2, 0, df / (df + t * t)) / 2 - q
    lo, hi = mp.mpf(0), mp.mpf(1)
    while g(hi) > 0:
        hi *= 2
    # Bisection on log t down to a relative width of 1e-40.
    lo = hi / 2 if hi > 1 else mp.mpf(10) ** -30
    while g(lo) < 0:
        lo /= 2
    while (hi - lo) > hi * mp.mpf(10) ** -40:
        mid = mp.sqrt(lo * hi)
        if g(mid) > 0:
            lo = mid
        else:
            hi = mid
    t = (lo + hi) / 2
    return t if p > 0.5 else -t


for df in [0.5, 1.0, 2.0, 3.0, 5.0, 10.0, 30.0, 120.0, 1e4]:
    for p in [1e-10, 1e-4, 0.01, 0.025, 0.1, 0.3, 0.49, 0.4995, 0.5005, 0.6, 0.9, 0.975, 0.999,
              0.9999999]:
        add("t_quantile", [p, df], [t_quant(p, df)])
add("t_quantile", [0.975, 10.0], [t_quant(0.975, 10.0)])

for F, d1, d2 in [(0.5, 3, 10), (1.0, 1, 1), (2.5, 5, 20), (10.0, 2, 50), (100.0, 4, 4), (0.01, 10, 3),
                  (3.0, 1, 1000), (1e-6, 7, 9), (1e6, 2, 2), (1.7, 30, 40)]:
    F, d1, d2 = M(F), M(d1), M(d2)
    add("f_upper", [F, d1, d2], [IB(d2 / 2, d1 / 2, 0, d2 / (d2 + d1 * F))])
for t, v in [(0.5, 2), (1.0, 5), (2.0, 10), (0.1, 100), (3.0, 10), (5.0, 30), (-1.5, 4)]:
    x = min(mp.mpf(1), M(t) ** 2 / v)
    add("tbeta_tail", [t, v], [1 - IB(mp.mpf(1) / 2, mp.mpf(v - 1) / 2, 0, x)])

print("# made by test/prob/data/make_fixture_prob1.py (mpmath %s, 50 digits)" % mp.__version__)
print("func,a1,a2,a3,e1,e2,e3")
print("\n".join(rows))
