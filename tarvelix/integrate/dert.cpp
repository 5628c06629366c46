// Differential equations of a FIT: the record and the per-observation
// driver (the stiff integrator is in odeint.cpp).
#include "tarvelix/integrate/dert.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/msg.h"
#include "host/print.h"
#include "host/output.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/linalg/lu.h"
#include "tarvelix/optim/linesearch.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
constexpr double kTinyNormal = 2.2250738585072014e-308;

bool missing(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return ((b >> 48) & 0x7FF0) == 0x7FF0;
}

}  // namespace

// ------------------------------------------------------- model evaluation
namespace {

int32_t execModel(DertRecord* d, int32_t* errors) {
  int32_t e = 0;
  const int rc = qzExec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, errors ? errors : &e, 0, d->run->program);
  return rc;
}

}  // namespace

// The program once at the current states and inputs.
int32_t dert_evaluate(DertRecord* d) { return execModel(d, nullptr); }

namespace {

// The program's state cells from a block vector of the integrator.
void putState(DertRecord* d, double t, const double* z, int32_t blocks) {
  *d->timeVar->value = t;
  for (int32_t i = 0; i < d->nd; ++i) *d->stateValue[i] = z[i];
  for (int32_t k = 1; k < blocks; ++k)
    for (int32_t i = 0; i < d->nd; ++i) {
      double* cell = d->sensValue[(int64_t)(k - 1) * d->nd + i];
      if (cell) *cell = z[(int64_t)k * d->nd + i];
    }
}

// The algebraic variables' cells (and their sensitivities' cells) from
// the integrator's algebraic components, blocks scaled like the states'.
void putAlgebraic(DertRecord* d, const OdeState* s) {
  const int32_t na = d->na;
  for (int32_t j = 0; j < na; ++j) *d->algVarValue[j] = s->algValue[j] * d->blockScale[0];
  for (int32_t k = 1; k < s->blocks; ++k)
    for (int32_t j = 0; j < na; ++j)
      if (double* cell = d->algSensValue[(int64_t)(k - 1) * na + j])
        *cell = s->algValue[(int64_t)k * na + j] * d->blockScale[k];
}

// Between the record's block vectors and the integrator's, block k scaled
// by blockScale[k].
void pack(const DertRecord* d, const double* y, double* z, int32_t blocks) {
  for (int32_t k = 0; k < blocks; ++k)
    for (int32_t i = 0; i < d->nd; ++i) z[(int64_t)k * d->nd + i] = y[(int64_t)k * d->nd + i] / d->blockScale[k];
}

void unpack(const DertRecord* d, const double* z, double* y, int32_t blocks) {
  for (int32_t k = 0; k < blocks; ++k)
    for (int32_t i = 0; i < d->nd; ++i) y[(int64_t)k * d->nd + i] = z[(int64_t)k * d->nd + i] * d->blockScale[k];
}

double blockNorm(const double* v, int32_t n) {
  double s = 0;
  for (int32_t i = 0; i < n; ++i) s += v[i] * v[i];
  return std::sqrt(s);
}

// Every fifth evaluation while sensitivities are integrated: a block whose
// size (values plus a step of derivatives) has left [0.01, 1e10] times its
// scale takes that size as its new scale, so the error control weighs
// every block alike; status 5 asks the driver to restart the interval.
void rescale(OdeState* s, DertRecord* d) {
  const int32_t nd = d->nd;
  for (int32_t k = 0; k < s->blocks; ++k) {
    double* y = d->yEval + (int64_t)k * nd;
    double* f = d->f + (int64_t)k * nd;
    for (int32_t i = 0; i < nd; ++i) {
      if (std::fabs(y[i]) < kTinyNormal) y[i] = 0.0;
      if (std::fabs(f[i]) < kTinyNormal) f[i] = 0.0;
    }
    const double norm = blockNorm(y, nd) + s->h * blockNorm(f, nd);
    double& scale = d->blockScale[k];
    if (norm == 0 || (norm <= 1e10 * scale && norm >= 0.01 * scale)) continue;
    if (k > 0 && norm < kUnitRoundoff * d->blockScale[0] / d->errTol) continue;
    scale = std::max(std::min(norm, kCbrtMaxDouble), kCbrtMinNormalX1000);
    s->status = 5;
    if (d->run->ps->print.debugProgram) qzLinePrintf("Rescaling - abslte = %g Norm = %g", d->absErr, norm);
  }
}

void putInputs(DertRecord* d, double t);

// Whether the integrator asks for the derivatives at the point where the
// series start took them (SOLVE, without sensitivities): the start time,
// the same states and algebraic values.
bool atSeriesStart(const DertRecord* d, const OdeState* s, double t) {
  if (!d->solveMode || !d->fStartValid || s->blocks != 1 || t != d->tInit) return false;
  for (int32_t i = 0; i < d->nd; ++i)
    if (d->yEval[i] != d->fStartAt[i]) return false;
  for (int32_t j = 0; j < d->na; ++j)
    if (s->algValue[j] * d->blockScale[0] != d->fStartAt[d->nd + j]) return false;
  return true;
}

void odeDeriv(OdeState* s, double t, const double* z, double* out) {
  auto* d = static_cast<DertRecord*>(s->owner);
  ++s->derivEvals;
  const int32_t nd = d->nd;
  unpack(d, z, d->yEval, s->blocks);
  if (atSeriesStart(d, s, t)) {
    // The derivatives the series start recorded at this very point.
    for (int32_t i = 0; i < nd; ++i) out[i] = d->fStart[i] / d->blockScale[0];
    for (int32_t j = 0; j < d->na; ++j) s->algResid[j] = d->fStart[nd + j] / d->blockScale[0];
    std::memcpy(d->f, d->fStart, sizeof(double) * (size_t)nd);
    return;
  }
  putState(d, t, d->yEval, s->blocks);
  putAlgebraic(d, s);
  putInputs(d, t);
  if (dert_evaluate(d) != 0) {
    s->status = 4;
    return;
  }
  // The implicit equations' residuals, R = -LHS (so R = y - g for y = g).
  for (int32_t j = 0; j < d->na; ++j) {
    const double v = *d->algLhsValue[j];
    if (missing(v) || std::fabs(v) > kSqrtMaxDouble) {
      s->status = 4;
      return;
    }
    s->algResid[j] = -v / d->blockScale[0];
  }
  // The sensitivities' residuals: the implicit equation's total derivative
  // by the block's parameter, negated like the equation's own. It is linear
  // in the sensitivities with the equation's own Jacobian, so the block
  // shares the iteration matrix.
  for (int32_t k = 1; k < s->blocks; ++k)
    for (int32_t j = 0; j < d->na; ++j) {
      const double* cell = d->algSensDeriv[(int64_t)(k - 1) * d->na + j];
      const double v = cell ? *cell : 0.0;
      if (missing(v) || std::fabs(v) > kSqrtMaxDouble) {
        s->status = 4;
        return;
      }
      s->algResid[(int64_t)k * d->na + j] = -v / d->blockScale[k];
    }
  double* f = d->f;
  for (int32_t i = 0; i < nd; ++i) f[i] = *d->derivValue[i];
  for (int32_t k = 1; k < s->blocks; ++k)
    for (int32_t i = 0; i < nd; ++i) {
      const double* cell = d->sensDeriv[(int64_t)(k - 1) * nd + i];
      f[(int64_t)k * nd + i] = cell ? *cell : 0.0;
    }
  for (int32_t i = 0; i < s->n; ++i)
    if (missing(f[i]) || std::fabs(f[i]) > kSqrtMaxDouble) {
      s->status = 4;
      return;
    }
  pack(d, f, out, s->blocks);
  if (d->sensOn && s->derivEvals % 5 == 0) rescale(s, d);
  // Derivatives that read each other take the values of the previous
  // evaluation: a second evaluation at the same point shows whether that
  // matters. Once per record; the integration goes on.
  if (d->cyclic) {
    d->cyclic = 0;
    if (execModel(d, nullptr) == 0)
      for (int32_t i = 0; i < d->nd; ++i)
        if (!(std::fabs(*d->derivValue[i] - f[i]) <= kUnitRoundoff)) {
          qzMsgPut(kDomain, msg235::kDerivativesDifferentialEquationsDefinedCyclically, {}, MsgSeverity::Warning);
          break;
        }
  }
}

// The derivative cells hold the values of the last evaluation, which the
// integrator made at (t, y). A missing derivative counts as 0. A derivative
// beyond the square root of the largest double would swamp the iteration
// matrix: the matrix of the previous call is kept, and under DEBUG a line
// says so.
void odeJacobian(OdeState* s, double t, const double*, double* J) {
  auto* d = static_cast<DertRecord*>(s->owner);
  const int32_t nb = d->nb, nd = d->nd;
  const int64_t cells = (int64_t)nb * nb;
  for (int64_t k = 0; k < cells; ++k) {
    const double* cell = d->jacValue[k];
    const double v = cell ? *cell : 0.0;
    if (!missing(v) && std::fabs(v) > kSqrtMaxDouble) {
      if (d->run->ps->print.debugProgram) {
        const int64_t r = k / nb, c = k % nb;
        const SymbolRecord* row = r < nd ? d->dertSyms.items[r] : d->algLhs.items[r - nd];
        const SymbolRecord* col = c < nd ? d->stateVars.items[c] : d->algSolved.items[c - nd];
        qzLinePrintf("The derivative of %s by %s is too extreme (%g) at time %g: the previous Jacobian is kept",
                     row->name, col->name, v, t);
      }
      if (d->jacLast) std::memcpy(J, d->jacLast, sizeof(double) * (size_t)cells);
      return;
    }
    // The rows of the implicit equations are those of R = -LHS.
    const double x = missing(v) ? 0.0 : v;
    J[k] = k / nb < nd ? x : -x;
  }
  if (d->jacLast) std::memcpy(d->jacLast, J, sizeof(double) * (size_t)cells);
}

MsgArg nameArg(const SymbolRecord* s) { return MsgArg::N(s->name, s->nameLen); }

bool isDataVar(const SymbolRecord* s) { return s->column > 0; }

// The host's name of the sensitivity of state y by parameter p.
std::string sensName(const SymbolRecord* y, const SymbolRecord* p) {
  return "@" + std::string(y->name) + "/@" + p->name;
}

template <class F>
void forEachDep(ProgramHandle* prog, SymbolRecord* s, int list, F&& f) {
  ProgramDeps* deps = prog ? prog->deps : nullptr;
  if (!qzDepListHas(deps, s, list, 1, 0)) return;
  for (SymbolRecord* e = qzDepListNext(deps, s, nullptr, list, 1); e; e = qzDepListNext(deps, s, e, list, 1)) f(e);
}

bool inList(const SymbolList& l, const SymbolRecord* s) {
  return std::find(l.items, l.items + l.count, s) != l.items + l.count;
}

// The variables the derivatives use that the program computes from the
// states (directly or through another such variable): assigned, neither a
// state, a derivative symbol, a parameter nor the procedure's own.
void collectAlgebraic(DertRecord* d, ProgramHandle* prog) {
  auto collected = [&](SymbolRecord* e) { return inList(d->stateVars, e) || inList(d->algVars, e); };
  auto candidate = [&](SymbolRecord* p) {
    if (p->kind != 'v' || p->cls == kSymParameter || collected(p) || inList(d->dertSyms, p) || p == d->timeVar) return false;
    if (!(symFlagA(p) & kSymAAssigned) || (symFlagA(p) & kSymACreated)) return false;
    bool fromState = false;
    for (int list : {kDepDirect, kDepIndirect})
      forEachDep(prog, p, list, [&](SymbolRecord* e) { fromState = fromState || inList(d->stateVars, e); });
    return fromState;
  };
  for (int32_t i = 0; i < d->nd; ++i)
    for (int list : {kDepDirect, kDepIndirect})
      forEachDep(prog, d->dertSyms.items[i], list, [&](SymbolRecord* p) {
        if (candidate(p)) qzSymListAddUnique(&d->algVars, p, prog);
      });
}

// The variables held on implicit equations: each has an equation y = g
// (whose implicit form LHS.y the compiler made), is read by a derivative
// (directly or through computed variables) and has an equation that reads a
// state or a variable collected before it. Each joins algVars too.
void collectImplicit(DertRecord* d, ProgramHandle* prog) {
  std::vector<std::pair<SymbolRecord*, SymbolRecord*>> cands;
  auto consider = [&](SymbolRecord* p) {
    if (p->kind != 'v' || p->type != 'n' || p->cls == kSymParameter || p == d->timeVar) return;
    if (inList(d->stateVars, p) || inList(d->dertSyms, p) || std::memchr(p->name, '.', (size_t)p->nameLen)) return;
    for (const auto& c : cands)
      if (c.first == p) return;
    SymbolRecord* lhs = qzSymFindPrefixed("LHS.", 4, p->name, p->nameLen, prog);
    if (lhs && (symFlagA(lhs) & kSymAAssigned)) cands.emplace_back(p, lhs);
  };
  for (int32_t i = 0; i < d->nd; ++i)
    for (int list : {kDepDirect, kDepIndirect}) forEachDep(prog, d->dertSyms.items[i], list, consider);
  for (bool grew = true; grew;) {
    grew = false;
    for (auto& [p, lhs] : cands) {
      if (inList(d->algSolved, p)) continue;
      bool fromState = false;
      for (int list : {kDepDirect, kDepIndirect})
        forEachDep(prog, lhs, list, [&](SymbolRecord* e) {
          fromState = fromState || (e != p && (inList(d->stateVars, e) || inList(d->algSolved, e)));
        });
      if (!fromState) continue;
      qzSymListAdd(&d->algSolved, p, prog);
      qzSymListAdd(&d->algLhs, lhs, prog);
      qzSymListAddUnique(&d->algVars, p, prog);
      symFlagB(lhs) |= kSymBDertEquation;
      grew = true;
    }
  }
}

// Whether the statement of derivative symbol a reads b, directly or through
// variables the program computes on the way. No path passes a state: the
// integration sets it before every evaluation.
bool reads(DertRecord* d, ProgramHandle* prog, SymbolRecord* a, SymbolRecord* b) {
  std::vector<SymbolRecord*> seen{a}, work{a};
  while (!work.empty()) {
    SymbolRecord* s = work.back();
    work.pop_back();
    bool found = false;
    forEachDep(prog, s, kDepDirect, [&](SymbolRecord* e) {
      if (e == b) found = true;
      if (found || inList(d->stateVars, e) || std::find(seen.begin(), seen.end(), e) != seen.end()) return;
      seen.push_back(e);
      work.push_back(e);
    });
    if (found) return true;
  }
  return false;
}

// The data variables the derivatives read, other than the states and the
// time: inputs that change between observations.
// In a simulation the solve variables that are not states are inputs as
// well: each moves linearly from its solution at the previous observation
// to its value at the current one.
void collectInputs(DertRecord* d, ProgramHandle* prog, const SymbolList* extraVars) {
  qzSymListInit(&d->exogVars, 4, prog);
  auto input = [&](SymbolRecord* e) {
    const bool source = isDataVar(e) || (extraVars && inList(*extraVars, e));
    return e->kind == 'v' && e->type == 'n' && source && e->cls != kSymParameter && e != d->timeVar &&
           !inList(d->stateVars, e) && !inList(d->algVars, e) && !inList(d->dertSyms, e);
  };
  auto collect = [&](SymbolRecord* from) {
    for (int list : {kDepDirect, kDepIndirect})
      forEachDep(prog, from, list, [&](SymbolRecord* e) {
        if (input(e)) qzSymListAddUnique(&d->exogVars, e, prog);
      });
  };
  for (int32_t i = 0; i < d->nd; ++i) collect(d->dertSyms.items[i]);
  // The implicit equations read inputs of their own.
  for (int32_t j = 0; j < d->algLhs.count; ++j) collect(d->algLhs.items[j]);
}

// The inputs at time t of the interval [tStart, tEnd]: its end values near
// its end, its start values near its start, linear in between (missing when
// either end is).
void putInputs(DertRecord* d, double t) {
  const double t0 = d->tStart, t1 = d->tEnd, hMin = d->ode.hMin;
  const double w = t1 != t0 ? 1.0 / (t1 - t0) : 1.0;
  for (int32_t k = 0; k < d->nx; ++k) {
    const double a = d->exogStart[k], b = d->exogEnd[k];
    double v;
    if (t > t1 - hMin) v = b;
    else if (t < t0 + hMin) v = a;
    else v = missing(a) || missing(b) ? kMissing : (a * (t1 - t) + b * (t - t0)) * w;
    *d->exogVars.items[k]->value = v;
  }
}

// Two derivative symbols each of which reads the other.
bool usesEachOther(DertRecord* d, ProgramHandle* prog) {
  for (int32_t i = 0; i < d->nd; ++i)
    for (int32_t j = i + 1; j < d->nd; ++j) {
      SymbolRecord *a = d->dertSyms.items[i], *b = d->dertSyms.items[j];
      if (reads(d, prog, a, b) && reads(d, prog, b, a)) return true;
    }
  return false;
}

}  // namespace

