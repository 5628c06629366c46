// The consistent solve of the algebraic variables of differential
// equations: the values that satisfy the implicit equations LHS.y = 0 for
// the states at an interval's start, by Newton's method with a halving
// line search on the largest relative residual.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "host/msg.h"
#include "host/program.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/integrate/dert.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/optim/linesearch.h"

namespace {

// A residual relative to its variable: |r| / (|x| + kRelOffset), the
// measure of SOLVE's convergence test.
constexpr double kRelOffset = 1e-6;

bool missingValue(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return ((b >> 48) & 0x7FF0) == 0x7FF0;
}

double initnormObjective(void* ctx) { return moddert_initnorm(static_cast<DertRecord*>(ctx)); }

}  // namespace

double moddert_initnorm(DertRecord* d) {
  const double t = d->tStart;
  *d->timeVar->value = t;
  for (int32_t i = 0; i < d->nd; ++i) *d->stateValue[i] = d->yStart[i];
  for (int32_t j = 0; j < d->na; ++j) *d->algVarValue[j] = d->algYStart[j];
  dert_putinputs(d, t);
  if (dert_evaluate(d) != 0) return kMaxDouble;
  double worst = 0.0;
  for (int32_t j = 0; j < d->na; ++j) {
    const double r = *d->algLhsValue[j];
    if (missingValue(r) || std::fabs(r) > kSqrtMaxDouble) return kSqrtMaxDouble;
    worst = std::max(worst, std::fabs(r) / (std::fabs(d->algYStart[j]) + kRelOffset));
  }
  return worst;
}

int32_t moddert_consistent(DertRecord* d) {
  if (d->na == 0) return 0;
  const int32_t na = d->na;
  LinSolver* ls = d->linSolver;
  LineSearchCtl* lc = d->lineSearch;
  if (!ls || !lc) return 1;
  for (int32_t i = 0; i < d->nd; ++i)
    if (missingValue(d->yStart[i])) return 1;
  double obj = moddert_initnorm(d);
  const SparsePattern& p = d->algPattern;
  for (int32_t it = 0; it < d->newtonMaxIter && obj > d->newtonTol; ++it) {
    if (obj >= kSqrtMaxDouble) return 1;
    // d LHS / d algebraic variables at the current point (the cells of the
    // evaluation just made).
    for (int32_t k = 0; k < p.cells.count; ++k) {
      const double v = *p.cells.items[k]->value;
      if (!missingValue(v) && std::fabs(v) > kSqrtMaxDouble) {
        qzLogPrintf(MsgSeverity::Error, "The derivative is too extreme ");
        return 1;
      }
      ls->values[k] = missingValue(v) ? 0.0 : v;
    }
    ls->m.load(ls, &d->algPattern);
    if (ls->m.factor(ls) != kFactorOk) return 1;
    for (int32_t j = 0; j < na; ++j) d->newtonStep[j] = *d->algLhsValue[j];
    ls->m.solve(ls, d->newtonStep, d->newtonStep);
    std::memcpy(d->yBase, d->algYStart, sizeof(double) * (size_t)na);
    *lc = LineSearchCtl{};
    lc->step = 1.0;
    lc->f0 = obj;
    lc->ctx = d;
    lc->objective = initnormObjective;
    lc->limit = std::max(d->maxSubIter, 1);
    lc->method = 'H';
    if (zlnsrch(d->newtonStep, d->algYStart, d->yBase, na, lc) == 0) return 1;
    obj = lc->f;
  }
  d->newtonObjective = obj;
  return obj <= d->newtonTol ? 0 : 1;
}
