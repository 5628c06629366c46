#!/usr/bin/python3
"""Reference values of the program functions CDF, PDF and QUANTILE for every
distribution an error model can name, from SciPy (run with Debian's python3:
/usr/bin/python3 make_dist_reference.py > dist_reference.csv).

With --laws it writes errormodel_discrete_reference.csv instead.

Columns: dist, the parameters p1..p6 (blank when absent), x, cdf(x), pdf(x)
(the probability mass for the discrete laws), u, quantile(u). The t quantiles come
from mpmath (40 digits), SciPy's own being off by a few 1e-9. The discrete
quantile is the smallest support point k with CDF(k) >= u (SciPy's ppf)."""
import math
import sys

import mpmath
import numpy as np
from scipy import stats

U = [1e-12, 1e-6, 0.001, 0.05, 0.2, 0.5, 0.8, 0.95, 0.999, 1 - 1e-6, 1 - 1e-10]


def law(name, p):
    if name == "NORMAL": return stats.norm(p[0], p[1])
    if name == "T": return stats.t(p[0])
    if name == "CHISQUARE": return stats.chi2(p[0])
    if name == "F": return stats.f(p[0], p[1])
    if name == "GAMMA": return stats.gamma(p[0], scale=p[1])
    if name == "BETA": return stats.beta(p[0], p[1])
    if name == "EXPONENTIAL": return stats.expon(scale=p[0])
    if name == "LOGNORMAL": return stats.lognorm(p[1], scale=math.exp(p[0]))
    if name == "UNIFORM": return stats.uniform(p[0], p[1] - p[0])
    if name == "POISSON": return stats.poisson(p[0])
    if name == "BINOMIAL": return stats.binom(int(p[1]), p[0])
    if name == "CAUCHY": return stats.cauchy(p[0], p[1])
    if name == "LOGISTIC": return stats.logistic(p[0], p[1])
    if name == "WEIBULL": return stats.weibull_min(p[0], scale=p[1])
    if name == "LAPLACE": return stats.laplace(p[0], p[1])
    if name == "LOGLOG": return stats.fisk(p[0], scale=p[1])
    if name == "BERNOULLI": return stats.bernoulli(p[0])
    if name == "GEOMETRIC": return stats.geom(p[0])
    if name == "HYPERGEOMETRIC": return stats.hypergeom(int(p[0]), int(p[1]), int(p[2]))
    if name == "NEGBINOMIAL": return stats.nbinom(p[1], p[0])
    if name == "PARETO": return stats.pareto(p[0], scale=p[1])
    if name == "IGAUSS": return stats.invgauss(p[0] / p[1], scale=p[1])
    if name == "DISCRETE":
        v = np.array(p[0::2]); w = np.array(p[1::2])
        return stats.rv_discrete(values=(v, w))
    raise ValueError(name)


DISCRETE = {"POISSON", "BINOMIAL", "BERNOULLI", "GEOMETRIC", "HYPERGEOMETRIC", "NEGBINOMIAL", "DISCRETE"}

CASES = [
    ("NORMAL", [1.5, 2.0]), ("T", [3.0]), ("T", [0.7]), ("CHISQUARE", [4.0]), ("CHISQUARE", [0.5]),
    ("F", [3.0, 7.0]), ("GAMMA", [2.5, 1.5]), ("GAMMA", [0.3, 1.0]), ("BETA", [2.0, 5.0]), ("BETA", [0.5, 0.5]),
    ("EXPONENTIAL", [2.0]), ("LOGNORMAL", [0.5, 0.8]), ("UNIFORM", [-1.0, 3.0]), ("CAUCHY", [1.0, 2.0]),
    ("LOGISTIC", [1.0, 0.5]), ("WEIBULL", [1.5, 2.0]), ("LAPLACE", [1.0, 2.0]), ("LOGLOG", [3.0, 2.0]),
    ("LOGLOG", [0.8, 1.0]), ("PARETO", [2.5, 1.5]), ("IGAUSS", [2.0, 3.0]), ("IGAUSS", [1.0, 0.2]),
    ("POISSON", [2.5]), ("POISSON", [0.05]), ("POISSON", [300.0]), ("BINOMIAL", [0.3, 10.0]),
    ("BINOMIAL", [0.5, 2.0]), ("BINOMIAL", [0.9, 1000.0]), ("BERNOULLI", [0.3]), ("GEOMETRIC", [0.5]),
    ("GEOMETRIC", [0.0004]), ("HYPERGEOMETRIC", [50.0, 20.0, 10.0]), ("HYPERGEOMETRIC", [10.0, 7.0, 6.0]),
    ("NEGBINOMIAL", [0.4, 3.0]), ("NEGBINOMIAL", [0.7, 0.5]), ("DISCRETE", [-1.0, 0.25, 2.0, 0.5, 3.5, 0.25]),
]


