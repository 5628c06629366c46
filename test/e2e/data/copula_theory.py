#!/usr/bin/python3
"""Theoretical dependence figures that test/e2e/copula_test.cpp compares
the SOLVE replicates with (printed; the test holds them as constants).

The concordance coefficient tau: Clayton theta / (theta + 2); Gumbel 1 - 1 / theta; Frank
1 - 4 / theta (1 - D1(theta)), D1(x) = (1/x) int_0^x t / (e^t - 1) dt; every
elliptical copula (t, normal mixture) 2 asin(rho) / pi. Upper-tail
dependence of Gumbel: 2 - 2^(1 / theta), and the exact probability that
both uniforms exceed 0.99: 1 - 2 (0.99) + C(0.99, 0.99).
"""
import math
from scipy import integrate


def d1(x):
    if x == 0:
        return 1.0
    v, _ = integrate.quad(lambda t: t / math.expm1(t) if t != 0 else 1.0, 0, abs(x), epsabs=1e-13, epsrel=1e-12)
    v /= abs(x)
    return v if x > 0 else v + abs(x) / 2  # D1(-x) = D1(x) + x / 2


def frank_tau(theta):
    return 1 - 4 / theta * (1 - d1(theta))


print("clayton(2) tau %.10f" % (2 / (2 + 2)))
print("gumbel(2) tau %.10f" % (1 - 1 / 2))
print("frank(5.736) tau %.10f" % frank_tau(5.736))
print("frank(-1) tau %.10f" % frank_tau(-1.0))
print("elliptical rho 0.6 tau %.10f" % (2 * math.asin(0.6) / math.pi))
lam = 2 - 2 ** 0.5
c = 0.99 ** (2 ** 0.5)
print("gumbel(2) lambda_U %.6f, P(both > 0.99) %.6f" % (lam, 1 - 2 * 0.99 + c))
