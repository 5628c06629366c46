// The SOLVE setup: the solve state of one SOLVE task. It normalises the
// task's options, chooses the solve variables, binds their equations
// (errterms.cpp), checks that the system is square and structurally
// solvable, builds what the chosen method needs (the derivative pattern
// and the linear solver of NEWTON, the own-variable derivatives of JACOBI,
// SEIDEL and the one-pass method, the equation order), binds the value
// cells that the per-observation solver reads and writes, says what
// problem it solves, and checks the values the equations need.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/msg.h"
#include "host/pool.h"
#include "host/program.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/obsloop/obsloop.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/solvemethod.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/optim/linesearch.h"
#include "tarvelix/solve/errgroups.h"
#include "tarvelix/solve/replicates.h"
#include "tarvelix/solve/setup.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/solve/orsolve.h"
#include "tarvelix/solve/solvestate.h"
#include "tarvelix/solve/steputil.h"
#include "tarvelix/structure/depa.h"
#include "msg_codes.h"
#include "tarvelix/solve/dert_solve.h"

namespace {

constexpr int kDomain = msg235::kDomain;

uint8_t& mark(SymbolRecord* s) { return s->flags[kSymFlagSolve]; }
MsgArg nameArg(const SymbolRecord* s) { return MsgArg::S(s->name); }

using solvestep::fail;
using solvestep::poolArray;

// Defaults and conflicts of the options; they stay changed for the task.
void normalise(RunContext* run) {
  SolveOptions* o = run->sopts;
  PrintSettings& pr = run->ps->print;
  if (!(o->converge > 0)) o->converge = 1e-8;
  if (!(pr.singular > 0)) pr.singular = 1e-12;
  else if (pr.singular < kUnitRoundoff) pr.singular = kUnitRoundoff;
  if (pr.maxErrors < 1) pr.maxErrors = 50;
  if (pr.nDec < 1) pr.nDec = 3;
  if (o->solveMethod == 0) o->solveMethod = (uint8_t)SolveMethod::Newton;
  // SEIDEL's residuals are the changes of its sweep, to which drawn errors
  // cannot be added: replicates with SDATA= run JACOBI.
  if (o->solveMethod == (uint8_t)SolveMethod::Seidel && o->random > 0 && run->ds->holders[kHoldSData].table) {
    qzMsgPut(kDomain, msg235::kSeidelReplicatesUseJacobi, {MsgArg::I(o->random), MsgArg::S(run->ds->holders[kHoldSData].name)},
             MsgSeverity::Note);
    o->solveMethod = (uint8_t)SolveMethod::Jacobi;
  }
  if (o->staticMode && o->nAhead > 0) {
    qzMsgPut(kDomain, msg235::kNaheadIgnoredWithStatic, {MsgArg::I(o->nAhead)}, MsgSeverity::Warning);
    o->nAhead = 0;
  }
  if (o->forecast && o->nAhead > 0) {
    qzMsgPut(kDomain, msg235::kForecastIgnoredWithNahead, {MsgArg::I(o->nAhead)}, MsgSeverity::Warning);
    o->forecast = 0;
  }
  if (o->nAhead < 0) o->nAhead = 0;
  if (o->maxIter < 1 && !solvemethod_of(o).onePass) o->maxIter = 50;
  if (o->maxSubIter < 0) o->maxSubIter = 10;
}

// varNames has `cap` slots.
void addSolveVar(RunContext* run, SymbolRecord* v, int64_t cap) {
  SolveState* S = run->solve;
  if ((mark(v) & kSolveMarkVar) || S->solveVars.count >= cap) return;
  mark(v) |= kSolveMarkVar;
  S->varNames[S->solveVars.count] = const_cast<char*>(v->name);
  S->maxNameLen = std::max<int32_t>(S->maxNameLen, v->nameLen);
  if (v->info) S->maxLabelLen = std::max<int32_t>(S->maxLabelLen, v->info->labelLen);
  qzSymListAdd(&S->solveVars, v, run->program);
}

// A variable named on the statement (or declared endogenous) must be a
// numeric model variable. A numeric variable that the program reads from
// the input data set and never declares (an exogenous input such as a
// policy instrument) is unclassified in the compiled program; naming it
// here makes it a model variable, so that goal seeking can solve for it
// in place of a variable whose equation it must satisfy.
bool checkNamed(RunContext* run, SymbolRecord* v) {
  if (v->kind != 'v') fail(run, msg235::kSolveSymbolNotVariable, {nameArg(v)});
  else if (v->type != 'n') fail(run, msg235::kSolveVariableNotNumeric, {nameArg(v)});
  else if (v->cls == kSymUnclassified && v->column > 0) {
    v->cls = kSymVariable;
    v->subclass = 1;
    qzSymListAdd(&run->ps->modelLists[kModelVars], v, run->program);
    return true;
  } else if (v->cls != kSymVariable) fail(run, msg235::kSolveSymbolNotModelVariable, {nameArg(v)});
  else return true;
  return false;
}

void chooseSolveVars(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  const SolveOptions* o = run->sopts;
  ProgramHandle* prog = run->program;
  const SymbolList& named = o->solveVars;
  const SymbolList& declared = ps->modelLists[kModelSub3];
  const SymbolList& vars = ps->modelLists[kModelVars];
  const bool listedEqs = o->satisfyEqs.count > 0;
  int64_t cap = named.count + declared.count + vars.count + S->equations.count * 4 + 1;
  qzSymListInit(&S->solveVars, (int32_t)cap, prog);
  S->varNames = poolArray<char*>(run, cap);
  if (ps->stop) return;
  if (named.count > 0 || (declared.count > 0 && !listedEqs)) {
    const SymbolList& src = named.count > 0 ? named : declared;
    for (int32_t i = 0; i < src.count; ++i)
      if (checkNamed(run, src.items[i])) addSolveVar(run, src.items[i], cap);
    return;
  }
  if (listedEqs) {
    // The variables the listed equations use, endogenous ones only.
    ProgramDeps* deps = prog->deps;
    for (int32_t j = 0; j < S->equations.count; ++j) {
      SymbolRecord* prev = nullptr;
      for (SymbolRecord* d = qzDepListNext(deps, S->equations.items[j], prev, kDepDirect); d;
           prev = d, d = qzDepListNext(deps, S->equations.items[j], prev, kDepDirect)) {
        if (d->kind != 'v' || d->type != 'n' || d->cls != kSymVariable) continue;
        if (declared.count > 0 ? d->subclass != 3 : d->subclass == 2) continue;
        if (symFlagB(d) & kSymBExogenous) continue;
        addSolveVar(run, d, cap);
      }
    }
    return;
  }
  const SymbolList& withEq = ps->modelLists[kModelEqs];
  auto exogenous = [](SymbolRecord* v) { return v->subclass == 2 || (symFlagB(v) & kSymBExogenous); };
  const std::unordered_set<const SymbolRecord*> hasEq(withEq.items, withEq.items + std::max(withEq.count, 0));
  for (int32_t i = 0; i < vars.count; ++i)
    if (!exogenous(vars.items[i]) && hasEq.count(vars.items[i])) addSolveVar(run, vars.items[i], cap);
  if (S->solveVars.count == 0)
    for (int32_t i = 0; i < vars.count; ++i)
      if (!exogenous(vars.items[i])) addSolveVar(run, vars.items[i], cap);
}

// y = f compiles to RESID.y = PRED.y - ACTUAL.y: the assignment form.
bool assignmentForm(RunContext* run, SymbolRecord* e, SymbolRecord* v) {
  if (e->nameLen <= 6 || std::strncmp(e->name, "RESID.", 6) != 0) return false;
  SymbolRecord* pred = solveset_prefixed(run, "PRED.", v);
  return pred && (symFlagA(pred) & kSymAAssigned);
}

// The system must be square: as many bound equations as solve variables.
// The message names what has no partner.
bool checkSquare(RunContext* run) {
  SolveState* S = run->solve;
  if (S->m == S->n) return true;
  std::string names;
  for (int32_t i = 0; i < S->n; ++i)
    if (!(mark(S->solveVars.items[i]) & kSolveMarkBound)) names += std::string(names.empty() ? "" : " ") + S->solveVars.items[i]->name;
  for (int32_t j = 0; j < S->m; ++j)
    if (!(mark(S->equationVars.items[j]) & kSolveMarkVar))
      names += std::string(names.empty() ? "" : " ") + "(equation " + S->equations.items[j]->name + ")";
  if (names.empty()) names = "(none named)";
  fail(run, msg235::kSolveVariablesWithoutEquation, {MsgArg::I(S->m), MsgArg::I(S->n), MsgArg::S(names.c_str())});
  return false;
}

// The solve variables that share a block of the dependency structure with
// another variable: those the solution finds together, simultaneously; the
// others are found one by one from what is known before them.
void simultaneousPart(RunContext* run, const DepOutcome& d) {
  SolveState* S = run->solve;
  S->simultaneous = nullptr;
  S->simultaneousCount = 0;
  if (d.nBlocks <= 0 || S->n <= 0 || d.varBlock.size() != d.variables.size()) return;
  std::vector<int32_t> size((size_t)d.nBlocks, 0);
  for (int32_t b : d.varBlock)
    if (b >= 0 && b < d.nBlocks) ++size[(size_t)b];
  S->simultaneous = poolArray<uint8_t>(run, S->n);
  if (!S->simultaneous) return;
  std::memset(S->simultaneous, 0, (size_t)S->n);
  // The positions of each solve variable: the first by symbol, the others
  // chained from it.
  std::unordered_map<const SymbolRecord*, int32_t> first;
  first.reserve((size_t)S->n);
  std::vector<int32_t> nextSame((size_t)S->n, -1), lastSame((size_t)S->n, -1);
  for (int32_t i = 0; i < S->n; ++i) {
    const auto [at, fresh] = first.emplace(S->solveVars.items[i], i);
    if (!fresh) nextSame[(size_t)lastSame[(size_t)at->second]] = i;
    lastSame[(size_t)at->second] = i;
  }
  for (size_t j = 0; j < d.variables.size(); ++j) {
    const int32_t b = d.varBlock[j];
    if (b < 0 || b >= d.nBlocks || size[(size_t)b] < 2) continue;
    const auto at = first.find(d.variables[j]);
    for (int32_t i = at == first.end() ? -1 : at->second; i >= 0; i = nextSame[(size_t)i])
      if (!S->simultaneous[i]) {
        S->simultaneous[i] = 1;
        ++S->simultaneousCount;
      }
  }
}

void pairUp(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  const int32_t n = S->n;
  S->varIndex = poolArray<int32_t>(run, n);
  S->varEquation = poolArray<int32_t>(run, n);
  S->equationVar = poolArray<int32_t>(run, n);
  if (ps->stop) return;
  const SymbolList& vars = ps->modelLists[kModelVars];
  // A variable's position in the model's list (its last, should it be
  // there twice) and the first equation bound to it, by symbol.
  std::unordered_map<const SymbolRecord*, int32_t> position, equation;
  position.reserve((size_t)std::max(vars.count, 0));
  for (int32_t k = 0; k < vars.count; ++k) position[vars.items[k]] = k;
  for (int32_t i = 0; i < n; ++i) {
    S->varIndex[i] = S->varEquation[i] = S->equationVar[i] = -1;
    SymbolRecord* v = S->solveVars.items[i];
    if (const auto at = position.find(v); at != position.end()) S->varIndex[i] = at->second;
    if (S->varIndex[i] < 0) {
      fail(run, msg235::kSolveSymbolNotModelVariable, {nameArg(v)});
      return;
    }
  }
  equation.reserve((size_t)std::max(S->m, 0));
  for (int32_t j = 0; j < S->m; ++j) equation.emplace(S->equationVars.items[j], j);
  for (int32_t i = 0; i < n; ++i) {
    SymbolRecord* v = S->solveVars.items[i];
    const auto at = equation.find(v);
    const int32_t j = at == equation.end() ? S->m : at->second;
    if (j < S->m) {
      S->varEquation[i] = j;
      S->equationVar[j] = i;
      if (!assignmentForm(run, S->equations.items[j], v)) ++S->unmatchedCount;
    } else {
      ++S->unmatchedCount;
    }
  }
}

void copyList(RunContext* run, const SymbolList& src, SymbolList& dst) {
  qzSymListInit(&dst, src.count + 1, run->program);
  qzSymListAppendList(&dst, &src, run->program);
}


// The equations not in the assignment form (EQ. equations bound to a solve
// variable): the pattern cell of each one's derivative by its variable,
// whose sign orients a drawn error (solveerr_sign).
void orientErrors(RunContext* run) {
  SolveState* S = run->solve;
  S->eqOrientCell = nullptr;
  const SparsePattern& p = S->pattern;
  if (S->unmatchedCount == 0 || p.cells.count <= 0 || !p.rowIndex || !p.colIndex || S->m <= 0) return;
  std::unordered_map<const SymbolRecord*, int32_t> row;
  for (int32_t j = 0; j < S->m; ++j) row.emplace(S->equations.items[j], j);
  int32_t* cell = nullptr;
  for (int32_t k = 0; k < p.cells.count; ++k) {
    const int32_t r = p.rowIndex[k], i = p.colIndex[k];
    if (r < 0 || r >= p.rows.count || i < 0 || i >= S->n) continue;
    const auto at = row.find(p.rows.items[r]);
    if (at == row.end()) continue;
    const int32_t j = at->second;
    if (S->equationVar[j] != i || assignmentForm(run, S->equations.items[j], S->solveVars.items[i])) continue;
    if (!cell) {
      cell = poolArray<int32_t>(run, S->m);
      if (!cell) return;
      for (int32_t e = 0; e < S->m; ++e) cell[e] = -1;
    }
    cell[j] = k;
  }
  S->eqOrientCell = cell;
}

// NEWTON: the derivative pattern of every equation by every solve
// variable, and the linear solver of the Newton steps.
void newtonSetup(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  const int32_t n = S->n;
  const int rc = qzDerivSetup(&S->pattern, &S->equations, &S->solveVars, 1, 101, 0, nullptr, run->program);
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return;
  }
  for (int32_t i = 0; i < n && S->pattern.colCounts; ++i)
    if (S->pattern.colCounts[i] == 0) fail(run, msg235::kJacobianSystemNoNonzeroEntry, {nameArg(S->solveVars.items[i])});
  for (int32_t j = 0; j < S->m && S->pattern.rowCounts; ++j)
    if (S->pattern.rowCounts[j] == 0) fail(run, msg235::kEquationDependsOnNoSolveVariable, {MsgArg::S(S->eqVarNames[j])});
  if (ps->stop) return;
  const int32_t nnz = S->pattern.cells.count;
  S->jacobianCells = poolArray<double*>(run, nnz);
  if (ps->stop) return;
  bool oneArray = nnz > 0;
  for (int32_t k = 0; k < nnz; ++k) {
    SymbolRecord* d = S->pattern.cells.items[k];
    S->jacobianCells[k] = d ? d->value : nullptr;
    oneArray = oneArray && d && d->value == S->jacobianCells[0] + k;
  }
  S->jacobianValues = oneArray ? S->jacobianCells[0] : nullptr;
  S->removedRows = poolArray<int32_t>(run, n);
  S->removedCols = poolArray<int32_t>(run, n);
  S->lineSearch = poolArray<LineSearchCtl>(run, 1);
  if (ps->stop) return;
  // FASTSOLVE: the static-pattern kind in the dependency analysis's
  // equation order; otherwise the kind with dynamic fill-in.
  const int32_t kind = ps->print.fastSolve ? kLinSolverStatic : 0;
  LinSolver* ls = modlinsol_create(S->head.pool, n, kind);
  if (!ls) {
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage, {}, MsgSeverity::Error);
    ps->stop = 1;
    return;
  }
  ls->program = run->program;
  ls->option1 = ps->print.printDetails;
  ls->option2 = ps->print.debugProgram;
  ls->singularTol = ps->print.singular;
  // The Jacobian keeps its pattern from observation to observation: the
  // dynamic kind keeps its pivot order and refactors.
  ls->reuseOrder = kind != kLinSolverStatic;
  if (kind == kLinSolverStatic) {
    ls->blockOrder = moddepa_blockorder;
    ls->equations = &S->equationVars;
  }
  S->linSolver = ls;
  if (ls->m.analyse(ls, &S->pattern) != 0 || ps->stop) ps->stop = 1;
}

