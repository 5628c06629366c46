/*
 * Carries out the parser's actions while a step's statements are read. modaction_callback finds
 * the run behind the program handle and sends each action on by class: statement actions store the
 * code and start any special handling, option actions build an option record, and data-set actions
 * empty a holder before a new table moves in. Records hang off slot 0 of their statement, and an
 * opened table passes from the statement node to the record and, for some options, to a holder as
 * well. Once the stop flag is set, options are no longer recorded and tables opened for them are
 * dropped.
 */
#include "tarvelix/frame/modaction.h"

#include <algorithm>
#include <cstring>

#include "host/msg.h"
#include "host/output.h"
#include "host/parser.h"
#include "host/tables.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modopts.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "grammar_codes.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;
constexpr int kNameChars = 40;

// ------------------------------------------------------------ helpers
void noMemory(RunContext* run) {
  // The stop flag doubles as the sign that the message is out, so a run of failures is reported
  // once.
  if (!run->ps->stop) qzMsgPut(kDomain, msg235::kOutOfMemoryWhileStoringStatementOption);
  run->ps->stop = 1;
}

// The pool is made at the first option. A failed creation leaves the pointer null, so the next
// option tries again.
HostPool* optionPool(RunContext* run) {
  ProcState* ps = run->ps;
  if (!ps->optionPool) ps->optionPool = qzPoolCreate("OPTIONS", 4096, 8192);
  return ps->optionPool;
}

// Returns a zeroed record with `extra` bytes directly behind it for a long text, or null with the
// stop flag set. The request is added to bytesRequested even when the allocation fails.
OptionRecord* newOption(RunContext* run, size_t extra = 0) {
  HostPool* pool = optionPool(run);
  void* p = pool ? qzPoolAlloc(pool, sizeof(OptionRecord) + extra, kPoolPlain) : nullptr;
  run->ps->bytesRequested += (uint32_t)(sizeof(OptionRecord) + extra);
  if (!p) {
    noMemory(run);
    return nullptr;
  }
  std::memset(p, 0, sizeof(OptionRecord) + extra);
  return static_cast<OptionRecord*>(p);
}

void appendOption(RunContext* run, StmtNode* node, OptionRecord* o) {
  StmtSlot& head = node->data->slot[0];
  // The head sits in slot 0 and the tail in node->lastOption, so appending needs no walk and keeps
  // the order of arrival. If either is missing, the record starts a new list.
  if (!head.value.handle || !node->lastOption) {
    head.value.handle = o;
    head.present = 1;
  } else {
    node->lastOption->next = o;
  }
  node->lastOption = o;
  run->ps->lastOption = o;
}

void clearSlot(StmtNode* node, int k) {
  if (node && node->data) node->data->slot[k] = StmtSlot{};
}

SymbolRecord* symbolNamed(RunContext* run, const char* name) {
  if (!name) return nullptr;
  const int32_t len = (int32_t)std::strlen(name);
  SymbolRecord* s = qzSymFind(name, len, run->program);
  return s ? s : qzSymCreate(name, len, 'v', 'n', run->program);
}

// Adds a symbol to a run-pool array list unless it is there already.
void addUnique(RunContext* run, SymbolList& l, int32_t& capacity, SymbolRecord* s) {
  if (!s) return;
  for (int32_t i = 0; i < l.count; ++i)
    if (l.items[i] == s) return;
  // Capacity goes 8, 16, 32 and so on: the ninth symbol moves the list to an array of 16. The old
  // array is not freed here, as it belongs to the pool.
  if (l.count == capacity) {
    const int32_t cap = capacity ? capacity * 2 : 8;
    auto** items = static_cast<SymbolRecord**>(modmem_alloc((int64_t)cap * 8, run));
    if (l.count) std::memcpy(items, l.items, sizeof(SymbolRecord*) * (size_t)l.count);
    l.items = items;
    capacity = cap;
  }
  l.items[l.count++] = s;
}

