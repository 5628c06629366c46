// What a fit says when something goes wrong, through the command: an
// equation fitted exactly (zero residual variance) in the final covariance,
// a method that did not converge under ITPRINT (its cross-products and
// their inverse), a program that fails at every observation (how often,
// that it failed at the start values, and its error list), a value too
// large to be used under ITPRINT, a character column in SDATA=, and
// PRINTALL showing the OLS that runs only as SUR's first stage. Numbers are
// checked against R (exactfit_reference.txt, fit_reference.txt and the
// scripts beside them) or computed here from the data.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// "name estimate stderr" lines (the first word may be a case: see caseRef).
std::map<std::string, e2e::Estimate> exactfitRef() {
  std::map<std::string, e2e::Estimate> m;
  std::istringstream in(readFile(kData + "/exactfit_reference.txt"));
  std::string name;
  double est, se;
  while (in >> name >> est >> se) m[name] = {est, se};
  return m;
}

// The rows of one case of fit_reference.txt: parameter -> estimate, stderr.
std::map<std::string, e2e::Estimate> caseRef(const std::string& which) {
  std::map<std::string, e2e::Estimate> m;
  std::istringstream in(readFile(kData + "/fit_reference.txt"));
  std::string c, name;
  double est, se;
  while (in >> c >> name >> est >> se)
    if (c == which) m[name] = {est, se};
  return m;
}

bool has(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

void expectClose(double got, double want, double rel, const std::string& what) {
  EXPECT_NEAR(got, want, rel * std::fabs(want)) << what;
}

const std::string kExactLib = "--lib n=" + kData;

TEST(FailReports, AnExactlyFittedEquationIsSaidAtTheFinalCovariance) {
  const auto ref = exactfitRef();
  const e2e::Result r = e2e::runJson(
      "model data=n.exactfit;\n parms a b c d;\n y1 = a + b*x;\n y2 = c + d*x;\n fit y1 y2;\nrun;\n", "", kExactLib);
  // The residual variance of the exactly fitted equation is at the
  // arithmetic's rounding level, positive: it is inverted relative to its
  // own scale, so the equation keeps standard errors of that level (as a
  // regression of the other tools does) and nothing is singular.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(has(r.out, "singular: RESID.Y2")) << r.out;
  const auto est = e2e::estimates(r.json, "OLS");
  ASSERT_EQ(est.size(), 4u) << r.out;
  // The other equation's results are those of its own regression.
  for (const char* p : {"A", "B"}) {
    expectClose(est.at(p).est, ref.at(p).est, 1e-10, p);
    expectClose(est.at(p).se, ref.at(p).se, 1e-10, p);
  }
  expectClose(est.at("C").est, ref.at("C").est, 1e-12, "C");
  expectClose(est.at("D").est, ref.at("D").est, 1e-12, "D");
  for (const char* p : {"C", "D"}) EXPECT_LT(std::fabs(est.at(p).se), 1e-12 * std::fabs(est.at(p).est)) << p;
}

// The cross-products of the derivatives of employed = a * gnp ** b at
// (a, b), summed over Longley's data.
std::vector<double> longleyXpx(double a, double b) {
  const e2e::Csv d = e2e::readCsv(std::string(TVX_DATA_DIR) + "/longley.csv");
  std::vector<double> m(4, 0.0);
  for (size_t i = 0; i < d.rows.size(); ++i) {
    const double g = d.num(i, "gnp");
    const double da = std::pow(g, b), db = a * std::pow(g, b) * std::log(g);
    m[0] += da * da;
    m[1] += da * db;
    m[3] += db * db;
  }
  m[2] = m[1];
  return m;
}

TEST(FailReports, AMethodThatDidNotConvergeShowsItsCrossProductsWhenAsked) {
  const std::string prog =
      "model data=data.longley;\n parms a 1 b 0.5;\n employed = a * gnp ** b;\n fit employed / maxiter=1";
  const struct {
    const char* options;
    bool shown;
  } cases[] = {{"", false}, {" itprint", true}, {" printall", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::runJson(prog + c.options + ";\nrun;\n");
    EXPECT_EQ(r.status, 1) << r.out;
    const e2e::Json xpx = e2e::objectsNamed(r.json, "XPXMat"), inv = e2e::objectsNamed(r.json, "InvXPXMat");
    if (!c.shown) {
      EXPECT_TRUE(xpx.empty() && inv.empty()) << r.out;
      continue;
    }
    ASSERT_EQ(xpx.size(), 1u) << r.out;
    ASSERT_EQ(inv.size(), 1u) << r.out;
    // At the values where the iterations stopped, as the table shows them.
    const auto est = e2e::estimates(r.json, "OLS");
    const std::vector<double> want = longleyXpx(est.at("A").est, est.at("B").est);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        expectClose(xpx[0][i][j].get<double>(), want[(size_t)(2 * i + j)], 1e-9, "XPX");
        double s = 0;
        for (int k = 0; k < 2; ++k) s += inv[0][i][k].get<double>() * want[(size_t)(2 * k + j)];
        EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-8) << "InvXPX times XPX at " << i << "," << j;
      }
    EXPECT_TRUE(has(r.out, "Cross-products of the derivatives at the last iteration")) << r.out;
  }
}

