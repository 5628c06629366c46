/*
 * Exercises the life of a run context: its creation, the end of a run group, the memory report,
 * the plot option callback and the classification of program symbols. Created holds the zeroed
 * context memory with a fake host and program, but leaves the call of create() to the test, so
 * that a failure can be planted first. The callback and modlist_classify then work on the blocks
 * that creation made, and the tests read the outcome from those blocks and from the messages the
 * host recorded.
 */
#include "tarvelix/frame/modstep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/parser.h"
#include "tarvelix/frame/modstmtopt.h"
#include "tarvelix/frame/runctx.h"
#include "test/support/fakehost.h"
#include "test/support/fakeprogram.h"
#include "grammar_codes.h"
#include "test/support/testutil.h"

namespace {

using testsupport::allZero;

struct Created {
  FakeHost host;
  FakeProgram prog{host};
  // Creation fills these bytes in place, and run is only a view of them. Nothing destroys the
  // context as an object when Created goes away.
  alignas(16) unsigned char mem[kRunContextBytes] = {};
  RunContext* run = reinterpret_cast<RunContext*>(mem);
  void create() {
    try {
      // An abort arrives as an exception. Catching it here keeps run usable, so a test can look at
      // the blocks made before the abort.
      modrun_create(run);
    } catch (const FakeAbort& a) {
      aborted = a.code;
    }
  }
  int aborted = 0;
};

// A plot action of class 77: (code[, value]).
ParseAction plot(int code, int value = -1) {
  ParseAction a{};
  a.cls = tvg::kActPlot;
  // A negative value means that no value is given. plot(c) and plot(c, 0) both leave 0 in arg[1],
  // so nargs, 1 against 2, is what tells them apart.
  a.nargs = value < 0 ? 1 : 2;
  a.arg[0] = (int16_t)code;
  a.arg[1] = (int16_t)(value < 0 ? 0 : value);
  return a;
}

// Plot flags are numbered from 1, so number k sits at index k - 1. The result is in ascending
// order and can be compared with a plain list.
std::vector<int> flagsOn(const PlotFlags& f) {
  std::vector<int> on;
  for (int k = 1; k <= kPlotFlags; ++k)
    if (f.flag[k - 1]) on.push_back(k);
  return on;
}

}  // namespace

TEST(ModRunCreate, BlocksHoldOnlyTheirDefaults) {
  Created c;
  c.create();
  ASSERT_EQ(c.aborted, 0);
  RunContext* r = c.run;
  ASSERT_TRUE(r->ps && r->ds && r->opts && r->defOpts && r->sopts && r->defSopts);
  EXPECT_EQ(r->fit, nullptr);    // the subsystems' records are the entry's
  EXPECT_EQ(r->solve, nullptr);
  EXPECT_TRUE(allZero(r->opts, sizeof(StmtOptions)));
  EXPECT_TRUE(allZero(r->sopts, sizeof(SolveOptions)));
  // The fields with a default other than zero are checked and then cleared in a copy. The zero
  // test on what is left therefore catches a default that nobody listed here, and the run's own
  // record stays as it was.
  StmtOptions d = *r->defOpts;
  EXPECT_EQ(d.kernelC, -1.0);
  EXPECT_EQ(d.kernelE, -1.0);
  EXPECT_EQ(d.alpha, -1.0);
  // A -1 kept in 16 bits reads as 65535 after the cast.
  EXPECT_EQ((uint16_t)d.maxIter, 65535);
  d.kernelC = d.kernelE = d.alpha = 0;
  d.maxIter = 0;
  EXPECT_TRUE(allZero(&d, sizeof d));
  SolveOptions s = *r->defSopts;
  EXPECT_EQ(s.maxSubIter, -1);
  s.maxSubIter = 0;
  EXPECT_TRUE(allZero(&s, sizeof s));
  EXPECT_EQ(r->ps->stop, 0);
  EXPECT_EQ(r->ps->statusAcc, 0);
  EXPECT_EQ(r->ps->taskCount, 0);
  ASSERT_NE(r->program, nullptr);
  EXPECT_EQ(r->program->run, r);
  EXPECT_NE(r->ps->outputManager, nullptr);
  EXPECT_EQ(r->ps->optionHandler, &modstmtopt_callback);
}

