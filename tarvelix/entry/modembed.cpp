// The embedded fitting interface (vector slots 30 to 34 and 37): another
// module runs the procedure inside its own work through a CompilerInstance.
//
// Create (30) or init (34) binds a run context to the instance; the
// embedding module has the host read and compile a submission into the
// instance's program; run (33) takes it through the stages of a procedure
// step (the task list, the classification of the symbols, the summary, the
// FIT or SOLVE) and keeps the results of a FIT; reset (31) readies the
// instance for the next submission; close (32) ends it. The per-instance
// state of this module (the run context's storage, the title, the results)
// lives in a registry keyed by the instance.
#include "tarvelix/entry/modembed.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "host/compiler.h"
#include "host/lists.h"
#include "host/missing.h"
#include "host/msg.h"
#include "host/program.h"
#include "msg_codes.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/parsetab.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/store/xml/readrecords.h"
#include "tarvelix/store/xml/writerecords.h"
#include "tarvelix/store/modstore.h"

namespace {

constexpr int kDomain = msg235::kDomain;
constexpr char kMarker[] = ";_q_U_i_T_;";

struct EmbedState {
  std::unique_ptr<unsigned char[]> runMem;  // the run context made by create (null when bound by init)
  std::string title;
  bool errorPending = false;
  EmbedFitResults results;
};

std::map<const CompilerInstance*, EmbedState>& registry() {
  static std::map<const CompilerInstance*, EmbedState> r;
  return r;
}

EmbedState* stateOf(const CompilerInstance* ci) {
  auto it = registry().find(ci);
  return it == registry().end() ? nullptr : &it->second;
}

void setTitle(CompilerInstance* ci, EmbedState& st, const char* text, int32_t len) {
  if (len < 0) len = (int32_t)std::strlen(text);
  st.title.assign(text, (size_t)len);
  ci->title = st.title.data();
  ci->titleCap = (int64_t)st.title.capacity();
  ci->titleLen = len;
}

void installCallbacks(CompilerInstance* ci) {
  ci->getTables = &modembed_gettables;
  ci->isRunStmt = &modaction_isrunstmt;
  ci->action = &modaction_callback;
}

void callSlot(int slot, RunContext* run) {
  if (auto fn = reinterpret_cast<SlotRun>(modentry_vector()->slot[slot])) fn(run);
}

// A fresh run context in `st`'s own storage, bound to the instance.
int32_t makeRun(CompilerInstance* ci, EmbedState& st) {
  st.runMem.reset(new unsigned char[kRunContextBytes]());
  auto* run = reinterpret_cast<RunContext*>(st.runMem.get());
  modentry_runcreate(run);
  if (!run->ps || !run->program) return 1;
  ci->program = run->program;
  ci->run = run;
  if (qzProgramOpen(run->program) != 0) return 1;
  run->stmtList = ci->stmts;
  installCallbacks(ci);
  const char* text = nullptr;
  int32_t len = 0;
  if (qzMsgTextGet(kDomain, msg235::kProcedureSectionTitle, &text, &len) != 0 || !text) {
    text = "";
    len = 0;
  }
  setTitle(ci, st, text, len);
  std::memcpy(ci->procName, "MODEL   ", 8);
  st.errorPending = false;
  st.results = EmbedFitResults{};
  return 0;
}

// Ends the bound run: nothing is stored, the step ends, the program goes.
void endRun(CompilerInstance* ci) {
  RunContext* run = ci->run;
  if (!run || !run->ps) return;
  run->ps->print.noStore = run->ps->defaultPrint.noStore = 1;
  run->ps->outModelName = nullptr;
  callSlot(kSlotStore, run);
  callSlot(kSlotRunEnd, run);
  if (run->program) qzProgramDestroy(run->program);
  run->program = nullptr;
  ci->program = nullptr;
  ci->stmts = nullptr;
  ci->run = nullptr;
}

// SINGULAR= as the statement gave it. The FIT raises the tolerance of its
// current settings to its floor for its own work; the task keeps the value
// given, and an unset one is the default that the FIT put in place.
double givenSingular(RunContext* run) {
  const ProcState* ps = run->ps;
  const double given = ps->currentTask ? ps->currentTask->settings.singular : 0.0;
  return given > 0 ? given : ps->print.singular;
}

// The embedded run's own FIT results receiver.
CompilerInstance* g_fitting = nullptr;
void receive(RunContext* run, const StoredFit& fit) {
  if (!g_fitting || g_fitting->run != run) return;
  if (EmbedState* st = stateOf(g_fitting))
    st->results = modembed_results(fit, run->ps->modelLists[kModelIds], givenSingular(run));
}
struct ReceiverScope {
  explicit ReceiverScope(CompilerInstance* ci) {
    g_fitting = ci;
    modfitSetResultsReceiver(&receive);
  }
  ~ReceiverScope() {
    modfitSetResultsReceiver(nullptr);
    g_fitting = nullptr;
  }
};

std::vector<std::string> listNames(const SymbolList& l) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < l.count; ++i)
    if (l.items && l.items[i] && l.items[i]->name) v.emplace_back(l.items[i]->name, l.items[i]->nameLen);
  return v;
}