// ------------------------------------------------------------ the record
DertRecord* moddert_create(RunContext* run, HostPool* pool) {
  ProgramHandle* prog = run->program;
  ProcState* ps = run->ps;
  SymbolList D{};
  if (qzSymListInit(&D, 10, prog) != 0) return nullptr;
  qzCodeBlockInit(&D, 19, prog);
  // Only derivative symbols that name their state count.
  for (int32_t i = 0; i < D.count;) {
    SymbolRecord* s = D.items[i];
    if (s->info && s->info->target && s->info->target->kind == 'v') {
      ++i;
      continue;
    }
    for (int32_t k = i + 1; k < D.count; ++k) D.items[k - 1] = D.items[k];
    --D.count;
  }
  if (D.count == 0) {
    qzSymListFree(&D);
    return nullptr;
  }
  auto* d = static_cast<DertRecord*>(modmem_poolalloc(pool, sizeof(DertRecord), run));
  if (!d || ps->stop) {
    qzSymListFree(&D);
    return nullptr;
  }
  d->run = run;
  d->dertSyms = D;
  d->nd = D.count;
  qzSymListInit(&d->stateVars, d->nd, prog);
  qzSymListInit(&d->algVars, 1, prog);
  for (int32_t i = 0; i < d->nd; ++i) {
    SymbolRecord* y = D.items[i]->info->target;
    qzSymListAdd(&d->stateVars, y, prog);
    qzSymClassSet(y, kSymVariable, y->subclass, prog);
  }
  // The time variable: the one named, which the data must hold, else TIME.
  SymbolRecord* tv = ps->print.timeSymbol;
  if (tv) {
    if (!isDataVar(tv)) {
      qzMsgPut(kDomain, msg235::kTimeVariableNotVariableInput, {nameArg(tv)}, MsgSeverity::Error);
      ps->stop = 1;
      return nullptr;
    }
  } else {
    tv = qzSymFind("TIME", 4, prog);
    if (!tv) tv = qzSymCreate("TIME", 4, 'v', 'n', prog);
  }
  if (!tv) {
    ps->stop = 1;
    return nullptr;
  }
  // A state or an estimated quantity cannot be the clock.
  if (tv->cls == kSymParameter || (symFlagA(tv) & kSymAAssigned) ||
      std::find(d->stateVars.items, d->stateVars.items + d->nd, tv) != d->stateVars.items + d->nd) {
    qzMsgPut(kDomain, msg235::kVariableCannotTimeVariableDifferential, {nameArg(tv)}, MsgSeverity::Error);
    ps->stop = 1;
    return nullptr;
  }
  d->timeVar = tv;
  // INITIAL= pairs of states. A data variable's start comes from the data
  // unless the integration is dynamic.
  const int64_t nd = d->nd;
  d->initSym = static_cast<SymbolRecord**>(modmem_poolalloc(pool, 8 * nd, run));
  if (!d->initSym) return nullptr;
  SymbolList& pairs = run->opts->initList;
  SymbolList E{};
  qzSymListInit(&E, 4, prog);
  for (int32_t i = 0; i + 1 < pairs.count;) {
    SymbolRecord* v = pairs.items[i];
    int32_t idx = -1;
    for (int32_t k = 0; k < d->nd; ++k)
      if (d->stateVars.items[k] == v) idx = k;
    const bool dropData = idx >= 0 && isDataVar(v) && !ps->print.dynamicMode;
    if (idx < 0 || dropData) {
      if (dropData) qzMsgPut(kDomain, msg235::kInitialValueIgnoredVariableRead, {nameArg(v)}, MsgSeverity::Warning);
      // Dropping moves the later pairs up; they are examined in turn.
      for (int32_t k = i + 2; k < pairs.count; ++k) pairs.items[k - 2] = pairs.items[k];
      pairs.count -= 2;
      continue;
    }
    d->initSym[idx] = pairs.items[i + 1];
    qzSymListAdd(&E, d->dertSyms.items[idx], prog);
    qzSymListAdd(&E, pairs.items[i + 1], prog);
    i += 2;
  }
  if (E.count > 0) qzSymListTrim(&E, nullptr, prog);
  qzSymListFree(&E);
  collectAlgebraic(d, prog);
  d->cyclic = usesEachOther(d, prog) ? 1 : 0;
  return d;
}

