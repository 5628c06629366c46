// The per-observation solver of SOLVE. For each observation of a pass the
// program's equations are solved for the solve variables: a start vector,
// an evaluation there, then one pass, Jacobi, Seidel or Newton iterations
// (sparse linear solve and a halving line search) until the convergence
// measure falls to CONVERGE=. Failures are reported here; the observation
// pass reads the outcome from the solve state.
//
// Seidel: when the host took the update order at setup (hostSeidel), each
// equation statement of a solve variable assigns the variable its new value
// while _#seidel is nonzero, so one execution is one sweep in the program's
// statement order and the residual of each equation is the change of its
// variable. Otherwise the sweep is carried out here:
// the variables are updated one after the other in equation order, the
// program running again before each update so that every equation sees the
// newest values of the variables updated before it.
#include "tarvelix/solve/errgroups.h"
#include "tarvelix/solve/obs.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/pool.h"
#include "host/program.h"
#include "msg_codes.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/obsloop/obssummary.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/solvemethod.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/optim/linesearch.h"
#include "tarvelix/solve/dert_solve.h"
#include "tarvelix/solve/orsolve.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/solve/solvestate.h"

namespace {

using msg235::kDomain;

constexpr double kUsableLimit = kSqrtMaxDouble;        // residuals, values and derivatives
constexpr double kStartLimit = kSqrtMaxDoubleOver100;  // start values
constexpr double kReflectLimit = kCbrtMaxDouble;       // a fallback step beyond it is clamped
constexpr int32_t kNotesPerKind = 5;                   // notes of one kind per evaluation
constexpr int32_t kUnusableReports = 10;               // failure reports with unusable residuals per pass
constexpr int32_t kDetailVectorLimit = 250;

SolveState* stateOf(RunContext* run) { return run ? run->solve : nullptr; }

inline bool usableStart(double v) { return std::fabs(v) <= kStartLimit; }

// The row of the method being solved (NEWTON when none was chosen).
const SolveMethodDef& methodOf(const RunContext* run) { return solvemethod_of(run->sopts); }
double convergeOf(const RunContext* run) { return run->sopts ? run->sopts->converge : 1e-8; }
int32_t maxIterOf(const RunContext* run) { return run->sopts ? run->sopts->maxIter : 50; }
int32_t maxSubIterOf(const RunContext* run) {
  const int32_t v = run->sopts ? run->sopts->maxSubIter : 10;
  return v < 0 ? 10 : v;
}
bool itPrintOf(const RunContext* run) { return run->sopts && run->sopts->itPrint; }
bool itDetailsOf(const RunContext* run) { return run->opts && run->opts->itDetails; }
bool replicatesOf(const RunContext* run) { return run->sopts && run->sopts->random > 0; }
// The values of the program's state a failure shows when it has more
// variables than the notes' limit.
constexpr int64_t kStateValuesShown = 10;

int32_t noteLimitOf(const RunContext* run) {
  const int32_t v = run->ps->print.maxErrors;
  return v < 1 ? 50 : v;
}

// The observation of the evaluation's notes (_OBS_), and of the others.
int32_t specObs(const RunContext* run) { return (int32_t)run->ps->spec.obs; }
int32_t obsOf(const RunContext* run) {
  const SolveState* s = run->solve;
  return s->obsNumber != 0 ? s->obsNumber : specObs(run);
}

// _METHOD_ as text without its padding.
std::string methodText(const RunContext* run) {
  const SpecCharVar& v = run->ps->spec.method;
  std::string t(v.value, 8);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  if (t.empty()) t = methodOf(run).keyword;
  return t;
}

std::string symName(const SymbolRecord* s) { return s ? std::string(s->name, s->nameLen) : std::string(); }
const char* varName(const SolveState* s, int32_t i) {
  return s->varNames && i >= 0 && s->varNames[i] ? s->varNames[i] : "";
}
const char* eqVarName(const SolveState* s, int32_t j) {
  return s->eqVarNames && j >= 0 && s->eqVarNames[j] ? s->eqVarNames[j] : "";
}
std::string eqSymName(const SolveState* s, int32_t j) {
  if (j >= 0 && j < s->equations.count) return symName(s->equations.items[j]);
  return s->eqNames && j >= 0 && s->eqNames[j] ? s->eqNames[j] : "";
}

void logMsg(int32_t number, std::initializer_list<MsgArg> args) { qzMsgPut(kDomain, number, args); }
void noteMsg(RunContext* run, int32_t number, std::initializer_list<MsgArg> args) {
  passnote_out(run, number, args);
}
void bothMsg(RunContext* run, int32_t number, std::initializer_list<MsgArg> args) {
  logMsg(number, args);
  noteMsg(run, number, args);
}

// The budget of repeated notes: a message goes out only while the budget
// is above 1, each one lowering it.
bool spendBudget(SolveState* s) {
  if (s->noteBudget <= 1) return false;
  --s->noteBudget;
  return true;
}

// A replicate whose errors were drawn for this observation.
bool drawnErrors(const RunContext* run) {
  const SolveState* s = run->solve;
  return s->replicate > 0 && s->draws.drawn && s->savedResidual && s->eqError;
}

// An error or a variance that cannot be used: the note (under the budget),
// the measure becomes -1 and the evaluation ends.
[[gnu::noinline, gnu::cold]] bool errorUnusable(RunContext* run, int32_t e, int32_t number) {
  SolveState* s = run->solve;
  const std::string eq = eqSymName(s, e);
  if (spendBudget(s)) logMsg(number, {MsgArg::S(eq.c_str())});
  s->criterion = -1.0;
  s->errorFailed = 1;
  return false;
}

// The drawn errors of the observation added to their equations: first the
// equations without a drawn term (their errors come from the distribution
// groups, in eqScratch), then every drawn term. Each error is scaled by the
// root of its equation's H value (a unit variance leaves it as it is); the
// residual before it is kept in savedResidual and the error in eqError. An
// unusable residual stays as it is (the measure reports it). predToo: the
// method moves the predictions with the residuals (SEIDEL, JACOBI and one
// pass before convergence). false when an error or a variance cannot be
// used: the measure becomes -1 and the evaluation ends.
bool addDrawnErrors(RunContext* run) {
  SolveState* s = run->solve;
  const McDraws& d = s->draws;
  const int32_t n = s->n;
  double* const* pred = nullptr;
  if (s->predValue != nullptr && !s->converged) {
    if (methodOf(run).build == SolveBuild::EquationOrder) pred = s->predValue;
  }
  double* const* eqValue = s->eqValue;
  double* const* variance = s->varianceValue;
  double* saved = s->savedResidual;
  double* eqError = s->eqError;
  // 0, or the message of the error or variance that cannot be used.
  const auto add = [&](int32_t e, double eps) -> int32_t {
    if (!squarefinite(eps)) return msg235::kDrawnErrorUnusable;
    const double v = variance && variance[e] ? *variance[e] : 1.0;
    if (v != 1.0) {
      if (!squarefinite(v) || v < 0) return msg235::kErrorVarianceUnusable;
      eps *= std::sqrt(v);
    }
    double* cell = eqValue[e];
    const double r = *cell;
    saved[e] = r;
    eqError[e] = eps;
    const double shift = solveerr_sign(s, e) < 0 ? -eps : eps;
    if (squarefinite(r)) {
      *cell = r + shift;
      if (pred && pred[e] && squarefinite(*pred[e])) *pred[e] += shift;
    } else if (pred && pred[e] && squarefinite(*pred[e])) {
      // A variable without a start value (ONEPASS leaves it missing) has
      // no residual, but it takes its prediction: the error moves that.
      *pred[e] += shift;
    }
    return 0;
  };
  if (d.uniforms && d.eqToDraw && s->eqScratch) {
    const int32_t* toDraw = d.eqToDraw;
    const double* scratch = s->eqScratch;
    const int32_t count = std::min(n, d.neq);
    for (int32_t e = 0; e < count; ++e)
      if (toDraw[e] < 0)
        if (const int32_t number = add(e, scratch[e])) return errorUnusable(run, e, number);
  }
  const int32_t* eqIndex = d.eqIndex;
  const double* errors = d.errors;
  for (int32_t k = 0, m = d.m; k < m; ++k) {
    const int32_t e = eqIndex[k];
    if (e < 0 || e >= n) continue;
    if (const int32_t number = add(e, errors[k])) return errorUnusable(run, e, number);
  }
  return true;
}

// The program has lags that carry the solution to the next observation.
bool passCannotGoOn(RunContext* run) {
  const SolveState* s = run->solve;
  const PassState* p = run->ds ? &run->ds->pass : nullptr;
  const bool lags = p && p->lagFlag > 0;
  const bool dynamic = s->dynamicMode || (p && p->dynamicFlag);
  return (dynamic && lags) || s->passNumber != 0 || (replicatesOf(run) && s->replicate == 0) ||
         (p && p->okCount == 0 && s->execStatusBlock != 0);
}

// ------------------------------------------------------------- output
void* openGroup(RunContext* run, const char* name, HostString* title) {
  void* mgr = run->ps->outputManager;
  if (!mgr || run->ps->print.noPrint) return nullptr;
  ObjAttr g[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Int13(kOaGroupFlag, 0), ObjAttr::Str(kOaName, qzStringFromC(name)),
                 ObjAttr::Str(kOaLabel, title)};
  if (objsend(mgr, nullptr, kMsgOpenGroup, 4, g) < 0) return nullptr;
  return g[0].value.p;
}
void closeGroup(void*& group) {
  if (group) objsend(group, nullptr, kMsgCloseGroup, 0, nullptr);
  group = nullptr;
}

void putVector(RunContext* run, const char* name, int32_t label, const double* values, char* const* names) {
  const SolveState* s = run->solve;
  void* mgr = run->ps->outputManager;
  if (!mgr || run->ps->print.noPrint || s->n <= 0) return;
  std::vector<const char*> texts((size_t)s->n, "");
  if (names)
    for (int32_t i = 0; i < s->n; ++i)
      if (names[i]) texts[(size_t)i] = names[i];
  std::vector<HostString*> slots((size_t)s->n, nullptr);
  const int width = run->ps->print.debugProgram ? 12 : 9;
  wyrvector(mgr, qzStringFromC("kym.model.vec"), slots.data(), values, s->n, texts.data(), width, 99,
            qzStringFromMsg(kDomain, label), qzStringFromC(name));
}

// The summary of a failed observation in SOLVE's order: the observation,
// its iteration, and the replicate when replicates are asked for, then the
// RANGE value and ID variables.
void obsSummary(RunContext* run) {
  const SolveState* s = run->solve;
  void* f = obssum_open(run);
  if (!f) return;
  bool ok = obssum_intfact(run, f, 1, qzStringFromMsg(kDomain, msg235::kObsSummaryObservationLabel), obsOf(run));
  if (ok) ok = obssum_intfact(run, f, 2, qzStringFromMsg(kDomain, msg235::kObsSummaryIterationLabel), s->iteration);
  if (ok && replicatesOf(run))
    ok = obssum_intfact(run, f, 3, qzStringFromMsg(kDomain, msg235::kObsSummaryReplicateLabel), s->replicate);
  if (ok) ok = obssum_idfacts(run, f);
  if (ok) obssum_close(f);
}

// ---------------------------------------------------------- evaluation
// The derivative words of the execution: the Newton path and the scalar
// Newton steps of JACOBI and SEIDEL read derivative symbols.
int32_t derivWord(const SolveState* s) { return s->pattern.cells.count > 0 ? 1 : 0; }

int32_t execute(RunContext* run) {
  SolveState* s = run->solve;
  s->execStatus = qzExec(nullptr, nullptr, nullptr, s->execMode, 0, derivWord(s), 1, 1, &s->execStatusBlock, 0,
                         run->program);
  return s->execStatus;
}

// The derivative of variable i's own equation with respect to i (JACOBI,
// SEIDEL, one pass): the pattern's cell for that equation, or null when the
// equation is updated from its prediction.
SymbolRecord* ownDerivative(const SolveState* s, int32_t i) {
  const SparsePattern& p = s->pattern;
  const int32_t j = s->varEquation ? s->varEquation[i] : i;
  if (j < 0 || p.cells.count <= 0 || !p.rowIndex) return nullptr;
  const SymbolRecord* eq = j < s->equations.count ? s->equations.items[j] : nullptr;
  for (int32_t k = 0; k < p.cells.count; ++k) {
    const int32_t r = p.rowIndex[k];
    if (r < 0 || r >= p.rows.count) continue;
    if (p.colIndex && p.colIndex[k] != i) continue;
    if (p.rows.items[r] == eq) return p.cells.items[k];
  }
  return nullptr;
}

// The new value of solve variable i from its own equation: one scalar
// Newton step when the equation has its derivative, else the prediction.
void ownEquationStep(SolveState* s, int32_t i) {
  const int32_t j = s->varEquation ? s->varEquation[i] : i;
  if (SymbolRecord* d = ownDerivative(s, i)) {
    double D = d->value ? *d->value : 0.0;
    if (D == 0.0) D = -1.0;
    const double e = j >= 0 ? *s->eqValue[j] : kMissing;
    *s->varValue[i] = *s->varValue[i] - e / D;
  } else if (s->predValue && s->predValue[i]) {
    *s->varValue[i] = *s->predValue[i];
  }
}

// The equation at position p of the update order, and its variable.
int32_t orderedVar(const SolveState* s, int32_t p) {
  const int32_t j = s->eqOrder ? s->eqOrder[p] : p;
  if (j < 0 || j >= s->n) return p;
  const int32_t v = s->equationVar ? s->equationVar[j] : j;
  return v < 0 ? p : v;
}

// The Seidel sweep (see the head of the file). The first execution has
// run; the variables take their new values one after the other.
int32_t seidelSweep(RunContext* run) {
  SolveState* s = run->solve;
  for (int32_t p = 0; p < s->n; ++p) {
    if (p > 0 && execute(run) != 0) return s->execStatus;
    // Every execution of the sweep recomputes the equations: a replicate's
    // errors join them again.
    if (p > 0 && drawnErrors(run) && !addDrawnErrors(run)) return -1;
    ownEquationStep(s, orderedVar(s, p));
  }
  return 0;
}

bool hasData(const SolveState* s, int32_t i) {
  return s->dataVar && s->dataValue && s->dataVar[i] && !notfinite(s->dataValue[i]);
}

// The convergence measure of the residuals, copied into r, and x copied
// from the variables. false when a value of x is missing or too large:
// checkValues then gives the notes.
bool measure(SolveState* s) {
  const int32_t n = s->n;
  double* const* eqValue = s->eqValue;
  double* const* varValue = s->varValue;
  const int32_t* equationVar = s->equationVar;
  double* residual = s->residual;
  double* solution = s->solution;
  int32_t missing = 0, worstEquation = -1;
  double worst = -1.0;
  bool valuesUsable = true;
  for (int32_t i = 0; i < n; ++i) {
    const double xi = *varValue[i];
    solution[i] = xi;
    valuesUsable &= squarefinite(xi);
    const double r = *eqValue[i];
    residual[i] = r;
    if (!squarefinite(r)) {
      if (missing == 0) worstEquation = i;
      ++missing;
      continue;
    }
    if (missing) continue;
    const int32_t v = equationVar ? equationVar[i] : i;
    double m = std::fabs(r);
    if (v >= 0) {
      const double x = v == i ? xi : *varValue[v];
      if (squarefinite(x)) m = std::fabs(r) / (std::fabs(x) + kSolveRelOffset);
    }
    if (m > worst) {
      worst = m;
      worstEquation = i;
    }
  }
  s->missingResiduals = missing;
  s->worstEquation = worstEquation;
  s->criterion = missing ? -1.0 : std::max(worst, 0.0);
  return valuesUsable;
}

// x from the variables, with the notes on values that are missing or too
// large (measure found one).
[[gnu::noinline, gnu::cold]] void checkValues(RunContext* run, bool suppress) {
  SolveState* s = run->solve;
  const bool onePass = methodOf(run).onePass;
  int32_t missing = 0, large = 0;
  std::string method;  // named only in a note
  for (int32_t i = 0; i < s->n; ++i) {
    const double v = *s->varValue[i];
    s->solution[i] = v;
    if (onePass) continue;
    const bool isMissing = notfinite(v);
    const bool isLarge = !isMissing && std::fabs(v) > kUsableLimit;
    if (!isMissing && !isLarge) continue;
    if (s->criterion >= 0) {
      s->criterion = -1.0;
      s->worstEquation = i;
    }
    int32_t& count = isMissing ? missing : large;
    ++count;
    if (isLarge) ++s->checkCount;
    if (suppress || count > kNotesPerKind || !spendBudget(s)) continue;
    if (method.empty()) method = methodText(run);
    // With replicates the notes name the replicate as well.
    if (isMissing && replicatesOf(run))
      noteMsg(run, msg235::kSolveVariableMissingReplicate,
              {MsgArg::S(varName(s, i)), MsgArg::I(specObs(run)), MsgArg::S(method.c_str()), MsgArg::I(s->iteration),
               MsgArg::I(s->replicate)});
    else if (isMissing)
      noteMsg(run, msg235::kSolveVariableMissingObservation,
              {MsgArg::S(varName(s, i)), MsgArg::I(specObs(run)), MsgArg::S(method.c_str()), MsgArg::I(s->iteration)});
    else if (replicatesOf(run))
      noteMsg(run, msg235::kSolveVariableTooLargeReplicate,
              {MsgArg::S(varName(s, i)), MsgArg::D(v), MsgArg::I(specObs(run)), MsgArg::S(method.c_str()),
               MsgArg::I(s->iteration), MsgArg::I(s->replicate), MsgArg::D(kUsableLimit)});
    else
      noteMsg(run, msg235::kSolveVariableTooLarge,
              {MsgArg::S(varName(s, i)), MsgArg::D(v), MsgArg::I(specObs(run)), MsgArg::S(method.c_str()),
               MsgArg::I(s->iteration), MsgArg::D(kUsableLimit)});
  }
  if (suppress) return;
  if (missing > kNotesPerKind)
    noteMsg(run, msg235::kFurtherSolveVariablesMissing, {MsgArg::I(missing - kNotesPerKind), MsgArg::I(s->iteration)});
  if (large > kNotesPerKind)
    noteMsg(run, msg235::kFurtherSolveVariablesTooLarge, {MsgArg::I(large - kNotesPerKind), MsgArg::I(s->iteration)});
}

bool printVectorsNow(const RunContext* run) { return run->solve->printVectors != 0; }

void evaluate(RunContext* run, int32_t first, bool suppress) {
  SolveState* s = run->solve;
  ProcState* ps = run->ps;
  (void)first;
  ps->spec.iter = s->iteration;
  ps->spec.siter = s->iteration;
  s->checkCount = 0;
  const bool seidel = ps->spec.seidel != 0.0;
  // Differential equations: the states at the observation from the
  // integration with this iterate; a failed integration leaves no usable
  // residual.
  if (s->dert && moddert_step(s->dert) != 0) {
    s->criterion = -1;
    s->missingResiduals = s->n;
    return;
  }
  if (execute(run) != 0) return;
  solveerr_terms(run, first);
  // Seidel: the residual of each equation is the change of its variable
  // over the sweep (x still holds the values before it).
  if (seidel) {
    // The host's sweep ran in the execution itself; without it the
    // variables are updated here one after the other.
    if (!s->hostSeidel && seidelSweep(run) != 0) return;
    for (int32_t i = 0; i < s->n; ++i) {
      const int32_t j = s->varEquation ? s->varEquation[i] : i;
      if (j < 0) continue;
      const double now = *s->varValue[i], before = s->solution[i];
      *s->eqValue[j] = squarefinite(now) && squarefinite(before) ? now - before : kMissing;
    }
  }
  // A replicate's drawn errors join the residuals.
  if (drawnErrors(run) && !addDrawnErrors(run)) return;
  if (s->forecastMode) {
    for (int32_t i = 0; i < s->n; ++i) {
      if (!hasData(s, i)) continue;
      *s->varValue[i] = s->dataValue[i];
      if (s->predValue && s->predValue[i]) *s->predValue[i] = s->dataValue[i];
      const int32_t j = s->varEquation ? s->varEquation[i] : i;
      if (j >= 0) *s->eqValue[j] = 0.0;
    }
  }
  if (s->finalPass) return;
  if (!measure(s)) checkValues(run, suppress);
  void* iterGroup = nullptr;
  const bool details = itDetailsOf(run) && s->nested == 0;
  if (details || (ps->stop && printVectorsNow(run))) {
    iterGroup = openGroup(run, "SimIter", qzStringFromMsgFmt(kDomain, msg235::kIterationGroupLabel, {MsgArg::I(s->iteration)}));
    obsSummary(run);
    if (s->missingResiduals < s->n)
      putVector(run, "PredictedValues", msg235::kPredictedValuesLabel, s->solution, s->varNames);
    else
      noteMsg(run, msg235::kNoPredictedValuesUsable, {});
  }
  if (s->criterion < 0 || s->nested == 0) {
    if (ps->stop || details) {
      if (s->missingResiduals < s->n) {
        if (printVectorsNow(run)) putVector(run, "ErrorVec", msg235::kResidualVectorLabel, s->residual, s->eqVarNames);
        else noteMsg(run, msg235::kResidualVectorNotPrinted, {});
      } else {
        noteMsg(run, msg235::kNoResidualUsable, {});
      }
    }
  }
  closeGroup(iterGroup);
}

// ----------------------------------------------------------- reporting
void reportDerivative(RunContext* run, const SymbolRecord* d, int32_t& shown) {
  SolveState* s = run->solve;
  if (++shown > kNotesPerKind) return;
  const std::string name = symName(d);
  bothMsg(run, msg235::kDerivativeNotFiniteObservation,
          {MsgArg::S(name.c_str()), MsgArg::I(obsOf(run)), MsgArg::I(s->iteration)});
}

void newtonFailNote(RunContext* run) {
  const SolveState* s = run->solve;
  noteMsg(run, msg235::kNewtonFailedObservationIteration, {MsgArg::I(obsOf(run)), MsgArg::I(s->iteration)});
}

// ---------------------------------------------------------- the search
// The fallback of a failed line search: the largest step that evaluated
// cleanly, each coordinate that overshoots clamped with its sign kept.
void fallbackStep(RunContext* run, double step) {
  SolveState* s = run->solve;
  int32_t clamped = 0;
  for (int32_t i = 0; i < s->n; ++i) {
    double v = s->startCopy[i] - step * s->direction[i];
    if (v > kReflectLimit || v < -kReflectLimit) {
      const double to = v > 0 ? kSolveClampValue : -kSolveClampValue;
      if (++clamped <= kNotesPerKind)
        bothMsg(run, msg235::kNewtonStepClampedVariable,
                {MsgArg::S(varName(s, i)), MsgArg::D(v), MsgArg::I(obsOf(run)), MsgArg::I(s->iteration),
                 MsgArg::D(to)});
      v = to;
    }
    *s->varValue[i] = v;
  }
  if (clamped > kNotesPerKind)
    bothMsg(run, msg235::kNewtonStepFurtherClamped, {MsgArg::I(clamped - kNotesPerKind), MsgArg::I(obsOf(run))});
}

// The line search along the Newton direction. true: go on to the test;
// false: the failure path.
bool lineSearch(RunContext* run) {
  SolveState* s = run->solve;
  LineSearchCtl* ls = s->lineSearch;
  const int32_t n = s->n;
  ls->f0 = s->criterion;
  ls->ctx = run;
  ls->objective = [](void* ctx) { return modsolvobs_trial(static_cast<RunContext*>(ctx)); };
  ls->limit = maxSubIterOf(run);
  ls->count = 0;
  s->largestStep = -1.0;
  {
    double* const* varValue = s->varValue;
    double* startCopy = s->startCopy;
    double* work3 = s->work3;
    for (int32_t i = 0; i < n; ++i) startCopy[i] = work3[i] = *varValue[i];
  }
  if (zlnsrch(s->direction, s->work3, s->startCopy, n, ls) != 0) return true;
  if (run->ps->stop) return false;
  const double step = s->largestStep;
  if (step > 0 && run->ps->print.printDetails) noteMsg(run, msg235::kLineSearchLargestStep, {MsgArg::I(ls->limit)});
  if (step <= 0) {
    bothMsg(run, msg235::kLineSearchNoUsableStep, {MsgArg::I(ls->limit), MsgArg::I(obsOf(run))});
    return false;
  }
  ls->step = 1.0;
  fallbackStep(run, step);
  evaluate(run, 0, false);
  return s->execStatus == 0 && !run->ps->stop && s->criterion >= 0;
}

// ----------------------------------------------------- the observation
void bookkeeping(RunContext* run) {
  SolveState* s = run->solve;
  s->totalIterations += s->iteration;
  s->maxIterations = std::max(s->maxIterations, s->iteration);
  if (s->converged) s->maxCriterion = std::max(s->maxCriterion, s->criterion);
  // The equations of a replicate show their residuals without the errors.
  if (drawnErrors(run)) {
    const double* eqError = s->eqError;
    const double* saved = s->savedResidual;
    double* const* eqValue = s->eqValue;
    for (int32_t e = 0, n = s->n; e < n; ++e)
      if (!notfinite(eqError[e])) *eqValue[e] = saved[e];
  }
}

void closing(RunContext* run) {
  SolveState* s = run->solve;
  if (s->iteration > 1) --s->iteration;
  if (!s->converged) modsolvobs_failrpt(run);
  bookkeeping(run);
}

void failurePath(RunContext* run) {
  SolveState* s = run->solve;
  if (!s->converged) modsolvobs_failrpt(run);
  bookkeeping(run);
}

// The closing evaluation of SEIDEL with the program's own values.
void finalPass(RunContext* run) {
  SolveState* s = run->solve;
  run->ps->spec.seidel = 0.0;
  s->finalPass = 1;
  evaluate(run, 0, false);
  s->finalPass = 0;
  if (s->execStatus != 0 || run->ps->stop) return;
  closing(run);
}

void startVector(RunContext* run) {
  SolveState* s = run->solve;
  const bool onePass = methodOf(run).onePass;
  // The solution of the previous observation of this pass, when it
  // converged; the first observation of a pass has none.
  const bool previous = !onePass && s->converged && s->obsProcessed > 0;
  // A usable data value first, then the previous solution, then the
  // variable's initial value, then the default.
  const int32_t* dataVar = s->dataVar && s->dataValue ? s->dataVar : nullptr;
  const double* data = s->dataValue;
  const double* solution = s->solution;
  double* const* varValue = s->varValue;
  for (int32_t i = 0, n = s->n; i < n; ++i) {
    double v;
    if (dataVar && dataVar[i] && usableStart(data[i])) {
      v = data[i];
    } else if (previous && usableStart(solution[i])) {
      v = solution[i];
    } else {
      v = kMissing;
      double init = 0;
      if (i < s->solveVars.count && qzSymInitGet(s->solveVars.items[i], &init, run->program) == 1) v = init;
      if (!onePass && !usableStart(v)) v = kSolveStartDefault;
    }
    *varValue[i] = v;
  }
  if (methodOf(run).id == SolveMethod::Seidel) {
    for (int32_t i = 0; i < s->n; ++i) s->solution[i] = *s->varValue[i];
    if (itDetailsOf(run) && s->nested == 0) {
      obsSummary(run);
      putVector(run, "StartVec", msg235::kStartValuesLabel, s->solution, s->varNames);
    }
  }
}

// The iteration loop from the start test on.
void iterateObservation(RunContext* run) {
  SolveState* s = run->solve;
  ProcState* ps = run->ps;
  const SolveMethod method = methodOf(run).id;
  const double converge = convergeOf(run);
  if (s->criterion < 0 || s->missingResiduals) return failurePath(run);
  if (converge >= s->criterion) s->converged = 1;
  s->iteration = 1;
  if (s->converged) return method == SolveMethod::Seidel || drawnErrors(run) ? finalPass(run) : closing(run);
  const int32_t maxIter = maxIterOf(run);
  while (s->iteration <= maxIter) {
    if (method == SolveMethod::Newton) {
      if (modsolvobs_newton(run) != 0) return failurePath(run);
      if (!lineSearch(run)) return failurePath(run);
    } else if (method == SolveMethod::Jacobi) {
      for (int32_t i = 0; i < s->n; ++i) ownEquationStep(s, i);
      evaluate(run, 0, false);
    } else {
      evaluate(run, 0, false);
    }
    if (s->execStatus != 0 || ps->stop) return;
    if (s->criterion < 0 || s->missingResiduals) return failurePath(run);
    if (converge >= s->criterion) {
      s->converged = 1;
      ++s->iteration;
      return method == SolveMethod::Seidel || drawnErrors(run) ? finalPass(run) : closing(run);
    }
    s->converged = 0;
    ++s->iteration;
  }
  closing(run);
}

// What the observation pass reads after the solve.
void passOutcome(RunContext* run) {
  SolveState* s = run->solve;
  if (s->dert) {
    dertsolve_done(s->dert, s->execStatus == 0 && s->converged);
    // The next interval starts from this observation's solution when it
    // was solved dynamically (as a lag of it would read it), else from its
    // data: a STATIC observation, one before START=, and under FORECAST a
    // value held at its data (a missing one goes on from the solution).
    const bool dynamic = s->dynamicMode || (run->ds && run->ds->pass.dynamicFlag);
    s->dert->dynamic = dynamic && !s->forecastMode ? 1 : 0;
  }
  if (s->nested) return;
  // The observation's output group ends with its solve.
  closeGroup(s->obsGroup);
  if (s->replicate == 0) {
    // The observation's number as the solver's summaries and messages give
    // it (_OBS_: 1 at the first observation solved in the RANGE window or
    // BY group, the rows read for lags before it not counted).
    const int32_t obs = obsOf(run);
    if (s->firstObsNo < 0) s->firstObsNo = obs;
    s->lastObsNo = obs;
  }
  ++s->obsProcessed;
  if (s->execStatus == 0 && !s->converged) ++s->failures;
  if (s->execStatus != 0) ++s->obsEnded;
  if (!run->ds) return;
  PassState& p = run->ds->pass;
  p.status = s->execStatus;
  p.obsOk = s->execStatus == 0 && s->converged;
  if (!p.obsOk && s->execStatus == 0) p.failReported = s->failureCode;
  p.errorCount = s->execStatusBlock;
}

}  // namespace

