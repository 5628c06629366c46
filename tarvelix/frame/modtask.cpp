// The task builder: the walk over a run group's statements, the procedure
// statement family, FIT, SOLVE (with its copula and ANALYZEDEP= requests),
// PARMS, WEIGHT and the sensitivity placeholder. Contracts in modtask.h.
#include "tarvelix/frame/modtask.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "host/msg.h"
#include "host/pool.h"
#include "host/tables.h"
#include "tarvelix/frame/loadedmodel.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modopts.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/machine.h"
#include "grammar_codes.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
constexpr int kLabelBytes = 256;
constexpr int kShortLabelBytes = 80;

bool nameIs(const StmtNode* n, const char* w) {
  char pad[8];
  std::memset(pad, ' ', 8);
  std::memcpy(pad, w, std::strlen(w));
  return std::memcmp(n->name, pad, 8) == 0;
}

const char* slotText(const StmtNode* node, int k) {
  const StmtSlot& s = node->data->slot[k];
  if (!s.present || !s.items || s.value.count < 1) return nullptr;
  return s.items[0].text;
}

// Makes `list` an empty list of the program. A list copied from another
// block shares that block's items, so it is dropped rather than freed.
void freshList(RunContext* run, SymbolList* list) {
  *list = SymbolList{};
  qzSymListInit(list, 8, run->program);
}

// A whole option block copied between the run and a task; the lists inside
// go with it.
void copyPrint(RunContext* run) { run->ps->print = run->ps->defaultPrint; }

void intervalFrom(StmtNode* node, StmtOptions& o) {
  if (const char* t = slotText(node, 11)) {
    // The text as written; the interval library parses it where it is used.
    std::memset(&o.interval, 0, sizeof o.interval);
    // A text too long for the record keeps its full length, so that the
    // parse refuses it instead of reading a cut-down interval.
    const size_t len = std::strlen(t);
    std::memcpy(o.interval.text, t, std::min(len, sizeof o.interval.text));
    o.interval.textlen = (int16_t)std::min<size_t>(len, 32767);
  }
  if (node->data->slot[11].present) modtask_clearslot(node, 11);
}

// MODEL= names (slot 4) of the procedure statement and the store-back target.
void modelNames(StmtNode* node, RunContext* run, bool storeBack) {
  ProcState* ps = run->ps;
  const StmtSlot& s = node->data->slot[4];
  const int64_t n = (s.present && s.items) ? s.value.count : 0;
  if (n == 1) {
    const char* t = s.items[0].text ? s.items[0].text : "";
    const size_t len = std::strlen(t);
    auto* copy = static_cast<char*>(modmem_alloc((int64_t)len + 1, run));
    std::memcpy(copy, t, len + 1);
    ps->modelToLoad = copy;
    if (!ps->outModelName && storeBack) ps->outModelName = copy;
  } else if (n > 1) {
    ps->modelToLoad = nullptr;
  }
  modtask_clearslot(node, 4);
}

// The run's current output and input holders become the task's.
void keepCurrentSets(RunContext* run, TaskRecord* t) {
  for (int h = 0; h < kDataSetHolders; ++h) {
    if (modtask_outputholder(h)) t->outputs[h] = run->ds->holders[h];
    if (modtask_inputholder(h)) t->inputs[h] = run->ds->holders[h];
  }
}

// The run's input holders hold the defaults of the step while a statement
// is decoded: the parse left there whatever the group's last statement
// named.
void useDefaultInputs(RunContext* run) {
  for (int h = 0; h < kDataSetHolders; ++h)
    if (modtask_inputholder(h)) run->ds->holders[h] = run->ds->defaultInputs[h];
}

// What a procedure statement (or RESET) names is the new default.
void keepDefaultInputs(RunContext* run) {
  for (int h = 0; h < kDataSetHolders; ++h)
    if (modtask_inputholder(h)) run->ds->defaultInputs[h] = run->ds->holders[h];
}

// The run's data-set holders around one FIT or SOLVE statement: what the
// statement names goes to its task only, and the holders return to the
// procedure statement's defaults for the next statement.
struct StatementSets {
  RunContext* run;
  DataSetHolder saved[kDataSetHolders];
  explicit StatementSets(RunContext* r) : run(r) {
    for (int h = 0; h < kDataSetHolders; ++h)
      if (modtask_outputholder(h)) saved[h] = run->ds->holders[h];
    useDefaultInputs(run);
  }
  void keep(TaskRecord* t) const { keepCurrentSets(run, t); }
  ~StatementSets() {
    for (int h = 0; h < kDataSetHolders; ++h)
      if (modtask_outputholder(h)) run->ds->holders[h] = saved[h];
    useDefaultInputs(run);
  }
};


