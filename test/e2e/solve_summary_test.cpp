// The simulation summary of SOLVE through the command: the observation
// counts and the RANGE window of n-step-ahead runs against the counts of
// an independent solve of every run (test/e2e/data/
// make_solve_nahead_counts.py).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/e2e/solve_support.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// Klein's model with its RANGE starting at `first`, solved with `options`.
e2e::Result kleinSolve(const std::string& options, int first = 1921, const std::string& extra = "") {
  std::string model = e2e::kKleinSolveModel;
  const std::string range = "range year = 1921 to 1941;";
  model.replace(model.find(range), range.size(), "range year = " + std::to_string(first) + " to 1941;");
  return e2e::runJson("model data=k.kleinsim;\n" + model + extra + "   " + e2e::kKleinSolveAll + " / " + options +
                          ";\nrun;\n",
                      "", "--lib k=" + kDataDir);
}

double num(const std::map<std::string, nlohmann::json>& f, const std::string& label) {
  const auto it = f.find(label);
  return it == f.end() || !it->second.is_number() ? NAN : it->second.get<double>();
}

TEST(SolveSummaryE2E, NAheadCountsEveryPassAndTheFirstPassesFirstYear) {
  std::ifstream in(kDataDir + "/solve_nahead_counts.txt");
  std::string line;
  int cases = 0;
  // The observation numbers of the first year of each range and of 1941.
  std::map<int, std::pair<int, int>> obsno;
  {
    std::ifstream nos(kDataDir + "/solve_nahead_counts.txt");
    std::string l;
    for (int k = 0; std::getline(nos, l);) {
      std::istringstream f(l);
      std::string tag;
      int a = 0, b = 0;
      if (f >> tag >> a >> b && tag == "OBSNO") obsno[k++ == 0 ? 1921 : 1930] = {a, b};
    }
  }
  ASSERT_EQ(obsno.size(), 2u);
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string tag;
    int n = 0, from = 0, read = 0, solved = 0, first = 0, last = 0;
    if (!(f >> tag >> n >> from >> read >> solved >> first >> last) || tag != "NAHEAD") continue;
    ++cases;
    const e2e::Result r = kleinSolve("nahead=" + std::to_string(n), from);
    ASSERT_EQ(r.status, 0) << line << r.out;
    const auto used = e2e::facts(r.json, "ObsUsed");
    EXPECT_EQ(num(used, "Read"), read) << line;
    EXPECT_EQ(num(used, "Solved"), solved) << line;
    // The observation numbers of the first pass's first year and of the
    // last pass's last year.
    // (With a later RANGE start the pass numbers the observations from the
    // window's start, so only the full range is compared.)
    if (from == 1921) {
      EXPECT_EQ(num(used, "First"), obsno.at(from).first) << line;
      EXPECT_EQ(num(used, "Last"), obsno.at(from).second) << line;
    }
    const auto sum = e2e::facts(r.json, "SimulationSummary");
    // The first year used is the requested one: no "First Used" beside it.
    EXPECT_EQ(num(sum, "First"), first) << line;
    EXPECT_EQ(sum.count("First Used"), 0u) << line;
    EXPECT_EQ(num(sum, "Last"), last) << line;
    // A linear model: one Newton step for every year of every pass.
    EXPECT_EQ(num(sum, "Total Iterations"), solved) << line;
    EXPECT_EQ(num(sum, "Maximum Iterations"), 1) << line;
  }
  EXPECT_EQ(cases, 3);
}

TEST(SolveSummaryE2E, NewtonStepsWithDetailsAndObservationNumbersOnlyWhenTheyTellSomething) {
  // Klein's model is linear: one Newton step solves every year.
  const e2e::Result r = kleinSolve("dynamic details");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto sum = e2e::facts(r.json, "SimulationSummary");
  EXPECT_EQ(num(sum, "Newton Steps (linear solves of the Jacobian)"), 21);
  const e2e::Result plain = kleinSolve("dynamic");
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_EQ(e2e::facts(plain.json, "SimulationSummary").count("Newton Steps (linear solves of the Jacobian)"), 0u);
  // A group that starts at the data set's first observation: no numbers.
  const std::string lib = e2e::tempLib({{"small", "x\n1\n2\n3\n"}});
  const e2e::Result small = e2e::runJson("model data=d.small;\n endogenous y;\n y = 2*x;\n solve y;\nrun;\n", "",
                                         "--lib d=" + lib);
  ASSERT_EQ(small.status, 0) << small.out;
  const auto used = e2e::facts(small.json, "ObsUsed");
  EXPECT_EQ(num(used, "Solved"), 3);
  EXPECT_EQ(used.count("First"), 0u);
}

}  // namespace
