// Errors that must stop a FIT before it shows estimates, through the
// command: data sets of a statement that cannot be opened, a parameter
// that a data column would replace, and CHOW= and PCHOW= break points that
// are not observation numbers of the fit.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

e2e::Result runLine(const std::string& parms, const std::string& equation, const std::string& fit,
                    const std::string& data = "d.line") {
  return e2e::runJson("model data=" + data + ";\n parms " + parms + ";\n " + equation + ";\n fit y" + fit +
                          ";\nrun;\nquit;\n",
                      "", "--lib d=" + kDataDir);
}

bool fitted(const e2e::Result& r) { return e2e::table(r.json, "ParameterEstimates").found; }

TEST(StepErrors, DataSetsThatCannotBeOpenedStopTheStep) {
  const struct {
    const char* data;
    const char* fit;
    const char* message;
  } cases[] = {
      {"d.line", " / out='../x'", "ERROR: The data set name ../X is not valid"},
      {"d.line", " / out=nolib.x", "ERROR: The library NOLIB is not assigned."},
      {"d.line", " / outest=nolib.e", "ERROR: The library NOLIB is not assigned."},
      {"d.nosuch", "", "ERROR: Data set D.NOSUCH does not exist."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.data) + c.fit);
    const e2e::Result r = runLine("a b", "y = a + b*x", c.fit, c.data);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ERROR: The MODEL step was not run because of the errors above."), std::string::npos) << r.out;
    EXPECT_FALSE(fitted(r)) << r.out;
    // The name is quoted whole, never as what follows its first dot.
    EXPECT_EQ(r.out.find("'./X'"), std::string::npos) << r.out;
  }
}

TEST(StepErrors, ParameterNamedLikeADataColumnIsRefused) {
  // X is a column of the data set: as a parameter it would be replaced by
  // the data at every observation.
  const e2e::Result r = runLine("a x", "y = a + x", "");
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR: The parameter X has the name of a column of the data set D.LINE"), std::string::npos)
      << r.out;
  EXPECT_FALSE(fitted(r)) << r.out;
  // The same model with the parameter renamed fits.
  const e2e::Result ok = runLine("a c", "y = a + c*x", "");
  EXPECT_EQ(ok.status, 0) << ok.out;
  EXPECT_TRUE(fitted(ok));
}

TEST(StepErrors, BreakPointsThatAreNotObservationNumbersStopTheStep) {
  const struct {
    const char* options;
    const char* message;
  } cases[] = {
      {"chow=1e308", "ERROR: The CHOW= break point 1e+308 is not an observation number"},
      {"pchow=-2147483649", "ERROR: The PCHOW= break point -2147483649 is not an observation number"},
      {"chow=2147483648", "ERROR: The CHOW= break point 2147483648 is not an observation number"},
      {"chow=(6 2.5)", "ERROR: The CHOW= break point 2.5 is not an observation number"},
      {"pchow=0", "ERROR: The PCHOW= break point 0 is not an observation number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = runLine("a b", "y = a + b*x", std::string(" / ") + c.options);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(fitted(r)) << r.out;
  }
}

// Whether a point lies within the data is known once the fit has run: a
// point outside 2 to the last observation is an error of its option and
// makes no row; the others are tested.
TEST(StepErrors, BreakPointsOutsideTheObservationsAreErrors) {
  const e2e::Result r = runLine("a b", "y = a + b*x", " / chow=(1 6 11) pchow=(8 12)");
  EXPECT_EQ(r.status, 2) << r.out;
  for (const char* m : {"ERROR: The CHOW= break point 1 is not within the observations of the fit: a break point "
                        "lies from 2 to 10.",
                        "ERROR: The CHOW= break point 11 is not within",
                        "ERROR: The PCHOW= break point 12 is not within"})
    EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
  const e2e::Table t = e2e::table(r.json, "ChowTest");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0].num.at("BreakPoint"), 6);
  EXPECT_EQ(t.rows[1].num.at("BreakPoint"), 8);
  EXPECT_GT(t.rows[0].num.at("FValue"), 0.0);
  EXPECT_GT(t.rows[1].num.at("FValue"), 0.0);
}

// GOF is computed, not ignored: its table agrees with the residual summary
// of the same fit (the normal log likelihood from SSE and n; the Jacobian
// of y = a + b*x is 1, so both likelihoods are equal).
TEST(StepErrors, GofIsNotIgnoredInSilence) {
  const e2e::Result r = runLine("a b", "y = a + b*x", " / gof");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_TRUE(fitted(r));
  const e2e::Table sum = e2e::table(r.json, "ResidSummary");
  const e2e::Table gof = e2e::table(r.json, "GoodnessOfFit");
  ASSERT_TRUE(sum.found && gof.found) << r.out;
  ASSERT_EQ(gof.rows.size(), 1u);
  const double sse = sum.rows[0].num.at("SS"), n = gof.rows[0].num.at("NObs");
  EXPECT_EQ(n, 10);
  const double logLik = -n / 2 * (std::log(2 * M_PI) + std::log(sse / n) + 1);
  EXPECT_NEAR(gof.rows[0].num.at("LogLik"), logLik, 1e-9 * std::fabs(logLik));
  EXPECT_EQ(gof.rows[0].num.at("LogJacobianSum"), 0);
  EXPECT_EQ(gof.rows[0].num.at("LogLikJacobian"), gof.rows[0].num.at("LogLik"));
}

class ChowExactFit : public e2e::TempDirTest {};

// An exact fit has nothing to test: said with a warning, not left out.
TEST_F(ChowExactFit, IsAWarningForBothForms) {
  {
    std::ofstream out(root_ / "lib" / "exact.csv");
    out << "x,y\n";
    for (int t = 1; t <= 10; ++t) out << t << "," << 1 + 2 * t << "\n";
  }
  for (const char* options : {"chow=5", "pchow=5"}) {
    SCOPED_TRACE(options);
    const e2e::Result r = e2e::runJson("model data=e.exact;\n parms a b;\n y = a + b*x;\n fit y / " +
                                           std::string(options) + ";\nrun;\nquit;\n",
                                       "", "--lib e=" + (root_ / "lib").string());
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("WARNING: The Chow tests are not computed: the fit is exact"), std::string::npos) << r.out;
    EXPECT_FALSE(e2e::table(r.json, "ChowTest").found);
  }
}

}  // namespace
