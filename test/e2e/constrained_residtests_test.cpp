// The Godfrey, Chow and predictive Chow tests of a fit under constraints
// through the command: a restriction or an active bound changes the model
// that was fitted, and the tests' regressions take its design (a held
// parameter out, the restriction applied in every subsample fit, the
// degrees of freedom of the free parameters). References: Klein's
// consumption equation written as the regression each constrained fit is,
// with R (test/e2e/data/make_constrained_residtests_reference.R).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/support/reffile.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

double refv(const std::string& key) {
  static const std::map<std::string, double> m =
      testsupport::readReference(kDataDir + "/constrained_residtests_reference.txt");
  return testsupport::refValue(m, key);
}

struct ConstraintCase {
  const char* name;        // the reference's key prefix
  const char* constraint;  // the statement that constrains the fit
};

TEST(ConstrainedResidTests, GodfreyAndChowTestTheConstrainedFit) {
  const ConstraintCase cases[] = {{"restrict", "restrict a1 = a2;"}, {"bound", "bounds a1 >= 0.3;"}};
  for (const ConstraintCase& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = e2e::runJson(
        "model data=data.klein;\n parms a0-a3;\n consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n " +
        std::string(c.constraint) + "\n fit consump / ols godfrey=2 chow=11 pchow=17;\nrun;\nquit;\n");
    EXPECT_EQ(r.status, 0) << r.out;
    const std::string key = c.name;
    // The fit is the constrained one.
    const auto est = e2e::estimates(r.json, "OLS");
    ASSERT_EQ(est.size(), 5u) << r.out;  // A0-A3 and the constraint's row
    if (key == "restrict") {
      EXPECT_NEAR(est.at("A1").est, refv("restrict_a1"), 1e-9);
    } else {
      EXPECT_NEAR(est.at("A3").est, refv("bound_a3"), 1e-9);
    }
    const e2e::Table g = e2e::table(r.json, "Godfrey");
    ASSERT_TRUE(g.found) << r.out;
    ASSERT_EQ(g.rows.size(), 2u);
    for (int j = 1; j <= 2; ++j) {
      const e2e::TableRow& row = g.rows[(size_t)j - 1];
      EXPECT_EQ(row.num.at("Alt"), j);
      EXPECT_NEAR(row.num.at("LM"), refv(key + "_godfrey" + std::to_string(j) + "_lm"), 1e-8) << j;
      EXPECT_NEAR(row.num.at("ProbLM"), refv(key + "_godfrey" + std::to_string(j) + "_p"), 1e-9) << j;
    }
    const e2e::Table t = e2e::table(r.json, "ChowTest");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), 2u);
    const struct {
      const char* kind;
      int breakPoint;
    } rows[] = {{"chow", 11}, {"pchow", 17}};
    for (size_t i = 0; i < 2; ++i) {
      const e2e::TableRow& row = t.rows[i];
      const std::string k = key + "_" + rows[i].kind + std::to_string(rows[i].breakPoint);
      EXPECT_EQ(row.num.at("BreakPoint"), rows[i].breakPoint);
      EXPECT_EQ(row.num.at("NumDF"), refv(k + "_numdf")) << k;
      EXPECT_EQ(row.num.at("DenDF"), refv(k + "_dendf")) << k;
      EXPECT_NEAR(row.num.at("FValue"), refv(k + "_f"), 1e-8 * refv(k + "_f")) << k;
      EXPECT_NEAR(row.num.at("ProbF"), refv(k + "_p"), 1e-9) << k;
    }
  }
}

// Restrictions that hold every parameter fix the residuals: the Godfrey
// regression has the lagged residuals alone, and the Chow tests, with no
// regression to split, are not computed and say so.
TEST(ConstrainedResidTests, EveryParameterHeld) {
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n parms a0-a3;\n consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      " restrict a0 = 16, a1 = 0.2, a2 = 0.1, a3 = 0.8;\n fit consump / ols godfrey=2 chow=11 pchow=17;\nrun;\nquit;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  const e2e::Table g = e2e::table(r.json, "Godfrey");
  ASSERT_TRUE(g.found) << r.out;
  ASSERT_EQ(g.rows.size(), 2u);
  for (int j = 1; j <= 2; ++j) {
    EXPECT_NEAR(g.rows[(size_t)j - 1].num.at("LM"), refv("held_godfrey" + std::to_string(j) + "_lm"), 1e-8) << j;
    EXPECT_NEAR(g.rows[(size_t)j - 1].num.at("ProbLM"), refv("held_godfrey" + std::to_string(j) + "_p"), 1e-9) << j;
  }
  EXPECT_FALSE(e2e::table(r.json, "ChowTest").found) << r.out;
  EXPECT_EQ(e2e::lines(r.out, "NOTE: The Chow tests are not computed: the constraints in force hold every parameter")
                .size(),
            1u)
      << r.out;
}

}  // namespace
