// The module sink: the parser's procedure actions reach vector slot 1 with
// the action record, the parser handle and the program; slot 2 answers
// whether a statement starts a run; an abort inside a slot stops the calls.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

#include "minihost/core/host.h"
#include "host/kernel.h"
#include "host/tables.h"
#include "minihost/minihost.h"
#include "minihost/parse/steps.h"
#include "minihost/program/program.h"
#include "minihost/tables/tables.h"
#include "tarvelix/frame/parsetab.h"
#include "test/minihost/parse_support.h"
#include "grammar_codes.h"

namespace {

// One text per action call, in call order: "FIT:79(301,0,1)" is the start of the statement name,
// the action class and the arguments.
std::vector<std::string> g_seen;
void* g_program = nullptr;
int g_abortAt = -1;

// Records the call, then stores the statement code in the node, which fakeIsRun reads later. The
// name is taken as exactly three characters, so BY appears as "BY " with its trailing space.
void fakeAction(void* parser, void* arg, void* action, void* program) {
  const auto* a = static_cast<const ParseAction*>(action);
  StmtNode* s = minihost::parse::Parser::kServices.stmtGet(arg);
  EXPECT_EQ(parser, arg);
  g_program = program;
  std::string t = std::string(s->name, 3) + ":" + std::to_string(a->cls) + "(";
  for (int i = 0; i < a->nargs; ++i) t += (i ? "," : "") + std::to_string(a->arg[i]);
  g_seen.push_back(t + ")");
  if (a->cls == kActStatement) s->code = (uint8_t)a->arg[0];
  // The throw comes after the push, so the aborting call is itself in the list: with g_abortAt at
  // 2, two entries remain. The value -1 never equals a size and so turns the abort off.
  if ((int)g_seen.size() == g_abortAt) throw minihost::StepAbort{1016, 0};
}

// Depends on fakeAction having stored the code first. The action FIT:78(20) leaves 20 in the node,
// so the answer for n == 0 is 1; other codes, and other values of n, give 0.
int32_t fakeIsRun(void*, void* arg, int32_t n) {
  const StmtNode* s = minihost::parse::Parser::kServices.stmtGet(arg);
  return n == 0 && s->code == 20 ? 1 : 0;
}

// Slots share one function pointer type, so each stub is cast on the way in and its signature has
// to match what the host calls that slot with. Value initialisation leaves the remaining slots
// null.
ModuleVector fakeVector() {
  ModuleVector v{};
  v.slot[kSlotAction] = reinterpret_cast<ModuleSlot>(&fakeAction);
  v.slot[kSlotIsRunStmt] = reinterpret_cast<ModuleSlot>(&fakeIsRun);
  return v;
}

}  // namespace

TEST(ModuleSink, ProcedureActionsGoToSlot1AndRunStatementsToSlot2) {
  g_seen.clear();
  g_abortAt = -1;
  ModuleVector v = fakeVector();
  int program = 0;
  minihost::ModuleSink sink(&v, &program);
  minihost::parse::Parser p(parsetest::tables(), "model plots=acf; y = a; fit y / ols; by k;", sink);
  minihost::parse::ParsedStep step;
  ASSERT_TRUE(p.nextStep(step));
  EXPECT_EQ(g_program, &program);
  EXPECT_EQ(g_seen, (std::vector<std::string>{"MOD:78(1)", "MOD:79(1,5,1)", "MOD:79(2,2)", "MOD:77(3)",
                                              "MOD:77(14)", "FIT:78(20)", "FIT:79(301,0,1)", "FIT:79(201,6,1)",
                                              "BY :83()"}));
  // The four entries are the model, the assignment, the fit and the by statement, so index 2 is
  // the one whose code 20 makes fakeIsRun answer 1, and index 1 is the assignment.
  ASSERT_EQ(step.info.size(), 4u);
  EXPECT_EQ(step.info[0].node->code, tvg::kStmtModel);
  EXPECT_FALSE(step.info[1].startsRun);
  EXPECT_TRUE(step.info[2].startsRun);
  EXPECT_FALSE(sink.aborted());
}

