// The module sink: the parser's procedure actions reach vector slot 1 with
// the action record, the parser handle and the program; slot 2 answers
// whether a statement starts a run; an abort inside a slot stops the calls.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "minihost/core/host.h"
#include "minihost/parse/steps.h"
#include "test/minihost/parse_support.h"

namespace {

std::vector<std::string> g_seen;
void* g_program = nullptr;
int g_abortAt = -1;

void fakeAction(void* parser, void* arg, void* action, void* program) {
  const auto* a = static_cast<const ParseAction*>(action);
  StmtNode* s = minihost::parse::Parser::kServices.stmtGet(arg);
  EXPECT_EQ(parser, arg);
  g_program = program;
  std::string t = std::string(s->name, 3) + ":" + std::to_string(a->cls) + "(";
  for (int i = 0; i < a->nargs; ++i) t += (i ? "," : "") + std::to_string(a->arg[i]);
  g_seen.push_back(t + ")");
  if (a->cls == kActStatement) s->code = (uint8_t)a->arg[0];
  if ((int)g_seen.size() == g_abortAt) throw minihost::StepAbort{1016, 0};
}

int32_t fakeIsRun(void*, void* arg, int32_t n) {
  const StmtNode* s = minihost::parse::Parser::kServices.stmtGet(arg);
  return n == 0 && s->code == 20 ? 1 : 0;
}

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
  ASSERT_EQ(step.info.size(), 4u);
  EXPECT_EQ(step.info[0].node->code, 1);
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
  ASSERT_TRUE(p.nextStep(step));
  EXPECT_TRUE(sink.aborted());
  EXPECT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(step.info.size(), 2u);   // the step is still read to its end
  g_abortAt = -1;
}
