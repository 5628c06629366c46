// ONEPASS through the command: every solve variable takes the prediction
// of its own equation from one execution of the program at the start
// values (the data), whatever the order of the statements, against
// test/e2e/data/make_solve_onepass_reference.py.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

const char* const kData = "obs,x,y1,y2\n1,0,3.1,1.9\n2,1,4.8,2.2\n3,2,6.7,2.4\n4,3,8.2,2.9\n";
const char* const kY1 = "   y1 = 1 + 0.5*y2 + x;\n";
const char* const kY2 = "   y2 = 2 - 0.25*y1 + 0.5*x;\n";

// kind ("ONEPASS" or "SOLVED") -> obs -> (y1, y2).
std::map<std::string, std::map<int, std::pair<double, double>>> reference() {
  std::map<std::string, std::map<int, std::pair<double, double>>> m;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_onepass_reference.txt");
  std::string kind;
  int obs = 0;
  double y1 = 0, y2 = 0;
  while (in >> kind >> obs >> y1 >> y2) m[kind][obs] = {y1, y2};
  return m;
}

struct OnePassRun {
  e2e::Result r;
  e2e::Csv out;
};

OnePassRun solve(const std::string& statements, const std::string& options) {
  const std::string lib = e2e::tempLib({{"sim", kData}});
  const std::string outLib = e2e::tempLib({});
  OnePassRun s;
  s.r = e2e::runJson("model data=d.sim;\n   endogenous y1 y2;\n" + statements + "   solve y1 y2 / " + options +
                         " out=o.sim;\nrun;\n",
                     "", "--lib d=" + lib + " --lib o=" + outLib);
  s.out = e2e::readCsv(outLib + "/SIM.csv");
  return s;
}

TEST(SolveOnePass, EachPredictionComesFromOneExecutionInEitherStatementOrder) {
  const auto ref = reference();
  ASSERT_EQ(ref.at("ONEPASS").size(), 4u);
  for (const std::string& order : {std::string(kY1) + kY2, std::string(kY2) + kY1}) {
    const OnePassRun s = solve(order, "onepass");
    ASSERT_EQ(s.r.status, 0) << order << s.r.out;
    ASSERT_EQ(s.out.rows.size(), 4u) << order << s.r.out;
    for (size_t r = 0; r < 4; ++r) {
      const auto& [y1, y2] = ref.at("ONEPASS").at((int)s.out.num(r, "OBS"));
      EXPECT_NEAR(s.out.num(r, "Y1"), y1, 1e-12) << order << " row " << r;
      EXPECT_NEAR(s.out.num(r, "Y2"), y2, 1e-12) << order << " row " << r;
    }
    // One pass counts no iteration and says it solved each equation alone.
    const auto sum = e2e::facts(s.r.json, "SimulationSummary");
    ASSERT_TRUE(sum.count("Solution Method")) << s.r.out;
    EXPECT_EQ(sum.at("Solution Method"), "SINGLE");
  }
}

TEST(SolveOnePass, NewtonStillSolvesTheSystem) {
  // The seam: the same model by NEWTON is the simultaneous solution, which
  // one pass does not reach.
  const auto ref = reference();
  const OnePassRun s = solve(std::string(kY1) + kY2, "newton");
  ASSERT_EQ(s.r.status, 0) << s.r.out;
  ASSERT_EQ(s.out.rows.size(), 4u);
  for (size_t r = 0; r < 4; ++r) {
    const int obs = (int)s.out.num(r, "OBS");
    EXPECT_NEAR(s.out.num(r, "Y1"), ref.at("SOLVED").at(obs).first, 1e-9);
    EXPECT_NEAR(s.out.num(r, "Y2"), ref.at("SOLVED").at(obs).second, 1e-9);
    EXPECT_GT(std::fabs(s.out.num(r, "Y2") - ref.at("ONEPASS").at(obs).second), 0.1);
  }
}

// ONEPASS replicates of a variable that has no start value (no DATA=
// column): Y2 takes its prediction from Y1's data value and its drawn
// error, the value its ERROR row shows (its replicates once all equalled
// the base solution while the ERROR rows showed errors); Y1, whose
// prediction reads Y2's missing start, stays missing as without RANDOM=.
TEST(SolveOnePass, AVariableWithoutAStartTakesItsErrors) {
  const auto ref = reference();
  const std::string lib = e2e::tempLib({{"sim", "obs,x,y1\n1,0,3.1\n2,1,4.8\n3,2,6.7\n4,3,8.2\n"}});
  const std::string outLib = e2e::tempLib({});
  const e2e::Result r = e2e::run(std::string("model data=d.sim;\n   endogenous y1 y2;\n") + kY1 + kY2 +
                                     "   errormodel y1 ~ normal(1);\n   errormodel y2 ~ normal(1);\n"
                                     "   solve y1 y2 / onepass random=20 seed=17 out=o.sim outpredict outerrors;\nrun;\n",
                                 "", "--lib d=" + lib + " --lib o=" + outLib);
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Csv c = e2e::readCsv(outLib + "/SIM.csv");
  std::map<std::pair<int, int>, double> error;
  for (size_t i = 0; i < c.rows.size(); ++i)
    if (c.text(i, "_TYPE_") == "ERROR") error[{(int)c.num(i, "_REP_"), (int)c.num(i, "OBS")}] = c.num(i, "Y2");
  int predicted = 0;
  double spread = 0;
  for (size_t i = 0; i < c.rows.size(); ++i) {
    if (c.text(i, "_TYPE_") != "PREDICT") continue;
    const int rep = (int)c.num(i, "_REP_"), obs = (int)c.num(i, "OBS");
    const double base = ref.at("ONEPASS").at(obs).second;
    const double e = rep == 0 ? 0.0 : error.at({rep, obs});
    ASSERT_TRUE(std::isfinite(e)) << "replicate " << rep << " obs " << obs;
    EXPECT_NEAR(c.num(i, "Y2"), base + e, 1e-12) << "replicate " << rep << " obs " << obs;
    EXPECT_FALSE(std::isfinite(c.num(i, "Y1"))) << "replicate " << rep << " obs " << obs;
    spread += std::fabs(c.num(i, "Y2") - base);
    ++predicted;
  }
  EXPECT_EQ(predicted, 21 * 4);
  EXPECT_GT(spread, 1.0);
}

}  // namespace
