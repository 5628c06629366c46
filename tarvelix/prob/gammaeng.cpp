/*
 * Computes log tails, log density and quantiles of the unit-scale gamma distribution. gammainc_inv
 * checks the request, raises the tolerance and dispatches. logtail uses a sum for x far above a
 * and otherwise the expansions in gammainc_log, with the integral in gammainc_quad as the fallback
 * for both. The quantile searches run logtail repeatedly on one record, so its x, logP, logQ and
 * logDens describe the latest trial point.
 */
#include "tarvelix/prob/gammaeng.h"

#include <cmath>

#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/quadtrap.h"
#include "tarvelix/prob/rootsolve.h"

namespace {

// From this a - 1 on the quadrature's integrand is taken about the mode.
constexpr double kCentredShape = 15.0;

constexpr double kLogZero = -kSqrtMaxDoubleRoundedUp;
constexpr double kE = 2.718281828459045;
constexpr double kXTol = 1.053671212772351e-08;

// log(1 - e^l) with the log-zero value where e^l is 1.
double otherTail(double l) {
  // e^l rounds to 1 for l at or just below 0, which would leave the logarithm of 0. Otherwise l =
  // log 0.25 gives log 0.75 = -0.288.
  const double e = expchk(l);
  return e == 1.0 ? kLogZero : log1p_series(-e);
}

// Shared log density rule at shape a (x > 0).
double logDensity(double x, double a) {
  double out = 0.0;
  gamma_logpdf(x, a, &out);
  return out;
}

// Evaluation shared by requests 1, 4 and 8.
int32_t logtail(GammaIncRecord* r) {
  const double x = r->x, a = r->a;
  if (x < 0.0 || a <= 1e-9) return 1;
  if (x == 0.0) {
    r->logP = -kMaxDouble;
    r->logQ = 0.0;
    r->logDens = a > 1.0 ? -kMaxDouble : (a == 1.0 ? 0.0 : kMaxDouble);
    return 0;
  }
  // gammainc_inv has already applied a higher floor; this one matters when gammainc_logq_eval is
  // called directly.
  if (r->tol < 5.551115123125785e-16) r->tol = 5.551115123125785e-16;
  int32_t rc;
  if (x / a >= 100.0 && a >= 0.5) {
    // Q(a, x) = f_a(x) (1 + (a-1)/x + (a-1)(a-2)/x^2 + ...) far above a.
    r->aLess1 = a - 1.0;
    // A whole-number shape ends the sum by itself: a = 3, x = 300 adds 2/300, then 2/90000, then
    // 0, so S = 0.006689.
    double term = 1.0, S = 0.0;
    int k = 1;
    for (; k <= 100; ++k) {
      term = term * (a - k) / x;
      S += term;
      if (std::fabs(term) <= 1e-12 * std::fabs(S)) break;
    }
    if (k > 100) k = 100;
    r->logDens = (a - 1.0) * std::log(x) - x - lgamma_series(a);
    r->logQ = r->logDens + (S == -1.0 ? kLogZero : log1p_series(S));
    r->logP = otherTail(r->logQ);
    // A sum that needed 99 or more terms counts as unsettled, and the integral replaces its
    // result.
    rc = k >= 99 ? gammainc_quad(r) : 0;
  } else {
    rc = gammainc_log(r);
    if (rc != 0) rc = gammainc_quad(r);
  }
  if (rc != 0 || r->logP > 0.0 || r->logQ > 0.0) return 1;
  return 0;
}

// Solves log(P/Q) = log(p/(1-p)). It walks from the start until logP passes log p, then takes
// secant steps in log x.
int32_t lowerQuantile(GammaIncRecord* r) {
  const double a = r->a, p = r->p;
  // A negative p has no quantile; p = 0 and p near 1 are out of reach.
  if (a <= 1e-9 || !(p > 0.0) || p > 0.9999999894632878) return 1;
  const double L = std::log(p);
  const double T = std::log(p / (1.0 - p));
  // Normal approximation with mean a and standard deviation sqrt(a): a = 100, p = 0.975 starts
  // near 119.6.
  const double x0 = std::fmax(1.0, a + std::sqrt(a) * probit(p));
  r->grow = std::fmin(3.0, std::fmax(1.5, 1.0 + 1.0 / (a * x0)));
  r->shrink = std::fmin(0.9, 1.0 / r->grow);
  r->x = x0;
  if (logtail(r) != 0) return 1;
  if (r->logP == L) return 0;

  double u = x0, gu = r->logP - r->logQ;
  double v = x0, gv = gu;
  const bool above = r->logP > L;
  // u trails v by one step, so a crossing leaves the target between them.
  for (int k = 0; k < 50; ++k) {
    u = v;
    gu = gv;
    r->x = v * (above ? r->shrink : r->grow);
    if (logtail(r) != 0) return 1;
    v = r->x;
    gv = r->logP - r->logQ;
    if (above ? !(r->logP > L) : !(r->logP < L)) break;
  }

  double w = v;
  for (int k = 0; k < 70; ++k) {
    const double d = gv - gu;
    if (std::fabs(d) <= std::fmax(2.0, std::fabs(T - gu)) * kMinNormal) {
      r->x = u;
      return 0;
    }
    // A secant step from a flat stretch could jump out of range: at most a
    // factor e^5 either way.
    double e = (std::log(v) - std::log(u)) * (T - gu) / d;
    // e is a step in log x, which keeps w positive: u = 10, v = 15, gu = -1, gv = 1, T = 0 give e
    // = 0.203 and w = 12.25.
    e = std::fmin(5.0, std::fmax(-5.0, e));
    w = u * expchk(e);
    if (w < kMinNormal) return 1;
    r->x = w;
    if (logtail(r) != 0) return 1;
    if (std::fabs(u - w) < std::fmax(std::fabs(w), r->xFloor) * kXTol) {
      r->x = w;
      return 0;
    }
    // The older point is dropped whichever side it lies on, so u and v need not enclose the target
    // from here on.
    v = u;
    gv = gu;
    u = w;
    gu = r->logP - r->logQ;
  }
  r->x = w;
  return 1;
}

int32_t upperQuantile(GammaIncRecord* r) {
  // gammainc_logq_eval writes its result to this same field, so log q does not survive in the
  // record after an evaluation.
  r->logQ = std::log(r->q);
  RootRecord s{};
  s.scale = 2;
  s.interp = 2;
  s.tol = 1.053671212772351e-08;
  s.tol2 = 1e-13;
  s.valuePtr = &r->logQ;
  s.xMin = 0.0;
  s.ctx = r;
  s.startFn = gammainc_q_start;
  s.valueFn = gammainc_logq_eval;
  const int32_t rc = root_solve(&s);
  r->x = rc == 0 ? s.x : kMissing;
  return rc;
}

}  // namespace