int32_t moddert_consistentsolver(RunContext* run, HostPool* pool, DertRecord* d) {
  ProcState* ps = run->ps;
  LinSolver* ls = modlinsol_create(pool, (int32_t)d->na, 0);
  if (!ls) {
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage, {}, MsgSeverity::Error);
    ps->stop = 1;
    return 1;
  }
  ls->program = run->program;
  ls->option1 = ps->print.printDetails;
  ls->option2 = ps->print.debugProgram;
  ls->singularTol = ps->print.singular;
  d->linSolver = ls;
  if (ls->m.analyse(ls, &d->algPattern) != 0 || ps->stop) {
    ps->stop = 1;
    return 1;
  }
  return 0;
}

namespace {

// The estimated parameters that move the states: those by which the host
// made a sensitivity of a state or of an algebraic variable.
void movingParams(DertRecord* d, const SymbolList& est, ProgramHandle* prog) {
  qzSymListInit(&d->params, est.count > 0 ? est.count : 1, prog);
  for (int32_t j = 0; j < est.count; ++j) {
    bool moves = false;
    for (int32_t i = 0; i < d->nd && !moves; ++i) {
      moves = qzSymLookupAt(sensName(d->stateVars.items[i], est.items[j]).c_str(), prog) != nullptr;
    }
    for (int32_t i = 0; i < d->algSolved.count && !moves; ++i)
      moves = qzSymLookupAt(sensName(d->algSolved.items[i], est.items[j]).c_str(), prog) != nullptr;
    if (moves) qzSymListAdd(&d->params, est.items[j], prog);
  }
}

// The integrator's cells and work areas from the pool; the stop flag says
// when one cannot be had.
void allocWork(RunContext* run, HostPool* pool, DertRecord* d) {
  const int64_t nd = d->nd, nb = d->nb, np = d->np, cells = nd * np, full = d->fullSize;
  auto ptrs = [&](int64_t n) { return static_cast<double**>(modmem_poolalloc(pool, 8 * std::max<int64_t>(n, 1), run)); };
  auto dbls = [&](int64_t n) { return static_cast<double*>(modmem_poolalloc(pool, 8 * std::max<int64_t>(n, 1), run)); };
  d->stateValue = ptrs(nd);
  d->derivValue = ptrs(nd);
  d->actualValue = ptrs(nd);
  d->sensValue = ptrs(cells);
  d->sensDeriv = ptrs(cells);
  d->jacValue = ptrs(nb * nb);
  d->jacLast = dbls(nb * nb);
  const int64_t na = d->na;
  d->algVarValue = ptrs(na);
  d->algLhsValue = ptrs(na);
  d->algIsSolveVar = static_cast<int32_t*>(modmem_poolalloc(pool, 4 * std::max<int64_t>(na, 1), run));
  d->algY = dbls(na * (np + 1));
  d->algYStart = dbls(na * (np + 1));
  d->algSensValue = ptrs(na * np);
  d->algSensDeriv = ptrs(na * np);
  d->algObserved = dbls(na);
  d->algKeep = dbls(na);
  d->newtonStep = dbls(na);
  d->yBase = dbls(na);
  d->lineSearch = static_cast<LineSearchCtl*>(modmem_poolalloc(pool, sizeof(LineSearchCtl), run));
  d->fStart = dbls(nb);
  d->fStartAt = dbls(nb);
  d->obsNow = dbls(nd);
  d->initSensCells = static_cast<int32_t*>(modmem_poolalloc(pool, 4 * std::max<int64_t>(cells, 1), run));
  d->y = dbls(full);
  d->yStart = dbls(full);
  d->yOut = dbls(full);
  d->yData = dbls(2 * nd);   // SOLVE keeps the solver's iterate of the states behind the data values
  d->odeWeights = dbls(full);
  d->odeY = dbls(full);
  d->yEval = dbls(full);
  d->f = dbls(full);
  d->blockScale = dbls(np + 1);
  d->work = dbls(odeint_worksize((int32_t)full, (int32_t)nb));
  d->pivots = static_cast<int32_t*>(modmem_poolalloc(pool, 4 * nb, run));
  d->odeHist = dbls(32 * full);
  d->odeYdot = dbls(4 * full);
  d->algValue = dbls(na * (np + 1));
  d->algResid = dbls(na * (np + 1));
  d->blockWork = dbls(nb);
}

// The value cells of the states, their derivatives and data, the algebraic
// variables and the sensitivities.
void bindCells(DertRecord* d, ProgramHandle* prog, const SymbolList* extraVars) {
  const int64_t nd = d->nd, na = d->na, np = d->np;
  for (int64_t i = 0; i < nd; ++i) {
    SymbolRecord* y = d->stateVars.items[i];
    d->stateValue[i] = y->value;
    d->derivValue[i] = d->dertSyms.items[i]->value;
    if (SymbolRecord* a = qzSymFindPrefixed("ACTUAL.", 7, y->name, y->nameLen, prog)) d->actualValue[i] = a->value;
  }
  for (int64_t j = 0; j < na; ++j) {
    d->algVarValue[j] = d->algSolved.items[j]->value;
    if (d->algActual) {
      SymbolRecord* z = d->algSolved.items[j];
      auto cell = [&](const char* prefix, int32_t len) {
        SymbolRecord* s = qzSymFindPrefixed(prefix, len, z->name, z->nameLen, prog);
        return s ? s->value : nullptr;
      };
      d->algActual[j] = cell("ACTUAL.", 7);
      d->algPredCell[j] = cell("PRED.", 5);
      d->algResidCell[j] = cell("RESID.", 6);
    }
    d->algLhsValue[j] = d->algLhs.items[j]->value;
    d->algIsSolveVar[j] = extraVars && inList(*extraVars, d->algSolved.items[j]) ? 1 : 0;
  }
  for (int64_t j = 0; j < np; ++j) {
    for (int64_t i = 0; i < nd; ++i) {
      if (SymbolRecord* s = qzSymLookupAt(sensName(d->stateVars.items[i], d->params.items[j]).c_str(), prog))
        d->sensValue[j * nd + i] = s->value;
    }
    for (int64_t i = 0; i < na; ++i)
      if (SymbolRecord* s = qzSymLookupAt(sensName(d->algSolved.items[i], d->params.items[j]).c_str(), prog))
        d->algSensValue[j * na + i] = s->value;
  }
}

// The pattern's cells: by a state, the Jacobian; by a parameter, the
// derivative of the sensitivity; and the sensitivities that start at 1.
void bindPattern(DertRecord* d, const SparsePattern& pat, const SymbolList& cols) {
  const int64_t nd = d->nd, nb = d->nb, na = d->na, np = d->np;
  for (int32_t k = 0; k < pat.cells.count; ++k) {
    const int32_t r = pat.rowIndex[k], c = pat.colIndex[k];
    // Every cell stays inside the grids: a row or column the request did
    // not ask for is no entry of them.
    if (r < 0 || r >= nb || c < 0 || c >= cols.count) continue;
    double* cell = pat.cells.items[k]->value;
    if (c < nb) {
      d->jacValue[(int64_t)r * nb + c] = cell;
      continue;
    }
    // An implicit equation's derivative by a parameter holds its
    // sensitivities' equation.
    SymbolRecord* p = cols.items[c];
    for (int64_t j = 0; j < np; ++j) {
      if (d->params.items[j] != p) continue;
      if (r < nd) d->sensDeriv[j * nd + r] = cell;
      else d->algSensDeriv[j * na + (r - nd)] = cell;
    }
  }
  // A state started from a parameter has sensitivity 1 by it at the start.
  for (int64_t i = 0; i < nd; ++i) {
    SymbolRecord* v = d->initSym[i];
    if (!v || v->kind == 'l') continue;
    for (int64_t j = 0; j < np; ++j)
      if (d->params.items[j] == v) d->initSensCells[d->initSensCount++] = (int32_t)(j * nd + i);
  }
}

}  // namespace