// JACOBI, SEIDEL and the one-pass method solve equation i for solve
// variable i; an equation needs its derivative by that variable when the
// variable is on both sides (or when it is not in assignment form).
// pattern: columns the solve variables, rows the equations in solving
// order, one cell (the derivative symbol) for each row that needs it.
void iterativeSetup(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  const int32_t n = S->n;
  if (S->oneEquationMethod && S->unmatchedCount > 0) {
    qzMsgPut(kDomain, msg235::kMethodNeedsAssignmentForm, {MsgArg::S(solvemethod_of(run->sopts).keyword),
                                                            MsgArg::I(S->unmatchedCount)}, MsgSeverity::Error);
    qzMsgPut(kDomain, msg235::kVariablesWithoutAssignmentForm, {MsgArg::I(S->unmatchedCount)});
    std::string line;
    for (int32_t i = 0; i < n; ++i) {
      const int32_t j = S->varEquation[i];
      if (j < 0 || !assignmentForm(run, S->equations.items[j], S->solveVars.items[i])) line += std::string(" ") + S->solveVars.items[i]->name;
    }
    qzLogPrintf(MsgSeverity::Note, "%s", line.c_str());
    ps->stop = 1;
    return;
  }
  std::vector<char> flag((size_t)n, 0);
  bool any = false;
  for (int32_t r = 0; r < n; ++r) {
    const int32_t j = S->eqOrder ? S->eqOrder[r] : r;
    const int32_t i = S->equationVar[j] >= 0 ? S->equationVar[j] : r;
    SymbolRecord* v = S->solveVars.items[i];
    bool need = S->unmatchedCount > 0;
    if (!need) {
      SymbolRecord* pred = solveset_prefixed(run, "PRED.", v);
      need = pred && qzDepTest(prog->deps, pred, v, kDepDirect);
    }
    flag[(size_t)r] = need;
    any = any || need;
  }
  copyList(run, S->solveVars, S->pattern.columns);
  qzSymListInit(&S->pattern.rows, n + 1, prog);
  qzSymListInit(&S->pattern.cells, n + 1, prog);
  // The pattern's arrays are released with the host's pattern storage.
  S->pattern.rowIndex = static_cast<int32_t*>(std::calloc((size_t)n + 1, sizeof(int32_t)));
  S->pattern.colIndex = static_cast<int32_t*>(std::calloc((size_t)n + 1, sizeof(int32_t)));
  S->pattern.rowCounts = static_cast<int32_t*>(std::calloc((size_t)n + 1, sizeof(int32_t)));
  S->pattern.colCounts = static_cast<int32_t*>(std::calloc((size_t)n + 1, sizeof(int32_t)));
  if (!S->pattern.rowIndex || !S->pattern.colIndex || !S->pattern.rowCounts || !S->pattern.colCounts) {
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage, {}, MsgSeverity::Error);
    ps->stop = 1;
    return;
  }
  for (int32_t r = 0; r < n && !ps->stop; ++r) {
    const int32_t j = S->eqOrder ? S->eqOrder[r] : r;
    const int32_t i = S->equationVar[j] >= 0 ? S->equationVar[j] : r;
    qzSymListAdd(&S->pattern.rows, S->equations.items[j], prog);
    if (!any || !flag[(size_t)r]) continue;
    SparsePattern one{};
    SymbolList eq{}, var{};
    qzSymListInit(&eq, 1, prog);
    qzSymListInit(&var, 1, prog);
    qzSymListAdd(&eq, S->equations.items[j], prog);
    qzSymListAdd(&var, S->solveVars.items[i], prog);
    const int rc = qzDerivSetup(&one, &eq, &var, 1, 101, 0, nullptr, prog);
    if (rc != 0 || one.cells.count == 0) {
      fail(run, msg235::kNoDerivativeEquationVariable, {MsgArg::S(S->eqNames[j]), nameArg(S->solveVars.items[i])});
    } else {
      const int32_t k = S->pattern.cells.count;
      qzSymListAdd(&S->pattern.cells, one.cells.items[0], prog);
      S->pattern.rowIndex[k] = r;
      S->pattern.colIndex[k] = i;
      ++S->pattern.rowCounts[r];
      ++S->pattern.colCounts[i];
    }
    qzCodeBlockFree(&one);
    qzSymListFree(&eq);
    qzSymListFree(&var);
  }
}

