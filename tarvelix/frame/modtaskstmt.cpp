// The task builder's handlers for variable lists and model requests (ID,
// RANGE, OUTVARS, INSTRUMENTS, DELETEMODEL, COPYMODEL, CONVERT) and the
// ESTIMATE, TEST, RESTRICT and BOUNDS records. Contracts in modtask.h.
#include <cmath>
#include <cstring>

#include "host/kernel.h"
#include "host/msg.h"
#include "host/pool.h"
#include "host/missing.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modopts.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "grammar_codes.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
// Passed to qzProcAbort when the statement pool cannot be created.
constexpr int kAbortNoMemory = 1016;
constexpr uint8_t kScratch = 0x40;   // in flag byte D

// INSTRUMENTS statement flags (first flag byte).
enum : uint8_t { kInstExog = 0x40, kInstNoInt = 0x20, kInstStore = 0x10, kInstAdd = 0x08, kInstDrop = 0x04,
                 kInstKeep = 0x02, kInstIntOnly = 0x01 };

// First item's text of slot k. Null covers three cases alike: the slot is absent, it has no item
// array, or its count is below 1. Callers read null as a name that was not given.
const char* slotText(const StmtNode* node, int k) {
  const StmtSlot& s = node->data->slot[k];
  if (!s.present || !s.items || s.value.count < 1) return nullptr;
  return s.items[0].text;
}

// An absent slot yields kMissing. A first item that is a number wins over the number held in the
// slot itself, which serves as the fallback. *present reports only whether the slot was given, not
// which of the two supplied the value.
double slotNumber(const StmtNode* node, int k, bool* present) {
  const StmtSlot& s = node->data->slot[k];
  *present = s.present != 0;
  if (!s.present) return kMissing;
  if (s.items && s.value.count > 0 && s.items[0].kind == kItemNumber) return s.items[0].number;
  return s.value.number;
}

bool isParameter(const SymbolRecord* s) { return s->cls == kSymParameter; }
bool isExogenous(const SymbolRecord* s) { return (s->flags[kSymFlagB] & kSymBExogenous) != 0; }

// A list that already has items is left alone, so repeated statements can add to it. Callers that
// want a fresh list must free it and reset it to SymbolList{} first.
void listInit(RunContext* run, SymbolList* l) {
  if (!l->items) qzSymListInit(l, 8, run->program);
}

// Every parameter not excluded, in program order; the scratch mark is left
// clear on every symbol.
void parametersBut(RunContext* run, const SymbolList& excluded, SymbolList* dest, bool mark) {
  // Works in three passes over the scratch bit: mark all parameters, unmark the excluded, collect
  // what is still marked. With parameters a, b, c and b excluded, a and c reach dest.
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next)
    if (isParameter(s)) s->flags[kSymFlagD] |= kScratch;
  // Excluded symbols need not be parameters and may repeat, since clearing a clear bit changes
  // nothing.
  for (int32_t i = 0; i < excluded.count; ++i) excluded.items[i]->flags[kSymFlagD] &= (uint8_t)~kScratch;
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) {
    if (!(s->flags[kSymFlagD] & kScratch)) continue;
    s->flags[kSymFlagD] &= (uint8_t)~kScratch;
    qzSymListAdd(dest, s, run->program);
    if (mark) s->flags[kSymFlagA] |= kSymAInstrument;
  }
}

void clearInstrumentMarks(RunContext* run) {
  for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next) s->flags[kSymFlagA] &= (uint8_t)~kSymAInstrument;
}

