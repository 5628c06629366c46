// The FIT setup: the helpers its files share, option defaults, method
// selection, the equations and their special symbols, the checks of the
// values the model reads, and the order of the whole construction
// (zeltset_build, a named step per stage).
#include "tarvelix/estimate/setup/setup.h"
#include "tarvelix/estimate/method_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/kernel.h"
#include "host/tables.h"
#include "tarvelix/estimate/setup/optimiser.h"
#include "tarvelix/optim/optstate.h"
#include "tarvelix/estimate/setup/fiml_system.h"
#include "tarvelix/estimate/setup/gof.h"
#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/integrate/dert.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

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
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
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

bool fimlRequested(const RunContext* run) { return estmethod_familyrequested(*run->opts, &kFiml); }

bool namesEquations(const RunContext* run) { return run->opts->eqList.count > 0; }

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
  return s->cls == kSymVariable && s->subclass != 2;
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


// The defaults of the role label, the options and the print settings.
void defaults(RunContext* run) {
  ProcState* ps = run->ps;
  StmtOptions* o = run->opts;
  PrintSettings& pr = ps->print;
  if (pr.roleLabel[0] == 0) {
    const char* t = nullptr;
    int32_t n = 0;
    if (qzMsgTextGet(kDomain, msg235::kEndogenousRoleName, &t, &n) == 0 && t) {
      const int32_t m = n < (int32_t)sizeof pr.roleLabel - 1 ? n : (int32_t)sizeof pr.roleLabel - 1;
      std::memcpy(pr.roleLabel, t, (size_t)m);
      pr.roleLabel[m] = 0;
    }
  }
  fitopt_defaults(o, &pr);
  if (pr.singular < kUnitRoundoff) pr.singular = kUnitRoundoff;
  if (o->startIter < 0) o->startIter = 0;
  if (o->method == 0) o->method = modoptim_methoddef(OptMethod::Gauss).letter;
  if (o->varDef[0] == 0) std::memcpy(o->varDef, "DF      ", 8);
  // Decoded here as well as by the option decoder: a caller may have
  // written the text alone.
  o->varDivisor = vardef_kind(o->varDef);
  if (run->ds && run->ds->holders[kHoldOut].table && !pr.outActual && !pr.outPredict) pr.outResid = 1;
}

// The error model in force.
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
    estmethod_clearrequests(run->opts);
  }
  if (em->distKind != kDistNormal && em->distKind != kDistT && em->distKind != kDistGeneral) {
    // A law no statement word names keeps no name of its own: its row's.
    const DistKindDef* d = distkind_find(em->distKind);
    const int32_t n = distNameLength(em->distName);
    error(run, msg235::kErrorDistributionNotSupported,
          {n > 0 || !d ? MsgArg::N(em->distName, n) : MsgArg::S(d->word)});
  }
}

// The default method and the instrumented-methods flag.
void methods(RunContext* run) {
  StmtOptions* o = run->opts;
  FitState* f = run->fit;
  const bool instGiven = o->instList.count > 0 || o->exog || o->excludeList.count > 0 ||
                         run->ps->modelLists[kModelInstruments].count > 0 || run->ps->instrumentChain != nullptr;
  if (!estmethod_familyrequested(*o, nullptr) && !f->likeFlag) {
    if (o->nDrawGiven) o->gmm = 1;
    else if (instGiven) o->n2slsRequested = 1;
    else o->olsRequested = 1;
  }
  const DataSetHolder* h = run->ds ? run->ds->holders : nullptr;
  const bool gmmData = h && (h[kHoldOutV].table || h[kHoldVData].table);
  f->instrumented = (estmethod_familyrequested(*o, &kInstrumental) || estmethod_familyrequested(*o, &kGmm) ||
                     gmmData || (fimlRequested(run) && instGiven))
                        ? 1
                        : 0;
  if (!f->instrumented && instGiven && !o->instElsewhere) warning(run, msg235::kInstrumentsGivenButNoRequested);
}

