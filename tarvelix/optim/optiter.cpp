// The optimiser's iteration loop and its evaluation routines.
//
// The problem is min f(b) subject to the working set of linear
// constraints A b = c (RESTRICT rows and the bounds that are active).
// Each evaluation hands back the augmented cross-products matrix
// [H g; g' f]: the objective f, its gradient g and H, an approximation of
// its Hessian (the Gauss-Newton matrix of the least-squares and
// instrumental methods, the chosen form of FIML's, or a quasi-Newton
// update where the caller has none). An iteration
//
//   - takes the step delta = H^-1 g in the directions the constraints
//     leave free (H reduced by a null-space basis Z of A: delta = Z (Z'HZ)^-1 Z'g,
//     plus a range step back onto the constraints when a point is off them);
//   - tries b - t delta with the line search over t (a Gauss step), or,
//     once a Gauss step has failed, the Marquardt step (H + lambda diag H) delta = g,
//     raising lambda until the objective falls;
//   - releases a bound whose multiplier has the wrong sign and adds one the
//     step runs into;
//   - measures convergence by R = sqrt(|delta' (g - A' mu)| / f), mu the
//     multipliers: the squared length of the step in the metric of H
//     relative to the objective, so it is free of the parameters' scale and
//     zero exactly at a constrained stationary point (`optconv.cpp`).
//
// Steps are subtracted (a trial point is prevParms - t*delta) because g is
// the gradient itself; every sign below follows from that.
#include <algorithm>
#include <cmath>
#include <climits>
#include <cstring>
#include <vector>

#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/frame/machine.h"
#include "host/missing.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/optim/optinternal.h"
#include "msg_codes.h"
#include "tarvelix/frame/initialstep.h"

using namespace optim_detail;

namespace {

const char kNoHessian[] = "No hessian function defined -------";

// Hessian (or its update) and gradient at parms; false when an evaluation
// used fewer observations than the one before it or the update was refused.
bool renewHessian(OptState* o) {
  OptStep* s = o->step;
  const int32_t c0 = o->nobs;
  if (!o->hessFn) {
    qzInternalError(kNoHessian);
    return false;
  }
  if (o->quasiNewton) {
    std::memcpy(o->xpx, s->xpxCopy, (size_t)o->xpxBytes);
    o->gradFn(o);
    if (modoptim_qnupdate(o) != 0) return false;
  } else {
    o->hessFn(o);
  }
  const int32_t c1 = o->nobs;
  const int32_t m = std::min(c0, c1);
  o->gradFn(o);
  const int32_t c2 = o->nobs;
  o->nobs = std::min(m, c2);
  std::memcpy(s->xpxCopy, o->xpx, (size_t)o->xpxBytes);
  return !(c1 < c0 || c2 < m);
}

bool isNumber(double x) { return !nonfinite(x); }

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

// The convergence test; true when converged. R measures the step in the
// directions the sweep took only: where the matrix has become more degenerate
// than at an earlier iterate (columns of the Jacobian that vanished or became
// dependent as parameters ran off towards a limit), a small R says nothing
// about the lost directions and the gradient there is zero only because they
// no longer matter, so it is no convergence. A model whose matrix is singular
// from the start keeps its deficiency and converges as before.
bool convTest(OptState* o, const Degeneracy& least) {
  if (o->convTestFn) return o->convTestFn(o) != 0;
  OptStep* s = o->step;
  bool converged = isNumber(o->convR) && o->convR < o->converge && !Degeneracy::of(o).beyond(least);
  const bool atFloor = o->objFloor > o->ssq && o->nobs >= 1;
  if (atFloor) converged = true;
  // R measures only the optimality part of the step: a point off its
  // working-set constraints has not converged, however small R is.
  if (converged && !o->convTestFn)
    for (int32_t k = 0; k < activeCount(o); ++k)
      if (s->constrState && s->constrState[k] == '1' && std::fabs(o->constrValues[k]) > o->constrTol) converged = false;
  if (converged && s->nActive != 0) {
    const int32_t a = s->nActive;
    modoptim_release(o);
    if (s->nActive < a) {
      std::memcpy(o->xpx, s->xpxCopy, (size_t)o->xpxBytes);
      modoptim_refresh(o);
      converged = false;
    }
  }
  // An objective at its floor needs no confirming step.
  if (converged && !atFloor && o->confirmFn && o->confirmFn(o) == 0) converged = false;
  if (o->iter < 2 || std::fabs(o->objective) >= kOptOverflow)
    o->relObjChange = kMissing;
  else
    o->relObjChange = std::fabs(o->objective - o->prevObjective) / std::fabs(o->prevObjective + 1e-6);
  if (s->nActive == 0) {
    o->kktNorm = 0;
  } else {
    const int32_t n = o->nParm, m = activeCount(o);
    double sum = 0, big = 0;
    for (int32_t i = 0; i < n; ++i) {
      double w = o->grad[i];
      for (int32_t k = 0; k < m; ++k) w -= s->workMatrix[k][i] * s->multipliers[k];
      sum += std::fabs(w);
      big = std::max(big, std::fabs(w));
    }
    o->kktNorm = big > kOptOverflow ? kOptOverflow : sum;
  }
  if (converged && o->iter != 0) o->iter -= 1;
  return converged;
}

// 0, or 1 when the constraints cannot be evaluated.
int32_t penaltyUpdate(OptState* o, double* P) {
  OptStep* s = o->step;
  const int32_t n = o->nParm, m = activeCount(o);
  *P = 0;
  if (m == 0) return 0;
  if (modoptim_evalconstr(o) != 0) return 1;
  double d1 = 0, d2 = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double a = s->delta[i] - s->offset[i];
    d1 += a * a;
    d2 += s->offset[i] * s->offset[i];
  }
  d1 = std::sqrt(d1);
  d2 = std::sqrt(d2);
  double p = s->penalty == 0 ? kUnitRoundoff : s->penalty;
  if (d2 > d1)
    p = std::min(3 * p, 9007199254740988.0);
  else
    p = std::max(0.01 * p, kUnitRoundoff);
  s->penalty = p;
  for (int32_t k = 0; k < m; ++k) {
    const double c = o->constrValues[k];
    if (std::fabs(c) > kOptOverflow) return 1;
    *P += p * c * c;
  }
  return 0;
}

