// The GOF option of FIT through the command: each equation's log-Jacobian
// sum and its normal log likelihood with and without it, against R
// (gof_reference.txt and make_gof_reference.R, whose last column is the
// log density of the dependent variable summed directly), and the
// warnings when the Jacobian term cannot be formed.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

struct RefRow {
  int n;
  double logJac, logLik, logLikJac;
};

// case -> equation -> values.
std::map<std::string, std::map<std::string, RefRow>> reference() {
  std::map<std::string, std::map<std::string, RefRow>> m;
  std::istringstream in(e2e::readFile(kDataDir + "/gof_reference.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string kase, eq;
    RefRow r{};
    if (ls >> kase >> eq >> r.n >> r.logJac >> r.logLik >> r.logLikJac) m[kase][eq] = r;
  }
  return m;
}

e2e::Result run(const std::string& program) { return e2e::runJson(program, "", "--lib d=" + kDataDir); }

void near(double got, double want, const std::string& what) {
  EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, std::fabs(want))) << what;
}

TEST(Gof, EquationLogLikelihoodsMatchTheDensitiesOfTheDependentVariables) {
  const auto ref = reference();
  const struct {
    const char* kase;
    const char* program;
  } cases[] = {
      {"linear", "model data=d.line;\n parms a b;\n y = a + b*x;\n fit y / gof;\nrun;\n"},
      // The residual is log(y) - a - b*x: the Jacobian 1/y is what makes
      // this the likelihood of y rather than of log(y).
      {"logline", "model data=d.line;\n endogenous y;\n parms a b;\n eq.ly = log(y) - a - b*x;\n fit ly / gof;\nrun;\n"},
      {"weighted", "model data=d.linew;\n parms a b;\n y = a + b*x;\n fit y / gof;\n weight w;\nrun;\n"},
      // Two equations that miss different observations, one in log form.
      {"klein",
       "model data=data.klein;\n endogenous consump invest;\n parms c0 c1 i0 i1 i2;\n"
       " eq.lc = log(consump) - c0 - c1*wages;\n invest = i0 + i1*corpProfLag + i2*capitalLag;\n"
       " fit lc invest / gof missing=pairwise;\nrun;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kase);
    const auto& want = ref.at(c.kase);
    const e2e::Result r = run(c.program);
    EXPECT_EQ(r.status, 0) << r.out;
    const e2e::Table t = e2e::table(r.json, "GoodnessOfFit", "OLS");
    ASSERT_TRUE(t.found) << r.out;
    EXPECT_EQ(t.title, "Nonlinear OLS Goodness of Fit by Equation");
    ASSERT_EQ(t.rows.size(), want.size()) << r.out;
    for (const e2e::TableRow& row : t.rows) {
      const std::string eq = row.text.at("Equation");
      SCOPED_TRACE(eq);
      ASSERT_TRUE(want.count(eq)) << r.out;
      const RefRow& w = want.at(eq);
      EXPECT_EQ(row.num.at("NObs"), w.n);
      EXPECT_EQ(row.num.at("NJacobian"), w.n);
      near(row.num.at("LogJacobianSum"), w.logJac, "log-Jacobian sum");
      near(row.num.at("LogLik"), w.logLik, "log likelihood");
      near(row.num.at("LogLikJacobian"), w.logLikJac, "log likelihood with the Jacobian");
    }
    // The listing carries the same table.
    EXPECT_NE(r.out.find("Log Likelihood with Jacobian"), std::string::npos);
  }
}

// FIML of one equation maximises the likelihood of y, Jacobian included:
// the table's value with the Jacobian is the FIML log likelihood, and FIML's
// own derivatives serve the table.
TEST(Gof, UnderFimlTheJacobianTermGivesTheFimlLikelihood) {
  const RefRow want = reference().at("logline").at("LY");
  const e2e::Result r = run(
      "model data=d.line;\n endogenous y;\n parms a b;\n eq.ly = log(y) - a - b*x;\n"
      " fit ly / fiml gof vardef=n converge=1e-10;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  const e2e::Table t = e2e::table(r.json, "GoodnessOfFit", "FIML");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 1u);
  near(t.rows[0].num.at("LogJacobianSum"), want.logJac, "log-Jacobian sum");
  near(t.rows[0].num.at("LogLikJacobian"), want.logLikJac, "log likelihood with the Jacobian");
  EXPECT_NE(r.out.find("Log Likelihood     -20.4941"), std::string::npos) << r.out;
}

// A Jacobian that is 0 at an observation (1930 below) has no finite log,
// and one that is missing (the derivative of sqrt at 0, at y = 3.9 below)
// leaves the sum short of the equation's observations: each is said with
// a warning, and what needs the term is missing, not shown as a number.
TEST(Gof, AJacobianTermThatCannotBeFormedIsAWarning) {
  const struct {
    const char* program;
    const char* warning;
    int nobs, nJac;
    bool sumFinite;
  } cases[] = {
      {"model data=data.klein;\n parms a0 a1;\n s = (year = 1930);\n"
       " consump = a0 + a1*govExp + (consump - 1)*s;\n fit consump / gof;\nrun;\n",
       "WARNING: The derivative of the equation CONSUMP with respect to CONSUMP is 0 at 1 observations: its "
       "log-Jacobian sum is not finite.",
       22, 22, false},
      {"model data=d.line;\n parms a b;\n y = a + b*x + 1e-9*sqrt(y - 3.9);\n fit y / gof;\nrun;\n",
       "WARNING: The derivative of the equation Y with respect to Y is missing at 1 of its 9 observations: its log "
       "likelihood with the Jacobian is not computed.",
       9, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const e2e::Result r = run(c.program);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.warning), std::string::npos) << r.out;
    const e2e::Table t = e2e::table(r.json, "GoodnessOfFit", "OLS");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].num.at("NObs"), c.nobs);
    EXPECT_EQ(t.rows[0].num.at("NJacobian"), c.nJac);
    EXPECT_EQ(std::isfinite(t.rows[0].num.at("LogJacobianSum")), c.sumFinite);
    EXPECT_TRUE(std::isnan(t.rows[0].num.at("LogLikJacobian")));
    EXPECT_TRUE(std::isfinite(t.rows[0].num.at("LogLik")));
  }
}