void procedureTitle(RunContext* run, int code) {
  void* m = run->ps->outputManager;
  if (!m) return;
  // The callback passes three statement codes here, so 346 is the title for kStmtSolveProc.
  const int titleMessage = code == tvg::kStmtModel ? 344 : code == tvg::kStmtFitProc ? 345 : 346;
  objsend(m, nullptr, kMsgSeries, 0, nullptr);
  ObjAttr a[5] = {ObjAttr{}, ObjAttr::Int13(kOaSectionFlag, 1), ObjAttr::Int(kOaLevel, 1), ObjAttr::Int(kOaParentLevel, -1),
                  ObjAttr::Str(kOaText, qzStringFromMsg(kDomain, titleMessage))};
  objsend(m, nullptr, kMsgSection, 5, a);
}

void instruments(RunContext* run, StmtNode* node) {
  ProcState* ps = run->ps;
  const StmtSlot& eqSlot = node->data->slot[4];
  const StmtSlot& inSlot = node->data->slot[3];
  // Slot 4 names the equation and slot 3 its instruments. Names not yet known to the program are
  // created as symbols here, even if no record is made later.
  SymbolRecord* key = (eqSlot.present && eqSlot.items) ? symbolNamed(run, eqSlot.items[0].text) : nullptr;
  // The working list holds every instrument named, however many.
  const int64_t count = (inSlot.present && inSlot.items) ? inSlot.value.count : 0;
  SymbolList list{};
  // The count is checked against INT32_MAX before it is narrowed, and an empty list is still set
  // up with room for one.
  bool ok = count <= INT32_MAX && qzSymListInit(&list, count > 0 ? (int32_t)count : 1, run->program) == 0;
  for (int64_t i = 0; ok && i < count; ++i)
    if (SymbolRecord* s = symbolNamed(run, inSlot.items[i].text)) ok = qzSymListAdd(&list, s, run->program) == 0;
  clearSlot(node, 3);
  clearSlot(node, 4);
  // Frees the working list on every return below, including the failure ones.
  struct Free {
    SymbolList* l;
    ~Free() { qzSymListFree(l); }
  } freeList{&list};
  if (!ok) {
    noMemory(run);
    return;
  }
  const int32_t n = list.count;
  if (!key) return;
  auto* rec = static_cast<InstrumentRecord*>(ps->instrumentChain);
  while (rec && rec->equation != key) rec = rec->next;
  // A repeated equation extends its record: x1 x2 followed by x2 x3 gives x1 x2 x3. A new equation
  // goes to the front of the chain.
  if (!rec) {
    rec = static_cast<InstrumentRecord*>(modmem_poolalloc(run->pool, sizeof(InstrumentRecord), run));
    if (!rec) {
      noMemory(run);
      return;
    }
    rec->equation = key;
    rec->next = static_cast<InstrumentRecord*>(ps->instrumentChain);
    ps->instrumentChain = rec;
  }
  for (int32_t i = 0; i < n; ++i) addUnique(run, rec->instruments, rec->capacity, list.items[i]);
}

