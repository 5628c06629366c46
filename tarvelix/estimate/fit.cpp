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
#include "host/tables.h"
#include "tarvelix/estimate/datasets/outputs.h"
#include "tarvelix/estimate/datasets/inputs.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/estimate/passes/notes.h"
#include "tarvelix/estimate/setup/setup.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/optim/sweep.h"
#include "tarvelix/frame/numcheck.h"

namespace {

HostTable* dataTable(RunContext* run) { return static_cast<HostTable*>(run->ds->holders[kHoldData].table); }


// Pool storage of the pass areas (zero-filled), or null with the stop flag.
void* area(RunContext* run, int64_t bytes) {
  if (bytes < 8) bytes = 8;
  if (zeltset_checksize(run, bytes)) return nullptr;
  void* p = modmem_poolalloc(run->fit->pool ? run->fit->pool : run->pool, bytes, run);
  if (!p) run->ps->stop = 1;
  return p;
}

void send(RunContext* run, void* object, uint32_t id, int32_t n, ObjAttr* a) {
  if (!object) return;
  const int32_t rc = objsend(object, nullptr, id, n, a);
  if (rc < 0) {
    qzMsgPutRc((uint32_t)rc);
    run->ps->stop = 1;
  }
}

}  // namespace

void passnote_out(RunContext* run, int number, std::initializer_list<MsgArg> args) {
  ProcState* ps = run->ps;
  if (ps->print.noPrint || !ps->outputManager) return;
  ObjAttr a[] = {ObjAttr::Str(577, qzStringFromMsgFmt(kPassDomain, number, args))};
  objsend(ps->outputManager, nullptr, 358, 1, a);
}

void passnote_both(RunContext* run, int number, std::initializer_list<MsgArg> args, MsgSeverity severity) {
  qzMsgPut(kPassDomain, number, args, severity);
  passnote_out(run, number, args);
}

void zeltest_putresult(SymbolRecord* parm, double est, double se, double t, int32_t df, const char* method) {
  if (!parm || !parm->result) return;
  SymbolValue* r = parm->result;
  r->value[0] = est;
  r->value[1] = se;
  r->value[2] = t;
  // extra[1]: df and the observation count (two int32); extra[2]: the method.
  std::memcpy(&r->extra[1], &df, sizeof df);
  if (method) {
    char name[8];
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, method, std::min<size_t>(std::strlen(method), sizeof name));
    std::memcpy(&r->extra[2], name, sizeof name);
  }
}

bool modfit_savestart(RunContext* run, SymbolRecord* parm, double value) {
  if (!parm->info) parm->info = qzSymInfoAlloc(run->program);
  if (parm->info && !parm->info->saved)
    parm->info->saved = static_cast<double*>(modmem_poolalloc(run->pool, sizeof(double), run));
  if (!parm->info || !parm->info->saved) {
    run->ps->stop = 1;
    return false;
  }
  parm->nSaved = 1;
  parm->info->saved[0] = value;
  return true;
}

double modfit_ownstart(const SymbolRecord* parm) {
  double v = kMissing;
  if (parm->nSaved > 0 && parm->info && parm->info->saved) v = parm->info->saved[0];
  else if (parm->result) v = parm->result->value[0];
  return std::isfinite(v) ? v : kMissing;
}

double modfit_startvalue(const SymbolRecord* parm) {
  const double v = modfit_ownstart(parm);
  return std::isfinite(v) ? v : 0.0001;
}

int32_t zeltest_resultdf(const SymbolRecord* parm) {
  int32_t df = 0;
  if (parm && parm->result) std::memcpy(&df, &parm->result->extra[1], sizeof df);
  return df;
}

