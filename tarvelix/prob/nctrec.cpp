/*
 * Works in logarithms so that tails too small for a double remain usable. nct_record_eval checks
 * the request, raises the tolerances and hands over to a quantile search, nct_logcdf or
 * nct_logpdf. Both searches call nct_logcdf repeatedly on one record, so x and the tail fields
 * change during a search while the stored moments are reused. During an integral the integrand
 * keeps a common power of e in the QuadRecord, and that exponent must be added back to the log of
 * the result.
 */
#include "tarvelix/prob/nctrec.h"

#include <cmath>
#include <utility>

#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/beta.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/quadtrap.h"
#include "tarvelix/prob/rootsolve.h"

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kE = 2.718281828459045;
constexpr double kFloor = 1.053671212772351e-08;
constexpr double kLogZero = -kSqrtMaxDoubleRoundedUp;
// The variance exists only for nu above 2, and h / (h - 1) grows without bound just over it; the
// small margin keeps the divisor away from 0.
constexpr double kDfTwo = 2.000000010536712;

// log(1 - e^l), with the log-zero value where e^l is 1.
double otherTail(double l) {
  // For l = -1e-20, e rounds to 1 and log1p_series would be asked for log(0).
  const double e = expchk(l);
  return e == 1.0 ? kLogZero : log1p_series(-e);
}

// Mean and standard deviation of T; for nonzero delta both are missing unless nu exceeds kDfTwo.
// nct_logcdf runs this only while momentsReady is 0, so a record reused with another df or delta
// needs that flag cleared. With delta = 0 and nu = 4, h is 2 and sdT is sqrt(2).
void moments(NctRecord* r) {
  const double nu = r->df, d = r->delta, h = nu / 2.0;
  if (d == 0.0) {
    r->meanT = 0.0;
    r->sdT = nu > kDfTwo ? std::sqrt(h / (h - 1.0)) : kMissing;
  } else if (nu > kDfTwo) {
    r->meanT = d * expchk(0.5 * std::log(h) + lgamma_series(h - 0.5) - lgamma_series(h));
    const double var = h / (h - 1.0) * (1.0 + d * d) - r->meanT * r->meanT;
    r->sdT = var < kUnitRoundoff ? kMissing : std::sqrt(var);
  } else {
    r->meanT = kMissing;
    r->sdT = kMissing;
  }
  r->momentsReady = 1;
}

// Central t tails through the incomplete beta engine.
int32_t centralTails(NctRecord* r) {
  // Two equivalent beta forms keep the argument at or below 1/2: ratio = 2 gives 1/3 in the first,
  // and ratio = 0.5 gives 1/3 in the second with a and b exchanged. Either way L is the log of the
  // tail beyond |x|, with ln 2 taken off because the beta value covers both sides.
  const double x = r->x, ratio = r->xSqOverDf;
  BetaIncRecord b{};
  double L;
  if (ratio > 1.0) {
    b.x = 1.0 / (1.0 + ratio);
    b.a = r->h;
    b.b = 0.5;
    if (betainc_inv(&b) != 0) return 1;
    L = b.logP - kLn2;
  } else {
    b.x = ratio / (1.0 + ratio);
    b.a = 0.5;
    b.b = r->h;
    if (betainc_inv(&b) != 0) return 1;
    L = b.logQ - kLn2;
  }
  const double other = otherTail(L);
  if (x < 0.0) {
    r->logP = L;
    r->logQ = other;
  } else {
    r->logQ = L;
    r->logP = other;
  }
  return 0;
}

// Constants of the density integrand; q points back to the quadrature so that the integrand can
// raise its exponent.
struct DensCtx {
  double c, delta, hmh, Lp;
  QuadRecord* q;
};

// Log density as an integral over u: the normal density at c sqrt(u) - delta, times the scale
// sqrt(u / h), times the gamma(h) density. The extra sqrt(u) turns the power h - 1 into h - 1/2,
// and Lp gathers log Gamma(h), log sqrt(h) and log sqrt(2 pi).
int32_t densIntegral(double x, double nu, double delta, double* out) {
  if (nu < 0.5) return 1;
  const double h = nu / 2.0;
  QuadRecord q{};
  DensCtx ctx{kSqrt2 * x / std::sqrt(nu), delta, h - 0.5,
              lgamma_series(h) + 0.5 * std::log(h) + 0.9189385332046728, &q};
  q.eps = 2e-15;
  q.kind = 2;
  q.lower = 0.0;
  q.centre = 1.0;
  q.step0 = 1.0;
  q.maxHalvings = 7;
  q.convMode = 1;
  q.scaled = 1;
  q.expBase = kE;
  q.heldExp = q.valueExp = -100000;
  q.strictEnds = 1;
  q.ctx = &ctx;
  q.integrand = nct_dens_integrand;
  double res = 0.0;
  if (quad_trap(&q, &res) != 0) return 1;
  *out = std::log(res) + q.valueExp;
  return 0;
}

