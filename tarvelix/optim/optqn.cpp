// Quasi-Newton (BFGS) maintenance of the parameters' block of xpx, with
// restarts from a finite-difference Hessian of the gradient.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/print.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/optim/optinternal.h"
#include "tarvelix/optim/sweep.h"

using namespace optim_detail;

namespace {


// The updated matrix as a test: its rank over the free parameters.
int32_t testRank(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  // The reduction and the sweep work destructively, so the matrix is parked in qnBackup, which
  // must already be allocated, and put back before returning.
  std::memcpy(o->qnBackup, o->xpx, (size_t)o->xpxBytes);
  const int32_t red = modoptim_reducehess(o);
  // Only a result of 1 means xpx now holds the reduced matrix; otherwise the whole matrix of n
  // rows is tested and no fixed count is added.
  const int32_t nf = red == 1 ? s->nFixed : 0;
  std::memcpy(s->xpxCopy, o->xpx, (size_t)o->xpxBytes);
  SweepWork* w = o->sweepWork;
  for (int32_t i = 0; i < n - nf; ++i) w->row_state[i] = '0';
  if (sweep_ginv(s->xpxCopy, nullptr, n - nf, n - nf, w) != 0) w->rank = 0;
  std::memcpy(o->xpx, o->qnBackup, (size_t)o->xpxBytes);
  // the copy keeps the unswept matrix
  std::memcpy(s->xpxCopy, o->qnBackup, (size_t)o->xpxBytes);
  // Fixed directions count towards the rank so that callers can compare it with n: with n = 5 and
  // nFixed = 2, a reduced rank of 3 gives 5.
  w->rank += nf;
  return w->rank;
}

void rowFromGrad(OptState* o) {
  const int32_t n = o->nParm;
  // Row n borders the parameters' block; the loop includes n, so the corner cell takes grad[n].
  for (int32_t i = 0; i <= n; ++i) o->xpx[packed_index(n, i)] = o->grad[i];
}

// Called once the matrix is final: the next update takes its differences from this point, and a
// restart has cleared the gradient row.
void remember(OptState* o) {
  OptQnState* q = o->qnState;
  const int32_t n = o->nParm;
  std::memcpy(q->prevParms, o->parms, (size_t)n * sizeof(double));
  std::memcpy(q->prevGrad, o->grad, (size_t)n * sizeof(double));
  rowFromGrad(o);
}

}  // namespace

int32_t restartbound(OptQnState* qn, OptState* o, int32_t) {
  const int32_t n = o->nParm;
  if (o->trace) qzLinePrintf("Performing a restart ----------");
  const int32_t keptNeed = o->needHessian;
  o->needHessian = 0;
  const int32_t c0 = o->nobs;
  o->gradFn(o);
  std::memcpy(qn->prevParms, o->parms, (size_t)n * sizeof(double));
  std::memcpy(qn->prevGrad, o->grad, (size_t)(n + 1) * sizeof(double));
  const double* g0 = qn->prevGrad;
  const double* x0 = qn->prevParms;
  o->inStep = 1;
  // Off-diagonal cells are accumulated below, so they must start at zero.
  std::memset(o->xpx, 0, (size_t)o->xpxBytes);
  double* H = o->xpx;
  for (int32_t j = 0; j < n; ++j) {
    // The step scales with the parameter; the fallback gives a parameter at 0 a nonzero step.
    double h = std::fabs(o->parms[j]) > 1.110223024625157e-12 ? std::fabs(o->parms[j]) * 1.110223024625157e-12
                                                                : 1.110223024625157e-12;
    o->parms[j] += h;
    int32_t r = modoptim_evalobj(o);
    // Losing observations counts as a boundary too. The difference is then taken backwards, and
    // negating h keeps the sign of the quotient right.
    if (r != 0 || o->nobs < c0) {
      if (o->trace) qzLinePrintf("Ran into a boundary -----------------");
      o->parms[j] -= 2 * h;
      h = -h;
      if (modoptim_evalobj(o) != 0) {
        o->parms[j] = x0[j];
        continue;
      }
    }
    o->gradFn(o);
    for (int32_t i = 0; i < n; ++i) {
      // An off-diagonal cell is reached from both of its columns and takes half of each
      // difference: 4.0 and 4.2 give 4.1.
      const double d = (o->grad[i] - g0[i]) / h;
      if (i == j)
        H[packed_index(j, j)] = d;
      else
        H[packed_index(j, i)] += 0.5 * d;
    }
    std::memcpy(o->parms, x0, (size_t)n * sizeof(double));
  }
  o->inStep = 0;
  if (testRank(o) < n) {
    double tr = 0;
    for (int32_t i = 0; i < n; ++i) tr += std::fabs(H[packed_index(i, i)]);
    // A deficient matrix is made diagonally dominant: tiny or negative diagonals become 1, and
    // off-diagonals are cut to d / n. With n = 4 and d = 2 each is at most 0.5, so a row's three
    // sum to at most 1.5, below 2.
    const double t = tr * 1e-8 / (n > 0 ? n : 1) + kSqrtMinNormal;
    for (int32_t i = 0; i < n; ++i) {
      double& d = H[packed_index(i, i)];
      if (d <= t) d = 1.0;
      const double b = d / n;
      for (int32_t j = 0; j < n; ++j) {
        if (j == i) continue;
        double& e = H[packed_index(i, j)];
        if (std::fabs(e) > b) e = e < 0 ? -b : b;
      }
    }
  }
  // The last evaluation was at a shifted point, so the objective is evaluated again at the
  // restored parameters; the gradient comes from its saved copy.
  modoptim_evalobj(o);
  std::memcpy(o->grad, qn->prevGrad, (size_t)(n + 1) * sizeof(double));
  o->needHessian = keptNeed;
  return 0;
}

