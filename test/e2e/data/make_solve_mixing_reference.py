# The distributions of W, the mixing value of a replicate's drawn errors,
# for the SOLVE draws of test/e2e/solve_details_test.cpp (N replicates):
#   COPULA=(T(5)): W = 5 / chi-square(5), an inverse gamma with shape and
#     scale 2.5; its quartiles and the Dvoretzky-Kiefer-Wolfowitz bound on
#     the distance of an empirical CDF of N values at level 1e-6.
#   COPULA=(NORMALMIX(2 0.7 0.3 1 6)): W is 1 or 6, 6 with probability 0.3;
#     the central 1 - 1e-6 interval of the number of 6 among N values.
# Run from this directory:
#   /usr/bin/python3 make_solve_mixing_reference.py > solve_mixing_reference.txt
import math

from scipy import stats

N = 400
alpha = 1e-6
w = stats.invgamma(a=2.5, scale=2.5)
print("T5", N, *(repr(float(w.ppf(q))) for q in (0.25, 0.5, 0.75)), repr(math.sqrt(math.log(2 / alpha) / (2 * N))))
lo, hi = stats.binom(N, 0.3).interval(1 - alpha)
print("MIX", N, int(lo), int(hi))
