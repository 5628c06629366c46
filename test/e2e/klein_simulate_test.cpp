// The simulation example examples/klein/simulate.tvx through the command:
// its 3SLS estimates of Klein's model I must be the published ones (the
// parameters that the SOLVE references of test/e2e/data/solve_klein_model.R
// are computed from), which holds only when the example's identities are
// those of its data.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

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