void bindValues(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  const int32_t n = S->n;
  S->varValue = poolArray<double*>(run, n);
  S->eqValue = poolArray<double*>(run, n);
  S->predValue = poolArray<double*>(run, n);
  S->residValue = poolArray<double*>(run, n);
  S->actualValue = poolArray<double*>(run, n);
  S->actualVar = poolArray<int32_t>(run, n);
  S->dataValue = poolArray<double>(run, n);
  S->dataVar = poolArray<int32_t>(run, n);
  S->varianceValue = poolArray<double*>(run, S->m);
  for (double** v : {&S->residual, &S->solution, &S->work3, &S->direction, &S->startCopy}) *v = poolArray<double>(run, n);
  S->eqScratch = poolArray<double>(run, S->m);
  if (ps->stop) return;
  SymbolRecord* zero = qzSymConstant(0.0, "0", 1, prog);
  SymbolRecord* one = qzSymConstant(1.0, "1", 1, prog);
  for (int32_t i = 0; i < n; ++i) {
    SymbolRecord* v = S->solveVars.items[i];
    S->varValue[i] = v->value;
    SymbolRecord* pred = solveset_prefixed(run, "PRED.", v);
    SymbolRecord* resid = solveset_prefixed(run, "RESID.", v);
    S->predValue[i] = pred ? pred->value : nullptr;
    S->residValue[i] = resid ? resid->value : nullptr;
    // The data value of the variable, recorded by the pass at each
    // observation before the solve overwrites the variable's cell.
    S->dataVar[i] = v->column > 0 ? 1 : 0;
    S->dataValue[i] = kMissing;
    S->actualValue[i] = &S->dataValue[i];
    if (S->dataVar[i]) S->actualVar[S->actualCount++] = i;
  }
  for (int32_t j = 0; j < S->m; ++j) {
    SymbolRecord* e = S->equations.items[j];
    if (j < n) S->eqValue[j] = e->value ? e->value : (zero ? zero->value : nullptr);
    SymbolRecord* h = solveset_prefixed(run, "H.", S->equationVars.items[j]);
    S->varianceValue[j] = h && h->value ? h->value : (one ? one->value : nullptr);
  }
  qzSymListInit(&S->dataVars, 16, prog);
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next)
    if (s->column > 0 && s->kind == 'v') qzSymListAdd(&S->dataVars, s, prog);
}