bool bad(int32_t rc, double v) { return rc != 0 || ismissing(v); }

// Start of the quantile search: a Cornish-Fisher type expansion.
double quantileStart(double z, double nu, double d) {
  // z + d is the limit for large nu, followed by corrections in 1 / nu and 1 / nu^2. For z = 2, nu
  // = 10 and d = 0 the parts are 2, 0.25 and about 0.031.
  const double z2 = z * z, d2 = d * d;
  return z + d + (z * (1.0 + z2 + d2) + d * (1.0 + 2.0 * z2)) * 0.25 / nu +
         (z * (5.0 * z2 * z2 + 16.0 * z2 + 3.0 + d2 * (6.0 * z2 + 24.0 - 3.0 * d2)) +
          d * (12.0 * z2 * z2 + 36.0 * z2 + 3.0 - 4.0 * d2 * (z2 - 1.0))) /
             nu / nu / 96.0;
}

int32_t evalAt(NctRecord* r, double x) {
  // nct_logcdf undoes its own sign change of x, so callers can read r->x as the point just
  // evaluated.
  r->x = x;
  return nct_logcdf(r);
}

// Steps from a starting guess until logP passes log p, then takes secant steps on the logit logP -
// logQ. An exact hit while stepping returns at once. If 70 secant steps do not settle, the status
// is 1 and x holds the last trial point.
int32_t lowerQuantile(NctRecord* r) {
  const double p = r->p, nu = r->df, d = r->delta;
  if (nu < kFloor || !(p > 0.0) || p > 0.9999999894632878) return 1;
  const double lp = std::log(p);
  const double T = std::log(p / (1.0 - p));
  const double x0 = quantileStart(probit(p), nu, d);
  double x;
  // probnorm(-d) is P(T <= 0), so a value above p means a negative quantile. The start is forced
  // to the right side of zero because multiplying by a positive factor never changes sign. For
  // negative x the factors trade places: 1.5 takes -2 down to -3 and 0.7 takes it up to -1.4, so
  // growth raises x and shrink lowers it on both sides.
  if (probnorm(-d) > p) {
    r->growth = 0.7;
    r->shrink = 1.5;
    x = x0 >= 0.0 ? -1.0 : x0;
  } else {
    r->growth = 1.5;
    r->shrink = 0.7;
    x = x0 <= 0.0 ? 1.0 : x0;
  }
  if (evalAt(r, x) != 0) return 1;
  if (r->logP == lp) return 0;
  double A = x, gA = r->logP - r->logQ;
  double B = x, gB = gA;
  const bool above = r->logP > lp;
  // A stays one step behind B, so after a crossing the two enclose the quantile. Without a
  // crossing in 50 steps the secant still starts from the last two points.
  for (int k = 0; k < 50; ++k) {
    A = B;
    gA = gB;
    if (evalAt(r, B * (above ? r->shrink : r->growth)) != 0) return 1;
    B = r->x;
    gB = r->logP - r->logQ;
    if (r->logP == lp) return 0;
    if (above ? r->logP < lp : r->logP > lp) break;
  }
  // Secant on the logit from A (the point before the last) and B (the last).
  double xn = A;
  for (int k = 0; k < 70; ++k) {
    // A logit difference this small leaves no usable divisor, so A is taken as the answer.
    if (std::fabs(gB - gA) < r->tol * std::fabs(T)) {
      r->x = A;
      return 0;
    }
    xn = A + (T - gA) * (B - A) / (gB - gA);
    if (evalAt(r, xn) != 0) return 1;
    // The newest point becomes A and its predecessor B. The enclosing pair is not kept, so later
    // points may fall outside it.
    B = A;
    gB = gA;
    A = xn;
    gA = r->logP - r->logQ;
    if (std::fabs(B - A) < r->xTol * std::fmax(std::fabs(xn), r->xFloor)) {
      r->x = xn;
      return 0;
    }
  }
  r->x = xn;
  return 1;
}

