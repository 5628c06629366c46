// The derivative pattern of the FIT: the variance equations' special
// symbols, the GMM lists, the derivative request and the drop of equations
// whose residual depends on no parameter.
#include <cstdio>
#include <cstring>

#include "host/kernel.h"
#include "tarvelix/estimate/method_table.h"
#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/vecops.h"
#include "msg_codes.h"

namespace zeltset {
namespace {

MsgArg nameArg(const SymbolRecord* s) { return MsgArg::N(s->name, s->nameLen); }

// The variance equation H.name of an equation name, or null.
SymbolRecord* varianceOf(RunContext* run, const SymbolRecord* name) {
  const SymbolList& v = run->fit->varEqs;
  for (int32_t i = 0; i < v.count; ++i) {
    const SymbolRecord* h = v.items[i];
    if (h != name && h->nameLen == name->nameLen + 2 && std::strncmp(h->name + 2, name->name, name->nameLen) == 0)
      return v.items[i];
  }
  return nullptr;
}

// The symbols the program compiler makes for every variance equation: its
// equation's normalised residual NRESID. and its moment condition GMM_H.
// (collected into `moments` in the order of the variance equations).
bool varianceSymbols(RunContext* run, SymbolList* moments) {
  FitState* f = run->fit;
  if (!listInit(run, moments, f->varEqs.count)) return false;
  for (int32_t i = 0; i < f->varEqs.count; ++i) {
    SymbolRecord* h = f->varEqs.items[i];
    const char* base = h->name + 2;
    const int32_t len = (int32_t)h->nameLen - 2;
    SymbolRecord* e = qzSymFindPrefixed("RESID.", 6, base, len, run->program);
    if (!e) e = qzSymFindPrefixed("EQ.", 3, base, len, run->program);
    SymbolRecord* n = e ? qzSymFindPrefixed("NRESID.", 7, base, len, run->program) : nullptr;
    if (!e || !n) {
      error(run, msg235::kVarianceEquationNoEquationVariable, {nameArg(h)});
      qzSymListFree(moments);
      return false;
    }
    SymbolRecord* g = qzSymFindPrefixed("GMM_H.", 6, base, len, run->program);
    if (!g) {
      char text[160];
      std::snprintf(text, sizeof text, "Can't find GMM_H.%.*s", (int)len, base);
      qzInternalError(text);
      run->ps->stop = 1;
      qzSymListFree(moments);
      return false;
    }
    n->index = h->index;
    g->index = h->index;
    qzSymListAdd(moments, g, run->program);
  }
  return true;
}

// The t error model: its likelihood carries the variance equations through
// the FIML system; every equation must have its distribution. False when
// the set-up stops.
bool tVarianceModels(RunContext* run) {
  const FitProblem& M = run->fit->prob[kProbMain];
  SymbolList moments{};
  if (!varianceSymbols(run, &moments)) return false;
  qzSymListFree(&moments);
  const ErrorModelRecord* em = run->ps->errorModels;
  for (int32_t e = 0; em && e < M.nameSyms.count; ++e) {
    bool named = false;
    for (int32_t k = 0; k < em->eqCount && !named; ++k) named = em->equations[k] == M.nameSyms.items[e];
    if (!named) error(run, msg235::kTErrorModelMissingEquation, {nameArg(M.nameSyms.items[e])});
  }
  return !run->ps->stop;
}

// The variance equations of the other error models: GMM estimates their
// moment conditions GMM_H. as equations of their own; the least-squares
// and instrumental methods alternate with a stage of the variance
// parameters. False when the set-up goes no further.
bool methodVarianceModels(RunContext* run) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  ProgramHandle* prog = run->program;
  SymbolList moments{};
  if (!varianceSymbols(run, &moments)) return false;
  const StmtOptions* o = run->opts;
  const bool gmmWay = estmethod_familyrequested(*o, &kGmm);
  const bool fimlWay = estmethod_familyrequested(*o, &kFiml);
  // The least-squares and instrumental methods (also when nothing is
  // requested: OLS) alternate with a stage of the variance parameters.
  const bool lsWay = estmethod_familyrequested(*o, &kLeastSquares) || estmethod_familyrequested(*o, &kInstrumental) ||
                     (!gmmWay && !fimlWay);
  if ((gmmWay && fimlWay) || (lsWay && (gmmWay || fimlWay))) {
    // The FIT runs each family of methods on a set-up of its own.
    qzSymListFree(&moments);
    qzInternalError("The variance equations were set up for more than one family of methods");
    run->ps->stop = 1;
    return false;
  }
  f->varAlternate = lsWay ? 1 : 0;
  if (gmmWay) {
    for (int32_t i = 0; i < moments.count; ++i) {
      qzSymListAdd(&M.eqSyms, moments.items[i], prog);
      qzSymListAdd(&M.nameSyms, f->varEqs.items[i], prog);
    }
  }
  qzSymListFree(&moments);
  return true;
}

// The GMM problem's lists and the derivative request over its equations,
// the variance stage's H. equations and the general likelihood's variable.
// False when the set-up goes no further.
bool requestDerivatives(RunContext* run, SparsePattern* full, bool general) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  FitProblem& G = f->prob[kProbGmm];
  ProgramHandle* prog = run->program;
  if (!listInit(run, &G.eqSyms, M.eqSyms.count)) return false;
  qzSymListAppendList(&G.eqSyms, &M.eqSyms, prog);
  qzSymListCopy(&M.parms, &G.parms, prog);
  qzSymListCopy(&M.parms, &f->prob[kProbVar].parms, prog);
  SymbolList derivList{};
  if (!listInit(run, &derivList, 4 * M.eqSyms.count + f->varEqs.count)) return false;
  qzSymListAppendList(&derivList, &G.eqSyms, prog);
  // The variance stage: the H. equations' rows follow the equations'.
  if (f->varAlternate) qzSymListAppendList(&derivList, &f->varEqs, prog);
  // The general likelihood: one likelihood variable, whose derivatives
  // form the last row of the pattern.
  if (general) {
    SymbolList like{};
    if (listInit(run, &like, 2)) {
      qzSymListByPrefix(&like, "like", prog);
      if (like.count > 1) error(run, msg235::kProgramMoreOneLikelihoodVariable);
      else if (like.count == 1) f->likeSym = like.items[0];
      qzSymListAppendList(&derivList, &like, prog);
      qzSymListFree(&like);
    }
    f->varEqs.count = 0;
    if (run->ps->stop) {
      qzSymListFree(&derivList);
      return false;
    }
  }
  const int rc = qzDerivSetup(full, &derivList, &G.parms, 1, 112, 1, nullptr, prog);
  qzSymListFree(&derivList);
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return false;
  }
  return true;
}

