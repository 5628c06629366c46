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
#include "tarvelix/optim/optjudge.h"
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

// The step renewed for a working set that changed after a refresh: the
// refresh reduced and swept the matrix in place, its copy keeps it whole.
int32_t refreshAgain(OptState* o) {
  std::memcpy(o->xpx, o->step->xpxCopy, (size_t)o->xpxBytes);
  return modoptim_refresh(o);
}

// The figures a convergence test leaves for the history: the relative
// change of the objective and the norm of the gradient less the active
// constraints' share.
void testFigures(OptState* o) {
  OptStep* s = o->step;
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
}

// What acting on a verdict came to.
enum class Outcome : uint8_t {
  Nothing,         // the iterations go on as they were
  Released,        // a bound left the working set
  Taken,           // a step was taken
  TakenByMeasure,  // a step was taken that the objective could not judge
  Failed,          // the step could not be taken
  Converged,       // the iterations end converged
  Stopped,         // the iterations end not converged (status set)
};

// The iterations' own state that a verdict's action reads or changes.
struct Loop {
  Degeneracy least;    // the least degenerate matrix so far
  int32_t stalls = 0;  // flat steps in a row
};

// Acts on the judge's verdict: the one place where a decision about the
// point changes the iterations.
Outcome act(OptState* o, const Judgement& j, Loop& L) {
  OptStep* s = o->step;
  const bool ownTest = j.moment == Moment::Tested && !j.byCaller;
  switch (j.verdict) {
    case Verdict::GoOn:
      if (ownTest) testFigures(o);
      if (j.refused) L.stalls = 0;
      return Outcome::Nothing;
    case Verdict::Converged:
      if (ownTest) testFigures(o);
      // The caller's own test counts the iterations itself.
      if ((ownTest || j.moment == Moment::Stalled) && o->iter != 0) o->iter -= 1;
      return Outcome::Converged;
    case Verdict::ConvergedAtRounding:
      if (j.moment == Moment::Stalled) {
        if (o->iter != 0) o->iter -= 1;
        o->roundStop = 2;
        return Outcome::Converged;
      }
      roundingExit(o);
      return Outcome::Converged;
    case Verdict::ReleaseBound:
      modoptim_releaseat(o, j.bound);
      std::memcpy(o->xpx, s->xpxCopy, (size_t)o->xpxBytes);
      modoptim_refresh(o);
      if (ownTest) testFigures(o);
      if (j.otherwise == Verdict::NotConverged) {
        o->status = j.status;
        return Outcome::Stopped;
      }
      return Outcome::Released;
    case Verdict::StepByMeasure:
      if (stepByMeasure(o, L.least, j.noise) == 0) return Outcome::TakenByMeasure;
      roundingExit(o);
      return Outcome::Converged;
    case Verdict::FullStepUnsettled:
      if (j.moment == Moment::StepFailed) {
        // from the point itself, not from what the failed search left
        std::memcpy(o->parms, o->prevParms, (size_t)o->nParm * sizeof(double));
        o->needHessian = 1;
        if (modoptim_evalobj(o) != 0 || modoptim_refresh(o) != 0) return Outcome::Failed;
      }
      if (stepAtRounding(o) != 0) return Outcome::Failed;
      return j.moment == Moment::StepFailed ? Outcome::TakenByMeasure : Outcome::Taken;
    case Verdict::NotConverged:
      if (ownTest) {
        testFigures(o);
        if (j.testMet && o->iter != 0) o->iter -= 1;
      }
      if (j.moment == Moment::EvalFailed) {
        failureExit(o);
        return Outcome::Stopped;
      }
      o->status = j.status;
      return Outcome::Stopped;
  }
  return Outcome::Nothing;
}

// After a step that failed: the point judged at the rounding level. The
// objective's rounding is measured where R is above the worst-case level;
// a point is taken as converged on it only while it leaves the objective
// kNoiseMost of its digits.
Outcome afterFailedStep(OptState* o, Loop& L) {
  const double measured = isNumber(o->convR) && o->convR > roundFloor(o) ? objectiveNoise(o) : 0;
  Question q;
  q.moment = Moment::StepFailed;
  q.least = L.least;
  q.measured = measured;
  q.noise = measured <= kNoiseMost * std::fabs(o->prevObjective) ? measured : 0;
  for (;;) {
    const Judgement j = judge(o, q);
    const Outcome t = act(o, j, L);
    if (t != Outcome::Released) return t == Outcome::Nothing ? Outcome::Failed : t;
    q.from = j.next;
  }
}

