/*
 * Computes the noncentral chi-square distribution: plain and log tails, log density and both
 * quantiles. ncchisq_run checks the request and dispatches. ncchisq_logcdf is the evaluation
 * shared by the tails and the searches: it uses the gamma engine when ncp is 0, a Poisson mixture
 * for ncp up to 500, and otherwise, or when the mixture fails, numerical integration. ncchisq_cdf
 * is a separate entry on plain values, built on the same start index and correction sum. The
 * searches and callbacks work on one NcChiRecord, whose x and tails change with each evaluation.
 */
#include "tarvelix/prob/ncchisq.h"

#include <cmath>

#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/besseli.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/gammaeng.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/quadtrap.h"
#include "tarvelix/prob/rootsolve.h"

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kE = 2.718281828459045;
constexpr double kLogZero = -kSqrtMaxDoubleRoundedUp;
constexpr double kXTol = 1.053671212772351e-08;

// Log of the complementary tail: l = log 0.1 gives log 0.9 = -0.105. When e^l rounds to 1 the
// complement is 0, and the finite kLogZero replaces its logarithm.
double otherTail(double l) {
  const double e = expchk(l);
  return e == 1.0 ? kLogZero : log1p_series(-e);
}

// Start index near the mode of the Poisson weights; -1 when out of range.
int64_t startIndex(double y, double k, double lam) {
  if (lam == 0.0) return 0;
  // s is the mean of y under the mixture. A y well below it makes u exceed 1 and pulls the index
  // down from lam. With u at most 1, lam = 100 gives 100 / 1.05, so index 95.
  const double s = k + lam;
  const double v = (lam / s + 1.0) * 0.11111111111 / s;
  const double u = -1.2 * (powchk(y / s, 0.333333) - 1.0 + v) / std::sqrt(v) * (lam / s);
  const double i0 = std::trunc(lam / (1.0 + (0.5 / std::sqrt(lam)) * std::fmax(1.0, u)));
  if (i0 > 2147483647.0) return -1;
  return static_cast<int64_t>(i0);
}

// Correction of the Poisson mixture about index i0, relative to the term
// w(i0) g(i0), g(j) = y^(k+j) e^-y / Gamma(k+j+1): the sum of
// w(i) (P(k+i) - P(k+i0)) over i, run down and up together. The result is
// *sum * e^(*scaleLog). 0, or -1 when 999 steps do not settle.
int32_t correction(double lam, double k, double y, int64_t i0, double eps, double* sum, double* scaleLog) {
  // P(k+i) falls as i grows, so upward terms are negative and downward ones positive. Gu and Gd
  // accumulate the differences in units of g(i0), while wu and wd carry the Poisson weights
  // relative to w(i0). For lam = k = y = 1 and i0 = 0 the first terms are -1 and -0.75.
  double wu = 1.0, wd = 1.0, gu = 1.0, gd = 1.0, Gu = 0.0, Gd = 0.0, s = 0.0, sl = 0.0;
  for (int64_t n = 1;; ++n) {
    if (n > 999) return -1;
    const double i = static_cast<double>(i0 + n);
    // Gu takes gu before gu advances, because the step from i0 to i0 + 1 costs g(i0) itself. The
    // downward side advances gd first, since its first difference is g(i0 - 1).
    Gu += gu;
    gu *= y / (k + i);
    wu *= lam / i;
    const double tu = -wu * Gu;
    double td = 0.0;
    // The Poisson index stops at 0; past that only the upward side contributes.
    if (i0 - n >= 0) {
      const double j = static_cast<double>(i0 - n);
      gd *= (k + j + 1.0) / y;
      Gd += gd;
      wd *= (j + 1.0) / lam;
      td = wd * Gd;
    }
    s += tu + td;
    if (std::fabs(tu) + std::fabs(td) <= std::fabs(s) * eps) break;
    // The g terms, their sums and s share one scale, so dividing them all by 2^e and adding e log
    // 2 to sl leaves the result unchanged. The weights must stay unscaled because they multiply
    // those sums.
    const double m = std::fmax(std::fmax(std::fabs(Gu), std::fabs(Gd)), std::fmax(std::fmax(gu, gd), std::fabs(s)));
    if (m > kSqrtMaxDoubleRoundedUp) {
      int e;
      std::frexp(m, &e);
      Gu = std::ldexp(Gu, -e);
      Gd = std::ldexp(Gd, -e);
      gu = std::ldexp(gu, -e);
      gd = std::ldexp(gd, -e);
      s = std::ldexp(s, -e);
      sl += e * kLn2;
    }
  }
  *sum = s;
  *scaleLog = sl;
  return 0;
}