// Codes 1, 101 and every unhandled code.
TaskRecord* procStatement(StmtNode* node, RunContext* run, TaskWalk* walk) {
  ProcState* ps = run->ps;
  *run->opts = *run->defOpts;
  *run->sopts = *run->defSopts;
  copyPrint(run);
  useDefaultInputs(run);
  modopts_applylist(run, node);
  if (ps->stop) return walk->previous;
  keepDefaultInputs(run);
  intervalFrom(node, *run->opts);
  *run->defOpts = *run->opts;
  *run->defSopts = *run->sopts;
  ps->defaultPrint = ps->print;
  modelNames(node, run, ps->print.storeModel != 0);
  return walk->previous;
}

// Codes 2 and 3: the fitting and the simulation alias (`kind` Fit or Solve).
// The procedure statement's options become the step's defaults; a step of
// the alias's kind gets its task from the procedure statement itself: a
// FIT step whose last run statement is not a FIT, any SOLVE step. The
// fitting alias then names the model it stores.
TaskRecord* procAlias(StmtNode* node, RunContext* run, TaskWalk* walk, RunMode kind) {
  ProcState* ps = run->ps;
  const bool fit = kind == RunMode::Fit;
  if (fit) *run->opts = *run->defOpts;
  else *run->sopts = *run->defSopts;
  copyPrint(run);
  useDefaultInputs(run);
  modopts_applylist(run, node);
  if (ps->stop) return walk->previous;
  keepDefaultInputs(run);
  if (fit) *run->defOpts = *run->opts;
  else *run->defSopts = *run->sopts;
  ps->defaultPrint = ps->print;
  TaskRecord* made = nullptr;
  if (fit ? ps->procKind == ProcKind::FitAlias && !ps->fitSeen : ps->procKind == ProcKind::SolveAlias) {
    made = modtask_newtask(run);
    if (!made || ps->stop) return walk->previous;
    made->kind = kind;
    if (fit) made->options.fit = *run->opts;
    else made->options.solve = *run->sopts;
    made->settings = ps->print;
    keepCurrentSets(run, made);
    (fit ? walk->fitOpen : walk->solveOpen) = 1;
  }
  if (fit) modelNames(node, run, ps->print.noStore == 0);
  return made ? made : walk->previous;
}

// Replaces a list field by the symbols of a slot (only when the slot is
// present) and clears the slot.
void moveList(RunContext* run, StmtNode* node, int k, SymbolList* field) {
  const StmtSlot& s = node->data->slot[k];
  if (!s.present) return;
  freshList(run, field);
  modtask_slotsyms(run, s, field);
  modtask_clearslot(node, k);
}

// The generated moment equations follow the equations the FIT names.
void momentEquations(RunContext* run, SymbolList* eqs) {
  const int32_t n = run->ps->momentCount;
  if (n <= 0) return;
  SymbolList grown{};
  qzSymListInit(&grown, eqs->count + n, run->program);
  if (eqs->count) qzSymListAddArray(&grown, eqs->count, eqs->items, run->program);
  for (int32_t i = 1; i <= n; ++i) {
    char name[kLabelBytes];
    const int len = std::snprintf(name, sizeof name, "_moment_%d", (int)i);
    SymbolRecord* s = qzSymFind(name, len, run->program);
    if (!s) {
      // The generator made these statements; a missing one would leave a
      // hole the estimation cannot fill.
      char text[kLabelBytes + 64];
      std::snprintf(text, sizeof text, "modtask: the moment equation %s is not in the program.", name);
      qzInternalError(text);
      run->ps->stop = 1;
      continue;
    }
    qzSymListAdd(&grown, s, run->program);
  }
  qzSymListFree(eqs);
  *eqs = grown;
}

// CHOW= and PCHOW= break points: observation numbers, so whole numbers
// from 1 on that fit in 32 bits. Anything else is an error naming the
// option that stops the step; whether a point lies within the data is
// known only when the tests run.
bool breakPoints(RunContext* run, StmtNode* node, int k, const char* option, int32_t* count, int32_t** points) {
  if (!*count) return true;
  const StmtSlot& s = node->data->slot[k];
  // Not given by the statement: the points of the step's defaults (those
  // of a loaded model) stand.
  if (!s.present && *points) return true;
  const int64_t n = (s.present && s.items) ? s.value.count : 0;
  *count = (int32_t)n;
  *points = nullptr;
  if (n > 0) {
    auto* p = static_cast<int32_t*>(modmem_poolalloc(run->pool, n * 4, run));
    if (!p) return false;
    for (int64_t i = 0; i < n; ++i) {
      const double v = s.items[i].number;
      if (!(v >= 1 && v <= 2147483647.0) || v != std::trunc(v)) {
        qzMsgPut(kDomain, msg235::kBreakPointNotObservationNumber, {MsgArg::S(option), MsgArg::D(v)});
        run->ps->stop = 1;
        *count = 0;
        modtask_clearslot(node, k);
        return false;
      }
      p[i] = (int32_t)v;
    }
    *points = p;
  }
  modtask_clearslot(node, k);
  return true;
}