int modpass_workareas(RunContext* run) {
  FitState* f = run->fit;
  ProcState* ps = run->ps;
  PassState& p = run->ds->pass;
  // The program's data variables read the rows of DATA=.
  if (HostTable* t = dataTable(run); t && !p.binding) {
    // Numeric variables take doubles, character variables the column's
    // text, blank-padded to their own length.
    auto isChar = [](const SymbolRecord* s) { return s->type == 'c' && s->text && s->length > 0; };
    int32_t n = 0, nChar = 0;
    for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) {
      if (s->column <= 0) continue;
      if (s->value && s->type == 'n') ++n;
      else if (isChar(s)) ++nChar;
    }
    HostBindList* l = nullptr;
    p.dataCells = static_cast<double**>(area(run, 8LL * (n > 0 ? n : 1)));
    p.nDataCells = 0;
    if (p.dataCells && qzTableBindListOpen(t, n + nChar > 0 ? n + nChar : 1, &l) == 0 && l) {
      for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) {
        if (s->column <= 0) continue;
        HostVarDesc d{};
        if (qzTableVarDesc(t, s->column, &d) != 0) continue;
        if (isChar(s)) {
          if (d.type == kVarCharacter) qzTableVarBind(l, s->column, 0, s->text, s->length, kBindText, 0, 0);
          continue;
        }
        if (!s->value || s->type != 'n' || d.type != kVarNumeric) continue;
        if (qzTableVarBind(l, s->column, 0, s->value, 8, kBindDouble, 0, 0) == 0) p.dataCells[p.nDataCells++] = s->value;
      }
      qzTableBindListEnd(l);
      p.binding = l;
    }
  }
  FitProblem* cur = f->current ? f->current : &f->prob[kProbMain];
  const int64_t n = cur->rowCount > 0 ? cur->rowCount : 1;
  const int64_t m = cur->eqSyms.count > 0 ? cur->eqSyms.count : 1;
  const int64_t np = cur->npar + 1;
  const int64_t tn = n * (n + 1) / 2, tm = m * (m + 1) / 2;
  f->obsRow = static_cast<double*>(area(run, 8 * n));
  f->resXpx = static_cast<double*>(area(run, 8 * tm));
  f->xpx2 = static_cast<double*>(area(run, 8 * tn));
  f->eqNobs = static_cast<int32_t*>(area(run, 4 * m));
  f->eqWsum = static_cast<double*>(area(run, 8 * m));
  f->eqFlag = static_cast<char*>(area(run, m + 1));
  f->sMat = static_cast<double*>(area(run, 8 * tm));
  f->wMat = static_cast<double*>(area(run, 8 * tm));
  f->covWeight = static_cast<double*>(area(run, 8 * tm));
  f->eqWork = static_cast<double*>(area(run, 8 * m));
  f->colState = static_cast<char*>(area(run, n + m + 1));
  f->parmState = static_cast<char*>(area(run, np + 1));
  if (!f->parmCov) f->parmCov = static_cast<double*>(area(run, 8 * np * (np + 1) / 2));
  if (!f->crossMat) {
    f->crossMatBytes = 8 * tn;
    f->crossMat = static_cast<double*>(area(run, 8 * tn));
  }
  f->crossMatSaved = static_cast<double*>(area(run, f->crossMatBytes));
  if (f->jwjBytes < 8 * np * (np + 1) / 2) {
    f->jwjBytes = 8 * np * (np + 1) / 2;
    f->jwj = static_cast<double*>(area(run, f->jwjBytes));
    f->jwjCopy = static_cast<double*>(area(run, f->jwjBytes));
  }
  // The system assembly: instruments of every equation, derivative and
  // residual rows.
  const int64_t ns = (int64_t)cur->instTotal + cur->nEntries + m;
  f->sysBytes = 8 * ns * (ns + 1) / 2;
  f->sysMat = static_cast<double*>(area(run, f->sysBytes));
  if (f->sysWeightBytes < 8 * tm) f->sysWeightBytes = 8 * tm;
  f->sysWeight = static_cast<double*>(area(run, f->sysWeightBytes));
  f->gmmFlags = static_cast<uint8_t*>(area(run, ns + 1));
  const int64_t order = std::max<int64_t>(std::max<int64_t>(n, ns), std::max<int64_t>(m, np));
  if (!ps->stop) f->sweep = sweep_worknew(f->pool ? f->pool : run->pool, (int32_t)order, nullptr, nullptr, 0);
  if (!ps->stop && !f->sweep) {
    qzMsgPut(kPassDomain, 125, {}, MsgSeverity::Error);
    ps->stop = 1;
  }
  f->passAreasReady = ps->stop ? 0 : 1;
  return ps->stop ? 1 : 0;
}