// ------------------------------------------------ the model from the list

// The symbol a name of the request list gives (made when the program does
// not hold it yet); a number of a BOUNDS relation is a constant.
SymbolRecord* listSymbol(RunContext* run, const std::string& name) {
  if (name.empty()) return nullptr;
  if (SymbolRecord* s = qzSymFind(name.data(), (int32_t)name.size(), run->program)) return s;
  const char c = name[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.')
    return qzSymConstant(std::strtod(name.c_str(), nullptr), name.data(), (int32_t)name.size(), run->program);
  return qzExprFromText(name.data(), (int32_t)name.size(), run->program);
}

// Adds the named symbols to a list, each once; false when one cannot be
// made.
bool addSymbols(RunContext* run, SymbolList* list, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    SymbolRecord* s = listSymbol(run, n);
    if (!s) return false;
    if (!list->items && qzSymListInit(list, std::max<int32_t>(4, (int32_t)names.size()), run->program) != 0) return false;
    if (qzSymListAddUnique(list, s, run->program) != 0) return false;
  }
  return true;
}

// The declarations a list of the request gives, as the step's ENDOGENOUS,
// EXOGENOUS and PARMS statements give them: the host records the
// declaration, and a variable not classified yet takes its role.
bool declare(RunContext* run, char kind, const std::string& name, double value, bool hasValue) {
  if (qzProgramDeclare(kind, name.data(), (int32_t)name.size(), value, hasValue ? 1 : 0, nullptr, run->program) != 0)
    return false;
  SymbolRecord* s = qzSymFind(name.data(), (int32_t)name.size(), run->program);
  if (!s) return false;
  if (kind != 'p' && s->cls == kSymUnclassified) {
    s->cls = kSymVariable;
    s->subclass = kind == 'e' ? 3 : 2;
  }
  return true;
}

// One BOUNDS relation of the request list as the BOUNDS statement records
// it, at the head of the run's chain.
bool addBounds(RunContext* run, const EmbeddedRebuild::Bounds& b) {
  auto* r = static_cast<BoundsStmtRecord*>(modmem_alloc(sizeof(BoundsStmtRecord), run));
  if (!r) return false;
  std::memset(r, 0, sizeof *r);
  const std::pair<SymbolList*, const std::vector<std::string>*> lists[] = {
      {&r->lower, &b.lower}, {&r->upper, &b.upper}, {&r->strictLower, &b.strictLower},
      {&r->strictUpper, &b.strictUpper}, {&r->operands, &b.operands}};
  for (const auto& [into, names] : lists) {
    if (qzSymListInit(into, std::max<int32_t>(1, (int32_t)names->size()), run->program) != 0) return false;
    // Pairs keep their positions: a symbol may stand in several.
    for (const std::string& n : *names) {
      SymbolRecord* s = listSymbol(run, n);
      if (!s || qzSymListAdd(into, s, run->program) != 0) return false;
    }
  }
  r->runGroup = run->ps->stepCount;
  r->next = static_cast<BoundsStmtRecord*>(run->ps->bounds.head);
  run->ps->bounds.head = r;
  return true;
}