// The variables a bound equation uses must have values: from DATA=, from
// the solve, or from the program itself.
void inputCheck(RunContext* run) {
  SolveState* S = run->solve;
  ProcState* ps = run->ps;
  ProgramDeps* deps = run->program->deps;
  const bool hasInput = modpass_datatable(run) != nullptr;
  const char* dataName = run->ds->holders[kHoldData].name;
  char label[64] = "";
  qzMsgFormat(kDomain, msg235::kExogenousVariableWord, {}, label, sizeof label);
  int32_t findings = 0;
  std::vector<SymbolRecord*> seen;
  for (int32_t j = 0; j < S->m; ++j)
    for (int lst : {kDepDirect, kDepIndirect}) {
      SymbolRecord* prev = nullptr;
      for (SymbolRecord* d = qzDepListNext(deps, S->equations.items[j], prev, lst); d;
           prev = d, d = qzDepListNext(deps, S->equations.items[j], prev, lst)) {
        // Model variables, and the names the program reads without any
        // declaration or assignment (they can only come from DATA=).
        const bool variable = d->cls == kSymVariable || (d->cls == kSymUnclassified && !(symFlagB(d) & kSymBCompiler));
        if (!variable || d->kind != 'v' || d->type != 'n' || (mark(d) & kSolveMarkVar)) continue;
        if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
        bool finding = false;
        if (hasInput) finding = d->column <= 0 && !(symFlagA(d) & kSymAAssigned);
        else finding = d->value && notfinite(*d->value) && !(symFlagA(d) & kSymAAssigned);
        if (!finding) continue;
        seen.push_back(d);
        ps->stop = 1;
        if (++findings > kSolveListedFindings) continue;
        if (hasInput)
          qzMsgPut(kDomain, msg235::kVariableNotInInputDataSet, {nameArg(d), MsgArg::S(dataName), MsgArg::S(S->eqVarNames[j])},
                   MsgSeverity::Error);
        else
          qzMsgPut(kDomain, msg235::kSymbolMissingUsedByEquation, {MsgArg::S(label), nameArg(d), MsgArg::S(S->eqVarNames[j])},
                   MsgSeverity::Error);
      }
    }
  if (findings > kSolveListedFindings) {
    if (hasInput) qzMsgPut(kDomain, msg235::kMoreVariablesNotDataSet, {MsgArg::I(findings - kSolveListedFindings)}, MsgSeverity::Error);
    else qzMsgPut(kDomain, msg235::kMoreSymbolsMissingValuesNot, {MsgArg::I(findings - kSolveListedFindings), MsgArg::S(label)},
                  MsgSeverity::Error);
  }
}

