#include "tarvelix/prob/gamma.h"

#include <cmath>

#include "host/missing.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/prob/digamma.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/offered.h"
#include "tarvelix/prob/pguard.h"

using namespace prob_detail;

namespace {

constexpr double kHalfLog2Pi = 0.9189385332046728;
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr double kEps = 5.551115123125785e-16;

constexpr double kN1[7] = {-0.5772156649015329, -0.8017986934675778, 0.2079812846119617,
                           0.7494577256954738,  0.36252537533106266, 0.05692342633165193,
                           0.002126546376940967};
constexpr double kD1[7] = {1.0, 2.8139668163177345, 2.9550965510668346, 1.4276752135116328,
                           0.31469269123782706, 0.026724016735058816, 0.0005124543681927987};
constexpr double kN2[7] = {0.42278433509846713, 0.9712118746069075, 0.8058203645027399,
                           0.3098673634213962,  0.05678875296955259, 0.004410493669232917,
                           9.627912858833401e-05};
constexpr double kD2[7] = {1.0, 1.5344580849517535, 0.8949255863507323, 0.24611091348667924,
                           0.03194668377437606, 0.0016767266689027731, 2.1326962979603636e-05};

double horner7(const double* c, double t) {
  double r = c[6];
  for (int i = 5; i >= 0; --i) r = r * t + c[i];
  return r;
}

// log f_a(x) for x > 0; the Stirling form keeps the large terms apart near
// the mode of large shapes.
double gamma_logdens(double x, double a) {
  if (a < 10.0 || std::fabs(x / a - 1.0) > 0.3)
    return (a - 1.0) * std::log(x) - x - lgamma_series(a);
  // (a - x) first: added to 0.5 log a it would lose the digits of both.
  return (a - 1.0) * log1p_series((x - a) / a) + (a - x) - 0.5 * std::log(a) - kHalfLog2Pi -
         stirling_corr(a);
}

// Keeps the forward recurrences of the fractions in range: when the
// numerator that moves down is out of bounds, all four terms are scaled by
// the same power of two.
void rescale(double& a2, double& a1, double& b2, double& b1) {
  if (a2 > kSqrtMaxDoubleRoundedUp || a2 < kSqrtMinNormal) {
    int e;
    std::frexp(a2, &e);
    a2 = pldexp(a2, -e);
    a1 = pldexp(a1, -e);
    b2 = pldexp(b2, -e);
    b1 = pldexp(b1, -e);
  }
}

// Q(a, x) for a < 0.5 and x <= 2 without forming 1 - P: from the series
// P = x^a / Gamma(a + 1) (1 + a J), J = sum_{n >= 1} (-x)^n / (n! (a + n)),
// Q = -expm1(u) - e^u a J with u = a log x - log Gamma(1 + a). For a tiny
// shape Q is about a times a number of order 1 and keeps its digits.
// *cond receives the sum of the magnitudes of the two terms over Q (their
// cancellation).
double gamma_q_small_shape(double x, double a, double* cond) {
  // log Gamma(1 + a) by the rational form of lgamma_series on [1, 1.5),
  // which keeps its relative accuracy for a next to 0.
  const double lg1 = a * horner7(kN1, a) / horner7(kD1, a);
  const double u = a * std::log(x) - lg1;
  double term = 1.0, J = 0.0;
  for (int n = 1; n < 60; ++n) {
    term *= -x / n;
    const double t = term / (a + n);
    J += t;
    if (std::fabs(t) <= 1e-17 * std::fabs(J)) break;
  }
  const double t1 = -expm1_series(u), t2 = pexp(u) * a * J;
  const double q = t1 - t2;
  *cond = (std::fabs(t1) + std::fabs(t2)) / std::fabs(q);
  return q;
}

int32_t gammainc_fail(double* P, double* Q, double* dens) {
  *P = -2.0;
  *Q = -2.0;
  *dens = 0.0;
  return 1;
}

}  // namespace

