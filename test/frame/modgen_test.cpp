/*
 * Tests the program text generated for ERRORMODEL and MOMENT statements. A test declares symbols
 * and equations in FakeProgram, builds a parsed statement from numbered slots, and passes it with
 * the run context to the generator. The generated lines land in prog.appended between two marker
 * lines, while the error model records, the moment count and the stop flag are left in the run's
 * ps. Messages are read back from the fake host, which shows whether a mistake stops the step or
 * merely drops a part of the statement.
 */
#include "tarvelix/frame/modgen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/parser.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "test/support/fakehost.h"
#include "test/support/fakeprogram.h"
#include "test/support/stmtbuilder.h"

namespace {

using Stmt = TestStmt;

// Sets up a run for one case. The host is declared first because the program is built on it, and
// the run context is laid over the zeroed bytes of mem, so run is valid only as long as this
// object.
struct Gen {
  FakeHost host;
  FakeProgram prog{host};
  alignas(16) unsigned char mem[kRunContextBytes] = {};
  RunContext* run = reinterpret_cast<RunContext*>(mem);
  Gen() {
    modrun_create(run);
    // Drops whatever creating the run appended, so that the tests compare only the text of their
    // own statement.
    prog.appended.clear();
  }
};

const std::string kMark = "__PROCINSERT__;";

}  // namespace

TEST(ModGenErrorModel, NormalVarianceBecomesAnAssignment) {
  Gen g;
  g.prog.equation("y");
  g.prog.add("s2");
  Stmt s;
  // Slot 1 holds the equations, slot 4 the number of the distribution and slot 2 its operands.
  s.names(1, {"y"}).number(4, 0).names(2, {"s2"});
  modgen_errormodel(&s.node, g.run);
  EXPECT_EQ(g.prog.appended, (std::vector<std::string>{kMark, "h.y = s2;", kMark}));
  const ErrorModelRecord* r = g.run->ps->errorModels;
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->params.count, 1);
  EXPECT_STREQ(r->params.items[0]->name, "h.y");
  EXPECT_EQ(g.prog.find("s2")->cls, 20);   // the variance is a parameter
  EXPECT_EQ(r->cdfKind, 0);
  EXPECT_EQ(r->tailPercent, 10.0);
  EXPECT_EQ(g.run->ps->stop, 0);
}

TEST(ModGenErrorModel, VarianceThatIsAlreadyHGeneratesOnlyMarkers) {
  Gen g;
  g.prog.equation("y");
  g.prog.add("h.y");
  Stmt s;
  s.names(1, {"y"}).number(4, 0).names(2, {"h.y"});
  modgen_errormodel(&s.node, g.run);
  // Assigning h.y to itself would be pointless, so the markers come out with nothing between them.
  // The record of the model is a separate matter.
  EXPECT_EQ(g.prog.appended, (std::vector<std::string>{kMark, kMark}));
  EXPECT_NE(g.prog.find("h.y")->cls, 20);   // the program computes it
}

TEST(ModGenErrorModel, OperandCountsOfT) {
  {
    // The braces give each case its own host and program, so messages and stop flags do not carry
    // over.
    Gen g;
    g.prog.equation("y");
    Stmt s;
    // The t distribution takes a variance for the equation plus the degrees of freedom: s2 and 4
    // make the two operands it wants.
    s.names(1, {"y"}).number(4, 1).names(2, {"s2"}).numbers(2, {4});
    modgen_errormodel(&s.node, g.run);
    EXPECT_EQ(g.run->ps->stop, 0);
    EXPECT_TRUE(g.host.numbers().empty());
    EXPECT_EQ(g.run->ps->errorModels->params.items[1]->kind, 'l');   // literal df stays a literal
  }
  {
    Gen g;
    g.prog.equation("y");
    Stmt s;
    // Here a is one operand too many: three are given where two are expected.
    s.names(1, {"y"}).number(4, 1).names(2, {"s2", "a"}).numbers(2, {4});
    modgen_errormodel(&s.node, g.run);
    EXPECT_EQ(g.run->ps->stop, 1);
    ASSERT_EQ(g.host.numbers(), std::vector<int>{788});
    EXPECT_EQ(g.host.messages[0].args, (std::vector<std::string>{"1", "2"}));
  }
}