void openGroup(OptState* o, int32_t iter) {
  HostString* name = iter == 0 ? qzStringFromC("estiter0") : qzStringFormat("estiter%i", iter);
  ObjAttr a[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, name),
                 ObjAttr::Str(kOaLabel, qzStringFromMsgFmt(msg235::kDomain, msg235::kIterationGroupLabel, {MsgArg::I(iter)}))};
  objsend(o->outParent, nullptr, kMsgOpenGroup, 3, a);
  o->iterGroup = a[0].value.p;
}

void closeGroup(OptState* o) {
  if (o->printLevel >= 2 && o->iterGroup) {
    objsend(o->iterGroup, nullptr, kMsgCloseGroup, 0, nullptr);
    o->iterGroup = nullptr;
  }
}

void history(OptState* o) {
  if (o->printLevel >= 1 && o->historyFn) o->historyFn(o);
  closeGroup(o);
}

// The rounding level of the convergence measure R for the objective's
// count of terms.
double roundFloor(const OptState* o) {
  const int64_t terms = (int64_t)o->nobs * std::max(o->termsPerObs, 1);
  return modoptim_roundfloor((int32_t)std::min<int64_t>(terms, INT32_MAX));
}

// R at the rounding level at a point whose matrix measures the whole step:
// only a matrix of full rank that has lost no direction does; a parameter
// whose column vanished (run off to a limit) is no minimum, however small
// R is. With `callerTest` a caller's own test (an iterated method's
// settled S) must hold too, apart from the step itself. With `judgeBounds`
// a point with active bounds is judged as convergence judges it: R
// measures the step in the directions the working set leaves free, and
// the point is a minimum when no bound's multiplier asks its release (a
// bound released goes out of the working set and the point is not one).
// `noise` is the objective's rounding as measured at the point (0 when
// not measured): a decrease R^2 |f| within it is one the objective cannot
// show either, whatever the worst-case level says.
bool atRoundingLevel(OptState* o, const Degeneracy& least, bool callerTest, bool judgeBounds = false,
                     double noise = 0) {
  OptStep* s = o->step;
  // Equality constraints are no obstacle: the step lies in the directions
  // they leave free and R measures it there, once the point meets them.
  // An active bound is judged at convergence only.
  if (s->hitBound || (s->nActive != 0 && !judgeBounds)) return false;
  for (int32_t k = 0; k < s->nEq; ++k)
    if (s->constrState && s->constrState[k] == '1' && !(std::fabs(o->constrValues[k]) <= o->constrTol)) return false;
  const Degeneracy d = Degeneracy::of(o);
  if (d.deficiency != 0 || d.deadParms != 0 || d.beyond(least)) return false;
  if (!isNumber(o->convR)) return false;
  if (o->convR > roundFloor(o) && !(o->convR * o->convR * std::fabs(o->prevObjective) <= noise)) return false;
  if (callerTest && o->convTestFn) {
    const double r = o->convR;
    const int32_t it = o->iter;
    o->convR = 0;
    const bool rest = o->convTestFn(o) != 0;
    o->convR = r;
    o->iter = it;
    if (!rest) return false;
  }
  if (s->nActive != 0) {
    const int32_t a = s->nActive;
    modoptim_release(o);
    if (s->nActive < a) {
      std::memcpy(o->xpx, s->xpxCopy, (size_t)o->xpxBytes);
      modoptim_refresh(o);
      return false;
    }
  }
  return true;
}