// One step of a fraction's three-term recurrence with coefficient c: the new
// convergent A/B, the terms moved down and kept in range.
static double fraction_step(double c, double& a2, double& a1, double& b2, double& b1) {
  const double an = a1 + c * a2;
  const double bn = b1 + c * b2;
  const double rn = an / bn;
  a2 = a1;
  a1 = an;
  b2 = b1;
  b1 = bn;
  rescale(a2, a1, b2, b1);
  return rn;
}

bool gamma_fraction_q(double x, double a, double tol, int32_t lastN, double* r) {
  double a2 = 0.0, a1 = 1.0, b2 = 1.0, b1 = 1.0;
  double rp = 1.0;
  for (int32_t n = 0; n <= lastN; ++n) {
    double c;
    if (n == 0) {
      c = (1.0 - a) / x;
    } else if (n & 1) {
      c = ((n + 1) / 2) / x;
    } else {
      c = (n / 2 + 1 - a) / x;
    }
    const double rn = fraction_step(c, a2, a1, b2, b1);
    if (tol * rn > std::fabs(rn - rp)) {
      *r = rn;
      return true;
    }
    rp = rn;
  }
  return false;
}

bool gamma_fraction_p(double x, double a, double tol, int32_t lastN, double* r) {
  double a2 = x / a, b2 = 1.0;
  const double d1 = -x / (a + 1.0);
  double a1 = x / a, b1 = 1.0 + d1;
  double rp = a1 / b1;
  for (int32_t n = 2; n <= lastN; ++n) {
    const int32_t k = n / 2;
    double d;
    if ((n & 1) == 0)
      d = k * x / ((a + 2 * k - 1) * (a + 2 * k));
    else
      d = -(a + k) * x / ((a + 2 * k) * (a + 2 * k + 1));
    const double rn = fraction_step(d, a2, a1, b2, b1);
    if (tol * rn > std::fabs(rn - rp)) {
      *r = rn;
      return true;
    }
    rp = rn;
  }
  return false;
}

bool gamma_power_series(double x, double a, double tol, int32_t lastN, double* r) {
  double term = 1.0 / a, sum = term;
  for (int32_t n = 1; n <= lastN; ++n) {
    term = term * x / (a + n);
    sum = sum + term;
    if (term / sum <= tol) {
      *r = x * sum;
      return true;
    }
  }
  return false;
}

double stirling_corr(double x) {
  double t = 1.0 / x;
  double u = t * t;
  return t * (0.08333333333333333 +
              u * (-0.002777777777777778 +
                   u * (0.0007936507936507937 +
                        u * (-0.0005952380952380953 +
                             u * (0.0008417508417508417 + u * -0.0019175269175269176)))));
}

double lgamma_series(double x) {
  if (!(x > kMinNormal)) return kLgammaBad;
  if (std::isinf(x)) return x;
  if (std::fabs(x - 1.0) < kUnitRoundoff || std::fabs(x - 2.0) < kUnitRoundoff) return 0.0;
  if (x >= 15.0) return (x - 0.5) * std::log(x) - x + kHalfLog2Pi + stirling_corr(x);
  double y = x, f = 1.0;
  while (y < 1.0) {
    f = f / y;
    y = y + 1.0;
  }
  while (y > 2.0) {
    y = y - 1.0;
    f = f * y;
  }
  if (std::fabs(x - 0.5 - std::trunc(x)) < kUnitRoundoff) return std::log(f) - 0.12078223763524522;
  if (y < 1.5) {
    double t = y - 1.0;
    return std::log(f) + t * horner7(kN1, t) / horner7(kD1, t);
  }
  double t = y - 2.0;
  return std::log(f) + t * horner7(kN2, t) / horner7(kD2, t);
}

double lbeta(double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) return kLbetaBad;
  double m = a > b ? a : b;
  double n = a > b ? b : a;
  if (m < 15.0) return lgamma_series(m) + lgamma_series(n) - lgamma_series(m + n);
  return lgamma_series(n) + stirling_corr(m) - stirling_corr(m + n) + n - n * std::log(m) +
         (n + m - 0.5) * log1p_series(-n / (n + m));
}