TEST(ModGenErrorModel, Failures) {
  {  // not an equation
    Gen g;
    g.prog.add("x");
    Stmt s;
    s.names(1, {"x"}).number(4, 0).names(2, {"v"});
    modgen_errormodel(&s.node, g.run);
    EXPECT_EQ(g.host.numbers(), std::vector<int>{787});
    EXPECT_EQ(g.run->ps->stop, 1);
    // The equations are checked before anything is generated, so a refused statement leaves the
    // program untouched.
    EXPECT_TRUE(g.prog.appended.empty());
  }
  {  // the program's EQ. symbol makes it an equation
    Gen g;
    g.prog.add("EQ.x");
    Stmt s;
    s.names(1, {"x"}).number(4, 4).names(2, {"ll"});
    modgen_errormodel(&s.node, g.run);
    EXPECT_TRUE(g.host.numbers().empty());
    // Distribution 4 assigns its expression to like.x, where the normal one assigns a variance to
    // h.y.
    EXPECT_EQ(g.prog.appended, (std::vector<std::string>{kMark, "like.x = ll;", kMark}));
  }
  {  // fewer operands than equations
    Gen g;
    g.prog.equation("y1");
    g.prog.equation("y2");
    Stmt s;
    s.names(1, {"y1", "y2"}).number(4, 0).names(2, {"v"});
    modgen_errormodel(&s.node, g.run);
    EXPECT_EQ(g.host.numbers(), std::vector<int>{788});
    EXPECT_EQ(g.run->ps->stop, 1);
  }
  {  // multivariate poisson
    Gen g;
    g.prog.equation("y1");
    g.prog.equation("y2");
    Stmt s;
    s.names(1, {"y1", "y2"}).number(4, 3).names(2, {"m1", "m2"});
    modgen_errormodel(&s.node, g.run);
    // This refusal is written to the log as text instead of as a numbered message, but it stops
    // the step all the same.
    EXPECT_EQ(g.run->ps->stop, 1);
    ASSERT_EQ(g.host.logLines.size(), 1u);
    EXPECT_NE(g.host.logLines[0].find("The multivariate form of the poisson distribution is not supported."),
              std::string::npos)
        << g.host.logLines[0];
  }
  {  // CDF= other than EMPIRICAL with two equations is dropped
    Gen g;
    g.prog.equation("y1");
    g.prog.equation("y2");
    Stmt s;
    s.names(1, {"y1", "y2"}).number(4, 0).names(2, {"v1", "v2"}).number(10, 1);
    modgen_errormodel(&s.node, g.run);
    // Only the CDF request is lost: the record keeps kind 0 and the step goes on.
    EXPECT_EQ(g.host.numbers(), std::vector<int>{910});
    EXPECT_EQ(g.run->ps->errorModels->cdfKind, 0);
    EXPECT_EQ(g.run->ps->stop, 0);
  }
}

TEST(ModGenErrorModel, BufferFailureStopsTheStepWithAMessage) {
  // The three passes fail creating the buffer, submitting it and appending to it. Whichever call
  // fails, the user sees the same single message and the step stops.
  for (int which = 0; which < 3; ++which) {
    Gen g;
    g.prog.equation("y");
    // The submit case also marks text as pending, so that there is something to submit.
    g.prog.pending = which == 1;
    g.prog.failCreate = which == 0;
    g.prog.failSubmit = which == 1;
    g.prog.failAppend = which == 2;
    Stmt s;
    s.names(1, {"y"}).number(4, 0).names(2, {"s2"});
    modgen_errormodel(&s.node, g.run);
    EXPECT_EQ(g.run->ps->stop, 1) << which;
    EXPECT_EQ(g.host.numbers(), std::vector<int>{2352}) << which;
  }
}