bool testCell(RunContext* run, StmtNode* node, char kind) {
  TaskCell* c = modtask_newcell(run);
  if (!c) return false;
  c->kind = kind;
  c->block = static_cast<uint64_t*>(modmem_poolalloc(run->pool, 8 * 8, run));
  if (!c->block) return false;
  if (kind == 'B') {
    // The regressors: a symbol list at word 3 of the block.
    auto* list = reinterpret_cast<SymbolList*>(c->block + 3);
    freshList(run, list);
    modtask_slotsyms(run, node->data->slot[7], list);
    modtask_clearslot(node, 7);
  }
  return !run->ps->stop;
}

TaskRecord* fitStatement(StmtNode* node, RunContext* run, TaskWalk* walk) {
  ProcState* ps = run->ps;
  StmtOptions& o = *run->opts;
  if (walk->fitOpen && walk->previous && walk->previous->kind == RunMode::Fit) o = walk->previous->options.fit;
  else o = *run->defOpts;
  copyPrint(run);
  StatementSets outputs(run);
  modopts_applylist(run, node);
  if (ps->stop) return walk->previous;
  if (node->data->slot[3].present) {
    moveList(run, node, 3, &o.eqList);
    momentEquations(run, &o.eqList);
  }
  moveList(run, node, 4, &o.startList);
  moveList(run, node, 5, &o.dropList);
  moveList(run, node, 6, &o.parmList);
  moveList(run, node, 8, &o.initList);
  if (!breakPoints(run, node, 9, "CHOW=", &o.chow, &o.chowPoints)) return walk->previous;
  if (!breakPoints(run, node, 10, "PCHOW=", &o.pchow, &o.pchowPoints)) return walk->previous;
  TaskCell* const lastCell = ps->cellTail;
  if (o.white && !testCell(run, node, 'W')) return walk->previous;
  if (o.breuschPagan && !testCell(run, node, 'B')) return walk->previous;
  intervalFrom(node, o);
  TaskRecord* t = walk->fitOpen ? walk->previous : nullptr;
  if (!t) {
    t = modtask_newtask(run);
    if (!t) return walk->previous;
    t->kind = RunMode::Fit;
  }
  t->options.fit = o;
  t->settings = ps->print;
  outputs.keep(t);
  // The test requests belong to this FIT alone: a later FIT of the run keeps
  // its own, and a FIT that replaces this task's options replaces them too.
  for (TaskCell* c = ps->cellHead; c; c = c->next)
    if (c->task == t) c->task = nullptr;
  for (TaskCell* c = lastCell ? lastCell->next : ps->cellHead; c; c = c->next) c->task = t;
  walk->fitOpen = walk->solveOpen = 0;
  return t;
}

// COPULA=: type, parameters and their checks. False when the SOLVE handler
// must end at once (a NORMALMIX error).
bool copula(StmtNode* node, RunContext* run) {
  ProcState* ps = run->ps;
  SolveOptions& s = *run->sopts;
  const StmtData& d = *node->data;
  const int type = d.slot[7].present ? (int)d.slot[7].value.number : 0;
  auto name = [&](const char* n) {
    std::memset(s.copulaName, 0, sizeof s.copulaName);
    std::strncpy(s.copulaName, n, sizeof s.copulaName - 1);
  };
  const double theta = d.slot[6].present ? d.slot[6].value.number : 0.0;
  if (type == 1) name("Normal");
  if (type == 2) {
    name("NormalMix");
    const StmtSlot& l = d.slot[5];
    const int64_t count = (l.present && l.items) ? l.value.count : 0;
    const double k = count > 0 ? l.items[0].number : 0.0;
    // The first number counts the components: a whole number of at least
    // one (a NaN or a fraction has no place in the list's layout).
    if (!(k >= 1.0 && k <= 1.0e6 && k == std::floor(k))) {
      qzLogPrintf(MsgSeverity::Error,
                  "NORMALMIX needs a whole number of at least 1 components as its first value, not %g.", k);
      ps->stop = 1;
      return false;
    }
    const double need = 2.0 * k + 1.0;
    if (need > (double)count) {
      qzMsgPut(kDomain, msg235::kNormalmixNeedsValuesFewerGiven, {MsgArg::I((int64_t)need)});
      ps->stop = 1;
      return false;
    }
    if ((double)count > need) {
      qzMsgPut(kDomain, msg235::kNormalmixNeedsValuesMoreGiven, {MsgArg::I((int64_t)need)});
      ps->stop = 1;
      return false;
    }
    // The host keeps the list as items; the option block gets the numbers
    // as one run-owned array.
    auto* nums = static_cast<double*>(modmem_alloc(count * 8, run));
    for (int64_t i = 0; i < count; ++i) nums[i] = l.items[i].number;
    const int32_t kk = (int32_t)k;
    s.mixCount = kk;
    s.mixProb = nums + 1;
    s.mixValue = nums + 1 + kk;
    double sum = 0;
    for (int32_t i = 0; i < kk; ++i) {
      const double p = s.mixProb[i];
      if (!(p >= 0.0 && p <= 1.0)) {
        qzMsgPut(kDomain, msg235::kNormalmixProbabilityOutsideUnitInterval, {MsgArg::D(p)});
        ps->stop = 1;
        return false;
      }
      if (i == kk - 1 && std::fabs(p - (1.0 - sum)) < 1e-5) s.mixProb[i] = 1.0 - sum;
      const double v = s.mixValue[i];
      if (!(v >= 0.0 && v <= kCbrtMaxDouble)) {
        qzMsgPut(kDomain, msg235::kNormalmixValueNegativeTooLarge, {MsgArg::D(v)});
        ps->stop = 1;
        return false;
      }
      sum += p;
    }
  }
  if (type == 3) {
    name("t");
    s.theta = theta;
  }
  s.asym = (node->flags[1] & 0x08) ? 1 : 0;
  auto refuse = [&](const char* n) {
    qzMsgPut(kDomain, msg235::kParameterValueCopulaOutRange, {MsgArg::D(s.theta), MsgArg::S(n)});
    ps->stop = 1;
  };
  if (type == 4) {
    name("Clayton");
    s.theta = theta;
    if (!(s.theta > 0)) refuse("Clayton");
  }
  if (type == 5) {
    name("Gumbel");
    s.theta = theta;
    if (!(s.theta > 1)) refuse("Gumbel");
  }
  if (type == 6) {
    name("Frank");
    s.theta = theta;
    if (s.theta == 0 || std::isnan(s.theta)) refuse("Frank");
  }
  const int choice = d.slot[8].present ? (int)d.slot[8].value.number : 0;
  if (choice == 3) s.copulaChoice[2] = 1;
  if (choice == 1) s.copulaChoice[1] = 1;
  if (choice == 2) s.copulaChoice[0] = 1;
  if (!s.copulaChoice[0] && !s.copulaChoice[1] && !s.copulaChoice[2]) s.copulaChoice[0] = 1;
  return true;
}

