/*
 * Drives the step that turns parsed statements into fit and solve tasks, statement records,
 * variable lists and model requests. Build chains test statements in the order of add(), and
 * build() hands the first one to modtask_build; the results are read from the run's ps and ds
 * blocks and from what the fake host recorded. Some tests call modtask_storestmt or
 * modtask_matchnames directly on a single statement instead. A statement carries its names,
 * numbers and options in numbered slots, and tests check that used slots are cleared. Statement
 * errors set ps->stop, while a failed statement pool aborts.
 */
#include "tarvelix/frame/modtask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "host/parser.h"
#include "host/tables.h"
#include "host/missing.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "test/support/fakehost.h"
#include "test/support/fakeprogram.h"
#include "test/support/stmtbuilder.h"
#include "grammar_codes.h"

namespace {

using Stmt = TestStmt;

// A run context in zeroed raw storage with its fake host and program, created at once. The host is
// declared before the program because the program is constructed from it.
struct Build {
  FakeHost host;
  FakeProgram prog{host};
  alignas(16) unsigned char mem[kRunContextBytes] = {};
  RunContext* run = reinterpret_cast<RunContext*>(mem);
  // The nodes point at one another, so statements must not move once added. A deque keeps its
  // elements in place when it grows at the end; a vector would leave the next pointers dangling.
  std::deque<Stmt> stmts;
  Build() {
    prog.enableLists();
    modrun_create(run);
  }
  Stmt& add(uint8_t code, const char* name) {
    Stmt& s = stmts.emplace_back(code, name);
    // The new statement is already the last one, so its predecessor is at size() - 2.
    if (stmts.size() > 1) stmts[stmts.size() - 2].node.next = &s.node;
    return s;
  }
  void build(int32_t force = 0) {
    // The head is the first statement added, also on a second build. A later run group is
    // therefore made by rewiring the next pointers behind that statement.
    run->stmtList = stmts.empty() ? nullptr : &stmts.front().node;
    modtask_build(run, force);
  }
  // Walks the whole list, which keeps the tasks of earlier builds. Its size can therefore exceed
  // taskCount, which covers the latest build.
  std::vector<TaskRecord*> tasks() const {
    std::vector<TaskRecord*> v;
    for (TaskRecord* t = run->ps->taskHead; t; t = t->next) v.push_back(t);
    return v;
  }
};

std::vector<std::string> names(const SymbolList& l) {
  std::vector<std::string> v;
  // A null entry becomes a visible name, so a bad list fails the comparison instead of crashing
  // the test.
  for (int32_t i = 0; i < l.count; ++i) v.push_back(l.items[i] ? l.items[i]->name : "(null)");
  return v;
}

using Names = std::vector<std::string>;

}  // namespace

// ------------------------------------------------------------------ tasks
TEST(ModTask, FitAndSolveBecomeTasksWithTheirOwnOptionCopies) {
  Build b;
  b.add(tvg::kStmtModel, "MODEL").opt(tvg::kOptOls, 1);            // OLS on the procedure statement: a default
  b.add(tvg::kStmtFit, "FIT").names(3, {"y1", "y2"}).opt(tvg::kOptNormal, 1);   // NORMAL on the first FIT only
  b.add(tvg::kStmtFit, "FIT").names(3, {"y1"});
  // On a SOLVE, slot 3 becomes the variables to solve for and slot 4 the equations to satisfy. On
  // a FIT, slot 3 is the equation list.
  b.add(tvg::kStmtSolve, "SOLVE").names(3, {"y1"}).names(4, {"y2"});
  b.build();
  EXPECT_EQ(b.run->ps->stop, 0);
  const auto t = b.tasks();
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(b.run->ps->taskCount, 3);
  EXPECT_EQ(t[0]->kind, RunMode::Fit);
  EXPECT_EQ(t[1]->kind, RunMode::Fit);
  EXPECT_EQ(t[2]->kind, RunMode::Solve);
  EXPECT_EQ(names(t[0]->options.fit.eqList), (Names{"y1", "y2"}));
  EXPECT_EQ(names(t[1]->options.fit.eqList), (Names{"y1"}));
  // Both fits get OLS because the procedure statement wrote it into the defaults, and each task
  // starts from a copy of them.
  EXPECT_EQ(t[0]->options.fit.olsRequested, 1);
  EXPECT_EQ(t[1]->options.fit.olsRequested, 1);
  EXPECT_EQ(t[0]->options.fit.normalTest, 1);
  EXPECT_EQ(t[1]->options.fit.normalTest, 0);   // nothing leaks into the second FIT
  EXPECT_EQ(names(t[2]->options.solve.solveVars), (Names{"y1"}));
  EXPECT_EQ(names(t[2]->options.solve.satisfyEqs), (Names{"y2"}));
  EXPECT_EQ(b.run->defOpts->normalTest, 0);
  // The option records are gone with their pool; slots 0 and 1 are cleared.
  EXPECT_EQ(b.run->ps->optionPool, nullptr);
  for (const Stmt& s : b.stmts) EXPECT_EQ(s.data.slot[0].present, 0);
  EXPECT_EQ(b.stmts[1].data.slot[3].present, 0);   // the equations moved into the task
}

TEST(ModTask, GeneratedMomentEquationsFollowTheNamedEquations) {
  Build b;
  b.prog.equation("y1");
  b.prog.equation("y2");
  for (const char* m : {"_moment_1", "_moment_2", "_moment_3"}) b.prog.equation(m);
  // The count tells how many _moment_ names, numbered from 1, are looked up and appended after the
  // named equations.
  b.run->ps->momentCount = 3;
  b.add(tvg::kStmtModel, "MODEL");
  b.add(tvg::kStmtFit, "FIT").names(3, {"y1", "y2"});
  b.add(tvg::kStmtFit, "FIT");   // no equation list: no moments added
  b.build();
  const auto t = b.tasks();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(names(t[0]->options.fit.eqList), (Names{"y1", "y2", "_moment_1", "_moment_2", "_moment_3"}));
  EXPECT_EQ(t[1]->options.fit.eqList.count, 0);
}