// Shapes below 1 are evaluated at a + 1 and brought back by recurrence. r->a is restored before
// each return, and a nonzero status makes logtail integrate instead.
int32_t gammainc_log(GammaIncRecord* r) {
  const double aCaller = r->a;
  const double x = r->x;
  const bool shift = aCaller < 1.0;
  if (shift) {
    r->aLess1 = aCaller;
    r->a = aCaller + 1.0;
  } else {
    r->aLess1 = aCaller - 1.0;
  }
  const double a = r->a;
  r->logDens = logDensity(x, a);
  // The tail on x's own side of a is formed directly and the other as its complement, so a tiny
  // tail never comes from subtracting from 1.
  const bool lower = x <= a || x <= 1.0;
  double ratio = 0.0;
  bool ok;
  // The cube root of x/a is close to normal with mean 1 - 1/(9a) and variance 1/(9a). A shape this
  // large is not shifted, so logDens already belongs to the caller's a.
  if (a >= 1e9 && std::fabs(x - a) <= 0.7 * std::sqrt(a) + 0.02 * a) {
    r->method = 2;
    const double z = (std::cbrt(x / a) - 1.0 + 1.0 / (9.0 * a)) * std::sqrt(9.0 * a);
    double scratch;
    const int32_t rc = lognorm_cdf(z, &r->logP, &r->logQ, &scratch);
    r->a = aCaller;
    return rc;
  }
  if (!lower) {
    r->method = 3;
    ok = gamma_fraction_q(x, a, r->tol, 999, &ratio);
  } else if (a >= 1e9) {
    r->method = 4;
    ok = gamma_fraction_p(x, a, r->tol, 999, &ratio);
  } else {
    r->method = 0;
    ok = gamma_power_series(x, a, r->tol, 1999, &ratio);
    if (!ok) {
      r->method = 4;
      ok = gamma_fraction_p(x, a, r->tol, 999, &ratio);
    }
  }
  r->ratio = ratio;
  r->a = aCaller;
  if (!ok) return 1;

  double l;
  if (!shift) {
    if (ratio <= 0.0) return 1;
    l = std::log(ratio) + r->logDens;
  } else {
    if (!lower) {
      // Q(a) = Q(a+1) - f_(a+1)
      if (ratio <= 1.0) return 1;
      // Q(a+1) is ratio times f_(a+1), so subtracting the density takes 1 off the ratio.
      l = std::log(ratio - 1.0) + r->logDens;
    } else {
      // P(a) = P(a+1) + f_(a+1)
      l = (ratio == -1.0 ? kLogZero : log1p_series(ratio)) + r->logDens;
    }
    // f_a(x) = (a / x) f_(a+1)(x) returns the density to the caller's shape.
    r->logDens = std::log(aCaller) - std::log(x) + r->logDens;
  }
  const double other = otherTail(l);
  if (lower) {
    r->logP = l;
    r->logQ = other;
  } else {
    r->logQ = l;
    r->logP = other;
  }
  r->ratio = l;
  return 0;
}