// The step's instrument list rebuilt from a FIT task's instruments.
void instrumentsFromTask(RunContext* run, StmtOptions& t, uint8_t flags) {
  // The old list and the old marks go first, because the instrument mark serves below as the
  // record of what has already been added.
  SymbolList& list = run->ps->modelLists[kModelInstruments];
  qzSymListFree(&list);
  // Without this reset listInit could take the freed list for a live one and skip the
  // initialisation.
  list = SymbolList{};
  listInit(run, &list);
  clearInstrumentMarks(run);
  if (flags & kInstExog) {
    run->defOpts->exog = run->opts->exog = 1;
    for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next)
      if (isExogenous(s)) {
        qzSymListAdd(&list, s, run->program);
        s->flags[kSymFlagA] |= kSymAInstrument;
      }
  }
  for (int32_t i = 0; i < t.instList.count; ++i) {
    SymbolRecord* s = t.instList.items[i];
    // A symbol already added as exogenous, or named twice in the task, is not added again.
    if (s->flags[kSymFlagA] & kSymAInstrument) continue;
    qzSymListAdd(&list, s, run->program);
    s->flags[kSymFlagA] |= kSymAInstrument;
  }
  // An empty exclude list means that no parameters are added here, not that all of them are.
  if (t.excludeList.count > 0) parametersBut(run, t.excludeList, &list, true);
}

// Counted copy of a NUL-terminated text into the kernel pool.
bool countedCopy(const char* text, CountedName* out) {
  // A null or empty text succeeds with length 0 and a null pointer, so false means only that the
  // allocation failed. The terminator is not copied; readers must go by length.
  const size_t len = text ? std::strlen(text) : 0;
  out->length = out->capacity = (int32_t)len;
  out->text = nullptr;
  if (len == 0) return true;
  auto* p = static_cast<char*>(qzPoolAlloc(qzKernel() ? qzKernel()->kernelPool : nullptr, len, 0x2004));
  if (!p) {
    out->length = out->capacity = 0;
    return false;
  }
  std::memcpy(p, text, len);
  out->text = p;
  return true;
}

// The statement pool, made on first use.
HostPool* stmtPool(RunContext* run) {
  ProcState* ps = run->ps;
  if (!ps->stmtPool) {
    ps->stmtPool = qzPoolCreate("STMTREC", 0, 1024);
    if (!ps->stmtPool) {
      ps->statusAcc += (int32_t)qzStatusGet();
      qzStatusSet((uint32_t)ps->statusAcc);
      qzProcAbort(kAbortNoMemory, 0);
    }
  }
  return ps->stmtPool;
}

// The zero fill matters to callers: it gives a null next link and cleared options, so they set
// only what the statement names. T must therefore be a type for which all-zero bytes are a valid
// start.
template <typename T>
T* newRecord(RunContext* run) {
  auto* r = static_cast<T*>(modmem_poolalloc(stmtPool(run), sizeof(T), run));
  if (r) std::memset(r, 0, sizeof(T));
  return r;
}

// Hands out the item's tree pointer without copying the tree. Same null cases as slotText.
void* firstTree(const StmtNode* node, int k) {
  const StmtSlot& s = node->data->slot[k];
  if (!s.present || !s.items || s.value.count < 1) return nullptr;
  return s.items[0].tree;
}

// Shared tail of ESTIMATE and TEST. Each slot is read before it is cleared, and that order must
// stay, because clearing gives up the slot's contents.
void hypCommon(StmtNode* node, RunContext* run, HypStmtRecord* r) {
  r->slot1 = node->data->slot[1].value.count;
  modtask_clearslot(node, 1);
  qzSymListInit(&r->results, 4, run->program);
  modtask_slotsyms(run, node->data->slot[2], &r->results);
  modtask_clearslot(node, 2);
  r->code = firstTree(node, 3);
  modtask_clearslot(node, 3);
}