// Without one endogenous variable per equation there is no Jacobian to
// take: a warning says so, and the fit stands without the table.
TEST(Gof, WithoutAVariableOfItsOwnTheStatisticsAreNotComputed) {
  const struct {
    const char* program;
    const char* message;
  } cases[] = {
      // Nothing declared endogenous: the data variables of a general-form
      // equation are not endogenous.
      {"model data=d.line;\n parms a b;\n eq.ly = log(y) - a - b*x;\n fit ly / gof;\nrun;\n",
       "WARNING: The GOF statistics are not computed: 0 endogenous variables were found for 1 equations"},
      // Two declared endogenous variables in one equation.
      {"model data=data.klein;\n endogenous consump invest;\n parms a b;\n eq.one = consump - a*invest - b;\n"
       " fit one / gof;\nrun;\n",
       "WARNING: The GOF statistics are not computed: 2 endogenous variables were found for 1 equations"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    const e2e::Result r = run(c.program);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(e2e::table(r.json, "GoodnessOfFit").found) << r.out;
    EXPECT_TRUE(e2e::table(r.json, "ParameterEstimates").found) << r.out;
  }
}

// With variance equations or a t error model the residual sums are of
// scaled residuals: the normal log likelihoods would be wrong, so they are
// left out with a note, while the log-Jacobian sum stands.
TEST(Gof, NoNormalLikelihoodForScaledResiduals) {
  const char* programs[] = {
      "model data=d.line;\n parms a b s2 1;\n y = a + b*x;\n h.y = s2;\n errormodel y ~ t(h.y, 5);\n"
      " fit y / gof;\nrun;\n",
      "model data=d.line;\n parms a b s2 1;\n y = a + b*x;\n h.y = s2*x;\n fit y / gof;\nrun;\n",
  };
  for (const char* p : programs) {
    SCOPED_TRACE(p);
    const e2e::Result r = run(p);
    EXPECT_NE(r.out.find("NOTE: The log likelihoods of the GOF table are those of normal errors"), std::string::npos)
        << r.out;
    const e2e::Table t = e2e::table(r.json, "GoodnessOfFit");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].num.at("LogJacobianSum"), 0);
    EXPECT_TRUE(std::isnan(t.rows[0].num.at("LogLik")));
    EXPECT_TRUE(std::isnan(t.rows[0].num.at("LogLikJacobian")));
  }
}

TEST(Gof, NoTableWithoutTheOption) {
  const e2e::Result r = run("model data=d.line;\n parms a b;\n y = a + b*x;\n fit y;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::table(r.json, "ParameterEstimates").found) << r.out;
  EXPECT_FALSE(e2e::table(r.json, "GoodnessOfFit").found) << r.out;
}

}  // namespace
