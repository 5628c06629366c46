/*
 * Finds the x at which a caller's monotone function reaches a target, measuring distance in
 * logits. root_solve fixes the target, takes a bracket from the caller or builds one by
 * multiplying a start until the target is crossed, then narrows it by interpolation with an
 * optional midpoint. Trials go through evaluate, which calls valueFn, reads the result through
 * valuePtr and leaves x, value and logit in the record. A bad start or an exhausted search sets
 * errCode; after a failed callback or an unusable record the solver returns 1 without setting it.
 */
#include "tarvelix/prob/rootsolve.h"

#include <cmath>

#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/digamma.h"

namespace {

constexpr double kTolFloor = 1.053671212772351e-8;
// Bounds the bracketing moves and the interpolation rounds separately.
constexpr int kLimit = 70;

enum Eval { kOk = 0, kFail = 1, kConverged = 2 };

// Logit of a value on the record's scale; *clamped receives the value as
// the solver keeps it. Returns false for an unknown scale.
bool toLogit(int32_t scale, double v, bool clamp, double* clamped, double* g) {
  // Scale 0 holds a probability, scale 1 the log of a lower tail and scale 2 the log of an upper
  // tail. The sign flips for scale 2: v = log 0.25 gives about -1.0986 on scale 1 and +1.0986 on
  // scale 2.
  switch (scale) {
    case 0:
      if (clamp) v = std::fmin(std::fmax(v, kUnitRoundoff), 0.999999999);
      *clamped = v;
      *g = std::log(v / (1.0 - v));
      return true;
    case 1:
    case 2: {
      // Keeps 1 - e^v above 0, so its log stays finite.
      if (clamp) v = std::fmin(v, -kMachEpsilon);
      *clamped = v;
      const double lc = std::log(-expm1_series(v));  // log(1 - e^v)
      *g = scale == 1 ? v - lc : lc - v;
      return true;
    }
    default:
      return false;
  }
}

struct Point {
  double x, value, logit;
};

// Evaluates at x and tests for convergence. The unknown-scale result of toLogit can be ignored
// because root_solve has already rejected such a scale.
Eval evaluate(RootRecord* r, double x) {
  r->x = x;
  if (r->valueFn(r) != 0) return kFail;
  double v, g;
  toLogit(r->scale, *r->valuePtr, true, &v, &g);
  r->value = v;
  r->logit = g;
  bool conv;
  // Probabilities are compared by relative error, log scales by the difference of logits, with a
  // floor of 1 so that a target logit near 0 can still be met.
  if (r->scale == 0) {
    conv = std::fabs(v - r->target) < std::fabs(r->target) * r->tol;
  } else {
    conv = std::fabs(g - r->targetLogit) < std::fmax(1.0, std::fabs(r->targetLogit)) * r->tol;
  }
  if (conv) {
    r->done = 1;
    return kConverged;
  }
  return kOk;
}

Point current(const RootRecord* r) { return {r->x, r->value, r->logit}; }

void setLo(RootRecord* r, const Point& p) {
  r->xLo = p.x;
  r->valueLo = p.value;
  r->logitLo = p.logit;
}

void setHi(RootRecord* r, const Point& p) {
  r->xHi = p.x;
  r->valueHi = p.value;
  r->logitHi = p.logit;
}

int32_t fail(RootRecord* r, int32_t code) {
  r->errCode = code;
  return 1;
}

// Leaves done alone: it is 1 only when evaluate itself met the tolerance, not when a small step
// ended the search.
int32_t succeed(RootRecord* r, double x) {
  r->x = x;
  r->errCode = 0;
  return 0;
}

}  // namespace

