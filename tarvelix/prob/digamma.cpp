#include "tarvelix/prob/digamma.h"

#include <cmath>

#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/log1p.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kPsiRoot = 1.4616321449683622;

// Rational form of psi on [1, 2] about its positive root; N carries z.
double psiRational(double x) {
  const double z = x - kPsiRoot;
  const double n =
      z * (0.9676722454476212 +
           z * (1.204498326430075 +
                z * (0.5378360457327382 +
                     z * (0.10584618401804752 +
                          z * (0.008905175232167111 + z * (0.0002457423193842438 + z * 4.6358835743887255e-07))))));
  const double d =
      1.0 + z * (1.7022927992025696 +
                 z * (1.067560678680108 +
                      z * (0.31252643484142645 +
                           z * (0.04399281485507783 + z * (0.002693446899164847 + z * 5.07487259536148e-05)))));
  return n / d;
}

// B(2k)/(2k) for k = 1..8 in w = 1/x^2.
double asymS(double w) {
  return 0.08333333333333333 +
         w * (-0.008333333333333333 +
              w * (0.003968253968253968 +
                   w * (-0.004166666666666666 +
                        w * (0.007575757575757576 +
                             w * (-0.0210927960927961 + w * (0.08333333333333333 + w * (-0.443259803921569)))))));
}

// The pole test of the reflection: x is a non-positive integer to relative
// precision, or too far out to tell.
bool isPole(double x) {
  if (-x > 2147483647.0) return true;
  const double r = std::floor(0.5 - x) + x;
  return std::fabs(r) < std::fmax(1.0, -x) * 1e-12;
}

int32_t psi(double x, double* out) {
  double acc = 0.0;
  if (x < 0.5) {
    if (isPole(x)) return 1;
    const double a = kPi * x;
    acc = -kPi * std::cos(a) / std::sin(a);
    x = 1.0 - x;
  }
  if (x < 20.0) {
    while (x > 2.0) {
      x -= 1.0;
      acc += 1.0 / x;
    }
    while (x < 1.0) {
      acc -= 1.0 / x;
      x += 1.0;
    }
    *out = psiRational(x) + acc;
  } else {
    const double w = 1.0 / (x * x);
    *out = acc - 0.5 / x + std::log(x) - w * asymS(w);
  }
  return 0;
}

}  // namespace

int32_t digamma(double x, double* out) {
  double v;
  if (std::isnan(x) || psi(x, &v) != 0) {
    *out = kMissing;
    return 1;
  }
  *out = v;
  return 0;
}

int32_t digamma_diff(double x, double y, double* out) {
  if (std::isnan(x) || std::isnan(y)) {
    *out = kMissing;
    return 1;
  }
  if (std::fabs(x - y) <= std::fmax(std::fabs(x), std::fabs(y)) * 1e-12) {
    *out = 0.0;
    return 0;
  }
  double sign = 1.0;
  if (x > y) {
    const double t = x;
    x = y;
    y = t;
    sign = -1.0;
  }
  if (y > 20.0 && y - x < 1000.0 && y < 9007199254740992.0) {
    // The shortcut steps x up by one; a pole on the way would divide by
    // zero, so it gets the same test as the general path.
    if (x < 0.5 && isPole(x)) {
      *out = 0.0;
      return 1;
    }
    double acc = 0.0;
    while (y - x > 1.0) {
      acc -= 1.0 / x;
      x += 1.0;
    }
    const double wx = 1.0 / (x * x);
    const double wy = 1.0 / (y * y);
    const double d = log1p_series((x - y) / y) - 0.5 * (y - x) / (x * y) + acc - wx * asymS(wx) + wy * asymS(wy);
    *out = sign * d;
    return 0;
  }
  double px, py;
  if (psi(x, &px) != 0 || psi(y, &py) != 0) {
    *out = 0.0;
    return 1;
  }
  *out = sign * (px - py);
  return 0;
}

double expm1_series(double x) {
  if (std::isnan(x)) return kMissing;
  if (std::fabs(x) > 0.01) return expchk(x) - 1.0;
  return x * (1.0 + 0.5 * x * (1.0 + x / 3.0 * (1.0 + 0.25 * x * (1.0 + x / 5.0 * (1.0 + x / 6.0)))));
}
