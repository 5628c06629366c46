// The end of a SOLVE task (slot 16) and the SOLVE options' operation object.
#include <cstring>

#include "host/kernel.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/entry/offered.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/frame/logcap.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/linsolver.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/integrate/dertrec.h"
#include "tarvelix/solve/solvestate.h"
#include "msg_codes.h"

namespace {

void closeSections(void* manager) {
  if (!manager) return;
  for (int level : {2, 3}) {
    ObjAttr a[2] = {ObjAttr{}, ObjAttr::Int(kOaCloseLevel, level)};
    objsend(manager, nullptr, kMsgSection, 2, a);
  }
}

}  // namespace

void modrun_objcall(RunContext* run) {
  void* op = run->sopts ? run->sopts->operation : nullptr;
  if (!op) return;
  auto** table = *static_cast<void***>(op);
  if (!table || !table[2]) return;
  reinterpret_cast<void (*)(void*)>(table[2])(table);
}

int32_t modrun_runcaptured(RunContext* run) {
  void* op = run->sopts ? run->sopts->operation : nullptr;
  if (!op) return 0;
  auto* obj = static_cast<HostOperation**>(op)[13];
  return modlogcap_run(nullptr, obj, kLogcapPrefix, nullptr);
}

void modrun_notify(RunContext* run) {
  ProcState* ps = run->ps;
  closeSections(ps->outputManager);
  ps->statusAcc += (int32_t)qzStatusGet();
  qzStatusSet((uint32_t)ps->statusAcc);
  ps->statusAcc = 0;

  SolveState* sol = run->solve;
  if (sol) {
    // The linear solver of every method that built one gives back its own
    // pool; the object itself is in the solve pool.
    if (LinSolver* ls = sol->linSolver) {
      if (ls->m.release) ls->m.release(ls);
      sol->linSolver = nullptr;
    }
    // The differential-equation record lives in the solve pool, which goes
    // with the task below; its own linear solver gives back its pool, and
    // the algebraic variables' derivative pattern is the host's storage.
    if (sol->dert) {
      if (LinSolver* dl = sol->dert->linSolver) {
        if (dl->m.release) dl->m.release(dl);
        sol->dert->linSolver = nullptr;
      }
      qzCodeBlockFree(&sol->dert->algPattern);
      sol->dert->algPattern = SparsePattern{};
    }
    sol->dert = nullptr;
    // The copula's extension instance is the host's.
    modcop_release(&sol->draws);
  }
  // Methods 5 and 6 hold the bridge to the host's math-programming solver:
  // the solver, its log handler and the derivative structures go back now.
  if (sol && sol->orBridge) modorsol_release(run);
  modrun_objcall(run);

  SymbolList& lagged = ps->modelLists[kModelLagActual];
  if (sol && lagged.count > 0 && lagged.count == sol->lagActual.count) lagged = sol->lagActual;

  // ESTIMATE and TEST tables that are still open end with the task.
  for (void* head : {ps->estimates.head, ps->tests.head})
    for (auto* h = static_cast<HypStmtRecord*>(head); h; h = h->next)
      if (h->outData) {
        qzTableOutputEnd(static_cast<HostTable*>(h->outData));
        qzTableClose(static_cast<HostTable*>(h->outData), 0);
        h->outData = nullptr;
      }
  // Their derivative blocks are the host's storage and go with the lists.
  zeltset_hyprelease(run);
  // RESTRICT and BOUNDS stay: they hold for every later FIT and SOLVE of
  // the step (their records live in the statement pool, which ends with
  // the step).
  ps->estimates = ps->tests = StmtListHead{};

  // OUT= ends before the solve pool that holds the cells of its rows: its
  // writer ends and its table is committed, or, when the step stopped,
  // the earlier member is kept.
  if (ps->stop && run->ds && run->ds->holders[kHoldOut].table)
    qzMsgPut(msg235::kDomain, msg235::kOutDataSetNotWritten, {MsgArg::S(run->ds->holders[kHoldOut].name)},
             MsgSeverity::Warning);
  modoutdata_end(run);

  if (sol) {
    qzPoolDestroy(sol->head.pool);
    sol->head.pool = nullptr;
    for (SymbolList& l : sol->head.lists) {
      qzSymListFree(&l);
      l = SymbolList{};
    }
    // The derivative pattern is the host's storage, with or without a
    // differential-equation record (that record's own pattern went at its
    // set-up).
    const SparsePattern& pat = sol->pattern;
    if (pat.rowIndex || pat.colIndex || pat.rowCounts || pat.colCounts || pat.rows.items || pat.columns.items ||
        pat.cells.items) {
      qzCodeBlockFree(&sol->pattern);
      sol->pattern = SparsePattern{};
    }
    sol->counters[0] = sol->counters[1] = 0;
  }

  DataSetState* ds = run->ds;
  if (!ds) return;
  DataSetHolder& out = ds->holders[kHoldOut];
  if (out.table) {
    // Open without rows of this module (nothing was defined on it).
    qzTableOutputEnd(static_cast<HostTable*>(out.table));
    qzTableClose(static_cast<HostTable*>(out.table), ps->stop ? 2 : 0);
    modtask_forgettable(run, out.table);
  }
  out = DataSetHolder{};
  if (ds->errorData) {
    if (const HostKernel* k = qzKernel()) qzPoolFree(k->kernelPool, ds->errorData);
    ds->errorData = nullptr;
  }
  ds->holders[kHoldSData] = DataSetHolder{};
  ds->holders[kHoldEstData] = DataSetHolder{};
}