// Appends at the tail, so the estimates stay in statement order.
void estimateRecord(StmtNode* node, RunContext* run) {
  ProcState* ps = run->ps;
  auto* r = newRecord<HypStmtRecord>(run);
  if (!r) return;
  auto& l = ps->estimates;
  if (!l.head) l.head = r;
  else static_cast<HypStmtRecord*>(l.tail)->next = r;
  l.tail = r;
  // The record is already linked at this point. When the step is stopping it stays in the list
  // zeroed, with its options and slots unread.
  if (ps->stop) return;
  for (const OptionRecord* o = stmtOptions(node->data); o; o = o->next) {
    switch (o->code) {
      case tvg::kOptOutCov: r->outCov = (uint8_t)o->value.constant; break;
      case tvg::kOptCovb: r->covb = (uint8_t)o->value.constant; break;
      case tvg::kOptCorrb: r->corrb = (uint8_t)o->value.constant; break;
      case tvg::kOptOutEst: r->outData = o->value.table; break;
      default: break;
    }
  }
  hypCommon(node, run, r);
}

// Appends like estimateRecord, then settles which test kinds are wanted before the common slots
// are taken.
void testRecord(StmtNode* node, RunContext* run) {
  ProcState* ps = run->ps;
  auto* r = newRecord<HypStmtRecord>(run);
  if (!r) return;
  auto& l = ps->tests;
  if (!l.head) l.head = r;
  else static_cast<HypStmtRecord*>(l.tail)->next = r;
  l.tail = r;
  if (ps->stop) return;
  const OptionRecord* first = stmtOptions(node->data);
  if (!first) r->kinds |= kTestWald;
  for (const OptionRecord* o = first; o; o = o->next) {
    switch (o->code) {
      case tvg::kOptWald: r->kinds |= kTestWald; break;
      case tvg::kOptLm: r->kinds |= kTestLm; break;
      case tvg::kOptLr: r->kinds |= kTestLr; break;
      case tvg::kOptOutEst: r->outData = o->value.table; break;
      default: break;
    }
  }
  // Wald is the default unless LM or LR was asked for. An output table alone still gives Wald, LM
  // alone gives only LM, and WALD with LM gives both.
  if (!(r->kinds & (kTestLr | kTestLm))) r->kinds |= kTestWald;
  hypCommon(node, run, r);
}

// RESTRICT and BOUNDS statements hold for every later task of the step
// until a later run group gives statements of the same kind: its first one
// replaces those of the earlier run groups (those of one run group add up).
template <class Record>
void replaceEarlier(StmtListHead& list, const RunContext* run) {
  // New records are put at the head, so the head carries the latest run group and checking it
  // alone is enough. With stepCount 3 and a head from group 2 the list is emptied; a second
  // statement in group 3 then finds a head from 3 and adds to it. The dropped records are only
  // unlinked, not freed.
  auto* head = static_cast<Record*>(list.head);
  if (head && head->runGroup != run->ps->stepCount) list.head = list.tail = nullptr;
}

// Puts the record at the head, so the list runs from the newest statement to the oldest, unlike
// estimates and tests.
void restrictRecord(StmtNode* node, RunContext* run) {
  ProcState* ps = run->ps;
  replaceEarlier<RestrictStmtRecord>(ps->restricts, run);
  auto* r = newRecord<RestrictStmtRecord>(run);
  if (!r) return;
  // Stamped before the stop check, so that replaceEarlier can date even a record that was never
  // filled in.
  r->runGroup = ps->stepCount;
  r->next = static_cast<RestrictStmtRecord*>(ps->restricts.head);
  ps->restricts.head = r;
  if (ps->stop) return;
  r->slot1 = node->data->slot[1].value.count;
  qzSymListInit(&r->symbols, 4, run->program);
  modtask_slotsyms(run, node->data->slot[2], &r->symbols);
  r->code = firstTree(node, 3);
  for (int k = 1; k <= 3; ++k) modtask_clearslot(node, k);
}