int32_t upperQuantile(NctRecord* r) {
  // logQ carries the target log q into root_solve through valuePtr. Each nct_logq_eval overwrites
  // the same field, so it holds the target only until the first evaluation.
  r->logQ = std::log(r->q);
  RootRecord s{};
  s.scale = 2;
  s.interp = 1;
  s.tol = r->xTol;
  s.tol2 = 1e-13;
  s.valuePtr = &r->logQ;
  s.xMin = -kMaxDouble;
  s.ctx = r;
  s.startFn = nct_q_start;
  s.valueFn = nct_logq_eval;
  const int32_t rc = root_solve(&s);
  r->x = rc == 0 ? s.x : kMissing;
  return rc;
}

}  // namespace

// Normal tail probability at c sqrt(u) - delta, on the side chosen by lowerTail, times the
// gamma(h) density at u, returned after division by e^valueExp.
int32_t nct_tail_integrand(double u, void* ctx, double* value) {
  auto* r = static_cast<NctRecord*>(ctx);
  QuadRecord* q = r->quad;
  q->strictEnds = 0;
  const double g = std::log(u) * r->hm1 - u - r->lgh;
  const double z = std::sqrt(u) * r->c - r->delta;
  double lo, up, ld;
  const int32_t rc = lognorm_cdf(z, &lo, &up, &ld);
  if (rc != 0) return rc;
  const double v = (r->lowerTail ? lo : up) + g;
  if (v > q->valueExp) {
    if (v > 2147483647.0 || v < -2147483647.0) return 1;
    // The exponent only rises, and the conversion truncates toward zero: v = -3.7 sets -3 and
    // returns e^-0.7, v = 2.5 sets 2 and returns e^0.5. Returned values therefore stay below e.
    q->valueExp = static_cast<int32_t>(v);
  }
  *value = expchk(v - q->valueExp);
  return 0;
}

int32_t nct_dens_integrand(double u, void* c, double* value) {
  auto* ctx = static_cast<DensCtx*>(c);
  QuadRecord* q = ctx->q;
  const double dz = ctx->c * std::sqrt(u) - ctx->delta;
  double v = ctx->hmh * std::log(u) - u - ctx->Lp - 0.5 * dz * dz;
  // The comparison is also false for NaN and infinities, such as log(u) brings at u = 0, so these
  // never reach the integer conversion.
  if (std::fabs(v) < 2147483647.0) {
    const int32_t iv = static_cast<int32_t>(v);
    if (iv > q->valueExp) q->valueExp = iv;
    v -= q->valueExp;
  } else {
    q->stop = 1;
    return 1;
  }
  if (v > kLogMaxDouble) {
    q->stop = 1;
    return 1;
  }
  *value = expchk(v);
  return 0;
}

