// Linear dependencies and short rank through the command: a parameter the
// data cannot tell from another, an equation with too few instruments of
// its own, a singular S, a moment covariance of short rank and instruments
// that depend on the others. Each is said in the log and the exit status,
// and the results do not present what was not estimated as estimated.
// The collinear regression is checked against the fixture's script.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

std::map<std::string, double> reference() {
  std::map<std::string, double> m;
  std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/dependency_reference.txt"));
  std::string n;
  double v;
  while (in >> n >> v) m[n] = v;
  return m;
}

const e2e::TableRow* rowOf(const e2e::Table& t, const std::string& column, const std::string& value) {
  for (const e2e::TableRow& r : t.rows) {
    auto it = r.text.find(column);
    if (it != r.text.end() && it->second == value) return &r;
  }
  return nullptr;
}

int convStatus(const std::string& json, int index) {
  const e2e::Table t = e2e::table(json, "ConvergenceStatus", "", index);
  return t.found && !t.rows.empty() ? (int)t.rows[0].num.at("Status") : -1;
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

const char* kKleinSystem =
    "model data=data.klein;\n"
    "   exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
    "   parms a0-a3 b0-b3 c0-c3;\n"
    "   consump  = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
    "   invest   = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
    "   privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;\n"
    "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n";

// x2 = 2 * gnp: the later parameter of the pair is dependent. It keeps its
// start value, has no standard error, t value or df, takes no degree of
// freedom from the equation, and the others' standard errors are those of
// the regression without x2 (R lm, which drops the aliased coefficient).
TEST(Dependency, CollinearRegressorIsMarkedAndTakesNoDegreeOfFreedom) {
  const auto ref = reference();
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n"
      "   parms c0 c1 c2;\n"
      "   x2 = 2*gnp;\n"
      "   consump = c0 + c1*gnp + c2*x2;\n"
      "   fit consump;\n"
      "run;\nquit;\n");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::vector<std::string> warnings = e2e::lines(r.out, "WARNING:");
  ASSERT_EQ(warnings.size(), 1u) << r.out;
  EXPECT_TRUE(has(warnings[0], "C2 is linearly dependent on C1 in the OLS estimation")) << warnings[0];
  EXPECT_TRUE(has(warnings[0], "keeps the value 0.0001")) << warnings[0];
  EXPECT_EQ(convStatus(r.json, 0), 2) << "converged with warnings";

  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
  ASSERT_TRUE(pe.found) << r.out;
  const e2e::TableRow* c0 = rowOf(pe, "Parameter", "C0");
  const e2e::TableRow* c1 = rowOf(pe, "Parameter", "C1");
  const e2e::TableRow* c2 = rowOf(pe, "Parameter", "C2");
  ASSERT_TRUE(c0 && c1 && c2);
  EXPECT_NEAR(c0->num.at("Estimate"), ref.at("C0"), 1e-9 * std::fabs(ref.at("C0")));
  EXPECT_EQ(c2->num.at("Estimate"), 0.0001);
  EXPECT_NEAR(c1->num.at("Estimate") + 2 * c2->num.at("Estimate"), ref.at("SLOPE"), 1e-9 * ref.at("SLOPE"));
  EXPECT_NEAR(c0->num.at("StdErr"), ref.at("SE_C0"), 1e-8 * ref.at("SE_C0"));
  EXPECT_NEAR(c1->num.at("StdErr"), ref.at("SE_C1"), 1e-8 * ref.at("SE_C1"));
  EXPECT_EQ(c0->num.at("DF"), ref.at("DF"));
  EXPECT_TRUE(std::isnan(c2->num.at("StdErr")));
  EXPECT_TRUE(std::isnan(c2->num.at("tValue")));
  EXPECT_TRUE(std::isnan(c2->num.at("Probt")));
  EXPECT_EQ(c2->num.at("DF"), 0);
  ASSERT_EQ(pe.footnotes.size(), 1u);
  EXPECT_TRUE(has(pe.footnotes[0], "linearly dependent")) << pe.footnotes[0];

  const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS");
  ASSERT_TRUE(rs.found && rs.rows.size() == 1);
  EXPECT_EQ(rs.rows[0].num.at("ModelDF"), 2);
  EXPECT_EQ(rs.rows[0].num.at("ErrorDF"), ref.at("DF"));
  EXPECT_NEAR(rs.rows[0].num.at("MS"), ref.at("SSE") / ref.at("DF"), 1e-9 * ref.at("SSE"));
}