// Turns chained relations into pairs. Slot 1 holds the operands in order; each entry of slot 2
// gives the operand index where a right-hand group starts and the code of the relation before it.
// Both sides of a pair go to matching lists, one for the lower and one for the upper side.
void boundsRecord(StmtNode* node, RunContext* run) {
  ProcState* ps = run->ps;
  replaceEarlier<BoundsStmtRecord>(ps->bounds, run);
  auto* r = newRecord<BoundsStmtRecord>(run);
  if (!r) return;
  r->runGroup = ps->stepCount;
  r->next = static_cast<BoundsStmtRecord*>(ps->bounds.head);
  ps->bounds.head = r;
  if (ps->stop) return;
  for (SymbolList* l : {&r->lower, &r->upper, &r->strictLower, &r->strictUpper, &r->operands})
    qzSymListInit(l, 4, run->program);
  modtask_slotsyms(run, node->data->slot[1], &r->operands);
  for (int32_t i = 0; i < r->operands.count; ++i) r->operands.items[i]->flags[kSymFlagB] &= (uint8_t)~kSymBProcMark;
  modtask_clearslot(node, 1);
  const StmtSlot& pairs = node->data->slot[2];
  // Without relation entries the count is 0 and the pair loop does not run; the operands and the
  // tree from slot 4 are still stored.
  const int64_t np = (pairs.present && pairs.items) ? pairs.value.count : 0;
  const int32_t nOps = r->operands.count;
  int32_t prevStart = 0;
  for (int64_t k = 0; k < np && !ps->stop; ++k) {
    int32_t start = pairs.items[k].index;
    const int code = (int)pairs.items[k].number;
    // The right-hand group ends where the next entry starts, or at the last operand for the final
    // entry.
    int32_t end = k + 1 < np ? pairs.items[k + 1].index : nOps;
    // Indexes outside the operands name nobody.
    if (start > nOps) start = nOps;
    if (end > nOps) end = nOps;
    // Starts may not run backwards. With the limits above this keeps prevStart <= start <= nOps,
    // so the loops below index only existing operands, and a negative start is raised as well.
    if (start < prevStart) start = prevStart;
    SymbolList* lo = nullptr;
    SymbolList* hi = nullptr;
    bool cFirst = false;
    switch (code) {
      // Codes 36 and 40 fill the strict lists, 37 and 41 the others. 40 and 41 set cFirst, which
      // puts the right-hand group on the lower side.
      case 36: lo = &r->strictLower; hi = &r->strictUpper; break;
      case 40: lo = &r->strictLower; hi = &r->strictUpper; cFirst = true; break;
      case 37: lo = &r->lower; hi = &r->upper; break;
      case 41: lo = &r->lower; hi = &r->upper; cFirst = true; break;
      // The comma between items (relation 0) adds no pair: the group
      // after it is the first of the next item.
      default: break;
    }
    if (lo) {
      SymbolList a{}, b{};
      // Each left operand meets each right one. With operands a b c d and one entry (index 2, code
      // 37), left is a b and right is c d: the loop passes a, a, b, b to the lower side and c, d,
      // c, d to the upper. Code 41 swaps the two. An empty group gives a cap of 0 or less, hence
      // the minimum of 1.
      const int32_t cap = (start - prevStart) * (end - start);
      qzSymListInit(&a, cap > 0 ? cap : 1, run->program);
      qzSymListInit(&b, cap > 0 ? cap : 1, run->program);
      for (int32_t p = prevStart; p < start; ++p)
        for (int32_t c = start; c < end; ++c) {
          qzSymListAdd(&a, r->operands.items[cFirst ? c : p], run->program);
          qzSymListAdd(&b, r->operands.items[cFirst ? p : c], run->program);
        }
      qzSymListAppendList(lo, &a, run->program);
      qzSymListAppendList(hi, &b, run->program);
      qzSymListFree(&a);
      qzSymListFree(&b);
    }
    // The right-hand group becomes the left one of the next entry. Three operands with entries at
    // 1 and 2 thus give the pairs (first, second) and (second, third).
    prevStart = start;
  }
  modtask_clearslot(node, 2);
  r->code = firstTree(node, 4);
  modtask_clearslot(node, 4);
}

}  // namespace

