// NEWTON keeps the factors of a Jacobian that did not change from one
// observation (or replicate) to the next. A model linear in its solve
// variables whose coefficients come from the data has a Jacobian that
// stays, changes, returns to an earlier value and changes again: every
// observation must still take the exact Newton step of its own Jacobian
// (one iteration to the solution), with and without replicates.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

// y1 = d*y2 + 1 and y2 = 2 - y1: y1 = (2d + 1) / (1 + d); with drawn errors
// e1 and e2, y1 = d*y2 + 1 + e1 and y2 = 2 - y1 + e2.
const char* kData = "obs,d\n1,0.5\n2,0.5\n3,0.5\n4,2\n5,2\n6,3\n7,0.5\n8,-0.25\n";
const double kD[] = {0.5, 0.5, 0.5, 2, 2, 3, 0.5, -0.25};

std::string program(const std::string& model, const std::string& options) {
  return "model data=d.fac" + model + ";\n  endogenous y1 y2;\n  y1 = d*y2 + 1;\n  y2 = 2 - y1;\n  solve y1 y2 / " + options +
         " maxiter=1 converge=1e-12 out=o.sim;\nrun;\nquit;\n";
}

TEST(SolveFactors, EveryObservationTakesTheNewtonStepOfItsOwnJacobian) {
  // Both kinds of linear solver: with fill-in, and the static pattern of
  // FASTSOLVE.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"", "random=3 seed=41 sdata=d.cov"}, {" fastsolve", ""}, {" fastsolve", "random=3 seed=41 sdata=d.cov"}};
  for (const auto& [model, options] : cases) {
    SCOPED_TRACE(model + " / " + options);
    const std::string lib = e2e::tempLib({{"fac", kData}, {"cov", "_NAME_,y1,y2\ny1,0.04,0.01\ny2,0.01,0.09\n"}});
    const std::string out = e2e::tempLib({});
    const e2e::Result r = e2e::run(program(model, options), "", "--lib d=" + lib + " --lib o=" + out);
    // With one iteration allowed, a step from factors of another Jacobian
    // leaves the observation unsolved, which the log and the status say.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("did not converge"), std::string::npos) << r.out;
    const e2e::Csv sim = e2e::readCsv(out + "/SIM.csv");
    const int obs = sim.col("OBS"), y1 = sim.col("Y1"), y2 = sim.col("Y2"), rep = sim.col("_REP_");
    ASSERT_GE(obs, 0);
    ASSERT_GE(y1, 0);
    ASSERT_GE(y2, 0);
    const size_t reps = options.empty() ? 1 : 4;
    ASSERT_EQ(sim.rows.size(), 8 * reps);
    for (const auto& row : sim.rows) {
      const double d = kD[std::stoi(row[(size_t)obs]) - 1];
      const double a = std::stod(row[(size_t)y1]), b = std::stod(row[(size_t)y2]);
      const std::string where = "observation " + row[(size_t)obs] + (rep >= 0 ? " replicate " + row[(size_t)rep] : "");
      // Replicate 0 and the run without replicates draw no errors.
      if (rep < 0 || row[(size_t)rep] == "0") {
        EXPECT_NEAR(a, (2 * d + 1) / (1 + d), 1e-10) << where;
        EXPECT_NEAR(b, 2 - a, 1e-10) << where;
      } else {
        EXPECT_TRUE(std::isfinite(a) && std::isfinite(b)) << where;
      }
    }
  }
}

}  // namespace