int32_t moddert_bind(RunContext* run, HostPool* pool, SymbolList* extraVars, int32_t, DertRecord* d,
                     const SymbolList* sensParms) {
  if (!d) return 0;
  ProgramHandle* prog = run->program;
  ProcState* ps = run->ps;
  const int64_t nd = d->nd;
  // The parameters the sensitivities are taken by: the estimated ones. A
  // simulation (extraVars, its solve variables) takes none.
  static const SymbolList kNone{};
  const SymbolList& est = extraVars || !sensParms ? kNone : *sensParms;
  // The variables held on implicit equations are integrated with the
  // states.
  qzSymListInit(&d->algSolved, 1, prog);
  qzSymListInit(&d->algLhs, 1, prog);
  collectImplicit(d, prog);
  d->na = d->algSolved.count;
  d->nb = d->nd + d->na;
  const int64_t nb = d->nb;
  SymbolList rows{}, cols{};
  qzSymListInit(&rows, (int32_t)nb, prog);
  qzSymListAppendList(&rows, &d->dertSyms, prog);
  qzSymListAppendList(&rows, &d->algLhs, prog);
  qzSymListInit(&cols, (int32_t)(nb + est.count), prog);
  qzSymListAppendList(&cols, &d->stateVars, prog);
  qzSymListAppendList(&cols, &d->algSolved, prog);
  qzSymListAppendList(&cols, &est, prog);
  SparsePattern pat{};
  const int rc = qzDerivSetup(&pat, &rows, &cols, 102, 100, 0, nullptr, prog);
  qzSymListFree(&rows);
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    qzSymListFree(&cols);
    return 1;
  }
  if (d->na > 0) {
    // The consistent solve's Newton matrix: the implicit equations by
    // their own variables.
    const int arc = qzDerivSetup(&d->algPattern, &d->algLhs, &d->algSolved, 1, 101, 0, nullptr, prog);
    if (arc != 0) {
      qzMsgPutRc((uint32_t)arc);
      ps->stop = 1;
      qzCodeBlockFree(&pat);
      qzSymListFree(&cols);
      return 1;
    }
  }
  movingParams(d, est, prog);
  d->np = d->params.count;
  const int64_t np = d->np;
  d->fullSize = (int32_t)(nd * (np + 1));
  allocWork(run, pool, d);
  auto ptrs = [&](int64_t n) { return static_cast<double**>(modmem_poolalloc(pool, 8 * std::max<int64_t>(n, 1), run)); };
  auto dbls = [&](int64_t n) { return static_cast<double*>(modmem_poolalloc(pool, 8 * std::max<int64_t>(n, 1), run)); };
  const int64_t na = d->na;
  if (ps->stop) {
    qzCodeBlockFree(&pat);
    qzSymListFree(&cols);
    return 1;
  }
  collectInputs(d, prog, extraVars);
  d->nx = d->exogVars.count;
  d->exogStart = dbls(d->nx);
  d->exogEnd = dbls(d->nx);
  if (ps->stop) {
    qzCodeBlockFree(&pat);
    qzSymListFree(&cols);
    return 1;
  }
  if (!extraVars) {
    d->algActual = ptrs(na);
    d->algPredCell = ptrs(na);
    d->algResidCell = ptrs(na);
    if (ps->stop) return 1;
  }
  bindCells(d, prog, extraVars);
  bindPattern(d, pat, cols);
  // The program's pattern arrays are the host's; the cells stay.
  qzCodeBlockFree(&pat);
  qzSymListFree(&cols);
  if (!extraVars && na > 0) {
    // A FIT's consistent solve: the implicit equations by their variables,
    // on the kind of linear solver with dynamic fill-in (the SOLVE setup
    // makes its own).
    if (moddert_consistentsolver(run, pool, d) != 0) return 1;
  }
  return 0;
}

