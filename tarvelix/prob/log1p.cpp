/*
 * Evaluates log(1 + x), log(1 + x) - x and the normal Mills ratio, switching formula where the
 * direct one would lose digits or overflow.
 */
#include "tarvelix/prob/log1p.h"

#include <cmath>

#include "host/missing.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/pguard.h"

using namespace prob_detail;

double log1p_series(double x) {
  if (std::isnan(x)) return kMissing;
  if (std::fabs(x) > 0.03125) return std::log(1.0 + x);
  // log(1 + x) = 2 artanh(s/2); the rational factor is the tail of that series.
  double s = x / (1.0 + x * 0.5);
  double u = s * s;
  return s + s * u * (0.08333333333333427 - 0.0023812878804825234 * u) /
                 (1.0 - 0.178575454351365 * u);
}

double log1pmx(double z) {
  // The negated test also sends NaN to log1p_series.
  if (!(std::fabs(z) < 0.25)) return log1p_series(z) - z;
  // The series from the square on: the two first-order terms cancel exactly.
  double term = z, sum = 0.0;
  // At k = 2 the term is -z^2, so the sum opens with -z^2/2.
  for (int k = 2; k < 80; ++k) {
    term *= -z;
    const double t = term / k;
    sum += t;
    if (std::fabs(t) <= 1e-17 * std::fabs(sum)) break;
  }
  return sum;
}

int32_t norm_tail(double x, double* R, int32_t* steps) {
  if (x < 5.0) {
    double r = pexp(0.5 * x * x + 0.9189385332046728);
    // Below -10 the upper tail probability equals 1 in double precision, so the factor is left
    // out.
    if (x >= -10.0) r *= probnorm(-x);
    *R = r;
    if (steps) *steps = 0;
    return 0;
  }
  // Laplace's fraction in normalised form, evaluated forward.
  const double eps = 5.551115123125785e-16;
  double t = 1.0 / (x * x);
  double a2 = 0.0, a1 = 1.0 / x;
  double b2 = 1.0, b1 = 1.0;
  double r = a1;
  // Each pass keeps the last two numerators and denominators. Settling only at step 101 still
  // returns 1, with that ratio stored.
  for (int32_t n = 1; n <= 101; ++n) {
    double nt = n * t;
    double a = a1 + nt * a2;
    double b = b1 + nt * b2;
    double rn = a / b;
    double diff = std::fabs(rn - r);
    r = rn;
    a2 = a1;
    a1 = a;
    b2 = b1;
    b1 = b;
    if (diff <= eps * rn) {
      *R = r;
      if (steps) *steps = n;
      return n <= 100 ? 0 : 1;
    }
  }
  *R = r;
  if (steps) *steps = 101;
  return 1;
}
