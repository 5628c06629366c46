// The FIT setup: option defaults, method selection, the equations and their
// special symbols, parameter selection, the derivative pattern, and the
// order of the whole construction.
#include "tarvelix/estimate/setup/setup.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/kernel.h"
#include "tarvelix/estimate/setup/optimiser.h"
#include "tarvelix/estimate/setup/fiml_system.h"
#include "tarvelix/estimate/report/goodness_of_fit.h"
#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/frame/dert.h"

namespace zeltset {

bool isMissing(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return ((b >> 48) & 0x7FF0) == 0x7FF0;
}

bool hasPrefix(const SymbolRecord* s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return s && s->nameLen >= n && std::strncmp(s->name, prefix, n) == 0;
}

SymbolRecord* findPrefixed(RunContext* run, const char* prefix, const SymbolRecord* base) {
  if (!base) return nullptr;
  return qzSymFindPrefixed(prefix, (int32_t)std::strlen(prefix), base->name, base->nameLen, run->program);
}

bool dependsOn(RunContext* run, SymbolRecord* a, SymbolRecord* b) {
  ProgramDeps* d = run->program ? run->program->deps : nullptr;
  return qzDepTest(d, a, b, 0) || qzDepTest(d, a, b, 1);
}

void* alloc(RunContext* run, int64_t bytes) {
  if (bytes < 1) return nullptr;
  return modmem_poolalloc(run->fit->pool, bytes, run);
}

bool listInit(RunContext* run, SymbolList* l, int32_t cap) {
  *l = SymbolList{};
  if (qzSymListInit(l, cap < 1 ? 1 : cap, run->program) != 0) {
    qzMsgPut(kDomain, 125);
    run->ps->stop = 1;
    return false;
  }
  return true;
}

void listRemoveAt(SymbolList* l, int32_t i) {
  for (int32_t k = i + 1; k < l->count; ++k) l->items[k - 1] = l->items[k];
  --l->count;
}

void error(RunContext* run, int number, std::initializer_list<MsgArg> args) {
  qzMsgPut(kDomain, number, args, MsgSeverity::Error);
  run->ps->stop = 1;
}

void warning(RunContext* run, int number, std::initializer_list<MsgArg> args) {
  ++run->ps->fitWarnings;
  qzMsgPut(kDomain, number, args, MsgSeverity::Warning);
}

void note(RunContext* run, int number, std::initializer_list<MsgArg> args) {
  ++run->ps->fitNotes;
  qzMsgPut(kDomain, number, args, MsgSeverity::Note);
}

bool fimlRequested(const RunContext* run) { return run->opts->fiml != 0; }

bool listHas(const SymbolList& l, const SymbolRecord* s) {
  for (int32_t i = 0; i < l.count; ++i)
    if (l.items[i] == s) return true;
  return false;
}

int32_t equationColumns(RunContext* run, const FitProblem& M, int32_t e, SymbolList& cols) {
  ProgramHandle* prog = run->program;
  SymbolRecord* n = M.nameSyms.items[e];
  SymbolRecord* r = M.eqSyms.items[e];
  const bool predicts = n != r && n->kind == 'v' &&
                        (findPrefixed(run, "ACTUAL.", n) || n->column >= 1 || (symFlagA(n) & kSymAData));
  if (predicts) {
    if (!listHas(cols, n)) qzSymListAdd(&cols, n, prog);
    return 1;
  }
  int32_t here = 0;
  for (SymbolRecord* d = qzDepListNext(prog->deps, r, nullptr, 0); d; d = qzDepListNext(prog->deps, r, d, 0)) {
    if (!endogenousCandidate(run, d)) continue;
    ++here;
    if (!listHas(cols, d)) qzSymListAdd(&cols, d, prog);
  }
  return here;
}

bool endogenousCandidate(RunContext* run, const SymbolRecord* s) {
  if (s->kind != 'v' || s->type != 'n') return false;
  if (run->ps->modelLists[kModelSub3].count > 0) return s->subclass == 3;
  return s->cls == 10 && s->subclass != 2;
}

// The frame binds storage to the special variable, which marks it assigned
// by itself; a program statement computing it leaves dependencies behind.
SymbolRecord* programWeight(RunContext* run) {
  SymbolRecord* ws = qzSymFind("_WEIGHT_", 8, run->program);
  if (!ws || !(symFlagA(ws) & kSymAAssigned)) return nullptr;
  ProgramDeps* d = run->program->deps;
  return qzDepListHas(d, ws, 0) || qzDepListHas(d, ws, 1) ? ws : nullptr;
}

namespace {

MsgArg nameArg(const SymbolRecord* s) { return MsgArg::N(s->name, s->nameLen); }


bool anyMethod(const StmtOptions* o) {
  return o->olsRequested || o->n2slsRequested || o->n3slsRequested || o->surRequested || o->itOls || o->it2sls ||
         o->it3sls || o->itSur || o->gmm || o->itGmm || o->fiml;
}

void clearMethods(StmtOptions* o) {
  o->olsRequested = o->n2slsRequested = o->n3slsRequested = o->surRequested = 0;
  o->itOls = o->it2sls = o->it3sls = o->itSur = o->gmm = o->itGmm = o->fiml = 0;
}

bool namesEquations(const RunContext* run) { return run->opts->eqList.count > 0; }

// Steps 1-4 of the defaults.
void defaults(RunContext* run) {
  ProcState* ps = run->ps;
  StmtOptions* o = run->opts;
  PrintSettings& pr = ps->print;
  if (pr.roleLabel[0] == 0) {
    const char* t = nullptr;
    int32_t n = 0;
    if (qzMsgTextGet(kDomain, 616, &t, &n) == 0 && t) {
      const int32_t m = n < (int32_t)sizeof pr.roleLabel - 1 ? n : (int32_t)sizeof pr.roleLabel - 1;
      std::memcpy(pr.roleLabel, t, (size_t)m);
      pr.roleLabel[m] = 0;
    }
  }
  fitopt_defaults(o, &pr);
  if (pr.singular < 1.110223024625157e-16) pr.singular = 1.110223024625157e-16;
  if (o->startIter < 0) o->startIter = 0;
  if (o->method == 0) o->method = 'G';
  if (o->varDef[0] == 0) std::memcpy(o->varDef, "DF      ", 8);
  if (run->ds && run->ds->holders[kHoldOut].table && !pr.outActual && !pr.outPredict) pr.outResid = 1;
}

// Step 5: the error model in force.
void errorModel(RunContext* run) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  if (!ps->errorModels) {
    ps->errorModels = static_cast<ErrorModelRecord*>(modmem_alloc(sizeof(ErrorModelRecord), run));
    ps->errorModels->distKind = kDistNormal;
  }
  ErrorModelRecord* em = ps->errorModels;
  if (em->distKind == kDistT) {
    f->tDistFlag = 1;
    f->dfSym = em->params.count > 0 ? em->params.items[em->params.count - 1] : nullptr;
  }
  if (em->distKind != kDistNormal) {
    f->likeFlag = 1;
    clearMethods(run->opts);
  }
  if (em->distKind != kDistNormal && em->distKind != kDistT && em->distKind != kDistGeneral)
    error(run, 903, {MsgArg::S(em->distName)});
}

// Step 6: default method and the instrumented-methods flag.
void methods(RunContext* run) {
  StmtOptions* o = run->opts;
  FitState* f = run->fit;
  const bool instGiven = o->instList.count > 0 || o->exog || o->excludeList.count > 0 ||
                         run->ps->modelLists[kModelInstruments].count > 0;
  if (!anyMethod(o) && !f->likeFlag) {
    if (o->nDrawGiven) o->gmm = 1;
    else if (instGiven) o->n2slsRequested = 1;
    else o->olsRequested = 1;
  }
  const DataSetHolder* h = run->ds ? run->ds->holders : nullptr;
  const bool gmmData = h && (h[kHoldOutV].table || h[kHoldVData].table);
  f->instrumented = (o->n2slsRequested || o->n3slsRequested || o->it2sls || o->it3sls || o->gmm || o->itGmm ||
                     gmmData || (o->fiml && instGiven))
                        ? 1
                        : 0;
  if (!f->instrumented && instGiven) warning(run, 105);
}

// Variance equations: the H. symbols, each a numeric program variable.
void varianceEquations(RunContext* run) {
  FitState* f = run->fit;
  if (!listInit(run, &f->varEqs, 4)) return;
  qzSymListByPrefix(&f->varEqs, "H.", run->program);
  for (int32_t i = 0; i < f->varEqs.count; ++i) {
    SymbolRecord* v = f->varEqs.items[i];
    v->index = -1;
    if (v->kind != 'v') error(run, 45, {nameArg(v)});
    else if (v->type != 'n') error(run, 46, {nameArg(v)});
    else if (v->cls >= 20) error(run, v->cls == 20 ? 47 : 590, {nameArg(v)});
    else if (!(symFlagA(v) & kSymAAssigned)) {
      if (namesEquations(run)) error(run, 48, {nameArg(v)});
      else run->ps->stop = 1;
    }
  }
}

// The equation lists of the main problem.
void equationLists(RunContext* run, int32_t* parmRefs, int32_t* noParm) {
  FitState* f = run->fit;
  FitProblem& P = f->prob[kProbMain];
  const StmtOptions* o = run->opts;
  ProgramHandle* prog = run->program;
  if (namesEquations(run)) {
    if (!listInit(run, &P.eqSyms, o->eqList.count) || !listInit(run, &P.nameSyms, o->eqList.count)) return;
    for (int32_t i = 0; i < o->eqList.count; ++i) zeltset_addeq(run, o->eqList.items[i], parmRefs, noParm);
    return;
  }
  const int32_t cap = run->ps->modelLists[kModelEqs].count > run->ps->modelLists[kModelVars].count
                          ? run->ps->modelLists[kModelEqs].count
                          : run->ps->modelLists[kModelVars].count;
  if (!listInit(run, &P.eqSyms, cap) || !listInit(run, &P.nameSyms, cap)) return;
  SymbolList pref{};
  if (!listInit(run, &pref, 8)) return;
  qzCodeBlockInit(&pref, 0, prog);
  const SymbolList& sel = o->parmList.count > 0 ? o->parmList : run->ps->modelLists[kModelParms];
  for (int32_t i = 0; i < pref.count; ++i) {
    SymbolRecord* s = pref.items[i];
    int32_t skip = 0;
    if (s->nameLen >= 7 && hasPrefix(s, "RESID.")) skip = 6;
    else if (s->nameLen >= 4 && hasPrefix(s, "EQ.")) skip = 3;
    else if (s->nameLen >= 7 && hasPrefix(s, "ERROR.")) skip = 6;
    else continue;
    SymbolRecord* b = qzSymFind(s->name + skip, s->nameLen - skip, prog);
    if (!b) {
      b = qzSymCreate(s->name + skip, s->nameLen - skip, 'v', 'n', prog);
      if (!b) continue;
      symFlagA(b) |= kSymACreated;
    }
    if (!(symFlagD(b) & kSymDEqName)) {
      if (b->cls == 0) b->cls = 10;
      else if (b->cls != 10) continue;
      if (b->subclass == 0) b->subclass = 10;
      symFlagD(b) |= kSymDEqName;
    }
    for (int32_t j = 0; j < sel.count; ++j)
      if (dependsOn(run, s, sel.items[j])) {
        zeltset_addeq(run, b, parmRefs, noParm);
        break;
      }
  }
  qzSymListFree(&pref);
}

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
      error(run, 374, {nameArg(h)});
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

// GMM lists, the derivative request and the drop of equations without
// parameters. Returns the full pattern in `full`.
void derivatives(RunContext* run, SparsePattern* full, SparsePattern* mainPat, int32_t* dropped) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  FitProblem& G = f->prob[kProbGmm];
  ProgramHandle* prog = run->program;
  const bool varModels = f->varEqs.count > 0 && !(f->likeFlag && !f->tDistFlag);
  // Variance equations: GMM estimates their moment conditions GMM_H. as
  // equations of their own, FIML their likelihood (through the variance
  // pattern of the FIML system); the other methods do not estimate them.
  SymbolList moments{};
  if (varModels && f->tDistFlag) {
    // The t error model: its likelihood carries the variance equations
    // through the FIML system; every equation must have its distribution.
    if (!varianceSymbols(run, &moments)) return;
    qzSymListFree(&moments);
    const ErrorModelRecord* em = run->ps->errorModels;
    for (int32_t e = 0; em && e < M.nameSyms.count; ++e) {
      bool named = false;
      for (int32_t k = 0; k < em->eqCount && !named; ++k) named = em->equations[k] == M.nameSyms.items[e];
      if (!named) error(run, 904, {nameArg(M.nameSyms.items[e])});
    }
    if (run->ps->stop) return;
  } else if (varModels) {
    if (!varianceSymbols(run, &moments)) return;
    const StmtOptions* o = run->opts;
    const bool gmmWay = o->gmm || o->itGmm;
    // The least-squares and instrumental methods (also when nothing is
    // requested: OLS) alternate with a stage of the variance parameters.
    const bool lsWay = o->olsRequested || o->n2slsRequested || o->n3slsRequested || o->surRequested || o->itOls ||
                       o->it2sls || o->it3sls || o->itSur || (!gmmWay && !o->fiml);
    if ((gmmWay && o->fiml) || (lsWay && (gmmWay || o->fiml))) {
      qzSymListFree(&moments);
      modpending_report(run, "Variance equations with GMM or FIML and another method in one FIT");
      return;
    }
    f->varAlternate = lsWay ? 1 : 0;
    if (gmmWay) {
      for (int32_t i = 0; i < moments.count; ++i) {
        qzSymListAdd(&M.eqSyms, moments.items[i], prog);
        qzSymListAdd(&M.nameSyms, f->varEqs.items[i], prog);
      }
    }
    qzSymListFree(&moments);
  }
  if (!listInit(run, &G.eqSyms, M.eqSyms.count)) return;
  qzSymListAppendList(&G.eqSyms, &M.eqSyms, prog);
  qzSymListCopy(&M.parms, &G.parms, prog);
  qzSymListCopy(&M.parms, &f->prob[kProbVar].parms, prog);
  SymbolList derivList{};
  if (!listInit(run, &derivList, 4 * M.eqSyms.count + f->varEqs.count)) return;
  qzSymListAppendList(&derivList, &G.eqSyms, prog);
  // The variance stage: the H. equations' rows follow the equations'.
  if (f->varAlternate) qzSymListAppendList(&derivList, &f->varEqs, prog);
  // The general likelihood: one likelihood variable, whose derivatives
  // form the last row of the pattern.
  const bool general = f->likeFlag && !f->tDistFlag;
  if (general) {
    SymbolList like{};
    if (listInit(run, &like, 2)) {
      qzSymListByPrefix(&like, "like", prog);
      if (like.count > 1) error(run, 902);
      else if (like.count == 1) f->likeSym = like.items[0];
      qzSymListAppendList(&derivList, &like, prog);
      qzSymListFree(&like);
    }
    f->varEqs.count = 0;
    if (run->ps->stop) {
      qzSymListFree(&derivList);
      return;
    }
  }
  const int rc = qzDerivSetup(full, &derivList, &G.parms, 1, 112, 1, nullptr, prog);
  qzSymListFree(&derivList);
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
    return;
  }
  f->fullEntries = full->cells.count;
  *mainPat = *full;
  // Equations whose residual depends on no parameter are dropped; under
  // a general likelihood every equation stays.
  for (int32_t e = 0; e < M.eqSyms.count;) {
    if (general || (e < full->rows.count && full->rowCounts && full->rowCounts[e] > 0)) {
      ++e;
      continue;
    }
    SymbolRecord* name = M.nameSyms.items[e];
    // An equation whose variance equation carries parameters stays.
    if (varianceOf(run, name)) {
      ++e;
      continue;
    }
    warning(run, 76, {nameArg(name)});
    ++*dropped;
    if (fimlRequested(run)) qzSymListAdd(&f->droppedEqs, name, prog);
    listRemoveAt(&M.eqSyms, e);
    listRemoveAt(&M.nameSyms, e);
    listRemoveAt(&G.eqSyms, e);
    // The pattern's rows after e move down with their entries.
    SparsePattern& p = *full;
    int32_t removed = 0, w = 0;
    for (int32_t k = 0; k < p.cells.count; ++k) {
      if (p.rowIndex[k] == e) {
        ++removed;
        continue;
      }
      p.cells.items[w] = p.cells.items[k];
      p.rowIndex[w] = p.rowIndex[k] > e ? p.rowIndex[k] - 1 : p.rowIndex[k];
      p.colIndex[w] = p.colIndex[k];
      ++w;
    }
    p.cells.count = w;
    for (int32_t r = e + 1; r < p.rows.count; ++r) p.rowCounts[r - 1] = p.rowCounts[r];
    listRemoveAt(&p.rows, e);
    *mainPat = p;
  }
  if (M.eqSyms.count == 0) error(run, 73);
  // The variance equations name their equations by position.
  for (int32_t i = 0; i < f->varEqs.count; ++i) {
    SymbolRecord* h = f->varEqs.items[i];
    h->index = -1;
    for (int32_t e = 0; e < M.nameSyms.count; ++e)
      if (varianceOf(run, M.nameSyms.items[e]) == h) h->index = e;
  }
}