// log I_nu(z) for nu > -1; below 0 from the orders nu + 1 and nu + 2.
int32_t logBesselI(double nu, double z, double* out) {
  if (nu >= 0.0) {
    BesselIRecord b{};
    b.x = z;
    b.nu = nu;
    b.form = 2;
    const int32_t rc = bessel_i(&b);
    *out = b.result;
    return rc;
  }
  BesselIRecord b1{}, b2{};
  b1.x = b2.x = z;
  b1.nu = nu + 1.0;
  b2.nu = nu + 2.0;
  b1.form = b2.form = 2;
  int32_t rc = bessel_i(&b1);
  if (rc != 0) return rc;
  rc = bessel_i(&b2);
  if (rc != 0) return rc;
  // I_nu = I_(nu+2) + (2 (nu + 1) / z) I_(nu+1)
  const double t1 = std::log(2.0 * (nu + 1.0) / z) + b1.result;
  const double t2 = b2.result;
  // Both terms are positive, so the larger is factored out and the exponential stays at or below
  // 1.
  const double hi = std::fmax(t1, t2), lo = std::fmin(t1, t2);
  *out = hi + log1p_series(expchk(lo - hi));
  return 0;
}

// ln of the noncentral density at t > 0 (nu, halfNu, rootNcp set).
int32_t logDensityAt(const NcChiRecord* r, double t, double* out) {
  // Needs ncp > 0 and a prior setOrder for the current df and ncp.
  const double z = std::sqrt(r->ncp * t);
  double lI = 0.0;
  const int32_t rc = logBesselI(r->nu, z, &lI);
  if (rc != 0) return rc;
  const double d = std::sqrt(t) - r->rootNcp;
  *out = -kLn2 + r->halfNu * std::log(t / r->ncp) - d * d / 2.0 + (lI - z);
  return 0;
}

// These values are derived from df and ncp and must be refreshed when either changes; density and
// integrateTails do so on entry.
void setOrder(NcChiRecord* r) {
  r->nu = r->df / 2.0 - 1.0;
  r->halfNu = r->nu / 2.0;
  r->rootNcp = std::sqrt(r->ncp);
}

int32_t density(NcChiRecord* r) {
  if (!(r->df > 0.0) || r->ncp < 0.0 || r->x < 0.0) return 1;
  if (r->ncp == 0.0) {
    double ld = 0.0;
    if (gamma_logpdf(r->x / 2.0, r->df / 2.0, &ld) != 0) return 1;
    // Half a chi-square variable is a unit-scale gamma variable, and log 2 accounts for the change
    // of scale. A missing value is handed on unchanged.
    r->logDens = ismissing(ld) ? ld : ld - kLn2;
    return 0;
  }
  if (r->x == 0.0) return 1;
  setOrder(r);
  double ld = 0.0;
  if (logDensityAt(r, r->x, &ld) != 0) return 1;
  r->logDens = ld;
  return 0;
}

