// The variance stage under OLS on data in small units (every value times
// 1e-6, so that the residual variance is some 1e-12): a constant variance
// given as H.y = s, as the scale of NORMAL(s) and as H.y = exp(s), one
// equation and Klein's consumption and investment equations side by side.
// Each fit must end with the least-squares estimates and the mean squared
// residual SSE/n (varsmall_reference.txt, by make_varsmall_reference.py),
// exit 0, and print no note of a program error: the compiler's normalised
// residual r / sqrt(H.y) is not the user's statement, and the stage's
// iterate of the variance must not cross zero.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(kData + "/varsmall_reference.txt"));
  std::string c, n;
  double v;
  while (in >> c >> n >> v) m[c][n] = v;
  return m;
}

double rel(double got, double want) { return std::fabs(got - want) / std::fabs(want); }

TEST(VarianceSmallUnits, ConstantVarianceReachesTheMeanSquareWithoutProgramNotes) {
  const auto ref = reference();
  const std::string one = "model data=t.hetsmall;\n parms a b s;\n y = a + b*x;\n";
  const std::string two =
      "model data=t.kleinsmall;\n parms a0 a1 a2 a3 b0 b1 b2 b3 s1 s2;\n"
      " consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      " invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n";
  const struct {
    const char* name;
    std::string program;
    const char* data;
    std::map<std::string, std::string> variance;  // parameter -> reference name
  } cases[] = {
      {"H.y = s", one + " h.y = s;\n fit y;\nrun;\n", "hetsmall", {{"S", "S"}}},
      {"NORMAL(s)", one + " errormodel y ~ normal(s);\n fit y;\nrun;\n", "hetsmall", {{"S", "S"}}},
      {"H.y = exp(s)", one + " h.y = exp(s);\n fit y;\nrun;\n", "hetsmall", {{"S", "LOGS"}}},
      {"two equations, NORMAL", two + " errormodel consump ~ normal(s1);\n errormodel invest ~ normal(s2);\n fit consump invest;\nrun;\n",
       "kleinsmall", {{"S1", "S1"}, {"S2", "S2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = e2e::runJson(c.program, "", "--lib t=" + kData);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("Invalid argument"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Division by zero"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("notes of program errors"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CONVERGE criteria met"), std::string::npos) << r.out;
    const auto est = e2e::estimates(r.json, "OLS");
    const auto& want = ref.at(c.data);
    for (const auto& [name, value] : want) {
      if (name == "S" || name == "LOGS" || name == "S1" || name == "S2") continue;
      ASSERT_TRUE(est.count(name)) << name << "\n" << r.out;
      EXPECT_LT(rel(est.at(name).est, value), 1e-9) << name << " " << est.at(name).est;
    }
    // The stage converges its variances to about 1e-7.
    for (const auto& [parm, refName] : c.variance) {
      ASSERT_TRUE(est.count(parm)) << parm << "\n" << r.out;
      EXPECT_LT(rel(est.at(parm).est, want.at(refName)), 1e-6) << parm << " " << est.at(parm).est;
    }
  }
}

}  // namespace