// Rebuilds the submission's model from the request list: its variable
// lists, parameters and start values, FIT equations, instruments, ID and
// OUTVARS variables, interval, fit options, BOUNDS relations and OUT=
// content flags, as the submission's own declarations and options would
// give them (the submission's statements, read later, still say their
// own). The list is read and checked whole before the run changes. "" when
// rebuilt, else why not.
std::string rebuildFromList(RunContext* run, HostListSpace* space, uint32_t listId) {
  LoadedDoc doc;
  EmbeddedRebuild extra;
  if (std::string why = modbm(space, listId, &doc, &extra); !why.empty()) return "the model cannot be rebuilt from the request list: " + why;
  ProcState* ps = run->ps;
  auto names = [&doc](const char* subtype) {
    const LoadedList* l = doc.list(subtype);
    return l ? l->names : std::vector<std::string>{};
  };
  for (const std::string& n : names("Endogenous"))
    if (!declare(run, 'e', n, 0, false)) return "the endogenous variable " + n + " cannot be declared";
  for (const std::string& n : names("Exogenous"))
    if (!declare(run, 'x', n, 0, false)) return "the exogenous variable " + n + " cannot be declared";
  for (const LoadedParm& p : doc.parms) {
    const bool hasValue = p.hasEstimate && !ismissing(p.value) && std::isfinite(p.value);
    if (!declare(run, 'p', p.name, p.value, hasValue)) return "the parameter " + p.name + " cannot be declared";
  }
  // Instruments are marked as the INSTRUMENTS statement marks them.
  const std::vector<std::string> inst = names("Instrument");
  if (!addSymbols(run, &ps->modelLists[kModelInstruments], inst)) return "the instruments cannot be listed";
  for (const std::string& n : inst)
    if (SymbolRecord* s = qzSymFind(n.data(), (int32_t)n.size(), run->program)) s->flags[kSymFlagA] |= kSymAInstrument;
  if (!addSymbols(run, &ps->modelLists[kModelIds], names("IdVars"))) return "the ID variables cannot be listed";
  if (run->ds && !addSymbols(run, &run->ds->outVars, names("OutVars"))) return "the OUTVARS variables cannot be listed";
  // The options are the step's defaults, as the model load makes them: the
  // procedure statement and a FIT statement of the submission apply their
  // own over them.
  modstore_applyfitoptions(run, doc.fitOptions);
  if (!addSymbols(run, &run->defOpts->eqList, names("FitEqs"))) return "the FIT equations cannot be listed";
  run->opts->eqList = run->defOpts->eqList;
  if (!doc.interval.empty()) modstore_applyinterval(run, doc.interval);
  for (const EmbeddedRebuild::Bounds& b : extra.bounds)
    if (!addBounds(run, b)) return "a BOUNDS relation cannot be recorded";
  PrintSettings& pr = ps->defaultPrint;
  const std::pair<int8_t, uint8_t*> flags[] = {{extra.outActual, &pr.outActual}, {extra.outPred, &pr.outPredict},
                                               {extra.outResid, &pr.outResid},   {extra.outCov, &pr.outCov},
                                               {extra.outLags, &pr.outLags}};
  for (const auto& [v, into] : flags)
    if (v >= 0) *into = (uint8_t)v;
  ps->print = ps->defaultPrint;
  // Where the submission reads and writes is its own to say: data sets
  // that a request list names are never opened.
  for (const std::string& d : extra.dataSets)
    qzLogPrintf(MsgSeverity::Note, "The data set option %s of the request list is not taken: the submission names its own data sets.",
                d.c_str());
  return "";
}