// The input table of DATA=: bound to the program, its name and BY state kept.
void bindInput(RunContext* run, HostTable* t) {
  DataSetState* ds = run->ds;
  // The holder, inputTable and the program binding must all name the same table; modaction_closeds
  // compares inputTable with the table it closes to know when the input is gone.
  ds->holders[kHoldData].table = t;
  ds->holders[kHoldData].input = t;
  ds->inputTable = t;
  ds->inputSet = 1;
  int32_t vars = 0;
  qzTableNameGet(t, &vars);
  qzTableBindDone(t);
  if (run->program) qzProgramDataBind(t, run->program);
  // The range window and pass counts describe the previous input, so they start afresh with the
  // new table.
  ds->range = RangeWindow{};
  ds->passCount[0] = ds->passCount[1] = 0;
  unsigned char buf[258] = {};
  qzTableAttr(t, kAttrName, buf);
  const char* name = reinterpret_cast<const char*>(buf + 2);
  std::memset(ds->inLib, 0, sizeof ds->inLib);
  std::memset(ds->inMem, 0, sizeof ds->inMem);
  // Copies at most cap - 1 bytes into a field zeroed above, so the result stays terminated even
  // when it is cut.
  auto put = [](char* dst, size_t cap, const char* src, size_t n) { std::memcpy(dst, src, std::min(n, cap - 1)); };
  const char* dot = std::strchr(name, '.');
  // "WORK.ABC" leaves inLib empty and puts ABC in inMem, while "SALES.ABC" fills inLib with SALES.
  // A name without a dot goes to inMem whole.
  if (dot && (dot - name) == 4 && std::strncmp(name, "WORK", 4) == 0) {
    put(ds->inMem, sizeof ds->inMem, dot + 1, std::strlen(dot + 1));   // WORK: the member alone
  } else if (dot) {
    put(ds->inLib, sizeof ds->inLib, name, (size_t)(dot - name));
    put(ds->inMem, sizeof ds->inMem, dot + 1, std::strlen(dot + 1));
  } else {
    put(ds->inMem, sizeof ds->inMem, name, std::strlen(name));
  }
  int32_t hasBy = 0;
  qzTableAttr(t, kAttrHasBy, &hasBy);
  ds->inputHasBy = hasBy != 0;
}

bool isInputOption(int code);

// A data set the host opened for an option of a step that will not run
// (its stop flag is set): closed unused, an output set with its earlier
// member kept, and taken off the statement, whose table word the host
// would otherwise read again as a name it has yet to open.
void dropOpened(RunContext* run, StmtNode* node, int code) {
  auto* t = static_cast<HostTable*>(node->table);
  node->table = nullptr;
  if (!t) return;
  const bool input = code == tvg::kOptInputData || isInputOption(code);
  // The DATA= holder still uses this table, and closing it here would leave the holder pointing at
  // a closed one.
  if (input && run->ds && run->ds->holders[kHoldData].table == t) return;
  if (!input) qzTableOutputEnd(t);
  qzTableClose(t, input ? 0 : 2);
}

