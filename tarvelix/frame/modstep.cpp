// The services around one step: run context creation (slot 13), symbol
// classification (slot 5), the end of a step (slot 4) and the memory-usage
// table (slots 11 and 12). Contracts in modstep.h.
#include "tarvelix/frame/modstep.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <vector>

#include "host/kernel.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/tablekeep.h"
#include "host/tables.h"
#include "host/textcase.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modstmtopt.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/optdefaults.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
// Also the code of an abort in modrun_create when the stop flag, a pending status or a failed
// program start ends the set-up.
constexpr int kAbortNoMemory = 1016;
// A scratch mark within one classification: clearMarks resets it, variablesAndEquations sets it on
// a symbol already listed as an equation, and takes it off again before it returns.
constexpr uint8_t kVisited = 0x01;   // in flag byte C, the procedure's

template <typename T>
T* runBlock(RunContext* run) {
  return static_cast<T*>(modmem_alloc(sizeof(T), run));
}

// Adds the host's status to the sum instead of storing it, so a later status of zero does not wipe
// out an earlier failure.
void foldStatus(ProcState* ps) {
  ps->statusAcc += (int32_t)qzStatusGet();
  if (ps->statusAcc != 0) ps->stop = 1;
}

// Only the symbol's name is folded to upper case, so the prefix must be passed in upper case. A
// name equal to the prefix matches too, which is why a caller that needs the rest of the name
// checks the length itself.
bool startsWith(const SymbolRecord* s, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (!s->name || s->nameLen < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s->name[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

MsgArg nameArg(const SymbolRecord* s) { return MsgArg::N(s->name, s->nameLen); }

// Empties a list before it is filled again. Classification can run more than once in a run, and
// without the free and the reset the old items would leak or mix with the new ones.
void freshList(SymbolList& l, RunContext* run) {
  if (l.items) qzSymListFree(&l);
  l = SymbolList{};
  qzSymListInit(&l, 16, run->program);
}

}  // namespace

// ------------------------------------------------------------------ creation
void modrun_clearsolve(RunContext* run) {
  SolveState* sv = run->solve;
  if (!sv) return;
  // The frame knows the record's head and, from its creator, its size.
  HostPool* keep = solveHead(sv)->pool;
  // The pool pointer is carried over the wipe; otherwise the record would lose its only shown link
  // to the pool that it works with.
  std::memset(static_cast<void*>(sv), 0, (size_t)run->solveBytes);
  solveHead(sv)->pool = keep;
}

// Builds the run in the order in which the parts need each other: pool, procedure state, option
// blocks, output root and manager, program, special variables, program start, option handler, plot
// state. A failed pool, procedure state or output object aborts the procedure. When no program
// handle can be had, or the program service only returns an error, the function returns early with
// run->program not set here, and the steps after that point are not done.
void modrun_create(RunContext* run) {
  // 1-2: the run pool and the blocks.
  run->pool = qzPoolCreate("RUN", 1024, 8192);
  if (!run->pool) qzProcAbort(kAbortNoMemory, 0);
  auto* ps = static_cast<ProcState*>(qzPoolAlloc(run->pool, sizeof(ProcState), 0x3000));
  if (!ps) qzProcAbort(kAbortNoMemory, 0);
  std::memset(ps, 0, sizeof *ps);
  run->ps = ps;
  run->ds = runBlock<DataSetState>(run);
  run->opts = runBlock<StmtOptions>(run);
  run->sopts = runBlock<SolveOptions>(run);
  run->defOpts = runBlock<StmtOptions>(run);
  // The default blocks carry the "not given" values, so current blocks that are reset from them
  // also show these options as not given.
  run->defOpts->kernelC = optionDefault(tvg::kOptKernelC).notGiven;
  run->defOpts->kernelE = optionDefault(tvg::kOptKernelE).notGiven;
  run->defOpts->alpha = optionDefault(tvg::kOptAlpha).notGiven;
  run->defOpts->maxIter = (int16_t)optionDefault(tvg::kOptMaxIter).notGiven;
  run->defSopts = runBlock<SolveOptions>(run);
  run->defSopts->maxSubIter = (int32_t)optionDefault(tvg::kOptSolveMaxSubIter).notGiven;
  run->loaderOut = 0;

  // 3-4: the output root and the run's manager.
  int32_t rc = qzObjectRootCreate(&ps->outputRoot, nullptr, -1);
  if (rc != 0) {
    qzMsgPutRc((uint32_t)rc);
    qzProcAbort(rc, 0);
  }
  // The array works in both directions: the kOaNewObject entry goes in as null and the new manager
  // is read back from it below. That read uses index 2, so the order of the entries matters.
  ObjAttr create[3] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "manager", 7), ObjAttr::Obj(kOaNewObject, nullptr)};
  rc = objsend(ps->outputRoot, nullptr, kMsgCreate, 3, create);
  // Only a negative code is a failure here; a positive one passes.
  if (rc < 0) qzProcAbort(rc, 0);
  ps->outputManager = create[2].value.p;

  // The compiled program, from the kernel's long-lived pool.
  const HostKernel* k = qzKernel();
  auto* handle = static_cast<ProgramHandle*>(k ? qzPoolAlloc(k->kernelPool, kProgramHandleBytes, kPoolRun) : nullptr);
  if (!handle) return;
  std::memset(handle, 0, kProgramHandleBytes);
  handle->run = run;
  rc = qzProgramCreate(handle);
  // The stop flag is tested before the return code: a stop raised by now aborts the procedure,
  // while an error code alone is reported and leaves a run without a program.
  if (ps->stop) qzProcAbort(kAbortNoMemory, 0);
  if (rc != 0) {
    // No program service: the run has no program and no special variables.
    qzMsgPutRc((uint32_t)rc);
    return;
  }
  handle->run = run;
  run->program = handle;

  // The procedure's section.
  if (ps->outputManager) {
    ObjAttr a[5] = {ObjAttr{}, ObjAttr::Int13(kOaSectionFlag, 1), ObjAttr::Int(kOaLevel, 1), ObjAttr::Int(kOaParentLevel, -1),
                    ObjAttr::Str(kOaText, qzStringFromMsg(kDomain, msg235::kProcedureSectionTitle))};
    objsend(ps->outputManager, nullptr, kMsgSection, 5, a);
    objsend(ps->outputManager, nullptr, kMsgSeries, 0, nullptr);
  }

  // 7-8: special variables, pending status, the program's start.
  if (!ps->stop) modrun_declspecvars(run);
  // modrun_declspecvars returns nothing and skips a variable whose bind fails, so the host's
  // status is the way to learn here of a serious failure before the program starts.
  ps->statusAcc += (int32_t)qzStatusGet();
  if (ps->stop || ps->statusAcc != 0) {
    qzStatusSet((uint32_t)ps->statusAcc);
    qzProcAbort(kAbortNoMemory, 0);
  }
  rc = qzProgramStart(handle);
  if (rc != 0) {
    qzStatusSet((uint32_t)rc);
    qzProcAbort(kAbortNoMemory, 0);
  }

  // 9-10: the statement-option handler and the plot state.
  ps->optionHandler = &modstmtopt_callback;
  if (!run->noPlotState) {
    ps->plotState = modstmtopt_new(run->pool, ps->outputManager, 77);
    // Flags are numbered from 1 and the array from 0, so flag 22 clears defaults[21]. Flags that
    // are not in the list keep the value modstmtopt_new gave them.
    if (PlotRequestState* st = ps->plotState) {
      // The defaults that a PLOTS= option starts from; without the option
      // every flag stays set and the FIT draws its default set of graphs.
      for (int f : {1, 7, 10, 11, 12, 13, 14, 15, 16, 17, 18, 22}) st->flags.defaults[f - 1] = 0;
      st->flags.further = 0;
    }
  }
}