TEST(ModTask, AMissingMomentEquationIsReportedNotListedAsNull) {
  Build b;
  b.prog.equation("y1");
  b.prog.equation("_moment_1");
  // Two equations are announced but only _moment_1 exists, so the lookup of _moment_2 must fail.
  b.run->ps->momentCount = 2;
  b.add(tvg::kStmtModel, "MODEL");
  b.add(tvg::kStmtFit, "FIT").names(3, {"y1"});
  b.build();
  ASSERT_EQ(b.host.internalErrors.size(), 1u);
  EXPECT_NE(b.host.internalErrors[0].find("_moment_2"), std::string::npos);
  EXPECT_EQ(b.run->ps->stop, 1);
  // The error stops the step but the task is still made, with the equations that were found.
  ASSERT_EQ(b.tasks().size(), 1u);
  EXPECT_EQ(names(b.tasks()[0]->options.fit.eqList), (Names{"y1", "_moment_1"}));
}

TEST(ModTask, WeightAmendsThePrecedingFitOrStopsTheStep) {
  {
    Build b;
    b.add(tvg::kStmtModel, "MODEL");
    b.add(tvg::kStmtFit, "FIT").names(3, {"y"});
    b.add(tvg::kStmtWeight, "WEIGHT").names(1, {"w"});
    b.build();
    ASSERT_EQ(b.tasks().size(), 1u);
    ASSERT_NE(b.tasks()[0]->options.fit.weightVar, nullptr);
    EXPECT_STREQ(b.tasks()[0]->options.fit.weightVar->name, "w");
    EXPECT_EQ(b.run->ps->stop, 0);
  }
  for (int before : {0, 1}) {   // WEIGHT first, or after a SOLVE
    Build b;
    b.add(tvg::kStmtModel, "MODEL");
    if (before) b.add(tvg::kStmtSolve, "SOLVE");
    b.add(tvg::kStmtWeight, "WEIGHT").names(1, {"w"});
    b.add(tvg::kStmtFit, "FIT");
    b.build();
    // There is one message and no second one from the FIT after it: WEIGHT amends the task before
    // it and does not wait for a later one.
    EXPECT_EQ(b.host.numbers(), std::vector<int>{10}) << before;
    EXPECT_EQ(b.host.messages[0].args, Names{"WEIGHT"});
    EXPECT_EQ(b.run->ps->stop, 1);
    EXPECT_EQ(b.run->ps->optionPool, nullptr);   // the walk still ends with the pool released
  }
}

TEST(ModTask, CmpindexIsSkippedAndOtherUnknownCodesActAsTheProcedureStatement) {
  {
    Build b;
    b.add(tvg::kStmtModel, "MODEL").opt(tvg::kOptOls, 1);
    // This statement has the same code as the $PRINT$ one below, so the name alone decides that it
    // is skipped. If it were applied, its OLS value of 0 would replace the default.
    b.add(tvg::kStmtPrint, "CMPINDEX").opt(tvg::kOptOls, 0);
    b.add(tvg::kStmtFit, "FIT");
    b.build();
    ASSERT_EQ(b.tasks().size(), 1u);
    EXPECT_EQ(b.tasks()[0]->options.fit.olsRequested, 1);
    EXPECT_EQ(b.run->defOpts->olsRequested, 1);
  }
  {
    Build b;
    b.add(tvg::kStmtModel, "MODEL").opt(tvg::kOptOls, 1);
    b.add(tvg::kStmtPrint, "$PRINT$").opt(tvg::kOptOls, 0);
    b.add(tvg::kStmtFit, "FIT");
    b.build();
    EXPECT_EQ(b.tasks()[0]->options.fit.olsRequested, 0);   // the defaults were replaced
  }
}

TEST(ModTask, FittingAliasMakesItsTaskUnlessTheLastRunStatementIsAFit) {
  {
    Build b;   // no FIT at all
    b.run->ps->procKind = ProcKind::FitAlias;
    b.add(tvg::kStmtFitProc, "ZELTRAM").opt(tvg::kOptOls, 1);
    b.build();
    ASSERT_EQ(b.tasks().size(), 1u);
    EXPECT_EQ(b.tasks()[0]->kind, RunMode::Fit);
    EXPECT_EQ(b.tasks()[0]->options.fit.olsRequested, 1);
  }
  {
    Build b;   // FIT then SOLVE: the FIT amends the alias's task
    b.run->ps->procKind = ProcKind::FitAlias;
    // A fitSeen of 0 says that the last run statement is not a FIT, so the alias makes a task of
    // its own.
    b.run->ps->fitSeen = 0;
    b.add(tvg::kStmtFitProc, "ZELTRAM");
    b.add(tvg::kStmtFit, "FIT").names(3, {"y"});
    b.add(tvg::kStmtSolve, "SOLVE");
    b.build();
    const auto t = b.tasks();
    // Two tasks and not three: the FIT wrote its equations into the alias's task instead of adding
    // another.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(names(t[0]->options.fit.eqList), Names{"y"});
    EXPECT_EQ(t[1]->kind, RunMode::Solve);
  }
  {
    Build b;   // the last run statement is a FIT: no task from the alias
    b.run->ps->procKind = ProcKind::FitAlias;
    // With fitSeen at 1 the alias leaves the task to the FIT. Otherwise the same fit would be
    // listed twice.
    b.run->ps->fitSeen = 1;
    b.add(tvg::kStmtFitProc, "ZELTRAM");
    b.add(tvg::kStmtFit, "FIT");
    b.build();
    EXPECT_EQ(b.tasks().size(), 1u);
  }
}

