// The SOLVE driver and setup on real tables of the stand-in host, with a
// stand-in solver in the run's obsSolve: what the observation pass
// hands the solver (the data value of each solve variable, the lags of a
// static and of a dynamic pass), an interrupt between observations, and
// an input data set that cannot be read.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/program.h"
#include "host/tables.h"
#include "minihost/core/host.h"
#include "minihost/minihost.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/estimate/hosted/fit_run.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"
#include "msg_codes.h"

using minihost::program::Decl;

namespace {

// One SOLVE task over WORK.D (with a BY list when given).
struct SolveRun : FitRunRecords {
  FakeHost host;
  progtest::Model m;
  standin::Work work{host, "tvx-solvesetup-"};
  HostTable* table = nullptr;
  SolveOptions sopts{};

  SolveRun(const std::string& csv, const std::string& text, const std::vector<std::pair<std::string, double>>& parms,
           const char* by = nullptr) {
    std::ofstream(work.root / "d.csv") << csv;
    table = standin::openMember('D', by);
    for (const auto& [n, v] : parms) m.P().declare(Decl::Parms, n, v, true, "");
    m.P().bindData(tableColumns(table));
    EXPECT_EQ(m.compile(text), 0) << text;
    wire(host, m);
    ps.mode = RunMode::Solve;
    run.sopts = &sopts;
    sopts.maxSubIter = -1;
    useTable(host, table);
    modrun_declspecvars(&run);
    modlist_classify(&run);
  }
  int count(int number) const {
    int n = 0;
    for (const RecordedMessage& r : host.messages) n += r.domain == msg235::kDomain && r.number == number;
    return n;
  }
};

// What the stand-in solver saw at each observation.
struct Seen {
  std::vector<double> data, pred;
  int calls = 0;
};
Seen gSeen;

// "Solves" y as 1000 + the observation number, runs the program once at
// that value (PRED.y takes the lag the pass left) and accepts it.
void standinSolve(RunContext* run) {
  SolveState* S = run->solve;
  PassState& p = run->ds->pass;
  ++gSeen.calls;
  gSeen.data.push_back(S->dataValue[0]);
  *S->varValue[0] = 1000 + p.obsCounter;
  int32_t errors = 0;
  qzExec(nullptr, nullptr, nullptr, 0, 0, 0, 1, 1, &errors, 0, run->program);
  gSeen.pred.push_back(*S->predValue[0]);
  p.status = 0;
  p.obsOk = 1;
}

struct SolverHook {
  explicit SolverHook(RunContext& run) {
    gSeen = Seen{};
    run.obsSolve = standinSolve;
  }
};

const char* kFour = "x,y\n1,10\n2,20\n3,30\n4,40\n";

TEST(SolvePass, SolverSeesTheDataValueAndTheLagsOfItsMode) {
  struct Case {
    uint8_t staticMode;
    std::vector<double> pred;  // 0.5 * lag(y) + x at observations 2 to 4
  };
  // Static: the lag is the data of the observation before; dynamic: its
  // solution (1000 + observation).
  const Case cases[] = {{1, {0.5 * 10 + 2, 0.5 * 20 + 3, 0.5 * 30 + 4}},
                        {0, {0.5 * 1001 + 2, 0.5 * 1002 + 3, 0.5 * 1003 + 4}}};
  for (const Case& c : cases) {
    SolveRun r(kFour, "y = b * lag(y) + x;", {{"b", 0.5}});
    SolverHook hook(r.run);
    r.sopts.staticMode = c.staticMode;
    modsim_run(&r.run);
    EXPECT_EQ(r.ps.stop, 0) << (int)c.staticMode;
    ASSERT_EQ(gSeen.calls, 4);
    // The data value is what DATA= holds, also after the variable's cell
    // held the solution of the observation before.
    EXPECT_EQ(gSeen.data, (std::vector<double>{10, 20, 30, 40})) << (int)c.staticMode;
    EXPECT_TRUE(notfinite(gSeen.pred[0])) << "no lag at the first observation";
    for (size_t k = 1; k < 4; ++k) EXPECT_DOUBLE_EQ(gSeen.pred[k], c.pred[k - 1]) << (int)c.staticMode << " obs " << k + 1;
    EXPECT_EQ(r.solve.n, 1);
    EXPECT_EQ(r.solve.m, 1);
  }
}

TEST(SolvePass, InterruptBeforeObservationFiveEndsOnlyItsByGroup) {
  SolveRun r("g,x,y\n1,1,10\n1,2,20\n1,3,30\n1,4,40\n1,5,50\n1,6,60\n2,1,1\n2,2,2\n2,3,3\n", "y = b * x;", {{"b", 2}},
             "G");
  SolverHook hook(r.run);
  r.host.setExt(&minihost::kExt);
  minihost::interruptAfterPolls(4);
  modsim_run(&r.run);
  minihost::interruptAfterPolls(-1);
  // Four observations of the first group, then every one of the second.
  EXPECT_EQ(gSeen.calls, 4 + 3);
  ASSERT_EQ(r.count(msg235::kSimulationInterrupted), 1);
  for (const RecordedMessage& m : r.host.messages)
    if (m.number == msg235::kSimulationInterrupted) {
      ASSERT_FALSE(m.args.empty());
      EXPECT_EQ(m.args[0], "5");
      EXPECT_EQ(m.severity, MsgSeverity::Warning);
    }
  EXPECT_EQ(r.ps.stop, 0);
}

TEST(SolveSetup, InputThatIsNotReadyStopsWithAReason) {
  SolveRun r(kFour, "y = b * x;", {{"b", 2}});
  SolverHook hook(r.run);
  static HostTables notReady = standin::realTables();
  notReady.attr = [](HostTable* t, int code, void* out) {
    if (code == kAttrReady) {
      *static_cast<int32_t*>(out) = 0;
      return 0;
    }
    return standin::realTables().attr(t, code, out);
  };
  r.host.setTables(&notReady);
  modsim_run(&r.run);
  r.host.setTables(&standin::realTables());
  EXPECT_EQ(r.ps.stop, 1);
  EXPECT_EQ(r.count(msg235::kSolveInputNotReady), 1);
  EXPECT_EQ(gSeen.calls, 0);
}

TEST(SolveSetup, OtherSymbolsLeaveOutParametersSolveVariablesAndEquations) {
  SolveRun r(kFour, "y = b * x + c;\nw = y * 2;\nv = w + x;", {{"b", 2}, {"c", 1}});
  r.sopts.solveVars = SymbolList{};
  modsolvset_build(&r.run);
  ASSERT_EQ(r.ps.stop, 0);
  ASSERT_EQ(r.solve.n, 1);
  EXPECT_STREQ(r.solve.solveVars.items[0]->name, "Y");
  SymbolList others{};
  modsolvset_symscan(&r.run, &others);
  std::vector<std::string> names;
  for (int32_t i = 0; i < others.count; ++i) names.emplace_back(others.items[i]->name);
  qzSymListFree(&others);
  // W and V are computed from the model; Y is solved, B and C are
  // parameters, X has no definition, PRED.Y and RESID.Y belong to Y.
  EXPECT_EQ(names, (std::vector<std::string>{"W", "V"}));
}

}  // namespace
