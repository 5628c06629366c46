// The log of the multivariate gamma function of dimension p, which the
// module no longer has (nothing there called it), kept here as the seam its
// cases pin: status 0 / 1, the ordinary missing value on failure.
#pragma once
#include <cmath>
#include <cstdint>

#include "host/missing.h"
#include "tarvelix/prob/gamma.h"

inline int32_t lmvgamma(double a, int32_t p, double* out) {
  double b = a - 0.5 * (p - 1);
  if (b <= 0.0 || p <= 0) {
    *out = kMissing;
    return 1;
  }
  double l0 = lgamma_series(b);
  if (l0 == kLgammaBad) {
    *out = kMissing;
    return 1;
  }
  double s = 0.28618247146235004 * p * (p - 1) + l0;
  if (p == 1) {
    *out = s;
    return 0;
  }
  double l1 = lgamma_series(b + 0.5);
  if (l1 == kLgammaBad) {
    *out = kMissing;
    return 1;
  }
  s += l1;
  // Two chains b, b + 1, ... and b + 0.5, b + 1.5, ... by lgamma(y + 1) = lgamma(y) + log y.
  double prev2 = l0, prev1 = l1;
  for (int32_t j = 2; j < p; ++j) {
    double lj = prev2 + std::log(b + (j - 2) * 0.5);
    s += lj;
    prev2 = prev1;
    prev1 = lj;
  }
  *out = s;
  return 0;
}