TEST(ModTask, LaterBuildsSkipTheProcedureStatementAndKeepEarlierTasksLinked) {
  Build b;
  b.add(tvg::kStmtModel, "MODEL").opt(tvg::kOptOls, 1);
  b.add(tvg::kStmtFit, "FIT");
  b.build();
  ASSERT_EQ(b.tasks().size(), 1u);
  EXPECT_EQ(b.run->ps->stepCount, 1);
  // The second run group: the procedure statement, then its own statements.
  b.stmts[0].opt(tvg::kOptOls, 0);   // would turn OLS off if applied again
  // add() has just linked the SOLVE behind the FIT. This line makes the procedure statement lead
  // straight to the SOLVE, and the next one cuts the old link, so the second build does not meet
  // the FIT again.
  b.stmts[0].node.next = &b.add(tvg::kStmtSolve, "SOLVE").node;
  b.stmts[1].node.next = nullptr;
  // Saved before the build so that the test can see the new task being linked behind the old tail.
  TaskRecord* tail = b.run->ps->taskTail;
  b.build();
  EXPECT_EQ(b.run->ps->stepCount, 2);
  EXPECT_EQ(b.run->ps->procKind, ProcKind::Reset);
  // The count starts again with each build, so it is 1 although the list now holds two tasks.
  EXPECT_EQ(b.run->ps->taskCount, 1);
  ASSERT_EQ(b.tasks().size(), 2u);
  EXPECT_EQ(tail->next, b.tasks()[1]);
  EXPECT_EQ(b.tasks()[1]->kind, RunMode::Solve);
  EXPECT_EQ(b.run->defOpts->olsRequested, 1);
}

TEST(ModTask, ForceFlagAndEmptyStatementList) {
  Build b;
  // The force flag gives the reset kind on the very first build, where an unforced build has not
  // reached it yet. The statement list is null here, which must produce neither a task nor an
  // error.
  b.build(1);
  EXPECT_EQ(b.run->ps->procKind, ProcKind::Reset);
  EXPECT_TRUE(b.tasks().empty());
  EXPECT_EQ(b.run->ps->stop, 0);
}

TEST(ModTask, ParmsOfTheFittingAliasWithModelGoToTheLastTask) {
  Build b;
  b.run->ps->procKind = ProcKind::FitAlias;
  b.run->ps->modelInputGiven = 1;
  b.add(tvg::kStmtFitProc, "ZELTRAM");
  b.add(tvg::kStmtParms, "PARMS").names(1, {"a", "b"});
  b.add(tvg::kStmtParms, "PARMS").names(1, {"c"});
  b.build();
  ASSERT_EQ(b.tasks().size(), 1u);
  // Both PARMS statements add to one list, in statement order, and none replaces the other.
  EXPECT_EQ(names(b.tasks()[0]->options.fit.parmList), (Names{"a", "b", "c"}));
}

TEST(ModTask, ParmsOfTheFittingAliasWithoutAnyTaskAreDropped) {
  Build b;
  b.run->ps->procKind = ProcKind::FitAlias;
  b.run->ps->modelInputGiven = 1;
  b.run->ps->fitSeen = 1;   // the alias makes no task, and no FIT follows
  b.add(tvg::kStmtFitProc, "ZELTRAM");
  b.add(tvg::kStmtParms, "PARMS").names(1, {"a"});
  b.build();
  EXPECT_TRUE(b.tasks().empty());
  // Without a task there is nowhere to put the list, and this is not treated as an error.
  EXPECT_EQ(b.run->ps->stop, 0);
}

TEST(ModTask, ChowPointsAndHeteroscedasticityCells) {
  Build b;
  b.add(tvg::kStmtModel, "MODEL");
  b.add(tvg::kStmtFit, "FIT")
      .opt(tvg::kOptBreakTest, 1)
      .numbers(9, {5, 2, 10})
      .opt(tvg::kOptWhite, 1)
      .opt(tvg::kOptHetTest, 1)
      .names(7, {"x1", "x2"});
  b.build();
  ASSERT_EQ(b.tasks().size(), 1u);
  const StmtOptions& o = b.tasks()[0]->options.fit;
  // The field chow holds the number of break points. The points keep the order in which they were
  // given, 5, 2, 10, and are not sorted.
  ASSERT_EQ(o.chow, 3);
  EXPECT_EQ(o.chowPoints[0], 5);
  EXPECT_EQ(o.chowPoints[1], 2);
  EXPECT_EQ(o.chowPoints[2], 10);
  TaskCell* c = b.run->ps->cellHead;
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, 'W');
  ASSERT_NE(c->next, nullptr);
  EXPECT_EQ(c->next->kind, 'B');
  // The variable list is laid out inside the cell's block, three elements from its start. The cast
  // depends on that layout, so the two have to change together.
  EXPECT_EQ(names(*reinterpret_cast<SymbolList*>(c->next->block + 3)), (Names{"x1", "x2"}));
  // Each cell refers back to the task whose statement asked for it.
  EXPECT_EQ(c->task, b.tasks()[0]);
  EXPECT_EQ(c->next->task, b.tasks()[0]);
}