void moddert_outinit(RunContext* run, DertRecord* d, int32_t) {
  if (!d || d->nd == 0) return;
  const PrintSettings& pr = run->ps->print;
  d->hMinDefault = pr.minTimeStep > 0 ? pr.minTimeStep : 1e-14;
  d->errTol = pr.lteBound > 0 ? pr.lteBound : 1e-9;
  d->absErr = pr.absLte > 0 ? pr.absLte : 1.0;
  d->stateBound = pr.lteLimit > 0 ? pr.lteLimit : kCbrtMaxDouble;
  OdeState& o = d->ode;
  o.blockDim = d->nb;
  o.blocks = 1;
  o.n = d->nd;
  o.hMin = d->hMinDefault;
  o.hMax = 1.7976931348623157e308;
  o.eps = d->errTol;
  o.work = d->work;
  o.pivots = d->pivots;
  o.owner = d;
  o.yFloor = d->absErr;
  o.startMode = 2;
  o.derivative = odeDeriv;
  o.jacobian = odeJacobian;
  o.jacMode = 2;
  o.algCount = d->na;
  // The algebraic components need room in the corrector's iteration.
  o.newtonMax = d->na > 0 ? 2 * d->na + 4 : 0;
  o.algValue = d->algValue;
  o.algResid = d->algResid;
  o.blockWork = d->blockWork;
  o.jacFresh = 1;
  std::fill(d->blockScale, d->blockScale + d->np + 1, 1.0);
  d->intgPrint = pr.intgPrint && !pr.noPrint ? 1 : 0;
  d->intgDetails = pr.printDetails ? 1 : 0;
  d->restart = 1;
}