// An equation whose own instrument list is shorter than its parameters is
// under-identified: a warning names it, and the parameters the instruments
// cannot reach are marked dependent. The equation with the common list is
// not touched.
TEST(Dependency, EquationWithTooFewInstrumentsOfItsOwnIsReported) {
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n"
      "   parms a0-a3 b0-b3;\n"
      "   consump  = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   invest   = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
      "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag\n"
      "      (invest, corpProfLag capitalLag);\n"
      "   fit consump invest / 2sls;\n"
      "run;\nquit;\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "WARNING: The equation INVEST has 2 instruments of its own, fewer than its 4 parameters"))
      << r.out;
  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "2SLS");
  ASSERT_TRUE(pe.found) << r.out;
  int dependent = 0;
  for (const e2e::TableRow& row : pe.rows) {
    const std::string name = row.text.at("Parameter");
    const bool isDep = std::isnan(row.num.at("StdErr"));
    if (name[0] == 'A') {
      EXPECT_FALSE(isDep) << name;
    }
    if (isDep) {
      ++dependent;
      EXPECT_EQ(row.num.at("DF"), 0) << name;
      EXPECT_TRUE(has(r.out, "WARNING: The parameter " + name + " is linearly dependent")) << name;
    }
  }
  EXPECT_EQ(dependent, 2) << "two of INVEST's four parameters are not identified by two instruments";
}