// The current point (prevParms) could not be improved: when its measure R
// is at the rounding level, it is the minimum as far as doubles can tell,
// beside its active bounds too.
bool roundingLimited(OptState* o, const Degeneracy& least, double noise) {
  return atRoundingLevel(o, least, true, true, noise);
}

// How many units of rounding apart the points are that measure the
// objective's own rounding, and the most of it that is still taken as
// rounding (relative to the objective): an objective known to fewer
// digits than that is no objective to stop on.
constexpr int32_t kNoiseProbes = 4;
constexpr double kNoiseMost = 1e-10;

// The objective's rounding at the point (prevParms, objective
// prevObjective), measured: every parameter moves by a few units of its
// last digit, up and down, and the two changes are summed, which takes
// out the gradient's share. What is left is the objective's own rounding
// and its curvature over such steps, which is far below rounding unless
// the objective is formed through an ill-conditioned weight. Either way it
// is the change that rounding the parameters alone makes: a step that
// promises less cannot be seen to keep the objective. The worst-case
// level (a sum of n terms, n units of rounding) misses both. 0 when no
// pair of probes could be evaluated. The point is evaluated again after.
double objectiveNoise(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  const double f0 = o->prevObjective, base = s->baseObjective;
  const int32_t nobs = o->nobs;
  if (!isNumber(f0) || f0 == 0) return 0;
  double most = 0;
  bool any = false;
  const int32_t need = o->needHessian;
  auto at = [&](double by, double* f) {
    for (int32_t i = 0; i < n; ++i) o->parms[i] = o->prevParms[i] * (1.0 + by);
    o->needHessian = 0;
    if (modoptim_evalobj(o) != 0 || o->nobs != nobs || !isNumber(o->objective)) return false;
    *f = o->objective;
    return true;
  };
  for (int32_t k = 1; k <= kNoiseProbes; ++k) {
    const double by = k * 2.0 * kUnitRoundoff;
    double up = 0, down = 0;
    if (!at(by, &up) || !at(-by, &down)) continue;
    any = true;
    most = std::max(most, 0.5 * std::fabs((up - f0) + (down - f0)));
  }
  std::memcpy(o->parms, o->prevParms, (size_t)n * sizeof(double));
  o->needHessian = 0;
  modoptim_evalobj(o);
  o->objective = f0;
  s->baseObjective = base;
  o->nobs = nobs;
  o->needHessian = need;
  return any ? most : 0;
}