// Codes other than these four are ignored, as is a call without node data or procedure state.
// Nothing is returned; the handlers leave their results in the lists of ProcState.
void modtask_storestmt(StmtNode* node, int32_t code, RunContext* run) {
  if (!node || !node->data || !run || !run->ps) return;
  switch (code) {
    case tvg::kStmtEstimate: estimateRecord(node, run); break;
    case tvg::kStmtTest: testRecord(node, run); break;
    case tvg::kStmtRestrict: restrictRecord(node, run); break;
    case tvg::kStmtBounds: boundsRecord(node, run); break;
    default: break;
  }
}

// The list is not emptied first, so several ID statements add up. No task is made, and previous
// goes back unchanged.
TaskRecord* modtask_id(StmtNode* node, RunContext* run, TaskRecord* previous) {
  SymbolList& l = run->ps->modelLists[kModelIds];
  listInit(run, &l);
  modtask_slotsyms(run, node->data->slot[1], &l);
  modtask_clearslot(node, 1);
  return previous;
}

// Unlike ID, a new OUTVARS statement replaces the earlier list.
TaskRecord* modtask_outvars(StmtNode* node, RunContext* run, TaskRecord* previous) {
  SymbolList& l = run->ds->outVars;
  qzSymListFree(&l);
  l = SymbolList{};
  listInit(run, &l);
  modtask_slotsyms(run, node->data->slot[1], &l);
  modtask_clearslot(node, 1);
  return previous;
}

// The window is reset before any check and w.set is raised only at the very end, so a refused
// statement also cancels an earlier range.
TaskRecord* modtask_range(StmtNode* node, RunContext* run, TaskRecord* previous) {
  DataSetState* ds = run->ds;
  ProcState* ps = run->ps;
  RangeWindow& w = ds->range;
  w = RangeWindow{};
  if (!ds->holders[kHoldData].table) {
    qzMsgPut(kDomain, msg235::kRangeStatementNeedsInputData);
    ps->stop = 1;
    return previous;
  }
  SymbolList one{};
  qzSymListInit(&one, 1, run->program);
  modtask_slotsyms(run, node->data->slot[1], &one);
  modtask_clearslot(node, 1);
  // Only the first symbol counts. Its pointer is taken out before the temporary list is freed.
  SymbolRecord* v = one.count > 0 ? one.items[0] : nullptr;
  qzSymListFree(&one);
  if (!v) return previous;
  w.var = v;
  w.varNumber = v->column;
  // A column number of 0 or below means that the variable is not in the input data set. The
  // message falls back to ds->inMem when the holder has no name.
  if (w.varNumber <= 0) {
    const DataSetHolder& h = ds->holders[kHoldData];
    const char* dsName = h.name[0] ? h.name : ds->inMem;
    qzMsgPut(kDomain, msg235::kRangeVariableNotDataSet, {MsgArg::N(v->name, v->nameLen), MsgArg::S(dsName)});
    w.var = nullptr;
    ps->stop = 1;
    return previous;
  }
  bool has = false;
  w.first = slotNumber(node, 2, &has);
  w.last = slotNumber(node, 3, &has);
  // The stand-in symbols carry no format record.
  w.format = 99;
  // Compared only when both ends are finite. First 10 with last 5 is refused, while 5 with 5
  // passes as a window of one value.
  if (std::isfinite(w.first) && std::isfinite(w.last) && w.first > w.last) {
    qzMsgPut(kDomain, msg235::kRangeEmptyFirstValueGreater, {MsgArg::N(v->name, v->nameLen), MsgArg::I(w.format), MsgArg::D(w.first),
                            MsgArg::I(w.format), MsgArg::D(w.last)});
    w = RangeWindow{};
    ps->stop = 1;
    return previous;
  }
  w.set = 1;
  return previous;
}