int32_t runSubmission(CompilerInstance* ci, EmbedState& st, int32_t flags, HostListSpace* space, uint32_t listId) {
  RunContext* run = ci->run;
  ProcState* ps = run->ps;
  run->stmtList = ci->stmts;
  *run->opts = *run->defOpts;
  ps->print = ps->defaultPrint;
  ps->currentTask = nullptr;
  ci->flag = 1;
  st.results = EmbedFitResults{};
  // The FIT equations a request list names are its submission's alone.
  struct KeepEquations {
    StmtOptions* defaults;
    SymbolList was;
    ~KeepEquations() { defaults->eqList = was; }
  } keepEquations{run->defOpts, run->defOpts->eqList};
  // The model the request list carries; a list that cannot be rebuilt
  // runs nothing.
  if (const std::string why = rebuildFromList(run, space, listId); !why.empty()) {
    qzMsgPut(kDomain, msg235::kEmbeddedFitRequestListUnreadable);
    qzLogPrintf(MsgSeverity::Error, "%s.", why.c_str());
    return 1;
  }
  // A program that carries the reserved marker is never run.
  if (qzProgramTextFind(kMarker, (int32_t)std::strlen(kMarker), run->program)) {
    qzMsgPut(kDomain, msg235::kProgramTextContainsReservedMarker);
    return 1;
  }
  if (qzProgramInfoGet('s', run->program) <= 0) {
    qzMsgPut(kDomain, msg235::kModelProgramContainsNoStatements);
    return 1;
  }
  // The statements: the procedure statement's options (DATA= among them),
  // the declarations and the ESTIMATE, TEST, RESTRICT and BOUNDS records.
  TaskRecord* const before = ps->taskTail;
  modtask_build(run, 0);
  if (ps->stop) return 1;
  TaskRecord* task = before ? before->next : ps->taskHead;
  const RunMode mode = (flags & kEmbedRunFit) ? RunMode::Fit : RunMode::Solve;
  while (task && task->kind != mode) task = task->next;
  if (!task) {
    // The single task of the submission, with the statement's options.
    task = modtask_newtask(run);
    if (!task || ps->stop) return 1;
    task->kind = mode;
    if (mode == RunMode::Fit) task->options.fit = *run->opts;
    else task->options.solve = *run->sopts;
    task->settings = ps->print;
    for (int h = 0; h < kDataSetHolders; ++h) {
      if (modtask_outputholder(h)) task->outputs[h] = run->ds->holders[h];
      if (modtask_inputholder(h)) task->inputs[h] = run->ds->holders[h];
    }
  }
  // A submission is fitted as a FIT step is: the symbols that the program
  // never assigns and the data do not hold are its parameters.
  ps->fitSeen = 1;
  modlist_classify(run);
  if (ps->stop) return 1;
  modembed_initparms(run);
  if (!ps->print.noPrint) callSlot(kSlotSummary, run);
  if (ps->stop) return 1;
  ps->mode = mode;
  ps->currentTask = task;
  if (mode == RunMode::Solve) {
    callSlot(kSlotSolve, run);
    callSlot(kSlotNotify, run);
    ps->currentTask = nullptr;
    return ps->stop ? 1 : 0;
  }
  {
    ReceiverScope scope(ci);
    callSlot(kSlotFit, run);
  }
  const bool stopped = ps->stop != 0;
  callSlot(kSlotFitFinish, run);
  ps->currentTask = nullptr;
  if (stopped || !st.results.fitted) return 1;
  return 0;
}


// Writing the results tree. Every failing list operation is reported as
// (293, code) and its code is remembered as the result.
struct TreeWriter {
  HostListSpace* space;
  int32_t result = 0;

  bool check(int code) {
    if (code == 0) return true;
    qzMsgPut(kListMsgDomain, code, {}, MsgSeverity::Error);
    result = code;
    return false;
  }
  // A new list, or null after its failure is said.
  HostList* make(uint32_t* id) {
    HostList* l = nullptr;
    *id = qzListCreate(&l, space, 'T');
    if (!*id || !l) {
      check(kListNoList);
      return nullptr;
    }
    return l;
  }
  // The item of that name goes, so that the new one replaces it.
  void drop(HostList* parent, const char* name) {
    const int32_t len = (int32_t)std::strlen(name);
    for (int32_t pos = qzListFind(parent, name, len, 0, 1); pos > 0; pos = qzListFind(parent, name, len, 0, 1))
      if (!check(qzListRemove(parent, pos))) return;
  }
  void number(HostList* l, const char* name, double v) {
    check(qzListAddDouble(l, v, -1, name, (int32_t)std::strlen(name)));
  }
  // An array of texts under that name; false when it could not be made or
  // attached.
  bool names(HostList* parent, const char* name, const std::vector<std::string>& values) {
    uint32_t id = 0;
    HostList* a = make(&id);
    if (!a) return false;
    for (const std::string& v : values) check(qzListAddText(a, v.data(), (int32_t)v.size(), -1, nullptr, 0));
    drop(parent, name);
    return check(qzListAddArray(parent, id, name, (int32_t)std::strlen(name)));
  }
  void numbers(HostList* parent, const char* name, const std::vector<double>& values) {
    uint32_t id = 0;
    HostList* a = make(&id);
    if (!a) return;
    for (double v : values) check(qzListAddDouble(a, v, -1, nullptr, 0));
    drop(parent, name);
    check(qzListAddList(parent, id, -1, name, (int32_t)std::strlen(name)));
  }
};

