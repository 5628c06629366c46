// The FIT executor: the checks of the input, the setup, the BY-group loop
// positioned by the RANGE window, and the publication of the estimates.
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "host/tablekeep.h"
#include "host/tables.h"
#include "tarvelix/estimate/datasets/fitdata.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/obsloop/readers.h"
#include "tarvelix/estimate/datasets/empirical_resid.h"
#include "tarvelix/estimate/method_table.h"
#include "tarvelix/estimate/methods/family.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/obsloop/notes.h"
#include "tarvelix/estimate/setup/setup.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/optim/sweep.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace {

// The iteration history, when a method made one, is closed by its owner.
void closeIterationHistory(RunContext* run) {
  void* manager = run->ps->outputManager;
  if (!manager) return;
  const int32_t rc = objsend(manager, nullptr, kMsgEndOutput, 0, nullptr);
  if (rc < 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
  }
}

}  // namespace


namespace {

// The task's options and settings become the current ones.
void installTask(RunContext* run) {
  ProcState* ps = run->ps;
  if (const TaskRecord* task = ps->currentTask; task && task->kind == RunMode::Fit) {
    *run->opts = task->options.fit;
    ps->print = task->settings;
    modtask_installoutputs(run, task);
    modtask_installinputs(run, task);
  }
}

// DATA= is there and ready, and the model has parameters; otherwise the
// error says which check failed and the FIT stops.
HostTable* checkedInput(RunContext* run) {
  ProcState* ps = run->ps;
  HostTable* t = modpass_datatable(run);
  if (!t) {
    qzMsgPut(kPassDomain, msg235::kNoInputDataSetOpen, {}, MsgSeverity::Error);
    ps->stop = 1;
    return nullptr;
  }
  int32_t ready = 0;
  if (qzTableAttr(t, kAttrReady, &ready) != 0 || ready != 1) {
    qzMsgPut(kPassDomain, msg235::kInputDataSetNotReady, {MsgArg::S(run->ds->holders[kHoldData].name)}, MsgSeverity::Error);
    ps->stop = 1;
    return nullptr;
  }
  if (ps->modelLists[kModelParms].count == 0) {
    qzMsgPut(kPassDomain, msg235::kModelProgramNoParametersEstimate, {}, MsgSeverity::Error);
    ps->stop = 1;
    return nullptr;
  }
  return t;
}

// The row buffer of DATA= and the limits of the passes.
void openRowBuffer(RunContext* run, HostTable* t) {
  PassState& p = run->ds->pass;
  int32_t rowLength = 0;
  qzTableAttr(t, kAttrRowLength, &rowLength);
  p.obsBuffer = modmem_alloc(rowLength > 8 ? rowLength : 8, run);
  p.rowLength = rowLength;
  p.outOfRangeLimit = kSqrtMaxDoubleOver100;
  p.lastObsPrevGroup = -1;
  p.rejectLimit = 2147483647;
  p.binding = nullptr;
}

// Parameters this FIT does not estimate are plain symbols while the
// program links its cells; their class comes back before the stop test.
void linkProgram(RunContext* run) {
  ProcState* ps = run->ps;
  SymbolList all{}, hidden{};
  if (qzSymListByClass(&all, kSymParameter, -1, run->program) == 0) {
    const SymbolList& mine = run->fit->prob[kProbMain].parms;
    qzSymListMinus(&all, mine.count, mine.items, &hidden, run->program);
    for (int32_t i = 0; i < hidden.count; ++i) hidden.items[i]->cls = kSymUnclassified;
  }
  const int rc = qzProgramRunInit(run->program);
  for (int32_t i = 0; i < hidden.count; ++i) hidden.items[i]->cls = kSymParameter;
  const SymbolList& declared = ps->modelLists[kModelParms];
  for (int32_t i = 0; i < declared.count; ++i) declared.items[i]->cls = kSymParameter;
  qzSymListFree(&hidden);
  qzSymListFree(&all);
  if (rc != 0 && rc != (int)kStatusNoService) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
  }
}

// The stored value of a parameter that has no saved start yet becomes its
// saved start: every BY group starts from it. A parameter that no fit or
// data set has given a result yet has its value from the PARMS statement
// in its cell only. False, with the stop flag, when there is no storage.
bool saveStarts(RunContext* run, const FitProblem& M) {
  for (int32_t i = 0; i < M.parms.count; ++i) {
    SymbolRecord* s = M.parms.items[i];
    double stored = s->result ? s->result->value[0] : kMissing;
    if (!std::isfinite(stored) && s->value) stored = *s->value;
    if (s->nSaved == 0 && std::isfinite(stored) && !modparmin_savestart(run, s, stored)) return false;
  }
  return true;
}