// Has two targets. Directly after a FIT task the lists and flags go to that task, and to the step
// as well if the store flag is set; otherwise the statement replaces the step's own list.
TaskRecord* modtask_instruments(StmtNode* node, RunContext* run, TaskRecord* previous) {
  ProcState* ps = run->ps;
  const uint8_t f = node->flags[0];
  if (f & (kInstAdd | kInstDrop | kInstKeep)) {
    // If several of the three are given, the message names just one, in the order ADD, DROP, KEEP.
    const char* which = (f & kInstAdd) ? "ADD=" : (f & kInstDrop) ? "DROP=" : "KEEP=";
    qzMsgPut(kDomain, msg235::kOptionNotSupportedInstrumentsStatement, {MsgArg::S(which)});
    ps->stop = 1;
    return previous;
  }
  StmtOptions& def = *run->defOpts;
  StmtOptions& cur = *run->opts;
  if (previous && previous->kind == RunMode::Fit) {
    StmtOptions& t = previous->options.fit;
    if (f & kInstExog) t.exogRequest = t.exog = 1;
    if (f & kInstNoInt) t.noInt = 1;
    if (f & kInstIntOnly) t.intOnly = 1;
    // Lists that already have items are kept, so several INSTRUMENTS statements after one FIT add
    // up.
    listInit(run, &t.instList);
    listInit(run, &t.excludeList);
    modtask_slotsyms(run, node->data->slot[1], &t.instList);
    modtask_slotsyms(run, node->data->slot[2], &t.excludeList);
    modtask_clearslot(node, 1);
    modtask_clearslot(node, 2);
    if (f & kInstStore) {
      instrumentsFromTask(run, t, f);
      if (f & kInstNoInt) def.noInt = cur.noInt = 1;
      if (f & kInstIntOnly) def.intOnly = cur.intOnly = 1;
    } else if (f & kInstIntOnly) {
      def.intOnly = cur.intOnly = 1;
    }
    return previous;
  }
  SymbolList& list = ps->modelLists[kModelInstruments];
  qzSymListFree(&list);
  list = SymbolList{};
  listInit(run, &list);
  modtask_slotsyms(run, node->data->slot[1], &list);
  modtask_clearslot(node, 1);
  if (f & kInstExog) {
    def.exog = cur.exog = 1;
    for (SymbolRecord* s = qzSymFirst(run->program); s; s = s->next)
      if (isExogenous(s)) qzSymListAdd(&list, s, run->program);
  }
  // Here the presence of the slot decides, not its count: if it yields no symbols, every parameter
  // is added. Marks are not set at this point because they are rebuilt from the finished list
  // below.
  if (node->data->slot[2].present) {
    SymbolList ex{};
    qzSymListInit(&ex, 4, run->program);
    modtask_slotsyms(run, node->data->slot[2], &ex);
    parametersBut(run, ex, &list, false);
    qzSymListFree(&ex);
    modtask_clearslot(node, 2);
  }
  if (f & kInstNoInt) def.noInt = cur.noInt = 1;
  if (f & kInstIntOnly) def.intOnly = cur.intOnly = 1;
  if ((f & kInstStore) || ps->procKind == ProcKind::Procedure) {
    // Old marks are cleared first so that the marked symbols are exactly those in the new list.
    clearInstrumentMarks(run);
    for (int32_t i = 0; i < list.count; ++i) list.items[i]->flags[kSymFlagA] |= kSymAInstrument;
  }
  return previous;
}

