// The two step routines of the optimiser: the Marquardt step with its
// lambda schedule and the Gauss step with a line search.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/msg.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/optim/optinternal.h"
#include "msg_codes.h"

using namespace optim_detail;

// Returns 1 to keep the trial point and 0 to reject it. The first test that holds decides, so
// their order matters. A NaN objective fails the comparisons on f below and is kept only when nobs
// rose.
int32_t modoptim_accept(const OptState* o) {
  const OptStep* s = o->step;
  const double f = o->objective, fp = o->prevObjective;
  // A trial point at which observations the current point used fail is a
  // failed trial, whatever its objective: the step is cut back.
  if (o->nobs < o->prevNobs) return 0;
  if (o->objFloor > std::fabs(f)) return 1;
  if (o->nobs > o->prevNobs) return 1;
  if (fp > f) return 1;
  // A smaller constraint norm pays for a limited rise of the objective, though not before subIter
  // reaches 2: with fp = 90 the trial passes while f stays below 100.
  if (s->prevConstrNorm > s->constrNorm && o->subIter > 1 && fp > 0.9 * f) return 1;
  return 0;
}

// Returns 0 with a new point in parms, or 1 when no usable step was found. Each pass restores xpx
// from xpxCopy, because the inflation and the projection overwrite it; a failed solve repeats with
// lambda eight times larger.
int32_t modoptim_marqtrial(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  for (;;) {
    o->marqTried = 1;
    if (o->subIter > o->maxSubIter) return 1;
    if (s->lambda > 1e25) return 1;
    std::memcpy(o->xpx, s->xpxCopy, (size_t)o->xpxBytes);
    // The inflated diagonal a * (1 + lambda) must stay within kHalfMaxDouble, so the limit is
    // divided instead and a is tested before it grows.
    const double b = kHalfMaxDouble / (1.0 + s->lambda);
    for (int32_t i = 0; i < n; ++i) {
      double& a = o->xpx[packed_index(i, i)];
      if (a > b) return 1;
      a = a + a * s->lambda;
    }
    const int32_t m = activeCount(o);
    if (m >= 1) {
      for (int32_t i = 0; i < n; ++i) s->offset[i] *= 0.7;
      // Needs the full inflated matrix, so it has to run before the projection below replaces xpx.
      for (int32_t i = 0; i < n; ++i) s->work[i] = -packedrowdot(o->xpx + packed_index(i, 0), i, s->offset, n);
      if (o->printLevel > 1 || o->trace) emitVector(o, "kym.model.vec", "YkVector", 676, s->work, n, o->parmLabels);
      const int32_t r = s->nFixed;
      if (r > 0 && r < n) {
        // The reduced system of order k takes over the front of xpx. For n = 5 and r = 2, k is 3:
        // 6 doubles of projected matrix, then 3 of projected gradient, then ssq.
        const int32_t k = n - r;
        quad_form_packed(o->xpx, n, s->nullBasis[0], k, o->workPacked, o->workVec2, 0);
        std::memcpy(o->xpx, o->workPacked, (size_t)k * (k + 1) / 2 * sizeof(double));
        vdaddz(o->work2, o->grad, s->work, n);
        for (int32_t j = 0; j < k; ++j) o->xpx[packed_index(k, j)] = vddot(s->nullBasis[j], o->work2, n);
        o->xpx[packed_index(k, k)] = o->ssq;
      }
    }
    s->trialStep = 1;
    const int32_t swept = modoptim_xpxrpt(o, 0);
    s->trialStep = 0;
    // From here on lambda is the value for the next trial, not the one just used.
    s->lambda *= 8.0;
    o->simpleUpdate = 1;
    if (swept) {
      if (n <= 0) return 1;
      // A step lost in rounding leaves the parameters as they were, so there is no new point to
      // evaluate and the trial counts as failed.
      bool same = true;
      for (int32_t i = 0; i < n; ++i) {
        o->parms[i] = o->prevParms[i] - s->delta[i];
        if (o->parms[i] != o->prevParms[i]) same = false;
      }
      return same ? 1 : 0;
    }
    if (o->printLevel != 0 && o->historyFn == modoptim_iterinforow) o->historyFn(o);
  }
}