// The action's arguments are the option code, the kind of value and a constant, each 0 when not
// given. A case that breaks has its record stamped and appended at the end; a case that returns
// leaves nothing on the statement.
void optionAction(RunContext* run, StmtNode* node, void* arg, const ParseAction& a) {
  ProcState* ps = run->ps;
  PrintSettings& p = ps->print;
  const int code = a.nargs > 0 ? a.arg[0] : 0;
  const int kind = a.nargs > 1 ? a.arg[1] : 0;
  const int constant = a.nargs > 2 ? a.arg[2] : 0;
  OptionRecord* o = nullptr;
  switch (kind) {
    case kOptConst:
      o = newOption(run);
      if (!o || ps->stop) return;
      o->value.constant = constant;
      if (code == tvg::kOptDebug || code == tvg::kOptDebugDeriv || code == tvg::kOptDebugParse) {
        const uint8_t v = (uint8_t)(constant & 0xFF);
        const char* text = nullptr;
        if (code == tvg::kOptDebugParse) {
          p.debugParse = v;
          text = v ? "DEBUGP" : "NODEBUGP";
        } else if (code == tvg::kOptDebugDeriv) {
          p.debugDeriv = v;
          // Derivative debugging switches program debugging on with it, and switching program
          // debugging off clears the parse and derivative settings too.
          if (v) p.debugProgram = 1;
          text = v ? "DEBUGD" : "NODEBUGD";
        } else {
          p.debugProgram = v;
          if (!v) p.debugParse = p.debugDeriv = 0;
          text = v ? "DEBUGD" : "NODEBUGD";
        }
        if (run->program) qzProgramOptionSet(text, run->program);
      }
      break;
    case kOptNumber:
      o = newOption(run);
      if (!o || ps->stop) return;
      qzParseItemFree(arg, &o->value.number);
      break;
    case kOptName: {
      char text[kNameChars];
      const int32_t len = qzParseValueText(arg, text, kNameChars);
      // A longer text (a label) is kept whole beside the record.
      const size_t extra = len > kNameChars ? (size_t)len + 1 : 0;
      o = newOption(run, extra);
      if (!o || ps->stop) return;
      std::memset(o->value.name, ' ', kNameChars);
      std::memcpy(o->value.name, text, (size_t)std::min(len, kNameChars));
      if (extra) {
        char* whole = reinterpret_cast<char*>(o + 1);
        qzParseValueText(arg, whole, len);
        whole[len] = 0;
        o->text = whole;
        o->textLen = len;
      }
      break;
    }
    case kOptDouble:
      o = newOption(run);
      if (!o || ps->stop) return;
      o->value.number = (double)constant;
      break;
    case kOptDataSet: {
      if (!node->table) return;
      o = ps->stop ? nullptr : newOption(run);
      if (!o || ps->stop) {
        dropOpened(run, node, code);
        return;
      }
      auto* t = static_cast<HostTable*>(node->table);
      o->value.table = t;
      // An input set stays open until a task reads it or the step ends.
      if (modtask_inputholder(modopts_holder(code))) modtask_inputopened(run, t);
      // DATA=, ESTDATA= and SDATA= tables also go into a holder, where variableDataSet searches
      // them. Other tables get -1 and are left to the option record.
      const int h = code == tvg::kOptInputData || code == tvg::kOptEstData || code == tvg::kOptSData ? modopts_holder(code) : -1;
      if (code == tvg::kOptInputData) {
        // DATA= of a FIT or SOLVE replaces the input the class-80 action
        // closed: it is the input from now on, bound to the program.
        bindInput(run, t);
      } else if (h >= 0) {
        run->ds->holders[h] = DataSetHolder{};
        run->ds->holders[h].table = t;
        int32_t vars = 0;
        qzTableNameGet(t, &vars);
      }
      // The record owns the table now; leaving it on the node would let a later option of this
      // statement take it a second time.
      node->table = nullptr;
      break;
    }
    case kOptProcKind:
      // The first such action sets the kind, and any further one turns it into Reset. No record is
      // made.
      ps->procKind = ps->procKind == ProcKind::None ? static_cast<ProcKind>(constant) : ProcKind::Reset;
      return;
    case kOptData: {
      // Constant 1 gives way to an input already in use, which then stays bound.
      if (constant == 1 && run->ds->inputSet) return;
      auto* t = static_cast<HostTable*>(node->table);
      if (!t) return;   // no data set named and none in use
      o = ps->stop ? nullptr : newOption(run);
      if (!o || ps->stop) {
        dropOpened(run, node, tvg::kOptInputData);
        return;
      }
      o->value.table = t;
      bindInput(run, t);
      node->table = nullptr;
      break;
    }
    case kOptOldModel:
      qzMsgPut(kDomain, msg235::kV5modelOptionNoLongerSupported);
      return;
    default:
      return;
  }
  o->code = code;
  o->kind = kind;
  appendOption(run, node, o);
}

// The input data sets hold the first holders, the output ones the rest.
bool isInputOption(int code) {
  // An option without a holder yields a number below the range and so counts as output.
  const int h = modopts_holder(code);
  return h >= kHoldData && h <= kHoldAssume;
}