char* formatLabel(RunContext* run, int number, int cap) {
  auto* buf = static_cast<char*>(modmem_alloc(cap, run));
  int n = qzMsgFormat(kDomain, number, {}, buf, (size_t)cap);
  if (n < 0) n = 0;
  if (n > cap - 1) n = cap - 1;
  buf[n] = 0;
  return buf;
}

void analysisRequests(StmtNode* node, RunContext* run) {
  SolveOptions& s = *run->sopts;
  if (!s.analysisList) return;
  int32_t n = 0;
  for (AnalysisRequest* a = s.analysisList; a; a = a->next) ++n;
  auto* reqs = static_cast<DepAnalysisRequest*>(modmem_alloc((int64_t)n * sizeof(DepAnalysisRequest), run));
  const StmtData& d = *node->data;
  int32_t i = 0, withLists = 0;
  for (AnalysisRequest* a = s.analysisList; a; a = a->next, ++i) {
    DepAnalysisRequest& r = reqs[i];
    r.kind = a->kind;
    r.hasLists = a->withPair;
    if (a->withPair) {
      modtask_matchnames(run, &d.slot[11], &d.slot[13], &r, withLists++, &d.slot[12], &d.slot[14]);
    } else {
      r.label = formatLabel(run, a->kind == 0 ? 842 : 843, kShortLabelBytes);
      r.listLabel = nullptr;
    }
  }
  run->ps->depCount = n;
  run->ps->depRequests = reqs;
}

TaskRecord* solveStatement(StmtNode* node, RunContext* run, TaskWalk* walk) {
  ProcState* ps = run->ps;
  SolveOptions& s = *run->sopts;
  if (walk->solveOpen && walk->previous && walk->previous->kind == RunMode::Solve) s = walk->previous->options.solve;
  else s = *run->defSopts;
  copyPrint(run);
  StatementSets outputs(run);
  modopts_applylist(run, node);
  if (ps->stop) return walk->previous;
  moveList(run, node, 3, &s.solveVars);
  moveList(run, node, 4, &s.satisfyEqs);
  TaskRecord* t = walk->solveOpen ? walk->previous : nullptr;
  if (!t) {
    t = modtask_newtask(run);
    if (!t) return walk->previous;
    t->kind = RunMode::Solve;
  }
  if (!copula(node, run)) return t;
  analysisRequests(node, run);
  t->options.solve = s;
  t->settings = ps->print;
  outputs.keep(t);
  walk->fitOpen = walk->solveOpen = 0;
  return t;
}

TaskRecord* parmsStatement(StmtNode* node, RunContext* run, TaskWalk* walk) {
  SymbolList tmp{};
  qzSymListInit(&tmp, 8, run->program);
  modtask_slotsyms(run, node->data->slot[1], &tmp);
  if (!walk->parms.items) qzSymListInit(&walk->parms, 8, run->program);
  for (int32_t i = 0; i < tmp.count; ++i) qzSymListAdd(&walk->parms, tmp.items[i], run->program);
  qzSymListFree(&tmp);
  modtask_clearslot(node, 1);
  return walk->previous;
}

