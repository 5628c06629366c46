/*
 * Gives P(T <= x) for a noncentral t variable and inverts it on ordinary probabilities. nct_cdf
 * picks one method from x and delta; when its quadrature or its sums fail, or the summed result is
 * small beside its parts, nct_cdf_logscale takes over through nct_record_eval. nct_quantile calls
 * nct_cdf at each trial point, so its accuracy rests on that choice. No state outlives a call: the
 * integrand's context and the log-scale record are local variables.
 */
#include "tarvelix/prob/nct.h"

#include <cmath>

#include "host/missing.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/beta.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/nctrec.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/quadtrap.h"
#include "tarvelix/prob/tdist.h"

namespace {
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kTiny = 4.450147717014404e-306;
}  // namespace

int32_t nct_integrand(double u, void* ctx, double* value) {
  // The gamma density is formed as one exponent, so a large lg and a large power of u cancel
  // before expchk instead of overflowing apart.
  const auto* c = static_cast<const NctIntegrandCtx*>(ctx);
  *value = probnorm(std::sqrt(u) * c->c - c->delta) * expchk(std::log(u) * c->hm1 + (-u - c->lg));
  return 0;
}

int32_t nct_series(int32_t k, double x, double nu, double delta, double* S, double* R) {
  *S = 0.0;
  *R = 0.0;
  // The sweeps stop on the size of their terms, which NaN never shows.
  if (!std::isfinite(x) || !std::isfinite(delta) || !(nu > 0.0 && std::isfinite(nu))) return 1;
  const double x2 = x * x;
  const double y = x2 / (x2 + nu);
  const double yc = nu / (x2 + nu);
  if (1.0 - y < 1e-15) return 1;
  const double j0 = k / 2.0;
  const double a = j0 + 0.5;
  const double h = nu / 2.0;
  const double lam = delta * 0.5 * delta;

  // Above x2 = nu / 2, that is y above 1/3, log(y) is taken from -yc, which keeps its digits when
  // y is close to 1; below that log(1 - y) is taken from -y.
  double logY, log1mY;
  if (x2 > h) {
    logY = log1p_series(-yc);
    log1mY = std::log(yc);
  } else {
    logY = std::log(y);
    log1mY = log1p_series(-y);
  }
  // L is the log of y^a (1 - y)^h / (a B(a, h)), the drop in the incomplete beta value when a
  // grows by 1. Both sweeps reach neighbouring beta values by adding or subtracting such drops, so
  // betainc runs only once.
  const double L = a * logY + h * log1mY - std::log(a) - lbeta(a, h);
  double I0 = 0.0, dens = 0.0;
  if (betainc(y, a, h, &I0, &dens) != 0) return 1;
  const double lw = j0 * std::log(lam) - lam - lgamma_series(j0 + 1.0);
  // Every later weight is a multiple of this one, so a start weight that underflows would spoil
  // the whole sum.
  if (lw < -708.3964185) return 1;
  const double w0 = zldexp(expchk(lw), -1);
  const double t0 = expchk(L);

  const int32_t i0 = static_cast<int32_t>(j0);
  const double f = j0 - i0;
  const int32_t lo = i0 - 1000 > 0 ? i0 - 1000 : 0;
  const int32_t hi = i0 + 1000;
  int32_t jb = i0, jf = i0;
  double bt = t0, pb = w0, Ib = 0.0, cb = 1.0;
  double ft = t0, pf = w0, If = 0.0, cf = 1.0;
  double s = 0.0, tol = 0.0;
  for (;;) {
    // Downward sweep: bt becomes the drop between indices j + f - 1 and j + f, Ib the distance of
    // the lower index's beta value from I0, and pb its Poisson weight. A finished sweep sets its
    // term to 0 and so stays off while the other goes on.
    if (jb > lo && std::fabs(cb) > tol) {
      const int32_t j = jb;
      jb -= 1;
      bt = bt * (j + f + 0.5) / ((j + f - 0.5 + h) * y);
      pb = pb * (j + f) / lam;
      Ib += bt;
      cb = Ib * pb;
      s += cb;
      tol = std::fabs(2e-15 * s);
    } else {
      cb = 0.0;
    }
    if (jf < hi && std::fabs(cf) > tol) {
      jf += 1;
      const int32_t j = jf;
      // ft is used before its update: t0 is already the drop from the start index to the next one.
      If -= ft;
      pf = pf * lam / (j + f);
      ft = ft * (j + f - 0.5 + h) * y / (j + f + 0.5);
      cf = If * pf;
      s += cf;
      tol = std::fabs(2e-15 * s);
    } else {
      cf = 0.0;
    }
    if (std::fabs(cb + cf) <= tol) break;
  }
  *S = s;
  // With the k that nct_cdf passes, the downward sweep ends at index 0 or 0.5, where the series
  // begins, so only the upward limit means a cut-off sum. The Poisson weights add up to 1 over
  // whole indices and to erf(|delta| / sqrt(2)) over half ones.
  if (jf >= hi) return 1;
  *R = (k % 2 == 0) ? I0 * 0.5 : I0 * 0.5 * erf_cody(std::fabs(delta) / kSqrt2);
  return 0;
}