// ------------------------------------------------------------ interface
void modsolvobs_iterate(RunContext* run, int32_t first) {
  if (!stateOf(run)) return;
  evaluate(run, first, false);
}

double modsolvobs_trial(RunContext* run) {
  SolveState* s = run->solve;
  {
    double* const* varValue = s->varValue;
    const double* work3 = s->work3;
    for (int32_t i = 0, n = s->n; i < n; ++i) *varValue[i] = work3[i];
  }
  const LineSearchCtl* ls = s->lineSearch;
  evaluate(run, 0, ls->count != 0);
  if (s->execStatus == 0 && !run->ps->stop && s->missingResiduals == 0) {
    s->largestStep = std::max(s->largestStep, ls->step);
    if (s->criterion >= 0) return s->criterion;
  }
  return kMaxDouble;
}

namespace {

// The residuals of the Newton step: those of rows taken out are 0 (fixed
// rows). true when every residual is usable; false with the note and the
// failure code otherwise.
bool newtonResiduals(RunContext* run, int32_t fixed) {
  SolveState* s = run->solve;
  const int32_t n = s->n;
  double* residual = s->residual;
  if (!fixed) {
    // The usual case: one test a residual, the diagnosis only on a failure.
    bool all = true;
    for (int32_t i = 0; i < n; ++i) all &= squarefinite(residual[i]);
    if (all) return true;
  }
  for (int32_t i = 0; i < n; ++i) {
    if (fixed && s->removedRows[i] == -1) {
      residual[i] = 0.0;
      continue;
    }
    const double r = residual[i];
    if (notfinite(r)) {
      if (spendBudget(s)) {
        const std::string eq = eqSymName(s, i);
        bothMsg(run, msg235::kResidualNotFiniteEquation, {MsgArg::S(eq.c_str()), MsgArg::S(eqVarName(s, i))});
        newtonFailNote(run);
      }
      s->failureCode = 1;
      return false;
    }
    if (std::fabs(r) > kUsableLimit) {
      if (spendBudget(s)) {
        const std::string eq = eqSymName(s, i);
        bothMsg(run, msg235::kResidualTooLargeEquation,
                {MsgArg::S(eqVarName(s, i)), MsgArg::S(eq.c_str()), MsgArg::D(r), MsgArg::D(kUsableLimit)});
        newtonFailNote(run);
      }
      s->failureCode = 10;
      return false;
    }
  }
  return true;
}

// The Jacobian values copied to the linear solver with the usual case
// first: nothing fixed and every derivative usable. *same: the values
// equal bit for bit the held factored ones (1), differ (0) or were not
// compared (-1). false when the copy stops at a value that cannot be used.
// When the cells are one array, the values also go to factoredJacobian as
// they are compared with it (*kept 1), for the factorization that follows
// when they differ (when they are the same, that wrote the same bits); a
// copy that stops part way leaves the factors held no longer known.
int32_t copyJacobianFast(SolveState* s, double* values, int32_t* same, int32_t* kept) {
  const double* const* cells = s->jacobianCells;
  if (!cells) return 0;   // a state made without the set-up: the checked copy
  const int32_t nnz = s->pattern.cells.count;
  const double* held = s->factorsHeld ? s->factoredJacobian : nullptr;
  uint64_t diff = 0;
  if (const double* v = s->jacobianValues) {
    // The cells are one array: read as such.
    double* keep = s->factoredJacobian;
    for (int32_t k = 0; k < nnz; ++k) {
      const double D = v[k];
      if (!squarefinite(D)) {
        if (keep) s->factorsHeld = 0;
        return 0;
      }
      values[k] = D;
      if (held) diff |= std::bit_cast<uint64_t>(D) ^ std::bit_cast<uint64_t>(held[k]);
      if (keep) keep[k] = D;
    }
    *same = held ? (diff == 0 ? 1 : 0) : -1;
    *kept = keep ? 1 : 0;
    return 1;
  }
  for (int32_t k = 0; k < nnz; ++k) {
    const double D = cells[k] ? *cells[k] : kMissing;
    if (!squarefinite(D)) return 0;
    values[k] = D;
    if (held) diff |= std::bit_cast<uint64_t>(D) ^ std::bit_cast<uint64_t>(held[k]);
  }
  *same = held ? (diff == 0 ? 1 : 0) : -1;
  return 1;
}

// The usual case of a model linear in the solve variables: the Jacobian
// equals bit for bit the values factored last. Those all passed the checks
// below (a value that cannot be used is never factored), so equal values
// need none: they are copied, and true says that the held factors stand.
// false at the first value that differs; the checked copy then starts over.
bool sameAsHeld(const SolveState* s, double* values) {
  const double* const* cells = s->jacobianCells;
  if (!cells) return false;
  const double* held = s->factoredJacobian;
  if (const double* v = s->jacobianValues) {
    const int32_t nnz = s->pattern.cells.count;
    for (int32_t k = 0; k < nnz; ++k) {
      const double D = v[k];
      values[k] = D;
      if (std::bit_cast<uint64_t>(D) != std::bit_cast<uint64_t>(held[k])) return false;
    }
    return true;
  }
  for (int32_t k = 0, nnz = s->pattern.cells.count; k < nnz; ++k) {
    if (!cells[k]) return false;
    const double D = *cells[k];
    values[k] = D;
    if (std::bit_cast<uint64_t>(D) != std::bit_cast<uint64_t>(held[k])) return false;
  }
  return true;
}

void zeroDirection(SolveState* s) {
  for (int32_t i = 0; i < s->n; ++i) s->direction[i] = 0.0;
}

}  // namespace