// Gives t^m e^(-t) in units of e^valueExp, raising valueExp whenever a larger value turns up. For
// m = 2, t = 2 the log is -0.614, which truncates to exponent 0 and value 0.541. The range test
// must precede the cast, which is undefined outside int32_t.
int32_t gammainc_integrand(double t, void* ctx, double* value) {
  auto* r = static_cast<GammaIncRecord*>(ctx);
  const double m = r->aLess1;
  QuadRecord* q = r->quad;
  if (m >= kCentredShape) {
    // m log t - t = (m log m - m) + m log1pmx((t - m) / m): formed whole,
    // terms of size m log m would round away the digits of the integral.
    // The mode's value is kept as an integer and a fraction, and the
    // integer difference to the exponent is exact.
    const double dev = m * log1pmx((t - m) / m) + r->modeFrac;
    const double v = r->modeInt + dev;
    if (v > q->valueExp) {
      if (v > 2147483647.0 || v < -2147483647.0) return 1;
      q->valueExp = static_cast<int32_t>(v);
    }
    *value = expchk((r->modeInt - q->valueExp) + dev);
    return 0;
  }
  const double v = m * std::log(t) - t;
  if (v > q->valueExp) {
    if (v > 2147483647.0 || v < -2147483647.0) return 1;
    q->valueExp = static_cast<int32_t>(v);
  }
  *value = expchk(v - q->valueExp);
  return 0;
}