// "RESE": one list per equation with its statistics. 1 when a list cannot
// be made, else the remembered code.
int32_t writeRese(TreeWriter& w, HostList* root, const EmbedFitResults& r) {
  uint32_t reseId = 0;
  HostList* rese = w.make(&reseId);
  if (!rese) return 1;
  for (const EmbedEqStats& e : r.rese) {
    uint32_t id = 0;
    HostList* l = w.make(&id);
    if (!l) return 1;
    w.number(l, "DF", e.df);
    w.number(l, "DFE", e.dfe);
    w.number(l, "SSE", e.sse);
    w.number(l, "MSE", e.mse);
    w.number(l, "RMSE", e.rmse);
    w.number(l, "RSQUARE", e.rsquare);
    w.number(l, "ARSQUARE", e.arsquare);
    if (!e.label.empty()) w.check(qzListAddText(l, e.label.data(), (int32_t)e.label.size(), -1, "LABEL", 5));
    if (e.hasDurbin) w.number(l, "Durbin", e.durbin);
    w.check(qzListAddList(rese, id, -1, e.name.data(), (int32_t)e.name.size()));
  }
  w.drop(root, "RESE");
  w.check(qzListAddList(root, reseId, -1, "RESE", 4));
  return w.result;
}

// The list item `position` of `parent` for an answer to be attached to;
// null, with the failure said, when the item holds no list.
HostList* itemList(TreeWriter& w, const HostList* parent, int32_t position) {
  uint32_t id = 0;
  if (!w.check(qzListItemId(parent, position, &id))) return nullptr;
  HostList* l = qzListFromId(id, w.space);
  if (!l) w.check(kListNoList);
  return l;
}

// The caller's list of that name below the root; null when it has none.
HostList* callerList(const TreeWriter& w, const HostList* root, const char* name) {
  uint32_t id = 0;
  if (qzListGetList(root, name, (int32_t)std::strlen(name), &id) != 0 || !id) return nullptr;
  return qzListFromId(id, w.space);
}

// "EST_ANSWER" under each item of the caller's "estimate" list, item by
// item with the ESTIMATE statements in their order while both last: the
// names of the statement's terms. Each term's value record receives the
// term's current value, the estimate at the end of the FIT. 0, or 1 when
// an answer cannot be made or attached.
int32_t writeEstimateAnswers(TreeWriter& w, HostList* root, RunContext* run) {
  HostList* items = callerList(w, root, "estimate");
  if (!items) return 0;
  auto* h = static_cast<HypStmtRecord*>(run->ps->estimates.head);
  for (int32_t pos = 1; h && pos <= qzListCount(items); ++pos, h = h->next) {
    HostList* item = itemList(w, items, pos);
    if (!item) return 1;
    std::vector<std::string> terms;
    for (int32_t i = 0; i < h->results.count; ++i) {
      SymbolRecord* t = h->results.items ? h->results.items[i] : nullptr;
      if (!t) continue;
      if (t->value) {
        if (!t->result) {
          t->result = qzSymValueAlloc(run->program);
          if (t->result) {
            std::memset(t->result, 0, sizeof *t->result);
            for (double& v : t->result->value) v = kMissing;
          }
        }
        if (t->result) t->result->value[0] = *t->value;
      }
      terms.emplace_back(t->name, t->nameLen);
    }
    if (!w.names(item, "EST_ANSWER", terms)) return 1;
  }
  return 0;
}

