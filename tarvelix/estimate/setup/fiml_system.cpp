// The square system of full-information maximum likelihood: one
// endogenous variable per equation, the Jacobian pattern of the residuals
// with respect to those variables and the pattern of its derivatives with
// respect to the parameters. The derivative code is requested here, before
// the set-up generates the program's code.
#include <algorithm>
#include <cstring>
#include <new>

#include "host/msg.h"
#include "tarvelix/estimate/setup/fiml_system.h"
#include "tarvelix/estimate/setup/steps.h"
#include "msg_codes.h"

using namespace zeltset;

namespace {

// The endogenous variable of each equation: the variable it predicts, or
// for a general-form equation the qualifying variables it depends on.
void findColumns(RunContext* run, FimlSystem& sys) {
  FitProblem& M = run->fit->prob[kProbMain];
  for (int32_t e = 0; e < M.eqSyms.count; ++e) {
    SymbolRecord* n = M.nameSyms.items[e];
    const int32_t here = equationColumns(run, M, e, sys.cols);
    if (here == 0) {
      qzMsgPut(kDomain, msg235::kNoEndogenousVariableFoundThrough, {MsgArg::S(n->name)}, MsgSeverity::Error);
      run->ps->stop = 1;
    }
  }
  if (run->ps->stop) return;
  if (sys.cols.count != M.eqSyms.count) {
    qzMsgPut(kDomain, msg235::kFimlNeedsOneEndogenousVariable, {MsgArg::I(sys.cols.count), MsgArg::I(M.eqSyms.count)},
             MsgSeverity::Error);
    run->ps->stop = 1;
  }
}

// Whether the value of s depends on a parameter, through the program's
// assignments (an equation's own variable holds its actual value and
// depends on nothing).
bool dependsOnParameter(ProgramDeps* deps, SymbolRecord* s) {
  std::vector<SymbolRecord*> stack{s}, seen{s};
  while (!stack.empty()) {
    SymbolRecord* t = stack.back();
    stack.pop_back();
    for (SymbolRecord* d = qzDepListNext(deps, t, nullptr, 0); d; d = qzDepListNext(deps, t, d, 0)) {
      if (d->cls == kSymParameter) return true;
      if (std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
      seen.push_back(d);
      stack.push_back(d);
    }
  }
  return false;
}

// The identities of the system: every equation of the model program that
// the FIT does not estimate and that involves no parameter (a variable the
// program assigns, whether or not the data hold a column of that name).
// Their residual symbols go to `rows` and their variables to `cols`, after
// the estimated equations'. An equation left out of the FIT that has
// parameters is not part of the system: its variable is taken as given.
void findIdentities(RunContext* run, FimlSystem& sys, SymbolList& rows) {
  FitProblem& M = run->fit->prob[kProbMain];
  ProgramHandle* prog = run->program;
  const SymbolList& eqVars = run->ps->modelLists[kModelEqs];
  for (int32_t i = 0; i < eqVars.count; ++i) {
    SymbolRecord* v = eqVars.items[i];
    if (v->kind != 'v' || v->type != 'n' || listHas(M.nameSyms, v) || listHas(sys.cols, v)) continue;
    SymbolRecord* r = findPrefixed(run, "RESID.", v);
    if (!r || !(symFlagA(r) & kSymAAssigned) || listHas(M.eqSyms, r) || dependsOnParameter(prog->deps, r)) continue;
    qzSymListAdd(&rows, r, prog);
    qzSymListAdd(&sys.cols, v, prog);
  }
}

// An identity takes part when an estimated equation depends on its
// variable, directly or through other identities that take part.
void identitiesUsed(FimlSystem& sys) {
  const int32_t q = sys.q, n = sys.cols.count;
  sys.identUsed.assign((size_t)(n - q), 0);
  std::vector<uint8_t> reach((size_t)n, 0);
  for (int32_t e = 0; e < q; ++e) reach[(size_t)e] = 1;
  for (bool more = true; more;) {
    more = false;
    for (int32_t k = 0; k < sys.jac.cells.count; ++k) {
      const int32_t r = sys.jac.rowIndex[k], c = sys.jac.colIndex[k];
      if (c >= q && reach[(size_t)r] && !reach[(size_t)c]) {
        // The identity whose variable column c is: same position as its row.
        reach[(size_t)c] = 1;
        more = true;
      }
    }
  }
  for (int32_t i = q; i < n; ++i) sys.identUsed[(size_t)(i - q)] = reach[(size_t)i];
}

}  // namespace

void zeltset_fimlsetup(RunContext* run) {
  FitState* f = run->fit;
  ProgramHandle* prog = run->program;
  FitProblem& M = f->prob[kProbMain];
  void* mem = alloc(run, (int64_t)sizeof(FimlSystem));
  if (!mem) return;
  FimlSystem& sys = *new (mem) FimlSystem();
  f->fiml = &sys;
  sys.q = M.eqSyms.count;
  if (!listInit(run, &sys.cols, sys.q)) return;
  findColumns(run, sys);
  if (run->ps->stop) return;
  DerivTriples triples{};
  listInit(run, &triples.actual, sys.q);
  listInit(run, &triples.vars, sys.q);
  for (int32_t k = 0; k < sys.cols.count; ++k)
    if (SymbolRecord* a = findPrefixed(run, "ACTUAL.", sys.cols.items[k])) {
      qzSymListAdd(&triples.actual, a, prog);
      qzSymListAdd(&triples.vars, sys.cols.items[k], prog);
    }
  // The rows: the estimated equations, then the identities.
  SymbolList rows{};
  listInit(run, &rows, sys.q);
  for (int32_t e = 0; e < M.eqSyms.count; ++e) qzSymListAdd(&rows, M.eqSyms.items[e], prog);
  findIdentities(run, sys, rows);
  for (int32_t k = sys.q; k < sys.cols.count; ++k)
    if (SymbolRecord* a = findPrefixed(run, "ACTUAL.", sys.cols.items[k])) {
      qzSymListAdd(&triples.actual, a, prog);
      qzSymListAdd(&triples.vars, sys.cols.items[k], prog);
    }
  int rc = qzDerivSetup(&sys.jac, &rows, &sys.cols, 201, 101, 0, &triples, prog);
  qzSymListFree(&triples.actual);
  qzSymListFree(&triples.vars);
  qzSymListFree(&rows);
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return;
  }
  identitiesUsed(sys);
  // Every variable and every estimated equation must take part in the Jacobian.
  for (int32_t k = 0; k < sys.q; ++k)
    if (sys.jac.colCounts[k] == 0) {
      qzMsgPut(kDomain, msg235::kJacobianSystemNoNonzeroEntry, {MsgArg::S(sys.cols.items[k]->name)}, MsgSeverity::Error);
      run->ps->stop = 1;
      return;
    }
  for (int32_t e = 0; e < M.eqSyms.count; ++e)
    if (sys.jac.rowCounts[e] == 0) {
      qzMsgPut(kDomain, msg235::kEquationDoesNotDependEndogenous, {MsgArg::S(M.nameSyms.items[e]->name)},
               MsgSeverity::Error);
      run->ps->stop = 1;
      return;
    }
  sys.cellRow.assign(sys.jac.rowIndex, sys.jac.rowIndex + sys.jac.cells.count);
  sys.cellCol.assign(sys.jac.colIndex, sys.jac.colIndex + sys.jac.cells.count);
  // The Jacobian's derivatives with respect to the parameters.
  rc = qzDerivPattern(&sys.jac2, &sys.jac.cells, &M.parms, 20, nullptr, &M.eqSyms, kSectionModel, 2, prog);
  if (rc == 0) rc = qzDerivCompile(&sys.jac, &sys.jac2, &sys.table, prog);
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return;
  }
  for (int32_t k = 0; k < sys.table.count; ++k) {
    const SecondDerivEntry& d = sys.table.entries[k];
    if (d.row < 0 || d.var1 < 0 || d.var2 < 0) continue;
    sys.d2Row.push_back(d.row);
    sys.d2Col.push_back(d.var1);
    sys.d2Parm.push_back(d.var2);
    sys.d2Sym.push_back(d.sym);
  }
  sys.d2ParmSym.assign(sys.table.var2, sys.table.var2 + sys.table.nVar2);
  // Variance equations: their values per equation and their derivatives.
  const SymbolList& ve = f->varEqs;
  if (ve.count == 0) return;
  sys.hasVar = true;
  sys.hValue.assign((size_t)sys.q, nullptr);
  for (int32_t v = 0; v < ve.count; ++v)
    if (ve.items[v]->index >= 0 && ve.items[v]->index < sys.q) sys.hValue[(size_t)ve.items[v]->index] = ve.items[v]->value;
  rc = qzDerivSetup(&sys.hPat, &ve, &M.parms, 1, 112, 1, nullptr, prog);
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return;
  }
  for (int32_t k = 0; k < sys.hPat.cells.count; ++k) {
    sys.hCellEq.push_back(ve.items[sys.hPat.rowIndex[k]]->index);
    sys.hCellParm.push_back(sys.hPat.columns.items[sys.hPat.colIndex[k]]);
  }
}

void zeltset_fimlrelease(RunContext* run) {
  FitState* f = run->fit;
  if (!f || !f->fiml) return;
  FimlSystem* sys = f->fiml;
  qzDerivTableFree(&sys->table);
  qzCodeBlockFree(&sys->hPat);
  qzCodeBlockFree(&sys->jac2);
  qzCodeBlockFree(&sys->jac);
  qzSymListFree(&sys->cols);
  sys->~FimlSystem();
  f->fiml = nullptr;
}