def t_ppf(u, df):
    """The t quantile by a root search on the regularised incomplete beta
    function in 40 digits: SciPy's t quantile is off by a few 1e-9 below
    u = 0.001."""
    mpmath.mp.dps = 40
    u = mpmath.mpf(u)
    nu = mpmath.mpf(df)
    if u == mpmath.mpf(1) / 2:
        return 0.0
    lower = u < mpmath.mpf(1) / 2
    tail = u if lower else 1 - u
    # P(T < -t) = I_{nu/(nu+t^2)}(nu/2, 1/2) / 2 for t > 0, solved in log t.
    f = lambda s: mpmath.betainc(nu / 2, mpmath.mpf(1) / 2, 0, nu / (nu + mpmath.e ** (2 * s)), regularized=True) / 2 - tail
    guess = mpmath.log(abs(stats.t(df).ppf(float(tail))))
    s = mpmath.findroot(f, guess)
    t = float(mpmath.e ** s)
    return -t if lower else t


def g(v):
    return repr(float(v))


def main():
    w = sys.stdout
    w.write("dist,p1,p2,p3,p4,p5,p6,x,cdf,pdf,u,q\n")
    for name, p in CASES:
        d = law(name, p)
        parms = [g(v) for v in p] + [""] * (6 - len(p))
        us = list(U)
        if name in DISCRETE:
            lo, hi = d.support()
            top = int(min(hi, d.ppf(1 - 1e-10)))
            ks = sorted(set(list(range(int(lo), min(top, int(lo) + 12) + 1)) + [int(d.ppf(q)) for q in U]))
            if name == "DISCRETE":
                xs = [-2.0, -1.0, 0.5, 2.0, 3.0, 3.5, 9.0]
            else:
                xs = [float(lo) - 1, float(lo) - 0.5] + [float(k) for k in ks] + [ks[len(ks) // 2] + 0.5]
            # u exactly at an atom where both sides compute it exactly
            if name in ("BINOMIAL", "DISCRETE", "GEOMETRIC") and p in ([0.5, 2.0], [-1.0, 0.25, 2.0, 0.5, 3.5, 0.25], [0.5]):
                us += [0.25, 0.75, 0.5, 0.875]
            if name == "BERNOULLI":
                us += [0.7, 0.6999999, 0.7000001]
        else:
            xs = [float(d.ppf(q)) for q in U]
            lo, hi = d.support()
            if math.isfinite(lo): xs.append(lo - 1.0)
            if math.isfinite(hi): xs.append(hi + 1.0)
        us = sorted(set(us))
        rows = max(len(xs), len(us))
        for i in range(rows):
            x = xs[i] if i < len(xs) else xs[-1]
            u = us[i] if i < len(us) else us[-1]
            cdf = d.cdf(math.floor(x) if name in DISCRETE and name != "DISCRETE" else x)
            pdf = d.pmf(x) if name in DISCRETE else d.pdf(x)
            q = t_ppf(u, p[0]) if name == "T" else d.ppf(u)
            w.write(",".join([name] + parms + [g(x), g(cdf), g(pdf), g(u), g(q)]) + "\n")


def laws():
    """The probability masses of the discrete error models of
    errormodel_mc_test.cpp (--laws > errormodel_discrete_reference.csv)."""
    w = sys.stdout
    w.write("law,k,pmf\n")
    for name, d, top in (("binomial", stats.binom(10, 0.3), 10), ("poisson", stats.poisson(2.5), 30)):
        for k in range(top + 1):
            w.write("%s,%d,%r\n" % (name, k, float(d.pmf(k))))


if __name__ == "__main__":
    if sys.argv[1:] == ["--laws"]:
        laws()
    else:
        main()