// Creates the pool on first use. modrun_end destroys it and nulls the pointer, so the next step
// gets a new pool and nothing allocated from this one may be kept beyond the step.
HostPool* modrun_taskpool(RunContext* run) {
  ProcState* ps = run->ps;
  if (!ps->taskPool) {
    ps->taskPool = qzPoolCreate("TASKS", 4096, 8192);
    if (!ps->taskPool) qzProcAbort(kAbortNoMemory, 0);
  }
  return ps->taskPool;
}

// ------------------------------------------------------------------ step end
namespace {

// Names upper-cased, in the order first met, each with the set of its
// names (a model of thousands of columns would search its list for each).
struct StepColumns {
  std::vector<std::string> read, equations;
  std::unordered_set<std::string> readSet, equationSet;
};


// Starts the step's record with its first column. Names are upper-cased first, so x and X count as
// one column, and the insert into the set decides whether the list grows: a repeated name changes
// neither. A null or empty name is ignored.
void addColumn(RunContext* run, bool equation, const char* name, int32_t len) {
  ProcState* ps = run->ps;
  if (!ps || !name || len <= 0) return;
  // Held through an untyped pointer and owned by the procedure state; modrun_columnsdrop casts it
  // back and deletes it.
  if (!ps->stepColumns) ps->stepColumns = new StepColumns;
  auto* c = static_cast<StepColumns*>(ps->stepColumns);
  auto& list = equation ? c->equations : c->read;
  auto& set = equation ? c->equationSet : c->readSet;
  std::string n = asciiUpper(std::string(name, (size_t)len));
  if (set.insert(n).second) list.push_back(std::move(n));
}


}  // namespace