// The problem descriptions, by lag kind, system kind and solution kind (the
// order of modsolvset_descnumber's arguments).
constexpr int32_t kProblemTexts[4][3][3] = {
    {
        {msg235::kProblemTextStaticSingleForecast, msg235::kProblemTextStaticSingleSimulation, msg235::kProblemTextStaticSingleAhead},
        {msg235::kProblemTextStaticSystemForecast, msg235::kProblemTextStaticSystemSimulation, msg235::kProblemTextStaticSystemAhead},
        {msg235::kProblemTextStaticOnePassForecast, msg235::kProblemTextStaticOnePassSimulation, msg235::kProblemTextStaticOnePassAhead},
    },
    {
        {msg235::kProblemTextDynamicSingleForecast, msg235::kProblemTextDynamicSingleSimulation, msg235::kProblemTextDynamicSingleAhead},
        {msg235::kProblemTextDynamicSystemForecast, msg235::kProblemTextDynamicSystemSimulation, msg235::kProblemTextDynamicSystemAhead},
        {msg235::kProblemTextDynamicOnePassForecast, msg235::kProblemTextDynamicOnePassSimulation, msg235::kProblemTextDynamicOnePassAhead},
    },
    {
        {msg235::kProblemTextDynamicFromSingleForecast, msg235::kProblemTextDynamicFromSingleSimulation, msg235::kProblemTextDynamicFromSingleAhead},
        {msg235::kProblemTextDynamicFromSystemForecast, msg235::kProblemTextDynamicFromSystemSimulation, msg235::kProblemTextDynamicFromSystemAhead},
        {msg235::kProblemTextDynamicFromOnePassForecast, msg235::kProblemTextDynamicFromOnePassSimulation, msg235::kProblemTextDynamicFromOnePassAhead},
    },
    {
        {msg235::kProblemTextNoLagsSingleForecast, msg235::kProblemTextNoLagsSingleSimulation, msg235::kProblemTextNoLagsSingleAhead},
        {msg235::kProblemTextNoLagsSystemForecast, msg235::kProblemTextNoLagsSystemSimulation, msg235::kProblemTextNoLagsSystemAhead},
        {msg235::kProblemTextNoLagsOnePassForecast, msg235::kProblemTextNoLagsOnePassSimulation, msg235::kProblemTextNoLagsOnePassAhead},
    },
};

}  // namespace

