#include "tarvelix/prob/igauss.h"

#include <cmath>

#include "tarvelix/frame/numkern.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/normal.h"

namespace {
constexpr double kRsqrt2 = 0.7071067811865476;
constexpr double kRsqrt2Pi = 0.3989422804014327;
constexpr double kSqrt2 = 1.4142135623730951;
}  // namespace

double igauss_cdf(double x, double lambda) {
  if (x == 0.0) return 0.0;
  const double s = std::sqrt(x);
  const double r = std::sqrt(lambda);
  const double a = (s + 1.0 / s) * kRsqrt2 * r;  // erfc argument of the second term
  const double b = (s - 1.0 / s) * r;            // normal argument of the first term

  double t2;
  if (a > 4.0) {
    // e^(2 lambda) erfc(a) / 2 = e^(2 lambda - a^2) erfcx(a) / 2, with
    // 2 lambda - a^2 = -b^2 / 2 (formed that way, free of cancellation) and
    // erfcx(a) = 2 R(a sqrt 2) / sqrt(2 pi) from the normal Mills ratio.
    const double e = -0.5 * b * b;
    if (e < -708.3964185) {
      t2 = 0.0;
    } else {
      double R;
      norm_tail(a * kSqrt2, &R);
      t2 = expchk(e) * R * kRsqrt2Pi;
    }
  } else {
    t2 = zldexp(expchk(2.0 * lambda) * erfc_cody(a), -1);
  }
  return probnorm(b) + t2;
}