void modrun_columnread(RunContext* run, const char* name, int32_t len) { addColumn(run, false, name, len); }

void modrun_columnequation(RunContext* run, const char* name, int32_t len) { addColumn(run, true, name, len); }

// Ends the step's column record. With X and Y read and only Y met as an equation, X gets the note
// and Y does not. When note is false the record is dropped without a word.
void modrun_columnsdrop(RunContext* run, bool note) {
  ProcState* ps = run->ps;
  if (!ps) return;
  auto* c = static_cast<StepColumns*>(ps->stepColumns);
  // Taken off the procedure state before the record is used and deleted, so a second call finds
  // nothing and cannot delete it twice.
  ps->stepColumns = nullptr;
  if (!c) return;
  // Said once a step: a column that a FIT read while the program assigns
  // it is an equation of that column, which no FIT or SOLVE of the step
  // used.
  if (note)
    for (const std::string& n : c->read)
      if (!c->equationSet.count(n))
        qzMsgPut(kDomain, msg235::kDataColumnEquationNotFitted, {MsgArg::N(n.data(), (int32_t)n.size())},
                 MsgSeverity::Note);
  delete c;
}

// Closes one step but keeps the run: the run pool, the program and the option blocks stay, while
// the column record, the task pool and the reader of DATA= go.
void modrun_end(RunContext* run) {
  ProcState* ps = run->ps;
  if (!ps) return;
  modrun_columnsdrop(run, true);
  ps->statusAcc += (int32_t)qzStatusGet();
  if (ps->statusAcc != 0) {
    // The collected status is handed to the host and then set to zero here, so the next step does
    // not count it again; the stop flag stays raised.
    qzStatusSet((uint32_t)ps->statusAcc);
    ps->stop = 1;
    ps->statusAcc = 0;
  }
  if (ps->print.listProgram && ps->procKind == ProcKind::FitAlias) {
    if (run->program) qzSymListRelease(&ps->modelLists[kModelParms], run->program);
    // The default is cleared along with the current setting, or the next reset from the defaults
    // would bring the listing back.
    ps->print.listProgram = ps->defaultPrint.listProgram = 0;
  }
  // Output sets of tasks that never ran leave their members as they were.
  modtask_closeoutputs(run);
  modtask_closeinputs(run);
  // The pool goes only after the outputs and inputs are closed, and both ends of the task list are
  // nulled with it, so that no pointer to this step's tasks is left for the next one.
  qzPoolDestroy(ps->taskPool);
  ps->taskPool = nullptr;
  ps->taskHead = ps->taskTail = nullptr;
  if (run->ds) {
    DataSetHolder& in = run->ds->holders[kHoldData];
    if (in.rw) qzTableReaderEnd(static_cast<HostBindList*>(in.rw));
    in.rw = nullptr;
  }
}