int32_t gammainc_quad(GammaIncRecord* r) {
  const double aCaller = r->a;
  const double x = r->x;
  const bool shift = aCaller < 1.0;
  if (shift) {
    r->aLess1 = aCaller;
    r->a = aCaller + 1.0;
  } else {
    r->aLess1 = aCaller - 1.0;
  }
  const double a = r->a;
  const double m = a - 1.0;
  if (m >= kCentredShape) {
    // K is the log of the integrand at its peak t = m: m = 20 gives 39.915, split into 39 and
    // 0.915.
    const double K = m * std::log(m) - m;
    r->modeInt = std::floor(K);
    r->modeFrac = K - r->modeInt;
  }
  QuadRecord q{};
  q.eps = r->tol;
  q.kind = 2;
  q.lower = x;
  q.convMode = 1;
  q.maxHalvings = 30;
  q.step0 = 1.0 / std::fmax(1.0, std::log(a));
  const double mode = std::fmax(a - 1.0, 0.0);
  q.centre = x > mode ? x * (1.0 + 1.0 / a) : mode;
  q.scaled = 1;
  q.expBase = kE;
  q.heldExp = q.valueExp = -2147483647;
  q.stop = 0;
  q.strictEnds = 1;
  q.acceptNearZeroLog = 1;
  q.ctx = r;
  q.integrand = gammainc_integrand;
  // The integrand reaches the scaling exponent through this pointer to a local record, so it is
  // cleared once the integration ends.
  r->quad = &q;
  double out = 0.0;
  const int32_t rc = quad_trap(&q, &out);
  r->quad = nullptr;
  r->a = aCaller;
  if (rc != 0) return 1;
  const double lg = lgamma_series(a);
  r->logDens = (a - 1.0) * std::log(x) - x - lg;
  double lq;
  if (m >= kCentredShape) {
    // The integrand carried modeInt + modeFrac for m log m - m, which less
    // log Gamma(m + 1) is -log(2 pi m)/2 less Stirling's correction.
    lq = (q.valueExp - r->modeInt) + std::log(out) - r->modeFrac - 0.5 * std::log(6.283185307179586 * m) -
         stirling_corr(m);
  } else {
    lq = q.valueExp + std::log(out) - lg;
  }
  if (!shift) {
    // Rounding may lift the log slightly above 0, which logtail would refuse.
    r->logQ = std::fmin(lq, 0.0);
    r->logP = otherTail(r->logQ);
    return 0;
  }
  if (lq <= r->logDens) {
    r->logQ = lq;
    return 1;
  }
  // Q(a) = Q(a+1) - f_(a+1) in logs: for a = 0.5, x = 1 that is 0.5724 - 0.4151 = 0.1573.
  const double e = expchk(r->logDens - lq);
  r->logQ = std::fmin(0.0, lq + (e == 1.0 ? kLogZero : log1p_series(-e)));
  r->logP = otherTail(r->logQ);
  r->logDens = std::log(aCaller) - std::log(x) + r->logDens;
  return 0;
}

// Mirrors the start in lowerQuantile with the sign of the normal quantile reversed, because Q
// falls as x grows. grow has no upper cap here: a = 0.01 with x0 = 1 gives 101.
int32_t gammainc_q_start(RootRecord* s) {
  auto* r = static_cast<GammaIncRecord*>(s->ctx);
  const double a = r->a;
  const double x0 = std::fmax(1.0, a - std::sqrt(a) * probit(r->q));
  r->grow = std::fmax(1.5, 1.0 + 1.0 / (a * x0));
  r->shrink = std::fmin(0.9, 1.0 / r->grow);
  s->start = x0;
  s->grow = r->grow;
  s->shrink = r->shrink;
  return 0;
}

int32_t gammainc_logq_eval(RootRecord* s) {
  auto* r = static_cast<GammaIncRecord*>(s->ctx);
  r->x = s->x;
  if (logtail(r) != 0) return 1;
  s->value = r->logQ;
  return 0;
}

// With several bits set, the lower quantile wins over the upper one, and both over the tails. The
// choice of arg must follow the same order, or the NaN test would look at the wrong input.
int32_t gammainc_inv(GammaIncRecord* r) {
  if (r->mode == 0 || (r->mode & ~15u) != 0) return 1;
  // NaN in what the request reads: no search or sum can settle on it.
  const double arg = (r->mode & kGammaLowerQ) ? r->p : (r->mode & kGammaUpperQ) ? r->q : r->x;
  if (std::isnan(arg) || !(r->a > 0.0 && std::isfinite(r->a))) {
    if (r->mode & (kGammaUpperQ | kGammaLowerQ)) r->x = kMissing;
    return 1;
  }
  const double tol0 = std::fmax(8.881784197001256e-16, r->tol);
  r->xFloor = std::fmax(r->xFloor, 2.225073858507202e-305 / tol0);
  r->tol = tol0;
  if (r->mode & kGammaLowerQ) return lowerQuantile(r);
  if (r->mode & kGammaUpperQ) return upperQuantile(r);
  if (r->mode & kGammaLogTails) {
    const int32_t rc = logtail(r);
    if (rc != 0 || !(r->mode & kGammaLogDens)) return rc;
  }
  // Log density alone (or after the tails).
  if (r->x < 0.0 || r->a <= 0.0) return 1;
  // This path stores the missing value at x = 0 unless a is 1, where logtail stores plus or minus
  // kMaxDouble.
  if (r->x == 0.0) {
    r->logDens = r->a == 1.0 ? 0.0 : kMissing;
  } else {
    r->logDens = logDensity(r->x, r->a);
  }
  return 0;
}