// "TEST_ANSWER" under each item of the caller's "test" list, item by item
// with the TEST statements: the statistic, its chi-square probability and
// degrees of freedom of each kind the statement asked for. 0, or 1 when an
// answer cannot be made or attached.
int32_t writeTestAnswers(TreeWriter& w, HostList* root, RunContext* run) {
  HostList* items = callerList(w, root, "test");
  if (!items) return 0;
  auto* h = static_cast<HypStmtRecord*>(run->ps->tests.head);
  for (int32_t pos = 1; h && pos <= qzListCount(items); ++pos, h = h->next) {
    HostList* item = itemList(w, items, pos);
    if (!item) return 1;
    uint32_t id = 0;
    HostList* answer = w.make(&id);
    if (!answer) return 1;
    const struct {
      uint8_t kind;
      const char *stat, *chi, *df;
      double vStat, vChi, vDf;
    } kinds[] = {{kTestWald, "WALDSTAT", "WALDCHI", "WALDDF", h->waldStat, h->waldProb, h->waldDf},
                 {kTestLr, "LRSTAT", "LRCHI", "LRDF", h->lrStat, h->lrProb, h->lrDf},
                 {kTestLm, "LMSTAT", "LMCHI", "LMDF", h->lmStat, h->lmProb, h->lmDf}};
    for (const auto& k : kinds) {
      if (!(h->kinds & k.kind)) continue;
      w.number(answer, k.stat, k.vStat);
      w.number(answer, k.chi, k.vChi);
      w.number(answer, k.df, k.vDf);
    }
    w.drop(item, "TEST_ANSWER");
    if (!w.check(qzListAddList(item, id, -1, "TEST_ANSWER", 11))) return 1;
  }
  return 0;
}

// The fit statistics and the answers of the ESTIMATE and TEST statements:
// 0, 1 when a whole list cannot be made or attached, or the code of the
// last failing list operation.
int32_t writeFitStats(TreeWriter& w, HostList* root, const EmbedFitResults& r, RunContext* run) {
  if (writeRese(w, root, r) == 1) return 1;
  if (writeEstimateAnswers(w, root, run) == 1) return 1;
  if (writeTestAnswers(w, root, run) == 1) return 1;
  return w.result;
}

// The results of a FIT into the request list: 0, 1, or a list code.
int32_t writeResults(HostListSpace* space, HostList* root, const EmbedFitResults& r, RunContext* run) {
  if (!root) {
    qzMsgPut(kDomain, msg235::kEmbeddedFitRequestListUnreadable);
    return 1;
  }
  TreeWriter w{space};
  w.names(root, "idvars", r.idvars);
  // Statistics or answers that could not be written fail the run; the
  // rest of the results is written all the same.
  const bool statsFailed = writeFitStats(w, root, r, run) == 1;
  if (!w.names(root, "fiteqs", r.fiteqs)) return 1;
  uint32_t estId = 0;
  HostList* est = qzListGetList(root, "Estimates", 9, &estId) == 0 ? qzListFromId(estId, space) : nullptr;
  if (!est) {
    qzMsgPut(kDomain, msg235::kEmbeddedFitNoEstimatesList);
    return 1;
  }
  w.names(est, "parm", r.parm);
  // The cross-equation matrix has the order of its own equations; a fit
  // without one writes none.
  w.drop(est, "SMatrix");
  if (r.sOrder > 0) w.numbers(est, "SMatrix", r.smatrix);
  w.numbers(est, "ParmCov", r.parmcov);
  return statsFailed ? 1 : w.result;
}

}  // namespace