// The names of the main problem's equations that are states of the
// differential equations are differential variables (their own value is
// the prediction), never the derivative symbols or the variables computed
// from the states; the program then runs with those marks. An ordinary
// equation of the same model keeps its PRED. symbol: here the program
// leaves the variable itself at its data value.
void dertMarks(RunContext* run) {
  FitState* f = run->fit;
  const FitProblem& M = f->prob[kProbMain];
  const SymbolList& states = f->dert->stateVars;
  for (int32_t i = 0; i < M.nameSyms.count; ++i)
    if (std::find(states.items, states.items + states.count, M.nameSyms.items[i]) != states.items + states.count)
      symFlagD(M.nameSyms.items[i]) |= kSymDDiffName;
  for (const SymbolList* l : {&f->dert->dertSyms, &f->dert->algVars})
    for (int32_t i = 0; i < l->count; ++i) symFlagD(l->items[i]) &= (uint8_t)~kSymDDiffName;
  qzExecOptionSet(28, &run->ps->spec, run->program);
}

// Step 16: every MSE.name symbol of an existing name gets a cell of its own,
// which the estimation fills with that equation's mean squared error.
void mseSymbols(RunContext* run) {
  FitState* f = run->fit;
  ProgramHandle* prog = run->program;
  if (!listInit(run, &f->mseList, 4)) return;
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next)
    if (hasPrefix(s, "MSE.") && s->nameLen > 4) qzSymListAdd(&f->mseList, s, prog);
  if (f->mseList.count == 0) return;
  f->mseValues = static_cast<double*>(alloc(run, 8LL * f->mseList.count));
  if (!f->mseValues) return;
  for (int32_t i = 0; i < f->mseList.count;) {
    SymbolRecord* m = f->mseList.items[i];
    if (m->cls == 10 || m->cls == 20) error(run, 778, {nameArg(m)});
    SymbolRecord* target = qzSymFind(m->name + 4, (int32_t)m->nameLen - 4, prog);
    if (!target) {
      listRemoveAt(&f->mseList, i);
      continue;
    }
    m->index = target->index;
    qzSymStorageBind(m, &f->mseValues[i], 1, prog);
    symFlagA(m) |= kSymAAssigned;
    ++i;
  }
}