int32_t modsolvobs_newton(RunContext* run) {
  SolveState* s = run->solve;
  ProcState* ps = run->ps;
  const int32_t n = s->n;
  ++s->newtonSteps;
  // Every path that does not solve leaves the direction 0; a solve writes
  // each of its elements.
  int32_t fixed = 0;
  if (s->forecastMode) {
    std::fill(s->removedRows, s->removedRows + n, 0);
    std::fill(s->removedCols, s->removedCols + n, 0);
    for (int32_t i = 0; i < n; ++i) {
      if (!hasData(s, i)) continue;
      const int32_t j = s->varEquation ? s->varEquation[i] : i;
      if (j < 0) {
        zeroDirection(s);
        if (spendBudget(s)) {
          bothMsg(run, msg235::kForecastVariableWithoutEquation, {MsgArg::S(varName(s, i))});
          newtonFailNote(run);
        }
        if (run->ds) run->ds->pass.stopAfter = 1;
        s->solveFailed = 1;
        s->failureCode = 200;
        return 99;
      }
      s->removedCols[i] = -1;
      s->removedRows[j] = -1;
      ++fixed;
    }
    if (fixed == n) {
      zeroDirection(s);
      return 0;
    }
  }
  if (!newtonResiduals(run, fixed)) {
    zeroDirection(s);
    return 99;
  }
  LinSolver* ls = s->linSolver;
  const SparsePattern& p = s->pattern;
  const int32_t nnz = p.cells.count;
  int32_t badDerivatives = 0;
  // Any value that cannot be used, or a fixed row, sends the copy through
  // the checks below from the start.
  if (!fixed && s->factorsHeld && s->factoredJacobian && sameAsHeld(s, ls->values)) {
    ls->m.solve(ls, s->residual, s->direction);
    return 0;
  }
  int32_t same = -1, kept = 0;
  const bool copied = !fixed && copyJacobianFast(s, ls->values, &same, &kept);
  for (int32_t k = 0; !copied && k < nnz; ++k) {
    const int32_t row = p.rowIndex[k], col = p.colIndex[k];
    const SymbolRecord* d = p.cells.items[k];
    const double* cell = s->jacobianCells ? s->jacobianCells[k] : d ? d->value : nullptr;
    double D = cell ? *cell : kMissing;
    if (fixed && (s->removedRows[row] == -1 || s->removedCols[col] == -1)) {
      const int32_t own = s->varEquation ? s->varEquation[col] : col;
      D = row == own ? 1.0 : 0.0;
    }
    if (notfinite(D)) {
      // Never silent: a derivative taken as 0 changes the step.
      reportDerivative(run, d, badDerivatives);
      D = 0.0;
    } else if (std::fabs(D) > kUsableLimit) {
      zeroDirection(s);
      if (spendBudget(s)) {
        const std::string eq = row >= 0 && row < p.rows.count ? symName(p.rows.items[row]) : std::string();
        const std::string dn = symName(d);
        bothMsg(run, msg235::kDerivativeTooLargeEquation,
                {MsgArg::S(dn.c_str()), MsgArg::D(D), MsgArg::S(eq.c_str()), MsgArg::S(varName(s, col)),
                 MsgArg::D(kUsableLimit)});
        newtonFailNote(run);
      }
      s->failureCode = 10;
      s->solveFailed = 1;
      return 99;
    }
    ls->values[k] = D;
  }
  if (badDerivatives > kNotesPerKind)
    bothMsg(run, msg235::kFurtherDerivativesNotFinite,
            {MsgArg::I(badDerivatives - kNotesPerKind), MsgArg::I(obsOf(run)), MsgArg::I(s->iteration)});
  // The same Jacobian as the one factored last (a model linear in the
  // solve variables, or a derivative that did not move): its factors stand.
  if (s->factorsHeld && s->factoredJacobian) {
    if (same < 0) same = std::memcmp(s->factoredJacobian, ls->values, (size_t)nnz * sizeof(double)) == 0 ? 1 : 0;
    if (same) {
      ls->m.solve(ls, s->residual, s->direction);
      return 0;
    }
  }
  s->factorsHeld = 0;
  // The copy only saves work: without a pool or its memory every Jacobian
  // is factored, as it always may be.
  if (!s->factoredJacobian && nnz > 0 && s->head.pool)
    s->factoredJacobian = static_cast<double*>(qzPoolAlloc(s->head.pool, (size_t)nnz * sizeof(double), kPoolPlain));
  if (s->factoredJacobian && !kept) std::memcpy(s->factoredJacobian, ls->values, (size_t)nnz * sizeof(double));
  ls->m.load(ls, &s->pattern);
  const int32_t rc = ls->m.factor(ls);
  if (rc == kFactorOk) s->factorsHeld = s->factoredJacobian ? 1 : 0;
  if (rc == kFactorNoStorage) {
    zeroDirection(s);
    ps->stop = 1;
    s->solveFailed = 1;
    s->failureCode = 101;
    return 99;
  }
  if (rc == kFactorOk) {
    ls->m.solve(ls, s->residual, s->direction);
    return 0;
  }
  zeroDirection(s);
  if (spendBudget(s)) {
    bothMsg(run, msg235::kJacobianSingularObservation, {MsgArg::I(obsOf(run)), MsgArg::I(s->iteration)});
    if (obsOf(run) < 2 && s->iteration < 2) bothMsg(run, msg235::kJacobianSingularFirstObservation, {});
    else newtonFailNote(run);
  }
  s->failureCode = 201;
  s->solveFailed = 1;
  return 1;
}

