/*
 * Stream-last entry points that guard the shared drawing cores. A null stream is answered with the
 * missing value before anything touches it; then comes rng_nop, then any parameter tests, and only
 * then the first uniform, so rejected parameters leave the sequence where it was. The Tweedie and
 * inverse Gaussian generators are composed here from Poisson, gamma and normal draws, and the
 * order of those draws is part of their result.
 */
#include "test/montecarlo/variates_seam.h"

#include <cmath>
#include <limits>

#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/montecarlo/variates.h"

using namespace variates_detail;

namespace {

bool finitePositive(double x) { return x > 0 && x < std::numeric_limits<double>::infinity(); }

double U(RngStream* s) { return variate_uniform(s); }

}  // namespace

double beta_variate(double a, double b, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!beta_params_ok(a, b)) return kMissing;
  return beta_draw(a, b, s, false);
}

double binomial_variate(uint64_t n, double p, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  // Written as a negated range so that a NaN is refused too.
  if (!(p >= 0 && p <= 1)) return kMissing;
  return binomial_draw(n, p, s);
}

double cauchy_variate(RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  return cauchy_draw(s);
}

double table_variate(int64_t n, const double* p, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (n > 0 && !p) return kMissing;
  return table_draw(n, p, s);
}

double tweedie_variate(double power, double mean, double dispersion, RngStream* s, int32_t* status) {
  // Set ahead of every return, so a missing result also reports 0.
  if (status) *status = 0;
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!(power > 1 && power < 2) || !finitePositive(mean) || !finitePositive(dispersion)) return kMissing;
  const double lambda = powchk(mean, 2.0 - power) / ((2.0 - power) * dispersion);
  if (!(lambda < std::numeric_limits<double>::infinity())) return kMissing;
  const double N = poisson_draw(lambda, s);
  if (N == 0) return 0.0;
  // The sum of N gamma variates of equal scale is one gamma variate with N times the shape, so a
  // single draw is enough.
  const double shape = N * (2.0 - power) / (power - 1.0);
  if (!(shape < std::numeric_limits<double>::infinity())) return kMissing;   // beyond the double range
  const double G = gamma_draw(shape, s);
  const double y = G * dispersion * (power - 1.0) * powchk(mean, power - 1.0);
  return y < std::numeric_limits<double>::infinity() ? y : kMissing;
}

double igauss_variate(double lambda, double mu, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!finitePositive(lambda) || !finitePositive(mu)) return kMissing;
  const double nu = normal_draw(s);
  const double y = nu * nu;
  double x;
  if (y == 0) {
    x = mu;   // the root of the transformation at y = 0 (both forms would divide by zero)
  } else if (lambda / mu < 0.000001) {
    x = lambda / y;
  } else {
    // Smaller root of the transformation; the other is mu * mu / x. For lambda = 2, mu = 1.5, y =
    // 1 they are 0.647 and 3.478, and the smaller is kept with probability 1.5 / 2.147 = 0.70.
    x = mu + (mu / (2.0 * lambda)) * (mu * y - std::sqrt((4.0 * lambda + mu * y) * mu * y));
    if (!(x > 0)) x = lambda / y;   // cancellation: the smaller root's leading term
  }
  // Drawn even when y is 0 and both roots equal mu.
  const double u = U(s);
  const double r = u <= mu / (mu + x) ? x : mu * mu / x;
  // Parameters near the top of the double range overflow the steps above.
  return std::isfinite(r) && r >= 0 ? r : kMissing;
}