// Step 21: declared or referenced symbols that the program leaves without
// a value.
void declaredChecks(RunContext* run) {
  const SymbolList& endo = run->ps->modelLists[kModelSub3];
  for (int32_t i = 0; i < endo.count; ++i) {
    SymbolRecord* s = endo.items[i];
    if (!(symFlagA(s) & (kSymAReferenced | kSymAAssigned))) warning(run, 771, {nameArg(s)});
  }
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) {
    const bool unassigned = (symFlagA(s) & kSymAReferenced) && !(symFlagA(s) & kSymAAssigned);
    if (!unassigned) continue;
    if (hasPrefix(s, "RESID.")) warning(run, 772, {nameArg(s)});
    else if (hasPrefix(s, "PRED.")) warning(run, 773, {nameArg(s)});
  }
}

// Step 47: the work of the simulated moments.
void replicates(RunContext* run) {
  FitState* f = run->fit;
  const StmtOptions* o = run->opts;
  const FitProblem& M = f->prob[kProbMain];
  f->replCount = o->nDraw < 1 ? 10 : o->nDraw;
  f->replSCount = o->nvDraw < 1 ? 20 : o->nvDraw;
  // Every pass draws the random numbers that follow this point.
  qzExecOptionSet(kExecOptMarkDraws, nullptr, run->program);
  if (qzProgramInfoGet('g', run->program) != 0) {
    const bool sPass = f->replSCount > f->replCount;
    const int64_t n = sPass ? f->replSCount : f->replCount;
    // Each draw keeps a saved program state beside its pointer: a request
    // for more than a work area may hold is refused before anything is kept.
    const int64_t bytes = n * (int64_t)(sizeof(void*) + kDrawStateBytes);
    if (bytes > kMaxAreaBytes) {
      error(run, 2353, {MsgArg::S(sPass ? "NVDRAW" : "NDRAW"), MsgArg::I(n), MsgArg::I(bytes), MsgArg::I(kMaxAreaBytes)});
      return;
    }
    f->replStates = static_cast<void**>(alloc(run, n * (int64_t)sizeof(void*)));
  }
  f->replWorkLen = M.rowCount - f->nInst;
  f->replInst = f->nInst;
  f->replWork = static_cast<double*>(alloc(run, 8LL * f->replWorkLen));
  if (o->adjSmmv && f->replCount > 1) {
    const int64_t m = M.eqSyms.count, q = m * f->nInst;
    if (zeltset_checksize(run, 8 * (m * (m + 1) / 2))) return;
    f->replEqMat = static_cast<double*>(alloc(run, 8 * (m * (m + 1) / 2)));
    f->replMomBytes = 8 * (q * (q + 1) / 2);
    if (q > 0 && !zeltset_checksize(run, f->replMomBytes))
      f->replMomMat = static_cast<double*>(alloc(run, f->replMomBytes));
  }
}