void modfit_readbygroup(RunContext* run) {
  ProcState* ps = run->ps;
  DataSetState* ds = run->ds;
  PassState& p = ds->pass;
  p.obsCounter = 0;
  p.obsBase = 0;
  p.rowsRead = 0;
  p.passStartRow = 0;
  HostTable* t = dataTable(run);
  if (!t) return;
  int32_t keep = p.startupCount;
  HostCursor& c = p.cursor;
  std::memset(&c, 0, sizeof c);
  c.table = t;
  c.row = p.obsBuffer;
  const RangeWindow& w = ds->range;
  const char* name = ds->holders[kHoldData].name;
  // Without a RANGE start the pass begins at the group's first row.
  if (!w.set || !w.var || notfinite(w.first)) return;
  const char* idName = w.var->name;
  int32_t count = 0;
  double id = kMissing;
  double lastId = id;
  for (;;) {
    c.request = 2;
    if (qzCursorNext(&c) != 0) {
      passnote_both(run, 4, {MsgArg::S(name), MsgArg::S(idName), MsgArg::D(w.first), MsgArg::S(idName),
                             MsgArg::D(lastId), MsgArg::I(count)});
      p.methodFailed = 1;
      return;
    }
    ++count;
    id = kMissing;
    qzTableValueGet(t, w.varNumber, &id);
    if (notfinite(id)) {
      passnote_both(run, 5, {MsgArg::S(idName), MsgArg::I(count), MsgArg::S(name)});
      p.methodFailed = 1;
      return;
    }
    lastId = id;
    if (id >= w.first) break;
  }
  const int64_t startRow = c.rowNumber;
  if (id != w.first)
    passnote_both(run, 6, {MsgArg::S(name), MsgArg::S(idName), MsgArg::D(w.first), MsgArg::S(idName), MsgArg::D(id),
                           MsgArg::I(count)});
  const int32_t earlier = count - 1;
  if (keep > earlier) {
    // Fewer rows before the window than the lags need.
    passnote_both(run, 7, {MsgArg::S(name), MsgArg::I(keep), MsgArg::I(earlier), MsgArg::S(idName), MsgArg::D(id)});
    keep = earlier;
  }
  // Step back over the start-up rows: the pass starts at the first of them.
  c.request = 5;
  int32_t back = 0;
  for (; back < keep; ++back)
    if (qzCursorNext(&c) != 0) break;
  p.passStartRow = startRow - back;
  p.startupCount = back;
  (void)ps;
}

