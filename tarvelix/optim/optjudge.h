// The optimiser's convergence decisions. At each moment of an iteration
// where the point is looked at, one judge (`judge`, optjudge.cpp) names
// what follows, a `Verdict`, with the figures that decided it; the
// iteration loop (`act` in optiter.cpp) is the one place that acts on it.
// Internal to the optimiser.
//
// A new verdict touches: the enum below, the judge that returns it
// (optjudge.cpp), `act` (optiter.cpp), the table in docs/optimiser.md and a
// test that reaches it.
#pragma once
#include <algorithm>
#include <cstdint>

#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/optinternal.h"

namespace optim_detail {

// How degenerate the cross-products matrix of the last refresh is: the free
// directions its sweep could not take, and the parameters whose row of the
// matrix is exactly zero (they no longer change the objective at all).
struct Degeneracy {
  int32_t deficiency = 0;
  int32_t deadParms = 0;
  static Degeneracy of(const OptState* o) {
    Degeneracy d;
    const int32_t n = o->nParm;
    const int32_t nf = n - o->step->nFixed;
    if (nf > 0 && o->rankXpx >= 0 && o->rankXpx < nf) d.deficiency = nf - o->rankXpx;
    for (int32_t i = 0; i < n; ++i)
      if (o->step->xpxCopy[packed_index(i, i)] == 0.0) ++d.deadParms;
    return d;
  }
  bool beyond(const Degeneracy& least) const {
    return deficiency > least.deficiency || deadParms > least.deadParms;
  }
  Degeneracy leastWith(const Degeneracy& b) const {
    return {std::min(deficiency, b.deficiency), std::min(deadParms, b.deadParms)};
  }
};

// What follows a look at the point.
enum class Verdict : uint8_t {
  GoOn,                 // not converged yet: the iterations go on
  Converged,            // R within CONVERGE=, the caller's test met, or the objective below its floor
  ConvergedAtRounding,  // R at the rounding level and no step can lower it
  ReleaseBound,         // a bound's multiplier asks its release: the point is no minimum yet
  StepByMeasure,        // keep the full step when it lowers R (the objective cannot judge it)
  FullStepUnsettled,    // an iterated method's full step: the minimisation for its weight is done, the weight is not
  NotConverged,         // stop: not converged
};

// When the point is looked at.
enum class Moment : uint8_t {
  Tested,           // after a refresh: the convergence test
  BeforeStep,       // before an iteration's step
  StepFailed,       // a step (Gauss or Marquardt) that could not lower the objective
  Stalled,          // two steps in a row within the objective's rounding
  EvalFailed,       // the step's point or its matrix cannot be evaluated
  OutOfIterations,  // MAXITER= reached
};

struct Question {
  Moment moment = Moment::Tested;
  Degeneracy least;         // the least degenerate matrix of the iterations so far
  double noise = 0;         // StepFailed: the objective's rounding as measured, while it counts as rounding
  double measured = 0;      // StepFailed: the same, however large
  int32_t from = 0;         // StepFailed: the first of its two tests still to ask (after a release)
  bool unusable = false;    // Tested: the refresh could not form a usable step
  bool atStart = false;     // Tested: at the start point
  bool penaltyFailed = false;  // BeforeStep: the constraints cannot be evaluated
  bool mustStep = false;       // Tested: at a start that must take a step first (OptState::stepFirst)
};

struct Judgement {
  Verdict verdict = Verdict::GoOn;
  Moment moment = Moment::Tested;
  // What follows when the verdict's action does not end the iterations: a
  // bound released at an unusable step stops them; a step judged by R that
  // is not kept ends them at the rounding level.
  Verdict otherwise = Verdict::GoOn;
  int32_t status = 0;      // NotConverged: the optimiser's status
  double r = 0;            // R at the point
  double level = 0;        // the rounding level of R
  double noise = 0;        // the objective's rounding taken as rounding
  double criterion = 0;    // CONVERGE=
  int32_t bound = -1;      // ReleaseBound: the working-set row to release
  int32_t next = 0;        // ReleaseBound at StepFailed: the test to ask after it
  bool byCaller = false;   // Tested: the caller's own test decided
  bool testMet = false;    // Tested: the test was met (an unusable start may still stop)
  bool atFloor = false;    // Converged: the objective is below its floor
  bool refused = false;    // Stalled: the confirming matrix refused the point
};

// The rounding level of the convergence measure R for the objective's
// count of terms.
double roundFloor(const OptState* o);

// The verdict on the point at q.moment. It changes neither the point, nor
// the working set, nor the counters; it asks the caller's own tests
// (convTestFn, confirmFn) and the multipliers' estimates where the moment
// needs them, in a fixed order.
Judgement judge(OptState* o, const Question& q);

}  // namespace optim_detail