TaskRecord* modtask_deletemodel(StmtNode* node, RunContext* run, TaskRecord* previous) {
  const char* model = slotText(node, 1);
  const char* second = slotText(node, 2);
  if (model) {
    const size_t n1 = std::strlen(model);
    const size_t n2 = second ? std::strlen(second) : 0;
    // Names that do not fit their fields are refused rather than cut: a cut
    // name could delete another model.
    if (n1 >= (size_t)kDeleteNameBytes || n2 >= (size_t)kDeleteSecondBytes) {
      qzLogPrintf(MsgSeverity::Error, "The DELETEMODEL name %.40s... is longer than %d characters.",
                  n1 >= (size_t)kDeleteNameBytes ? model : second,
                  n1 >= (size_t)kDeleteNameBytes ? kDeleteNameBytes - 1 : kDeleteSecondBytes - 1);
      run->ps->stop = 1;
    } else if (!modopts_modelname(run, "DELETEMODEL", model, (int32_t)n1, 4) ||
               (second && !modopts_modelname(run, "MODNAME=", second, (int32_t)n2, 1))) {
      // refused with its message
    } else if (auto* r = static_cast<DeleteRequest*>(modmem_poolalloc(run->pool, sizeof(DeleteRequest), run))) {
      std::memset(r, 0, sizeof *r);
      // The length check above leaves room for the terminator, so n1 + 1 bytes fit. The zero fill
      // leaves second empty when it was not given.
      std::memcpy(r->model, model, n1 + 1);
      if (second) std::memcpy(r->second, second, n2 + 1);
      r->next = run->ps->deleteList;
      run->ps->deleteList = r;
    }
  }
  // Reached on refusal too, so the slots are cleared whatever became of the request.
  modtask_clearslot(node, 1);
  modtask_clearslot(node, 2);
  return previous;
}

// The reference picks the one request slot of the statement kind, so COPYMODEL and CONVERT are
// each limited to one per step independently.
TaskRecord* modtask_copymodel(StmtNode* node, RunContext* run, TaskRecord* previous, int convert) {
  ProcState* ps = run->ps;
  ModelRequest*& slot = convert ? ps->convertModel : ps->copyModel;
  if (slot) {
    qzLogPrintf(MsgSeverity::Error, convert ? "Only one CONVERT statement allowed per procedure step."
                                            : "Only one COPYMODEL statement allowed per procedure step.");
    ps->stop = 1;
    return previous;
  }
  auto* r = static_cast<ModelRequest*>(modmem_poolalloc(run->pool, sizeof(ModelRequest), run));
  if (!r) return previous;
  std::memset(r, 0, sizeof *r);
  slot = r;
  int targetSlot = 1, sourceSlot = 2;
  r->type = "MODPARMS";
  // The slots that are present choose the kind: slot 1 selects MODPARMS with names in 1 and 2,
  // otherwise MODSPEC uses 3 and 4. CATALOG with 5 and 6 is open to CONVERT only, when slot 3 is
  // absent too. The type texts are padded to eight characters.
  if (!node->data->slot[1].present) {
    if (!convert || node->data->slot[3].present) {
      r->type = "MODSPEC ";
      targetSlot = 3;
      sourceSlot = 4;
    } else {
      r->type = "CATALOG ";
      targetSlot = 5;
      sourceSlot = 6;
    }
  }
  const char* noMem = convert ? "Not enough memory to convert MODEL." : "Not enough memory to copy MODEL.";
  const char* stmtName = convert ? "CONVERT" : "COPYMODEL";
  for (int k : {targetSlot, sourceSlot})
    if (const char* t = slotText(node, k); t && !modopts_modelname(run, stmtName, t, (int32_t)std::strlen(t), 4)) {
      for (int j = 1; j <= 6; ++j) modtask_clearslot(node, j);
      // Empties the request slot again, so that a later statement is not turned away as a second
      // one.
      slot = nullptr;
      return previous;
    }
  // A name that was not given copies as length 0 and counts as success, so this branch means a
  // failed allocation. If the target fails, the source is not tried.
  if (!countedCopy(slotText(node, targetSlot), &r->target) || !countedCopy(slotText(node, sourceSlot), &r->source)) {
    qzLogPrintf(MsgSeverity::Error, "%s", noMem);
    ps->stop = 1;
  }
  for (int k = 1; k <= 6; ++k) modtask_clearslot(node, k);
  return previous;
}