// Variance equations: the H. symbols, each a numeric program variable.
void varianceEquations(RunContext* run) {
  FitState* f = run->fit;
  if (!listInit(run, &f->varEqs, 4)) return;
  qzSymListByPrefix(&f->varEqs, "H.", run->program);
  for (int32_t i = 0; i < f->varEqs.count; ++i) {
    SymbolRecord* v = f->varEqs.items[i];
    v->index = -1;
    if (v->kind != 'v') error(run, msg235::kEquationSymbolNotProgramVariable, {nameArg(v)});
    else if (v->type != 'n') error(run, msg235::kEquationSymbolNotNumeric, {nameArg(v)});
    else if (v->cls >= kSymParameter) error(run, v->cls == kSymParameter ? msg235::kEquationSymbolParameter : msg235::kEquationSymbolNotVariable, {nameArg(v)});
    else if (!(symFlagA(v) & kSymAAssigned)) {
      if (namesEquations(run)) error(run, msg235::kEquationNeverAssignedModelProgram, {nameArg(v)});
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
      if (b->cls == kSymUnclassified) b->cls = kSymVariable;
      else if (b->cls != kSymVariable) continue;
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

// A data column the program assigns is an equation of that column (its
// RESID. symbol), not a transformation of it: a FIT that does not fit that
// equation leaves the column at its data values for the equations that
// read it. Each such column the FIT's equations read, and each column the
// FIT fits, is kept for the step: its end notes the columns that no FIT or
// SOLVE of the step used as an equation.
void unfittedDataEquations(RunContext* run) {
  const FitProblem& M = run->fit->prob[kProbMain];
  ProgramHandle* prog = run->program;
  for (int32_t e = 0; e < M.nameSyms.count; ++e)
    if (SymbolRecord* b = M.nameSyms.items[e]; b && (symFlagA(b) & kSymAData))
      modrun_columnequation(run, b->name, b->nameLen);
  SymbolList pref{};
  if (!listInit(run, &pref, 8)) return;
  qzCodeBlockInit(&pref, 0, prog);
  for (int32_t i = 0; i < pref.count; ++i) {
    SymbolRecord* s = pref.items[i];
    if (s->nameLen < 7 || !hasPrefix(s, "RESID.")) continue;
    SymbolRecord* b = qzSymFind(s->name + 6, s->nameLen - 6, prog);
    if (!b || !(symFlagA(b) & kSymAData)) continue;
    if (std::find(M.nameSyms.items, M.nameSyms.items + M.nameSyms.count, b) != M.nameSyms.items + M.nameSyms.count)
      continue;
    bool read = false;
    for (int32_t e = 0; e < M.eqSyms.count && !read; ++e) read = dependsOn(run, M.eqSyms.items[e], b);
    if (read) modrun_columnread(run, b->name, b->nameLen);
  }
  qzSymListFree(&pref);
}

// The likelihood's square system computes the identities it takes in at
// every observation: an identity that assigns a data column is an equation
// of that column the step uses, and the equations that read the column
// read the value assigned.
void fimlIdentityColumns(RunContext* run) {
  const FimlSystem& sys = *run->fit->fiml;
  for (int32_t k = sys.q; k < sys.cols.count; ++k)
    if (SymbolRecord* v = sys.cols.items[k]; v && sys.identUsed[(size_t)(k - sys.q)] && (symFlagA(v) & kSymAData))
      modrun_columnequation(run, v->name, v->nameLen);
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

// Every MSE.name symbol of an existing name gets a cell of its own,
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
    if (m->cls == kSymVariable || m->cls == kSymParameter) error(run, msg235::kMseNameNotAnEquation, {nameArg(m)});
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

// Declared or referenced symbols that the program leaves without
// a value.
void declaredChecks(RunContext* run) {
  const SymbolList& endo = run->ps->modelLists[kModelSub3];
  for (int32_t i = 0; i < endo.count; ++i) {
    SymbolRecord* s = endo.items[i];
    if (!(symFlagA(s) & (kSymAReferenced | kSymAAssigned))) warning(run, msg235::kEndogenousVariableNeitherUsedNor, {nameArg(s)});
  }
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) {
    const bool unassigned = (symFlagA(s) & kSymAReferenced) && !(symFlagA(s) & kSymAAssigned);
    if (!unassigned) continue;
    if (hasPrefix(s, "RESID.")) warning(run, msg235::kResidVariableNeverAssigned, {nameArg(s)});
    else if (hasPrefix(s, "PRED.")) warning(run, msg235::kPredVariableNeverAssigned, {nameArg(s)});
  }
}

// The program runs the simulated moments may ask for in one pass (draws
// times observations).
constexpr double kMaxDrawRunsPerPass = 1e8;

// The work of the simulated moments.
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
      error(run, msg235::kSavedProgramStatesExceedDrawMemory, {MsgArg::S(sPass ? "NVDRAW" : "NDRAW"), MsgArg::I(n), MsgArg::I(bytes), MsgArg::I(kMaxAreaBytes)});
      return;
    }
    f->replStates = static_cast<void**>(alloc(run, n * (int64_t)sizeof(void*)));
  }
  // The program runs once per draw at every observation of every pass: a
  // request for more runs per pass than a FIT may make is refused before
  // the first pass, whether or not states are saved above.
  {
    const bool sPass = f->replSCount > f->replCount;
    const int64_t n = sPass ? f->replSCount : f->replCount;
    int64_t obs = 1;
    auto* data = run->ds ? static_cast<HostTable*>(run->ds->holders[kHoldData].table) : nullptr;
    if (data && (qzTableAttr(data, kAttrObs, &obs) != 0 || obs < 1)) obs = 1;
    const double runs = (double)n * (double)obs;
    if (runs > kMaxDrawRunsPerPass) {
      error(run, msg235::kDrawRunsPerPassTooMany,
            {MsgArg::S(sPass ? "NVDRAW" : "NDRAW"), MsgArg::I((int32_t)n), MsgArg::D(runs), MsgArg::D((double)obs),
             MsgArg::D(kMaxDrawRunsPerPass)});
      return;
    }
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

// The weight variable may not depend on an estimated parameter.
void weightChecks(RunContext* run) {
  SymbolRecord* w = run->opts->weightVar;
  ProgramDeps* d = run->program->deps;
  bool bad = false;
  auto estimatedDep = [&](SymbolRecord* s) -> SymbolRecord* {
    for (int list = 0; list < 2; ++list)
      for (SymbolRecord* q = qzDepListHas(d, s, list) ? qzDepListNext(d, s, nullptr, list) : nullptr; q;
           q = qzDepListNext(d, s, q, list))
        if (q->cls == kSymParameter && (symFlagD(q) & kSymDEstimated)) return q;
    return nullptr;
  };
  if (w) {
    run->fit->weightValue = w->value;
    if (!(symFlagA(w) & (kSymAData | kSymAAssigned))) {
      qzMsgPut(kDomain, msg235::kWeightVariableNeitherDataSet, {nameArg(w)}, MsgSeverity::Error);
      bad = true;
    } else if (SymbolRecord* q = estimatedDep(w)) {
      qzMsgPut(kDomain, msg235::kWeightVariableDependsEstimatedParameter, {nameArg(w), nameArg(q)}, MsgSeverity::Error);
      bad = true;
    }
  }
  if (SymbolRecord* ws = programWeight(run))
      if (SymbolRecord* q = estimatedDep(ws)) {
        qzMsgPut(kDomain, msg235::kWeightVariableDependsEstimatedParameter, {nameArg(ws), nameArg(q)}, MsgSeverity::Error);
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
    qzMsgPut(kDomain, msg235::kParameterNameColumnDataSet, {nameArg(s), MsgArg::S(dsName)}, MsgSeverity::Error);
    run->ps->stop = 1;
  }
}

// Every variable of a main equation must be in the input data set.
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
        if (q->cls != kSymVariable || q->column >= 1 || (symFlagA(q) & kSymAAssigned)) continue;
        // The integration supplies the states the data do not hold.
        if (const DertRecord* dr = run->fit->dert)
          if (std::find(dr->stateVars.items, dr->stateVars.items + dr->stateVars.count, q) !=
              dr->stateVars.items + dr->stateVars.count)
            continue;
        if (++count <= 10)
          qzMsgPut(kDomain, msg235::kVariableNotDataSetUsed, {nameArg(q), MsgArg::S(dsName), nameArg(M.nameSyms.items[e])},
                   MsgSeverity::Error);
        run->ps->stop = 1;
      }
  }
  if (count > 10) qzMsgPut(kDomain, msg235::kMoreVariablesNotDataSet, {MsgArg::I(count - 10)}, MsgSeverity::Error);
}

}  // namespace
}  // namespace zeltset