// ------------------------------------------------------------------ memory usage
void modrun_memusage(RunContext* run) {
  ProcState* ps = run->ps;
  // Stays all zero when the run has no program, so the table still appears, with zeros from the
  // program's side.
  uint32_t pc[kProgramMemCounters] = {};
  if (run->program) qzProgramMemStats(run->program, pc);
  uint32_t sub = 0;
  for (uint32_t v : ps->subsysBytes) sub += v;
  // bytesRequested includes the shares of the subsystems, so this is what none of them accounts
  // for; it is shown in the last row together with pc[10]. With 1000 bytes requested and shares of
  // 300 and 200, it is 500.
  const uint32_t other = ps->bytesRequested - sub;
  HostString* title = qzStringFromMsg(kDomain, msg235::kMemoryUsageSummaryBytes);
  ObjAttr a[8] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "factoid", 7), ObjAttr::Obj(kOaNewObject, nullptr),
                  ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Text(kOaPath, "kym.model.MemUsage", 18), ObjAttr::Str(kOaLabel, title),
                  ObjAttr::Text(kOaName, "MemUsage", 8), ObjAttr::Str(kOaHeading, title)};
  // Without a manager nothing fills the kOaNewObject entry, so fact is null and the test below
  // takes the failure path whatever the sign of the code.
  const int32_t rc = ps->outputManager ? objsend(ps->outputManager, nullptr, kMsgCreate, 8, a) : kObjNoHandler;
  void* fact = a[2].value.p;
  if (rc < 0 || !fact) {
    qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return;
  }
  const uint32_t* s = ps->subsysBytes;
  // Starts from bytesRequested, not from the shares, because these are already part of it. Every
  // program counter is then added, so a counter that has no place in the rows below would make
  // them fall short of this total.
  uint32_t total = ps->bytesRequested + ps->chunkBytes;
  for (uint32_t v : pc) total += v;
  const struct { int label; uint32_t value; } cells[] = {
      {731, pc[0] + pc[2] + pc[3] + pc[4] + pc[5]}, {732, pc[1] + ps->chunkBytes},
      {733, pc[6]}, {734, pc[7]}, {735, pc[8]}, {736, pc[9]}, {737, pc[11]}, {738, pc[12] + pc[13]},
      {739, pc[14]}, {740, s[6]}, {741, pc[15]}, {742, pc[16]}, {743, pc[17]},
      {744, s[0]}, {745, s[1]}, {746, s[2]}, {747, s[3]}, {748, s[5]}, {749, s[4]},
      {750, pc[10] + other},
  };
  for (const auto& c : cells) {
    const int32_t v = (int32_t)c.value;
    wyraddfact(fact, qzStringFromMsg(kDomain, c.label), &v, "d");
  }
  wyraddfact(fact, qzStringFromMsg(kDomain, msg235::kDashedRule), "--------------", "s");
  const int32_t t = (int32_t)total;
  wyraddfact(fact, qzStringFromMsg(kDomain, msg235::kTotal), &t, "d");
  // The host's side: the values of DATA= it holds for the step (only the
  // columns the tasks read), as an exact count of bytes.
  if (run->ds && run->ds->holders[kHoldData].table) {
    int64_t held = 0;
    if (qzTableAttr(static_cast<HostTable*>(run->ds->holders[kHoldData].table), kAttrHeldBytes, &held) == 0) {
      // Passed as text because the count has 64 bits, while the "d" facts above are given 32-bit
      // integers. It comes after the total and is not part of it.
      const std::string text = std::to_string(held);
      wyraddfact(fact, qzStringFromMsg(kDomain, msg235::kInputValuesHeldBytes), text.c_str(), "s");
    }
  }
  // Counting starts again after a table, so the next one shows only later requests. The early
  // return above leaves the counters as they are. The program's own counters are not reset here.
  ps->bytesRequested = 0;
  std::memset(ps->subsysBytes, 0, sizeof ps->subsysBytes);
  ps->chunkBytes = 0;
  objsend(fact, nullptr, kMsgClose, 0, nullptr);
}

// ------------------------------------------------------------------ classification
namespace {

// Marks of earlier classifications cleared; the MSE. symbols of a fit
// belong to the model lists.
void clearMarks(RunContext* run, bool fitLike) {
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next) {
    symFlagC(s) &= (uint8_t)~kVisited;
    // A parameter keeps its value cell, which classifyParameters then uses again; any other symbol
    // loses its link to an earlier result.
    if (s->cls != kSymParameter) s->result = nullptr;
  }
  // Has to happen before the parameters are chosen, since the kSymAModelList bit is what keeps an
  // MSE. symbol from being taken for one.
  if (fitLike || !ps->solveSeen)
    for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next)
      if (startsWith(s, "MSE.")) symFlagA(s) |= kSymAModelList;
}