int32_t modoptim_qnupdate(OptState* o) {
  OptStep* s = o->step;
  const int32_t n = o->nParm;
  if (!o->qnState) {
    o->qnState = static_cast<OptQnState*>(qzPoolAlloc(o->pool, sizeof(OptQnState), kPoolZero));
    if (!o->qnState) return 1;
    std::memset(o->qnState, 0, sizeof(OptQnState));
  }
  OptQnState* q = o->qnState;
  if (q->capacity < n || !q->prevParms) {
    qzPoolFree(o->pool, q->prevParms);
    qzPoolFree(o->pool, q->prevGrad);
    q->prevParms = static_cast<double*>(qzPoolAlloc(o->pool, (size_t)std::max(n, 1) * sizeof(double), kPoolZero));
    q->prevGrad = static_cast<double*>(qzPoolAlloc(o->pool, (size_t)(n + 1) * sizeof(double), kPoolZero));
    if (!q->prevParms || !q->prevGrad) return 1;
    q->capacity = n;
  }
  if (!o->qnBackup) {
    o->qnBackup = static_cast<double*>(qzPoolAlloc(o->pool, (size_t)o->xpxBytes, kPoolZero));
    if (!o->qnBackup) return 1;
  }
  const int32_t nFree = n - s->nEq - s->nActive;
  // The matrix must have full rank over the parameters left free by the equalities and active
  // bounds; otherwise it is no base for an update.
  bool restart = nFree > o->rankXpx;
  if (modoptim_methoddef(o->method).damped && nFree >= 1)
    for (int32_t i = 0; i < nFree && !restart; ++i) restart = s->select[i] == '0';
  if (o->iter == 0 || restart) {
    restartbound(q, o, 0);
    remember(o);
    return 0;
  }
  if (o->trace) qzLinePrintf("Simple update flag = %i", o->simpleUpdate);
  double* H = o->xpx;
  double* sv = o->work2;
  double* v = o->work2 + n;
  for (int32_t i = 0; i < n; ++i) sv[i] = o->parms[i] - q->prevParms[i];
  // v stands for minus H times the step; the previous gradient equals it when the step solved H *
  // step = -gradient exactly.
  if (o->simpleUpdate)
    for (int32_t i = 0; i < n; ++i) v[i] = -packedrowdot(H + packed_index(i, 0), i, sv, n);
  else
    std::memcpy(v, q->prevGrad, (size_t)n * sizeof(double));
  bool restarted = false;
  const double d1 = vddot(v, sv, n);
  if (std::fabs(d1) <= kSqrtMinNormal) {
    restartbound(q, o, 0);
    restarted = true;
  } else {
    // The first rank-one term removes the old curvature along the step, the second adds the
    // observed one. For one parameter with H = 2, step 1 and gradient change 3: v = -2 and c =
    // -0.5 take H to 0, then y = 3 and c2 = 1/3 take it to 3.
    const double c = 1.0 / d1;
    for (int32_t i = 0; i < n; ++i)
      if (std::fabs(c * v[i]) > kCbrtMaxDouble) v[i] = 0;
    packed_rank1(v, n, c, H);
    double* y = v;
    for (int32_t i = 0; i < n; ++i) y[i] = o->grad[i] - q->prevGrad[i];
    const double d2 = vddot(y, sv, n);
    // Unlike d1, d2 must be positive: without positive curvature along the step the update would
    // not stay positive definite.
    if (d2 <= kSqrtMinNormal) {
      restartbound(q, o, 0);
      restarted = true;
    } else {
      const double c2 = 1.0 / d2;
      for (int32_t i = 0; i < n; ++i)
        if (std::fabs(c2 * y[i]) > kCbrtMaxDouble) y[i] = 0;
      packed_rank1(y, n, c2, H);
    }
  }
  (void)restarted;
  // An update that lost rank is discarded and the matrix is rebuilt by differences.
  if (testRank(o) < n) restartbound(q, o, 1);
  remember(o);
  return 0;
}