void modfit_run(RunContext* run) {
  ProcState* ps = run->ps;
  DataSetState* ds = run->ds;
  FitState* f = run->fit;
  if (!ps || !ds || !f || !run->opts) return;
  PassState& p = ds->pass;
  // 1. The task's options and settings become the current ones.
  if (const TaskRecord* task = ps->currentTask; task && task->kind == 'f') {
    *run->opts = task->options.fit;
    ps->print = task->settings;
    modtask_installoutputs(run, task);
    modtask_installinputs(run, task);
  }
  // 2-4.
  HostTable* t = dataTable(run);
  if (!t) {
    qzMsgPut(kPassDomain, 2, {}, MsgSeverity::Error);
    ps->stop = 1;
    return;
  }
  int32_t ready = 0;
  if (qzTableAttr(t, kAttrReady, &ready) != 0 || ready != 1) {
    // Say which check failed instead of stopping without a word.
    qzMsgPut(kPassDomain, 3, {MsgArg::S(ds->holders[kHoldData].name)}, MsgSeverity::Error);
    ps->stop = 1;
    return;
  }
  if (ps->modelLists[kModelParms].count == 0) {
    qzMsgPut(kPassDomain, 115, {}, MsgSeverity::Error);
    ps->stop = 1;
    return;
  }
  // 5.
  int32_t rowLength = 0;
  qzTableAttr(t, kAttrRowLength, &rowLength);
  p.obsBuffer = modmem_alloc(rowLength > 8 ? rowLength : 8, run);
  p.rowLength = rowLength;
  p.outOfRangeLimit = 1.3407807929942597e152;
  p.lastObsPrevGroup = -1;
  p.rejectLimit = 2147483647;
  p.binding = nullptr;
  if (ps->stop) return;
  // 6. Input data sets an earlier task of the step read are opened again.
  if (!run->program) return;
  modindata_reopen(run);
  if (ps->stop) return;
  zeltset_build(run);
  if (ps->stop) return;
  // 7. Parameters this FIT does not estimate are plain symbols while the
  // program links its cells; their class comes back before the stop test.
  SymbolList all{}, hidden{};
  if (qzSymListByClass(&all, 20, -1, run->program) == 0) {
    const SymbolList& mine = f->prob[kProbMain].parms;
    qzSymListMinus(&all, mine.count, mine.items, &hidden, run->program);
    for (int32_t i = 0; i < hidden.count; ++i) hidden.items[i]->cls = 0;
  }
  const int rc = qzProgramRunInit(run->program);
  for (int32_t i = 0; i < hidden.count; ++i) hidden.items[i]->cls = 20;
  const SymbolList& declared = ps->modelLists[kModelParms];
  for (int32_t i = 0; i < declared.count; ++i) declared.items[i]->cls = 20;
  qzSymListFree(&hidden);
  qzSymListFree(&all);
  if (rc != 0 && rc != (int)kStatusNoService) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
  }
  if (ps->stop) return;
  const FitProblem& M = f->prob[kProbMain];
  // Program properties of the passes.
  p.lagDepth = ps->maxLag;
  p.lagFlag = ps->maxLag > 0 ? 1 : 0;
  p.startupExec = 1;
  // Start-up rows are kept only in front of a RANGE start: elsewhere the
  // first observations take missing lags and are rejected.
  const bool rangeStart = ds->range.set && ds->range.var && std::isfinite(ds->range.first);
  f->current = &f->prob[kProbMain];
  if (modpass_workareas(run)) return;
  // 11. The stored value of a parameter that has no saved start yet
  // becomes its saved start: every BY group starts from it. A parameter
  // that no fit or data set has given a result yet has its value from
  // the PARMS statement in its cell only.
  for (int32_t i = 0; i < M.parms.count; ++i) {
    SymbolRecord* s = M.parms.items[i];
    double stored = s->result ? s->result->value[0] : kMissing;
    if (!std::isfinite(stored) && s->value) stored = *s->value;
    if (s->nSaved == 0 && std::isfinite(stored) && !modfit_savestart(run, s, stored)) return;
  }
  // The covariance and weight inputs, read once for all BY groups.
  modsdat_readfit(run, M.nameSyms);
  if (ps->stop) return;
  modvdat_read(run);
  if (ps->stop) return;
  // 14. The BY groups of the BY statement, from the first one again for
  // every FIT task.
  if (ds->byVars.count > 0) {
    std::string by;
    for (int32_t i = 0; i < ds->byVars.count; ++i) (by += ds->byVars.items[i]->name) += ' ';
    if (qzTableBySet(t, by.c_str(), (int32_t)by.size()) == 0) ds->inputHasBy = 1;
  }
  // ESTDATA= once for all groups, or group by group when its BY groups
  // pair with the input's.
  const bool estByGroup = modparmin_readestgroups(run, ps->print.typeName, false);
  if (ps->stop) return;
  qzTablePositionSet(t, 'F');
  int more = qzTableGroupNext(t);
  if (!ps->stop) {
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
        if (!f->current) passnote_both(run, 806, {});
        if (ps->stop) break;
      }
      p.lastObsPrevGroup = p.obsNumber;
      more = qzTableGroupNext(t);
      ++p.byGroup;
      if (!more) break;
      // The next group starts from the saved start values.
      for (int32_t i = 0; i < M.parms.count; ++i) {
        M.parmRecs[i].estimate = kMissing;
        if (M.parms.items[i]->result) M.parms.items[i]->result->value[0] = kMissing;
      }
    }
  }
  // 17. The iteration history, when a method made one, is closed by its owner.
  send(run, ps->outputManager, 438, 0, nullptr);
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
    ObjAttr a[] = {ObjAttr::Int(442, 2)};
    objsend(ps->outputManager, nullptr, 439, 1, a);
  }
  // 2. Publish the estimates unless the FIT stopped or its last group was
  // abandoned.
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
        zeltest_putresult(s, r.estimate, r.stdErr, r.tValue, std::isfinite(r.df) ? (int32_t)r.df : 0, nullptr);
      }
    }
  }
  // 3. The host status.
  modetst_utilclose(&f->testFile);
  if (p.binding) {
    qzTableReaderEnd(p.binding);
    p.binding = nullptr;
  }
  f->passAreasReady = 0;
}