int32_t modsolvset_descnumber(int32_t a, int32_t b, int32_t c) {
  if (a < 0 || a > 3 || b < 0 || b > 2 || c < 0 || c > 2) return 0;
  return kProblemTexts[a][b][c];
}

namespace {

// The stages of the set-up, each false when the step stops in it.

// A cleared record with a new pool, the symbols unmarked.
bool freshRecord(RunContext* run) {
  ProcState* ps = run->ps;
  SolveState* S = run->solve;
  ProgramHandle* prog = run->program;
  if (S->head.pool) qzPoolDestroy(S->head.pool);
  std::memset(static_cast<void*>(S), 0, sizeof *S);
  S->head.pool = qzPoolCreate("SOLVE", 2048, 4096);
  if (!S->head.pool) {
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage, {}, MsgSeverity::Error);
    ps->stop = 1;
    return false;
  }
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next) mark(s) = 0;
  S->criterion = -1;
  return true;
}

// The solve variables, their equations and error terms, the pairing of
// variables with equations, and the structure of the whole system.
bool variablesAndStructure(RunContext* run) {
  ProcState* ps = run->ps;
  SolveOptions* o = run->sopts;
  SolveState* S = run->solve;
  // 5-8. Solve variables and their equations.
  if (o->satisfyEqs.count > 0) errtermset(run);
  if (ps->stop) return false;
  chooseSolveVars(run);
  if (ps->stop) return false;
  S->n = S->solveVars.count;
  if (o->satisfyEqs.count == 0) errtermset(run);
  if (ps->stop) return false;
  if (S->n == 0) {
    fail(run, msg235::kNoSolveVariables);
    return false;
  }
  if (!checkSquare(run)) return false;
  // Differential equations: their record, with the solve variables.
  if (dertsolve_build(run) != 0) {
    ps->stop = 1;
    return false;
  }
  // 9. Variable positions and the pairing of variables and equations.
  pairUp(run);
  if (ps->stop) return false;
  // The step's end notes assigned data columns no task used as equations.
  for (int32_t j = 0; j < S->equationVars.count; ++j)
    if (const SymbolRecord* v = S->equationVars.items[j]) modrun_columnequation(run, v->name, v->nameLen);
  // 10. The structure of the whole system.
  copyList(run, S->equationVars, S->head.lists[0]);
  copyList(run, S->equations, S->head.lists[1]);
  copyList(run, S->solveVars, S->head.lists[2]);
  {
    DepOutcome blocks;
    moddepa_analyse(run, nullptr, nullptr, nullptr, nullptr, &blocks);
    if (ps->stop) return false;
    simultaneousPart(run, blocks);
    if (ps->stop) return false;
  }
  return true;
}