EmbedFitResults modembed_results(const StoredFit& fit, const SymbolList& ids, double singular) {
  // SSE, MSE and RMSE that are finite and below the tolerance are written
  // as 0 (the second row of an equation keeps its values).
  const double tiny = std::min(1e-14, singular);
  auto small = [tiny](double x) { return std::isfinite(x) && !ismissing(x) && x < tiny ? 0.0 : x; };
  EmbedFitResults r;
  r.fitted = true;
  r.idvars = listNames(ids);
  r.fiteqs = fit.equations;
  for (const StoredParm& p : fit.parms) r.parm.push_back(p.name);
  for (const StoredEq& e : fit.eqs) {
    EmbedEqStats s;
    s.name = e.name;
    s.df = e.df;
    s.dfe = e.dfe;
    s.sse = small(e.sseAsIs);
    s.mse = small(e.mseAsIs);
    s.rmse = small(e.rmseAsIs);
    s.rsquare = e.rsq;
    s.arsquare = e.arsq;
    s.hasDurbin = e.hasDw;
    s.label = e.label;
    s.durbin = e.dw;
    r.rese.push_back(s);
    if (e.reassigned) {
      EmbedEqStats b;
      b.name = e.reName;
      b.df = e.df;
      b.dfe = e.reDfe;
      b.sse = e.reSse;
      b.mse = e.reMse;
      b.rmse = e.reRmse;
      b.rsquare = e.rsq;
      b.arsquare = e.arsq;
      r.rese.push_back(b);
    }
  }
  // The cross-equation matrix of its own order; nothing when the fit has none.
  if (fit.sDim > 0 && fit.s.size() == (size_t)fit.sDim * (size_t)(fit.sDim + 1) / 2) {
    r.sOrder = fit.sDim;
    r.smatrix = fit.s;
  }
  const size_t p = fit.parms.size();
  if (fit.covb.size() == p * (p + 1) / 2) r.parmcov = fit.covb;
  return r;
}

void modembed_initparms(RunContext* run) {
  ProcState* ps = run->ps;
  const SymbolList& parms = ps->modelLists[kModelParms];
  for (int32_t i = 0; i < parms.count; ++i) {
    SymbolRecord* s = parms.items ? parms.items[i] : nullptr;
    if (!s) continue;
    if (!s->info) s->info = qzSymInfoAlloc(run->program);
    if (!s->result) {
      s->result = qzSymValueAlloc(run->program);
      if (s->result) {
        std::memset(s->result, 0, sizeof *s->result);
        for (double& v : s->result->value) v = kMissing;
      }
    }
    // A parameter without a usable start value starts at 0.001.
    if (s->value && !std::isfinite(*s->value)) *s->value = 0.001;
  }
}

int32_t modembed_readstats(HostList* results, RunContext* run, HostListSpace* space, EmbedStatsRead* target) {
  if (!target) return kListNoList;
  *target = EmbedStatsRead{};
  if (!results || !run || !run->program) return kListNoList;
  int32_t rc = 0;
  auto check = [&rc](int code) {
    if (code == 0) return true;
    qzMsgPut(kListMsgDomain, code, {}, MsgSeverity::Error);
    rc = code;
    return false;
  };
  // The residual symbols, each with a value record.
  if (HostList* resid = qzListFromId(qzListFindName(results, "RESID", 5), space)) {
    qzSymListInit(&target->residuals, std::max(1, qzListCount(resid)), run->program);
    for (int32_t pos = 1; pos <= qzListCount(resid); ++pos) {
      HostListItem it{};
      if (!check(qzListItem(resid, pos, &it))) continue;
      SymbolRecord* s = it.kind == kListItemText ? qzExprFromText(it.text, it.textLen, run->program) : nullptr;
      if (!s) {
        check(kListWrongKind);
        continue;
      }
      if (!s->result && (s->result = qzSymValueAlloc(run->program))) {
        std::memset(s->result, 0, sizeof *s->result);
        for (double& v : s->result->value) v = kMissing;
      }
      qzSymListAdd(&target->residuals, s, run->program);
    }
  }
  // One record per equation list of "RESE", chained in order.
  HostList* rese = qzListFromId(qzListFindName(results, "RESE", 4), space);
  EmbedEqRecord** tail = &target->first;
  for (int32_t pos = 1; rese && pos <= qzListCount(rese); ++pos) {
    HostListItem it{};
    uint32_t id = 0;
    if (!check(qzListItem(rese, pos, &it)) || !check(qzListItemId(rese, pos, &id))) continue;
    HostList* eq = qzListFromId(id, space);
    if (!eq) {
      check(kListNoList);
      continue;
    }
    auto* r = static_cast<EmbedEqRecord*>(modmem_alloc(sizeof(EmbedEqRecord), run));
    if (!r) return 1;
    SymbolRecord* sym = it.name ? qzSymFind(it.name, it.nameLen, run->program) : nullptr;
    if (!sym && it.name) sym = qzExprFromText(it.name, it.nameLen, run->program);
    r->equation = sym;
    const struct {
      const char* name;
      double* out;
    } items[] = {{"df", &r->df},     {"dfe", &r->dfe},         {"sse", &r->sse},          {"mse", &r->mse},
                 {"rmse", &r->rmse}, {"rsquare", &r->rsquare}, {"arsquare", &r->arsquare}};
    for (const auto& item : items) {
      *item.out = kMissing;
      check(qzListGetDouble(eq, item.name, (int32_t)std::strlen(item.name), item.out, nullptr));
    }
    // Durbin-Watson only where the fit asked for it.
    const double none = kMissing;
    check(qzListGetDouble(eq, "Durbin", 6, &r->durbin, &none));
    *tail = r;
    tail = &r->next;
  }
  return rc;
}