// Fills logP and logQ for the current x. Infinite x, x = 0 and delta = 0 have their own forms;
// otherwise the lower tail is integrated for x below delta and the upper one from there on, and
// otherTail supplies the other.
int32_t nct_logcdf(NctRecord* r) {
  const double nu = r->df;
  if (!(nu > 0.0) || nu > 2147483647.0 || std::isnan(r->x)) return 1;
  if (std::isinf(r->x)) {
    r->logP = r->x > 0.0 ? 0.0 : kLogZero;
    r->logQ = r->x > 0.0 ? kLogZero : 0.0;
    return 0;
  }
  const double h = nu / 2.0;
  // Runs before the sign change below, so meanT has the sign of the caller's delta.
  if (!r->momentsReady) moments(r);
  r->absX = std::fabs(r->x);
  r->xSq = r->x * r->x;
  r->xSqOverDf = r->xSq / nu;
  r->h = h;
  r->hm1 = h - 1.0;
  // T is at most 0 exactly when its normal numerator is, so nu drops out and P(T <= 0) is
  // Phi(-delta).
  if (r->x == 0.0) {
    double ld;
    return lognorm_cdf(-r->delta, &r->logP, &r->logQ, &ld);
  }
  if (r->delta == 0.0) return centralTails(r);
  if (nu < 0.5 && !(r->allowSmallDf && nu > 0.01)) return 1;
  // Uses P(T <= x; delta) = P(T > -x; -delta). The block at the end restores both signs and
  // exchanges the tails, so a return placed in between would leave the caller's x and delta
  // negated.
  if (r->delta < 0.0) {
    r->delta = -r->delta;
    r->x = -r->x;
    r->reflected = 1;
  }
  const double x = r->x, d = r->delta;
  r->lowerTail = x < d ? 1 : 0;
  r->c = kSqrt2 * x / std::sqrt(nu);
  r->lgh = lgamma_series(h);

  QuadRecord q{};
  q.eps = r->tol;
  q.kind = 2;
  q.lower = 0.0;
  q.convMode = 1;
  q.maxHalvings = 20;
  q.scaled = 1;
  q.expBase = kE;
  q.heldExp = -100000;
  q.valueExp = -2147483647;
  q.strictEnds = 1;
  q.tightMarker = 1234567;
  q.maxCount = r->maxCount > 0 ? r->maxCount : 0;
  q.ctx = r;
  q.integrand = nct_tail_integrand;
  if (h - 1.0 < 0.5) {
    q.centre = kFloor;
    q.step0 = 1.0;
  } else {
    const double s = ismissing(r->sdT) ? 1.0 : r->sdT;
    q.step0 = 1.0 / std::sqrt(s);
    // d is not negative here, so this means x < 0: Phi(c sqrt(u) - d) then falls as u grows and
    // draws the mass toward u = 0.
    if (x * d < 0.0) {
      q.centre = kFloor;
    } else {
      // Aims at the u where c sqrt(u) equals d, or at d^2 while c is below 1. For x = 8, nu = 8
      // and d = 3, c is 4, t is 0.75 and the centre 0.5625.
      const double t = d / std::fmax(r->c, 1.0);
      q.centre = t * t;
    }
  }
  // For a huge |x| the mass lies where c sqrt(u) is of order max(d, 1): a
  // centre above that point would start where log Phi is beyond any
  // exponent the quadrature can hold.
  const double reach = std::fmax(d, 1.0) / std::fabs(r->c);
  // With d = 1 and |c| = 20000, reach is 5e-5 and the centre drops from about 1.05e-8 to 2.5e-9.
  if (reach * reach < q.centre) q.centre = reach * reach;
  // The integrand reaches the exponent through this pointer. q is local, so the pointer is cleared
  // before the return.
  r->quad = &q;
  double res = 0.0;
  int32_t rc;
  if (quad_trap(&q, &res) == 0 && res > 0.0) {
    const double L = std::log(res) + q.valueExp;
    if (r->lowerTail) {
      r->logP = L;
      r->logQ = otherTail(L);
    } else {
      r->logQ = L;
      r->logP = otherTail(L);
    }
    rc = 0;
  } else {
    // No integral, no value: a normal approximation would be off by orders
    // of magnitude in the tails it is needed for.
    rc = 1;
  }
  r->quad = nullptr;
  if (r->reflected) {
    r->delta = -r->delta;
    r->x = -r->x;
    r->reflected = 0;
    // After a failure the tails were not computed, so there is nothing to exchange.
    if (rc == 0) std::swap(r->logP, r->logQ);
  }
  return rc;
}