TEST(ModGenErrorModel, NewerRecordReplacesOneForTheSameEquations) {
  Gen g;
  g.prog.equation("a");
  g.prog.equation("b");
  auto add = [&](std::initializer_list<std::string> eqs) {
    // The statement is gone once add returns, yet the records are read afterwards, so they must
    // not depend on its storage.
    Stmt s;
    s.names(1, eqs).number(4, 4).names(2, {"ll"});
    modgen_errormodel(&s.node, g.run);
  };
  add({"a", "b"});
  add({"b", "a"});
  add({"a", "b"});
  int n = 0;
  for (const ErrorModelRecord* r = g.run->ps->errorModels; r; r = r->next) ++n;
  // The order of the equations is part of the match: "b a" does not replace "a b", but the third
  // statement replaces the first, which leaves two records.
  EXPECT_EQ(n, 2);
  EXPECT_STREQ(g.run->ps->errorModels->equations[0]->name, "a");
  EXPECT_STREQ(g.run->ps->errorModels->next->equations[0]->name, "b");
}

TEST(ModGenMoment, PowersAndVariablesInOrder) {
  Gen g;
  g.prog.equation("y");
  g.prog.equation("z");
  Stmt s;  // MOMENT y z = (2 4);
  // Slot 2 tells a list of numbers (0) from a word (1), slot 4 holds the numbers of all items in a
  // row, and slot 5 holds the running end of each item within slot 4. The single item here ends at
  // 2 and so covers both powers.
  s.names(1, {"y", "z"}).numbers(2, {0}).numbers(4, {2, 4}).numbers(5, {2});
  modgen_moment(&s.node, g.run);
  // The powers form the outer loop and the variables the inner one: both variables are squared
  // before the first is raised to 4.
  EXPECT_EQ(g.prog.appended, (std::vector<std::string>{
                                 kMark,
                                 "eq._moment_1 = (y)**2 - (pred.y)**2;",
                                 "eq._moment_2 = (z)**2 - (pred.z)**2;",
                                 "eq._moment_3 = (y)**4 - (pred.y)**4;",
                                 "eq._moment_4 = (z)**4 - (pred.z)**4;",
                                 kMark,
                             }));
  EXPECT_EQ(g.run->ps->momentCount, 4);
}

TEST(ModGenMoment, WordsAndLags) {
  Gen g;
  g.prog.equation("y");
  Stmt s;  // MOMENT y = lag2(1) abs(3) lag0(1) emm(2) abs_lag(2) foo(1);
  s.names(1, {"y"})
      .numbers(2, {1, 1, 1, 1, 1, 1})
      .names(3, {"lag2", "abs", "lag0", "EMM", "abs_lag", "foo"})
      .numbers(4, {1, 3, 1, 2, 2, 1})
      .numbers(5, {1, 2, 3, 4, 5, 6});
  modgen_moment(&s.node, g.run);
  // Six items give three moments. lag0 and foo are dropped with message 974, and EMM is dropped
  // without one. Numbers are given only to moments that are written, so abs_lag becomes the third.
  // The number in parentheses is the exponent, so abs_lag(2) squares a product with lag 1.
  EXPECT_EQ(g.prog.appended, (std::vector<std::string>{
                                 kMark,
                                 "eq._moment_1 = (y * lag2(y))**1 - (pred.y * lag2(pred.y))**1;",
                                 "eq._moment_2 = (abs(y))**3 - (abs(pred.y))**3;",
                                 "eq._moment_3 = (abs(y * lag1(y)))**2 - (abs(pred.y * lag1(pred.y)))**2;",
                                 kMark,
                             }));
  EXPECT_EQ(g.host.numbers(), (std::vector<int>{974, 974}));
  // The messages show the word in upper case, however it was written.
  EXPECT_EQ(g.host.messages[0].args[0], "LAG0");
  EXPECT_EQ(g.host.messages[1].args[0], "FOO");
  EXPECT_EQ(g.run->ps->stop, 0);
}

TEST(ModGenMoment, VariableThatIsNoEquationGeneratesNothing) {
  Gen g;
  g.prog.add("x");
  Stmt s;
  s.names(1, {"x"}).numbers(2, {0}).numbers(4, {2}).numbers(5, {1});
  modgen_moment(&s.node, g.run);
  EXPECT_EQ(g.host.numbers(), std::vector<int>{972});
  EXPECT_TRUE(g.prog.appended.empty());
  // Unlike an error model on a variable that is no equation, this leaves the step running.
  EXPECT_EQ(g.run->ps->stop, 0);
}
