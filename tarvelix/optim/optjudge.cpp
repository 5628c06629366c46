// The judge of the optimiser's convergence decisions (see optjudge.h):
// at each moment of an iteration, the verdict on the point and the figures
// that decided it. The iteration loop acts on it (`act`, optiter.cpp).
#include "tarvelix/optim/optjudge.h"

#include <climits>
#include <cmath>

namespace optim_detail {

double roundFloor(const OptState* o) {
  const int64_t terms = (int64_t)o->nobs * std::max(o->termsPerObs, 1);
  return modoptim_roundfloor((int32_t)std::min<int64_t>(terms, INT32_MAX));
}

namespace {

bool isNumber(double x) { return !nonfinite(x); }

enum class Level : uint8_t { No, At, Release };

struct LevelAnswer {
  Level level = Level::No;
  int32_t bound = -1;
};

// Whether R is at the rounding level at a point whose matrix measures the
// whole step: only a matrix of full rank that has lost no direction does;
// a parameter whose column vanished (run off to a limit) is no minimum,
// however small R is. With `callerTest` a caller's own test (an iterated
// method's settled S) must hold too, apart from the step itself. With
// `judgeBounds` a point with active bounds is judged as convergence judges
// it: R measures the step in the directions the working set leaves free,
// and the point is a minimum when no bound's multiplier asks its release
// (Release names the bound). `noise` is the objective's rounding as
// measured at the point (0 when not measured): a decrease R^2 |f| within
// it is one the objective cannot show either, whatever the worst-case
// level says.
LevelAnswer roundingLevel(OptState* o, const Degeneracy& least, bool callerTest, bool judgeBounds, double noise) {
  OptStep* s = o->step;
  // Equality constraints are no obstacle: the step lies in the directions
  // they leave free and R measures it there, once the point meets them.
  // An active bound is judged at convergence only.
  if (s->hitBound || (s->nActive != 0 && !judgeBounds)) return {};
  for (int32_t k = 0; k < s->nEq; ++k)
    if (s->constrState && s->constrState[k] == '1' && !(std::fabs(o->constrValues[k]) <= o->constrTol)) return {};
  const Degeneracy d = Degeneracy::of(o);
  if (d.deficiency != 0 || d.deadParms != 0 || d.beyond(least)) return {};
  if (!isNumber(o->convR)) return {};
  if (o->convR > roundFloor(o) && !(o->convR * o->convR * std::fabs(o->prevObjective) <= noise)) return {};
  if (callerTest && o->convTestFn) {
    const double r = o->convR;
    const int32_t it = o->iter;
    o->convR = 0;
    const bool rest = o->convTestFn(o) != 0;
    o->convR = r;
    o->iter = it;
    if (!rest) return {};
  }
  if (s->nActive != 0) {
    const int32_t k = modoptim_releasepick(o);
    if (k >= 0) return {Level::Release, k};
  }
  return {Level::At, -1};
}

// The convergence test. R measures the step in the directions the sweep
// took only: where the matrix has become more degenerate than at an earlier
// iterate (columns of the Jacobian that vanished or became dependent as
// parameters ran off towards a limit), a small R says nothing about the
// lost directions and the gradient there is zero only because they no
// longer matter, so it is no convergence. A model whose matrix is singular
// from the start keeps its deficiency and converges as before.
void tested(OptState* o, const Question& q, Judgement& j) {
  OptStep* s = o->step;
  if (o->convTestFn) {
    j.byCaller = true;
    j.testMet = o->convTestFn(o) != 0;
  } else {
    // A start that must take a step first is not judged by R unless its
    // matrix cannot take one (a parameter whose row is zero, a deficient
    // sweep: an equation that S leaves out keeps its first-stage values).
    const Degeneracy d = Degeneracy::of(o);
    const bool forced = q.mustStep && d.deficiency == 0 && d.deadParms == 0;
    bool met = !forced && isNumber(o->convR) && o->convR < o->converge && !d.beyond(q.least);
    j.atFloor = o->objFloor > o->ssq && o->nobs >= 1;
    if (j.atFloor) met = true;
    // R measures only the optimality part of the step: a point off its
    // working-set constraints has not converged, however small R is.
    if (met)
      for (int32_t k = 0; k < activeCount(o); ++k)
        if (s->constrState && s->constrState[k] == '1' && std::fabs(o->constrValues[k]) > o->constrTol) met = false;
    if (met && s->nActive != 0) {
      const int32_t k = modoptim_releasepick(o);
      if (k >= 0) {
        j.verdict = Verdict::ReleaseBound;
        j.bound = k;
        if (q.unusable) {
          j.otherwise = Verdict::NotConverged;
          j.status = kOptStatusUnusableStep;
        }
        return;
      }
    }
    // An objective at its floor needs no confirming step.
    if (met && !j.atFloor && o->confirmFn && o->confirmFn(o) == 0) met = false;
    j.testMet = met;
  }
  j.verdict = j.testMet ? Verdict::Converged : Verdict::GoOn;
  // A step the refresh could not use ends the iterations unless its point
  // has converged; at the start, an iterated method must take a step.
  if (q.unusable && (!j.testMet || (q.atStart && o->afterStepFn))) {
    j.verdict = Verdict::NotConverged;
    j.status = kOptStatusUnusableStep;
  }
}

}  // namespace

Judgement judge(OptState* o, const Question& q) {
  Judgement j;
  j.moment = q.moment;
  j.r = o->convR;
  j.level = roundFloor(o);
  j.criterion = o->converge;
  switch (q.moment) {
    case Moment::Tested:
      tested(o, q, j);
      break;
    case Moment::BeforeStep:
      if (q.penaltyFailed) {
        j.verdict = Verdict::NotConverged;
        j.status = kOptStatusStepFailed;
      } else if (o->afterStepFn && roundingLevel(o, q.least, false, false, 0).level == Level::At) {
        // An iterated method whose step promises less than the objective's
        // rounding takes it whole: a line search would accept a sliver of
        // it that rounding happened to favour, and S would look settled.
        j.verdict = Verdict::FullStepUnsettled;
      }
      break;
    case Moment::StepFailed: {
      // The point could not be improved: when its R is at the rounding
      // level, it is the minimum as far as doubles can tell, beside its
      // active bounds too, unless the full step judged by R lowers R.
      if (q.from == 0) {
        j.noise = q.noise;
        const LevelAnswer a = roundingLevel(o, q.least, true, true, q.noise);
        if (a.level == Level::Release) {
          j.verdict = Verdict::ReleaseBound;
          j.bound = a.bound;
          j.next = 1;
          break;
        }
        if (a.level == Level::At) {
          j.verdict = Verdict::StepByMeasure;
          j.otherwise = Verdict::ConvergedAtRounding;
          break;
        }
      }
      // An iterated method whose weight has not settled, at a point the
      // present weight's minimisation cannot improve: its full step is
      // taken, and the next weight moves the estimates on.
      if (q.from <= 1 && o->afterStepFn) {
        j.noise = q.measured;
        const LevelAnswer a = roundingLevel(o, q.least, false, true, q.measured);
        if (a.level == Level::Release) {
          j.verdict = Verdict::ReleaseBound;
          j.bound = a.bound;
          j.next = 2;
        } else if (a.level == Level::At) {
          j.verdict = Verdict::FullStepUnsettled;
        }
      }
      break;
    }
    case Moment::Stalled: {
      // A matrix that only approximates the Hessian measures the point
      // again first; the point has converged when R is at the rounding
      // level, or within the criterion as the confirming matrix measured it.
      if (o->confirmFn && o->confirmFn(o) == 0) {
        j.refused = true;
        j.r = o->convR;
        break;
      }
      j.r = o->convR;
      if (o->confirmFn && !o->convTestFn && isNumber(o->convR) && o->convR < o->converge)
        j.verdict = Verdict::Converged;
      else if (roundingLevel(o, q.least, true, false, 0).level == Level::At)
        j.verdict = Verdict::ConvergedAtRounding;
      break;
    }
    case Moment::EvalFailed:
      j.verdict = Verdict::NotConverged;
      j.status = kOptStatusStepFailed;
      break;
    case Moment::OutOfIterations:
      j.verdict = Verdict::NotConverged;
      j.status = kOptStatusIterLimit;
      break;
  }
  return j;
}

}  // namespace optim_detail