TEST(ModuleSink, AnAbortInsideTheCallbackStopsFurtherCalls) {
  g_seen.clear();
  g_abortAt = 2;
  ModuleVector v = fakeVector();
  minihost::ModuleSink sink(&v, nullptr);
  minihost::parse::Parser p(parsetest::tables(), "model; fit y / ols;", sink);
  minihost::parse::ParsedStep step;
  // The exception thrown in the slot does not leave nextStep: the sink keeps it as a state that
  // aborted() reports, and the parser carries on.
  ASSERT_TRUE(p.nextStep(step));
  EXPECT_TRUE(sink.aborted());
  EXPECT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(step.info.size(), 2u);   // the step is still read to its end
  g_abortAt = -1;
}

namespace {

// A module whose step logs an ERROR on its procedure statement and, later,
// writes and closes the output data set that a FIT option names.
int g_closeStatus = 0;
ProgramHandle g_stepProgram{};

void createRun(void*) { minihost::kProgram.create(&g_stepProgram); }

// Plays two parts, told apart by the action class. A statement action stores the code and, for the
// model statement, logs the ERROR; a later option action writes a one-row table. The error
// therefore comes before the writer is opened, which is the order the test needs.
void writingAction(void*, void* arg, void* action, void*) {
  const auto* a = static_cast<const ParseAction*>(action);
  StmtNode* s = minihost::parse::Parser::kServices.stmtGet(arg);
  if (a->cls == kActStatement) {
    s->code = (uint8_t)a->arg[0];
    if (a->arg[0] == tvg::kStmtModel) minihost::logLine(MsgSeverity::Error, "The step found something wrong.");
    return;
  }
  // The argument count is checked before arg[1] is read. A node without a table has nothing to
  // write, so it is passed over as well.
  if (a->cls != kActOption || a->nargs < 2 || a->arg[1] != kOptDataSet || !s->table) return;
  auto* t = static_cast<HostTable*>(s->table);
  // This callback closes the table itself, so the node gives up its pointer first and a further
  // option action on it returns at the check above.
  s->table = nullptr;
  HostWriter* w = nullptr;
  ASSERT_EQ(qzTableWriterOpen(t, 1, 32, &w), 0);
  double cell = 5;
  HostVarDesc d;
  qzTableVarDescInit(&d);
  d.name = "x";
  d.nameLen = 1;
  ASSERT_EQ(qzTableVarDefine(w, &d, 0, &cell), 0);
  ASSERT_EQ(qzTableVarsDone(w), 0);
  ASSERT_EQ(qzTableRowWrite(w, 0), 0);
  // The callback returns nothing, so the close status goes to a global that the test reads after
  // the run.
  g_closeStatus = qzTableClose(t, 0);
}

}  // namespace

// The command path begins each step for the data-set layer: an ERROR logged
// before an output data set was opened still keeps it from being committed.
TEST(Steps, AnErrorBeforeAnOutputIsOpenedStopsItsCommit) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time out of each other's directories;
  // the removal that follows clears leftovers from an earlier process with the same id.
  const fs::path work = fs::temp_directory_path() / ("tvx-steps-out-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  // The ERROR is expected, so the log goes to a temporary file for the run. The old stream is put
  // back before that file is closed, so the configuration is not left pointing at a closed stream.
  std::FILE* logf = std::tmpfile();
  std::FILE* oldLog = minihost::config().log;
  minihost::config().log = logf;
  ASSERT_EQ(minihost::workCreate(work.string()), 0);
  ASSERT_EQ(qzModuleVectorRegister(kParseTablesId, const_cast<ParseTablesProvider*>(&kParseTablesProvider), nullptr), 0);
  ModuleVector v{};
  v.slot[kSlotAction] = reinterpret_cast<ModuleSlot>(&writingAction);
  v.slot[kSlotRunCreate] = reinterpret_cast<ModuleSlot>(&createRun);
  minihost::LoadedModule mod;
  mod.vector = &v;
  g_closeStatus = 0;
  EXPECT_EQ(minihost::runProgramSteps(mod, "p.tvx", "model;\n  y = a;\n  fit y / outest=o;\nquit;\n", false), 1);
  qzModuleVectorDeregister(kParseTablesId);
  minihost::tablesEndStep();
  minihost::librariesClear();
  minihost::config().log = oldLog;
  std::fclose(logf);
  EXPECT_EQ(g_closeStatus, kStatusNotReplaced);
  // Both spellings are checked because on a case-sensitive file system a file written under the
  // other one would go unnoticed.
  EXPECT_FALSE(fs::exists(work / "o.csv"));
  EXPECT_FALSE(fs::exists(work / "O.csv"));
  fs::remove_all(work);
}