// Step 29: the weight variable may not depend on an estimated parameter.
void weightChecks(RunContext* run) {
  SymbolRecord* w = run->opts->weightVar;
  ProgramDeps* d = run->program->deps;
  bool bad = false;
  auto estimatedDep = [&](SymbolRecord* s) -> SymbolRecord* {
    for (int list = 0; list < 2; ++list)
      for (SymbolRecord* q = qzDepListHas(d, s, list) ? qzDepListNext(d, s, nullptr, list) : nullptr; q;
           q = qzDepListNext(d, s, q, list))
        if (q->cls == 20 && (symFlagD(q) & kSymDEstimated)) return q;
    return nullptr;
  };
  if (w) {
    run->fit->weightValue = w->value;
    if (!(symFlagA(w) & (kSymAData | kSymAAssigned))) {
      qzMsgPut(kDomain, 119, {nameArg(w)}, MsgSeverity::Error);
      bad = true;
    } else if (SymbolRecord* q = estimatedDep(w)) {
      qzMsgPut(kDomain, 84, {nameArg(w), nameArg(q)}, MsgSeverity::Error);
      bad = true;
    }
  }
  if (SymbolRecord* ws = programWeight(run))
      if (SymbolRecord* q = estimatedDep(ws)) {
        qzMsgPut(kDomain, 84, {nameArg(ws), nameArg(q)}, MsgSeverity::Error);
        bad = true;
      }
  if (bad) run->ps->stop = 1;
}