using namespace zeltset;

void zeltset_hyprelease(RunContext* run) {
  if (!run->ps) return;
  for (StmtListHead* l : {&run->ps->tests, &run->ps->estimates})
    for (auto* h = static_cast<HypStmtRecord*>(l->head); h; h = h->next) {
      zeltset_restrfree(h->block);
      h->block = nullptr;
    }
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
  if (DertRecord* d = f->dert) {
    for (SymbolList* l : {&d->dertSyms, &d->stateVars, &d->params, &d->algVars, &d->exogVars, &d->algSolved, &d->algLhs})
      qzSymListFree(l);
    qzCodeBlockFree(&d->algPattern);
    // The algebraic variables' linear solver gives back its own pool.
    if (LinSolver* ls = d->linSolver) {
      if (ls->m.release) ls->m.release(ls);
      d->linSolver = nullptr;
    }
  }
  f->dert = nullptr;
  zeltset_restrfree(f->restr);
  f->restr = nullptr;
  zeltset_fimlrelease(run);
  zeltset_gofrelease(run);
  // The pair values live in the pool that goes now.
  if (run->ps) {
    for (auto* b = static_cast<BoundsStmtRecord*>(run->ps->bounds.head); b; b = b->next) b->values = nullptr;
    zeltset_hyprelease(run);
  }
  if (f->pool) qzPoolDestroy(f->pool);
  f->pool = nullptr;
}

