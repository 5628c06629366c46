// NEWTON on linear models whose equations form one cycle: y_i = 1 + c*y_(i+1),
// the last equation reading y_1. Every solution is 1/(1 - c) and the system
// is well conditioned (condition number about (1 + c)/(1 - c)), so one
// Newton step from any start solves it to the rounding; the Jacobian's
// factorization must not grow on the cycle's equal-count pivots.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

std::string ringProgram(int n, const std::string& c) {
  std::string s = "model data=d.one;\n  endogenous";
  for (int i = 1; i <= n; ++i) s += " y" + std::to_string(i);
  s += ";\n";
  for (int i = 1; i <= n; ++i) s += "  y" + std::to_string(i) + " = 1 + " + c + "*y" + std::to_string(i < n ? i + 1 : 1) + ";\n";
  return s + "  solve / maxiter=1 converge=1e-12 out=o.sim;\nrun;\nquit;\n";
}

TEST(SolveCycle, OneNewtonIterationSolvesARingOfEquations) {
  struct Case {
    int n;
    const char* c;
  } cases[] = {{150, "0.1"}, {150, "0.3"}, {300, "0.1"}, {300, "0.11"}, {300, "0.15"},
               {300, "0.2"}, {300, "0.3"}, {14000, "0.1"}, {14000, "0.3"}};
  const std::string data = e2e::tempLib({{"one", "x\n1\n"}});
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.n) + " equations, coupling " + k.c);
    const std::string out = e2e::tempLib({});
    const e2e::Result r = e2e::run(ringProgram(k.n, k.c), "", "--lib d=" + data + " --lib o=" + out, 300);
    // One iteration allowed: an inexact Newton step leaves the observation
    // unsolved, which the log and the status say.
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000);
    EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out.substr(0, 4000);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out.substr(0, 4000);
    const e2e::Csv sim = e2e::readCsv(out + "/SIM.csv");
    ASSERT_EQ(sim.rows.size(), 1u);
    const double want = 1.0 / (1.0 - std::stod(k.c));
    int seen = 0;
    double worst = 0.0;
    for (int i = 1; i <= k.n; ++i) {
      const double y = sim.num(0, "Y" + std::to_string(i));
      ASSERT_TRUE(std::isfinite(y)) << i;
      worst = std::max(worst, std::fabs(y - want));
      ++seen;
    }
    EXPECT_EQ(seen, k.n);
    EXPECT_LE(worst, 1e-12);
  }
}

}  // namespace