// An estimated parameter with the name of a data column would be read
// from the data at every observation, its estimate lost: the fit is
// refused, naming the column.
void parmColumnCheck(RunContext* run) {
  const FitProblem& M = run->fit->prob[kProbMain];
  const char* dsName = run->ds ? run->ds->holders[kHoldData].name : "";
  for (int32_t j = 0; j < M.parms.count; ++j) {
    SymbolRecord* s = M.parms.items[j];
    if (s->column < 1 && !(symFlagA(s) & kSymAData)) continue;
    qzMsgPut(kDomain, 2454, {nameArg(s), MsgArg::S(dsName)}, MsgSeverity::Error);
    run->ps->stop = 1;
  }
}

// Step 31: every variable of a main equation must be in the input data set.
void dataSetCheck(RunContext* run) {
  const SymbolList& vars = run->ps->modelLists[kModelVars];
  bool any = false;
  for (int32_t i = 0; i < vars.count && !any; ++i) any = vars.items[i]->column < 1;
  if (!any) return;
  FitProblem& M = run->fit->prob[kProbMain];
  ProgramDeps* d = run->program->deps;
  const char* dsName = run->ds ? run->ds->holders[kHoldData].name : "";
  int32_t count = 0;
  for (int32_t e = 0; e < M.eqSyms.count; ++e) {
    SymbolRecord* s = M.eqSyms.items[e];
    for (int list = 0; list < 2; ++list)
      for (SymbolRecord* q = qzDepListHas(d, s, list) ? qzDepListNext(d, s, nullptr, list) : nullptr; q;
           q = qzDepListNext(d, s, q, list)) {
        if (q->cls != 10 || q->column >= 1 || (symFlagA(q) & kSymAAssigned)) continue;
        // The integration supplies the states the data do not hold.
        if (const DertRecord* dr = run->fit->dert)
          if (std::find(dr->stateVars.items, dr->stateVars.items + dr->stateVars.count, q) !=
              dr->stateVars.items + dr->stateVars.count)
            continue;
        if (++count <= 10)
          qzMsgPut(kDomain, 224, {nameArg(q), MsgArg::S(dsName), nameArg(M.nameSyms.items[e])},
                   MsgSeverity::Error);
        run->ps->stop = 1;
      }
  }
  if (count > 10) qzMsgPut(kDomain, 497, {MsgArg::I(count - 10)}, MsgSeverity::Error);
}

}  // namespace
}  // namespace zeltset

using namespace zeltset;

int zeltset_markparm(RunContext* run, SymbolRecord* q) {
  if (q->kind != 'v') {
    error(run, 77, {MsgArg::N(q->name, q->nameLen)});
    return 0;
  }
  if (q->type != 'n') {
    error(run, 78, {MsgArg::N(q->name, q->nameLen)});
    return 0;
  }
  if (symFlagD(q) & kSymDEstimated) return 0;
  if (symFlagA(q) & kSymAAssigned) {
    warning(run, 499, {MsgArg::N(q->name, q->nameLen)});
    return 0;
  }
  symFlagD(q) |= kSymDEstimated;
  return 1;
}