// Each pass starts the derivative symbols, their derivatives and the
// states from 0, so a derivative that reads another one sees the same
// value in every pass.
namespace {

// The table of one integration: time, step, each state and its derivative,
// each variable computed from the states and, with DETAILS, each
// sensitivity and its derivative; the integrator adds a row after every
// accepted step.
void* openIntgTable(DertRecord* d) {
  void* mgr = d->run->ps->outputManager;
  if (!mgr) return nullptr;
  const int32_t nd = d->nd;
  std::vector<std::string> names{"Time", "Timestep"};
  std::vector<HostString*> labels{qzStringFromMsg(kDomain, msg235::kTime), qzStringFromMsg(kDomain, msg235::kTimeStep)};
  std::vector<void*> cells{d->timeVar->value, &d->ode.h};
  auto column = [&](const std::string& name, void* cell) {
    names.push_back(name);
    labels.push_back(qzStringFromC(name.c_str()));
    cells.push_back(cell);
  };
  for (int32_t i = 0; i < nd; ++i) {
    const std::string n = d->stateVars.items[i]->name;
    column(n, &d->yEval[i]);
    column(n + "'", &d->f[i]);
  }
  for (int32_t j = 0; j < d->algVars.count; ++j) column(d->algVars.items[j]->name, d->algVars.items[j]->value);
  if (d->intgDetails && d->ode.blocks > 1)
    for (int32_t j = 0; j < d->np; ++j)
      for (int32_t i = 0; i < nd; ++i) {
        if (!d->sensValue[(int64_t)j * nd + i]) continue;
        const std::string n = sensName(d->stateVars.items[i], d->params.items[j]);
        const int64_t at = (int64_t)(j + 1) * nd + i;
        column(n, &d->yEval[at]);
        column(n + "'", &d->f[at]);
      }
  std::vector<const char*> nameText;
  for (const std::string& n : names) nameText.push_back(n.c_str());
  const std::string letters(names.size(), 'g');
  TableTemplate t{qzStringFromMsg(kDomain, msg235::kIntegrationDifferentialEquations), "IterIntg", labels.data(), nameText.data(), letters.c_str(),
                  cells.data(), (int32_t)names.size()};
  void* tbl = wyrtable(&t, mgr);
  if (!tbl) return nullptr;
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, tbl), ObjAttr::Str(kOaPath, qzStringFromC("kym.model.IterIntg"))};
  objsend(mgr, nullptr, kMsgPublish, 3, pub);
  return tbl;
}

// After an accepted cycle: its end point is row 0 of the integrator's
// history, which the last evaluation (at the corrector's iterate before
// its final correction) does not quite hold. The program runs once more
// there, outside the integrator's count, so that the row shows the
// accepted state with its own derivatives. The next corrector iteration
// evaluates again before it reads a Jacobian, so nothing of this run
// reaches the integration.
void stepOut(OdeState* s, double t) {
  auto* d = static_cast<DertRecord*>(s->owner);
  unpack(d, d->odeHist, d->yEval, s->blocks);
  putState(d, t, d->yEval, s->blocks);
  putAlgebraic(d, s);
  putInputs(d, t);
  if (dert_evaluate(d) == 0) {
    for (int32_t i = 0; i < d->nd; ++i) d->f[i] = *d->derivValue[i];
    for (int32_t k = 1; k < s->blocks; ++k)
      for (int32_t i = 0; i < d->nd; ++i) {
        const double* cell = d->sensDeriv[(int64_t)(k - 1) * d->nd + i];
        d->f[(int64_t)k * d->nd + i] = cell ? *cell : 0.0;
      }
  }
  *d->timeVar->value = t;
  objsend(d->outTable, nullptr, kMsgAddRow, 0, nullptr);
}

}  // namespace

void moddert_passinit(DertRecord* d) {
  if (!d) return;
  d->restart = 1;
  if (!d->stateValue) return;
  const int64_t nd = d->nd;
  auto zero = [](double* const* cells, int64_t n) {
    for (int64_t k = 0; k < n; ++k)
      if (cells[k]) *cells[k] = 0.0;
  };
  zero(d->derivValue, nd);
  zero(d->stateValue, nd);
  zero(d->sensDeriv, nd * d->np);
  zero(d->jacValue, (int64_t)d->nb * d->nb);
  // The algebraic variables the data do not hold start each pass's first
  // consistent solve from 0.
  if (d->na > 0) {
    zero(d->algSensValue, (int64_t)d->na * d->np);
    zero(d->algSensDeriv, (int64_t)d->na * d->np);
    for (int32_t j = 0; j < d->na; ++j)
      if (!isDataVar(d->algSolved.items[j])) *d->algVarValue[j] = 0.0;
  }
}

// ---------------------------------------------------------------- driver
namespace {

// Whether the pass asks for derivatives, so the sensitivities are integrated.
bool sensitivities(const DertRecord* d) {
  return d->np > 0 && (d->run->ds ? d->run->ds->pass.derivRequest != 0 : true);
}

// Starts a series at time t from the data, the INITIAL= values and unit
// sensitivities of the states started from a parameter.
void initialise(DertRecord* d, double t) {
  const int32_t nd = d->nd;
  d->tInit = t;
  d->fStartValid = 0;
  d->failed = 0;
  d->ode.blocks = sensitivities(d) ? d->np + 1 : 1;
  d->ode.n = d->ode.blocks * nd;
  std::fill(d->y, d->y + d->fullSize, 0.0);
  for (int32_t i = 0; i < nd; ++i) {
    const double v = *d->stateValue[i];
    d->y[i] = !missing(v) && isDataVar(d->stateVars.items[i]) ? v : 0.0;
    if (SymbolRecord* s = d->initSym[i]) d->y[i] = *s->value;
  }
  for (int32_t k = 0; k < d->initSensCount; ++k) d->y[nd + d->initSensCells[k]] = 1.0;
  d->tStart = d->tEnd = t;
  d->firstSpan = 0;
  d->ode.startMode = 2;
  d->ode.hMin = d->hMinDefault;
  std::memcpy(d->yStart, d->y, sizeof(double) * (size_t)d->fullSize);
}

}  // namespace

