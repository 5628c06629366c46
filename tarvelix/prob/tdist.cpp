#include "tarvelix/prob/tdist.h"

#include <cmath>

#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/prob/beta.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/gammaeng.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/pguard.h"

using namespace prob_detail;

namespace {

// The steps of chisq_quantile on P itself from a normal start; 0 with *out
// set, 1 when they fail.
int32_t chisq_quantile_newton(double p, double df, double* out);
}

double prob_t2(double t2, int32_t df) {
  if (std::isnan(t2)) return kMissing;
  double n = df;
  double I, dens;
  // A small statistic leaves n / (t2 + n) next to 1, where its rounding is
  // all the p-value has: take the complement t2 / (t2 + n) there.
  const double y = t2 / (t2 + n);
  if (y < 0.5) {
    if (betainc(y, 0.5, pldexp(n, -1), &I, &dens) != 0) return kProbFail;
    if (I <= 0.9) return 1.0 - I;
  }
  if (betainc(n / (t2 + n), pldexp(n, -1), 0.5, &I, &dens) != 0) return kProbFail;
  return I;
}

double chisq_upper(double x, int32_t df) {
  if (std::isnan(x)) return kMissing;
  double P, Q, dens;
  if (gammainc(x * 0.5, 0.5 * df, &P, &Q, &dens) != 0) return kMissing;
  return Q;
}

namespace {

// The gamma quantile of the record engine, searched on the log scale of the
// smaller tail: 0 with *g set, or 1.
int32_t gamma_quantile_log(double p, double a, double* g) {
  GammaIncRecord rec{};
  rec.a = a;
  if (p > 0.5) {
    rec.mode = kGammaUpperQ;
    rec.q = 1.0 - p;
  } else {
    rec.mode = kGammaLowerQ;
    rec.p = p;
  }
  if (gammainc_inv(&rec) != 0 || !(rec.x > 0.0)) return 1;
  *g = rec.x;
  return 0;
}

}  // namespace

int32_t chisq_quantile(double p, double df, double* out) {
  if (!(p >= 0.0) || p >= 0.9999999999999 || !(df > 0.0) || df >= 1e14) return 1;
  if (p == 0.0) {
    *out = 0.0;
    return 0;
  }
  double g0;
  if (chisq_quantile_newton(p, df, &g0) == 0) {
    *out = g0;
    return 0;
  }
  // Where the steps on P itself do not settle (far tails of large df) the
  // log-scale search still finds the point.
  if (gamma_quantile_log(p, df * 0.5, &g0) != 0) return 1;
  *out = pldexp(g0, 1);
  return 0;
}

namespace {

int32_t chisq_quantile_newton(double p, double df, double* out) {
  // Twice the quantile of the gamma distribution with shape df/2.
  double a = df * 0.5;
  double q = p > 0.5 ? 1.0 - p : p;
  double tol = 1e-7 * q;
  double m2lq = -2.0 * std::log(q);
  if (m2lq <= 0.0) return 1;
  double s = std::sqrt(m2lq);
  double z = s - (2.30753 + 0.27061 * s) / (1.0 + (0.99229 + 0.04481 * s) * s);
  if (p < 0.5) z = -z;
  double w = 1.0 - 1.0 / (9.0 * a) + z / std::sqrt(9.0 * a);
  double g = w > 0.0 ? a * w * w * w : 0.0;
  if (g <= 0.0) g = pexp((lgamma_series(a) + std::log(a * p)) / a);
  if (!(g > kMinNormal)) g = a;

  for (int evals = 0; evals < 11; ++evals) {
    if (!(g > kMinNormal)) return 1;
    double P, Q, D;
    if (gammainc(g, a, &P, &Q, &D) != 0) return 1;
    // A vanishing density alone does not tell the side: with P = 0 as well
    // the point lies far left, and halving it would never come back.
    if (Q == 0.0 || (D == 0.0 && P != 0.0)) {
      g = pldexp(g, -1);
      continue;
    }
    if (P == 0.0) {
      g = pldexp(g, 1);
      continue;
    }
    if (P == 1.0) return 1;
    // Above the median the upper tails q = 1 - p (exact there) and Q carry
    // the digits that p - P and 1 - P would round away.
    double e = p > 0.5 ? Q - q : p - P;
    if (p < 0.2)
      g = g * ppow(p / P, P / (g * D));
    else if (p > 0.8)
      g = g - log1p_series(-e / Q) * Q / D;
    else
      g = g + e / (D + 0.5 * ((a - 1.0 > 0.0 ? a - 1.0 : 0.0) / g - 1.0) * e);
    if (std::fabs(e) <= tol) {
      *out = pldexp(g, 1);
      return 0;
    }
  }
  return 1;
}

}  // namespace