int32_t lmvgamma(double a, int32_t p, double* out) {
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

int32_t gamma_logpdf(double x, double a, double* out) {
  if (!(x >= 0.0) || !(a > 0.0)) return 1;
  if (x == 0.0) {
    *out = a == 1.0 ? 0.0 : kMissing;
    return 0;
  }
  *out = gamma_logdens(x, a);
  return 0;
}

int32_t gammainc(double x, double a, double* P, double* Q, double* dens) {
  if (!(a >= 0.0 && std::isfinite(a)) || !(x >= 0.0)) return gammainc_fail(P, Q, dens);
  if (std::isinf(x)) {
    *P = 1.0;
    *Q = 0.0;
    *dens = 0.0;
    return 0;
  }
  if (a == 0.0) {
    *P = 1.0;
    *Q = 0.0;
    *dens = 0.0;
    return 0;
  }
  if (x == 0.0) {
    *P = 0.0;
    *Q = 1.0;
    *dens = a == 1.0 ? 1.0 : 0.0;
    return 0;
  }
  bool shift = a < 1.0;
  double as = shift ? a + 1.0 : a;
  double L = gamma_logdens(x, as);
  bool lower = x <= as || x <= 1.0;

  if (as >= 1e9 && std::fabs(x - as) <= 0.7 * std::sqrt(as) + 0.02 * as) {
    // Corrected Wilson-Hilferty approximation for huge shapes near the centre.
    double u = x / as;
    double p, q;
    if (u > 1000.0) {
      p = 1.0;
      q = 0.0;
    } else if (u < 0.001) {
      p = 0.0;
      q = 1.0;
    } else {
      double n9 = 9.0 * as;
      double sq = std::sqrt(n9);
      double z = (std::cbrt(u) - 1.0 + 1.0 / n9) * sq;
      double z2 = z * z;
      double phi = kInvSqrt2Pi * pexp(-z2 / 2.0);
      double c = phi * ((z2 / 3.0 - 1.0) * z / 4.0 - (7.0 - z2 * (z2 + 4.0)) / (15.0 * sq)) / n9;
      double t = probnorm(-std::fabs(z));
      if (z > 0.0) {
        q = t - c;
        p = 1.0 - q;
      } else {
        p = t + c;
        q = 1.0 - p;
      }
    }
    double v = p < q ? p : q;
    if (v < 0.0) v = 0.0;
    if (v > 1.0) v = 1.0;
    if (p < q) {
      *P = v;
      *Q = 1.0 - v;
    } else {
      *Q = v;
      *P = 1.0 - v;
    }
    *dens = pexp(L);
    return 0;
  }

  double r;
  int32_t st;
  // Above the bulk a shape below 1 takes the fraction unshifted: Q(a, x) =
  // Q(a + 1, x) - f_(a+1)(x) x / a would cancel nearly all digits for a tiny a.
  const bool direct = shift && !lower;
  if (lower)
    st = (as >= 1e9 ? gamma_fraction_p(x, as, kEps, 1000, &r) : gamma_power_series(x, as, kEps, 2000, &r)) ? 0 : 1;
  else
    st = gamma_fraction_q(x, direct ? a : as, kEps, 1000, &r) ? 0 : 1;
  if (st != 0) return gammainc_fail(P, Q, dens);
  double tail = r > 0.0 ? pexp(std::log(r) + (direct ? gamma_logdens(x, a) : L)) : 0.0;

  double D;
  if (L < -kLogMaxDouble)
    D = 0.0;
  else if (L > kLogMaxDouble)
    D = kMaxDouble;
  else
    D = pexp(L);

  double d = D;
  if (shift) {
    if (lower) tail += D;
    d = D * a / x;
  }
  if (tail < 0.0) tail = 0.0;
  if (tail > 1.0) tail = 1.0;
  if (lower) {
    *P = tail;
    *Q = 1.0 - tail;
    if (shift && a < 0.5) {
      // Taken where its cancellation costs less than forming 1 - P.
      double cond = 0.0;
      const double q = gamma_q_small_shape(x, a, &cond);
      if (q > 0.0 && q <= 1.0 && cond * q < 1.0) *Q = q;
    }
  } else {
    *Q = tail;
    *P = 1.0 - tail;
  }
  *dens = d;
  return 0;
}