// The parameters: referenced, unassigned, not data, in a fitting step; each
// with its value cell and start value. False when the step stops.
bool classifyParameters(RunContext* run, bool fitLike) {
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  SymbolList* L = ps->modelLists;
  freshList(L[kModelParms], run);
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next) {
    const uint8_t a = symFlagA(s);
    // In y = a + b*x, with y assigned and x read from the data, a and b pass this test: they are
    // referenced but neither assigned nor data. Compiler symbols, character symbols and lagged
    // ones are left out.
    if (s->cls == kSymUnclassified && fitLike && s->type != 'c' && s->lag == 0 && (s->kind == 'v') && (a & kSymAReferenced) &&
        !(a & (kSymAAssigned | kSymAModelList | kSymAData)) && !(symFlagB(s) & kSymBCompiler)) {
      s->cls = kSymParameter;
      s->subclass = 0;
      symFlagA(s) |= kSymAModelList;
    }
    // Also lists symbols that were parameters before this call, even when the step is not a
    // fitting one; fitLike limits only the promotion above.
    if (s->cls == kSymParameter) qzSymListAdd(&L[kModelParms], s, prog);
  }
  for (int32_t i = 0; i < L[kModelParms].count; ++i) {
    SymbolRecord* s = L[kModelParms].items[i];
    if (s->type == ' ' || s->type == 0) s->type = 'n';
    // The promotion above leaves character symbols out, so one found here was already classed as a
    // parameter before.
    if (s->type == 'c') {
      char text[300];
      std::snprintf(text, sizeof text, "modlist: parameter %.*s is character", (int)s->nameLen, s->name);
      qzInternalError(text);
    }
    s->lag = 0;
    if (!s->info) s->info = qzSymInfoAlloc(prog);
    if (!s->result) s->result = qzSymValueAlloc(prog);
    if (!s->result) {
      ps->stop = 1;
      return false;
    }
    // Only the first start value is used. A parameter without start values keeps what its cell
    // holds.
    if (s->info && s->info->nStart > 0 && s->info->start) s->result->value[0] = s->info->start[0];
    if (ps->stop) return false;
  }
  return true;
}

// The control variables (class 30) and the ID type list.
void controlsAndIds(RunContext* run) {
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  SymbolList* L = ps->modelLists;
  freshList(L[kModelClass30], run);
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next)
    if (s->cls == kSymControl) qzSymListAdd(&L[kModelClass30], s, prog);
  SymbolList& ids = run->ds->idTypeList;
  // The ID list and the kSymBIdList bits must agree. An empty list is filled from the bits; a
  // filled one wins, so every bit is cleared and then set from the list. The list is not emptied
  // between calls, so what is gathered here decides at the next classification.
  if (ids.count == 0) {
    for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next)
      if (symFlagB(s) & kSymBIdList) qzSymListAdd(&ids, s, prog);
  } else {
    for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next) symFlagB(s) &= (uint8_t)~kSymBIdList;
    for (int32_t i = 0; i < ids.count; ++i) {
      SymbolRecord* s = ids.items[i];
      symFlagB(s) |= kSymBIdList;
      if (s->lag == 0 && !(symFlagA(s) & kSymAAssigned) && s->cls != kSymParameter && s->cls != kSymControl &&
          (s->nameLen < 4 || !startsWith(s, "MSE.")))
        qzMsgPut(kDomain, msg235::kIdVariableNeitherLaggedNorWarning, {nameArg(s)});
    }
  }
}

// The variables, then the equations that EQ., RESID. and ERROR. symbols
// name (a variable they name but the program lacks is created).
void variablesAndEquations(RunContext* run) {
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  SymbolList* L = ps->modelLists;
  freshList(L[kModelVars], run);
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next)
    if (s->cls == kSymVariable) qzSymListAdd(&L[kModelVars], s, prog);
  foldStatus(ps);

  // Equations from EQ., RESID. and ERROR. symbols.
  freshList(L[kModelEqs], run);
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next) {
    if (s->cls != kSymUnclassified || s->type == 'c') continue;
    // The length of the prefix. EQ.Y gives 3 and RESID.Y gives 6, and both lead to the variable Y;
    // the visited mark further down then keeps Y from being listed as an equation twice.
    size_t skip = 0;
    if (startsWith(s, "EQ.")) skip = 3;
    else if (startsWith(s, "RESID.") || startsWith(s, "ERROR.")) skip = 6;
    else continue;
    // A name that is only the prefix leaves no variable name behind it.
    if (s->nameLen <= skip) continue;
    const char* rest = s->name + skip;
    const int32_t len = (int32_t)(s->nameLen - skip);
    SymbolRecord* v = qzSymFind(rest, len, prog);
    if (!v) {
      v = qzSymCreate(rest, len, 'v', 'n', prog);
      if (!v) continue;
      symFlagA(v) |= kSymACreated;
    }
    if (v->type == ' ' || v->type == 0) v->type = 'n';
    if (symFlagC(v) & kVisited) continue;
    // An unclassified symbol becomes a variable with subclass 10, a provisional value that
    // removeCandidates settles. A name that already belongs to another class, such as a parameter,
    // gives no equation.
    if (v->cls == kSymUnclassified) {
      v->cls = kSymVariable;
      v->subclass = 10;
      qzSymListAdd(&L[kModelVars], v, prog);
    } else if (v->cls != kSymVariable) {
      continue;
    }
    // A variable classed earlier without a subclass joins the candidates; one that already has a
    // subclass keeps it.
    if (v->subclass == 0) v->subclass = 10;
    qzSymListAdd(&L[kModelEqs], v, prog);
    symFlagC(v) |= kVisited;
    if (v->subclass == 10) symFlagA(v) |= kSymAModelList;
  }
  for (int32_t i = 0; i < L[kModelEqs].count; ++i) symFlagC(L[kModelEqs].items[i]) &= (uint8_t)~kVisited;
}