void dataSetBegins(RunContext* run, StmtNode* node, void* arg, int code) {
  const int h = modopts_holder(code);
  // An input set named earlier may belong to an earlier statement's task:
  // the step closes it once read, or at its end.
  if (h >= 0 && code != tvg::kOptOutDer && !modtask_inputholder(h)) {
    DataSetHolder& d = run->ds->holders[h];
    // These four go through modaction_closeds, which also clears inputTable if it named the closed
    // table. Other holders are emptied in place below.
    if (code == tvg::kOptInputData || code == tvg::kOptOut || code == tvg::kOptOutS || code == tvg::kOptOutSUsed) {
      modaction_closeds(run, h, arg, code == tvg::kOptInputData);
    } else if (d.table) {
      // The reader or writer works on the open table, so it is ended before the table is closed.
      if (d.rw) {
        if (isInputOption(code)) qzTableReaderEnd(static_cast<HostBindList*>(d.rw));
        else qzTableWriterEnd(static_cast<HostWriter*>(d.rw));
      }
      if (!isInputOption(code)) qzTableOutputEnd(static_cast<HostTable*>(d.table));
      qzTableClose(static_cast<HostTable*>(d.table), 0);
      if (!isInputOption(code)) modtask_forgettable(run, d.table);
      d = DataSetHolder{};
    }
  }
  // optionAction takes a table on the node as one opened for its option, so a leftover pointer
  // must not survive to that point.
  if (node) node->table = nullptr;
}

void variableDataSet(RunContext* run, void* arg) {
  DataSetState* ds = run->ds;
  void* chosen = ds->holders[kHoldData].table;
  const char* tag = "DATA=   ";
  // Before a FIT statement has been seen, the variable is looked up in DATA=, ESTDATA= and SDATA=
  // in turn, and the first table that has it wins. After FIT, or when none has it, the DATA= table
  // is taken.
  if (!run->ps->fitSeen) {
    auto* name = static_cast<char*>(modmem_alloc(40, run));
    int32_t len = qzParseValueText(arg, name, 37);
    if (len > 37) len = 37;
    const struct { int holder; const char* tag; } order[] = {
        {kHoldData, "DATA=   "}, {kHoldEstData, "ESTDATA="}, {kHoldSData, "SDATA=  "}};
    for (const auto& c : order) {
      auto* t = static_cast<HostTable*>(ds->holders[c.holder].table);
      int32_t number = 0;
      if (t && qzTableVarFind(t, name, len, &number, 0) == 0 && number > 0) {
        chosen = t;
        tag = c.tag;
        break;
      }
    }
  }
  ds->varTable = chosen;
  // Tags are 8 bytes, blank-padded and copied without a terminator.
  std::memcpy(ds->varTag, tag, 8);
}

RunContext* runOf(void* program) {
  auto* h = static_cast<ProgramHandle*>(program);
  return h ? static_cast<RunContext*>(h->run) : nullptr;
}

}  // namespace

void modaction_callback(void* parser, void* parserArg, void* action, void* program) {
  RunContext* run = runOf(program);
  const auto* a = static_cast<const ParseAction*>(action);
  if (!run || !run->ps || !a) return;
  auto* h = static_cast<ParserHandle*>(parser);
  if (!run->stmtList && h) run->stmtList = h->first;
  if (h && h->suppress) return;
  // Classes outside the range handled here go to the run's own option handler, if one is set.
  if (a->cls < kActStatement || a->cls > kActByData || a->cls == kActUnused82) {
    if (run->ps->optionHandler) run->ps->optionHandler(parser, parserArg, action, run);
    return;
  }
  StmtNode* node = qzParseStmtGet(parserArg);
  switch (a->cls) {
    case kActStatement: {
      if (!node) return;
      const int code = a->nargs > 0 ? a->arg[0] : 0;
      node->code = (uint8_t)(code & 0xFF);
      switch (code) {
        case tvg::kStmtModel: case tvg::kStmtFitProc: case tvg::kStmtSolveProc: procedureTitle(run, code); break;
        case tvg::kStmtInstPair: instruments(run, node); break;
        case tvg::kStmtMoment: modgen_moment(node, run); break;
        case tvg::kStmtErrorModel: modgen_errormodel(node, run); break;
        // fitSeen and solveSeen exclude each other, and the latest statement decides;
        // variableDataSet depends on fitSeen.
        case tvg::kStmtFit: run->ps->fitSeen = 1; run->ps->solveSeen = 0; break;
        case tvg::kStmtSolve: run->ps->solveSeen = 1; run->ps->fitSeen = 0; break;
        case tvg::kStmtEqGroup: modaction_savetext(reinterpret_cast<SavedText**>(&run->ps->eqGroupTexts), node, run); break;
        case tvg::kStmtVarGroup: modaction_savetext(reinterpret_cast<SavedText**>(&run->ps->varGroupTexts), node, run); break;
        default: node->table = nullptr; break;
      }
      break;
    }
    case kActOption:
      if (node && node->data) optionAction(run, node, parserArg, *a);
      break;
    case kActDataSet:
      dataSetBegins(run, node, parserArg, a->nargs > 0 ? a->arg[0] : 0);
      break;
    case kActReset:
      run->ps->resetFlag = (a->nargs > 0 && a->arg[0] >= 1) ? 1 : 0;
      modpass_resetrun(run);
      break;
    case kActByData:
      variableDataSet(run, parserArg);
      break;
    default:
      break;
  }
}