TEST(ModRunCreate, PlotDefaultsFollowTheTable) {
  Created c;
  c.create();
  ASSERT_NE(c.run->ps->plotState, nullptr);
  const PlotFlags& f = c.run->ps->plotState->flags;
  // Without a PLOTS= option every flag stays set (the default set of
  // graphs); the defaults a PLOTS= option starts from follow the table.
  EXPECT_EQ(flagsOn(f).size(), (size_t)kPlotFlags);
  const std::vector<int> on = {2, 3, 4, 5, 6, 8, 9, 19, 20, 21, 23};
  std::vector<int> defaults;
  for (int k = 1; k <= kPlotFlags; ++k)
    if (f.defaults[k - 1]) defaults.push_back(k);
  EXPECT_EQ(defaults, on);
  EXPECT_EQ(f.panel, 1);
  EXPECT_EQ(f.further, 0);
}

TEST(ModRunCreate, NoPlotStateStillInstallsTheHandler) {
  Created c;
  // This has to be set before create(), which decides there whether a plot state is made.
  c.run->noPlotState = 1;
  c.create();
  EXPECT_EQ(c.run->ps->plotState, nullptr);
  EXPECT_EQ(c.run->ps->optionHandler, &modstmtopt_callback);
}

TEST(ModRunCreate, PendingHostStatusAbortsWith1016) {
  Created c;
  // The status is pending before creation starts, yet the abort comes late enough for defSopts to
  // exist, as the last check shows.
  c.host.status = 0x1234;
  c.create();
  EXPECT_EQ(c.aborted, 1016);
  ASSERT_NE(c.run->ps, nullptr);
  EXPECT_NE(c.run->defSopts, nullptr);   // every block was made
}

TEST(ModRunCreate, FailedProgramStartAbortsWith1016) {
  Created c;
  c.prog.startStatus = 7;
  c.create();
  EXPECT_EQ(c.aborted, 1016);
}

TEST(ModRunEnd, ZeroStatusKeepsTheStopFlagAndDropsTheTaskPool) {
  Created c;
  c.create();
  ProcState* ps = c.run->ps;
  // The first request makes the task pool and later ones return the same pool, until modrun_end
  // drops it.
  HostPool* first = modrun_taskpool(c.run);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(modrun_taskpool(c.run), first);
  modrun_end(c.run);
  EXPECT_EQ(ps->stop, 0);
  EXPECT_EQ(ps->taskPool, nullptr);
  // A second run group gets a task pool again.
  EXPECT_NE(modrun_taskpool(c.run), nullptr);
  // With a host status pending, ending the group raises stop, while statusAcc is expected to stay
  // 0.
  c.host.status = 5;
  modrun_end(c.run);
  EXPECT_EQ(ps->stop, 1);
  EXPECT_EQ(ps->statusAcc, 0);
}

TEST(ModRunEnd, ProgramListingOfAnAliasStepReleasesTheParameterList) {
  // Kind 1 is the contrast: its list is not released and both listing switches stay on. For kind 2
  // both the current and the default switch must go off.
  for (int kind : {1, 2}) {
    Created c;
    c.create();
    ProcState* ps = c.run->ps;
    ps->procKind = static_cast<ProcKind>(kind);
    ps->print.listProgram = ps->defaultPrint.listProgram = 1;
    modrun_end(c.run);
    EXPECT_EQ(c.prog.listsReleased, kind == 2 ? 1 : 0) << kind;
    EXPECT_EQ(ps->print.listProgram, kind == 2 ? 0 : 1) << kind;
    EXPECT_EQ(ps->defaultPrint.listProgram, kind == 2 ? 0 : 1) << kind;
  }
}

