/*
 * Evaluates the error function and the normal distribution from rational approximations split by
 * argument size, and inverts the latter. erf_small_ratio serves arguments up to 0.46875 and
 * erfc_large those above; the callers combine them so that a small tail is computed directly, not
 * as 1 minus a number near 1. lognorm_cdf carries the tails on past the point where erfc_large
 * returns 0, and probit relies on it for p below 1e-16. No state is kept between calls.
 */
#include "tarvelix/prob/normal.h"

#include <cmath>

#include "host/missing.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/pguard.h"
#include "tarvelix/frame/machine.h"

using namespace prob_detail;

namespace {

// Rational Chebyshev coefficients of the error-function kernel (Cody 1969).
constexpr double kA[5] = {3.16112374387056560e00, 1.13864154151050156e02, 3.77485237685302021e02,
                          3.20937758913846947e03, 1.85777706184603153e-1};
constexpr double kB[4] = {2.36012909523441209e01, 2.44024637934444173e02, 1.28261652607737228e03,
                          2.84423683343917062e03};
constexpr double kC[9] = {5.64188496988670089e-1, 8.88314979438837594e00, 6.61191906371416295e01,
                          2.98635138197400131e02, 8.81952221241769090e02, 1.71204761263407058e03,
                          2.05107837782607147e03, 1.23033935479799725e03, 2.15311535474403846e-8};
constexpr double kD[8] = {1.57449261107098347e01, 1.17693950891312499e02, 5.37181101862009858e02,
                          1.62138957456669019e03, 3.29079923573345963e03, 4.36261909014324716e03,
                          3.43936767414372164e03, 1.23033935480374942e03};
constexpr double kP[6] = {3.05326634961232344e-1, 3.60344899949804439e-1, 1.25781726111229246e-1,
                          1.60837851487422766e-2, 6.58749161529837803e-4, 1.63153871373020978e-2};
constexpr double kQ[5] = {2.56852019228982242e00, 1.87295284992346725e00, 5.27905102951428412e-1,
                          6.05183413124413191e-2, 2.33520497626869185e-3};

constexpr double kInvSqrt2 = 0.7071067811865476;
constexpr double kInvSqrtPi = 0.5641895835477563;
constexpr double kHalfLog2Pi = 0.9189385332046728;
constexpr double kSaturate = 1003.7843389117924;
constexpr double kExpFloor = -708.3964185;
constexpr double kSmall = 4.2e-16;
constexpr double kBreak1 = 0.46875;
constexpr double kBreak2 = 4.0;
// Finite value used as log(0), so that later arithmetic on logarithms does not meet infinities.
constexpr double kLogZero = -kSqrtMaxDoubleRoundedUp;

// erf(y)/y for |y| <= 0.46875: the ratio N/M.
double erf_small_ratio(double y) {
  // For tiny y the square is replaced by 0, which avoids underflow. The ratio is then kA[3] /
  // kB[3], about 1.12838, the limit 2 / sqrt(pi).
  double t = std::fabs(y) > kSmall ? y * y : 0.0;
  double num = kA[4] * t;
  double den = t;
  for (int i = 0; i < 3; ++i) {
    num = (num + kA[i]) * t;
    den = (den + kB[i]) * t;
  }
  return (num + kA[3]) / (den + kB[3]);
}

// erfc(y) for y > 0.46875.
double erfc_large(double y) {
  if (y <= kBreak2) {
    double num = kC[8] * y;
    double den = y;
    for (int i = 0; i < 7; ++i) {
      num = (num + kC[i]) * y;
      den = (den + kD[i]) * y;
    }
    return (num + kC[7]) / (den + kD[7]) * pexp(-y * y);
  }
  // Cuts off huge y before the squaring below could overflow.
  if (y > kSaturate) return 0.0;
  double yy = y * y;
  // Reached for y above about 26.6: y = 27 gives yy = 729, and the result is 0.
  if (-yy < kExpFloor) return 0.0;
  double z = 1.0 / yy;
  double num = kP[5] * z;
  double den = z;
  for (int i = 0; i < 4; ++i) {
    num = (num + kP[i]) * z;
    den = (den + kQ[i]) * z;
  }
  // The leading form is exp(-y^2) / (y sqrt(pi)); r is the correction to 1 / sqrt(pi) and fades
  // with z as y grows.
  double r = z * (num + kP[4]) / (den + kQ[4]);
  return pexp(-yy) / y * (kInvSqrtPi - r);
}

// erfc(|y|) on every branch.
double erfc_abs(double y) {
  y = std::fabs(y);
  if (y <= kBreak1) return 1.0 - y * erf_small_ratio(y);
  return erfc_large(y);
}

}  // namespace