// Removes row e of the pattern: its entries go and the rows after it move
// down with theirs.
void removePatternRow(SparsePattern* full, int32_t e) {
  SparsePattern& p = *full;
  int32_t w = 0;
  for (int32_t k = 0; k < p.cells.count; ++k) {
    if (p.rowIndex[k] == e) continue;
    p.cells.items[w] = p.cells.items[k];
    p.rowIndex[w] = p.rowIndex[k] > e ? p.rowIndex[k] - 1 : p.rowIndex[k];
    p.colIndex[w] = p.colIndex[k];
    ++w;
  }
  p.cells.count = w;
  for (int32_t r = e + 1; r < p.rows.count; ++r) p.rowCounts[r - 1] = p.rowCounts[r];
  listRemoveAt(&p.rows, e);
}

// Equations whose residual depends on no parameter are dropped, each with
// a warning; under a general likelihood every equation stays, and so does
// one whose variance equation carries parameters.
void dropParameterless(RunContext* run, SparsePattern* full, SparsePattern* mainPat, int32_t* dropped, bool general) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  FitProblem& G = f->prob[kProbGmm];
  for (int32_t e = 0; e < M.eqSyms.count;) {
    if (general || (e < full->rows.count && full->rowCounts && full->rowCounts[e] > 0)) {
      ++e;
      continue;
    }
    SymbolRecord* name = M.nameSyms.items[e];
    if (varianceOf(run, name)) {
      ++e;
      continue;
    }
    warning(run, msg235::kEquationDependsNoParameterEstimate, {nameArg(name)});
    ++*dropped;
    if (fimlRequested(run)) qzSymListAdd(&f->droppedEqs, name, run->program);
    listRemoveAt(&M.eqSyms, e);
    listRemoveAt(&M.nameSyms, e);
    listRemoveAt(&G.eqSyms, e);
    removePatternRow(full, e);
    *mainPat = *full;
  }
}

// The variance equations name their equations by position.
void varianceEquationPositions(RunContext* run) {
  FitState* f = run->fit;
  const FitProblem& M = f->prob[kProbMain];
  for (int32_t i = 0; i < f->varEqs.count; ++i) {
    SymbolRecord* h = f->varEqs.items[i];
    h->index = -1;
    for (int32_t e = 0; e < M.nameSyms.count; ++e)
      if (varianceOf(run, M.nameSyms.items[e]) == h) h->index = e;
  }
}

}  // namespace

void derivatives(RunContext* run, SparsePattern* full, SparsePattern* mainPat, int32_t* dropped) {
  FitState* f = run->fit;
  const bool varModels = f->varEqs.count > 0 && !(f->likeFlag && !f->tDistFlag);
  // Variance equations: GMM estimates their moment conditions GMM_H. as
  // equations of their own, FIML their likelihood (through the variance
  // pattern of the FIML system); the other methods do not estimate them.
  if (varModels && f->tDistFlag) {
    if (!tVarianceModels(run)) return;
  } else if (varModels) {
    if (!methodVarianceModels(run)) return;
  }
  const bool general = f->likeFlag && !f->tDistFlag;
  if (!requestDerivatives(run, full, general)) return;
  f->fullEntries = full->cells.count;
  *mainPat = *full;
  dropParameterless(run, full, mainPat, dropped, general);
  if (f->prob[kProbMain].eqSyms.count == 0) error(run, msg235::kNoEquationsEstimate);
  varianceEquationPositions(run);
}

}  // namespace zeltset