// The BY groups of the BY statement, from the first one again for every
// FIT task.
void setByGroups(RunContext* run, HostTable* t) {
  DataSetState* ds = run->ds;
  if (ds->byVars.count == 0) return;
  std::string by;
  for (int32_t i = 0; i < ds->byVars.count; ++i) (by += ds->byVars.items[i]->name) += ' ';
  if (qzTableBySet(t, by.c_str(), (int32_t)by.size()) == 0) ds->inputHasBy = 1;
}

// The method sequence for every BY group; the next group starts from the
// saved start values.
void runGroups(RunContext* run, HostTable* t, bool rangeStart, bool estByGroup) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  PassState& p = run->ds->pass;
  const FitProblem& M = f->prob[kProbMain];
  qzTablePositionSet(t, 'F');
  int more = qzTableGroupNext(t);
  if (ps->stop) return;
  p.byGroup = 1;
  while (more) {
    p.methodFailed = 0;
    p.startupCount = rangeStart ? ps->maxLag : 0;
    if (estByGroup) {
      modparmin_readestby(run);
      if (ps->stop) break;
    }
    modfit_readbygroup(run);
    if (ps->stop) break;
    if (!p.methodFailed) {
      zeltrun(run);
      if (!f->current) passnote_both(run, msg235::kNothingEstimatedGroup, {});
      if (ps->stop) break;
    }
    p.lastObsPrevGroup = p.obsNumber;
    more = qzTableGroupNext(t);
    ++p.byGroup;
    if (!more) break;
    for (int32_t i = 0; i < M.parms.count; ++i) {
      M.parmRecs[i].estimate = kMissing;
      if (M.parms.items[i]->result) M.parms.items[i]->result->value[0] = kMissing;
    }
  }
}

}  // namespace

namespace {

// The families of methods estimate variance (H.) equations each in a form
// of their own (MethodFamily::varianceForm): the least-squares and
// instrumental methods alternate with a stage of the variance parameters,
// GMM adds the moment conditions GMM_H. as equations, FIML carries the
// variances in its likelihood. A set of forms holds one bit per form.
uint32_t formBit(VarianceForm v) { return 1u << static_cast<uint32_t>(v); }
uint32_t formBit(const MethodFamily& f) { return formBit(f.varianceForm); }

uint32_t formsAsked(const StmtOptions& o) {
  uint32_t m = 0;
  for (int32_t id = 0; id < kEstMethodCount; ++id)
    if (estmethod_requested(o, id)) m |= formBit(*estmethod_def(id).family);
  return m;
}

// Only the methods of one form stay asked for.
void keepForm(StmtOptions* o, uint32_t form) {
  for (int32_t id = 0; id < kEstMethodCount; ++id) {
    const EstMethodDef& d = estmethod_def(id);
    if (d.request && formBit(*d.family) != form) o->*d.request = 0;
  }
}

// The families a FIT with variance equations runs one after another, each
// on a set-up of its own (the estimates of each method are those of a FIT
// that asks for it alone); 0 when the FIT runs on one set-up. Simulated
// moments drop the variance equations and a non-normal error model drops
// the method requests, so neither splits.
uint32_t familiesApart(RunContext* run) {
  const StmtOptions& o = *run->opts;
  const uint32_t m = formsAsked(o);
  if (std::popcount(m) < 2 || o.nDrawGiven) return 0;
  if (const ErrorModelRecord* em = run->ps->errorModels; em && em->distKind != kDistNormal) return 0;
  SymbolList h{};
  if (qzSymListInit(&h, 4, run->program) != 0) return 0;
  qzSymListByPrefix(&h, "H.", run->program);
  const bool any = h.count > 0;
  qzSymListFree(&h);
  return any ? m : 0;
}

// One set-up of the FIT and its methods over every BY group. `first`: the
// first set-up of the task; `later`: another family of methods follows.
void fitOnce(RunContext* run, HostTable* t, bool first, bool later) {
  ProcState* ps = run->ps;
  DataSetState* ds = run->ds;
  FitState* f = run->fit;
  PassState& p = ds->pass;
  zeltset_build(run);
  if (ps->stop) return;
  f->familyLater = later ? 1 : 0;
  // The residual data set of empirical error distributions; the task owns
  // it like an OUT= it named, so a stop before its rows closes it too.
  if (first) {
    ds->empiricalOut = 0;
    if (zeltest_fitresidset(run) && ps->currentTask) ps->currentTask->outputs[kHoldOut] = ds->holders[kHoldOut];
    if (ps->stop) return;
  }
  linkProgram(run);
  if (ps->stop) return;
  // Program properties of the passes.
  p.lagDepth = ps->maxLag;
  p.lagFlag = ps->maxLag > 0 ? 1 : 0;
  p.startupExec = 1;
  // Start-up rows are kept only in front of a RANGE start: elsewhere the
  // first observations take missing lags and are rejected.
  const bool rangeStart = ds->range.set && ds->range.var && std::isfinite(ds->range.first);
  f->current = &f->prob[kProbMain];
  if (zeltobs_workareas(run)) return;
  const FitProblem& M = f->prob[kProbMain];
  if (!saveStarts(run, M)) return;
  // The covariance and weight inputs, read once for all BY groups.
  modsdat_readfit(run, M.nameSyms);
  if (ps->stop) return;
  modvdat_read(run, zeltest_vdatlabels(run));
  if (ps->stop) return;
  setByGroups(run, t);
  // ESTDATA= once for all groups, or group by group when its BY groups
  // pair with the input's.
  const bool estByGroup = modparmin_readestgroups(run, ps->print.typeName, false, zeltest_eststart);
  if (ps->stop) return;
  runGroups(run, t, rangeStart, estByGroup);
  closeIterationHistory(run);
}

// What one set-up leaves behind before the next family's set-up: the row
// binding of DATA=.
void endSetup(RunContext* run) {
  FitState* f = run->fit;
  PassState& p = run->ds->pass;
  if (p.binding) {
    qzTableReaderEnd(p.binding);
    p.binding = nullptr;
  }
  f->passAreasReady = 0;
}

}  // namespace

