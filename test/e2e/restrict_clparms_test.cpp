// Two seams of a fit of one equation out of a larger model, through the
// command on Klein's data, against restrict_clparms_reference.txt (50-digit
// arithmetic by make_restrict_clparms_reference.py):
//  - a RESTRICT that reads a parameter of an equation the FIT leaves out
//    holds that parameter at its value with a NOTE, or names it in an
//    ERROR when it has none;
//  - the likelihood-ratio limits profile the fit's whole objective: those
//    of consumption's intercept fitted beside investment are wider than
//    fitted alone, with the same estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/restrict_clparms_reference.txt"));
  std::string c, n;
  double v;
  while (in >> c >> n >> v) m[c][n] = v;
  return m;
}

std::string two(const std::string& parms = "a0 a1 a2 a3 b0 b1 b2 b3") {
  return "model data=data.klein;\n parms " + parms + ";\n"
         " consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
         " invest = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n";
}

TEST(RestrictUnfitted, ParameterOfAnEquationLeftOutIsHeldOrNamed) {
  const auto ref = reference();
  // With a value: held there, said in a NOTE; A1 = B1 = 0.5.
  {
    const e2e::Result r =
        e2e::runJson(two("a0 a1 a2 a3 b0 b1 0.5 b2 b3") + " restrict a1 = b1;\n fit consump;\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("NOTE: The parameter B1 that RESTRICT reads is in no equation of the FIT: it is not estimated, "
                         "and is held at its value 0.5."),
              std::string::npos)
        << r.out;
    const auto est = e2e::estimates(r.json, "OLS");
    ASSERT_EQ(est.count("A1"), 1u) << r.out;
    EXPECT_EQ(est.at("A1").est, 0.5);
    for (const auto& [name, value] : ref.at("held"))
      EXPECT_NEAR(est.at(name).est, value, 1e-9 * std::fabs(value)) << name;
  }
  // Without one: an ERROR names it, not constraints that contradict each other.
  {
    const e2e::Result r = e2e::run(two() + " restrict a1 = b1;\n fit consump;\nrun;\n");
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("ERROR: The parameter B1 that RESTRICT reads is in no equation of the FIT and has no value"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("contradict each other"), std::string::npos) << r.out;
  }
}

TEST(ClparmsLimits, LikelihoodRatioLimitsProfileThePooledObjective) {
  const auto ref = reference();
  const struct {
    const char* name;
    std::string fit;
  } cases[] = {{"lr_alone", " fit consump / prl converge=1e-10;\nrun;\n"},
               {"lr_beside", " fit consump invest / prl converge=1e-10;\nrun;\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = e2e::runJson(two() + c.fit);
    ASSERT_EQ(r.status, 0) << r.out;
    // PRL alone prints the likelihood-ratio limits only.
    const e2e::Table t = e2e::table(r.json, "ConfInterval");
    ASSERT_TRUE(t.found) << r.out;
    EXPECT_FALSE(e2e::table(r.json, "ConfInterval", "", 1).found) << r.out;
    bool seen = false;
    for (const e2e::TableRow& row : t.rows) {
      if (row.text.at("Parameter") != "A0") continue;
      seen = true;
      const auto& want = ref.at(c.name);
      const double halfWidth = (want.at("upper") - want.at("lower")) / 2;
      EXPECT_NEAR(row.num.at("LowerCL"), want.at("lower"), 1e-5 * halfWidth);
      EXPECT_NEAR(row.num.at("UpperCL"), want.at("upper"), 1e-5 * halfWidth);
    }
    EXPECT_TRUE(seen) << r.out;
  }
}

}  // namespace