// Integrates the density over the side chosen by lowerSide, which ncchisq_logcdf must have set,
// and takes the other tail as the complement. The integral comes back in units of e^valueExp, so
// the exponent is added to its log.
int32_t integrateTails(NcChiRecord* r) {
  setOrder(r);
  QuadRecord q{};
  q.scaled = 1;
  q.expBase = kE;
  q.convMode = 1;
  q.maxHalvings = 10;
  q.strictEnds = 1;
  q.eps = r->tol;
  q.step0 = 1.0;
  q.heldExp = q.valueExp = -2147483647;
  if (r->lowerSide) {
    q.kind = 3;
    q.lower = 0.0;
    q.upper = r->x;
    // In the far lower tail the mass lies close to x, so the rule is centred just inside that end.
    q.centre = 0.999 * r->x;
  } else {
    q.kind = 2;
    q.lower = r->x;
    q.centre = std::fmax(r->x + 1.0, r->ncp);
  }
  q.ctx = r;
  q.integrand = ncchisq_density_cb;
  r->quad = &q;
  double res = 0.0;
  const int32_t rc = quad_trap(&q, &res);
  r->quad = nullptr;
  if (rc != 0 || !(res > 0.0)) return 1;
  const double L = std::fmin(std::log(res) + q.valueExp, 0.0);
  if (r->lowerSide) {
    r->logP = L;
    r->logQ = otherTail(L);
  } else {
    r->logQ = L;
    r->logP = otherTail(L);
  }
  return 0;
}

int32_t upperQuantile(NcChiRecord* r) {
  // Evaluations write log Q to this same field, so the target is not kept in the record.
  r->logQ = std::log(r->q);
  RootRecord s{};
  s.scale = 2;
  s.interp = 2;
  s.tol = kXTol;
  s.tol2 = 1e-13;
  s.valuePtr = &r->logQ;
  s.ctx = r;
  s.startFn = r->ncp == 0.0 ? chisq_start_cb : ncchisq_start_cb;
  s.valueFn = ncchisq_value_cb;
  const int32_t rc = root_solve(&s);
  r->x = rc == 0 ? s.x : kMissing;
  return rc;
}

// Leaves r->x at the point evaluated. lowerQuantile relies on this: its successful returns store
// no x of their own.
int32_t evalLogit(NcChiRecord* r, double x, double* g) {
  r->x = x;
  if (ncchisq_logcdf(r) != 0) return 1;
  *g = r->logP - r->logQ;
  return 0;
}

int32_t lowerQuantile(NcChiRecord* r) {
  const double df = r->df, ncp = r->ncp, p = r->p;
  if (!(df > 1e-8 && df <= 2147483647.0) || !(ncp >= 0.0) || !(p > 0.0) || p > 0.9999999894632878) return 1;
  // Central start: the chi-square with matching first two moments, scaled.
  const double c = 1.0 + ncp / (df + ncp);
  // c times a chi-square with dfc degrees of freedom has the same mean and variance. For df = ncp
  // = 4, c = 1.5 and dfc = 5.333 give mean 8 and variance 24.
  const double dfc = (df + ncp) / c;
  GammaIncRecord g{};
  g.mode = kGammaLowerQ;
  g.p = p;
  g.a = dfc / 2.0;
  g.tol = r->tol;
  double x;
  if (gammainc_inv(&g) == 0) {
    x = c * 2.0 * g.x;
  } else {
    x = std::fabs(1.0 - 0.222222222222222 * c + std::sqrt(2.0 * c) * probit(p));
  }

  const double lp = std::log(p);
  const double T = std::log(p / (1.0 - p));
  // At p = 0.5 both T and tolT are 0, so the search can then end only on the step in x.
  const double tolT = std::fabs(T) * kXTol;
  double gx;
  if (evalLogit(r, x, &gx) != 0) return 1;
  if (std::fabs(T - gx) < tolT) return 0;
  r->grow = 1.5;
  r->shrink = 0.7;
  const bool above = r->logP > lp;
  double u = x, gu = gx, v = x, gv = gx;
  bool crossed = false;
  // Steps by a fixed factor until logP passes log p, leaving the target between u and v.
  for (int k = 0; k < 50 && !crossed; ++k) {
    u = v;
    gu = gv;
    if (evalLogit(r, v * (above ? r->shrink : r->grow), &gv) != 0) return 1;
    v = r->x;
    if (std::fabs(T - gv) < tolT) return 0;
    crossed = above ? r->logP < lp : r->logP > lp;
  }
  if (!crossed) return 1;

  // False position in log x on the logit, with the Illinois halving so
  // that a retained end cannot stall the bracket.
  double fu = gu - T, fv = gv - T;
  double lu = std::log(u), lv = std::log(v);
  int side = 0;
  double xprev = v;
  for (int it = 0; it < 70; ++it) {
    // With u = 10, fu = -1, v = 15, fv = 3, the step goes a quarter of the way from log u to log
    // v, so xn = 11.07.
    const double lx = lv - fv * (lv - lu) / (fv - fu);
    const double xn = expchk(lx);
    double gn;
    if (evalLogit(r, xn, &gn) != 0) return 1;
    if (std::fabs(T - gn) < tolT || std::fabs(xn - xprev) < kXTol * std::fmax(std::fabs(xn), r->xFloor)) return 0;
    xprev = xn;
    const double fn = gn - T;
    // The new point replaces the end whose sign it shares. side records which end moved last, so
    // the other end's value is halved only when the same end moves twice running.
    if ((fn > 0.0) == (fv > 0.0)) {
      lv = lx;
      fv = fn;
      if (side == -1) fu /= 2.0;
      side = -1;
    } else {
      lu = lx;
      fu = fn;
      if (side == 1) fv /= 2.0;
      side = 1;
    }
  }
  return 1;
}

}  // namespace