// The step just taken and the one before it changed the objective by no
// more than its rounding: further steps can only trade rounding for
// rounding. One flat step alone may be a slow fit's lucky one.
bool stalledTwice(const OptState* o, int32_t* stalls) {
  const double f0 = o->prevObjective, f1 = o->objective;
  const double level = roundFloor(o);
  const bool flat = isNumber(f0) && isNumber(f1) && std::fabs(f1 - f0) <= level * level * std::fabs(f0);
  *stalls = flat ? *stalls + 1 : 0;
  return *stalls >= 2;
}

// The full Gauss step of an iterated method from a point where R is at the
// rounding level: the minimisation for the present S is as far as doubles
// go, but S has not settled and only the next S can move the estimates
// on. 0 when the step was taken; the point is put back otherwise.
int32_t stepAtRounding(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  const int32_t before = o->prevNobs;
  s->hitBound = 0;
  for (int32_t i = 0; i < n; ++i) o->parms[i] = o->prevParms[i] - s->delta[i];
  o->needHessian = 0;
  if (modoptim_evalobj(o) == 0 && o->nobs >= before && isNumber(o->objective) && renewHessian(o)) {
    s->stepFailed = 0;
    o->lineSearch.stepTaken = 1.0;
    return 0;
  }
  std::memcpy(o->parms, o->prevParms, (size_t)n * sizeof(double));
  o->needHessian = 1;
  modoptim_evalobj(o);
  return 1;
}

// Ends the iterations at the current point as converged at the rounding
// level: the failed iteration is not counted.
int32_t roundingExit(OptState* o) {
  const int32_t n = o->nParm;
  o->roundStop = 1;
  const double r = o->convR;
  std::memcpy(o->parms, o->prevParms, (size_t)n * sizeof(double));
  o->needHessian = 1;
  modoptim_evalobj(o);
  modoptim_refresh(o);
  o->convR = r;
  o->totalSubIter += o->subIter;
  if (o->iter > 0) o->iter -= 1;
  o->status = kOptStatusConverged;
  return 0;
}

// How much a step judged by its measure must lower R to be kept: a fall
// well clear of the noise R carries at its own rounding level.
constexpr double kMeasureFall = 0.9;

// The full step from a point whose R is below the objective's rounding
// level, judged by R instead of the objective. The level is a worst-case
// bound on the rounding of a sum of terms; the gradient and the matrix
// that R is formed from carry far less, so a model whose steps still
// lower R has not reached what its arithmetic can tell. The step is kept
// when it loses no observation, meets the constraints, raises the
// objective by no more than its rounding, leaves no direction of the
// matrix lost, and lowers R to below kMeasureFall of what it was: the
// iterations then go on from it. Otherwise the point stays (parameters,
// objective and R as they were) and the answer is 1: R is as low as this
// problem's arithmetic takes it.
int32_t stepByMeasure(OptState* o, const Degeneracy& least, double noise) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  std::vector<double> keep(o->prevParms, o->prevParms + n);
  // The step of the point itself, not what a failed search left of it.
  std::memcpy(o->parms, keep.data(), (size_t)n * sizeof(double));
  o->needHessian = 1;
  if (modoptim_evalobj(o) != 0 || modoptim_refresh(o) != 0 || !isNumber(o->convR)) return 1;
  const double r0 = o->convR, f0 = o->objective;
  const int32_t before = o->nobs;
  const double level = roundFloor(o);
  const double slack = std::max(level * level * std::fabs(f0), 2 * noise);
  s->hitBound = 0;
  for (int32_t i = 0; i < n; ++i) o->parms[i] = keep[(size_t)i] - s->delta[i];
  o->needHessian = 0;
  bool kept = modoptim_evalobj(o) == 0 && o->nobs >= before && isNumber(o->objective) &&
              o->objective <= f0 + slack && renewHessian(o);
  if (kept) {
    kept = modoptim_refresh(o) == 0 && isNumber(o->convR) && o->convR < kMeasureFall * r0 &&
           !Degeneracy::of(o).beyond(least);
    // The iterations refresh the point again: the matrix goes back whole.
    std::memcpy(o->xpx, s->xpxCopy, (size_t)o->xpxBytes);
  }
  if (kept) {
    std::memcpy(o->prevParms, keep.data(), (size_t)n * sizeof(double));
    s->stepFailed = 0;
    o->lineSearch.stepTaken = 1.0;
    return 0;
  }
  std::memcpy(o->prevParms, keep.data(), (size_t)n * sizeof(double));
  std::memcpy(o->parms, keep.data(), (size_t)n * sizeof(double));
  o->needHessian = 1;
  modoptim_evalobj(o);
  modoptim_refresh(o);
  o->convR = r0;
  return 1;
}