namespace zeltset {
namespace {

// A fresh state with its own pool, the task's counters cleared; the
// estimated marks of an earlier task do not carry over.
void freshState(RunContext* run) {
  ProcState* ps = run->ps;
  ps->fitWarnings = ps->fitNotes = 0;
  FitState* f = run->fit;
  zeltset_release(run);
  std::memset(f, 0, sizeof *f);
  f->pool = qzPoolCreate("FITSTATE", 2048, 4092);
  if (!f->pool) {
    // Without its pool nothing of the fit can be built: say why and end.
    qzMsgPut(kDomain, msg235::kOutOfMemoryProcedureNotAllocateStorage);
    ps->stop = 1;
    qzProcAbort(1016, 0);
  }
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next)
    symFlagD(s) &= (uint8_t)~(kSymDEstimated | kSymDRowAssigned | kSymDUsedByEst | kSymDSepResid | kSymDDiffName);
}

// The options in force: defaults, the error model, the methods, the
// interval and the derivative tolerance; then the differential equations'
// record. False when the set-up stops.
bool optionsInForce(RunContext* run) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  modrun_clearsolve(run);
  defaults(run);
  errorModel(run);
  methods(run);
  zeltset_interval(run);
  const double tol = ps->print.singular;
  f->derivTol = tol > 1e-4 ? 1e-4 : tol < kSqrtMinNormal ? kSqrtMinNormal : tol;
  if (ps->stop) return false;
  if (!listInit(run, &f->droppedEqs, 4)) return false;
  f->dert = moddert_create(run, f->pool);
  return !ps->stop;
}