int32_t t_quantile(double p, double df, double* out) {
  if (!(p > 0.0) || !(p < 1.0) || !(df > 0.0)) return 1;
  if (std::fabs(p - 0.5) < 0.001 && df >= 1.0) {
    // Near the median: invert the series of the distribution function about 0.
    double x0 = (p - 0.5) * pexp(lbeta(0.5, df / 2.0) + 0.5 * std::log(df));
    if (std::fabs(x0) < 1.053671212772351e-08) {
      *out = x0;
      return 0;
    }
    // The distribution function about 0 is c (x - A x^3 + B x^5 - ...) with
    // A = (1 + 1/df)/6 and B = (1 + 1/df)(1 + 3/df)/40.
    double ri = 1.0 / df;
    double A = (1.0 + ri) / 6.0;
    double B = (1.0 + ri) * (1.0 + 3.0 * ri) / 40.0;
    double x = x0;
    // Settles in a few steps here; the bound only guards against a
    // non-numeric df.
    for (int it = 0; it < 100; ++it) {
      double x2 = x * x;
      double g = x - A * x2 * x + B * x2 * x2 * x;
      double dg = 1.0 - x2 * (0.5 * (1.0 + ri) - 0.125 * (1.0 + ri) * (1.0 + 3.0 * ri) * x2);
      double step = (g - x0) / dg;
      x -= step;
      if (std::fabs(step) <= 1e-7 * std::fabs(x)) {
        *out = x;
        return 0;
      }
    }
    return 1;
  }
  double q = p > 0.5 ? 1.0 - p : p;
  double y;
  if (betainc_inv_newton(2.0 * q, df / 2.0, 0.5, &y) != 0) {
    // Far tails and huge df defeat the Newton steps on I itself; the search
    // on the log scale reaches them.
    BetaIncRecord rec{};
    rec.mode = kBetaLower;
    rec.p = 2.0 * q;
    rec.a = df / 2.0;
    rec.b = 0.5;
    if (betainc_inv(&rec) != 0 || !(rec.x > 0.0)) return 1;
    y = rec.x;
  }
  double t = std::sqrt(df * (1.0 - y) / y);
  *out = p > 0.5 ? t : -t;
  return 0;
}

double f_upper(double F, double df1, double df2) {
  if (std::isnan(F) || std::isnan(df1) || std::isnan(df2)) return kMissing;
  // Infinite degrees of freedom are no argument of the incomplete beta.
  if (F < 0.0 || !(df2 > 0.0 && std::isfinite(df2)) || !(df1 > 0.0 && std::isfinite(df1))) return -1.0;
  if (F == 0.0) return 1.0;
  double x = df2 / (F * df1 + df2);
  if (x == 0.0) return 0.0;
  double I, dens;
  // Next to 1, x has lost what the p-value needs: use the complement.
  const double y = F * df1 / (F * df1 + df2);
  if (y < 0.5) {
    if (betainc(y, pldexp(df1, -1), pldexp(df2, -1), &I, &dens) != 0) return kProbFail;
    if (I <= 0.9) return 1.0 - I;
  }
  if (betainc(x, pldexp(df2, -1), pldexp(df1, -1), &I, &dens) != 0) return kProbFail;
  return I;
}

double tbeta_tail(double t, int32_t v) {
  if (v <= 1 || std::fabs(t) >= kSqrtMaxDoubleRoundedUp) return kMissing;
  double x = t * t / v;
  if (x > 1.0) x = 1.0;
  double I, dens;
  // A small x keeps its digits where 1 - x would not (for a tail that is
  // not itself small).
  if (x < 0.5) {
    if (betainc(x, 0.5, (v - 1) * 0.5, &I, &dens) != 0) return kMissing;
    if (I <= 0.9) return 1.0 - I;
  }
  // 1 - I_x(1/2, b) as I_(1 - x)(b, 1/2): the upper tail directly, so small
  // probabilities keep their digits.
  if (betainc(1.0 - x, (v - 1) * 0.5, 0.5, &I, &dens) != 0) return kMissing;
  return I;
}