void zeltset_selparms(RunContext* run) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  StmtOptions* o = run->opts;
  ProgramHandle* prog = run->program;
  const SymbolList& parm = run->ps->modelLists[kModelParms];
  if (o->parmList.count > 0) {
    if (!listInit(run, &M.parms, o->parmList.count)) return;
    for (int32_t i = 0; i < o->parmList.count; ++i) {
      SymbolRecord* q = o->parmList.items[i];
      const MsgArg n = MsgArg::N(q->name, q->nameLen);
      if (q->kind != 'v') { error(run, 77, {n}); continue; }
      if (q->type != 'n') { error(run, 78, {n}); continue; }
      if (symFlagD(q) & kSymDEstimated) continue;
      if (symFlagA(q) & kSymAAssigned) { warning(run, 499, {n}); continue; }
      bool used = f->likeFlag != 0;
      for (int32_t e = 0; !used && e < M.eqSyms.count; ++e) used = dependsOn(run, M.eqSyms.items[e], q);
      for (int32_t e = 0; !used && e < f->varEqs.count; ++e) used = dependsOn(run, f->varEqs.items[e], q);
      if (!used) { error(run, 79, {n}); continue; }
      symFlagD(q) |= kSymDEstimated;
      qzSymListAdd(&M.parms, q, prog);
    }
  } else {
    int32_t n = 0;
    for (int32_t e = 0; e < M.eqSyms.count; ++e)
      for (int32_t j = 0; j < parm.count; ++j)
        if (dependsOn(run, M.eqSyms.items[e], parm.items[j])) n += zeltset_markparm(run, parm.items[j]);
    for (int32_t e = 0; e < f->varEqs.count; ++e)
      for (int32_t j = 0; j < parm.count; ++j)
        if (dependsOn(run, f->varEqs.items[e], parm.items[j])) n += zeltset_markparm(run, parm.items[j]);
    if (f->likeFlag) {
      if (f->tDistFlag) {
        if (f->dfSym && f->dfSym->kind != 'l') n += zeltset_markparm(run, f->dfSym);
      } else {
        // The likelihood variable (the host compares names without case).
        SymbolList like{};
        if (listInit(run, &like, 2)) {
          qzSymListByPrefix(&like, "like", prog);
          for (int32_t k = 0; k < like.count; ++k)
            for (int32_t j = 0; j < parm.count; ++j)
              if (dependsOn(run, like.items[k], parm.items[j])) n += zeltset_markparm(run, parm.items[j]);
          qzSymListFree(&like);
        }
      }
    }
    if (run->ps->stop || n == 0) return;
    if (!listInit(run, &M.parms, n)) return;
    for (int32_t j = 0; j < parm.count; ++j)
      if (symFlagD(parm.items[j]) & kSymDEstimated) qzSymListAdd(&M.parms, parm.items[j], prog);
  }
  for (int32_t i = 0; i < o->excludeList.count; ++i) {
    SymbolRecord* q = o->excludeList.items[i];
    if (q->cls != 20) {
      qzMsgPut(kDomain, 74, {MsgArg::N(q->name, q->nameLen)});
      continue;
    }
    for (int32_t k = 0; k < M.parms.count;)
      if (M.parms.items[k] == q) listRemoveAt(&M.parms, k);
      else ++k;
    symFlagD(q) &= (uint8_t)~kSymDEstimated;
  }
  // Parameters of variance models alone come last.
  if (f->varEqs.count > 0) {
    int32_t w = 0;
    SymbolRecord* tail[1024];
    int32_t nt = 0;
    for (int32_t k = 0; k < M.parms.count; ++k) {
      bool main = false;
      for (int32_t e = 0; !main && e < M.eqSyms.count; ++e) main = dependsOn(run, M.eqSyms.items[e], M.parms.items[k]);
      if (main || nt == 1024) M.parms.items[w++] = M.parms.items[k];
      else tail[nt++] = M.parms.items[k];
    }
    for (int32_t k = 0; k < nt; ++k) M.parms.items[w++] = tail[k];
  }
  // INITIAL= pairs: a parameter given a parameter or a constant is settled
  // here; a pair whose second item is neither stays and is reported.
  SymbolList& pairs = o->initList;
  for (int32_t i = 0; i + 1 < pairs.count;) {
    SymbolRecord* a = pairs.items[i];
    SymbolRecord* b = pairs.items[i + 1];
    const bool valueLike = b->cls == 20 || b->kind == 'l';
    if (!valueLike) qzMsgPut(kDomain, 717, {MsgArg::N(b->name, b->nameLen)});
    if (valueLike && a->cls == 20) {
      listRemoveAt(&pairs, i);
      listRemoveAt(&pairs, i);
    } else {
      i += 2;
    }
  }
}

int32_t zeltset_startcount(RunContext* run, const SymbolRecord* parm) {
  const SymbolList& l = run->opts->startList;
  for (int32_t i = 0; i < l.count; ++i) {
    if (l.items[i] != parm) continue;
    int32_t n = 0;
    while (i + 1 + n < l.count && l.items[i + 1 + n]->kind == 'l') ++n;
    return n;
  }
  return 0;
}