// Equation variables that nothing references or assigns leave the model
// variables; the others become endogenous.
void removeCandidates(RunContext* run) {
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  SymbolList* L = ps->modelLists;
  freshList(L[kModelRemoved], run);
  for (int32_t i = 0; i < L[kModelVars].count; ++i) {
    SymbolRecord* v = L[kModelVars].items[i];
    if (v->subclass != 10) continue;
    // Settles subclass 10: a variable that is neither referenced, assigned nor lagged goes to the
    // removed list, any other gets subclass 1. A removed symbol keeps its class and subclass, so
    // the next classification tests it afresh. The equation list is not changed here.
    if (!(symFlagA(v) & (kSymAReferenced | kSymAAssigned)) && v->lag == 0) qzSymListAdd(&L[kModelRemoved], v, prog);
    else v->subclass = 1;
  }
  if (L[kModelVars].count == 0) qzMsgPut(kDomain, ps->print.roleIsDependent ? msg235::kModelNoDependentVariables : msg235::kModelNoVariables);
  if (L[kModelRemoved].count > 0) {
    SymbolList kept{};
    qzSymListInit(&kept, L[kModelVars].count, prog);
    qzSymListMinus(&L[kModelVars], L[kModelRemoved].count, L[kModelRemoved].items, &kept, prog);
    qzSymListFree(&L[kModelVars]);
    // The struct is copied, so the model list now owns the items and kept must not be freed.
    L[kModelVars] = kept;
  }
}

// The lists of the variables by subclass (3 and 2).
void subclassLists(RunContext* run) {
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  SymbolList* L = ps->modelLists;
  // Has to follow removeCandidates, so that the variable list no longer holds the removed ones.
  freshList(L[kModelSub3], run);
  freshList(L[kModelSub2], run);
  for (int32_t i = 0; i < L[kModelVars].count; ++i) {
    SymbolRecord* v = L[kModelVars].items[i];
    if (v->subclass == 3) qzSymListAdd(&L[kModelSub3], v, prog);
    if (v->subclass == 2) qzSymListAdd(&L[kModelSub2], v, prog);
  }
  if (L[kModelEqs].count == 0 && L[kModelVars].count > 0)
    qzMsgPut(kDomain, ps->print.roleIsDependent ? msg235::kModelDependentVariablesButNoEquations : msg235::kModelVariablesButNoEquations);
}