int32_t root_solve(RootRecord* r) {
  r->done = 0;
  r->errCode = 0;
  if (r->valuePtr == nullptr || r->valueFn == nullptr) return 1;
  // Copied before the first trial, since evaluate overwrites r->value and takes each new value
  // from *valuePtr.
  r->target = r->bracketGiven ? r->value : *r->valuePtr;
  double dummy;
  if (!toLogit(r->scale, r->target, false, &dummy, &r->targetLogit)) return 1;
  if (r->tol < kTolFloor) r->tol = kTolFloor;

  // The value whose missing state decides whether the start is usable.
  double startValue = *r->valuePtr;
  if (r->startFn != nullptr) {
    if (r->startFn(r) != 0) return 1;
    if (r->interp == 1) {
      const Eval e = evaluate(r, 0.0);
      if (e == kFail) return 1;
      if (e == kConverged) return succeed(r, 0.0);
      startValue = r->value;
      const bool above = r->value > r->target;
      const bool below = r->value < r->target;
      // The root lies left of 0 when an increasing function is already
      // above the target there (a decreasing one: below).
      const bool leftward = r->scale == 2 ? below : above;
      const bool rightward = r->scale == 2 ? above : below;
      // For a negative start the factors change roles. With grow 2 and shrink 0.5, the swap makes
      // shrink 2, which moves -1 to -2, still toward smaller x. The swapped factors stay in the
      // record.
      if (leftward) {
        r->start = -std::fabs(r->start);
        const double t = r->grow;
        r->grow = r->shrink;
        r->shrink = t;
      } else if (rightward) {
        r->start = std::fabs(r->start);
      }
    }
  }

  if (!r->bracketGiven) {
    if (ismissing(startValue) || r->start < r->xMin) return fail(r, kRootErrStart);
    Eval e = evaluate(r, r->start);
    if (e == kFail) return 1;
    if (e == kConverged) return succeed(r, r->x);
    Point prev = current(r);
    if (r->value == r->target) {
      setLo(r, prev);
      setHi(r, prev);
    } else {
      const bool above = r->value > r->target;
      // Moving toward smaller values: shrink for an increasing function,
      // grow for the decreasing upper tail; the reverse for larger values.
      const double factor = above ? (r->scale == 2 ? r->grow : r->shrink) : (r->scale == 2 ? r->shrink : r->grow);
      for (int moves = 1;; ++moves) {
        e = evaluate(r, prev.x * factor);
        if (e == kFail) return 1;
        if (e == kConverged) return succeed(r, r->x);
        if (moves >= kLimit) return fail(r, kRootErrLimit);
        const Point p = current(r);
        // The ends are labelled by value, not by x: Lo is at or below the target and Hi at or
        // above it. For the decreasing scale 2, xLo is therefore the larger abscissa.
        const bool crossed = above ? p.value <= r->target : p.value >= r->target;
        if (crossed) {
          if (above) {
            setLo(r, p);
            setHi(r, prev);
          } else {
            setHi(r, p);
            setLo(r, prev);
          }
          break;
        }
        prev = p;
      }
    }
  } else {
    // A given bracket must enclose the target with the smaller value at xLo, because later rounds
    // replace the ends by value. Both values are recomputed here.
    Eval e = evaluate(r, r->xLo);
    if (e == kFail) return 1;
    if (e == kConverged) return succeed(r, r->x);
    setLo(r, current(r));
    e = evaluate(r, r->xHi);
    if (e == kFail) return 1;
    if (e == kConverged) return succeed(r, r->x);
    setHi(r, current(r));
  }

  const double tL = r->targetLogit;
  if (std::fabs(r->logitLo - tL) < std::fabs(tL) * r->tol) return succeed(r, r->xLo);
  if (std::fabs(r->logitHi - tL) < std::fabs(tL) * r->tol) return succeed(r, r->xHi);

  for (int iter = 0; r->logitLo != r->logitHi; ++iter) {
    if (iter == kLimit) return fail(r, kRootErrLimit);
    const double frac = (tL - r->logitLo) / (r->logitHi - r->logitLo);
    double step, cand;
    bool small;
    // Interpolating in log x needs both ends positive. Halfway between 1 and 4 this gives 2, where
    // the linear form gives 2.5. The cap of 5 limits one step to about 148 times xLo.
    if (r->interp == 2) {
      if (r->xHi <= 0.0 || r->xLo <= 0.0) return fail(r, kRootErrLimit);
      step = std::fmin(5.0, std::log(r->xHi / r->xLo) * frac);
      cand = r->xLo * expchk(step);
      // In log x the step is itself the relative change of x.
      small = std::fabs(step) < r->tol;
    } else {
      step = (r->xHi - r->xLo) * frac;
      cand = r->xLo + step;
      small = std::fabs(step) < std::fabs(cand) * r->tol;
    }
    // cand is returned without being evaluated, so value and logit in the record still belong to
    // an earlier point.
    if (small || std::fabs(tL - r->logitHi) < std::fmax(std::fabs(tL), std::fabs(r->logitHi)) * r->tol2) {
      return succeed(r, cand);
    }
    Eval e = evaluate(r, cand);
    if (e == kFail) return 1;
    if (e == kConverged) return succeed(r, r->x);
    Point chosen = current(r);
    if (r->bisect) {
      double mid = 0.5 * (r->xLo + r->xHi);
      e = evaluate(r, mid);
      if (e == kFail) return 1;
      if (e == kConverged) return succeed(r, r->x);
      // Clamped values share one logit, so a midpoint on such a plateau tells nothing new. Up to
      // ten further halvings move it toward the end with a different logit.
      for (int j = 0; j < 10 && r->logit == chosen.logit; ++j) {
        mid = chosen.logit == r->logitHi ? 0.5 * (mid + r->xLo) : 0.5 * (mid + r->xHi);
        e = evaluate(r, mid);
        if (e == kFail) return 1;
        if (e == kConverged) return succeed(r, r->x);
      }
      const Point m = current(r);
      const bool nearer = std::fabs(m.logit - tL) < std::fabs(chosen.logit - tL);
      // A candidate that only repeats the logit of the Hi end makes no progress, so the midpoint
      // is taken even if it is no nearer.
      const bool stuck = chosen.logit == r->logitHi && std::fabs(chosen.logit - tL) >= std::fabs(tL) * r->tol;
      if (nearer || stuck) chosen = m;
    }
    // The last evaluation may have been the midpoint, so the chosen point is put back into the
    // record.
    r->value = chosen.value;
    r->logit = chosen.logit;
    r->x = chosen.x;
    if (chosen.value > r->target) {
      setHi(r, chosen);
    } else if (chosen.value < r->target) {
      setLo(r, chosen);
    } else {
      setLo(r, chosen);
      setHi(r, chosen);
      return succeed(r, chosen.x);
    }
  }
  // Reached when both ends have the same logit and no slope is left to interpolate. xHi counts as
  // the root only if it is within tolerance.
  r->x = r->xHi;
  if (std::fabs(r->logitHi - tL) < std::fabs(tL) * r->tol) return succeed(r, r->xHi);
  return fail(r, kRootErrLimit);
}