void dert_initialise(DertRecord* d, double t) { initialise(d, t); }
void dert_putinputs(DertRecord* d, double t) { putInputs(d, t); }

namespace {
// The algebraic components of the interval's start (with their
// sensitivities) into the integrator.
void packAlgebraic(DertRecord* d) {
  for (int32_t k = 0; k < d->ode.blocks; ++k)
    for (int32_t j = 0; j < d->na; ++j) {
      const int64_t at = (int64_t)k * d->na + j;
      d->ode.algValue[at] = d->algYStart[at] / d->blockScale[k];
    }
}
}  // namespace

int32_t dert_interval(DertRecord* d) {
  const int32_t nd = d->nd;
  const double t = d->tEnd;
  int32_t rc = 0;
  OdeState& o = d->ode;
  o.hMin = std::max(o.hMin, std::fabs(t) * kUnitRoundoff);
  if (d->firstSpan == 0) {
    d->firstSpan = d->tEnd - d->tStart;
    o.hNext = std::max(0.001 * d->firstSpan, o.hMin);
  }
  // A FIT's every interval begins with the same first step.
  if (!d->solveMode) o.hNext = std::max(0.001 * d->firstSpan, o.hMin);
  // Row 0 of the integrator's history holds the state. Every interval
  // starts the integrator afresh from yStart at order 1 (in a FIT with the
  // first step the series began with): the fitted values then follow the
  // parameters smoothly. An integration that went on with the history of
  // the previous interval would take a step sequence that jumps with the
  // parameters, and a fit at a tight convergence criterion could not
  // settle on such an objective.
  double* Y = d->odeHist;
  pack(d, d->yStart, Y, o.blocks);
  packAlgebraic(d);
  o.startMode = 2;
  o.t = d->tStart;
  o.tOut = d->tEnd;
  o.status = 0;
  o.yFloor = d->absErr;
  o.selectHold = 0;
  for (int32_t i = 0; i < o.n; ++i) d->odeWeights[i] = std::max(d->absErr, d->odeWeights[i]);
  double* out = d->yOut;
  d->outTable = d->intgPrint ? openIntgTable(d) : nullptr;
  o.onCycle = d->outTable ? stepOut : nullptr;
  int32_t st = odeint_integrate(&o, Y, d->odeYdot, d->odeWeights, out);
  // Once more from the start of the interval: after a rescaling with the
  // new scales (and no further rescaling), after a singular matrix with a
  // smaller step.
  auto again = [&](double stepFactor) {
    pack(d, d->yStart, Y, o.blocks);
    packAlgebraic(d);
    o.status = 0;
    o.t = d->tStart;
    o.hNext *= stepFactor;
    o.startMode = 2;
    o.selectHold = 0;
    o.yFloor = d->absErr;
    return odeint_integrate(&o, Y, d->odeYdot, d->odeWeights, out);
  };
  if (st == 5) {
    d->sensOn = 0;
    st = again(100.0);
  }
  if (st == 1) st = again(0.01);
  if (d->outTable) {
    objsend(d->outTable, nullptr, kMsgClose, 0, nullptr);
    d->outTable = nullptr;
    o.onCycle = nullptr;
  }
  if (st != 0) {
    // Under DEBUG the point where the integration stopped, each state with
    // its last derivative and its derivative at the interval's start.
    if (d->run->ps->print.debugProgram) {
      qzLinePrintf("Time %g ", o.t);
      for (int32_t i = 0; i < nd; ++i)
        qzLinePrintf("%s y %g f %g fo %g", d->dertSyms.items[i]->name, d->yEval[i], d->f[i],
                     d->fStart ? d->fStart[i] : kMissing);
    }
    d->lastStatus = st;
    d->failed = 1;
    o.status = 0;
    rc = 2;
  } else {
    d->lastStatus = 0;
    unpack(d, out, d->yEval, o.blocks);
    for (int32_t i = 0; i < nd && rc == 0; ++i)
      if (!(std::fabs(d->yEval[i]) <= d->stateBound)) rc = 2;
    for (int32_t j = 0; j < d->na && rc == 0; ++j)
      if (!(std::fabs(o.algValue[j] * d->blockScale[0]) <= d->stateBound)) rc = 2;
    if (rc == 0) {
      std::memcpy(d->y, d->yEval, sizeof(double) * (size_t)o.n);
      for (int32_t k = 0; k < o.blocks; ++k)
        for (int32_t j = 0; j < d->na; ++j) {
          const int64_t at = (int64_t)k * d->na + j;
          d->algY[at] = o.algValue[at] * d->blockScale[k];
        }
    }
  }
  return rc;
}

namespace {

// lastStatus of a FIT series whose algebraic variables could not be made
// consistent with its states (the integrator's own statuses are 1 to 5).
constexpr int32_t kStatusInconsistent = 6;

// A FIT's algebraic components at the interval's start (tStart, the states
// of yStart, the inputs of exogStart): the values solved on their implicit
// equations with the states held (first guess: algYStart), then, when
// sensitivities are integrated, their sensitivities from the derivatives
// of the implicit equations by the parameters, which are linear in them
// with the equations' own Jacobian: L_z s_z = -(L_y s_y + L_p). 0 success;
// 1 when no consistent values were found (a failed solve, a singular
// matrix, a program that fails there).
int32_t fitConsistent(DertRecord* d) {
  const int32_t na = d->na;
  if (na == 0) return 0;
  if (moddert_consistent(d) != 0) return 1;
  if (d->ode.blocks <= 1) return 0;
  const int32_t blocks = d->ode.blocks;
  putState(d, d->tStart, d->yStart, blocks);
  for (int32_t j = 0; j < na; ++j) *d->algVarValue[j] = d->algYStart[j];
  for (int64_t c = 0; c < (int64_t)na * d->np; ++c)
    if (d->algSensValue[c]) *d->algSensValue[c] = 0.0;
  putInputs(d, d->tStart);
  if (dert_evaluate(d) != 0) return 1;
  LinSolver* ls = d->linSolver;
  const SparsePattern& p = d->algPattern;
  for (int32_t k = 0; k < p.cells.count; ++k) {
    const double v = *p.cells.items[k]->value;
    if (missing(v) || std::fabs(v) > kSqrtMaxDouble) return 1;
    ls->values[k] = v;
  }
  ls->m.load(ls, &d->algPattern);
  if (ls->m.factor(ls) != kFactorOk) return 1;
  double* rhs = d->newtonStep;
  for (int32_t k = 1; k < blocks; ++k) {
    for (int32_t j = 0; j < na; ++j) {
      const double* cell = d->algSensDeriv[(int64_t)(k - 1) * na + j];
      const double v = cell ? *cell : 0.0;
      if (missing(v)) return 1;
      rhs[j] = v;
    }
    ls->m.solve(ls, rhs, rhs);
    for (int32_t j = 0; j < na; ++j) {
      if (missing(rhs[j])) return 1;
      d->algYStart[(int64_t)k * na + j] = -rhs[j];
    }
  }
  return 0;
}

// The first guess of a series start: the variables' cells (the data's
// values at the observation, or where the last run left them), else 0.
void algebraicGuess(DertRecord* d) {
  std::fill(d->algYStart, d->algYStart + (int64_t)d->na * (d->np + 1), 0.0);
  for (int32_t j = 0; j < d->na; ++j) {
    const double v = *d->algVarValue[j];
    d->algYStart[j] = missing(v) ? 0.0 : v;
  }
}

}  // namespace