// Both outputs are set to missing first, so each failing return leaves them so. Status 1 means a
// refused argument or a value out of range, -1 a correction sum that did not settle.
int32_t ncchisq_cdf(double x, double df, double ncp, double* P, double* Q) {
  *P = *Q = kMissing;
  if (!(x >= 0.0) || !(df > 0.0 && std::isfinite(df)) || !(ncp >= 0.0 && std::isfinite(ncp))) return 1;
  if (std::isinf(x)) {
    *P = 1.0;
    *Q = 0.0;
    return 0;
  }
  if (x == 0.0) {
    *P = 0.0;
    *Q = 1.0;
    return 0;
  }
  const double y = x / 2.0, k = df / 2.0, lam = ncp / 2.0;
  const int64_t i0 = startIndex(y, k, lam);
  if (i0 < 0) return 1;
  double P0, Q0, d0;
  if (gammainc(y, k + i0, &P0, &Q0, &d0) != 0) return 1;
  if (lam == 0.0) {
    *P = P0;
    *Q = Q0;
    return 0;
  }
  // Log of the Poisson weight at i0; lg below is the log of g(i0), the gamma density at shape k +
  // i0 + 1.
  const double lw = i0 * std::log(lam) - lam - lgamma_series(i0 + 1.0);
  double lg = 0.0;
  if (gamma_logpdf(y, k + i0 + 1.0, &lg) != 0) return 1;
  if (lw + lg <= -708.3964185) return 1;
  double s = 0.0, sl = 0.0;
  if (correction(lam, k, y, i0, kUnitRoundoff, &s, &sl) != 0) return -1;
  // The weights sum to 1, so the mixture is P(k+i0) plus the weighted differences. For x = df =
  // ncp = 2: 0.6321 - 0.1353 * 2.1160 = 0.3457.
  const double v = std::fmin(std::fmax(P0 + expchk(lw + lg + sl) * s, 0.0), 1.0);
  *P = v;
  *Q = 1.0 - v;
  return 0;
}