// The equations of the main problem, the variance equations that belong to
// them, the estimated parameters and the MSE. symbols. *noParm counts the
// equations left out for want of a parameter. False when the set-up stops.
bool equationsAndParameters(RunContext* run, int32_t* noParm) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  varianceEquations(run);
  if (ps->stop) return false;
  int32_t parmRefs = 0;
  equationLists(run, &parmRefs, noParm);
  if (!ps->stop) unfittedDataEquations(run);
  if (f->dert) dertMarks(run);
  for (int32_t i = 0; i < f->varEqs.count;)
    if (f->varEqs.items[i]->index < 0) listRemoveAt(&f->varEqs, i);
    else ++i;
  if (ps->stop) return false;
  FitProblem& M = f->prob[kProbMain];
  if (M.eqSyms.count == 0) {
    error(run, msg235::kNoEquationsEstimate);
    return false;
  }
  // Simulated moments estimate neither variance models nor FIML.
  if (run->opts->nDrawGiven && f->varEqs.count > 0) {
    qzMsgPut(kDomain, msg235::kVarianceEquationsNotEstimatedSimulated);
    f->varEqs.count = 0;
  }
  if (run->opts->nDrawGiven && run->opts->fiml) {
    qzMsgPut(kDomain, msg235::kFimlNotRunSimulatedMoments);
    run->opts->fiml = 0;
  }
  if (parmRefs != 0 || f->likeFlag) zeltset_selparms(run);
  if (ps->stop) return false;
  mseSymbols(run);
  if (M.parms.count == 0) error(run, msg235::kNoParametersEstimate);
  return !ps->stop;
}

// The derivatives and the code: the pattern, the checks of declared
// symbols, the differential equations' binding, the derivatives FIML's
// square system and GOF ask for, the TEST, ESTIMATE, RESTRICT and BOUNDS
// statements, the LISTDER listing and the code of the model and its
// derivatives. False when the set-up goes no further.
bool derivativesAndCode(RunContext* run, SparsePattern* full, SparsePattern* mainPat, int32_t* dropped) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  derivatives(run, full, mainPat, dropped);
  if (ps->stop) return false;
  declaredChecks(run);
  if (f->dert && moddert_bind(run, f->pool, nullptr, 1, f->dert, &f->prob[kProbMain].parms) != 0) return false;
  if (ps->stop) return false;
  // The square system of FIML asks for its derivatives before the code is made.
  if (fimlRequested(run) || f->tDistFlag) zeltset_fimlsetup(run);
  if (ps->stop) return false;
  if (f->fiml) fimlIdentityColumns(run);
  // GOF: each equation's derivative by its own variable, likewise.
  zeltset_gofsetup(run);
  if (ps->stop) return false;
  attachtests(run);
  if (ps->stop) return false;
  // LISTDER lists the derivatives the estimation uses (the program and
  // code listings are the host's, before the tasks).
  if (ps->print.listDer) {
    char title[128];
    qzMsgFormat(kDomain, msg235::kDerivativesEquationsParameters, {}, title, sizeof title);
    qzCodeBlockList(full, title, run->program);
    if (!fimlRequested(run)) ps->print.listDer = 0;
  }
  int32_t genStatus = 0;
  if (int rc = qzCodeBlockGen(nullptr, nullptr, &genStatus, run->program)) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return false;
  }
  return true;
}

// The records of the main problem (and of the variance problem), the
// checks of the values they read, and the instruments. *maxSingle and
// *maxDf get the largest parameter counts of one equation. False when the
// set-up stops.
bool recordsAndChecks(RunContext* run, const SparsePattern* mainPat, int32_t leftOut, int32_t* maxSingle,
                      double* maxDf) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  f->startGridSize = 1;
  f->maxDerivs = 0;
  zeltset_eqrecords(run, &M, mainPat, 1, 1, maxSingle, maxDf);
  if (!ps->stop && f->varAlternate) zeltset_varproblem(run, mainPat);
  if (!ps->stop) {
    weightChecks(run);
    if (!ps->stop) {
      if (ps->modelLists[kModelParms].count > 0) zeltset_chkparms(run, 20, 396);
      if (ps->modelLists[kModelClass30].count > 0) zeltset_chkclass30(run, kSymControl, msg235::kControlVariable);
      if (leftOut > 0 && namesEquations(run)) note(run, msg235::kEquationsWithoutParametersNotEstimated, {MsgArg::I(leftOut)});
      if (M.eqSyms.count == 0) error(run, msg235::kNoEquationsEstimate);
    }
  }
  if (!ps->stop) parmColumnCheck(run);
  if (!ps->stop) dataSetCheck(run);
  if (ps->stop) return false;
  if (f->instrumented) zeltset_instruments(run);
  return !ps->stop;
}