TaskRecord* weightStatement(StmtNode* node, RunContext* run, TaskWalk* walk) {
  TaskRecord* t = walk->previous;
  if (t && t->kind == RunMode::Fit) {
    SymbolList tmp{};
    qzSymListInit(&tmp, 1, run->program);
    modtask_slotsyms(run, node->data->slot[1], &tmp);
    if (tmp.count > 0) t->options.fit.weightVar = tmp.items[0];
    qzSymListFree(&tmp);
    modtask_clearslot(node, 1);
  } else {
    qzMsgPut(kDomain, msg235::kStatementFollowFitStatement, {MsgArg::S("WEIGHT")});
    run->ps->stop = 1;
  }
  return t;
}

TaskRecord* sensitivity(RunContext* run, TaskWalk* walk) {
  qzInternalError("modtask: sensitivity statement not done yet.");
  if (!(walk->previous && walk->previous->kind == RunMode::Solve)) {
    qzMsgPut(kDomain, msg235::kStatementFollowSolveStatement, {MsgArg::S("SENSITIVITY")});
    run->ps->stop = 1;
  }
  return walk->previous;
}

// BY variables of the procedure statement (slot 8 of the first node).
void byVariables(StmtNode* first, RunContext* run) {
  if (!first || !first->data) return;
  const StmtSlot& s = first->data->slot[8];
  if (!s.present) return;
  DataSetState* ds = run->ds;
  ds->byCount = (int32_t)((s.items) ? s.value.count : 0);
  freshList(run, &ds->byVars);
  modtask_slotsyms(run, s, &ds->byVars);
  auto* t = static_cast<HostTable*>(ds->holders[kHoldData].table);
  if (t && ds->byCount > 0) {
    auto* sort = static_cast<int32_t*>(modmem_alloc((int64_t)ds->byCount * 4, run));
    int32_t n = 0, notSorted = 0;
    const int32_t* values = nullptr;
    if (qzTableCountsGet(t, &n, &values, &notSorted) == 0) {
      // The host may describe more variables than the statement names: only
      // the statement's count is kept; variables it does not describe stay
      // "not sorted".
      const int32_t m = (values && n > 0) ? (n < ds->byCount ? n : ds->byCount) : 0;
      for (int32_t i = 0; i < m; ++i) sort[i] = notSorted ? 0 : (values[i] > 0 ? 1 : -1);
    }
    ds->bySort = sort;
  }
  modtask_clearslot(first, 8);
}

}  // namespace

// ------------------------------------------------------------------ shared
int modtask_numbertext(double v, char* text, size_t cap) {
  // The shortest digits that read back as v; an exponent without the
  // padding zero (1e-8, not 1e-08), as a number is written.
  const std::to_chars_result r = std::to_chars(text, text + cap - 1, v);
  if (r.ec != std::errc()) return std::snprintf(text, cap, "%.17g", v);
  std::string t(text, r.ptr);
  const size_t e = t.find('e');
  if (e != std::string::npos) {
    size_t d = e + 1;
    if (d < t.size() && (t[d] == '-' || t[d] == '+')) ++d;
    size_t z = d;
    while (z + 1 < t.size() && t[z] == '0') ++z;
    t.erase(d, z - d);
    if (t[e + 1] == '+') t.erase(e + 1, 1);
  }
  std::memcpy(text, t.data(), t.size());
  text[t.size()] = 0;
  return (int)t.size();
}

void modtask_clearslot(StmtNode* node, int k) {
  if (node && node->data && k >= 0 && k < kStmtSlots) node->data->slot[k] = StmtSlot{};
}

void modtask_slotsyms(RunContext* run, const StmtSlot& slot, SymbolList* list) {
  if (!slot.present || !slot.items || slot.value.count < 1) return;
  if (!list->items) qzSymListInit(list, (int32_t)slot.value.count, run->program);
  for (int64_t i = 0; i < slot.value.count; ++i) {
    const SlotItem& it = slot.items[i];
    SymbolRecord* s = nullptr;
    if (it.kind == kItemName && it.text) {
      const int32_t len = (int32_t)std::strlen(it.text);
      s = qzSymFind(it.text, len, run->program);
      if (!s) s = qzSymCreate(it.text, len, 'v', 'n', run->program);
    } else if (it.kind == kItemNumber) {
      char text[32];
      const int len = modtask_numbertext(it.number, text, sizeof text);
      s = qzSymConstant(it.number, text, len, run->program);
    }
    if (s) qzSymListAdd(list, s, run->program);
  }
}

TaskRecord* modtask_newtask(RunContext* run) {
  ProcState* ps = run->ps;
  auto* t = static_cast<TaskRecord*>(modmem_poolalloc(modrun_taskpool(run), sizeof(TaskRecord), run));
  if (!t) return nullptr;
  std::memset(t, 0, sizeof *t);
  if (!ps->taskHead) ps->taskHead = t;
  else ps->taskTail->next = t;
  ps->taskTail = t;
  ++ps->taskCount;
  return t;
}

bool modtask_outputholder(int holder) {
  switch (holder) {
    case kHoldOut: case kHoldOutEst: case kHoldOutS: case kHoldOutV: case kHoldOutSUsed: case kHoldOutDer:
    case kHoldOutSN:
      return true;
    default:
      return false;
  }
}

