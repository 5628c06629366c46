// SOLVE of models with differential equations. The states of the DERT.
// equations are carried from one observation's time to the next by the
// stiff integrator inside the per-observation solver:
//
// - the first observation of a series (the first of a pass, or one whose
//   time is not after the previous one) only initialises: the states take
//   their data values (or INITIAL= values, else 0) and the program is run
//   there once to check that its derivatives exist;
// - every later observation integrates one interval in each evaluation of
//   the solver, from the state adopted at the previous observation
//   (DYNAMIC) or from the observed value at the interval's start where the
//   data have one (STATIC). Data inputs the derivatives read move linearly
//   between the two observations; so do the solve variables that are
//   neither states nor algebraic (below), from their solution at the
//   previous observation to the solver's current iterate, so that a mixed
//   model (some solve variables states, the others solved by Newton) is
//   solved as one system;
// - after the integration the states hold their values at the observation,
//   and each state's own equation (its value less ACTUAL.) is satisfied;
//   the state's data value stays the actual value of the statistics and of
//   OUT=.
//
// Variables that the derivatives read and that the program computes from
// the states by plain assignments before the DERT. statements are computed
// at every evaluation, so they stay consistent with the states.
//
// A variable with an equation of its own (y3 = 1 - y1 - y2 for an
// endogenous y3, y3 possibly on both sides), or computed by a plain
// assignment after a statement that reads it (the program gives it the
// implicit form too), whose equation reads a state is algebraic: the integrator holds it on the equation's implicit form
// LHS.y3 = 0 inside each interval, and moddert_consistent solves it for the
// states at a series start and after a STATIC restart. Data inputs and the
// Newton-solved variables that are neither states nor algebraic move
// linearly between observations.
#include "tarvelix/solve/dert_solve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/print.h"
#include "host/program.h"
#include "msg_codes.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/optim/linesearch.h"
#include "tarvelix/solve/obs.h"
#include "tarvelix/integrate/odeint.h"
#include "tarvelix/solve/solvestate.h"

