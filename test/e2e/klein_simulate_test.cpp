// The simulation example examples/klein/simulate.tvx through the command:
// its 3SLS estimates of Klein's model I must be the published ones (the
// parameters that the SOLVE references of test/e2e/data/solve_klein_model.R
// are computed from), which holds only when the example's identities are
// those of its data; and its dynamic simulation from those estimates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/e2e/solve_support.h"

namespace {

const std::string kExample = std::string(TVX_SOURCE_DIR) + "/examples/klein/simulate.tvx";

// The fixed parameters of the SOLVE references (names a0-a3, b0-b3, c0-c3
// there), under the example's names.
std::map<std::string, double> referenceParameters() {
  const std::string text = e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_klein_model.R");
  const std::map<char, char> rename = {{'a', 'C'}, {'b', 'I'}, {'c', 'W'}};
  std::map<std::string, double> m;
  const std::regex one("\\b([abc])([0-3]) = (-?[0-9.]+(e-?[0-9]+)?)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), one); it != std::sregex_iterator(); ++it)
    m[std::string(1, rename.at((*it)[1].str()[0])) + (*it)[2].str()] = std::stod((*it)[3].str());
  return m;
}

}  // namespace

TEST(KleinSimulation, TheExamplesThreeSlsEstimatesAreThePublishedOnes) {
  const auto want = referenceParameters();
  ASSERT_EQ(want.size(), 12u);
  // The published constant of the consumption equation.
  EXPECT_NEAR(want.at("C0"), 16.441, 5e-4);
  const std::string work = e2e::tempLib({});
  ASSERT_FALSE(work.empty());
  const e2e::Result r = e2e::runJson("", kExample, "--work " + work);
  const auto got = e2e::estimates(r.json, "3SLS");
  ASSERT_EQ(got.size(), 12u) << r.out;
  for (const auto& [name, value] : want) {
    ASSERT_TRUE(got.count(name)) << name << "\n" << r.out;
    EXPECT_NEAR(got.at(name).est, value, 1e-6 * std::fabs(value)) << name;
  }
  // The fit is over the years whose lags the data hold.
  EXPECT_NE(r.out.find("Observations Used                   21"), std::string::npos) << r.out;
}

// FIT then SOLVE in one step: the example's dynamic simulation from its
// own 3SLS estimates is the independent dynamic solution of the published
// parameters, year by year.
TEST(KleinSimulation, TheExamplesDynamicSimulationIsTheReferenceSolution) {
  std::map<std::pair<int, std::string>, double> ref;
  for (const auto& [key, v] : e2e::kleinSolveReference())
    if (std::get<0>(key) == "DYNAMIC") ref[{std::get<1>(key), std::get<2>(key)}] = v;
  ASSERT_EQ(ref.size(), 21u * 6u);
  const std::string work = e2e::tempLib({});
  ASSERT_FALSE(work.empty());
  const e2e::Result r = e2e::run("", kExample, "--work " + work);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty() && e2e::lines(r.out, "WARNING:").empty()) << r.out;
  const e2e::Csv out = e2e::readCsv(work + "/SIM.csv");
  int compared = 0;
  for (size_t row = 0; row < out.rows.size(); ++row) {
    if (out.text(row, "_TYPE_") != "PREDICT") continue;
    const int year = (int)out.num(row, "year");
    for (const char* v : {"CONSUMP", "INVEST", "PRIVWAGE", "GNP", "CORPPROF", "CAPITAL"}) {
      const auto it = ref.find({year, v});
      ASSERT_NE(it, ref.end()) << year << " " << v;
      // Relative to the value, but at least to 1: the reference's
      // parameters are the estimates to ten digits, and a value near 0
      // (investment of 1927 is 0.006) is a difference of values near 50.
      EXPECT_NEAR(out.num(row, v), it->second, 1e-7 * std::max(1.0, std::fabs(it->second))) << year << " " << v;
      ++compared;
    }
  }
  EXPECT_EQ(compared, 21 * 6) << r.out;
}