// Uses a closed form at x = 0 and the integral for |delta| of 2 or more. Otherwise it sums over k
// the Poisson weight at k / 2 times the beta density of y with parameters (k + 1) / 2 and h, where
// odd terms carry the sign of x delta.
int32_t nct_logpdf(double x, double nu, double delta, double* out) {
  const double h = nu / 2.0;
  if (x == 0.0) {
    *out = 0.5 * (2.0 * (lgamma_series(h + 0.5) - lgamma_series(h)) - delta * delta - std::log(6.283185307179586 * h));
    return 0;
  }
  if (std::fabs(delta) >= 2.0) return densIntegral(x, nu, delta, out);

  const double x2 = x * x;
  const double y = x2 / (nu + x2);
  const double lam = delta * delta / 2.0;
  const double s = x * delta > 0.0 ? 1.0 : -1.0;
  // This is half of |dy/dx|, because x and -x share one y.
  const double J = std::log(std::fabs(x) * nu / ((nu + x2) * (nu + x2)));
  if (std::fabs(delta) < kUnitRoundoff) {
    double lb = 0.0;
    if (bad(beta_logpdf(y, 0.5, h, &lb), lb)) return 1;
    *out = lb + J;
    return 0;
  }
  // sqrt(D) - b is the k at which up2(k) equals 1, so the sum starts near its largest term. For
  // delta = 1, nu = 99 and y = 0.5, b is 1.25, D is 49.5625 and the root about 5.8, which gives k0
  // = 5.
  const double b = (3.0 - delta * delta * y) / 2.0;
  const double D = b * b - 2.0 + delta * delta * (nu + 1.0) * y;
  int64_t k0 = 1;
  if (D > 0.0) {
    k0 = static_cast<int64_t>(std::sqrt(D) - b);
    if (k0 % 2 == 0) k0 += 1;
    if (k0 < 1) k0 = 1;
  }
  double lw0 = 0.0, lb0 = 0.0, lw1 = 0.0, lb1 = 0.0;
  if (bad(gamma_logpdf(lam, k0 / 2.0 + 1.0, &lw0), lw0) || bad(beta_logpdf(y, (k0 + 1) / 2.0, h, &lb0), lb0) ||
      bad(gamma_logpdf(lam, (k0 - 1) / 2.0 + 1.0, &lw1), lw1) || bad(beta_logpdf(y, k0 / 2.0, h, &lb1), lb1)) {
    return 1;
  }
  // Ratio of term k + 2 to term k.
  auto up2 = [&](int64_t k) {
    const double a = (k + 1) / 2.0;
    return lam / (k / 2.0 + 1.0) * (y * (a + h) / a);
  };
  // The size of odd term k0 is the unit of the sum, so S starts from s; re0 is even term k0 - 1 in
  // that unit.
  const double re0 = expchk(lw1 + lb1 - lw0 - lb0);
  double S = s + re0;
  double ro = 1.0, re = re0;
  // Going down divides by the ratios and ends with odd term 1 and even term 0, the first of the
  // series.
  for (int64_t k = k0 - 2; k >= 1; k -= 2) {
    ro /= up2(k);
    re /= up2(k - 1);
    S += s * ro + re;
  }
  ro = 1.0;
  re = re0;
  double prev = 1.0 + re0;
  for (int64_t k = k0 + 2; prev > 2e-15 * std::fabs(S); k += 2) {
    ro *= up2(k - 2);
    re *= up2(k - 3);
    S += s * ro + re;
    prev = std::fabs(ro) + std::fabs(re);
  }
  // A cancelled (or non-positive) sum has no usable logarithm.
  if (!(S > 1.053671212772351e-08)) return densIntegral(x, nu, delta, out);
  *out = J + lw0 + lb0 + std::log(S);
  return 0;
}

int32_t nct_q_start(RootRecord* s) {
  auto* r = static_cast<NctRecord*>(s->ctx);
  // -probit(q) is the normal point with upper tail q; it avoids 1 - q, which would round to 1 for
  // a tiny q.
  const double x0 = quantileStart(-probit(r->q), r->df, r->delta);
  r->growth = 1.5;
  r->shrink = 0.7;
  double start;
  // probnorm(delta) is P(T > 0), so a larger q puts the quantile below 0.
  if (r->q > probnorm(r->delta)) {
    start = x0 >= 0.0 ? -1.0 : x0;
  } else {
    start = x0 <= 0.0 ? 1.0 : x0;
  }
  s->start = start;
  s->grow = 1.5;
  s->shrink = 0.7;
  return 0;
}

int32_t nct_logq_eval(RootRecord* s) {
  auto* r = static_cast<NctRecord*>(s->ctx);
  r->x = s->x;
  if (nct_logcdf(r) != 0) return 1;
  s->value = r->logQ;
  return 0;
}

int32_t nct_record_eval(NctRecord* r) {
  if (r->mode <= 0 || r->mode > 15) return 1;
  // NaN in what the request reads: no search or integral can settle on it.
  const double arg = (r->mode & kNctUpperQ) ? r->q : (r->mode & kNctLowerQ) ? r->p : r->x;
  if (std::isnan(arg) || std::isnan(r->df) || !std::isfinite(r->delta)) {
    if (r->mode & (kNctUpperQ | kNctLowerQ)) r->x = kMissing;
    return 1;
  }
  // The floors are written into the record, so zero-filled tolerances become usable before any
  // search or integral reads them.
  if (r->tol < 8.881784197001256e-16) r->tol = 8.881784197001256e-16;
  if (r->xFloor < kFloor) r->xFloor = kFloor;
  if (r->xTol < kFloor) r->xTol = kFloor;
  if (r->mode & kNctUpperQ) return upperQuantile(r);
  if (r->mode & kNctLowerQ) return lowerQuantile(r);
  if (r->mode & kNctLogTails) {
    const int32_t rc = nct_logcdf(r);
    if (rc != 0) return rc;
  }
  if (r->mode & kNctLogDens) return nct_logpdf(r->x, r->df, r->delta, &r->logDens);
  return 0;
}