// After a step that failed at a point whose R is at the rounding level:
// the step judged by R goes on (*r 0, false), or the iterations end there
// as converged at the rounding level (true, their return value in *exit).
bool endsAtRounding(OptState* o, const Degeneracy& least, int32_t* r, int32_t* exit, bool* byMeasure) {
  if (*r == 0) return false;
  // Above the worst-case level, the objective's rounding as measured; a
  // point is taken as converged on it only while it leaves the objective
  // kNoiseMost of its digits.
  const double measured = isNumber(o->convR) && o->convR > roundFloor(o) ? objectiveNoise(o) : 0;
  const double noise = measured <= kNoiseMost * std::fabs(o->prevObjective) ? measured : 0;
  if (!roundingLimited(o, least, noise)) {
    // An iterated method whose weight has not settled, at a point the
    // present weight's minimisation cannot improve: its full step is
    // taken, as before a step (stepAtRounding), and the next weight moves
    // the estimates on.
    if (!o->afterStepFn || !atRoundingLevel(o, least, false, true, measured)) return false;
    std::memcpy(o->parms, o->prevParms, (size_t)o->nParm * sizeof(double));
    o->needHessian = 1;
    if (modoptim_evalobj(o) != 0 || modoptim_refresh(o) != 0 || stepAtRounding(o) != 0) return false;
    *r = 0;
    *byMeasure = true;
    return false;
  }
  if (stepByMeasure(o, least, noise) == 0) {
    *r = 0;
    *byMeasure = true;
    return false;
  }
  *exit = roundingExit(o);
  return true;
}

int32_t failureExit(OptState* o) {
  o->trialNobs = o->nobs;
  o->trialObjective = o->objective;
  o->ppc = kMissing;
  o->ppcIndex = -1;
  o->needHessian = 1;
  modoptim_evalobj(o);
  modoptim_refresh(o);
  o->totalSubIter += o->subIter;
  o->status = kOptStatusStepFailed;
  return 1;
}

// One iteration's step: the penalty and the objective it starts from, then
// the step of the method (a Gauss step that fails goes on as Marquardt's).
// *r the step's status; *byMeasure set when the step was judged by R (the
// objective could not judge it). False when the iterations end here, with
// their return value in *exit (the rounding level reached).
bool takeStep(OptState* o, const Degeneracy& leastDegenerate, int32_t* r, int32_t* exit, bool* byMeasure) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  double P = 0;
  if (penaltyUpdate(o, &P) != 0) {
    o->status = kOptStatusStepFailed;
    *exit = 1;
    return false;
  }
  o->objective = P + s->baseObjective;
  o->prevObjective = o->objective;
  o->prevNobs = o->nobs;
  s->prevConstrNorm = s->constrNorm;
  o->subIter = 0;
  const bool marq = modoptim_methoddef(o->method).damped;
  // An iterated method whose step promises less than the objective's
  // rounding takes it whole: a line search would accept a sliver of it
  // that rounding happened to favour, and S would look settled.
  *r = o->afterStepFn && atRoundingLevel(o, leastDegenerate, false) ? stepAtRounding(o) : 1;
  if (*r != 0) {
    *r = marq ? stepctl(o) : modoptim_gaussstep(o);
    if (*r == 0 && !renewHessian(o)) {
      o->needHessian = 1;
      *r = marq ? stepctl(o) : modoptim_gaussstep(o);
    }
  }
  if (endsAtRounding(o, leastDegenerate, r, exit, byMeasure)) return false;
  const OptMethod next = modoptim_methoddef(o->method).afterFailedStep;
  if (*r != 0 && next != o->method && !s->hitBound) {
    ObjAttr a[] = {ObjAttr::Str(kOaText, qzStringFromMsg(msg235::kDomain, msg235::kGaussStepFailedIterationsContinue))};
    objsend(o->outParent, nullptr, kMsgNote, 1, a);
    o->method = next;  // the damped step (stepctl)
    o->subIter = 0;
    std::memset(s->select, '1', (size_t)n);
    *r = stepctl(o);
    if (!renewHessian(o)) {
      o->needHessian = 1;
      *r = stepctl(o);
    }
  }
  if (endsAtRounding(o, leastDegenerate, r, exit, byMeasure)) return false;
  return true;
}