// What the method builds: the methods that solve each equation for its own
// variable follow the dependency order of the equations; NEWTON its
// Jacobian.
bool methodBuild(RunContext* run, const SolveMethodDef& method) {
  ProcState* ps = run->ps;
  SolveOptions* o = run->sopts;
  SolveState* S = run->solve;
  ProgramHandle* prog = run->program;
  if (method.build == SolveBuild::EquationOrder) {
    S->eqOrder = poolArray<int32_t>(run, S->n);
    if (ps->stop) return false;
    moddepa_blockorder(run, &S->equationVars, &S->equations, &S->solveVars, S->eqOrder);
    if (ps->stop) return false;
    iterativeSetup(run);
    S->hostSeidel = 0;
    if (!ps->stop && method.id == SolveMethod::Seidel)
      S->hostSeidel = qzDerivOrderSet(&S->solveVars, 0, &S->pattern, o->forecast, prog) == 0 ? 1 : 0;
  } else {
    newtonSetup(run);
  }
  if (ps->stop) return false;
  orientErrors(run);
  return true;
}

// Lags (a model without them solves every observation alike), the note
// of what is solved and the listing of derivatives.
bool lagsAndProblem(RunContext* run, const SolveMethodDef& method) {
  ProcState* ps = run->ps;
  SolveOptions* o = run->sopts;
  SolveState* S = run->solve;
  ProgramHandle* prog = run->program;
  // 16-17. Lags; a model without them solves every observation alike.
  int32_t lags = 0;
  if (int rc = qzCodeBlockGen(nullptr, nullptr, &lags, prog); rc != 0 && rc != (int)kStatusNoService) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return false;
  }
  ps->maxLag = lags;
  // The states of differential equations carry each observation into the
  // next, as lags do.
  if (S->dert && lags < 1) lags = 1;
  if (lags < 1 && (o->start > 0 || o->nAhead != 0 || o->staticMode)) {
    if (o->start > 0) qzMsgPut(kDomain, msg235::kStartIgnoredModelWithoutLags, {MsgArg::I(o->start)}, MsgSeverity::Warning);
    if (o->staticMode) qzMsgPut(kDomain, msg235::kStaticSameModelWithoutLags);
    if (o->nAhead != 0) qzMsgPut(kDomain, msg235::kNaheadIgnoredModelWithoutLags, {MsgArg::I(o->nAhead)}, MsgSeverity::Warning);
    o->start = 0;
    o->nAhead = 0;
    o->staticMode = 1;
  }
  // 18. What is solved.
  const int32_t a = lags < 1 ? 3 : o->start > 0 ? 2 : !o->staticMode ? 1 : 0;
  const int32_t b = S->oneEquationMethod ? 2 : S->n > 1 ? 1 : 0;
  const int32_t c = o->nAhead > 0 ? 2 : !o->forecast ? 1 : 0;
  const int32_t number = modsolvset_descnumber(a, b, c);
  if (a == 2 && c == 2) qzMsgPut(kDomain, number, {MsgArg::I(o->start), MsgArg::I(o->nAhead)});
  else if (a == 2) qzMsgPut(kDomain, number, {MsgArg::I(o->start)});
  else if (c == 2) qzMsgPut(kDomain, number, {MsgArg::I(o->nAhead)});
  else qzMsgPut(kDomain, number);
  // 19. Listings.
  if (ps->print.listDer && method.id == SolveMethod::Newton) qzCodeBlockList(&S->pattern, "Derivatives of the equations by the solve variables", prog);
  return true;
}