// Two equations with the same residuals give a singular S: SUR notes the
// singular row with the equation's name, warns, and its convergence status
// says so.
TEST(Dependency, SingularSIsNotedAndWarned) {
  const e2e::Result r = e2e::runJson(
      "model data=data.klein;\n"
      "   parms a0 a1 b0 b1;\n"
      "   eq.e1 = consump - (a0 + a1*gnp);\n"
      "   eq.e2 = consump - (b0 + b1*gnp);\n"
      "   fit e1 e2 / sur;\n"
      "run;\nquit;\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "NOTE: 1 rows of the residual covariance matrix are singular: EQ.E2.")) << r.out;
  EXPECT_TRUE(has(r.out, "WARNING: The residual covariance matrix S that weights the SUR estimation is singular"))
      << r.out;
  // OLS (the first stage) and then SUR: the second is SUR's.
  EXPECT_EQ(convStatus(r.json, 1), 2) << r.out;
}

// Klein's system by GMM: 3 x 8 = 24 moments from 21 observations, so the
// moment covariance has rank 21. A warning says so and no test of the
// moment conditions is printed from the generalized inverse.
// The same short rank from too few observations (5) for 11 instruments:
// the dependent instruments are noted too.
TEST(Dependency, ShortRankMomentCovarianceWarnsAndDropsTheMomentTest) {
  struct Case {
    std::string program;
    const char* warning;
    int instrumentNotes;
  } cases[] = {
      {std::string(kKleinSystem) + "   fit consump invest privWage / gmm;\nrun;\nquit;\n",
       "WARNING: The covariance of the 24 moment conditions of the GMM estimation has rank 21", 0},
      {"model data=data.klein;\n"
       "   parms a0-a1;\n"
       "   consump = a0 + a1*wages;\n"
       "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag gnp invest privWage;\n"
       "   range year = 1925 to 1929;\n"
       "   fit consump / gmm;\n"
       "run;\nquit;\n",
       "WARNING: The covariance of the 11 moment conditions of the GMM estimation has rank 5", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    const e2e::Result r = e2e::runJson(c.program);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(has(r.out, c.warning)) << r.out;
    EXPECT_TRUE(e2e::table(r.json, "ParameterEstimates", "GMM").found) << r.out;
    EXPECT_FALSE(e2e::table(r.json, "GMMTestStats").found) << "no moment test from a short-rank weight";
    EXPECT_EQ((int)e2e::lines(r.out, "NOTE: The instrument").size(), c.instrumentNotes) << r.out;
  }
}

// An instrument that is a combination of others is noted on every
// instrumental fit (not only when the cross-products are printed); the
// estimates are those without it.
TEST(Dependency, DependentInstrumentIsNotedOnEveryFit) {
  const std::string head =
      "model data=data.klein;\n"
      "   parms a0-a3;\n"
      "   z2 = 2*govExp + taxes;\n"
      "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n";
  const std::string tail = "   fit consump / 2sls;\nrun;\nquit;\n";
  const e2e::Result with = e2e::runJson(
      head + "   instruments govExp taxes z2 govWage trend capitalLag corpProfLag gnpLag;\n" + tail);
  const e2e::Result without =
      e2e::runJson(head + "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n" + tail);
  EXPECT_EQ(without.status, 0) << without.out;
  EXPECT_EQ(with.status, 1) << with.out;
  EXPECT_EQ(e2e::lines(with.out, "NOTE: The instrument Z2 is linearly dependent on the other instruments.").size(),
            1u)
      << with.out;
  EXPECT_TRUE(has(with.out, "WARNING: 1 of the 9 instruments of the 2SLS estimation are linearly dependent"))
      << with.out;
  const e2e::Table a = e2e::table(with.json, "ParameterEstimates", "2SLS");
  const e2e::Table b = e2e::table(without.json, "ParameterEstimates", "2SLS");
  ASSERT_TRUE(a.found && b.found && a.rows.size() == b.rows.size());
  for (size_t i = 0; i < a.rows.size(); ++i) {
    EXPECT_NEAR(a.rows[i].num.at("Estimate"), b.rows[i].num.at("Estimate"), 1e-8 * std::fabs(b.rows[i].num.at("Estimate")));
    EXPECT_NEAR(a.rows[i].num.at("StdErr"), b.rows[i].num.at("StdErr"), 1e-8 * b.rows[i].num.at("StdErr"));
  }
}

// GMM weighted from VDATA= runs no first stage; its first-stage R-squares
// (FSRSQ, also asked for by PRINTALL) come from its own instrument sums and
// equal those of lm (the FSRSQ fixture).
TEST(Dependency, GmmFromVdataGivesFirstStageRSquares) {
  const std::string dir =
      e2e::tempLib({{"v", e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/gmm_vdata.csv")}});
  std::map<std::string, double> want;
  {
    std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/fsrsq_reference.txt"));
    std::string n;
    double v;
    while (in >> n >> v) want[n] = v;
  }
  for (const char* option : {"fsrsq", "printall"}) {
    SCOPED_TRACE(option);
    const e2e::Result r = e2e::runJson(
        "model data=data.klein;\n"
        "   exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
        "   parms a0-a3;\n"
        "   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
        "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
        "   fit consump / gmm kernel=(bart,2,0) vardef=n vdata=t.v " +
            std::string(option) + ";\nrun;\nquit;\n",
        "", "--lib t=" + dir);
    ASSERT_GE(r.status, 0) << r.out;
    EXPECT_LE(r.status, 1) << r.out;
    const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "GMM");
    ASSERT_TRUE(pe.found) << r.out;
    for (const char* name : {"A0", "A1", "A2", "A3"}) {
      const e2e::TableRow* row = rowOf(pe, "Parameter", name);
      ASSERT_TRUE(row) << name;
      EXPECT_NEAR(row->num.at("FsRSq"), want.at(name), 1e-9) << name;
    }
  }
}

}  // namespace

namespace {

// With BY groups each dependency warning names the group it is about: the
// same collinear regressor in two groups gives two warnings, one per group.
TEST(Dependency, WarningsNameTheirByGroup) {
  const std::string lib = e2e::tempLib(
      {{"grp", "g,x,y\n1,1,1.2\n1,2,1.9\n1,3,3.2\n1,4,3.8\n2,1,2.1\n2,2,4.2\n2,3,5.8\n2,4,8.1\n"}});
  const e2e::Result r = e2e::run("model data=d.grp;\n   parms a b c;\n   x2 = 2*x;\n   y = a + b*x + c*x2;\n"
                                 "   by g;\n   fit y;\nrun;\n",
                                 "", "--lib d=" + lib);
  EXPECT_EQ(r.status, 1) << r.out;
  const std::vector<std::string> warnings = e2e::lines(r.out, "WARNING:");
  ASSERT_EQ(warnings.size(), 2u) << r.out;
  for (int g = 1; g <= 2; ++g)
    EXPECT_NE(warnings[(size_t)g - 1].find("C is linearly dependent on B in the OLS estimation of BY group " +
                                           std::to_string(g) + ":"),
              std::string::npos)
        << warnings[(size_t)g - 1];
}

}  // namespace