void modtask_installoutputs(RunContext* run, const TaskRecord* task) {
  if (!run || !run->ds || !task) return;
  for (int h = 0; h < kDataSetHolders; ++h)
    if (modtask_outputholder(h)) run->ds->holders[h] = task->outputs[h];
}

void modtask_forgettable(RunContext* run, const void* table) {
  if (!run || !run->ps || !table) return;
  for (TaskRecord* t = run->ps->taskHead; t; t = t->next)
    for (DataSetHolder& d : t->outputs)
      if (d.table == table) d = DataSetHolder{};
}

void modtask_closeoutputs(RunContext* run) {
  if (!run || !run->ps) return;
  for (TaskRecord* t = run->ps->taskHead; t; t = t->next)
    for (int h = 0; h < kDataSetHolders; ++h) {
      auto* table = static_cast<HostTable*>(t->outputs[h].table);
      if (!table || !modtask_outputholder(h)) continue;
      qzTableOutputEnd(table);
      qzTableClose(table, 2);
      if (run->ds)
        for (DataSetHolder& d : run->ds->holders)
          if (d.table == table) d = DataSetHolder{};
      modtask_forgettable(run, table);
    }
}

bool modtask_inputholder(int holder) {
  return holder == kHoldEstData || holder == kHoldSData || holder == kHoldVData;
}

void modtask_installinputs(RunContext* run, const TaskRecord* task) {
  if (!run || !run->ds || !task) return;
  for (int h = 0; h < kDataSetHolders; ++h)
    if (modtask_inputholder(h)) run->ds->holders[h] = task->inputs[h];
}

struct OpenInput {
  OpenInput* next;
  void* table;   // null once closed: the entry is free again
};

void modtask_inputopened(RunContext* run, void* table) {
  if (!run || !run->ds || !table) return;
  OpenInput* slot = nullptr;
  for (OpenInput* e = run->ds->openInputs; e; e = e->next) {
    if (e->table == table) return;
    if (!e->table && !slot) slot = e;
  }
  if (!slot) {
    slot = static_cast<OpenInput*>(modmem_alloc(sizeof(OpenInput), run));
    if (!slot) return;
    slot->next = run->ds->openInputs;
    run->ds->openInputs = slot;
  }
  slot->table = table;
}

void modtask_inputclosed(RunContext* run, const void* table) {
  if (!run || !run->ds || !table) return;
  auto supplied = [table](DataSetHolder& d) {
    if (d.table != table) return;
    d.table = nullptr;
    d.rw = nullptr;
    d.state = kHolderSupplied;
  };
  DataSetState* ds = run->ds;
  for (int h = 0; h < kDataSetHolders; ++h) {
    if (!modtask_inputholder(h)) continue;
    supplied(ds->holders[h]);
    supplied(ds->defaultInputs[h]);
    if (run->ps)
      for (TaskRecord* t = run->ps->taskHead; t; t = t->next) supplied(t->inputs[h]);
  }
  for (OpenInput* e = ds->openInputs; e; e = e->next)
    if (e->table == table) e->table = nullptr;
}

void modtask_closeinputs(RunContext* run) {
  if (!run || !run->ds) return;
  DataSetState* ds = run->ds;
  for (OpenInput* e = ds->openInputs; e; e = e->next) {
    if (!e->table) continue;
    for (int h = 0; h < kDataSetHolders; ++h) {
      DataSetHolder& d = ds->holders[h];
      if (modtask_inputholder(h) && d.table == e->table && d.rw) qzTableReaderEnd(static_cast<HostBindList*>(d.rw));
    }
    qzTableClose(static_cast<HostTable*>(e->table), 0);
    e->table = nullptr;
  }
  for (int h = 0; h < kDataSetHolders; ++h)
    if (modtask_inputholder(h)) ds->holders[h] = ds->defaultInputs[h] = DataSetHolder{};
  if (run->ps)
    for (TaskRecord* t = run->ps->taskHead; t; t = t->next)
      for (DataSetHolder& d : t->inputs) d = DataSetHolder{};
}

TaskCell* modtask_newcell(RunContext* run) {
  ProcState* ps = run->ps;
  auto* c = static_cast<TaskCell*>(modmem_poolalloc(run->pool, sizeof(TaskCell), run));
  if (!c) return nullptr;
  std::memset(c, 0, sizeof *c);
  if (!ps->cellHead) ps->cellHead = c;
  else ps->cellTail->next = c;
  ps->cellTail = c;
  return c;
}

