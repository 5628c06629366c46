#include "tarvelix/prob/quadtrap.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/zmath.h"

namespace {

constexpr double kExpFloor = -708.3964185;

// Position on the substituted grid: the abscissa itself for kind 1, the
// scale t of the exponential substitution otherwise. `mult` advances it
// (an increment for kind 1, a factor otherwise).
struct Walker {
  double pos;
  double mult;
};

// Exponent mode: bring the held sums to the integrand's new exponent.
int32_t rescale(QuadRecord* r, double* m1, double* m2) {
  if (!r->scaled || r->valueExp == r->heldExp) return 0;
  const double z = -(static_cast<double>(r->valueExp) - static_cast<double>(r->heldExp)) * r->logBase;
  double f;
  if (z < kExpFloor) {
    f = 0.0;
  } else if (z > kLogMaxDouble) {
    return 1;
  } else {
    f = expchk(z);
  }
  r->estimate *= f;
  r->sum *= f;
  if (m1) *m1 *= f;
  if (m2) *m2 *= f;
  r->heldExp = r->valueExp;
  return 0;
}

// One weighted term at the walker's position, then advance. 0 or 1 (fail).
int32_t term(QuadRecord* r, Walker& w, double* out) {
  double x, wt;
  if (r->kind == 1) {
    x = w.pos;
    wt = 1.0;
  } else {
    const double t = w.pos;
    if (r->kind == 2) {
      x = r->lower + t;
      wt = t;
    } else {
      x = (t * r->upper + r->lower) / (1.0 + t);
      wt = t / (1.0 + t) / (1.0 + t);
    }
    if (x == r->lower || (r->kind == 3 && x == r->upper)) {
      // On an end the integrand is not called and the walker stays put, so
      // every further term of this sweep lands here too.
      r->endPrevTerm = r->lastTerm;
      r->endHit = 1;
      r->endX = x;
      if (std::fabs(r->lastTerm) > r->eps * std::fabs(r->refMag)) {
        if (r->strictEnds) return 1;
      } else {
        if (t > kSqrtMaxDoubleRoundedUp) return 1;
        r->lastTerm = 0.0;
      }
      *out = 0.0;
      return 0;
    }
  }
  double v = 0.0;
  if (r->integrand(x, r->ctx, &v) != 0) return 1;
  // A missing value is no number to integrate.
  if (ismissing(v)) return 1;
  const double tv = wt * v;
  if (r->kind == 1) {
    w.pos += w.mult;
  } else {
    w.pos *= w.mult;
  }
  if (std::fabs(w.pos) > kSqrtMaxDoubleRoundedUp) return 1;
  if (r->stop) return 1;
  r->lastTerm = tv;
  *out = tv;
  return 0;
}

Walker startAt(const QuadRecord* r, double u, double h) {
  if (r->kind == 1) return {r->centre + u, h};
  return {r->centre * expchk(u), expchk(h)};
}

// One sweep of the first pass. With the stop rule it ends at the first term
// where the last three magnitudes fall below eps/3 of the sum; otherwise it
// takes exactly *count terms. *count receives the number taken.
int32_t sweep(QuadRecord* r, Walker w, bool stopRule, int32_t* count) {
  double m2 = kSqrtMaxDoubleRoundedUp, m1 = kSqrtMaxDoubleRoundedUp;
  int32_t k = 0;
  const int32_t limit = *count;
  while (k < limit) {
    double tv;
    if (term(r, w, &tv) != 0) {
      *count = k;
      return 1;
    }
    ++k;
    if (rescale(r, &m1, &m2) != 0) {
      *count = k;
      return 1;
    }
    r->sum += tv;
    if (std::fabs(r->sum) > kSqrtMaxDoubleRoundedUp) {
      r->stop = 1;
      *count = k;
      return 1;
    }
    const double m0 = std::fabs(tv);
    if (stopRule && std::fabs(r->eps3 * r->sum) >= m2 + m1 + m0) break;
    m2 = m1;
    m1 = m0;
  }
  *count = k;
  return 0;
}

void centreToScale(QuadRecord* r, double h) {
  if (r->kind == 2) {
    double t0 = r->centre - r->lower;
    if (!(t0 > 0.0)) t0 = h;
    r->centre = t0;
  } else if (r->kind == 3) {
    r->width = r->upper - r->lower;
    double t0;
    if (std::fabs(r->centre - r->upper) < std::fabs(r->upper) * 1.053671212772351e-8) {
      t0 = 1.0;
    } else {
      t0 = (r->centre - r->lower) / (r->upper - r->centre);
      if (t0 < 0.0) t0 = 1.0;
    }
    r->centre = t0;
  }
}

int32_t firstPass(QuadRecord* r, bool convert, bool stopRule) {
  const double h = r->offset;
  r->step = h;
  if (convert) centreToScale(r, h);

  Walker c = startAt(r, 0.0, 0.0);
  if (r->kind != 1) c.mult = 1.0;
  double tv;
  if (term(r, c, &tv) != 0) return 1;
  r->lastTerm = tv;
  r->estimate = tv;
  if (ismissing(r->estimate) || std::fabs(r->estimate) < (1.0 / r->eps) / kMaxDouble || r->stop) return 1;
  if (r->scaled) r->heldExp = r->valueExp;

  r->sum = 0.0;
  r->refMag = r->scaled ? r->valueExp + 1.0 : 1.0;
  int32_t n = r->countFwd;
  const int32_t fwdRc = sweep(r, startAt(r, h, h), stopRule, &n);
  r->countFwd = n;
  if (fwdRc != 0) return 1;
  r->refMag = r->scaled ? r->sum + r->valueExp : r->sum;
  n = r->countBack;
  const int32_t backRc = sweep(r, startAt(r, -h, -h), stopRule, &n);
  r->countBack = n;
  if (backRc != 0) return 1;

  double T = (r->sum + r->estimate) * h;
  r->refMag = r->scaled ? T + r->valueExp : T;
  if (r->kind == 3) T *= r->width;
  r->estimate = T;
  return 0;
}

double compareValue(const QuadRecord* r, double T) {
  if (!r->scaled) return T;
  return std::log(std::fabs(T)) * r->invLogBase + r->valueExp;
}

}  // namespace