// The value cells, the draws and error groups of the replicates, the
// bounded methods' problem and the checks of the values the equations
// need.
bool valuesAndDraws(RunContext* run, const SolveMethodDef& method) {
  ProcState* ps = run->ps;
  SolveOptions* o = run->sopts;
  SolveState* S = run->solve;
  // 20. Value cells.
  bindValues(run);
  if (ps->stop) return false;
  // 22, 30. The draws of the replicates.
  modsolvmc_setup(run);
  if (ps->stop) return false;
  // The bounded methods: their problem for the math-programming solver,
  // once the covariance of the errors (the weights) is known.
  if (method.boundedAlgorithm != 0) {
    orsetup(run);
    if (!ps->stop) orsolve(run);
    if (ps->stop) return false;
  }
  // 24. Error groups of replicates.
  // Only the ERRORMODEL statements give errors: the record a FIT of the
  // step left for its own likelihood names no equation.
  if (o->random > 0 && (errormodel_named(ps->errorModels) || o->copulaName[0])) solveerr_groups(run);
  if (ps->stop) return false;
  // The copula of the replicates' errors, sized by the drawn errors.
  if (o->random > 0 && modcop_setup(run, S->draws.m)) modsolvmc_copulaskew(run);
  if (ps->stop) return false;
  // SEIDEL's residuals are the changes of its sweep, which drawn errors
  // cannot join: replicates whose equations draw errors (ERRORMODEL
  // statements, a copula, a stored covariance) run JACOBI, which solves the
  // same equations in the same order.
  if (o->solveMethod == (uint8_t)SolveMethod::Seidel && o->random > 0 && (S->draws.m > 0 || S->groupCount > 0)) {
    qzMsgPut(kDomain, msg235::kSeidelDrawnErrorsUseJacobi, {MsgArg::I(o->random)}, MsgSeverity::Note);
    o->solveMethod = (uint8_t)SolveMethod::Jacobi;
    S->hostSeidel = 0;
  }
  orunusednote(run);
  // 27. Variance scales of the error groups.
  solveerr_variances(run);
  // 28-29. The values the equations need.
  if (ps->modelLists[kModelParms].count > 0) modsolvset_misscheck20(run);
  if (ps->modelLists[kModelClass30].count > 0) modsolvset_misscheck30(run);
  inputCheck(run);
  return true;
}

}  // namespace

void modsolvset_build(RunContext* run) {
  ProcState* ps = run->ps;
  SolveOptions* o = run->sopts;
  SolveState* S = run->solve;
  if (!ps || !o || !S || !run->program) return;
  if (!freshRecord(run)) return;
  normalise(run);
  const SolveMethodDef& method = solvemethod_of(o);
  S->oneEquationMethod = method.onePass ? 1 : 0;
  if (!variablesAndStructure(run) || !methodBuild(run, method) || !lagsAndProblem(run, method)) return;
  valuesAndDraws(run, method);
}

void modsolvset_symscan(RunContext* run, void* list) { modsolvset_othervars(run, static_cast<SymbolList*>(list)); }