TEST(FailReports, AProgramFailingAtEveryObservationListsItsErrors) {
  const e2e::Result r = e2e::run(
      "model data=n.exactfit;\n parms a b;\n y1 = a + b*log(x - 100);\n fit y1;\nrun;\n", "", kExactLib);
  EXPECT_EQ(r.status, 2) << r.out;
  const size_t failed = r.out.find("NOTE: The model program failed 11 times on 11 observations.");
  const size_t atStart = r.out.find("NOTE: The model program failed at the start values.");
  const size_t none = r.out.find("NOTE: No observation could be used; the errors of the model program follow.");
  ASSERT_NE(failed, std::string::npos) << r.out;
  ASSERT_NE(atStart, std::string::npos) << r.out;
  ASSERT_NE(none, std::string::npos) << r.out;
  // The list the last note promises follows it: the program's state with
  // its error count and the values at the last observation.
  const size_t dump = r.out.find("11 program errors", none);
  ASSERT_NE(dump, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("_OBS_=11", dump), std::string::npos) << r.out;
  EXPECT_LT(failed, atStart);
}

TEST(FailReports, AValueTooLargeToBeUsedIsNotedUnderItprint) {
  const auto ref = exactfitRef();
  // exactfit.csv and one more row whose x no product can hold.
  const std::string dir = e2e::tempLib({{"big", readFile(kData + "/exactfit.csv") + "1e150,1,5\n"}});
  for (const bool itprint : {false, true}) {
    SCOPED_TRACE(itprint);
    const e2e::Result r = e2e::runJson(std::string("model data=n.big;\n parms a b;\n y1 = a + b*x;\n fit y1") +
                                           (itprint ? " / itprint" : "") + ";\nrun;\n",
                                       "", "--lib n=" + dir);
    ASSERT_LE(r.status, 1) << r.out;
    EXPECT_EQ(has(r.out, "Observation 12 at iteration 0: the value 1e+146 of RESID.Y1 is too large to be used."), itprint)
        << r.out;
    EXPECT_TRUE(has(r.out, "OLS did not use 1 of the 12 observations")) << r.out;
    // The fit is that of the other eleven rows.
    const auto est = e2e::estimates(r.json, "OLS");
    expectClose(est.at("A").est, ref.at("A").est, 1e-10, "A");
    expectClose(est.at("B").est, ref.at("B").est, 1e-10, "B");
  }
}

TEST(FailReports, ACharacterColumnOfSdataIsSkippedAndTheStepGoesOn) {
  const auto ref = exactfitRef();
  const std::string dir = e2e::tempLib({{"ex", readFile(kData + "/exactfit.csv")},
                                        {"sd", "_NAME_,Y1,Y2\nY1,4,a\nY2,0,b\n"}});
  const e2e::Result r = e2e::runJson(
      "model data=d.ex;\n parms a b c d;\n y1 = a + b*x;\n y2 = c + d*x + 0.01*x*x;\n"
      " fit y1 y2 / sur sdata=d.sd outest=d.oe;\nrun;\n",
      "", "--lib d=" + dir);
  // A warning, not an error: the outputs of the step are written.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.out, "WARNING: The variable Y2 of the SDATA= data set D.SD is not numeric.")) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const e2e::Csv oe = e2e::readCsv(dir + "/OE.csv");
  ASSERT_EQ(oe.rows.size(), 1u) << r.out;
  // S is diagonal (4 for Y1, the identity's 1 for Y2): SUR is OLS equation
  // by equation.
  const auto est = e2e::estimates(r.json, "SUR");
  expectClose(est.at("A").est, ref.at("A").est, 1e-10, "A");
  expectClose(est.at("B").est, ref.at("B").est, 1e-10, "B");
  expectClose(oe.num(0, "A"), ref.at("A").est, 1e-10, "OUTEST A");
}

TEST(FailReports, PrintallShowsTheOlsThatOnlyStartsSur) {
  const std::string dir = e2e::tempLib({});
  const auto ols = caseRef("OLS"), sur = caseRef("SUR");
  for (const bool all : {false, true}) {
    SCOPED_TRACE(all);
    const e2e::Result r = e2e::runJson(
        e2e::kleinWith(std::string("sur outest=d.oe") + (all ? " printall" : "")), "", "--lib d=" + dir);
    ASSERT_LE(r.status, 1) << r.out;
    const auto first = e2e::estimates(r.json, "OLS");
    if (all) {
      ASSERT_EQ(first.size(), 12u) << r.out;
      for (const auto& [p, want] : ols) {
        expectClose(first.at(p).est, want.est, 1e-9, "OLS " + p);
        expectClose(first.at(p).se, want.se, 1e-9, "OLS " + p);
      }
    } else {
      EXPECT_TRUE(first.empty()) << r.out;
    }
    const auto second = e2e::estimates(r.json, "SUR");
    ASSERT_EQ(second.size(), 12u) << r.out;
    for (const auto& [p, want] : sur) expectClose(second.at(p).est, want.est, 1e-9, "SUR " + p);
    // Only the method asked for writes its rows.
    const e2e::Csv oe = e2e::readCsv(dir + "/OE.csv");
    ASSERT_EQ(oe.rows.size(), 1u) << r.out;
    EXPECT_EQ(oe.text(0, "_TYPE_"), "SUR");
  }
}

}  // namespace