namespace {

// A module whose run makes a pool and a symbol list and never releases
// them: the host ends the step's run (slot 4, once) and releases both,
// however the step ends.
int g_runEnds = 0;
bool g_abortInAction = false;
ProgramHandle g_leakyProgram{};
SymbolList g_runList{};

// The pool pointer is local and lost on return, so only the host can release the pool. The list is
// global because it must still exist when the host releases it after this function has returned.
// It is reset here since every case reuses the same object.
void leakyCreate(void*) {
  minihost::kProgram.create(&g_leakyProgram);
  HostPool* pool = qzPoolCreate("RUN", 1024, 8192);
  ASSERT_NE(pool, nullptr);
  ASSERT_NE(qzPoolAlloc(pool, 100, 0), nullptr);
  g_runList = SymbolList{};
  ASSERT_EQ(minihost::kProgram.listInit(&g_runList, 4, &g_leakyProgram), 0);
}

// With the flag set, the very first action call throws, after the run has been created, so cleanup
// has to work without the module finishing any statement.
void leakyAction(void*, void* arg, void* action, void*) {
  const auto* a = static_cast<const ParseAction*>(action);
  StmtNode* s = minihost::parse::Parser::kServices.stmtGet(arg);
  if (a->cls == kActStatement) s->code = (uint8_t)a->arg[0];
  if (g_abortInAction) throw minihost::StepAbort{1016, 0};
}

void countRunEnd(void*) { ++g_runEnds; }

}  // namespace

TEST(Steps, EveryStepEndsItsRunAndReleasesWhatItMade) {
  struct Case {
    const char* what;
    const char* text;
    bool abortInAction;
  };
  // The cases end the step at different stages: the second lacks an operand after the plus sign,
  // the third has a do without its end, and the fourth repeats the text of the first but throws
  // from the action slot.
  const Case cases[] = {
      {"a step that runs", "model;\n  y = a;\nrun;\nquit;\n", false},
      {"a syntax error", "model;\n  y = a +;\nrun;\nquit;\n", false},
      {"a model program that does not compile", "model;\n  do i = 1 to 3;\n  y = a;\nrun;\nquit;\n", false},
      {"an abort in the module", "model;\n  y = a;\nrun;\nquit;\n", true},
  };
  std::FILE* logf = std::tmpfile();
  std::FILE* oldLog = minihost::config().log;
  minihost::config().log = logf;
  ASSERT_EQ(qzModuleVectorRegister(kParseTablesId, const_cast<ParseTablesProvider*>(&kParseTablesProvider), nullptr), 0);
  ModuleVector v{};
  v.slot[kSlotAction] = reinterpret_cast<ModuleSlot>(&leakyAction);
  v.slot[kSlotRunCreate] = reinterpret_cast<ModuleSlot>(&leakyCreate);
  v.slot[kSlotRunEnd] = reinterpret_cast<ModuleSlot>(&countRunEnd);
  minihost::LoadedModule mod;
  mod.vector = &v;
  for (const Case& c : cases) {
    g_runEnds = 0;
    g_abortInAction = c.abortInAction;
    // The counts are taken anew for each case, so objects alive beforehand do not matter and a
    // leak is reported against the case that caused it, not the ones after it.
    const size_t pools = minihost::poolsAlive(), lists = minihost::listsAlive();
    EXPECT_EQ(minihost::runProgramSteps(mod, "p.tvx", c.text, false), 1) << c.what;
    // Exactly one call is required: 0 would mean the run was never ended, 2 that it was ended
    // twice.
    EXPECT_EQ(g_runEnds, 1) << c.what;
    // The run made at the end of the text, where no step follows, goes too.
    EXPECT_EQ(minihost::poolsAlive(), pools) << c.what;
    EXPECT_EQ(minihost::listsAlive(), lists) << c.what;
  }
  // The last case leaves the flag true, and it is global, so it is reset for whatever uses
  // leakyAction next.
  g_abortInAction = false;
  qzModuleVectorDeregister(kParseTablesId);
  minihost::tablesEndStep();
  minihost::config().log = oldLog;
  std::fclose(logf);
}