TaskRecord* modtask(StmtNode* node, RunContext* run, TaskWalk* walk) {
  TaskRecord* prev = walk->previous;
  if (!node->data) return prev;
  switch (node->code) {
    case tvg::kStmtModel: case tvg::kStmtReset: return procStatement(node, run, walk);
    case tvg::kStmtFitProc: return procAlias(node, run, walk, RunMode::Fit);
    case tvg::kStmtSolveProc: return procAlias(node, run, walk, RunMode::Solve);
    case tvg::kStmtId: return modtask_id(node, run, prev);
    case tvg::kStmtRange: return modtask_range(node, run, prev);
    case tvg::kStmtOutvars: return modtask_outvars(node, run, prev);
    case tvg::kStmtDeleteModel: return modtask_deletemodel(node, run, prev);
    case tvg::kStmtConvert: return modtask_copymodel(node, run, prev, 1);
    case tvg::kStmtCopyModel: return modtask_copymodel(node, run, prev, 0);
    case tvg::kStmtInstPair: case tvg::kStmtInstruments: return modtask_instruments(node, run, prev);
    case tvg::kStmtMoment: case tvg::kStmtErrorModel: case tvg::kStmtUnused27: case tvg::kStmtEqGroup:
    case tvg::kStmtVarGroup:
      return prev;
    case tvg::kStmtFit: return fitStatement(node, run, walk);
    case tvg::kStmtWeight: return weightStatement(node, run, walk);
    case tvg::kStmtEstimate: case tvg::kStmtTest: case tvg::kStmtRestrict: case tvg::kStmtBounds:
      modtask_storestmt(node, node->code, run);
      return prev;
    case tvg::kStmtParms: return parmsStatement(node, run, walk);
    case tvg::kStmtSolve: return solveStatement(node, run, walk);
    case tvg::kStmtSensitivity: return sensitivity(run, walk);
    default:
      if (nameIs(node, "CMPINDEX")) return prev;
      return procStatement(node, run, walk);
  }
}

namespace {

// A FIT of the run group that stores its model (OUTCAT=) in a step whose
// ID list is empty takes the data's DATE variable (a symbol DATE bound to
// a data column) as the ID variable, as an ID statement would, so that
// the stored observations keep their dates: message (235, 317). The store
// says (235, 323) when the list is still empty (store/modstore.h).
void dateId(RunContext* run) {
  SymbolList& ids = run->ps->modelLists[kModelIds];
  if (ids.count > 0) return;
  const TaskRecord* storing = nullptr;
  for (const TaskRecord* k = run->ps->taskHead; k && !storing; k = k->next)
    if (k->kind == RunMode::Fit && k->options.fit.catName[0] && k->options.fit.catModName[0]) storing = k;
  if (!storing) return;
  SymbolRecord* date = qzSymFind("DATE", 4, run->program);
  if (!date || date->column < 1) return;
  if (!ids.items) qzSymListInit(&ids, 1, run->program);
  qzSymListAdd(&ids, date, run->program);
  std::string model = storing->options.fit.catModName;
  for (char& c : model) c = (char)std::toupper((unsigned char)c);
  qzMsgPut(kDomain, msg235::kDateAddedToIdVariables, {MsgArg::S(model.c_str())});
}

}  // namespace

void modtask_build(RunContext* run, int32_t force) {
  ProcState* ps = run->ps;
  if (!ps || ps->stop) return;
  // Each build is one run group of the instance.
  ++ps->stepCount;
  ps->taskCount = 0;
  ps->print = ps->defaultPrint;
  TaskWalk walk{};
  auto* first = static_cast<StmtNode*>(run->stmtList);
  StmtNode* node = first;
  if (force) ps->procKind = ProcKind::Reset;
  if (ps->stepCount > 1) {
    ps->procKind = ProcKind::Reset;
    node = first ? first->next : nullptr;
  }
  for (; node; node = node->next) {
    walk.previous = modtask(node, run, &walk);
    if (node->data) {
      node->data->slot[0] = StmtSlot{};
      node->data->slot[1] = StmtSlot{};
    }
  }
  qzPoolDestroy(ps->optionPool);
  ps->optionPool = nullptr;
  ps->lastOption = nullptr;
  if (ps->stop) {
    qzSymListFree(&walk.parms);
    return;
  }
  // The fitting alias with MODEL=: the PARMS of the step belong to its task.
  if (ps->procKind == ProcKind::FitAlias && walk.parms.count > 0 && ps->modelInputGiven && walk.previous &&
      walk.previous->kind == RunMode::Fit)
    walk.previous->options.fit.parmList = walk.parms;
  else
    qzSymListFree(&walk.parms);
  byVariables(first, run);
  dateId(run);
  modtask_saynotapplied(run);
}