namespace {

// P(T <= x) from the log-scale record engine: both tails are integrated
// where they are small, so far tails, large nu and cancelling series alike
// keep their relative accuracy. 0 with *value set, or 1.
int32_t nct_cdf_logscale(double x, double nu, double delta, double* value) {
  NctRecord r{};
  r.mode = kNctLogTails;
  r.x = x;
  r.df = nu;
  r.delta = delta;
  if (nct_record_eval(&r) != 0) return 1;
  *value = r.logP <= r.logQ ? expchk(r.logP) : 1.0 - expchk(r.logQ);
  return 0;
}

}  // namespace

int32_t nct_cdf(double x, double nu, double delta, double* out) {
  *out = kMissing;
  if (std::isnan(x) || !std::isfinite(delta) || !(nu > 0.0 && std::isfinite(nu))) return 1;
  if (std::isinf(x)) {
    *out = x > 0.0 ? 1.0 : 0.0;
    return 0;
  }
  if (x == 0.0) {
    *out = probnorm(-delta);
    return 0;
  }
  if (delta == 0.0) {
    double I = 0.0, dens = 0.0;
    if (betainc(nu / (nu + x * x), nu / 2.0, 0.5, &I, &dens) != 0) return 1;
    *out = x > 0.0 ? 1.0 - I / 2.0 : I / 2.0;
    return 0;
  }
  double value;
  if ((x < 0.0 && delta > 0.0) || std::fabs(delta) > 20.0) {
    if (nu < 0.5) return 1;
    NctIntegrandCtx ctx;
    ctx.delta = delta;
    ctx.c = kSqrt2 * x / std::sqrt(nu);
    ctx.h = 0.5 * nu;
    ctx.hm1 = ctx.h - 1.0;
    ctx.lg = lgamma_series(ctx.h);
    double u0 = 0.0;
    // Tries u = 1, 2, 4 up to 256 and takes the first whose integrand is not vanishingly small. A
    // u0 left at 0 means none was found, and quad_trap is skipped.
    for (double u = 1.0; u <= 256.0; u *= 2.0) {
      double fu;
      if (u == 1.0) {
        fu = probnorm(ctx.c - delta) * expchk(-1.0 - ctx.lg);
      } else {
        nct_integrand(u, &ctx, &fu);
      }
      if (fu >= 4.0083367200179447e-292) {
        u0 = u;
        break;
      }
    }
    QuadRecord q{};
    q.eps = 2e-15;
    q.lower = 0.0;
    q.centre = u0;
    q.step0 = 1.0;
    q.maxHalvings = 8;
    q.kind = 2;
    q.convMode = 1;
    q.ctx = &ctx;
    q.integrand = nct_integrand;
    double r = 0.0;
    if (u0 == 0.0 || quad_trap(&q, &r) != 0) {
      // Large nu puts the mass beyond the centre search, large negative x
      // below it: the log-scale engine finds it there.
      if (nct_cdf_logscale(x, nu, delta, &r) != 0) return 1;
    }
    value = r;
  } else {
    const double m = 0.55 * (delta * delta - 1.0);
    if (m > 2147483647.0) return 1;
    // k is made even so that k and k + 1 cover whole and half indices. For delta = 5, m is 13.2, k
    // becomes 12 and the two sums start at 6 and 6.5.
    int32_t k = static_cast<int32_t>(m);
    if (k % 2 != 0) k -= 1;
    if (k < 0) k = 0;
    double A, B, C, D;
    const double base = probnorm(-delta);
    if (nct_series(k, x, nu, delta, &A, &B) == 0 && nct_series(k + 1, x, nu, delta, &C, &D) == 0) {
      const double S = delta * x > 0.0 ? A + B + C + D : A + B - C - D;
      value = x > 0.0 ? base + S : base - S;
      // A small tail left by cancelling parts has only the digits the parts
      // did not share: take it from the log-scale engine instead.
      const double scale = std::fabs(base) + std::fabs(A) + std::fabs(B) + std::fabs(C) + std::fabs(D);
      // The negated test also sends NaN to the log-scale engine. If that engine fails, the series
      // value stands.
      if (!(value > 1e-3 * scale)) {
        double v2;
        if (nct_cdf_logscale(x, nu, delta, &v2) == 0) value = v2;
      }
    } else if (nct_cdf_logscale(x, nu, delta, &value) != 0) {
      return 1;
    }
  }
  value = std::fmin(value, 1.0);
  value = std::fmax(value, 0.0);
  *out = value;
  return 0;
}