// Works on |x| and restores the sign, as erf is odd. Above the first break erfc is about one half
// or less, so taking it from 1 costs no accuracy of note.
double erf_cody(double x) {
  if (std::isnan(x)) return kMissing;
  double y = std::fabs(x);
  if (y <= kBreak1) return x * erf_small_ratio(x);
  double r = 1.0 - erfc_large(y);
  return x < 0.0 ? -r : r;
}

double erfc_cody(double x) {
  if (std::isnan(x)) return kMissing;
  double y = std::fabs(x);
  // Uses the signed x, so a negative argument raises the result above 1: x = -0.1 gives about
  // 1.112.
  if (y <= kBreak1) return 1.0 - x * erf_small_ratio(x);
  double r = erfc_large(y);
  return x < 0.0 ? 2.0 - r : r;
}

// Half of erfc(-x / sqrt(2)). For negative x the tail comes straight from erfc, so a value near
// 1e-23 at x = -10 keeps its digits; the result becomes 0 below about x = -37.6.
double probnorm(double x) {
  if (std::isnan(x)) return kMissing;
  double y = kInvSqrt2 * x;
  double ay = std::fabs(y);
  if (x > 0.0) {
    if (ay <= kBreak1) return pldexp(1.0 + y * erf_small_ratio(y), -1);
    double r = erfc_large(ay);
    return pldexp(1.0 + (1.0 - r), -1);
  }
  if (ay <= kBreak1) return pldexp(1.0 - ay * erf_small_ratio(ay), -1);
  return pldexp(erfc_large(ay), -1);
}

// Normal quantile: rational approximations in s or 1 / s for p from 1e-16 up, Newton steps below.
// A negative p makes the logarithm NaN, lognorm_cdf refuses it and kProbitFail is returned.
double probit(double p) {
  if (std::isnan(p)) return kMissing;
  if (p == 0.0) return kProbitZero;
  if (p == 1.0) return kProbitOne;
  if (p >= 1e-16) {
    double q = p > 0.5 ? 1.0 - p : p;
    // The constant is sqrt(2 ln 2), so s is 0 at q = 0.5 and the quantile there is exactly 0. The
    // split at q = 0.01 lies at s of about 1.857.
    double s = std::sqrt(-2.0 * std::log(q)) - 1.1774100225154747;
    double z;
    if (q > 0.01) {
      double n = ((((((0.00023850990628812184 * s + 0.007748014532123519) * s +
                      0.09433047102597236) * s + 0.5906175347671243) * s +
                    2.0524292014826053) * s + 3.926527220876258) * s +
                  3.827787912267809) * s + 1.4756646266356057;
      double d = 1.0 + s * (2.757985744718407 +
                            s * (3.0193046324086072 +
                                 s * (1.6853868285749263 +
                                      s * (0.5155497927835685 +
                                           s * (0.08675117268832777 +
                                                s * (0.007472090148248392 +
                                                     s * 0.00023846672191006805))))));
      z = s * n / d;
    } else {
      double u = 1.0 / s;
      double n = (((((((2.2366406817573622e-7 * u + 1.4756630668977935) * u +
                       2.9349133839409465) * u + 2.302486886454419) * u +
                     0.9208235553699621) * u + 0.1971184884114817) * u +
                   0.021322238814693088) * u + 0.0009933095513250212) * u +
                 1.3896718225467155e-5;
      double d = ((((((u + 2.152916059924272) * u + 1.8195065884540687) * u +
                     0.7785719242838022) * u + 0.1775558927085442) * u +
                   0.020255719894916695) * u + 0.000977052221781334) * u +
                 1.389640654034189e-5;
      z = s * n / d;
    }
    return p > 0.5 ? z : -z;
  }
  // Far lower tail: Newton steps on log Phi(x) = log p.
  double L = std::log(p);
  double tol = std::fabs(L) * 1e-12;
  // Starts from log p being roughly -x^2 / 2 far out. For p = 1e-20, L is about -46.05 and x
  // starts near -9.6.
  double x = -std::sqrt(-2.0 * L);
  for (int step = 0; step < 29; ++step) {
    double a, b, c;
    if (lognorm_cdf(x, &a, &b, &c) != 0) return kProbitFail;
    double miss = a - L;
    // The slope of log Phi is density over probability, e^(c - a), so dividing miss by it means
    // multiplying by e^(a - c). The test below uses miss from before this step, so the returned x
    // is already corrected once more.
    x = x - pexp(a - c) * miss;
    if (std::fabs(miss) < tol) return x;
  }
  return kProbitFail;
}