void modsolvobs_failrpt(RunContext* run) {
  SolveState* s = run->solve;
  ProcState* ps = run->ps;
  s->converged = 0;
  if (s->noteBudget != 0) {
    ++s->failuresCounted;
    if (s->noteBudget == 1) {
      // The first failure the budget silences says so, so that the log
      // never hides that observations failed.
      if (!s->failuresSilenced++) logMsg(msg235::kSolveFailuresNotShown, {MsgArg::I(obsOf(run))});
      return;
    }
    --s->noteBudget;
  }
  const std::string method = methodText(run);
  if (s->failureCode == 0 && s->dert) dertsolve_failnote(s->dert);
  if (s->failureCode == 0) {
    if (s->missingResiduals == 0 || s->checkCount != 0) {
      if (replicatesOf(run))
        bothMsg(run, msg235::kSolveNotConvergedReplicate,
                {MsgArg::I(obsOf(run)), MsgArg::I(s->iteration), MsgArg::S(method.c_str()), MsgArg::D(convergeOf(run)),
                 MsgArg::I(s->replicate)});
      else
        bothMsg(run, msg235::kSolveNotConvergedObservation,
                {MsgArg::I(obsOf(run)), MsgArg::I(s->iteration), MsgArg::S(method.c_str()), MsgArg::D(convergeOf(run))});
    } else {
      ++s->failureCount;
      if (s->failureCount > kUnusableReports && !itDetailsOf(run) && !ps->stop && s->execStatusBlock == 0) return;
      const int32_t kind = passCannotGoOn(run) ? 1 : 2;
      if (s->execStatusBlock == 0)
        bothMsg(run, msg235::kSolveResidualsMissingObservation,
                {MsgArg::I(kind), MsgArg::I(obsOf(run)), MsgArg::S(method.c_str()), MsgArg::I(s->iteration)});
      else
        bothMsg(run, msg235::kSolveResidualsErrorsObservation,
                {MsgArg::I(kind), MsgArg::I(s->missingResiduals), MsgArg::I(obsOf(run)), MsgArg::S(method.c_str()),
                 MsgArg::I(s->iteration)});
    }
  }
  s->failureCode = 10;
  const bool lagsCarry = (s->dynamicMode || (run->ds && run->ds->pass.dynamicFlag)) && run->ds && run->ds->pass.lagFlag > 0;
  if (s->missingResiduals > 0 && s->checkCount == 0 && !ps->stop && s->execStatusBlock == 0 && !lagsCarry) return;
  if (ps->print.noPrint) return;
  if (s->printVectors) noteMsg(run, msg235::kProgramStateFollows, {});
  obsSummary(run);
  if (!itDetailsOf(run)) {
    if (s->missingResiduals < s->n) {
      if (s->printVectors) putVector(run, "ErrorValues", msg235::kResidualVectorLabel, s->residual, s->eqVarNames);
      else noteMsg(run, msg235::kResidualVectorNotPrinted, {});
    } else {
      noteMsg(run, msg235::kNoResidualUsable, {});
    }
  }
  if (!itPrintOf(run)) {
    // The variables the program's state would list (those it reads or
    // assigns, not its own); past the limit only the first of them and
    // their count are given.
    int64_t vars = 0;
    std::string first;
    const int32_t limit = noteLimitOf(run);
    for (SymbolRecord* v = qzSymFirst(run->program); v; v = v->next) {
      if (v->kind != 'v' || !(symFlagA(v) & (kSymAReferenced | kSymAAssigned))) continue;
      if ((symFlagB(v) & kSymBCompiler) || (symFlagA(v) & kSymACreated)) continue;
      if (++vars > kStateValuesShown) continue;
      char value[40] = ".";
      if (v->type == 'n' && v->value && !notfinite(*v->value)) std::snprintf(value, sizeof value, "%.12g", *v->value);
      first += (first.empty() ? "" : " ") + std::string(v->name, v->nameLen) + "=" + (v->type == 'n' ? value : "");
    }
    if (vars > limit && (!ps->print.printDetails || vars > kDetailVectorLimit) && !ps->print.debugDeriv) {
      noteMsg(run, msg235::kProgramDumpOmitted, {MsgArg::I(vars)});
      qzLogPrintf(MsgSeverity::Note, "The program's first %d of %lld variables at the failure: %s.",
                  (int)std::min<int64_t>(vars, kStateValuesShown), (long long)vars, first.c_str());
      return;
    }
  }
  if (!passnote_elsewhere()) qzExecErrorDump(ps->print.debugProgram || itDetailsOf(run) ? 1 : 0, run->program);
}