int32_t modaction_isrunstmt(void*, void* parserArg, int32_t count) {
  const StmtNode* node = qzParseStmtGet(parserArg);
  if (!node) return 0;
  auto is = [&](const char* w) {
    const size_t n = std::strlen(w);
    // The word must fill the name field or be followed by a blank, so FITTED does not pass for
    // FIT.
    return std::memcmp(node->name, w, n) == 0 && (n == sizeof node->name || node->name[n] == ' ');
  };
  // FIT and SOLVE answer 1 just when count is 0. RESET answers one more than count, so 2 gives 3.
  if (is("FIT") || is("SOLVE")) return count == 0 ? 1 : 0;
  if (is("RESET")) return count + 1;
  return 0;
}

// Moves a statement's text and the names in slot 2 into a record at the end of the chain, so the
// chain keeps statement order. Text and slot are cleared on the node once copied. Returns null,
// with the node untouched, when no record can be had.
SavedText* modaction_savetext(SavedText** chain, StmtNode* node, RunContext* run) {
  auto* rec = static_cast<SavedText*>(modmem_poolalloc(run->pool, sizeof(SavedText), run));
  if (!rec) return nullptr;
  // A longer statement is cut to the field; the names below are kept whole.
  int32_t n = node->text ? node->textLen : 0;
  if (n > kSavedTextChars) n = kSavedTextChars;
  if (n > 0) std::memcpy(rec->text, node->text, (size_t)n);
  rec->text[n] = 0;
  node->text = nullptr;
  node->textLen = 0;
  int32_t cap = 0;
  const StmtSlot& names = node->data->slot[2];
  for (int64_t i = 0; names.present && names.items && i < names.value.count; ++i)
    addUnique(run, rec->symbols, cap, symbolNamed(run, names.items[i].text));
  clearSlot(node, 2);
  SavedText** tail = chain;
  while (*tail) tail = &(*tail)->next;
  *tail = rec;
  return rec;
}

// Closes what a holder has and empties it; a number outside the holder array is ignored. `input`
// must match the holder, because it decides whether rw is ended as a reader or as a writer.
void modaction_closeds(RunContext* run, int holder, void*, int input) {
  if (holder < 0 || holder >= kDataSetHolders) return;
  DataSetHolder& d = run->ds->holders[holder];
  auto* t = static_cast<HostTable*>(d.table);
  if (t) {
    if (d.rw) {
      if (input) {
        qzTableReaderEnd(static_cast<HostBindList*>(d.rw));
      } else {
        // The writer ends first, then the output set, and the close follows last.
        qzTableWriterEnd(static_cast<HostWriter*>(d.rw));
        qzTableOutputEnd(t);
      }
    } else if (!input) {
      qzTableOutputEnd(t);
    }
    qzTableClose(t, 0);
    if (!input) modtask_forgettable(run, t);
    // The program must not read a closed input.
    if (run->ds->inputTable == t) {
      run->ds->inputTable = nullptr;
      run->ds->inputSet = 0;
    }
  }
  d = DataSetHolder{};
}