void zeltset_addeq(RunContext* run, SymbolRecord* n, int32_t* parmRefs, int32_t* noParm) {
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  SymbolRecord* r = findPrefixed(run, "RESID.", n);
  if (!r) r = findPrefixed(run, "EQ.", n);
  if (!r) r = findPrefixed(run, "ERROR.", n);
  const MsgArg nm = MsgArg::N(n->name, n->nameLen);
  if (!r) {
    if (namesEquations(run)) qzMsgPut(kDomain, 44, {nm}, MsgSeverity::Error);
    run->ps->stop = 1;
    return;
  }
  const MsgArg rn = MsgArg::N(r->name, r->nameLen);
  if (r->kind != 'v') return error(run, 45, {rn});
  if (r->type != 'n') return error(run, 46, {rn});
  if (r->cls >= 20) return error(run, r->cls == 20 ? 47 : 590, {rn});
  if (!(symFlagA(r) & kSymAAssigned)) {
    if (namesEquations(run)) qzMsgPut(kDomain, 48, {rn}, MsgSeverity::Error);
    run->ps->stop = 1;
    return;
  }
  if (symFlagD(r) & kSymDEstimated) return;
  SymbolRecord* v = nullptr;
  for (int32_t i = 0; i < f->varEqs.count; ++i) {
    SymbolRecord* h = f->varEqs.items[i];
    if (h->nameLen == n->nameLen + 2 && std::strncmp(h->name + 2, n->name, n->nameLen) == 0) {
      h->index = M.nameSyms.count;
      v = h;
    }
  }
  const SymbolList& parm = run->ps->modelLists[kModelParms];
  int32_t c = 0;
  for (int32_t j = 0; j < parm.count; ++j) {
    if (dependsOn(run, r, parm.items[j])) ++c;
    if (v && dependsOn(run, v, parm.items[j])) ++c;
  }
  *parmRefs += c;
  if (c == 0 && !f->likeFlag) {
    if (fimlRequested(run)) {
      qzSymListAdd(&f->droppedEqs, n, run->program);
      return;
    }
    ++*noParm;
    if (namesEquations(run)) warning(run, 76, {nm});
    return;
  }
  qzSymListAdd(&M.nameSyms, n, run->program);
  qzSymListAdd(&M.eqSyms, r, run->program);
  symFlagD(r) |= kSymDEstimated;
}

void zeltset_release(RunContext* run) {
  FitState* f = run->fit;
  if (!f) return;
  // Symbol lists are host storage: the pool does not hold them. The GMM
  // problem may share the main problem's lists.
  const FitProblem& M = f->prob[kProbMain];
  SymbolRecord** const mainItems[3] = {M.parms.items, M.eqSyms.items, M.nameSyms.items};
  for (int p = kProbCount - 1; p >= 0; --p) {
    FitProblem& P = f->prob[p];
    for (SymbolList* l : {&P.parms, &P.eqSyms, &P.nameSyms}) {
      if (p != kProbMain && l->items && std::find(mainItems, mainItems + 3, l->items) != mainItems + 3) continue;
      qzSymListFree(l);
    }
  }
  for (SymbolList* l : {&f->varEqs, &f->mseList, &f->droppedEqs, &f->instList}) qzSymListFree(l);
  if (DertRecord* d = f->dert)
    for (SymbolList* l : {&d->dertSyms, &d->stateVars, &d->params, &d->algVars, &d->exogVars}) qzSymListFree(l);
  f->dert = nullptr;
  zeltset_restrfree(f->restr);
  f->restr = nullptr;
  fiml_release(run);
  gof_release(run);
  // The pair values live in the pool that goes now.
  if (run->ps) {
    for (auto* b = static_cast<BoundsStmtRecord*>(run->ps->bounds.head); b; b = b->next) b->values = nullptr;
    for (StmtListHead* l : {&run->ps->tests, &run->ps->estimates})
      for (auto* h = static_cast<HypStmtRecord*>(l->head); h; h = h->next) {
        zeltset_restrfree(h->block);
        h->block = nullptr;
      }
  }
  if (f->pool) qzPoolDestroy(f->pool);
  f->pool = nullptr;
}