int32_t nct_quantile(double p, double nu, double delta, double* out) {
  if (t_quantile(p, nu, out) != 0) return 1;
  if (delta == 0.0) return 0;
  double x0, x1;
  // For larger nu the central quantile is shifted by delta. Otherwise only the side of zero is
  // settled: probnorm(-delta) is P(T <= 0), so a value above p puts the quantile below 0.
  if (nu > 10.0) {
    x1 = *out + delta;
    x0 = x1 + 0.1;
  } else if (probnorm(-delta) > p) {
    x1 = -1.0;
    x0 = -1.0 - std::fabs(delta);
  } else {
    x0 = std::fabs(delta) + 1.0;
    x1 = 0.5 * (std::fabs(delta) + 1.0);
  }
  if (std::fabs(x0 - x1) < 1.053671212772351e-08) x0 = x1 + 0.1;
  double F0;
  if (nct_cdf(x0, nu, delta, &F0) != 0 || F0 < kTiny) return 1;
  // The tolerance follows the smaller tail: p = 0.999 gives 1e-9.
  const double q = p > 0.5 ? 1.0 - p : p;
  const double tol = 1e-6 * q;
  for (int it = 0; it < 71; ++it) {
    double F1;
    if (nct_cdf(x1, nu, delta, &F1) != 0 || F1 < kTiny) return 1;
    if (F1 > 0.999999999999) {
      // This close to 1 the logit of F1 has too few digits, so x1 moves left, by halving or
      // doubling, and x0 and F0 stay as they are.
      x1 = x1 > 0.0 ? x1 / 2.0 : 2.0 * x1;
    } else {
      // L1 is the logit of F1 minus that of p, and L01 the logit of F1 minus that of F0, so the
      // step below is a secant step on the logit.
      const double L1 = std::log((F1 / p) * ((1.0 - p) / (1.0 - F1)));
      const double L01 = std::log((F1 / F0) * ((1.0 - F0) / (1.0 - F1)));
      // Two equal probabilities give no secant: stop here.
      if (L01 == 0.0) {
        if (std::fabs(F1 - p) > tol) return 1;
        *out = x1;
        return 0;
      }
      const double xn = x1 + (x0 - x1) * L1 / L01;
      x0 = x1;
      F0 = F1;
      x1 = xn;
    }
    if (std::fabs(F1 - p) <= tol) {
      *out = x1;
      return 0;
    }
  }
  return 1;
}