namespace {

using msg235::kDomain;
constexpr double kTimeNudge = 1.110223024625157e-15;
// lastStatus of a series start whose algebraic variables could not be
// solved (the integrator's own statuses are 1 to 5).
constexpr int32_t kStatusInconsistent = 6;

bool missingValue(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return ((b >> 48) & 0x7FF0) == 0x7FF0;
}

bool listed(const SymbolList& l, const SymbolRecord* s) {
  for (int32_t i = 0; i < l.count; ++i)
    if (l.items[i] == s) return true;
  return false;
}

int32_t execOnce(DertRecord* d) { return dert_evaluate(d); }

void readInputs(const DertRecord* d, double* into) {
  for (int32_t k = 0; k < d->nx; ++k) into[k] = *d->exogVars.items[k]->value;
}

void writeInputs(const DertRecord* d, const double* from) {
  for (int32_t k = 0; k < d->nx; ++k) *d->exogVars.items[k]->value = from[k];
}

// The cells of the algebraic variables: those the solver iterates keep
// its iterate; the others take the values consistent with the states.
void adoptAlgebraic(DertRecord* d) {
  for (int32_t j = 0; j < d->na; ++j)
    if (!d->algIsSolveVar[j]) *d->algVarValue[j] = d->algY[j];
}

// The program cells a consistent solve or a check overwrites, kept and put
// back so that the solver's iterate and the observation's values stand.
struct CellKeeper {
  DertRecord* d;
  double time;
  std::vector<double> states, alg, inputs;
  explicit CellKeeper(DertRecord* dd) : d(dd), time(*dd->timeVar->value) {
    for (int32_t i = 0; i < d->nd; ++i) states.push_back(*d->stateValue[i]);
    for (int32_t j = 0; j < d->na; ++j) alg.push_back(*d->algVarValue[j]);
    for (int32_t k = 0; k < d->nx; ++k) inputs.push_back(*d->exogVars.items[k]->value);
  }
  void restore(bool algToo) {
    *d->timeVar->value = time;
    for (int32_t i = 0; i < d->nd; ++i) *d->stateValue[i] = states[(size_t)i];
    for (int32_t k = 0; k < d->nx; ++k) *d->exogVars.items[k]->value = inputs[(size_t)k];
    for (int32_t j = 0; j < d->na; ++j)
      if (algToo || d->algIsSolveVar[j]) *d->algVarValue[j] = alg[(size_t)j];
  }
};


// The states' program cells (and the ACTUAL. cells of the states that are
// solve variables) from y. With a replicate's errors on the states'
// equations the solver's iterate stays in the cells of the solve
// variables: their equations (the state less ACTUAL., plus the error) move
// them off the integrated path by the error.
void adoptStates(DertRecord* d) {
  for (int32_t i = 0; i < d->nd; ++i) {
    if (!d->shocks || !d->stateActual[i]) *d->stateValue[i] = d->y[i];
    if (d->stateActual[i]) *d->stateActual[i] = d->y[i];
  }
  adoptAlgebraic(d);
}

// The series start: the program at the initial states must give every
// derivative. A derivative still missing after a second run a hair later
// (a derivative defined by a condition on the time) is taken as 0 with a
// warning; a failed run or an algebraic variable without a value cannot
// start the integration.
int32_t consistentStart(DertRecord* d, double t) {
  if (d->na > 0) {
    // The algebraic values at the series start: from the program's cells
    // (the data, or the solver's start values) as the first guess, then
    // solved on their implicit equations with the states held.
    for (int32_t j = 0; j < d->na; ++j) {
      const double v = *d->algVarValue[j];
      d->algYStart[j] = missingValue(v) ? 0.0 : v;
    }
    CellKeeper keep(d);
    const int32_t rc = moddert_consistent(d);
    keep.restore(false);
    if (rc != 0) return 2;
    std::memcpy(d->algY, d->algYStart, sizeof(double) * (size_t)d->na);
  }
  // The check runs with the consistent algebraic values; the solver's
  // iterate of those it solves is put back afterwards.
  std::vector<double> iterate;
  for (int32_t j = 0; j < d->na; ++j) {
    iterate.push_back(*d->algVarValue[j]);
    *d->algVarValue[j] = d->algY[j];
  }
  struct PutBack {
    DertRecord* d;
    std::vector<double>& v;
    ~PutBack() {
      for (int32_t j = 0; j < d->na; ++j)
        if (d->algIsSolveVar[j]) *d->algVarValue[j] = v[(size_t)j];
    }
  } putBack{d, iterate};
  adoptStates(d);
  if (execOnce(d) != 0) return 1;
  for (int32_t j = 0; j < d->algVars.count; ++j)
    if (missingValue(*d->algVars.items[j]->value)) return 1;
  bool anyMissing = false;
  for (int32_t i = 0; i < d->nd; ++i) anyMissing = anyMissing || missingValue(*d->derivValue[i]);
  if (anyMissing) {
    *d->timeVar->value = t + kTimeNudge;
    adoptStates(d);
    const int32_t rc = execOnce(d);
    *d->timeVar->value = t;
    if (rc != 0) return 1;
  }
  for (int32_t i = 0; i < d->nd; ++i) {
    double v = *d->derivValue[i];
    if (missingValue(v)) {
      qzMsgPut(kDomain, msg235::kDerivativeMissingAtInitialTime,
               {MsgArg::N(d->dertSyms.items[i]->name, d->dertSyms.items[i]->nameLen), MsgArg::D(t)}, MsgSeverity::Warning);
      *d->derivValue[i] = 0.0;
      v = 0.0;
    }
    d->f[i] = v;
    d->fStart[i] = v;
    d->fStartAt[i] = d->y[i];
  }
  for (int32_t j = 0; j < d->na; ++j) {
    const double r = *d->algLhsValue[j];
    if (missingValue(r)) return 1;
    d->fStart[d->nd + j] = -r;
    d->fStartAt[d->nd + j] = d->algY[j];
  }
  d->fStartValid = 1;
  return 0;
}

}  // namespace

int32_t dertsolve_build(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  S->errorSign = nullptr;
  DertRecord* d = moddert_create(run, S->head.pool);
  if (ps->stop) return 1;
  S->dert = d;
  if (!d) return 0;
  if (moddert_bind(run, S->head.pool, &S->solveVars, 1, d, nullptr) != 0 || ps->stop) return 1;
  moddert_outinit(run, d, 1);
  if (ps->stop) return 1;
  if (d->na > 0) {
    // The consistent solve's Newton matrix: the kind with dynamic fill-in.
    if (moddert_consistentsolver(run, S->head.pool, d) != 0) return 1;
  }
  const SolveOptions* o = run->sopts;
  d->solveMode = 1;
  d->dynamic = o->staticMode ? 0 : 1;
  d->newtonTol = o->converge;
  d->newtonMaxIter = o->maxIter;
  d->maxSubIter = o->maxSubIter;
  d->stateActual = static_cast<double**>(modmem_poolalloc(S->head.pool, 8 * (int64_t)d->nd, run));
  if (!d->stateActual) return 1;
  // Every solve variable a state or algebraic: the series start needs no
  // start value of the solver, and is checked at once.
  d->allDifferential = 1;
  for (int32_t i = 0; i < S->solveVars.count; ++i)
    if (!listed(d->stateVars, S->solveVars.items[i]) && !listed(d->algSolved, S->solveVars.items[i]))
      d->allDifferential = 0;
  for (int32_t i = 0; i < d->nd; ++i) {
    SymbolRecord* y = d->stateVars.items[i];
    d->stateActual[i] = nullptr;
    if (!listed(S->solveVars, y)) continue;
    if (SymbolRecord* a = qzSymFindPrefixed("ACTUAL.", 7, y->name, y->nameLen, run->program)) d->stateActual[i] = a->value;
  }
  // The equation of a state the solver moves (the state less its
  // integrated value) takes a replicate's error with the opposite sign of
  // an equation in the assignment form (the prediction less the value), so
  // that the state, like any solved variable, moves by the error drawn.
  const int32_t m = S->equationVars.count;
  int8_t* sign = nullptr;
  for (int32_t e = 0; e < m; ++e)
    for (int32_t i = 0; i < d->nd; ++i)
      if (d->stateActual[i] && d->stateVars.items[i] == S->equationVars.items[e]) {
        if (!sign) {
          sign = static_cast<int8_t*>(modmem_poolalloc(S->head.pool, (int64_t)m, run));
          if (!sign) return 1;
          std::memset(sign, 1, (size_t)m);
        }
        sign[e] = -1;
      }
  S->errorSign = sign;
  return 0;
}