TEST(ModRunMemUsage, CountersAreZeroTheSecondTime) {
  Created c;
  c.create();
  c.run->ps->bytesRequested = 1000;
  c.run->ps->subsysBytes[0] = 100;
  // Gathers the integer cells of the id 164 messages sent from position from onward. Taking the
  // mark just before each call keeps the two reports apart.
  auto cellsOf = [&](size_t from) {
    std::vector<int32_t> v;
    for (size_t i = from; i < c.host.sent.size(); ++i)
      if (c.host.sent[i].id == 164)
        for (const ObjAttr& a : c.host.sent[i].attrs)
          if (a.kind == kAttrInt32 || a.kind == kAttrInt) v.push_back(a.i32());
    return v;
  };
  const size_t mark = c.host.sent.size();
  modrun_memusage(c.run);
  const std::vector<int32_t> first = cellsOf(mark);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(c.run->ps->bytesRequested, 0u);
  EXPECT_EQ(c.run->ps->subsysBytes[0], 0u);
  const size_t mark2 = c.host.sent.size();
  modrun_memusage(c.run);
  const std::vector<int32_t> second = cellsOf(mark2);
  // Equal lengths make sure that the inequality below comes from cell values and not from a report
  // of another shape.
  ASSERT_EQ(second.size(), first.size());
  // The procedure's own cells (744: the first subsystem counter) are zero now.
  EXPECT_NE(first, second);
  bool sawPath = false;
  for (const auto& m : c.host.sent)
    for (const std::string& t : m.texts) sawPath |= t == "kym.model.MemUsage";
  EXPECT_TRUE(sawPath);
}

TEST(ModStmtOpt, PlotRequests) {
  Created c;
  c.create();
  RunContext* r = c.run;
  PlotFlags& f = r->ps->plotState->flags;
  // Each action is copied, since the callback takes a pointer to one it may change. The flags
  // carry over from one action to the next, so the order in a list matters: the global request
  // resets them to the defaults and the following ones edit that set.
  auto send = [&](std::initializer_list<ParseAction> as) {
    for (ParseAction a : as) EXPECT_EQ(modstmtopt_callback(nullptr, nullptr, &a, r), 0);
  };
  send({plot(tvg::kPlotReqGlobal), plot(tvg::kPlotReqOnly), plot(tvg::kPlotReqResidual)});   // PLOTS=(ONLY RESIDUAL)
  // The global request sets the defaults, ONLY clears them, and the residual request turns on
  // number 1, which is not in the default set.
  EXPECT_EQ(flagsOn(f), std::vector<int>{1});
  send({plot(tvg::kPlotReqGlobal), plot(tvg::kPlotReqAll)});            // PLOTS=ALL
  EXPECT_EQ(flagsOn(f).size(), 23u);
  // Index 6 is flag number 7, one that the default set leaves off.
  EXPECT_EQ(f.flag[6], 1);
  // PLOTS(SURFACE)=PREDSURFACE
  send({plot(tvg::kPlotReqGlobal), plot(tvg::kPlotReqSurface), plot(tvg::kPlotReqPredSurface, 0)});
  EXPECT_EQ(plotFlag(f, 14), 1);
  EXPECT_EQ(plotFlag(f, 17), 0);
  // NONE clears graphics; a later PLOTS restores the flags, not graphics.
  f.graphics = 1;
  send({plot(tvg::kPlotReqGlobal), plot(tvg::kPlotReqNone)});
  EXPECT_EQ(f.graphics, 0);
  send({plot(tvg::kPlotReqGlobal)});
  EXPECT_EQ(std::memcmp(f.flag, f.defaults, kPlotFlags), 0);
  EXPECT_EQ(f.graphics, 0);
  // Another class changes nothing.
  PlotFlags before = f;
  // The action keeps the code for ALL, so its class is the one reason for it to be ignored.
  ParseAction other = plot(tvg::kPlotReqAll);
  other.cls = tvg::kActStatement;
  send({other});
  EXPECT_EQ(std::memcmp(&before, &f, sizeof f), 0);
  // Histogram forms, DEPENDENCY value, UNPACK.
  send({plot(tvg::kPlotReqGlobal), plot(tvg::kPlotReqOnly), plot(tvg::kPlotReqResidHistogram, 0),
        plot(tvg::kPlotReqResidHistogram, 1), plot(tvg::kPlotReqDependency, 2), plot(tvg::kPlotReqUnpack)});
  // ONLY has emptied the set, so 8 and 23 are on because they were requested, although the
  // defaults hold them too. The two histogram actions differ only in their value and must set
  // different flags.
  EXPECT_EQ(flagsOn(f), (std::vector<int>{8, 10, 23}));
  EXPECT_EQ(f.dependencyValue, 2);
  EXPECT_EQ(f.panel, 0);
}