void modsolvobs_solve(RunContext* run, int32_t nested) {
  SolveState* s = stateOf(run);
  if (!s || !run->ps || s->n <= 0) return;
  ProcState* ps = run->ps;
  const SolveMethodDef& method = methodOf(run);
  s->nested = nested;
  s->finalPass = 0;
  s->criterion = kMaxDouble;
  ps->spec.seidel = method.id == SolveMethod::Seidel ? 1.0 : 0.0;
  s->iteration = 0;
  s->failureCode = 0;
  s->execStatus = 0;
  s->execStatusBlock = 0;
  s->missingResiduals = 0;
  s->worstEquation = -1;
  s->checkCount = 0;
  s->errorFailed = 0;
  if (double* eqError = s->eqError)
    for (int32_t e = 0, n = s->n; e < n; ++e) eqError[e] = kMissing;
  if (method.id == SolveMethod::Newton && s->lineSearch) {
    s->lineSearch->step = 1.0;
    s->lineSearch->limit = maxSubIterOf(run);
    s->lineSearch->method = 0;
  }
  const int32_t limit = noteLimitOf(run);
  s->printVectors = itPrintOf(run) || itDetailsOf(run) || s->n <= limit || ps->print.debugDeriv ||
                    (ps->print.printDetails && s->n <= kDetailVectorLimit);
  if ((itPrintOf(run) || itDetailsOf(run)) && nested == 0)
    s->obsGroup = openGroup(run, "SimObs", qzStringFromMsgFmt(kDomain, msg235::kSolveObservationGroupLabel, {MsgArg::I(obsOf(run))}));
  if (s->dert) {
    // Before the start vector overwrites the states' data values. Whether
    // the interval starts from the previous observation's solution or its
    // data was set when that observation ended (passOutcome).
    s->dert->shocks = drawnErrors(run) ? 1 : 0;
    if (dertinit(s->dert) != 0) {
      logMsg(msg235::kDifferentialInitialisationFailed, {MsgArg::D(s->dert->tInit)});
      ps->stop = 1;
      s->converged = 0;
      return passOutcome(run);
    }
  }
  startVector(run);
  s->converged = 0;
  evaluate(run, 1, false);
  // A DELETE, STOP, ABORT or failed execution is the observation pass's to
  // report (with the statement that ended the program), not a failure to
  // converge.
  if (s->execStatus != 0) return passOutcome(run);
  if (ps->stop) return passOutcome(run);
  if (method.onePass) {
    // One execution of the program at the start values: each variable takes
    // its prediction from that execution (its equation solved alone, the
    // other variables at their start values), whatever the order of the
    // equations.
    if (s->errorFailed) {
      // An error that cannot be added fails the observation.
      failurePath(run);
      return passOutcome(run);
    }
    for (int32_t i = 0; i < s->n; ++i) ownEquationStep(s, i);
    for (int32_t i = 0; i < s->n; ++i) s->solution[i] = *s->varValue[i];
    s->converged = 1;
    bookkeeping(run);
    return passOutcome(run);
  }
  if (method.boundedAlgorithm != 0) {
    // The bounded methods hand the observation to the math-programming
    // solver (orsolve.cpp); without its bridge nothing is solved.
    if (!s->orBridge || !orresults(run)) {
      s->solveFailed = 1;
      if (s->execStatus != 0) return passOutcome(run);
      failurePath(run);
      return passOutcome(run);
    }
    bookkeeping(run);
    return passOutcome(run);
  }
  if (method.id == SolveMethod::Newton && (!s->linSolver || !s->lineSearch)) {
    // The setup builds the Newton path; without it nothing can be solved.
    s->solveFailed = 1;
    failurePath(run);
    return passOutcome(run);
  }
  iterateObservation(run);
  passOutcome(run);
}