int32_t dertinit(DertRecord* d) {
  const double t = *d->timeVar->value;
  if (missingValue(t)) {
    qzLogPrintf(MsgSeverity::Error, "The time variable %s is missing: the differential equations cannot be integrated.",
                d->timeVar->name);
    return 1;
  }
  if (d->restart || t <= d->tEnd) {
    dert_initialise(d, t);
    d->restart = 1;
    readInputs(d, d->exogEnd);
    std::memcpy(d->exogStart, d->exogEnd, sizeof(double) * (size_t)d->nx);
    for (int32_t i = 0; i < d->nd; ++i) d->yData[i] = *d->stateValue[i];
    d->seriesFailed = 0;
    d->startChecked = 0;
    // With solve variables that are not states the check waits for the
    // solver's start values (moddert_step).
    if (!d->allDifferential) return 0;
    d->startChecked = 1;
    if (consistentStart(d, t) != 0) {
      d->seriesFailed = 1;
      return 1;
    }
    return 0;
  }
  if (d->seriesFailed) return 0;
  // The interval from the previous observation's time to this one.
  std::memcpy(d->yStart, d->y, sizeof(double) * (size_t)d->nd);
  std::memcpy(d->algYStart, d->algY, sizeof(double) * (size_t)d->na);
  bool reset = false;
  if (!d->dynamic)
    for (int32_t i = 0; i < d->nd; ++i)
      if (!missingValue(d->yData[i]) && d->stateVars.items[i]->column > 0 && d->yStart[i] != d->yData[i]) {
        d->yStart[i] = d->yData[i];
        reset = true;
      }
  for (int32_t i = 0; i < d->nd; ++i) d->yData[i] = *d->stateValue[i];
  d->tStart = d->tEnd;
  d->tEnd = t;
  // exogEnd still holds the inputs at the previous observation.
  std::memcpy(d->exogStart, d->exogEnd, sizeof(double) * (size_t)d->nx);
  d->hStart = 0;
  if (reset && d->na > 0) {
    // States restarted from their observed values: the algebraic values
    // are solved again for them at the interval's start.
    CellKeeper keep(d);
    const int32_t rc = moddert_consistent(d);
    keep.restore(true);
    if (rc != 0) {
      d->seriesFailed = 1;
      d->fStartValid = 0;
      d->tInit = d->tStart;  // the time the failure message names
      return 1;
    }
  }
  return 0;
}

int32_t moddert_step(DertRecord* d) {
  if (d->restart) {
    // The series start: the states keep their initial values.
    adoptStates(d);
    if (d->startChecked) return 0;
    d->startChecked = 1;
    // The inputs at the start are now the solver's start values of the
    // Newton-solved ones.
    readInputs(d, d->exogEnd);
    std::memcpy(d->exogStart, d->exogEnd, sizeof(double) * (size_t)d->nx);
    const int32_t rc = consistentStart(d, d->tEnd);
    if (rc == 0) return 0;
    d->lastStatus = rc == 2 ? kStatusInconsistent : 4;
    d->ode.t = d->tEnd;
    d->failed = 1;
    return 1;
  }
  if (d->seriesFailed) return 1;
  d->failed = 0;
  readInputs(d, d->exogEnd);
  // Every evaluation of one observation integrates the interval afresh,
  // from the same first step, so that its states depend only on the
  // solver's iterate.
  OdeState& o = d->ode;
  if (d->hStart > 0) o.hNext = d->hStart;
  o.startMode = 2;
  // The integration runs the program at its own states; the solver's
  // iterate of the states is put back afterwards (adoptStates).
  for (int32_t i = 0; i < d->nd; ++i) d->yData[d->nd + i] = *d->stateValue[i];
  for (int32_t j = 0; j < d->na; ++j) d->algKeep[j] = *d->algVarValue[j];
  const int32_t rc = dert_interval(d);
  for (int32_t i = 0; i < d->nd; ++i) *d->stateValue[i] = d->yData[d->nd + i];
  for (int32_t j = 0; j < d->na; ++j) *d->algVarValue[j] = d->algIsSolveVar[j] || rc != 0 ? d->algKeep[j] : d->algY[j];
  if (d->hStart == 0) d->hStart = d->firstSpan > 0 && d->lastStatus == 0 ? o.hNext : 0;
  writeInputs(d, d->exogEnd);
  *d->timeVar->value = d->tEnd;
  if (rc != 0) {
    if (d->lastStatus == 0) d->boundFailed = 1;
    for (int32_t i = 0; i < d->nd; ++i) *d->stateValue[i] = kMissing;
    for (int32_t j = 0; j < d->na; ++j)
      if (!d->algIsSolveVar[j]) *d->algVarValue[j] = kMissing;
    return 1;
  }
  d->boundFailed = 0;
  adoptStates(d);
  return 0;
}

