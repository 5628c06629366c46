// Distribution functions written out for the tests, so that expected values
// do not come from the engine's own routines.
#pragma once
#include <cmath>

namespace testsupport {

// The standard normal quantile by bisection on the error function.
inline double normalQuantile(double p) {
  double lo = -40, hi = 40;
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    if (0.5 * std::erfc(-mid / std::sqrt(2.0)) < p) lo = mid;
    else hi = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace testsupport
