/*
 * Turns a unit-root statistic into a left-tail probability. Each entry point fixes the statistic's
 * kind and hands over to evaluate, which checks n and d, gets a normal deviate z from the fitted
 * surface and passes it to probnorm.
 */
#include "tarvelix/prob/dfprob.h"

#include <cmath>

#include "tarvelix/prob/dfshape.h"
#include "tarvelix/prob/normal.h"

namespace {

using dfshape::Fn;

int32_t minimum_n(int32_t d) {
  switch (d) {
    case 1:
    case 2: return 5;
    case 4: return 8;
    case 6: return 12;
    case 12: return 24;
    default: return -1;  // not tabulated
  }
}

int32_t evaluate(Fn fn, double s, int32_t n, int32_t d, double* p) {
  *p = -1.0;
  const int32_t nmin = minimum_n(d);
  // The -1 for an untabulated period needs its own test, because an ordinary n is not below it.
  // For d = 4, n = 7 is refused and n = 8 accepted.
  if (nmin < 0 || n < nmin) return 1;
  if ((fn == dfshape::kRhoTrend || fn == dfshape::kTauTrend) && d != 1) return 1;
  // NaN would pass the clamps as their bound; it has no probability.
  if (std::isnan(s)) return 1;
  double z = 0.0;
  // Accepted n and d can still fail here: a trend rho of -50 has no surface at n = 7, while n = 8
  // clamps it to -30.
  if (!dfshape::surface_z(fn, d, n, s, dfshape::kGenCoef, &z) || std::isnan(z)) return 1;
  *p = probnorm(z);
  return 0;
}

}  // namespace

int32_t dfp_rho_zero(double s, int32_t n, int32_t d, double* p) {
  return evaluate(dfshape::kRhoZero, s, n, d, p);
}
int32_t dfp_rho_single(double s, int32_t n, int32_t d, double* p) {
  return evaluate(dfshape::kRhoSingle, s, n, d, p);
}
int32_t dfp_rho_trend(double s, int32_t n, int32_t d, double* p) {
  return evaluate(dfshape::kRhoTrend, s, n, d, p);
}
int32_t dfp_tau_zero(double s, int32_t n, int32_t d, double* p) {
  return evaluate(dfshape::kTauZero, s, n, d, p);
}
int32_t dfp_tau_single(double s, int32_t n, int32_t d, double* p) {
  return evaluate(dfshape::kTauSingle, s, n, d, p);
}
int32_t dfp_tau_trend(double s, int32_t n, int32_t d, double* p) {
  return evaluate(dfshape::kTauTrend, s, n, d, p);
}