int32_t moddert_integrate(DertRecord* d) {
  const int32_t nd = d->nd;
  ProgramHandle* prog = d->run->program;
  PassState* p = d->run->ds ? &d->run->ds->pass : nullptr;
  // What the data hold at this observation, before the states overwrite it.
  double* observed = d->obsNow;
  for (int32_t i = 0; i < nd; ++i) observed[i] = *d->stateValue[i];
  const int32_t na = d->na;
  for (int32_t j = 0; j < na; ++j)
    d->algObserved[j] = isDataVar(d->algSolved.items[j]) ? *d->algVarValue[j] : kMissing;
  const int64_t algAll = (int64_t)na * (d->np + 1);
  const double t = *d->timeVar->value;
  // The inputs' values at this observation; the integration moves them.
  std::vector<double> inputs((size_t)d->nx);
  for (int32_t k = 0; k < d->nx; ++k) inputs[(size_t)k] = *d->exogVars.items[k]->value;
  int32_t rc = 0;
  if (missing(t)) {
    // Nothing is integrated; the observation runs with missing states.
    qzLogPrintf(MsgSeverity::Error, "Initial time variable is missing");
    rc = 3;
  } else if (d->restart || t <= d->tEnd) {
    initialise(d, t);
    d->restart = 0;
    std::copy(inputs.begin(), inputs.end(), d->exogEnd);
    std::copy(inputs.begin(), inputs.end(), d->exogStart);
    if (na > 0) {
      // The algebraic variables start consistent with the states; a start
      // that cannot be made so ends the series.
      algebraicGuess(d);
      if (fitConsistent(d) != 0) {
        d->failed = 1;
        d->lastStatus = kStatusInconsistent;
        d->ode.t = t;
        rc = 3;
      } else {
        std::memcpy(d->algY, d->algYStart, sizeof(double) * (size_t)algAll);
      }
    }
  } else if (d->failed) {
    rc = 2;
  } else {
    std::memcpy(d->yStart, d->y, sizeof(double) * (size_t)d->fullSize);
    std::memcpy(d->algYStart, d->algY, sizeof(double) * (size_t)algAll);
    bool reset = false;
    if (!d->dynamic) {
      // Each interval starts from what was observed at its start.
      for (int32_t i = 0; i < nd; ++i) {
        if (missing(d->yData[i]) || !isDataVar(d->stateVars.items[i])) continue;
        reset = reset || d->yStart[i] != d->yData[i];
        d->yStart[i] = d->yData[i];
        for (int32_t k = 1; k <= d->np; ++k) d->yStart[(int64_t)k * nd + i] = 0.0;
      }
    }
    d->tStart = d->tEnd;
    d->tEnd = t;
    std::copy(d->exogEnd, d->exogEnd + d->nx, d->exogStart);
    std::copy(inputs.begin(), inputs.end(), d->exogEnd);
    d->sensOn = sensitivities(d) ? 1 : 0;
    if (reset && na > 0 && fitConsistent(d) != 0) {
      // States restarted from their observed values: the algebraic values
      // (and their sensitivities) are solved again for them.
      d->failed = 1;
      d->lastStatus = kStatusInconsistent;
      d->ode.t = d->tStart;
      rc = 2;
    } else {
      rc = dert_interval(d);
    }
  }
  for (int32_t i = 0; i < nd; ++i) d->yData[i] = observed[i];
  for (int32_t k = 0; k < d->nx; ++k) *d->exogVars.items[k]->value = inputs[(size_t)k];
  // The program at the observation: the states (missing after a failure),
  // the observed values in ACTUAL., then one execution.
  if (rc == 0) {
    putState(d, t, d->y, d->ode.blocks);
    for (int32_t j = 0; j < na; ++j) *d->algVarValue[j] = d->algY[j];
    for (int32_t k = 1; k < d->ode.blocks; ++k)
      for (int32_t j = 0; j < na; ++j)
        if (double* cell = d->algSensValue[(int64_t)(k - 1) * na + j]) *cell = d->algY[(int64_t)k * na + j];
  } else {
    *d->timeVar->value = t;
    for (int32_t i = 0; i < nd; ++i) *d->stateValue[i] = kMissing;
    for (int32_t j = 0; j < na; ++j) *d->algVarValue[j] = kMissing;
  }
  for (int32_t i = 0; i < nd; ++i)
    if (d->actualValue[i]) *d->actualValue[i] = observed[i];
  int32_t* errors = p ? &p->errorCount : nullptr;
  if (errors) *errors = 0;
  // The program's own status (DELETE, STOP, ...) is kept apart from the
  // integration's result, whose codes would read as such statuses.
  d->execStatus = qzExec(nullptr, nullptr, nullptr, 0, 0, p ? p->derivRequest : 1, 1, 1, errors, 0, prog);
  // The program copies an equation variable's value into its ACTUAL. cell;
  // an algebraic variable's value is the integrated one, so its equation is
  // compared with the data's value here, as a state's is.
  for (int32_t j = 0; j < na && d->algActual; ++j) {
    if (!d->algActual[j]) continue;
    const double obs = d->algObserved[j];
    *d->algActual[j] = obs;
    if (d->algResidCell[j] && d->algPredCell[j]) {
      const double pred = *d->algPredCell[j];
      *d->algResidCell[j] = missing(pred) || missing(obs) ? kMissing : pred - obs;
    }
  }
  return rc;
}