// The bounds after a step of status r: a failed step's parameters go back;
// a bound the step hit becomes active, and a step that hit none may release
// one. False when the iterations fail: a failed step that hit no bound
// while some are active, or a Hessian that cannot be renewed after a bound
// became active.
bool boundsAfterStep(OptState* o, int32_t r) {
  OptStep* s = o->step;
  if (r != 0) std::memcpy(o->parms, o->prevParms, (size_t)o->nParm * sizeof(double));
  bool activate = false, release = false;
  if (r == 0) {
    if (s->offBound) {
      s->offBound = 0;
      for (int32_t k = s->nEq; k < activeCount(o); ++k)
        if (std::fabs(o->constrValues[k]) > o->constrTol) s->offBound = 1;
    }
    if (s->hitBound)
      activate = true;
    else
      release = true;
  } else if (s->hitBound) {
    activate = true;
  } else if (s->nActive == 0) {
  } else {
    return false;
  }
  if (activate) {
    const int32_t before = s->nActive;
    modoptim_activate(s->worstIneq, o);
    if (s->nActive > before) {
      s->lambda = 1.0;
      o->lineSearch.step = kOptInitialStep;
      o->lineSearch.stepTaken = 1.0;
      r = renewHessian(o) ? 0 : 1;
    }
  } else if (release && s->nActive != 0) {
    modoptim_release(o);
  }
  return r == 0;
}

// Whether a point where the iterations stalled twice has converged. A
// matrix that only approximates the Hessian measures the point again
// first; when it refuses, the iterations go on with its step (*stalls back
// to 0). Otherwise the point has converged when R is at the rounding level,
// or within the criterion as the confirming matrix measured it.
bool stalledConverged(OptState* o, const Degeneracy& leastDegenerate, int32_t* stalls) {
  if (o->confirmFn && o->confirmFn(o) == 0) {
    *stalls = 0;
    return false;
  }
  const bool within = o->confirmFn && !o->convTestFn && isNumber(o->convR) && o->convR < o->converge;
  if (!within && !atRoundingLevel(o, leastDegenerate, true)) return false;
  if (o->iter != 0) o->iter -= 1;
  if (!within) o->roundStop = 2;
  return true;
}

// The step renewed for a working set that changed after a refresh: the
// refresh reduced and swept the matrix in place, its copy keeps it whole.
int32_t refreshAgain(OptState* o) {
  std::memcpy(o->xpx, o->step->xpxCopy, (size_t)o->xpxBytes);
  return modoptim_refresh(o);
}

}  // namespace

int32_t modoptim_evalobj(OptState* o) {
  OptStep* s = o->step;
  double P = 0;
  if (s->nEq != 0 || s->nIneq != 0) {
    if (modoptim_evalconstr(o) != 0) return 1;
    const int32_t m = activeCount(o);
    double ss = 0;
    for (int32_t k = 0; k < m; ++k) {
      const double c = o->constrValues[k];
      if (std::fabs(c) > kOptOverflow) return 1;
      P += s->penalty * c * c;
      ss += c * c;
    }
    s->constrNorm = std::sqrt(ss);
    if (s->infeasible) return 2;
  }
  const int32_t r = o->objFn(o);
  if (r) return r;
  s->baseObjective = o->objective;
  o->objective += P;
  if (!o->needHessian) return 0;
  if (!o->hessFn) {
    qzInternalError(kNoHessian);
    return 0;
  }
  int32_t c = o->nobs;
  if (o->quasiNewton) {
    std::memcpy(o->xpx, s->xpxCopy, (size_t)o->xpxBytes);
    o->gradFn(o);
    if (modoptim_qnupdate(o) != 0) return 0;
  } else {
    o->hessFn(o);
  }
  c = std::min(c, o->nobs);
  o->gradFn(o);
  o->nobs = std::min(o->nobs, c);
  std::memcpy(s->xpxCopy, o->xpx, (size_t)o->xpxBytes);
  return 0;
}