void modfit_run(RunContext* run) {
  ProcState* ps = run->ps;
  DataSetState* ds = run->ds;
  FitState* f = run->fit;
  if (!ps || !ds || !f || !run->opts) return;
  installTask(run);
  HostTable* t = checkedInput(run);
  if (!t) return;
  openRowBuffer(run, t);
  if (ps->stop) return;
  // Input data sets an earlier task of the step read are opened again.
  if (!run->program) return;
  modindata_reopen(run);
  if (ps->stop) return;
  const uint32_t families = familiesApart(run);
  if (!families) {
    fitOnce(run, t, true, false);
    return;
  }
  qzLogPrintf(MsgSeverity::Note,
              "The variance equations take a form of their own under the least-squares and instrumental methods, "
              "under GMM and under FIML: each of these families of methods runs on a set-up of its own, one after "
              "another.");
  const StmtOptions asked = *run->opts;
  // GMM always reads the instruments; FIML and the instrumental methods
  // when they are given.
  const bool instGiven = asked.instList.count > 0 || asked.exog || asked.excludeList.count > 0 ||
                         ps->modelLists[kModelInstruments].count > 0;
  const bool ivAsked = estmethod_familyrequested(asked, &kInstrumental);
  const bool instUsed = (families & formBit(VarianceForm::Moments)) ||
                        ((families & formBit(VarianceForm::SystemLikelihood)) && instGiven) || ivAsked;
  bool first = true;
  // In the order of the forms.
  for (uint32_t rest = families; rest != 0;) {
    const uint32_t form = rest & (~rest + 1);
    rest &= rest - 1;
    if (!first) {
      endSetup(run);
      modindata_reopen(run);
      if (ps->stop) break;
    }
    *run->opts = asked;
    keepForm(run->opts, form);
    run->opts->instElsewhere = instUsed ? 1 : 0;
    const bool later = rest != 0;
    fitOnce(run, t, first, later);
    first = false;
    if (ps->stop) break;
  }
}

void modfit_finish(RunContext* run) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  if (!ps || !f || !run->ds) return;
  // The task's output data sets are committed last, after the estimates
  // are published: a stop on the way keeps the earlier members.
  struct EndOutput {
    RunContext* run;
    ~EndOutput() {
      modoutdata_end(run);
      modindata_end(run);
    }
  } endOutput{run};
  PassState& p = run->ds->pass;
  if (ps->outputManager) {
    ObjAttr a[] = {ObjAttr::Int(kOaCloseLevel, 2)};
    objsend(ps->outputManager, nullptr, kMsgSection, 1, a);
  }
  // The estimates are published unless the FIT stopped or its last group
  // was abandoned.
  if (!ps->stop && !p.methodFailed) {
    FitProblem* probs[2] = {&f->prob[kProbVar], f->current};
    for (FitProblem* q : probs) {
      if (!q || !q->parmRecs) continue;
      for (int32_t i = 0; i < q->parms.count; ++i) {
        SymbolRecord* s = q->parms.items[i];
        const ParmRecord& r = q->parmRecs[i];
        // The saved start goes: a later FIT starts from these estimates.
        s->nSaved = 0;
        if (s->info) s->info->saved = nullptr;
        if (!s->result) s->result = qzSymValueAlloc(run->program);
        if (!s->result) {
          ps->stop = 1;
          return;
        }
        modparmin_putresult(s, r.estimate, r.stdErr, r.tValue, std::isfinite(r.df) ? (int32_t)r.df : 0, nullptr);
      }
    }
  }
  // The row binding goes.
  if (p.binding) {
    qzTableReaderEnd(p.binding);
    p.binding = nullptr;
  }
  f->passAreasReady = 0;
}
