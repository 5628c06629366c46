/*
 * Checks how the status values in ps.spec are filled from the fit and solve records. RunFixture
 * wires zeroed records into one run context and declares the variables; a test then sets modes and
 * counters by hand, calls modrun_setspecvars and reads the values back. The call can be repeated
 * on one fixture, so each expectation sees the result of the latest call.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "tarvelix/estimate/fitstate.h"
#include "host/missing.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/solvestate.h"
#include "test/support/fakehost.h"

namespace {

struct RunFixture {
  FakeHost host;
  ProcState ps{};
  FitState fit{};
  SolveState sol{};
  SolveOptions sopts{};
  RunContext run{};
  RunFixture() {
    run.ps = &ps;
    run.fit = &fit;
    run.solve = &sol;
    run.sopts = &sopts;
    modrun_declspecvars(&run);
  }
  // Takes exactly eight characters without looking for a terminator, so trailing blanks count in
  // the comparisons.
  std::string method() const { return std::string(ps.spec.method.value, 8); }
  std::string mode() const { return std::string(ps.spec.mode.value, 8); }
};

}  // namespace

TEST(ModRun, NusedIsMissingAfterDeclaration) {
  RunFixture r;
  EXPECT_TRUE(ismissing(r.ps.spec.nused));
  EXPECT_EQ(r.ps.spec.method.length, 8);
  EXPECT_EQ(r.ps.spec.method.text, r.ps.spec.method.value);
}

TEST(ModRun, SolveMethodNames) {
  RunFixture r;
  r.ps.mode = RunMode::Solve;
  // Number 0 must give the same name as number 4.
  const std::pair<int, const char*> cases[] = {{1, "NEWTON  "}, {2, "SEIDEL  "}, {3, "JACOBI  "}, {4, "ONEPASS "},
                                               {5, "INTERIOR"}, {6, "ACTIVE  "}, {0, "ONEPASS "}};
  for (auto [m, name] : cases) {
    r.sopts.solveMethod = m;
    modrun_setspecvars(&r.run);
    EXPECT_EQ(r.method(), name) << m;
    EXPECT_EQ(r.mode(), "SIMULATE");
  }
  r.sol.head.forecast = 1;
  modrun_setspecvars(&r.run);
  EXPECT_EQ(r.mode(), "FORECAST");
  EXPECT_TRUE(ismissing(r.ps.spec.iter));
  EXPECT_TRUE(ismissing(r.ps.spec.weight));
}

TEST(ModRun, FitModeValues) {
  RunFixture r;
  r.ps.mode = RunMode::Fit;
  r.fit.head.iteration = 7;
  r.fit.head.nused = 20;
  r.fit.head.nmiss = 2;
  r.sol.head.obs = 5;
  r.sol.head.rep = 3;
  modrun_setspecvars(&r.run);
  EXPECT_EQ(r.ps.spec.fiter, 7);
  EXPECT_TRUE(ismissing(r.ps.spec.siter));
  EXPECT_EQ(r.ps.spec.iter, 7);
  EXPECT_EQ(r.ps.spec.obs, 5);
  EXPECT_EQ(r.ps.spec.nused, 20);
  EXPECT_EQ(r.ps.spec.nmiss, 2);
  EXPECT_EQ(r.ps.spec.weight, 1);
  EXPECT_EQ(r.ps.spec.rep, 3);
  EXPECT_TRUE(ismissing(r.ps.spec.lag));
  EXPECT_EQ(r.method(), "        ");
  EXPECT_EQ(r.mode(), "ESTIMATE");
  // Only the pass letter changes; the iteration is still 7, so the missing fiter must come from
  // the letter.
  r.ps.passLetter = PassLetter::Statistics;
  modrun_setspecvars(&r.run);
  EXPECT_TRUE(ismissing(r.ps.spec.fiter));
}
