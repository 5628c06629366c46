#include "minihost/parse/steps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "minihost/core/host.h"
#include "host/tables.h"
#include "minihost/parse/rungroup.h"
#include "minihost/parse/stepprogram.h"
#include "minihost/program/insert.h"
#include "minihost/tables/tables.h"
#include "grammar_codes.h"

namespace minihost {

// Opens the member a data-set option names (LIB.MEMBER, or MEMBER in WORK):
// as a new member for an output profile, else for reading. The open table
// replaces the name in the statement's table word; a member that cannot be
// opened leaves the word null (the host has reported why).
bool openStatementDataSet(StmtNode* node, std::vector<std::string>* groupWrites) {
  if (!node || !node->table) return true;
  const auto* ref = static_cast<const parse::DataSetRef*>(node->table);
  node->table = nullptr;
  const HostTables* tb = context()->tables;
  if (!tb || !tb->memberRequestInit || !tb->openRead) return true;
  HostMemberRequest req{};
  if (tb->memberRequestInit(tb->libraries, &req, 0, 0, kMemberRequestDefaults) != 0) return true;
  std::string lib, mem = ref->name;
  const size_t dot = mem.find('.');
  if (dot != std::string::npos) {
    lib = mem.substr(0, dot);
    mem = mem.substr(dot + 1);
  }
  // The name as written goes into the message: a name that is not
  // [library.]member is refused whole, not as the pieces of its first dot.
  if ((dot != std::string::npos && lib.empty()) || mem.find('.') != std::string::npos ||
      lib.size() > sizeof req.library || mem.empty() || mem.size() > sizeof req.member) {
    logLine(MsgSeverity::Error, "The data set name " + ref->name +
                                    " is not valid: a data set name is a member name, after a library name and a dot "
                                    "or alone.");
    return false;
  }
  std::memset(req.library, ' ', sizeof req.library);
  std::memcpy(req.library, lib.data(), lib.size());
  std::memset(req.member, ' ', sizeof req.member);
  std::memcpy(req.member, mem.data(), mem.size());
  req.memberLen = (uint16_t)mem.size();
  const bool output = ref->profile[1] == 2;
  if (output) req.mode = kModeNew;
  // The member as the group's outputs are kept: a name without a library
  // is in WORK.
  const std::string member = (lib.empty() ? std::string("WORK") : lib) + "." + mem;
  const bool writtenEarlier =
      !output && groupWrites && std::find(groupWrites->begin(), groupWrites->end(), member) != groupWrites->end();
  HostTable* t = nullptr;
  const int rc = tb->openRead(&t, &req);
  if (rc != 0) {
    if (rc == kStatusMemberMissing && writtenEarlier) {
      std::string stmt(node->name, sizeof node->name);
      stmt.erase(stmt.find_last_not_of(' ') + 1);
      logLine(MsgSeverity::Error,
              "Data set " + member + " does not exist yet: an earlier statement of this run group writes it, but the "
              "data sets of a run group are all opened when the group is read, before any of its statements runs. "
              "Put the " + stmt + " after RUN; so that it reads the data set the run wrote.");
    } else if (const HostMsg* m = context()->msg) {
      m->putRc((uint32_t)rc);
    }
    return false;
  }
  if (output && groupWrites) groupWrites->push_back(member);
  node->table = t;
  return true;
}

// The targets of the assignments before `upTo` become program symbols
// marked as assigned, as the compiler marks them.
void markAssigned(StmtNode* first, StmtNode* upTo, ProgramHandle* program) {
  const HostProgram* hp = context()->program;
  if (!program || !hp || !hp->symCreate) return;
  for (StmtNode* n = first; n && n != upTo; n = n->next) {
    const auto* st = static_cast<const parse::Stmt*>(n->tree);
    if (!st || st->kind != parse::kStAssign || st->operands.empty() || !st->operands[0]) continue;
    const parse::Expr* t = st->operands[0];
    if (t->kind != parse::ExprKind::Name && t->kind != parse::ExprKind::Compound) continue;
    if (SymbolRecord* s = hp->symCreate(t->text.c_str(), (int32_t)t->text.size(), 'v', 'n', program))
      symFlagA(s) |= kSymAAssigned;
  }
}

void ModuleSink::action(ParserHandle* handle, const ParseAction& action) {
  if (aborted_ || !vector_ || !vector_->slot[kSlotAction]) return;
  // The module receives a data-set option with its table open.
  if (action.cls == kActOption && action.nargs >= 2 &&
      (action.arg[1] == kOptDataSet || action.arg[1] == kOptData) && handle && handle->stmt &&
      !openStatementDataSet(handle->stmt, &groupWrites_))
    ++dataSetErrors_;
  // MOMENT and ERRORMODEL name equations of the program read so far: the
  // host's compiler has seen those assignments by then.
  if (action.cls == kActStatement && action.nargs >= 1 && (action.arg[0] == tvg::kStmtMoment || action.arg[0] == tvg::kStmtErrorModel) && handle)
    markAssigned(handle->first, handle->stmt, static_cast<ProgramHandle*>(program_));
  auto fn = reinterpret_cast<SlotAction>(vector_->slot[kSlotAction]);
  ParseAction copy = action;
  if (callSlot([&] { fn(handle, handle, &copy, program_); }) != 0) aborted_ = true;
  // What the module generated for the statement stands where it stood.
  if (!aborted_ && stepProgram_ && action.cls == kActStatement && action.nargs >= 1 &&
      (action.arg[0] == tvg::kStmtMoment || action.arg[0] == tvg::kStmtErrorModel) && handle && handle->stmt)
    stepProgram_->takeGenerated(handle->stmt);
}

int32_t ModuleSink::isRunStmt(ParserHandle* handle, int32_t count) {
  if (aborted_ || !vector_ || !vector_->slot[kSlotIsRunStmt]) return 0;
  auto fn = reinterpret_cast<SlotIsRunStmt>(vector_->slot[kSlotIsRunStmt]);
  int32_t r = 0;
  if (callSlot([&] { r = fn(handle, handle, count); }) != 0) aborted_ = true;
  return r;
}

const parse::Tables* moduleParseTables(LoadedModule& mod, std::string& error) {
  static std::unique_ptr<parse::Tables> cached;
  static const void* cachedFor = nullptr;
  if (cached && cachedFor == mod.vector) return cached.get();
  auto* provider = reinterpret_cast<ParseTablesProvider*>(registeredVector(kParseTablesId));
  if (!provider || !provider->getTables) {
    error = "the module offers no grammar tables";
    return nullptr;
  }
  ParseTableBlock* block = nullptr;
  if (callSlot([&] { block = provider->getTables(nullptr, nullptr, nullptr, nullptr); }) != 0 || !block) {
    error = "the module could not supply its grammar tables";
    return nullptr;
  }
  auto t = std::make_unique<parse::Tables>();
  if (!t->load(block, error)) return nullptr;
  cached = std::move(t);
  cachedFor = mod.vector;
  return cached.get();
}

int runProgramSteps(LoadedModule& mod, const std::string& file, std::string text, bool parseOnly) {
  std::string error;
  const parse::Tables* tables = moduleParseTables(mod, error);
  if (!tables) {
    logLine(MsgSeverity::Error, "Cannot read " + file + ": " + error + ".");
    return 0;
  }
  parse::RecordingSink recorder;
  parse::Parser parser(*tables, std::move(text), recorder);   // the parser keeps the only copy
  int steps = 0;
  while (!parser.atEnd()) {
    // Whichever way the step ends, the pools and symbol lists it made go
    // with it: the run pool and whatever the procedure instance left.
    struct StepRelease {
      uint64_t pools = poolsMark(), lists = listsMark();
      ~StepRelease() {
        poolsReleaseSince(pools);
        listsReleaseSince(lists);
      }
    } stepRelease;
    // An ERROR anywhere in the step keeps its output data sets from being committed.
    tablesStepBegin();
    parse::ParsedStep step;
    ModuleSink moduleSink(mod.vector, nullptr);
    insertTablesSet(tables);
    std::vector<unsigned char> runMem;
    RunContext* run = nullptr;
    bool viaModule = false;
    if (!parseOnly && mod.vector) {
      // The step's procedure instance. Its actions reach the module only
      // when the instance could be made.
      runMem.assign(kRunContextBytes, 0);
      run = reinterpret_cast<RunContext*>(runMem.data());
      const int before = counters().errors;
      auto create = reinterpret_cast<SlotRun>(mod.vector->slot[kSlotRunCreate]);
      noteProgramCreated(nullptr);
      viaModule = create && callSlot([&] { create(run); }) == 0 && counters().errors == before;
      // The action callback finds the run through the program it made.
      moduleSink.setProgram(lastCreatedProgram());
      viaModule = viaModule && lastCreatedProgram() != nullptr;
    }
    ProgramHandle* program = lastCreatedProgram();
    // The instance's program ends with the step, whichever way it ends.
    struct ProgramEnd {
      ProgramHandle* p;
      ~ProgramEnd() {
        const HostProgram* h = context()->program;
        if (p && h && h->destroy) h->destroy(p);
        insertRelease(p);
      }
    } programEnd{program};
    parser.setSink(viaModule ? static_cast<parse::ActionSink&>(moduleSink) : recorder);
    parser.diagnostics.clear();
    StepProgram stepProgram(program);
    moduleSink.setStepProgram(&stepProgram);
    stepProgram.setSink(&moduleSink);
    // Each RUN; runs its group before the next one is read; the next group
    // starts with the stop flag clear (the errors were reported).
    RunGroups groups(mod.vector, run, &stepProgram);
    // A step that was read ends its run (slot 4) on every path, before its
    // program goes.
    bool stepRead = false;
    struct RunEnd {
      RunGroups& g;
      const bool& read;
      ~RunEnd() {
        if (read) g.endRun();
      }
    } runEnd{groups, stepRead};
    parser.onRunGroup = [&](parse::ParsedStep& s) {
      moduleSink.groupEnded();
      if (!viaModule || parseOnly || s.failed() || moduleSink.dataSetErrors() || moduleSink.aborted()) return;
      groups.run(s);
      groups.groupEnded();
    };
    const bool more = parser.nextStep(step);
    parser.onRunGroup = nullptr;
    if (!more) break;
    stepRead = true;
    ++steps;
    for (size_t i = 0; i < parser.diagnostics.size(); ++i) {
      std::string m = parser.diagnostics[i].message;
      // A syntax error is followed by its statement's text: one log line,
      // one sentence ("..., found X, in the statement: ...").
      if (i + 1 < parser.diagnostics.size() && parser.diagnostics[i + 1].message.rfind("  in the statement:", 0) == 0)
        m += "," + parser.diagnostics[++i].message.substr(1);
      logLine(MsgSeverity::Error, m);
    }
    if (parseOnly) {
      // Nothing is compiled: what the end of the text leaves open is found here.
      for (const parse::ParseDiagnostic& d : parse::unclosedGroups(step)) {
        logLine(MsgSeverity::Error, d.message);
        ++step.syntaxErrors;
      }
      printFlush();
      parse::describeStep(step, *tables, [](const std::string& l) { std::fprintf(config().listing, "%s\n", l.c_str()); });
      std::fflush(config().listing);
      continue;
    }
    const std::string name = step.procName.empty() ? "the step" : "The " + step.procName + " step";
    // A data set of a statement that cannot be opened stops the step as a
    // syntax error does.
    if (step.failed() || moduleSink.dataSetErrors()) {
      logLine(MsgSeverity::Error, name + " was not run because of the errors above.");
      continue;
    }
    if (!viaModule || moduleSink.aborted()) {
      logLine(MsgSeverity::Note, name + " was read but not run.");
      continue;
    }
    // The last group's tasks, then the end of the step.
    groups.run(step);
    groups.endStep();
  }
  return steps;
}

}  // namespace minihost