// One iteration's step: the penalty and the objective it starts from, then
// the step of the method (a Gauss step that fails goes on as Marquardt's),
// each failure judged at the rounding level.
Outcome takeStep(OptState* o, Loop& L) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  Question before;
  before.moment = Moment::BeforeStep;
  before.least = L.least;
  double P = 0;
  if (penaltyUpdate(o, &P) != 0) {
    before.penaltyFailed = true;
    return act(o, judge(o, before), L);
  }
  o->objective = P + s->baseObjective;
  o->prevObjective = o->objective;
  o->prevNobs = o->nobs;
  s->prevConstrNorm = s->constrNorm;
  o->subIter = 0;
  const bool marq = modoptim_methoddef(o->method).damped;
  if (act(o, judge(o, before), L) == Outcome::Taken) return Outcome::Taken;
  int32_t r = marq ? stepctl(o) : modoptim_gaussstep(o);
  if (r == 0 && !renewHessian(o)) {
    o->needHessian = 1;
    r = marq ? stepctl(o) : modoptim_gaussstep(o);
  }
  if (r == 0) return Outcome::Taken;
  const Outcome gauss = afterFailedStep(o, L);
  if (gauss != Outcome::Failed) return gauss;
  const OptMethod next = modoptim_methoddef(o->method).afterFailedStep;
  // A run that keeps its kind, or a step that hit a bound, is judged again
  // as it stands.
  if (next == o->method || s->hitBound) return afterFailedStep(o, L);
  ObjAttr a[] = {ObjAttr::Str(kOaText, qzStringFromMsg(msg235::kDomain, msg235::kGaussStepFailedIterationsContinue))};
  objsend(o->outParent, nullptr, kMsgNote, 1, a);
  o->method = next;  // the damped step (stepctl)
  o->subIter = 0;
  std::memset(s->select, '1', (size_t)n);
  r = stepctl(o);
  if (!renewHessian(o)) {
    o->needHessian = 1;
    r = stepctl(o);
  }
  if (r == 0) return Outcome::Taken;
  return afterFailedStep(o, L);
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
  Loop L;
  L.least = Degeneracy::of(o);
  Question test;
  test.moment = Moment::Tested;
  if (first != 0) {
    test.least = L.least;
    test.unusable = true;
    test.atStart = true;
    return act(o, judge(o, test), L) == Outcome::Converged ? 0 : 1;
  }
  history(o);
  o->iter += 1;
  test.least = L.least;
  Question start = test;
  start.mustStep = o->stepFirst != 0 && !o->convTestFn;
  o->stepFirst = 0;
  Outcome now = act(o, judge(o, start), L);
  bool stepped = false;
  while (now != Outcome::Converged && o->iter <= o->maxIter) {
    if (o->printLevel >= 2) openGroup(o, o->iter);
    const Outcome step = takeStep(o, L);
    if (step == Outcome::Converged) return 0;
    if (step == Outcome::Stopped) return 1;
    Question failed;
    failed.moment = Moment::EvalFailed;
    if (!boundsAfterStep(o, step == Outcome::Failed ? 1 : 0)) {
      act(o, judge(o, failed), L);
      return 1;
    }
    stepped = true;
    o->totalSubIter += o->subIter;
    if (o->afterStepFn) {
      o->afterStepFn(o);
      s->baseObjective = o->objective;
      renewHessian(o);
    }
    const int32_t rf = modoptim_refresh(o);
    if (rf == 2) {
      act(o, judge(o, failed), L);
      return 1;
    }
    // A deficiency that shrinks was a direction not yet determined; one
    // that grows again was lost on the way.
    L.least = L.least.leastWith(Degeneracy::of(o));
    test.least = L.least;
    if (rf != 0) {
      Question unusable = test;
      unusable.unusable = true;
      if (act(o, judge(o, unusable), L) == Outcome::Stopped) return 1;
    }
    history(o);
    o->iter += 1;
    now = act(o, judge(o, test), L);
    // A step judged by R changes the objective by no more than its
    // rounding by design: no stall.
    if (step == Outcome::TakenByMeasure) {
      L.stalls = 0;
    } else if (now != Outcome::Converged && stalledTwice(o, &L.stalls)) {
      Question stalled;
      stalled.moment = Moment::Stalled;
      stalled.least = L.least;
      now = act(o, judge(o, stalled), L);
    }
  }
  if (o->afterStepFn && !stepped) {
    o->afterStepFn(o);
    s->baseObjective = o->objective;
    renewHessian(o);
    modoptim_refresh(o);
  }
  if (o->iter > o->maxIter) {
    Question limit;
    limit.moment = Moment::OutOfIterations;
    act(o, judge(o, limit), L);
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
