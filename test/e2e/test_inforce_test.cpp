// A TEST row that the fit's constraints already hold, through the command
// on Klein's consumption equation with a3 held at 0.75 (by an active bound
// or by RESTRICT): `test a3 = 0.75, a1 = a2` is the test of a1 = a2 alone
// in all three statistics, on one degree of freedom, and the Lagrange
// multiplier takes no score from the held parameter. References from
// 50-digit arithmetic (make_test_inforce_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

std::map<std::string, double> reference() {
  std::map<std::string, double> m;
  std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/test_inforce_reference.txt"));
  std::string n;
  double v;
  while (in >> n >> v) m[n] = v;
  return m;
}

TEST(TestRowsInForce, TakeNoDegreeOfFreedomInAnyStatistic) {
  const auto ref = reference();
  const std::string model =
      "model data=data.klein;\n parms a0 a1 a2 a3;\n consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
  const struct {
    const char* name;
    const char* held;
  } cases[] = {{"active bound", " bounds a3 <= 0.75;\n"}, {"restriction", " restrict a3 = 0.75;\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = e2e::runJson(model + c.held + " fit consump;\n test a3 = 0.75, a1 = a2 / wald lr lm;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("could not be computed"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("linearly dependent"), std::string::npos) << r.out;
    const e2e::Table t = e2e::table(r.json, "TestResults");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), 3u) << r.out;
    // Wald, likelihood ratio (equal to Wald for this linear model), LM.
    const double stats[3] = {ref.at("wald"), ref.at("wald"), ref.at("lm")};
    const double probs[3] = {ref.at("wald_p"), ref.at("wald_p"), ref.at("lm_p")};
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_NEAR(t.rows[(size_t)i].num.at("Statistic"), stats[i], 1e-7 * stats[i]);
      EXPECT_NEAR(t.rows[(size_t)i].num.at("ProbChiSq"), probs[i], 1e-7);
    }
  }
}

}  // namespace