// The least number of observations, the lag depth, the rows of the main
// problem's cross-products and the GMM problem's view of the main problem.
// False when the set-up stops.
bool rowLayout(RunContext* run, int32_t maxSingle, double maxDf) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  FitProblem& M = f->prob[kProbMain];
  int32_t n = maxSingle;
  if (run->opts->varDivisor == VarDivisor::Df) {
    n = (int32_t)maxDf;
    if ((double)n < maxDf) ++n;
  }
  f->minObs = n > f->nInst + 1 ? n : f->nInst + 1;
  ps->maxLag = (int32_t)qzProgramInfoGet('l', run->program);
  for (int32_t j = 0; j < M.parms.count; ++j) M.parms.items[j]->index = j;
  f->newDerivRows = 0;
  zeltset_rows(run, &M, &f->newDerivRows);
  if (ps->stop) return false;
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
  return true;
}

// The consistent solve's iteration limit under MAXITER=0.
constexpr int32_t kConsistentIterDefault = 50;

// The differential equations' output and their solver's settings.
void dertSettings(RunContext* run) {
  DertRecord* d = run->fit->dert;
  moddert_outinit(run, d, 0);
  d->newtonTol = 1e-8;
  // MAXITER=0 asks for the statistics at the given values: the algebraic
  // variables' consistent solve still needs iterations of its own.
  d->newtonMaxIter = run->opts->maxIter > 0 ? run->opts->maxIter : kConsistentIterDefault;
  d->maxSubIter = run->opts->maxSubIter;
  d->dynamic = run->ps->print.dynamicMode;
}

// The optimiser context and its constraints, then the work areas (also
// after a failed constraint step, which then stops), the work of the
// simulated moments and the instrument rows. False when the set-up stops.
bool workAreas(RunContext* run) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  const int32_t eqCapacity = zeltset_optcontext(run);
  zeltset_workspace(run, eqCapacity);
  if (ps->stop) return false;
  if (run->opts->nDrawGiven) replicates(run);
  if (ps->stop) return false;
  if (ps->instrumentChain && f->instrumented) zeltset_instrows(run);
  // The GMM problem shares the main problem's records.
  f->prob[kProbGmm].eqs = f->prob[kProbMain].eqs;
  return !ps->stop;
}

}  // namespace
}  // namespace zeltset

void zeltset_build(RunContext* run) {
  freshState(run);
  if (!optionsInForce(run)) return;
  int32_t noParm = 0;
  if (!equationsAndParameters(run, &noParm)) return;
  SparsePattern full{}, mainPat{};
  // The full pattern goes on every path out (host storage).
  struct PatternRelease {
    SparsePattern* p;
    ~PatternRelease() { qzCodeBlockFree(p); }
  } release{&full};
  int32_t dropped = 0;
  if (!derivativesAndCode(run, &full, &mainPat, &dropped)) return;
  int32_t maxSingle = 0;
  double maxDf = 0;
  if (!recordsAndChecks(run, &mainPat, noParm + dropped, &maxSingle, &maxDf)) return;
  if (!rowLayout(run, maxSingle, maxDf)) return;
  if (run->fit->dert) dertSettings(run);
  if (!workAreas(run)) return;
  if (!run->ps->print.noPrint) fitrpt_eqtree(run, &full, run->fit->newDerivRows);
  zeltset_optsettings(run);
}