int32_t quad_trap_pass(int32_t first, QuadRecord* rec) {
  return firstPass(rec, first != 0, first != 0);
}

int32_t quad_trap(QuadRecord* r, double* result) {
  r->eps3 = r->eps * 0.33333333333333;
  double tolR = std::sqrt(r->eps);
  if (r->tightMarker == 1234567) tolR = tolR * std::sqrt(tolR);
  const int64_t L = r->maxCount >= 32767 ? r->maxCount : 32767;
  r->estimate = 0.0;
  r->countBack = r->countFwd = 10000;
  if (r->scaled) {
    r->logBase = std::log(r->expBase);
    r->invLogBase = 1.0 / r->logBase;
  }
  r->step = r->offset = r->step0;

  if (firstPass(r, true, true) != 0) return 1;

  double h = r->step;
  r->offset = h / 2.0;
  r->halvings = 0;
  double V = compareValue(r, r->estimate);
  int64_t nPlus = r->countFwd, nMinus = r->countBack;
  for (;;) {
    r->halvings += 1;
    if (r->halvings > r->maxHalvings) return 1;
    if (nPlus > INT32_MAX || nMinus > INT32_MAX) return 1;
    r->sum = 0.0;
    int32_t n = static_cast<int32_t>(nPlus);
    if (sweep(r, startAt(r, h / 2.0, h), false, &n) != 0) return 1;
    n = static_cast<int32_t>(nMinus);
    if (sweep(r, startAt(r, -h / 2.0, -h), false, &n) != 0) return 1;
    double M = r->sum * h;
    if (r->kind == 3) M *= r->width;
    r->sum = M;
    const double Tn = (M + r->estimate) * 0.5;
    r->estimate = Tn;
    const double Vn = compareValue(r, Tn);

    nPlus *= 2;
    nMinus *= 2;
    r->step = h / 2.0;
    r->offset = h / 4.0;
    h = h / 2.0;

    if (r->countBack > L || r->countFwd > L) return 1;
    r->countBack = static_cast<int32_t>(std::min<int64_t>(r->countBack + nMinus, INT32_MAX));
    r->countFwd = static_cast<int32_t>(std::min<int64_t>(r->countFwd + nPlus, INT32_MAX));

    const double diff = std::fabs(V - Vn);
    bool ok = false;
    if (r->scaled) {
      // Two logarithms differ by the relative change of the integral (times
      // ln base): measured against the size of the logarithm, an integral
      // near e^(1e7) would pass with only a few digits settled.
      r->relChange = diff * r->logBase;
      if (r->convMode == 0 || r->convMode == 1)
        ok = r->relChange < tolR || (r->convMode == 1 && r->acceptNearZeroLog && std::fabs(Vn) < r->eps);
    } else {
      // The change from the last level bounds the error of that level, and
      // the new level is better still: it must itself be within the
      // tolerance. A change of the order of the tolerance's square root
      // bounds nothing: halving the step squares the error only once the
      // grid resolves every part of the integrand, and a part that holds
      // little of the integral (the far tail of a probability next to 1)
      // may still be unresolved while the whole has settled to nine
      // digits. The rounding of the sums sets a floor of a few units.
      const double tolC = std::fmax(r->eps, 16.0 * kMachEpsilon);
      r->relChange = Vn == 0.0 ? kSqrtMaxDoubleRoundedUp : diff / std::fabs(Vn);
      if (r->convMode == 0) {
        ok = diff < std::fmax(std::fabs(tolC * Vn), r->eps);
      } else if (r->convMode == 1) {
        ok = diff < std::fabs(tolC * Vn);
      }
    }
    if (ok) {
      *result = Tn;
      return 0;
    }
    V = Vn;
  }
}