int32_t modoptim_evalhess(OptState* o) {
  if (!o->hessFn) {
    qzInternalError(kNoHessian);
    return 1;
  }
  if (!o->quasiNewton) {
    o->hessFn(o);
    return 0;
  }
  std::memcpy(o->xpx, o->step->xpxCopy, (size_t)o->xpxBytes);
  o->gradFn(o);
  return modoptim_qnupdate(o);
}

int32_t modoptim_refresh(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  if (o->debugFn) o->debugFn(o);
  if (o->xpx[packed_index(n, n)] == 0.0) {
    o->xpx[packed_index(n, n)] = o->objective;
    o->grad[n] = std::fabs(o->objective);
    for (int32_t i = 0; i < n; ++i) o->xpx[packed_index(n, i)] = o->grad[i];
  }
  // A working set that cannot be factored would leave the full matrix to be
  // swept as if nothing were fixed: report it as a failed evaluation.
  if (o->restrJacFn && activeCount(o) > 0 && modoptim_workset(o) != 0) {
    o->needHessian = 1;
    return 2;
  }
  o->ssq = o->grad[n];
  std::memcpy(s->xpxCopy, o->xpx, (size_t)o->xpxBytes);
  const int32_t red = modoptim_reducehess(o);
  std::memcpy(o->prevParms, o->parms, (size_t)n * sizeof(double));
  if (red < 0) {
    o->needHessian = 1;
    return 2;
  }
  if (s->nFixed >= n && n > 0) {
    // no free direction: the step only moves back onto the constraints
    rangeStep(o);
    o->convR = 0;
    std::memcpy(s->delta, s->offset, (size_t)n * sizeof(double));
    o->needHessian = 0;
    return 0;
  }
  std::memset(s->select, '1', (size_t)n);
  const int32_t r = modoptim_xpxrpt(o, 1);
  if (r == 0 && o->subIter == 0) o->convR = kMissing;
  o->needHessian = 0;
  return r == 0 ? 1 : 0;
}

