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
//   between the two observations; so do the solve variables that are not
//   states, from their solution at the previous observation to the
//   solver's current iterate, so that a mixed model (some solve variables
//   states, the others solved by Newton) is solved as one system;
// - after the integration the states hold their values at the observation,
//   and each state's own equation (its value less ACTUAL.) is satisfied;
//   the state's data value stays the actual value of the statistics and of
//   OUT=.
//
// Variables that the derivatives read and that the program computes from
// the states (algebraic variables, such as y3 = 1 - y1 - y2) are computed
// by their assignments at every evaluation, so they stay consistent with
// the states. Every run of the program starts its assigned variables
// missing, so such an assignment must come before the DERT. statements
// that read it; otherwise the derivatives are missing and the
// initialisation and the integration say so.
#include "tarvelix/solve/dert.h"

#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/print.h"
#include "host/program.h"
#include "msg_codes.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/dert_internal.h"
#include "tarvelix/solve/solvestate.h"

namespace {

using msg235::kDomain;
constexpr double kTimeNudge = 1.110223024625157e-15;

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
}

// The series start: the program at the initial states must give every
// derivative. A derivative still missing after a second run a hair later
// (a derivative defined by a condition on the time) is taken as 0 with a
// warning; a failed run or an algebraic variable without a value cannot
// start the integration.
int32_t consistentStart(DertRecord* d, double t) {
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
  }
  return 0;
}

}  // namespace

int32_t moddert_solvebuild(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  DertRecord* d = moddert_create(run, S->head.pool);
  if (ps->stop) return 1;
  S->dert = d;
  if (!d) return 0;
  if (moddert_bind(run, S->head.pool, &S->solveVars, 1, d) != 0 || ps->stop) return 1;
  moddert_outinit(run, d, 1);
  if (ps->stop) return 1;
  const SolveOptions* o = run->sopts;
  d->solveMode = 1;
  d->dynamic = o->staticMode ? 0 : 1;
  d->newtonTol = o->converge;
  d->newtonMaxIter = o->maxIter;
  d->maxSubIter = o->maxSubIter;
  d->stateActual = static_cast<double**>(modmem_poolalloc(S->head.pool, 8 * (int64_t)d->nd, run));
  if (!d->stateActual) return 1;
  d->allDifferential = 1;
  for (int32_t i = 0; i < S->solveVars.count; ++i)
    if (!listed(d->stateVars, S->solveVars.items[i])) d->allDifferential = 0;
  for (int32_t i = 0; i < d->nd; ++i) {
    SymbolRecord* y = d->stateVars.items[i];
    d->stateActual[i] = nullptr;
    if (!listed(S->solveVars, y)) continue;
    if (SymbolRecord* a = qzSymFindPrefixed("ACTUAL.", 7, y->name, y->nameLen, run->program)) d->stateActual[i] = a->value;
  }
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
  if (!d->dynamic)
    for (int32_t i = 0; i < d->nd; ++i)
      if (!missingValue(d->yData[i]) && d->stateVars.items[i]->column > 0) d->yStart[i] = d->yData[i];
  for (int32_t i = 0; i < d->nd; ++i) d->yData[i] = *d->stateValue[i];
  d->tStart = d->tEnd;
  d->tEnd = t;
  // exogEnd still holds the inputs at the previous observation.
  std::memcpy(d->exogStart, d->exogEnd, sizeof(double) * (size_t)d->nx);
  d->hStart = 0;
  return 0;
}

int32_t moddert_step(DertRecord* d) {
  if (d->restart) {
    // The series start: the states keep their initial values.
    adoptStates(d);
    if (d->startChecked) return 0;
    d->startChecked = 1;
    if (consistentStart(d, d->tEnd) == 0) return 0;
    d->lastStatus = 4;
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
  const int32_t rc = dert_interval(d);
  for (int32_t i = 0; i < d->nd; ++i) *d->stateValue[i] = d->yData[d->nd + i];
  if (d->hStart == 0) d->hStart = d->firstSpan > 0 && d->lastStatus == 0 ? o.hNext : 0;
  writeInputs(d, d->exogEnd);
  *d->timeVar->value = d->tEnd;
  if (rc != 0) {
    if (d->lastStatus == 0) d->boundFailed = 1;
    for (int32_t i = 0; i < d->nd; ++i) *d->stateValue[i] = kMissing;
    return 1;
  }
  d->boundFailed = 0;
  adoptStates(d);
  return 0;
}

void moddert_solvedone(DertRecord* d, int32_t solved) {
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

void moddert_failnote(const DertRecord* d) {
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
    default:
      if (d->boundFailed)
        qzMsgPut(kDomain, msg235::kDifferentialStateBeyondBound, {MsgArg::D(d->tEnd), MsgArg::D(d->stateBound)}, MsgSeverity::Warning);
      break;
  }
}