int32_t stepctl(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  s->lambda = std::max(0.1 * s->lambda, 1e-7);
  s->hitBound = 0;
  o->marqTried = 0;
  if (s->select) std::memcpy(s->select, s->pivotState, (size_t)n);
  if (s->lambda > 1e-6) {
    // Undoes the factor 8 left by modoptim_marqtrial. If the last trial used 1e-3, lambda arrives
    // as 8e-3, becomes 8e-4 above and 1e-4 here, a tenth of the value used.
    const double t = 0.125 * s->lambda;
    s->lambda = t > 1e8 ? 10.0 : t;
    modoptim_marqtrial(o);
  } else {
    // Takes the step already in delta on entry, without a new solve.
    for (int32_t i = 0; i < n; ++i) o->parms[i] = o->prevParms[i] - s->delta[i];
    o->simpleUpdate = 0;
  }
  int32_t ok = trialEval(o) == 0 && modoptim_accept(o);
  while (!ok) {
    // Counted before the trial, since modoptim_marqtrial compares subIter with maxSubIter.
    o->subIter += 1;
    if (modoptim_marqtrial(o) != 0) {
      if (o->notes) {
        s->lambda /= 10;
        o->subIter -= 1;
        qzMsgPrint(msg235::kDomain, msg235::kMarquardtStepFailedAfterSubiterations, {MsgArg::I(o->subIter), MsgArg::D(s->lambda)});
      }
      s->stepFailed = 1;
      return 1;
    }
    if (s->infeasible) s->hitBound = 1;
    if ((o->printLevel > 1 || o->printDetail) && o->historyFn) o->historyFn(o);
    ok = trialEval(o) == 0 && modoptim_accept(o);
  }
  if (s->select) std::memset(s->select, '1', (size_t)n + 1);
  s->stepFailed = 0;
  return 0;
}

// Codes outcomes as extreme values for the line search: kMaxDouble for a point to refuse,
// -kMaxDouble for one to take whatever its objective. The tests follow modoptim_accept, but the
// constraint rule waits until subIter exceeds 2.
double modoptim_lsobjective(void* ctx) {
  auto* o = static_cast<OptState*>(ctx);
  OptStep* s = o->step;
  o->subIter = o->lineSearch.count;
  const int32_t r = trialEval(o);
  if (s->infeasible) s->hitBound = 1;
  if (r) return kMaxDouble;
  if (o->nobs > o->prevNobs) return -kMaxDouble;
  if (o->nobs < o->prevNobs) return kMaxDouble;
  const double f = o->objective;
  if (o->objFloor > std::fabs(f)) return -kMaxDouble;
  if (s->prevConstrNorm > s->constrNorm && o->subIter > 2 && o->prevObjective > 0.9 * f) return -kMaxDouble;
  return f;
}

void modoptim_lsprint(void* ctx) {
  auto* o = static_cast<OptState*>(ctx);
  o->subIter = o->lineSearch.count;
  if (o->historyFn) o->historyFn(o);
}

int32_t modoptim_gaussstep(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  if (s->select) std::memset(s->select, '1', (size_t)n);
  s->hitBound = 0;
  LineSearchCtl* ls = &o->lineSearch;
  ls->f0 = o->objective;
  ls->objective = modoptim_lsobjective;
  ls->monitor = (o->printLevel > 1 || o->printDetail) ? modoptim_lsprint : nullptr;
  ls->ctx = o;
  ls->grad = o->grad;
  const int32_t r = zlnsrch(s->delta, o->parms, o->prevParms, n, ls);
  // Nonzero from zlnsrch means a point was found, the reverse of this function's own result, where
  // 0 is success.
  if (r != 0) {
    s->stepFailed = 0;
    o->subIter = ls->count;
    // The quasi-Newton update may use the stored gradient only after a full step.
    o->simpleUpdate = ls->stepTaken == 1.0 ? 0 : 1;
    return 0;
  }
  s->stepFailed = 1;
  if (o->notes) qzMsgPrint(msg235::kDomain, msg235::kLineSearchFoundNoAcceptable, {MsgArg::I(o->maxSubIter)});
  return 1;
}