int32_t modoptim_iterate(OptState* o) {
  OptStep* s = o->step;
  o->status = kOptStatusConverged;
  o->roundStop = 0;
  if (modoptim_evalstart(o) == 0) {
    o->status = kOptStatusStartNotEvaluable;
    return 1;
  }
  if (o->printLevel >= 2) openGroup(o, 0);
  o->totalSubIter = 0;
  o->needHessian = 1;
  o->subIter = 0;
  o->relObjChange = kMissing;
  o->ppc = kMissing;
  o->rpc = kMissing;
  o->ppcIndex = -1;
  o->rpcIndex = -1;
  int32_t r = modoptim_evalobj(o);
  if (r != 0) {
    o->status = kOptStatusFirstEvalFailed;
    return r;
  }
  s->lambda = 1e-7;
  o->lineSearch.step = kOptInitialStep;
  o->lineSearch.stepTaken = 1.0;
  // A start on bounds that the first step would cross takes them into the
  // working set at once. Later iterations leave the working set to the
  // bound hits and the releases: at a point that is not yet optimal in
  // the reduced problem a multiplier estimate may have either sign, and a
  // bound joined there would be released by the next step.
  int32_t first = modoptim_refresh(o);
  if (first == 0 && modoptim_joinblocking(o) > 0) first = refreshAgain(o);
  if (first == 2) {
    o->status = kOptStatusFirstEvalFailed;
    return 1;
  }
  Degeneracy leastDegenerate = Degeneracy::of(o);
  if (first != 0) {
    if (convTest(o, leastDegenerate) && !o->afterStepFn) return 0;
    o->status = kOptStatusUnusableStep;
    return 1;
  }
  history(o);
  o->iter += 1;
  bool converged = convTest(o, leastDegenerate);
  bool stepped = false;
  int32_t stalls = 0;
  while (!converged && o->iter <= o->maxIter) {
    if (o->printLevel >= 2) openGroup(o, o->iter);
    int32_t exit = 0;
    bool byMeasure = false;
    if (!takeStep(o, leastDegenerate, &r, &exit, &byMeasure)) return exit;
    if (!boundsAfterStep(o, r)) return failureExit(o);
    stepped = true;
    o->totalSubIter += o->subIter;
    if (o->afterStepFn) {
      o->afterStepFn(o);
      s->baseObjective = o->objective;
      renewHessian(o);
    }
    const int32_t rf = modoptim_refresh(o);
    if (rf == 2) return failureExit(o);
    // A deficiency that shrinks was a direction not yet determined; one
    // that grows again was lost on the way.
    leastDegenerate = leastDegenerate.leastWith(Degeneracy::of(o));
    if (rf != 0 && !convTest(o, leastDegenerate)) {
      o->status = kOptStatusUnusableStep;
      return 1;
    }
    history(o);
    o->iter += 1;
    converged = convTest(o, leastDegenerate);
    // A step judged by R changes the objective by no more than its
    // rounding by design: no stall.
    if (byMeasure)
      stalls = 0;
    else if (!converged && stalledTwice(o, &stalls))
      converged = stalledConverged(o, leastDegenerate, &stalls);
  }
  if (o->afterStepFn && !stepped) {
    o->afterStepFn(o);
    s->baseObjective = o->objective;
    renewHessian(o);
    modoptim_refresh(o);
  }
  if (o->iter > o->maxIter) {
    o->status = kOptStatusIterLimit;
    return 1;
  }
  return 0;
}

double modoptim_roundfloor(int32_t terms) {
  // R squared is the relative decrease of the objective that the step
  // promises; a sum of n terms is known to about n units of rounding.
  return std::sqrt((double)std::max(terms, 16) * kUnitRoundoff * 2.0);
}

int32_t modoptim_refine(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  const bool exact = o->refineExact != 0;
  o->refineExact = 0;
  if (n <= 0 || o->quasiNewton) return 0;
  // Under constraints the step lies in the directions the working set
  // leaves free (with the range step back onto it); only constraints
  // linear in the parameters keep that step on them, and a step that
  // crosses an inequality not in the working set is not taken.
  if (s->nPattern != 0 || s->nFixed >= n) return 0;
  if (!isNumber(o->convR)) return 0;
  std::vector<double> keep(o->parms, o->parms + n);
  const double f0 = o->objective, r0 = o->convR, ppc0 = o->ppc, rpc0 = o->rpc;
  const int32_t n0 = o->nobs, i0 = o->ppcIndex, ri0 = o->rpcIndex;
  bool moved = false;
  for (int32_t i = 0; i < n; ++i) {
    o->parms[i] = keep[(size_t)i] - s->delta[i];
    if (o->parms[i] != keep[(size_t)i]) moved = true;
  }
  if (!moved) return 0;
  o->needHessian = 1;
  // Where the decrease the step promises is below the objective's
  // rounding, the objective cannot judge the step: it is kept unless
  // observations are lost.
  const double level = roundFloor(o);
  const double slack = level * level * std::fabs(f0);
  const bool small = r0 <= level || exact;
  const bool kept = modoptim_evalobj(o) == 0 && o->nobs == n0 && isNumber(o->objective) &&
                    (small || o->objective <= f0 + slack);
  if (!kept) {
    std::memcpy(o->parms, keep.data(), (size_t)n * sizeof(double));
    o->needHessian = 1;
    modoptim_evalobj(o);
  }
  modoptim_refresh(o);
  // A fit that ended at the rounding level reports the measure it ended on.
  if (!kept || o->roundStop) {
    o->convR = r0;
    o->ppc = ppc0;
    o->ppcIndex = i0;
  }
  o->rpc = rpc0;
  o->rpcIndex = ri0;
  return kept ? 1 : 0;
}