void modtask_saynotapplied(RunContext* run) {
  const LoadedModelTable* t = run->ps->loadedModels;
  if (!t) return;
  // What the step gives itself: a WEIGHT of one of its FITs, its RANGE,
  // BREUSCH= regressors of one of its FITs.
  bool weight = false, breusch = false;
  for (const TaskRecord* k = run->ps->taskHead; k; k = k->next)
    if (k->kind == RunMode::Fit && k->options.fit.weightVar) weight = true;
  for (const TaskCell* c = run->ps->cellHead; c; c = c->next)
    if (c->kind == 'B' && c->block && reinterpret_cast<const SymbolList*>(c->block + 3)->count > 0) breusch = true;
  const bool range = run->ds && run->ds->range.var;
  for (int32_t i = 0; i < t->count; ++i) {
    LoadedModel& m = t->models[i];
    if (m.notSaid || !m.name) continue;
    m.notSaid = 1;
    std::vector<std::string> parts;
    if (m.notWeight && m.notWeight[0] && !weight) parts.push_back(std::string("WEIGHT ") + m.notWeight);
    if (m.notRange && m.notRange[0] && !range) parts.push_back(std::string("RANGE ") + m.notRange);
    if (m.notBreusch && !breusch) parts.push_back("the regressors of BREUSCH=");
    if (m.notOther && m.notOther[0]) parts.push_back(m.notOther);
    if (parts.empty()) continue;
    std::string text;
    for (size_t k = 0; k < parts.size(); ++k)
      text += (k == 0 ? "" : k + 1 == parts.size() ? " and " : ", ") + parts[k];
    qzMsgPut(kDomain, msg235::kStoredModelPartsNotApplied, {MsgArg::S(m.name), MsgArg::S(text.c_str())});
  }
}

// ------------------------------------------------------------------ ANALYZEDEP=
namespace {

// The named group of an EQGROUP or VARGROUP chain (the name is the word
// after the statement keyword in the saved text).
const SavedText* findGroup(const void* chain, const char* name, size_t len) {
  for (auto* g = static_cast<const SavedText*>(chain); g; g = g->next) {
    const char* p = g->text;
    while (*p == ' ') ++p;
    while (*p && *p != ' ') ++p;   // the keyword
    while (*p == ' ') ++p;
    const char* q = p;
    while (*q && *q != ' ' && *q != '=' && *q != ';') ++q;
    if ((size_t)(q - p) != len) continue;
    bool same = true;
    for (size_t i = 0; i < len && same; ++i) {
      char c = p[i];
      if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
      char d = name[i];
      if (d >= 'a' && d <= 'z') d = (char)(d - 'a' + 'A');
      same = c == d;
    }
    if (same) return g;
  }
  return nullptr;
}

int32_t endIndex(const StmtSlot* ends, int32_t i) {
  if (i < 0 || !ends || !ends->present || !ends->items || i >= ends->value.count) return 0;
  return (int32_t)ends->items[i].number;
}

// Resolves names [from, to) of `names` into `list` and writes them into the
// label text; returns the final position. The text stops growing at its
// buffer.
int32_t matchRange(RunContext* run, const StmtSlot* names, int32_t from, int32_t to, const void* groups,
                   SymbolList* list, char* text) {
  int32_t pos = 0;
  bool full = false;
  const int64_t count = (names && names->present && names->items) ? names->value.count : 0;
  for (int32_t i = from; i < to && i < count; ++i) {
    const char* n = names->items[i].text;
    if (!n) continue;
    const int32_t len = (int32_t)std::strlen(n);
    if (!full && pos + len < kLabelBytes - 1) {
      std::memcpy(text + pos, n, (size_t)len);
      pos += len + 1;
    } else {
      full = true;
    }
    if (const SavedText* g = findGroup(groups, n, (size_t)len)) {
      for (int32_t j = 0; j < g->symbols.count; ++j) qzSymListAddUnique(list, g->symbols.items[j], run->program);
    } else if (SymbolRecord* s = qzSymFind(n, len, run->program)) {
      qzSymListAddUnique(list, s, run->program);
    }
  }
  return pos;
}

}  // namespace

void modtask_matchnames(RunContext* run, const StmtSlot* eqNames, const StmtSlot* varNames, DepAnalysisRequest* req,
                        int32_t index, const StmtSlot* eqEnds, const StmtSlot* varEnds) {
  char eqText[kLabelBytes], varText[kLabelBytes];
  std::memset(eqText, ' ', sizeof eqText);
  std::memset(varText, ' ', sizeof varText);
  if (!req->equations.items) qzSymListInit(&req->equations, 4, run->program);
  if (!req->variables.items) qzSymListInit(&req->variables, 4, run->program);
  const int32_t e0 = index > 0 ? endIndex(eqEnds, index - 1) : 0;
  const int32_t v0 = index > 0 ? endIndex(varEnds, index - 1) : 0;
  const int32_t ep = matchRange(run, eqNames, e0, endIndex(eqEnds, index), run->ps->eqGroupTexts, &req->equations, eqText);
  const int32_t vp =
      matchRange(run, varNames, v0, endIndex(varEnds, index), run->ps->varGroupTexts, &req->variables, varText);
  req->label = formatLabel(run, req->kind == 0 ? 842 : 843, kLabelBytes);
  auto* ll = static_cast<char*>(modmem_alloc(kLabelBytes, run));
  int n = qzMsgFormat(kDomain, msg235::kDependenciesTitleWithNames,
                      {MsgArg::N(eqText, ep > 0 ? ep - 1 : 0), MsgArg::N(varText, vp > 0 ? vp - 1 : 0)}, ll,
                      (size_t)kLabelBytes);
  if (n < 0) n = 0;
  if (n > kLabelBytes - 1) n = kLabelBytes - 1;
  ll[n] = 0;
  req->listLabel = ll;
}