const EmbedFitResults* modembed_lastresults(const CompilerInstance* ci) {
  const EmbedState* st = stateOf(ci);
  return st && st->results.fitted ? &st->results : nullptr;
}

int32_t modembed_create(CompilerInstance* ci) {
  if (!ci) return 1;
  EmbedState& st = registry()[ci];
  return makeRun(ci, st);
}

int32_t modembed_init(RunContext* run, CompilerInstance* ci) {
  if (!run || !ci || !run->program) return 1;
  EmbedState& st = registry()[ci];
  ci->program = run->program;
  ci->run = run;
  run->stmtList = ci->stmts;
  if (qzProgramOpen(run->program) != 0) return 1;
  installCallbacks(ci);
  setTitle(ci, st, "Model Procedure", 15);
  std::memset(ci->procName, ' ', 8);
  return 0;
}

int32_t modembed_run(int32_t listId, void* listSpace, CompilerInstance* ci, void* diag, int32_t flags) {
  (void)diag;
  EmbedState* st = stateOf(ci);
  if (!ci || !ci->run || !ci->run->ps || !st) return 1;
  auto* space = static_cast<HostListSpace*>(listSpace);
  HostList* root = space ? qzListFromId((uint32_t)listId, space) : nullptr;
  if (!root) {
    // The request list cannot be read: nothing runs.
    qzMsgPut(kDomain, msg235::kEmbeddedFitRequestListUnreadable);
    st->errorPending = true;
    return 1;
  }
  (void)qzListCount(root);
  int32_t rc = runSubmission(ci, *st, flags, space, (uint32_t)listId);
  if (rc == 0 && (flags & kEmbedRunFit)) rc = writeResults(space, root, st->results, ci->run);
  if (rc != 0 || ci->run->ps->stop) st->errorPending = true;
  return rc;
}

int32_t modembed_reset(CompilerInstance* ci) {
  EmbedState* st = stateOf(ci);
  if (!ci || !st || !ci->run || !ci->run->ps) return 1;
  RunContext* run = ci->run;
  ProcState* ps = run->ps;
  if (!st->errorPending && !ps->stop) {
    // The parameters let go of their value records before the lists that
    // hold them go.
    SymbolList& parms = ps->modelLists[kModelParms];
    for (int32_t i = 0; i < parms.count; ++i)
      if (parms.items && parms.items[i]) parms.items[i]->result = nullptr;
    for (SymbolList& l : ps->modelLists) {
      qzSymListFree(&l);
      l = SymbolList{};
    }
    ps->estimates = ps->tests = ps->restricts = ps->bounds = StmtListHead{};
    ps->taskHead = ps->taskTail = ps->currentTask = nullptr;
    ps->taskCount = 0;
    ps->stop = 0;
    if (run->program) {
      qzProgramClear(run->program);
      qzProgramReset(run->program);
    }
    ci->stmts = nullptr;
    run->stmtList = nullptr;
    st->results = EmbedFitResults{};
    return 0;
  }
  // After an error: the run ends, storing nothing, and a fresh one is made.
  endRun(ci);
  return makeRun(ci, *st);
}

void modembed_close(CompilerInstance* ci) {
  if (!ci) return;
  endRun(ci);
  registry().erase(ci);
}

int32_t modembed_fitstats(CompilerInstance* ci, void* listSpace, void* list) {
  const EmbedFitResults* r = modembed_lastresults(ci);
  if (!r || !list) return 1;
  TreeWriter w{static_cast<HostListSpace*>(listSpace)};
  return writeFitStats(w, static_cast<HostList*>(list), *r, ci->run);
}