int32_t lognorm_cdf(double x, double* logLower, double* logUpper, double* logDensity) {
  // Stored before the NaN test, so logDensity is written even when the status is 1.
  double logd = -0.5 * x * x - kHalfLog2Pi;
  *logDensity = logd;
  if (std::isnan(x)) return 1;
  if (std::isinf(x)) {
    // One tail is everything, the other empty (the log-zero value).
    *logDensity = kLogZero;
    *logLower = x > 0.0 ? 0.0 : kLogZero;
    *logUpper = x > 0.0 ? kLogZero : 0.0;
    return 0;
  }
  double ax = std::fabs(x);
  double L;
  // From 5 on the tail is a ratio times the density, combined as logarithms. The log therefore
  // stays finite where erfc itself would have become 0.
  if (ax >= 5.0) {
    double R;
    if (norm_tail(ax, &R) != 0) return 1;
    L = std::log(R) + logd;
  } else {
    L = std::log(pldexp(erfc_abs(kInvSqrt2 * ax), -1));
  }
  // L belongs to the tail beyond |x| and is at most log(1/2), so 1 - e^L never comes near 0.
  double other = log1p_series(-pexp(L));
  if (x <= 0.0) {
    *logLower = L;
    *logUpper = other;
  } else {
    *logUpper = L;
    *logLower = other;
  }
  return 0;
}

// Phi(a) - Phi(b), where d must equal a - b. Only the branch for close arguments reads d, and a d
// more exact than the subtraction improves the result there.
double normdiff_interval(double a, double b, double d) {
  if (std::isnan(a) || std::isnan(b)) return kMissing;
  if (std::fabs(a - b) >= 1e-4) {
    // For two positive arguments both probabilities may be near 1, so the upper tails are
    // subtracted instead, in reverse order.
    if (a > 0.0 && b > 0.0) {
      double ub = pldexp(erfc_abs(kInvSqrt2 * b), -1);
      double ua = pldexp(erfc_abs(kInvSqrt2 * a), -1);
      return ub - ua;
    }
    return probnorm(a) - probnorm(b);
  }
  // Taylor expansion about b up to d^5, since subtracting two nearly equal probabilities would
  // cancel their digits. For b = 0 the bracket reduces to 1 - d^2 / 6 + d^4 / 40.
  double bb = b * b;
  double phi = 0.3989422804014327 * pexp(-0.5 * bb);
  return d * phi *
         (1.0 + d * (-b / 2.0 +
                     d * ((bb - 1.0) / 6.0 +
                          d * ((0.125 - bb / 24.0) * b + d * ((bb / 120.0 - 0.05) * bb + 0.025)))));
}
