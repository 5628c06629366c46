/*
 * Computes the modified Bessel function I_nu(x) by one of four methods, chosen in bessel_i from
 * the sizes of x and nu. bessel_i fills the work fields first; the methods read them and return a
 * logarithm. The recurrence takes its two starting logarithms from the power series or the
 * large-order expansion. hankelLog alone leaves out the factor e^x and sets logScaled, which tells
 * bessel_i whether x must be added or subtracted for the requested form.
 */
#include "tarvelix/prob/besseli.h"

#include <cmath>

#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/log1p.h"

#include "tarvelix/prob/besseli_debye.inc"

namespace {

constexpr double kEps = 1.110223024625157e-17;
constexpr double kLogZero = -kSqrtMaxDoubleRoundedUp;
constexpr double kHalfLog2Pi = 0.9189385332046728;
constexpr double kLn2 = 0.6931471805599453;

// log I_m(x) by the power series in (x/2)^2.
double seriesLog(BesselIRecord* r, double m) {
  r->mu = m;
  const double h = r->halfX;
  double L0;
  if (m < 15.0) {
    L0 = m * std::log(h) - lgamma_series(m + 1.0);
  } else {
    // lgamma(m + 1) is written out by Stirling's formula and merged with m log h, so two large
    // numbers are not subtracted.
    L0 = (m + 0.5) * (std::log(h / (m + 1.0)) + 1.0) - kHalfLog2Pi - 0.5 * (std::log(h) - 1.0) - stirling_corr(m + 1.0);
  }
  double S = 0.0;
  // log(1 + S) stays below 1 for the arguments sent here. Once |L0| nears 9e16, doubles lie 16
  // apart and the sum would be lost in rounding, so it is skipped.
  if (std::fabs(L0) * kEps < 1.0) {
    double t = 1.0;
    int k = 1;
    for (; k <= 100; ++k) {
      t = t * r->halfX2 / (k * (m + k));
      S += t;
      if (std::fabs(t) <= (S + std::fabs(L0)) * kEps) break;
    }
    if (k > 100) k = 100;
    if (k >= 99) r->warn = 1;
  }
  return L0 + log1p_series(S);
}

// log I_m(x) by the uniform expansion for large order.
double debyeLog(BesselIRecord* r, double m) {
  r->mu = m;
  const double z = r->x / m;
  const double w = std::sqrt(1.0 + z * z);
  const double t = 1.0 / w;
  const double t2 = t * t;
  double U = 1.0;
  double mk = 1.0;
  int idx = 0;
  double tk = 1.0;  // t^k
  for (int k = 1; k <= 11; ++k) {
    tk *= t;
    // u_k(t) = t^k (c0 + c1 t^2 + ... + ck t^(2k)), Horner in t^2.
    double poly = kDebyeCoeffs[idx + k];
    for (int j = k - 1; j >= 0; --j) poly = poly * t2 + kDebyeCoeffs[idx + j];
    // Row k holds k + 1 coefficients without gaps: k = 1 at 0..1, k = 2 at 2..4, k = 3 at 5..8.
    idx += k + 1;
    mk *= m;
    U += tk * poly / mk;
  }
  return m * (w + std::log(z / (1.0 + w))) + std::log(U) - 0.5 * std::log(6.283185307179586 * m * w);
}

// log(e^(-x) I_nu(x)) by the large-argument expansion.
double hankelLog(BesselIRecord* r) {
  r->mu = r->nu;
  const double c = 4.0 * r->nu * r->nu;
  const double e8x = 8.0 * r->x;
  double a = -(c - 1.0) / e8x;
  double S = 1.0 + a;
  int k = 1;
  if (!(std::fabs(a) <= 1e-12 * std::fabs(S))) {
    for (k = 2; k <= 50; ++k) {
      const double o = 2.0 * k - 1.0;
      a = a * (-(c - o * o) / e8x) / k;
      S += a;
      if (std::fabs(a) <= 1e-12 * std::fabs(S)) break;
    }
    if (k > 50) k = 50;
  }
  if (k >= 49) r->warn = 1;
  r->logScaled = 1;
  return std::log(S) - kHalfLog2Pi - 0.5 * std::log(r->x);
}

// Backward recurrence I_(m-1) = (2m/x) I_m + I_(m+1) from orders f + K + 1
// (logHi) and f + K (logLo) down to nu; rescaled by exact powers of two.
double recurLog(BesselIRecord* r, int32_t K) {
  double base = std::fmax(r->logHi, r->logLo);
  double A = std::exp(r->logLo - base);
  double B = std::exp(r->logHi - base);
  double fac = r->twoOverX * (r->nuFrac + K);
  // A has order nuFrac + j and B the order above. With K = nuInt = 35 no step runs and A is
  // already the answer.
  for (int32_t j = K; j >= r->nuInt + 1; --j) {
    double C = fac * A + B;
    if (C > kSqrtMaxDoubleRoundedUp) {
      int e;
      C = std::frexp(C, &e);
      // A serves as B in the next step, so it must shrink by the same power of two as C.
      A = std::ldexp(A, -e);
      base += e * kLn2;
    }
    B = A;
    A = C;
    fac -= r->twoOverX;
  }
  return base + std::log(A);
}

}  // namespace

int32_t bessel_i(BesselIRecord* r) {
  r->warn = 0;
  r->logScaled = 0;
  const double x = r->x;
  const double nu = r->nu;
  if (nu < 0.0 || x < 0.0 || std::isnan(nu) || std::isnan(x)) {
    r->result = -kMaxDouble;
    r->warn = 1;
    return 1;
  }
  r->halfX = 0.5 * x;
  r->halfX2 = r->halfX * r->halfX;
  r->nuInt = nu < 2147483647.0 ? static_cast<int32_t>(nu) : 2147483647;
  r->nuFrac = nu - r->nuInt;

  double L;
  if (x == 0.0) {
    L = nu == 0.0 ? 0.0 : kLogZero;
  } else if (x < 2.0 || nu + 1.0 > r->halfX2) {
    // For x = 100, nu = 10 goes to hankelLog, 20 to the recurrence, 50 to debyeLog and 3000 to
    // this series.
    L = seriesLog(r, nu);
  } else if (nu <= 35.0 && (x < 17.0 || nu >= 1.348 * std::sqrt(x))) {
    r->twoOverX = 2.0 / x;
    int32_t K;
    if (x <= 12.0) {
      // x = 10 and nu = 3 give K = 26: the series supplies orders 27 and 26, and 23 steps lead
      // down to 3.
      K = static_cast<int32_t>(std::ceil(r->halfX2 + 1.0));
      r->logHi = seriesLog(r, r->nuFrac + K + 1);
      r->logLo = seriesLog(r, r->nuFrac + K);
    } else {
      K = 35;
      r->logHi = debyeLog(r, r->nuFrac + 36);
      r->logLo = debyeLog(r, r->nuFrac + 35);
    }
    r->startOrder = K;
    L = recurLog(r, K);
  } else if (x >= 17.0 && nu < 1.348 * std::sqrt(x)) {
    L = hankelLog(r);
  } else {
    L = debyeLog(r, nu);
  }

  if (r->form == 2) {
    r->result = r->logScaled ? L + x : L;
    return r->warn;
  }
  double v;
  if (r->form == 1) {
    v = r->logScaled ? L : L - x;
  } else {
    v = r->logScaled ? L + x : L;
  }
  if (v < kLogMaxDouble) {
    r->result = expchk(v);
  } else {
    r->result = v;
    r->warn = 1;
    return 1;
  }
  return r->warn;
}