// The ACTUAL. symbols of the lagged variables, read from the data. False
// when the step stops.
bool laggedActuals(RunContext* run) {
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  SymbolList* L = ps->modelLists;
  freshList(L[kModelLagActual], run);
  if (run->ds->inputSet && L[kModelVars].count > 0) {
    // One entry for each model variable is enough, since a variable adds at most one ACTUAL.
    // symbol to the list.
    ps->lagActualIndex = static_cast<int32_t*>(modmem_alloc((int64_t)L[kModelVars].count * 4, run));
    if (ps->stop) return false;
    for (int32_t i = 0; i < L[kModelVars].count; ++i) {
      SymbolRecord* v = L[kModelVars].items[i];
      char name[256] = "ACTUAL.";
      // The prefix takes 7 bytes, so a name cut at 249 fills the buffer to 7 + 249 = 256 bytes and
      // leaves no room for a NUL. The calls below are therefore given the length.
      const int32_t n = v->nameLen < 249 ? v->nameLen : 249;
      std::memcpy(name + 7, v->name, (size_t)n);
      SymbolRecord* act = qzSymFind(name, 7 + n, prog);
      // A missing ACTUAL. symbol is created only for a lagged variable; for an unlagged one it is
      // used only if the program has it.
      if (!act && v->lag > 0) {
        act = qzSymCreate(name, 7 + n, 'v', 'n', prog);
        if (act) symFlagA(act) |= kSymACreated;
      }
      if (!act) continue;
      if (v->lag > 0) {
        act->lag = v->lag;
        symFlagA(act) |= kSymAData;
        // Written before the symbol is added, while count is still the position it will take. If
        // the variable at index 4 is the first lagged one, lagActualIndex[0] becomes 4.
        ps->lagActualIndex[L[kModelLagActual].count] = i;
        qzSymListAdd(&L[kModelLagActual], act, prog);
      }
      // Reached for unlagged variables too: their ACTUAL. symbol gets the marks but no place in
      // the list.
      symFlagA(act) |= kSymAModelList | kSymAActual;
    }
  }
  return true;
}

// The notes on the ID variables, then the names misused in the program.
void idNotesAndMisuses(RunContext* run) {
  ProcState* ps = run->ps;
  SymbolList* L = ps->modelLists;
  for (int32_t i = 0; i < L[kModelIds].count; ++i) {
    SymbolRecord* s = L[kModelIds].items[i];
    if (s->subclass == 3) qzMsgPut(kDomain, msg235::kIdVariableEndogenousVariableModel, {nameArg(s)});
    // An assigned ID variable gets this message only; the one about a missing lag is for those
    // that are not assigned.
    if (symFlagA(s) & kSymAAssigned) qzMsgPut(kDomain, msg235::kIdVariableAssignedValueModel, {nameArg(s)});
    else if (s->lag == 0) qzMsgPut(kDomain, msg235::kIdVariableNeitherLaggedNorNote, {nameArg(s)});
  }

  // Declaration errors.
  for (int32_t i = 0; i < L[kModelParms].count; ++i)
    if (symFlagB(L[kModelParms].items[i]) & kSymBDuplicate) {
      qzMsgPut(kDomain, msg235::kParameterMisusedInProgram, {nameArg(L[kModelParms].items[i])});
      // The loop goes on after the stop flag is raised, so one run names all the misused
      // parameters.
      ps->stop = 1;
    }
  for (int32_t i = 0; i < L[kModelVars].count; ++i)
    if (symFlagB(L[kModelVars].items[i]) & kSymBDuplicate) {
      qzMsgPut(kDomain, msg235::kVariableMisusedInProgram, {nameArg(L[kModelVars].items[i])});
      ps->stop = 1;
    }
  for (int32_t i = 0; i < L[kModelClass30].count; ++i) {
    SymbolRecord* s = L[kModelClass30].items[i];
    // A start value counts as an assignment, so the control variable is marked as assigned even if
    // no statement sets it.
    if (s->info && s->info->nStart > 0) symFlagA(s) |= kSymAAssigned;
    if (symFlagB(s) & kSymBDuplicate) qzMsgPut(kDomain, msg235::kControlVariableMisusedInProgram, {nameArg(s)});
  }
}

}  // namespace

// Sorts the program's symbols into the model lists in an order that the steps rely on: old marks
// go first, parameters are taken before the equations are looked for, and the candidates are
// settled before the subclass lists and the ACTUAL. symbols use the variables. Without a program
// it does nothing. When a step gives up early, the lists of the later steps keep what they held.
void modlist_classify(RunContext* run) {
  ProcState* ps = run->ps;
  if (!run->program) return;
  // Once a FIT has been seen, a later SOLVE still counts as a fitting step, so unassigned symbols
  // can become parameters there as well.
  const bool fitLike = ps->mode == RunMode::Fit || ps->fitSeen || ps->procKind == ProcKind::FitAlias;
  clearMarks(run, fitLike);
  if (!classifyParameters(run, fitLike)) return;
  controlsAndIds(run);
  variablesAndEquations(run);
  removeCandidates(run);
  subclassLists(run);
  if (!laggedActuals(run)) return;
  idNotesAndMisuses(run);
  // 14.
  foldStatus(ps);
}