void dertsolve_startuprow(DertRecord* d) {
  d->restart = 1;
  const double t = *d->timeVar->value;
  // Without a time the pass's first observation starts the series.
  if (missingValue(t)) return;
  // A state the data hold whose value is missing in this row gives the
  // pass no start, as a missing lag gives a model with lags none: the
  // pass's first observation fails (its residuals are missing) rather
  // than integrating from 0.
  bool gap = false;
  for (int32_t i = 0; i < d->nd; ++i)
    if (!(d->initSym && d->initSym[i]) && d->stateVars.items[i]->column > 0 && missingValue(*d->stateValue[i]))
      gap = true;
  dert_initialise(d, t);
  readInputs(d, d->exogEnd);
  std::memcpy(d->exogStart, d->exogEnd, sizeof(double) * (size_t)d->nx);
  for (int32_t i = 0; i < d->nd; ++i) d->yData[i] = *d->stateValue[i];
  d->seriesFailed = 0;
  d->startChecked = 1;
  // The data of the row are the start; algebraic values are solved for its
  // states (the solve variables at their data values). A start that is
  // not consistent fails the pass's first observation.
  if (gap) {
    d->seriesFailed = 1;
    d->lastStatus = 0;
    d->boundFailed = 0;
  } else if (consistentStart(d, t) != 0) {
    d->seriesFailed = 1;
  }
  d->restart = 0;
  d->firstSpan = 0;
}

void dertsolve_done(DertRecord* d, int32_t solved) {
  // An interval that could not be integrated ends the series: the states
  // have no value to go on from.
  if (!solved && (d->failed || d->boundFailed)) d->seriesFailed = 1;
  // A state moved by a replicate's error goes on from where the error put it.
  if (solved && d->shocks)
    for (int32_t i = 0; i < d->nd; ++i)
      if (d->stateActual[i]) d->y[i] = *d->stateValue[i];
  if (d->restart) {
    d->restart = 0;
    d->firstSpan = 0;
  }
  // The inputs at this observation start the next interval: the data, and
  // the solution of the solve variables that are not states.
  readInputs(d, d->exogEnd);
}

void dertsolve_failnote(const DertRecord* d) {
  switch (d->lastStatus) {
    case 1:
      qzMsgPut(kDomain, msg235::kIntegrationDifferentialEquationsFailedTimeIteration, {MsgArg::D(d->ode.t)}, MsgSeverity::Warning);
      break;
    case 3:
      qzMsgPut(kDomain, msg235::kIntegrationDifferentialEquationsFailedTimeStep, {MsgArg::D(d->ode.t), MsgArg::D(d->ode.hMin)},
               MsgSeverity::Warning);
      break;
    case 4:
      qzMsgPut(kDomain, msg235::kIntegrationDifferentialEquationsFailedTimeDerivative, {MsgArg::D(d->ode.t)}, MsgSeverity::Warning);
      break;
    case kOdeStatusStepLimit:
      qzMsgPut(kDomain, msg235::kIntegrationDifferentialEquationsFailedStepLimit,
               {MsgArg::D(d->ode.t), MsgArg::I((int32_t)kOdeMaxCycles)}, MsgSeverity::Warning);
      break;
    case kStatusInconsistent:
      qzMsgPut(kDomain, msg235::kAlgebraicVariablesNotConsistent, {MsgArg::D(d->tEnd)}, MsgSeverity::Warning);
      break;
    default:
      if (d->boundFailed)
        qzMsgPut(kDomain, msg235::kDifferentialStateBeyondBound, {MsgArg::D(d->tEnd), MsgArg::D(d->stateBound)}, MsgSeverity::Warning);
      break;
  }
}