TEST(ModStmtOpt, PlotsWithoutGraphicsWarnsExceptForSiblings) {
  Created c;
  c.create();
  FakeHost& h = c.host;
  ParseAction a = plot(tvg::kPlotReqGlobal);
  modstmtopt_callback(nullptr, nullptr, &a, c.run);
  EXPECT_EQ(h.numbers(210), std::vector<int>{1104});
}

namespace {

// Compares record pointers and not names, so another record with the same name would not count as
// listed.
bool listed(const SymbolList& l, const SymbolRecord* s) {
  for (int32_t i = 0; i < l.count; ++i)
    if (l.items[i] == s) return true;
  return false;
}

}  // namespace

TEST(ModListClassify, ResidSymbolMakesItsVariableAnEquation) {
  Created c;
  c.create();
  // Y itself is not added. The classification has to create it from the part of the name after the
  // prefix.
  SymbolRecord* resid = c.prog.add("RESID.Y");
  symFlagA(resid) |= kSymAAssigned;
  modlist_classify(c.run);
  SymbolRecord* y = c.prog.find("Y");
  ASSERT_NE(y, nullptr);
  EXPECT_TRUE(symFlagA(y) & kSymACreated);
  EXPECT_EQ(y->cls, 10);
  const SymbolList* L = c.run->ps->modelLists;
  EXPECT_TRUE(listed(L[kModelEqs], y));
  // Neither read nor assigned by the program: a removed candidate, not a variable.
  EXPECT_TRUE(listed(L[kModelRemoved], y));
  EXPECT_FALSE(listed(L[kModelVars], y));
}

TEST(ModListClassify, UndeclaredSymbolReadInAFitBecomesAParameter) {
  Created c;
  c.create();
  c.run->ps->mode = RunMode::Fit;
  SymbolRecord* y = c.prog.add("Y");
  y->cls = 10;
  // Being both assigned and referenced puts Y among the variables as well as the equations; the
  // RESID.Y case has neither flag on Y and ends up in the removed list.
  symFlagA(y) |= kSymAAssigned | kSymAReferenced;
  SymbolRecord* eq = c.prog.add("EQ.Y");
  (void)eq;
  SymbolRecord* a = c.prog.add("A");
  symFlagA(a) |= kSymAReferenced;
  SymbolRecord* d = c.prog.add("X");
  symFlagA(d) |= kSymAReferenced | kSymAData;   // a data variable stays what it is
  modlist_classify(c.run);
  const SymbolList* L = c.run->ps->modelLists;
  // Class 20 is the parameter class, given here because A is read, has no declaration and the mode
  // is Fit. The record must also get result storage.
  EXPECT_EQ(a->cls, 20);
  EXPECT_EQ(a->subclass, 0);
  EXPECT_TRUE(listed(L[kModelParms], a));
  ASSERT_NE(a->result, nullptr);
  EXPECT_EQ(d->cls, 0);
  EXPECT_TRUE(listed(L[kModelVars], y));
  EXPECT_TRUE(listed(L[kModelEqs], y));
  EXPECT_EQ(y->subclass, 1);
  EXPECT_EQ(c.run->ps->stop, 0);
  EXPECT_TRUE(c.host.numbers().empty());
}

TEST(ModListClassify, DeclarationErrorsStopTheStep) {
  Created c;
  c.create();
  c.run->ps->mode = RunMode::Fit;
  SymbolRecord* p = c.prog.add("P");
  p->cls = 20;
  // The duplicate mark is planted directly, as if P had been declared twice. Two messages must
  // follow in this order, and the step is stopped through the flag, not by an abort.
  symFlagB(p) |= kSymBDuplicate;
  modlist_classify(c.run);
  EXPECT_EQ(c.host.numbers(), (std::vector<int>{494, 524}));
  EXPECT_EQ(c.run->ps->stop, 1);
}
