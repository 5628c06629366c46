// Lag-window kernel weights (see hackernel.h).
#include "tarvelix/prob/hackernel.h"

#include <cmath>

double hac_lagweight(int32_t kernel, double x) {
  switch (kernel) {
    case kHacParzen:
      if (x <= 0.5) return 1 - 6 * x * x + 6 * x * x * x;
      if (x < 1) return 2 * (1 - x) * (1 - x) * (1 - x);
      return 0;
    case kHacBartlett: return x <= 1 ? 1 - x : 0;
    case kHacQs: {
      if (x == 0) return 0;
      // z = 6 pi x / 5; 12 pi^2 in the denominator.
      const double z = 18.84955592153876 * x / 5;
      return 25 * (std::sin(z) / z - std::cos(z)) / (118.4352528130723 * x * x);
    }
    default: return 0;
  }
}