// The same mixture as in ncchisq_cdf, kept in logs. With ncp > 0 it leaves logDens alone, and a
// nonzero status sends ncchisq_logcdf on to integration.
int32_t ncchisq_series(NcChiRecord* r) {
  const double x = r->x, df = r->df, ncp = r->ncp;
  if (x < 0.0 || df <= 0.0 || ncp < 0.0) return 1;
  if (x == 0.0) {
    r->logP = kLogZero;
    r->logQ = 0.0;
    return 0;
  }
  const double y = x / 2.0, k = df / 2.0, lam = ncp / 2.0;
  const int64_t i0 = startIndex(y, k, lam);
  if (i0 < 0) return 1;
  GammaIncRecord g{};
  g.mode = kGammaLogTails;
  g.x = y;
  g.a = k + i0;
  g.tol = r->tol;
  if (gammainc_inv(&g) != 0) return 1;
  if (lam == 0.0) {
    r->logP = g.logP;
    r->logQ = g.logQ;
    r->logDens = g.logDens - kLn2;
    return 0;
  }
  const double lw = i0 * std::log(lam) - lam - lgamma_series(i0 + 1.0);
  // g(i0) follows from the density the engine already returned, through the factor y / (k + i0).
  const double lg = g.logDens + std::log(y) - std::log(k + i0);
  if (std::fabs(lg) > 2147483647.0 || lw + lg <= -708.3964185) return 1;
  double s = 0.0, sl = 0.0;
  if (correction(lam, k, y, i0, r->tol, &s, &sl) != 0) return -1;
  double lP = g.logP, lQ = g.logQ;
  if (s != 0.0) {
    const double lc = lw + lg + sl + std::log(std::fabs(s));
    // The sign of the correction decides which tail gains.
    double& gain = s > 0.0 ? lP : lQ;
    double& lose = s > 0.0 ? lQ : lP;
    // What one tail gains the other loses, so their sum stays 1. If the loss would use up the
    // whole tail, its log does not exist and the series gives up.
    const double arg = -expchk(lc - lose);
    if (arg <= -1.0) return 1;
    gain = gain + log1p_series(expchk(lc - gain));
    lose = lose + log1p_series(arg);
  }
  r->logP = std::fmin(lP, 0.0);
  r->logQ = std::fmin(lQ, 0.0);
  return 0;
}

// Returns the density in units of e^valueExp. L is the log of twice the density, and the factor
// 0.5 takes the 2 back. Truncating and adding 1 puts valueExp above L, so the result stays at or
// below 0.5: L = -3.7 gives exponent -2 and value 0.091.
int32_t ncchisq_density_cb(double t, void* ctx, double* value) {
  auto* r = static_cast<NcChiRecord*>(ctx);
  QuadRecord* q = r->quad;
  q->strictEnds = 0;
  double lf = 0.0;
  const int32_t rc = logDensityAt(r, t, &lf);
  if (rc != 0) return rc;
  if (!q->scaled) return 0;
  const double L = lf + kLn2;
  if (L > q->valueExp) {
    if (L > 2147483646.0 || L < -2147483646.0) return 1;
    q->valueExp = static_cast<int32_t>(L) + 1;
  }
  *value = expchk(L - q->valueExp) * 0.5;
  return 0;
}

int32_t ncchisq_logcdf(NcChiRecord* r) {
  const double x = r->x, df = r->df, ncp = r->ncp;
  if (!(x > 0.0) || df < 1e-8 || ncp < 0.0) return 1;
  if (r->tol < 5.551115123125785e-16) r->tol = 5.551115123125785e-16;
  // Computed once per record; changing df or ncp later leaves mean and sd as they are until
  // momentsSet is cleared.
  if (!r->momentsSet) {
    r->mean = df + ncp;
    r->sd = 1.4142135623730951 * std::sqrt(df + 2.0 * ncp);
    r->momentsSet = 1;
  }
  if (ncp == 0.0) {
    GammaIncRecord g{};
    g.mode = kGammaLogTails;
    g.x = x / 2.0;
    g.a = df / 2.0;
    g.tol = r->tol;
    const int32_t rc = gammainc_inv(&g);
    if (rc != 0) return rc;
    r->logP = g.logP;
    r->logQ = g.logQ;
    r->logDens = g.logDens - kLn2;
    return 0;
  }
  const double m = df + ncp;
  const double v = (2.0 / 9.0) * (1.0 + ncp / m) / m;
  const double z = (std::sqrt(x / m) - 1.0 + v) / std::sqrt(v);
  // z serves only to pick the tail that integrateTails works on.
  r->lowerSide = z <= -2.0 ? 1 : 0;
  if (ncp <= 500.0 && ncchisq_series(r) == 0) return 0;
  return integrateTails(r);
}

