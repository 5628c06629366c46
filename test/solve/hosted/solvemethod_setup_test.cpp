// What the SOLVE set-up and the observation loop build and ask for under
// each method of the method table, seen from a real SOLVE task on the
// stand-in host: the derivatives the passes ask the program for, the
// equation order, the Newton system's linear solver, the bridge to the
// math-programming solver, one execution per observation and the default
// iteration limit. The expectations are the methods' documented behaviour,
// written here per method, not read from the table.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "host/program.h"
#include "host/tables.h"
#include "minihost/core/host.h"
#include "minihost/minihost.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/solvemethod.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/estimate/hosted/fit_run.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"

namespace {

struct MethodRun : FitRunRecords {
  FakeHost host;
  progtest::Model m;
  standin::Work work{host, "tvx-solvemethod-"};
  HostTable* table = nullptr;
  SolveOptions sopts{};

  explicit MethodRun(int32_t method) {
    std::ofstream(work.root / "d.csv") << "x,y1,y2\n1,1,1\n2,2,2\n";
    table = standin::openMember('D', nullptr);
    m.P().bindData(tableColumns(table));
    EXPECT_EQ(m.compile("y1 = 0.5 * y2 + x;\ny2 = 0.25 * y1 + 1;\n"), 0);
    wire(host, m);
    host.setExt(&minihost::kExt);
    ps.mode = RunMode::Solve;
    run.sopts = &sopts;
    sopts.maxSubIter = -1;
    sopts.solveMethod = (uint8_t)method;
    useTable(host, table);
    modrun_declspecvars(&run);
    modlist_classify(&run);
  }
};

// What the per-observation solver found in place, observation by
// observation.
struct Seen {
  int calls = 0;
  int derivRequest = -1;
  bool order = false, linSolver = false, bridge = false, oneEquation = false;
};
Seen gSeen;

void recordingSolver(RunContext* run) {
  const SolveState* S = run->solve;
  PassState& p = run->ds->pass;
  ++gSeen.calls;
  gSeen.derivRequest = p.derivRequest;
  gSeen.order = S->eqOrder != nullptr;
  gSeen.linSolver = S->linSolver != nullptr;
  gSeen.bridge = S->orBridge != nullptr;
  gSeen.oneEquation = S->oneEquationMethod != 0;
  p.status = 0;
  p.obsOk = 1;
}

TEST(SolveMethodSetup, EachMethodBuildsAndAsksForWhatItNeeds) {
  const struct Case {
    int32_t code;
    const char* name;
    bool derivatives;  // the passes ask for the derivatives of the equations
    bool order;        // the equations in dependency order
    bool linSolver;    // the Newton system's linear solver
    bool bridge;       // the math-programming solver's problem
    bool oneEquation;  // one execution per observation
    int32_t maxIter;   // MAXITER= after the defaults, none given
  } cases[] = {
      {1, "NEWTON", true, false, true, false, false, 50},
      {2, "SEIDEL", false, true, false, false, false, 50},
      {3, "JACOBI", false, true, false, false, false, 50},
      {4, "ONEPASS", false, true, false, false, true, 0},
      {5, "OPTIMIZE", true, false, true, true, false, 50},
      {6, "ACTIVESET", true, false, true, true, false, 50},
      {0, "none chosen: NEWTON", true, false, true, false, false, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gSeen = Seen{};
    MethodRun r(c.code);
    r.run.obsSolve = recordingSolver;
    modsim_run(&r.run);
    // The task's end gives back what the bounded methods built.
    if (r.run.solve && r.run.solve->orBridge) modorsol_release(&r.run);
    for (const RecordedMessage& msg : r.host.messages)
      if (msg.severity == MsgSeverity::Error) ADD_FAILURE() << "message " << msg.number;
    ASSERT_EQ(r.ps.stop, 0);
    ASSERT_EQ(gSeen.calls, 2);
    EXPECT_EQ(gSeen.derivRequest, c.derivatives ? 2 : 0);
    EXPECT_EQ(gSeen.order, c.order);
    EXPECT_EQ(gSeen.linSolver, c.linSolver);
    EXPECT_EQ(gSeen.bridge, c.bridge);
    EXPECT_EQ(gSeen.oneEquation, c.oneEquation);
    EXPECT_EQ(r.sopts.maxIter, c.maxIter);
    EXPECT_EQ(solvemethod_of(&r.sopts).keyword, std::string(c.code == 0 ? "NEWTON" : c.name));
  }
}

}  // namespace