void zeltset_build(RunContext* run) {
  ProcState* ps = run->ps;
  // 1-2: counters, and a fresh state with its own pool.
  ps->fitWarnings = ps->fitNotes = 0;
  FitState* f = run->fit;
  zeltset_release(run);
  std::memset(f, 0, sizeof *f);
  f->pool = qzPoolCreate("FITSTATE", 2048, 4092);
  if (!f->pool) {
    // Without its pool nothing of the fit can be built: say why and end.
    qzMsgPut(kDomain, 125);
    ps->stop = 1;
    qzProcAbort(1016, 0);
  }
  // The estimated marks of an earlier task do not carry over.
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next)
    symFlagD(s) &= (uint8_t)~(kSymDEstimated | kSymDRowAssigned | kSymDUsedByEst | kSymDSepResid | kSymDDiffName);
  // 3.
  modrun_clearsolve(run);
  defaults(run);
  errorModel(run);
  methods(run);
  zeltset_interval(run);
  // 7.
  const double tol = ps->print.singular;
  f->derivTol = tol > 1e-4 ? 1e-4 : tol < 1.491668147e-154 ? 1.491668147e-154 : tol;
  if (ps->stop) return;
  if (!listInit(run, &f->droppedEqs, 4)) return;
  // 9.
  if (dertops().create) f->dert = dertops().create(run, f->pool);
  if (ps->stop) return;
  // 12-13.
  varianceEquations(run);
  if (ps->stop) return;
  int32_t parmRefs = 0, noParm = 0;
  equationLists(run, &parmRefs, &noParm);
  if (f->dert) dertMarks(run);
  for (int32_t i = 0; i < f->varEqs.count;)
    if (f->varEqs.items[i]->index < 0) listRemoveAt(&f->varEqs, i);
    else ++i;
  if (ps->stop) return;
  FitProblem& M = f->prob[kProbMain];
  if (M.eqSyms.count == 0) return error(run, 73);
  // 14: simulated moments estimate neither variance models nor FIML.
  if (run->opts->nDrawGiven && f->varEqs.count > 0) {
    qzMsgPut(kDomain, 970);
    f->varEqs.count = 0;
  }
  if (run->opts->nDrawGiven && run->opts->fiml) {
    qzMsgPut(kDomain, 971);
    run->opts->fiml = 0;
  }
  // 15-17.
  if (parmRefs != 0 || f->likeFlag) zeltset_selparms(run);
  if (ps->stop) return;
  // 16.
  mseSymbols(run);
  if (M.parms.count == 0) error(run, 75);
  if (ps->stop) return;
  // 19-20.
  SparsePattern full{}, mainPat{};
  // 50: the full pattern goes on every path out (host storage).
  struct PatternRelease {
    SparsePattern* p;
    ~PatternRelease() { qzCodeBlockFree(p); }
  } release{&full};
  int32_t dropped = 0;
  derivatives(run, &full, &mainPat, &dropped);
  if (ps->stop) return;
  declaredChecks(run);
  // 22.
  if (f->dert && dertops().bind(run, f->pool, nullptr, 1, f->dert) != 0) return;
  if (ps->stop) return;
  // The square system of FIML asks for its derivatives before the code is made.
  if (fimlRequested(run) || f->tDistFlag) fiml_setup(run);
  if (ps->stop) return;
  // GOF: each equation's derivative by its own variable, likewise.
  gof_setup(run);
  if (ps->stop) return;
  // 24.
  attachtests(run);
  if (ps->stop) return;
  // 25: LISTDER lists the derivatives the estimation uses (the program
  // and code listings are the host's, before the tasks).
  if (ps->print.listDer) {
    char title[128];
    qzMsgFormat(kDomain, 277, {}, title, sizeof title);
    qzCodeBlockList(&full, title, run->program);
    if (!fimlRequested(run)) ps->print.listDer = 0;
  }
  // 26: the code of the model and its derivatives.
  int32_t genStatus = 0;
  if (int rc = qzCodeBlockGen(nullptr, nullptr, &genStatus, run->program)) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return;
  }
  // 28: records of the main problem; without variance equations the GMM
  // problem is the main problem.
  int32_t maxSingle = 0;
  double maxDf = 0;
  f->startGridSize = 1;
  f->maxDerivs = 0;
  zeltset_eqrecords(run, &M, &mainPat, 1, 1, &maxSingle, &maxDf);
  if (!ps->stop && f->varAlternate) zeltset_varproblem(run, &mainPat);
  if (!ps->stop) {
    weightChecks(run);
    // 30.
    if (!ps->stop) {
      if (ps->modelLists[kModelParms].count > 0) zeltset_chkparms(run, 20, 396);
      if (ps->modelLists[kModelClass30].count > 0) zeltset_chkclass30(run, 30, 397);
      if (noParm + dropped > 0 && namesEquations(run)) note(run, 81, {MsgArg::I(noParm + dropped)});
      if (M.eqSyms.count == 0) error(run, 73);
    }
  }
  // 31-33.
  if (!ps->stop) parmColumnCheck(run);
  if (!ps->stop) dataSetCheck(run);
  if (ps->stop) return;
  if (f->instrumented) zeltset_instruments(run);
  if (ps->stop) return;
  // 34.
  int32_t n = maxSingle;
  if (run->opts->varDef[0] == 'D') {
    n = (int32_t)maxDf;
    if ((double)n < maxDf) ++n;
  }
  f->minObs = n > f->nInst + 1 ? n : f->nInst + 1;
  // 35-36.
  ps->maxLag = (int32_t)qzProgramInfoGet('l', run->program);
  // 38-39.
  for (int32_t j = 0; j < M.parms.count; ++j) M.parms.items[j]->index = j;
  f->newDerivRows = 0;
  zeltset_rows(run, &M, &f->newDerivRows);
  if (ps->stop) return;
  FitProblem& G = f->prob[kProbGmm];
  SymbolList gEq = G.eqSyms, gParms = G.parms;
  G = M;
  G.eqSyms = gEq;
  G.parms = gParms;
  G.nameSyms = M.nameSyms;
  if (f->varAlternate) {
    // The model stage and its constraints see the equations' parameters;
    // the variance parameters are those of the variance problem.
    qzSymListFree(&G.parms);
    G.parms = M.parms;
  } else {
    f->prob[kProbVar].parms.count = 0;
  }
  // 44.
  if (f->dert) {
    dertops().outinit(run, f->dert, 0);
    DertRecord* d = f->dert;
    d->newtonTol = 1e-8;
    d->newtonMaxIter = run->opts->maxIter;
    d->maxSubIter = run->opts->maxSubIter;
    d->dynamic = ps->print.dynamicMode;
  }
  // 45-46: the optimiser context and its constraints, then the work areas
  // (also after a failed constraint step, which then stops).
  const int32_t eqCapacity = zeltset_optcontext(run);
  zeltset_workspace(run, eqCapacity);
  if (ps->stop) return;
  // 47.
  if (run->opts->nDrawGiven) replicates(run);
  if (ps->stop) return;
  // 41.
  if (ps->instrumentChain && f->instrumented) zeltset_instrows(run);
  // The GMM problem shares the main problem's records.
  f->prob[kProbGmm].eqs = M.eqs;
  if (ps->stop) return;
  // 48.
  if (!ps->print.noPrint) zeltset_eqtree(run, &full, f->newDerivRows);
  // 49.
  zeltset_optsettings(run);
}