int32_t ncchisq_value_cb(RootRecord* s) {
  auto* r = static_cast<NcChiRecord*>(s->ctx);
  r->x = s->x;
  if (ncchisq_logcdf(r) != 0) return 1;
  s->value = r->logQ;
  return 0;
}

int32_t chisq_start_cb(RootRecord* s) {
  auto* r = static_cast<NcChiRecord*>(s->ctx);
  const double df = r->df;
  const double q = r->q;
  const double z = probit(q);
  // Cube-root normal approximation: df = 10, q = 0.05 gives c = 1.223 and a start of 18.29. For
  // small df c can fall to 0 or below, and q^(2/df) is used instead.
  const double c = 1.0 - 0.2222222222222222 / df - z * std::sqrt(0.2222222222222222 / df);
  double start = c > 1e-8 ? df * c * c * c : expchk(std::log(q) / (df / 2.0));
  if (!(start > 0.0)) start = df;
  s->start = start;
  if (df < 0.5) {
    s->grow = 5.0;
    s->shrink = 0.2;
  } else {
    s->grow = 1.5;
    s->shrink = 0.7;
  }
  r->grow = 1.5;
  r->shrink = 0.7;
  return 0;
}

int32_t ncchisq_start_cb(RootRecord* s) {
  auto* r = static_cast<NcChiRecord*>(s->ctx);
  const double df = r->df, ncp = r->ncp;
  const double c = 1.0 + ncp / (df + ncp);
  const double q = r->q;
  // Solve the central problem of matching moments; the record's arguments
  // and moments are put back afterwards.
  const int32_t savedSet = r->momentsSet;
  const double savedMean = r->mean, savedSd = r->sd;
  r->df = (df + ncp) / c;
  // A zero ncp sends ncchisq_value_cb through the central branch, so the inner search needs no
  // noncentral evaluation. It aims at the same log q, and its root is multiplied by c to return to
  // the original scale.
  r->ncp = 0.0;
  RootRecord inner{};
  inner.scale = 2;
  inner.interp = 2;
  inner.tol = kXTol;
  inner.tol2 = 1e-13;
  inner.valuePtr = s->valuePtr;
  inner.ctx = r;
  inner.startFn = chisq_start_cb;
  inner.valueFn = ncchisq_value_cb;
  const int32_t rc = root_solve(&inner);
  r->df = df;
  r->ncp = ncp;
  r->momentsSet = savedSet;
  r->mean = savedMean;
  r->sd = savedSd;
  s->start = rc == 0 ? inner.x * c : std::fabs(probit(q) * std::sqrt(2.0 * c) + 1.0 - 0.222222222222222 * c);
  s->grow = 1.5;
  s->shrink = 0.7;
  r->grow = 1.5;
  r->shrink = 0.7;
  return 0;
}

// An upper quantile request wins over a lower one, and either over tails and density. Tails and
// density can be asked for together, and the density then runs last. The choice of arg has to keep
// this order.
int32_t ncchisq_run(NcChiRecord* r) {
  if (r->mode <= 0 || (r->mode & ~15) != 0) return 1;
  // NaN in what the request reads: no search or sum can settle on it.
  const double arg = (r->mode & kNcChiUpperQ) ? r->q : (r->mode & kNcChiLowerQ) ? r->p : r->x;
  if (std::isnan(arg) || std::isnan(r->df) || std::isnan(r->ncp)) {
    if (r->mode & (kNcChiUpperQ | kNcChiLowerQ)) r->x = kMissing;
    return 1;
  }
  if (r->tol < 8.881784197001256e-16) r->tol = 8.881784197001256e-16;
  const double floorX = kMinNormal / r->tol;
  if (r->xFloor < floorX) r->xFloor = floorX;
  if (r->mode & kNcChiUpperQ) return upperQuantile(r);
  if (r->mode & kNcChiLowerQ) {
    const int32_t rc = lowerQuantile(r);
    return rc;
  }
  if (r->mode & kNcChiLogTails) {
    const int32_t rc = ncchisq_logcdf(r);
    if (rc != 0) return rc;
  }
  if (r->mode & kNcChiLogDens) return density(r);
  return 0;
}