// A break point is an observation number: anything else is an error
// naming its option, the statement makes no task and the step stops.
TEST(ModTask, BreakPointsThatAreNotObservationNumbers) {
  // The values cover a fraction, a negative fraction, zero, a number far beyond an int, and the
  // numbers just outside the 32-bit range at either end. The 6 placed before each of them is
  // valid, so one bad point is enough to refuse the whole statement.
  const struct {
    bool predictive;
    double value;
  } cases[] = {{false, 5.9}, {false, -2.5}, {false, 0}, {true, 1e308}, {true, -2147483649.0}, {false, 2147483648.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Build b;
    b.add(tvg::kStmtModel, "MODEL");
    b.add(tvg::kStmtFit, "FIT")
        .opt(c.predictive ? tvg::kOptPredBreakTest : tvg::kOptBreakTest, 1)
        .numbers(c.predictive ? 10 : 9, {6, c.value});
    b.build();
    EXPECT_TRUE(b.tasks().empty());
    EXPECT_EQ(b.run->ps->stop, 1);
    ASSERT_EQ(b.host.numbers(), std::vector<int>{2451});
    // The two options use different slots, 9 and 10, and the message has to name the one that was
    // given.
    EXPECT_EQ(b.host.messages[0].args[0], c.predictive ? "PCHOW=" : "CHOW=");
  }
}

TEST(ModTask, ModelNameAndStoreBack) {
  // The rule differs by kind. The procedure stores back only when STORE is given, while the
  // fitting alias stores back unless NOSTORE is given, so leaving the option out gives false for
  // the first and true for the second.
  struct Case {
    uint8_t code;
    ProcKind kind;
    int store;       // -1 none, 0 STORE, 1 NOSTORE (option 130's constant)
    bool target;
  } cases[] = {{1, ProcKind::Procedure, -1, false},
               {1, ProcKind::Procedure, 0, true},
               {2, ProcKind::FitAlias, -1, true},
               {2, ProcKind::FitAlias, 1, false}};
  for (const Case& c : cases) {
    Build b;
    b.run->ps->procKind = c.kind;
    b.run->ps->fitSeen = 1;
    Stmt& s = b.add(c.code, c.code == tvg::kStmtModel ? "MODEL" : "ZELTRAM").names(4, {"MODELS.M1"});
    // The -1 leaves the option out altogether, which is not the same as STORE with its constant 0.
    if (c.store >= 0) s.opt(tvg::kOptNoStore, c.store);
    b.build();
    ASSERT_NE(b.run->ps->modelToLoad, nullptr);
    EXPECT_STREQ(b.run->ps->modelToLoad, "MODELS.M1");
    EXPECT_EQ(b.run->ps->outModelName != nullptr, c.target) << int(c.code) << " " << c.store;
  }
}

// ------------------------------------------------------------------ BY
namespace {
// These are globals because the callback below becomes a plain function pointer, so its lambda
// cannot capture anything.
int32_t gSortValues[5] = {1, -1, 1, 1, -1};
int32_t gSortCount = 5;
int32_t gNotSorted = 0;
}  // namespace

TEST(ModTask, BySortValuesNeverOverrunTheByCount) {
  HostTables tables{};
  tables.countsGet = [](HostTable*, int32_t* n, const int32_t** values, int32_t* notSorted) {
    *n = gSortCount;
    *values = gSortValues;
    *notSorted = gNotSorted;
    return 0;
  };
  for (int ns : {0, 1}) {
    Build b;
    b.host.setTables(&tables);
    gNotSorted = ns;
    int dummy = 0;
    // The address of a local serves as the table handle, since the callback does not look at it.
    b.run->ds->holders[kHoldData].table = &dummy;
    b.add(tvg::kStmtModel, "MODEL").names(8, {"a", "b"});   // two BY variables, the host reports five
    b.build();
    // Only the first two of the five reported values may be copied, 1 and -1. Copying by the
    // host's count would write past an array made for two BY variables.
    ASSERT_EQ(b.run->ds->byCount, 2);
    ASSERT_NE(b.run->ds->bySort, nullptr);
    // When the host says the data is not sorted, the values it reported are dropped and both
    // entries are 0.
    EXPECT_EQ(b.run->ds->bySort[0], ns ? 0 : 1);
    EXPECT_EQ(b.run->ds->bySort[1], ns ? 0 : -1);
    EXPECT_EQ(names(b.run->ds->byVars), (Names{"a", "b"}));
    EXPECT_EQ(b.stmts[0].data.slot[8].present, 0);
  }
}

// ------------------------------------------------------------------ copula
TEST(ModTaskCopula, NormalMixChecks) {
  // The list is a count n, then n probabilities, then n values, so n = 2 needs 1 + 2 * 2 = 5
  // numbers. Four numbers give 1002 and six give 1003, both naming the 5 expected. A probability
  // of 1.3 and a value of -1 are refused with the number itself.
  struct Case {
    std::initializer_list<double> values;
    int message;       // 0: accepted
    std::string arg;
    double lastProb;
  } cases[] = {
      {{2, 0.3, 0.7, 1, 2}, 0, "", 0.7},
      {{2, 0.3, 0.699995, 1, 2}, 0, "", 0.7},
      {{2, 0.3, 0.69, 1, 2}, 0, "", 0.69},
      {{2, 0.3, 0.7, 1}, 1002, "5", 0},
      {{2, 0.3, 0.7, 1, 2, 3}, 1003, "5", 0},
      {{2, 1.3, 0.7, 1, 2}, 1004, "1.3", 0},
      {{2, 0.3, 0.7, -1, 2}, 1005, "-1", 0},
  };
  for (const Case& c : cases) {
    Build b;
    b.add(tvg::kStmtModel, "MODEL");
    b.add(tvg::kStmtSolve, "SOLVE").number(7, 2).numbers(5, c.values);
    b.build();
    ASSERT_EQ(b.tasks().size(), 1u);
    const SolveOptions& s = b.tasks()[0]->options.solve;
    if (c.message == 0) {
      EXPECT_TRUE(b.host.messages.empty());
      EXPECT_STREQ(s.copulaName, "NormalMix");
      ASSERT_EQ(s.mixCount, 2);
      EXPECT_EQ(s.mixProb[0], 0.3);
      // A sum just short of 1 is completed: 0.3 + 0.699995 = 0.999995, so the last probability
      // becomes 0.7. A sum of 0.3 + 0.69 = 0.99 is too far off to be adjusted and is accepted as
      // given.
      EXPECT_EQ(s.mixProb[1], c.lastProb);
      EXPECT_EQ(s.mixValue[1], 2.0);
      EXPECT_EQ(s.copulaChoice[0], 1);
    } else {
      EXPECT_EQ(b.host.numbers(), std::vector<int>{c.message});
      EXPECT_EQ(b.host.messages[0].args, Names{c.arg});
      EXPECT_EQ(b.run->ps->stop, 1);
      // The refused statement still has its task, but no part of the copula is stored in it.
      EXPECT_EQ(s.copulaName[0], 0);   // the task keeps zero options
    }
  }
}

TEST(ModTaskCopula, ParameterRanges) {
  // The refused cases sit on the edge of the range: 1 for Gumbel, and 0 for Clayton and Frank.
  // Frank accepts a negative value such as -2.
  struct Case {
    int type;
    double theta;
    const char* name;
    bool refused;
  } cases[] = {{5, 1, "Gumbel", true},   {4, 0, "Clayton", true}, {6, 0, "Frank", true},
               {4, 0.5, "Clayton", false}, {5, 1.5, "Gumbel", false}, {6, -2, "Frank", false},
               {3, 7, "t", false}};
  for (const Case& c : cases) {
    Build b;
    b.add(tvg::kStmtModel, "MODEL");
    Stmt& s = b.add(tvg::kStmtSolve, "SOLVE").number(7, c.type).number(6, c.theta);
    s.node.flags[1] = 0x08;   // ASYM
    b.build();
    const SolveOptions& o = b.tasks()[0]->options.solve;
    // Name and parameter are stored even when the value is refused. The NormalMix checks differ
    // here, because they leave the options empty.
    EXPECT_STREQ(o.copulaName, c.name);
    EXPECT_EQ(o.theta, c.theta);
    EXPECT_EQ(o.asym, 1);
    if (c.refused) {
      EXPECT_EQ(b.host.numbers(), std::vector<int>{937}) << c.name;
      EXPECT_EQ(b.host.messages[0].args[1], c.name);
      EXPECT_EQ(b.run->ps->stop, 1);
    } else {
      EXPECT_TRUE(b.host.messages.empty()) << c.name;
      EXPECT_EQ(b.run->ps->stop, 0);
    }
  }
}

TEST(ModTaskCopula, ChoiceFlags) {
  for (int v : {0, 1, 2, 3}) {
    Build b;
    b.add(tvg::kStmtModel, "MODEL");
    Stmt& s = b.add(tvg::kStmtSolve, "SOLVE").number(7, 1);
    // For 0 the slot is left out, to test the default. It must give the same flags as an explicit
    // 2.
    if (v) s.number(8, v);
    b.build();
    const int32_t* f = b.tasks()[0]->options.solve.copulaChoice;
    // Indexed by v. Exactly one flag is on in each row: the first for 0 and 2, the second for 1,
    // the third for 3.
    const int expect[4][3] = {{1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}};
    EXPECT_EQ(f[0], expect[v][0]) << v;
    EXPECT_EQ(f[1], expect[v][1]) << v;
    EXPECT_EQ(f[2], expect[v][2]) << v;
  }
}

// ------------------------------------------------------------------ ANALYZEDEP=
TEST(ModTaskAnalyzeDep, RequestsResolveGroupsAndNames) {
  Build b;
  b.prog.equation("y1");
  b.prog.equation("y2");
  b.prog.add("x1");
  b.add(tvg::kStmtModel, "MODEL");
  // EQGROUP g = y1 y2; as the action callback keeps it.
  SavedText g{};
  std::strcpy(g.text, "EQGROUP g = y1 y2;");
  SymbolList members{};
  // The group keeps pointers to existing program symbols, so both equations must be in the program
  // before they are looked up here.
  SymbolRecord* arr[2] = {b.prog.find("y1"), b.prog.find("y2")};
  members.count = 2;
  members.items = arr;
  g.symbols = members;
  b.run->ps->eqGroupTexts = &g;
  // ANALYZEDEP=(BLOCK DETAILS (g, x1 nosuch)), as the decoder reads it.
  b.add(tvg::kStmtSolve, "SOLVE")
      .opt(tvg::kOptAnalyzeDep, 1).opt(tvg::kOptAnalyzeBlock, 1).opt(tvg::kOptAnalyzeAppend, 1)
      .opt(tvg::kOptAnalyzeDetails, 1).opt(tvg::kOptAnalyzePair, 1).opt(tvg::kOptAnalyzeAppend, 1)
      .names(11, {"G"}).numbers(12, {1}).names(13, {"x1", "nosuch"}).numbers(14, {2});
  // Slots 12 and 14 hold the number of names that the pair takes from slots 11 and 13, here 1 and
  // 2. The BLOCK request has no names, so it comes first with hasLists at 0 and the pair follows
  // as request 1.
  b.build();
  EXPECT_EQ(b.run->ps->stop, 0);
  ASSERT_EQ(b.run->ps->depCount, 2);
  const DepAnalysisRequest& block = b.run->ps->depRequests[0];
  EXPECT_EQ(block.kind, 0);
  EXPECT_EQ(block.hasLists, 0);
  EXPECT_STREQ(block.label, "msg 235-842");
  EXPECT_EQ(block.listLabel, nullptr);
  const DepAnalysisRequest& req = b.run->ps->depRequests[1];
  EXPECT_EQ(req.kind, 1);
  EXPECT_EQ(req.hasLists, 1);
  // The statement asks for G while the group text says g, so groups are matched without regard to
  // case.
  EXPECT_EQ(names(req.equations), (Names{"y1", "y2"}));   // the group's equations
  EXPECT_EQ(names(req.variables), (Names{"x1"}));         // an unknown name is dropped
  EXPECT_STREQ(req.label, "msg 235-843");
  ASSERT_NE(req.listLabel, nullptr);
  ASSERT_FALSE(b.host.formatted.empty());
  const RecordedMessage& m = b.host.formatted.back();
  EXPECT_EQ(m.number, 856);
  // The label shows the names as the user wrote them. The group name is not expanded, and nosuch
  // still appears although no variable was found for it.
  EXPECT_EQ(m.args, (Names{"G", "x1 nosuch"}));
}

TEST(ModTaskAnalyzeDep, LongNameListsCutTheLabelNotTheNames) {
  Build b;
  std::vector<std::string> ns;
  for (int i = 0; i < 12; ++i) {
    ns.push_back("equation_with_a_long_name_" + std::to_string(10 + i));   // 28 characters each
    b.prog.equation(ns.back());
  }
  Stmt s(30, "SOLVE");
  // Repeated calls for one slot append to it, so slot 11 ends with all twelve names.
  for (const std::string& n : ns) s.names(11, {n});
  s.numbers(12, {12}).names(13, {"x"}).numbers(14, {1});
  DepAnalysisRequest req{};
  modtask_matchnames(b.run, &s.data.slot[11], &s.data.slot[13], &req, 0, &s.data.slot[12], &s.data.slot[14]);
  // The limit on the label must not reach the request, where a lost name would drop an equation
  // from the analysis.
  EXPECT_EQ(req.equations.count, 12);   // every name resolves
  const RecordedMessage& m = b.host.formatted.back();
  ASSERT_EQ(m.args.size(), 2u);
  EXPECT_LE(m.args[0].size(), 255u);
  // Eight whole names fit (8 * 29 = 232; a ninth would reach 261).
  EXPECT_EQ(m.args[0].size(), 8u * 29u - 1u);
  EXPECT_EQ(m.args[0].substr(0, 28), ns[0]);
}

// ------------------------------------------------------------------ statement records
TEST(ModTaskRecords, BoundsSplitIntoStrictAndNonStrictPairs) {
  // A pair (i, code) puts an operator after the first i operands, and every operand of the group
  // on its left is paired with every one on its right. In the first case the groups are a, then b
  // c, then d: code 37 gives the non-strict pairs a-b and a-c, and code 36 the strict pairs b-d
  // and c-d. Codes 40 and 41 swap the sides, and 99 adds no pair.
  struct Case {
    std::vector<std::string> ops;
    std::vector<std::pair<int, int>> pairs;
    Names lower, upper, strictLower, strictUpper;
  } cases[] = {
      {{"a", "b", "c", "d"}, {{1, 37}, {3, 36}}, {"a", "a"}, {"b", "c"}, {"b", "c"}, {"d", "d"}},
      {{"a", "b"}, {{1, 40}}, {}, {}, {"b"}, {"a"}},
      {{"a", "b", "c"}, {{1, 36}, {2, 36}}, {}, {}, {"a", "b"}, {"b", "c"}},
      {{"a", "b"}, {{1, 41}}, {"b"}, {"a"}, {}, {}},
      {{"a", "b", "c", "d", "e"}, {{2, 37}}, {"a", "a", "a", "b", "b", "b"}, {"c", "d", "e", "c", "d", "e"}, {}, {}},
      {{"a", "b"}, {{1, 99}}, {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    Build b;
    // The mark is set on each operand beforehand so that the test can see it being cleared from
    // the stored statement's symbols.
    for (const std::string& n : c.ops) b.prog.add(n)->flags[kSymFlagB] |= kSymBProcMark;
    Stmt s(26, "BOUNDS");
    for (const std::string& n : c.ops) s.names(1, {n});
    for (auto [i, code] : c.pairs) s.pair(2, i, code);
    int tree = 0;
    SlotItem t{};
    t.kind = kItemTree;
    t.tree = &tree;
    // This item goes into the slot's vector by hand, so sync(4) has to follow before the statement
    // is read.
    s.items[4].push_back(t);
    s.sync(4);
    modtask_storestmt(&s.node, 26, b.run);
    auto* r = static_cast<BoundsStmtRecord*>(b.run->ps->bounds.head);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(names(r->lower), c.lower);
    EXPECT_EQ(names(r->upper), c.upper);
    EXPECT_EQ(names(r->strictLower), c.strictLower);
    EXPECT_EQ(names(r->strictUpper), c.strictUpper);
    EXPECT_EQ(names(r->operands), Names(c.ops.begin(), c.ops.end()));
    // The record takes over the tree pointer itself.
    EXPECT_EQ(r->code, &tree);
    EXPECT_EQ(b.prog.find("a")->flags[kSymFlagB] & kSymBProcMark, 0);
    for (int k : {1, 2, 4}) EXPECT_EQ(s.data.slot[k].present, 0);
  }
}

TEST(ModTaskRecords, TestKinds) {
  // Wald is the default when no kind is named, but it is not added to a named one: code 901 alone
  // gives LM only. Code 230 names no kind, so the default applies there too.
  struct Case {
    std::vector<int> codes;
    uint8_t kinds;
  } cases[] = {{{}, kTestWald},
               {{901}, kTestLm},
               {{900}, kTestWald},
               {{900, 902}, kTestWald | kTestLr},
               {{900, 901, 902}, kTestWald | kTestLr | kTestLm},
               {{230}, kTestWald}};
  for (const Case& c : cases) {
    Build b;
    Stmt s(24, "TEST");
    for (int code : c.codes) s.opt(code, 1);
    modtask_storestmt(&s.node, 24, b.run);
    auto* r = static_cast<HypStmtRecord*>(b.run->ps->tests.head);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->kinds, c.kinds);
  }
}

TEST(ModTaskRecords, EstimateOrderRestrictNewestFirstAndOptions) {
  Build b;
  Stmt e1(23, "ESTIMATE"), e2(23, "ESTIMATE"), r1(25, "RESTRICT"), r2(25, "RESTRICT");
  e1.opt(tvg::kOptOutCov, 1).opt(tvg::kOptCovb, 1).names(2, {"est1"});
  e1.data.slot[1].present = 1;
  e1.data.slot[1].value.count = 77;
  e2.opt(tvg::kOptCorrb, 1);
  modtask_storestmt(&e1.node, 23, b.run);
  modtask_storestmt(&e2.node, 23, b.run);
  modtask_storestmt(&r1.node, 25, b.run);
  modtask_storestmt(&r2.node, 25, b.run);
  // The code passed in decides what is stored, not the node's own, which is still 25.
  modtask_storestmt(&r2.node, 7, b.run);   // not a statement record: nothing
  auto* h1 = static_cast<HypStmtRecord*>(b.run->ps->estimates.head);
  ASSERT_NE(h1, nullptr);
  ASSERT_NE(h1->next, nullptr);
  // Estimates are appended, so the first statement stays at the head and the second is the tail.
  EXPECT_EQ(h1->next, b.run->ps->estimates.tail);
  EXPECT_EQ(h1->slot1, 77);
  EXPECT_EQ(h1->outCov, 1);
  EXPECT_EQ(h1->covb, 1);
  EXPECT_EQ(h1->corrb, 0);
  EXPECT_EQ(h1->next->corrb, 1);
  EXPECT_EQ(names(h1->results), Names{"est1"});
  EXPECT_EQ(e1.data.slot[1].present, 0);
  auto* rr = static_cast<RestrictStmtRecord*>(b.run->ps->restricts.head);
  ASSERT_NE(rr, nullptr);
  ASSERT_NE(rr->next, nullptr);
  // Two records and no third, so the call with code 7 added nothing.
  EXPECT_EQ(rr->next->next, nullptr);
  // Estimates and tests use the same record type but have separate lists.
  EXPECT_EQ(b.run->ps->tests.head, nullptr);
}

TEST(ModTaskRecords, FailedRecordAllocationDropsTheStatementAndAFailedPoolAborts) {
  {
    Build b;
    Stmt s1(24, "TEST"), s2(24, "TEST");
    modtask_storestmt(&s1.node, 24, b.run);   // makes the statement pool
    // Set only after the first statement has made the pool. Otherwise the failure would hit the
    // pool itself and take the abort path tested below.
    b.host.failAllocationsAfter(0);
    modtask_storestmt(&s2.node, 24, b.run);
    b.host.failAllocationsAfter(-1);
    auto* r = static_cast<HypStmtRecord*>(b.run->ps->tests.head);
    ASSERT_NE(r, nullptr);
    // The list must look as it did before the failed statement, with the tail still on the first
    // record and no half-made entry behind it.
    EXPECT_EQ(r->next, nullptr);
    EXPECT_EQ(b.run->ps->tests.tail, r);
    EXPECT_EQ(b.host.numbers(), std::vector<int>{125});
    EXPECT_EQ(b.run->ps->stop, 1);
  }
  {
    Build b;
    Stmt s(26, "BOUNDS");
    // No statement has been stored in this context, so the first allocation to fail is the pool's.
    b.host.failAllocationsAfter(0);
    try {
      modtask_storestmt(&s.node, 26, b.run);
      ADD_FAILURE() << "no abort";
    } catch (const FakeAbort& a) {
      EXPECT_EQ(a.code, 1016);
    }
    b.host.failAllocationsAfter(-1);
  }
}

// ------------------------------------------------------------------ variable lists and model requests
TEST(ModTaskLists, IdAccumulatesOutvarsKeepsTheLast) {
  Build b;
  b.add(tvg::kStmtModel, "MODEL");
  b.add(tvg::kStmtId, "ID").names(1, {"i1"});
  b.add(tvg::kStmtId, "ID").names(1, {"i2"});
  b.add(tvg::kStmtOutvars, "OUTVARS").names(1, {"o1"});
  b.add(tvg::kStmtOutvars, "OUTVARS").names(1, {"o2"});
  b.build();
  EXPECT_EQ(names(b.run->ps->modelLists[kModelIds]), (Names{"i1", "i2"}));
  EXPECT_EQ(names(b.run->ds->outVars), Names{"o2"});
}

TEST(ModTaskLists, Range) {
  // Traced by case: a first value alone is accepted and last becomes missing; 5 to 3 runs
  // backwards and gives 123; no input table gives 405; a variable with column 0 gives 122. A range
  // from 3 to 5 is accepted with both ends.
  struct Case {
    bool data;
    int column;
    bool first, last;
    double lo, hi;
    int message;
  } cases[] = {{true, 3, true, false, 5, 0, 0},  {true, 3, true, true, 5, 3, 123}, {false, 3, true, true, 1, 2, 405},
               {true, 0, true, true, 1, 2, 122}, {true, 3, true, true, 3, 5, 0}};
  for (const Case& c : cases) {
    Build b;
    int table = 0;
    if (c.data) b.run->ds->holders[kHoldData].table = &table;
    std::strcpy(b.run->ds->holders[kHoldData].name, "DATA.K");
    b.prog.add("year")->column = c.column;
    b.add(tvg::kStmtModel, "MODEL");
    Stmt& s = b.add(tvg::kStmtRange, "RANGE").names(1, {"year"});
    if (c.first) s.number(2, c.lo);
    if (c.last) s.number(3, c.hi);
    b.build();
    const RangeWindow& w = b.run->ds->range;
    if (c.message) {
      EXPECT_EQ(b.host.numbers(), std::vector<int>{c.message});
      EXPECT_EQ(b.run->ps->stop, 1);
      // After an error the window stays unset, with neither the variable nor the set mark.
      EXPECT_EQ(w.var, nullptr);
      EXPECT_EQ(w.set, 0);
    } else {
      EXPECT_TRUE(b.host.messages.empty());
      ASSERT_NE(w.var, nullptr);
      EXPECT_EQ(w.varNumber, 3);
      EXPECT_EQ(w.first, c.lo);
      if (!c.last) {
        EXPECT_TRUE(ismissing(w.last));
      }
    }
  }
}

TEST(ModTaskLists, InstrumentsBeforeAnyFit) {
  Build b;
  b.prog.add("z1");
  SymbolRecord* g = b.prog.add("g");
  // The variable g is not named in the statement. The exogenous mark is what brings it in through
  // _EXOG_.
  g->flags[kSymFlagB] |= kSymBExogenous;
  for (const char* p : {"a", "b", "c"}) b.prog.add(p)->cls = 20;
  b.run->ps->procKind = ProcKind::Procedure;
  b.add(tvg::kStmtModel, "MODEL");
  Stmt& s = b.add(tvg::kStmtInstruments, "INSTRUMENTS").names(1, {"z1"}).names(2, {"b"});
  s.node.flags[0] = 0x40;   // _EXOG_
  b.build();
  // The order is the named variables, then the exogenous ones, then the parameters without b,
  // which slot 2 excludes.
  EXPECT_EQ(names(b.run->ps->modelLists[kModelInstruments]), (Names{"z1", "g", "a", "c"}));
  EXPECT_EQ(b.run->defOpts->exog, 1);
  EXPECT_TRUE(b.prog.find("z1")->flags[kSymFlagA] & kSymAInstrument);
  EXPECT_FALSE(b.prog.find("b")->flags[kSymFlagA] & kSymAInstrument);
  // The 0x40 bit must not be left on the excluded parameter.
  EXPECT_EQ(b.prog.find("b")->flags[kSymFlagD] & 0x40, 0);
}

TEST(ModTaskLists, InstrumentsAfterAFitAmendItsTask) {
  for (bool store : {false, true}) {
    Build b;
    b.prog.add("z1");
    b.add(tvg::kStmtModel, "MODEL");
    b.add(tvg::kStmtFit, "FIT");
    Stmt& s = b.add(tvg::kStmtInstruments, "INSTRUMENTS").names(1, {"z1"});
    // With STORE the byte is 0x20 | 0x10 = 0x30. The task is amended in both cases, but the
    // defaults and the model's own instrument list change only with STORE.
    s.node.flags[0] = (uint8_t)(0x20 | (store ? 0x10 : 0));   // NOINT [STORE]
    b.build();
    const StmtOptions& t = b.tasks()[0]->options.fit;
    EXPECT_EQ(names(t.instList), Names{"z1"});
    EXPECT_EQ(t.noInt, 1);
    EXPECT_EQ(b.run->defOpts->noInt, store ? 1 : 0);
    EXPECT_EQ(b.run->ps->modelLists[kModelInstruments].count, store ? 1 : 0);
  }
}

TEST(ModTaskLists, InstrumentsRefuseKeepDropAdd) {
  // The last case sets all three bits, 0x08 + 0x04 + 0x02 = 0x0E, and still expects a single
  // message, for ADD=.
  const std::pair<uint8_t, const char*> cases[] = {{0x08, "ADD="}, {0x04, "DROP="}, {0x02, "KEEP="}, {0x0E, "ADD="}};
  for (auto [flag, text] : cases) {
    Build b;
    b.add(tvg::kStmtModel, "MODEL");
    b.add(tvg::kStmtInstruments, "INSTRUMENTS").node.flags[0] = flag;
    b.build();
    EXPECT_EQ(b.host.numbers(), std::vector<int>{12});
    EXPECT_EQ(b.host.messages[0].args, Names{text});
    EXPECT_EQ(b.run->ps->stop, 1);
  }
}

TEST(ModTaskLists, DeleteModelNamesMustFitTheirFields) {
  Build b;
  b.add(tvg::kStmtModel, "MODEL");
  b.add(tvg::kStmtDeleteModel, "DELETEMODEL").names(1, {"m1"});
  b.add(tvg::kStmtDeleteModel, "DELETEMODEL").names(1, {"m2"}).names(2, {"spec2"});
  b.build();
  DeleteRequest* d = b.run->ps->deleteList;
  ASSERT_NE(d, nullptr);
  // New requests go to the front of the list, so the second statement is met first.
  EXPECT_STREQ(d->model, "m2");
  EXPECT_STREQ(d->second, "spec2");
  ASSERT_NE(d->next, nullptr);
  EXPECT_STREQ(d->next->model, "m1");
  EXPECT_EQ(b.run->ps->stop, 0);

  // MODNAME= takes a model name of 32 characters, as a store does.
  for (auto [n1, n2] : {std::pair<size_t, size_t>{256, 0}, {10, 33}, {255, 32}}) {
    Build c;
    c.add(tvg::kStmtModel, "MODEL");
    Stmt& s = c.add(tvg::kStmtDeleteModel, "DELETEMODEL").names(1, {std::string(n1, 'm')});
    if (n2) s.names(2, {std::string(n2, 's')});
    c.build();
    // The first name may have up to 255 characters and the second up to 32. The cases 256 and 33
    // are one too long, and 255 with 32 fits exactly. An n2 of 0 means that no second name is
    // given.
    const bool fits = n1 < 256 && n2 < 33;
    EXPECT_EQ(c.run->ps->stop, fits ? 0 : 1) << n1 << " " << n2;
    EXPECT_EQ(c.run->ps->deleteList != nullptr, fits);
    if (!fits) {
      ASSERT_EQ(c.host.logLines.size(), 1u);
      // rfind with position 0 can match only at the start, so this asks for a line that begins
      // with ERROR:.
      EXPECT_EQ(c.host.logLines[0].rfind("ERROR:", 0), 0u);
    }
  }
}

TEST(ModTaskLists, CopyModelAndConvert) {
  Build b;
  b.add(tvg::kStmtModel, "MODEL");
  // COPYMODEL has its target in slot 3 and its source in slot 4; CONVERT uses slots 5 and 6 in the
  // same way.
  b.add(tvg::kStmtCopyModel, "COPYMODEL").names(3, {"OUT.SPEC"}).names(4, {"IN.SPEC"});
  b.add(tvg::kStmtConvert, "CONVERT").names(5, {"NEWLIB"}).names(6, {"OLDCAT"});
  b.add(tvg::kStmtCopyModel, "COPYMODEL").names(1, {"x"});
  b.build();
  ModelRequest* c = b.run->ps->copyModel;
  ASSERT_NE(c, nullptr);
  // The type is padded with blanks to eight characters, so the trailing blank is part of the
  // value.
  EXPECT_STREQ(c->type, "MODSPEC ");
  // Both names are read by their stored length and not up to a terminator. They are also still
  // those of the first COPYMODEL, which the refused second one must not overwrite.
  EXPECT_EQ(std::string(c->target.text, (size_t)c->target.length), "OUT.SPEC");
  EXPECT_EQ(std::string(c->source.text, (size_t)c->source.length), "IN.SPEC");
  ModelRequest* v = b.run->ps->convertModel;
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v->type, "CATALOG ");
  EXPECT_EQ(std::string(v->target.text, (size_t)v->target.length), "NEWLIB");
  // The second COPYMODEL is refused.
  ASSERT_EQ(b.host.logLines.size(), 1u);
  EXPECT_NE(b.host.logLines[0].find("Only one COPYMODEL"), std::string::npos);
  EXPECT_EQ(b.run->ps->stop, 1);
}

TEST(ModTaskLists, SensitivityPlaceholder) {
  for (bool afterSolve : {false, true}) {
    Build b;
    b.add(tvg::kStmtModel, "MODEL");
    if (afterSolve) b.add(tvg::kStmtSolve, "SOLVE");
    b.add(tvg::kStmtSensitivity, "$SENSITI");
    b.build();
    EXPECT_EQ(b.host.internalErrors.size(), 1u);
    // The internal error is recorded in both cases, but message 13 appears only when no SOLVE
    // comes before the statement.
    EXPECT_EQ(b.host.numbers(), afterSolve ? std::vector<int>{} : std::vector<int>{13});
  }
}
