// What each estimation method adds to its output through the command: its
// tables in a group named after the method, the warnings of a DW= order
// beyond the data and of GMM without its 2SLS start, the START= grid point
// by point, the residual covariance of the iterations under ITALL, its
// determinant and inverse under COVS with PRINTALL.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

// Klein's model I, without and with its instruments.
const std::string kKleinEq =
    "model data=data.klein;\n"
    "   exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
    "   parms a0-a3 b0-b3 c0-c3;\n"
    "   consump  = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
    "   invest   = b0 + b1*corpProf + b2*corpProfLag + b3*capitalLag;\n"
    "   privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;\n";
const std::string kKlein = kKleinEq + "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n";


// The output objects of a run.
std::vector<e2e::Json> objects(const std::string& json) {
  std::vector<e2e::Json> v;
  const e2e::Json doc = e2e::parseJson(json);
  if (doc.is_discarded() || !doc.contains("objects")) return v;
  for (const auto& o : doc["objects"]) v.push_back(o);
  return v;
}

// A matrix object's values, row by row.
std::vector<std::vector<double>> matrixOf(const e2e::Json& o) {
  std::vector<std::vector<double>> m;
  for (const auto& row : o["values"]) {
    m.emplace_back();
    for (const auto& v : row) m.back().push_back(v.is_null() ? NAN : v.get<double>());
  }
  return m;
}

// Each method's tables are in a group of its own, named after the method
// with a leading digit spelt out, so that --json tells two methods'
// tables of the same name apart; the group's title names the method.
TEST(MethodOutputs, EachMethodsTablesAreInAGroupNamedAfterIt) {
  const e2e::Result r = e2e::runJson(kKlein + "   fit consump invest privWage / ols 2sls 3sls;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::map<std::string, std::string> groupOf = {{"OLS", "OLS"}, {"2SLS", "TwoSLS"}, {"3SLS", "ThreeSLS"}};
  std::map<std::string, std::string> titles;
  std::vector<std::string> seen;
  for (const e2e::Json& o : objects(r.json)) {
    if (o.value("kind", "") == "group") titles[o.value("name", "")] = o.value("title", "");
    if (o.value("name", "") != "ParameterEstimates") continue;
    const std::string method = e2e::dynamicText(o, "Esttype");
    ASSERT_TRUE(groupOf.count(method)) << method;
    ASSERT_FALSE(o["groups"].empty()) << method;
    EXPECT_EQ(o["groups"].back().get<std::string>(), groupOf.at(method)) << method;
    seen.push_back(method);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"OLS", "2SLS", "3SLS"})) << r.out;
  EXPECT_EQ(titles["OLS"], "The OLS Method");
  EXPECT_EQ(titles["TwoSLS"], "The 2SLS Method");
  EXPECT_EQ(titles["ThreeSLS"], "The 3SLS Method");
  // The first stage that 3SLS runs on its own is not shown: no group.
  const e2e::Result alone = e2e::runJson(kKlein + "   fit consump invest privWage / 3sls;\nrun;\nquit;\n");
  std::vector<std::string> groups;
  for (const e2e::Json& o : objects(alone.json))
    if (o.value("kind", "") == "group") {
      const std::string name = o.value("name", "");
      if (name == "OLS" || name == "TwoSLS" || name == "ThreeSLS") groups.push_back(name);
    }
  EXPECT_EQ(groups, (std::vector<std::string>{"ThreeSLS"})) << alone.out;
}

// A DW= order not below the observations used is a WARNING (the
// statistics of those orders have no pairs); an order below them is not.
TEST(MethodOutputs, ADwOrderBeyondTheObservationsIsAWarning) {
  struct Case {
    int order;
    bool warned;
  } cases[] = {{2, false}, {20, false}, {21, true}, {30, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    const e2e::Result r =
        e2e::run(kKleinEq + "   fit consump / dw=" + std::to_string(c.order) + ";\nrun;\nquit;\n");
    const std::string warning = "WARNING: The DW= order " + std::to_string(c.order) + " is not below the 21 observations used";
    EXPECT_EQ(e2e::lines(r.out, warning).size(), c.warned ? 1u : 0u) << r.out;
    EXPECT_EQ(r.status, c.warned ? 1 : 0) << r.out;
  }
}

// GMM takes its start and its first weight from 2SLS; with NO2SLS it
// starts from the values the parameters hold, and a WARNING says so (its
// weight, formed at those values, is another, and so are its estimates).
TEST(MethodOutputs, GmmWithoutItsTwoSlsStartIsAWarning) {
  const std::string fit = "   fit consump invest privWage / gmm";
  const e2e::Result with = e2e::runJson(kKlein + fit + ";\nrun;\nquit;\n");
  const e2e::Result without = e2e::runJson(kKlein + fit + " no2sls;\nrun;\nquit;\n");
  const std::string warning = "WARNING: NO2SLS: GMM starts from the values the parameters hold";
  EXPECT_TRUE(e2e::lines(with.out, warning).empty()) << with.out;
  EXPECT_EQ(e2e::lines(without.out, warning).size(), 1u) << without.out;
  EXPECT_EQ(e2e::estimates(without.json, "GMM").size(), 12u) << without.out;
  EXPECT_EQ(e2e::esttypes(without.json, "ParameterEstimates"), (std::vector<std::string>{"GMM"})) << without.out;
}

// With ITDETAILS the START= grid is listed point by point under a title,
// each point with the values of its gridded parameters; DETAILS says how
// the grid is searched.
TEST(MethodOutputs, TheStartGridIsListedPointByPointWithItdetails) {
  const std::string body = " parms a b;\n employed = a + b * gnp;\n fit employed start=(b 0.01 0.02 0.05)";
  const e2e::Result quiet = e2e::run("model data=data.longley;\n" + body + ";\nrun;\nquit;\n");
  const e2e::Result listed = e2e::run("model data=data.longley;\n" + body + " / itdetails;\nrun;\nquit;\n");
  const e2e::Result details = e2e::run("model data=data.longley details;\n" + body + ";\nrun;\nquit;\n");
  const std::string title = "The START= grid, point by point";
  const std::string search =
      "The START= grid is searched over 2 parameters (single-equation objective: 1) with 0 STARTITER= iterations";
  EXPECT_TRUE(e2e::lines(quiet.out, title).empty()) << quiet.out;
  EXPECT_TRUE(e2e::lines(quiet.out, search).empty()) << quiet.out;
  EXPECT_EQ(e2e::lines(listed.out, title).size(), 1u) << listed.out;
  EXPECT_EQ(e2e::lines(details.out, search).size(), 1u) << details.out;
  const char* points[] = {"OLS START= grid point 1: B: 0.01", "OLS START= grid point 2: B: 0.02",
                          "OLS START= grid point 3: B: 0.05"};
  for (const char* p : points) {
    EXPECT_EQ(e2e::lines(listed.out, p).size(), 1u) << p << "\n" << listed.out;
    EXPECT_TRUE(e2e::lines(quiet.out, p).empty()) << p;
  }
}

// Under ITALL a system method shows the residual covariance it weights
// with: at its start and after each renewal of an iterated method; the
// last one shown is the final S of the method's COVS table.
TEST(MethodOutputs, ItallShowsTheResidualCovarianceOfTheIterations) {
  const e2e::Result r = e2e::runJson(kKleinEq + "   fit consump invest / itsur itall covs;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<e2e::Json> iter;
  e2e::Json finalS;
  for (const e2e::Json& o : objects(r.json)) {
    if (o.value("name", "") == "IterResidCov") iter.push_back(o);
    if (o.value("name", "") == "CovResiduals") finalS = o;
  }
  ASSERT_GE(iter.size(), 3u) << r.out;
  EXPECT_NE(iter.front().value("title", "").find("ITSUR Cross Model Covariance at Iteration 0"), std::string::npos)
      << iter.front().dump();
  ASSERT_FALSE(finalS.is_null()) << r.out;
  const auto last = matrixOf(iter.back()), want = matrixOf(finalS);
  ASSERT_EQ(last.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    for (size_t j = 0; j <= i; ++j) EXPECT_NEAR(last[i][j], want[i][j], 1e-6 * std::fabs(want[i][i])) << i << j;
  // OLS weighs each equation alone: nothing of the kind.
  const e2e::Result ols = e2e::runJson(kKleinEq + "   fit consump invest / ols itall;\nrun;\nquit;\n");
  EXPECT_TRUE(e2e::objectsNamed(ols.json, "IterResidCov").empty()) << ols.out;
}

// COVS with PRINTALL adds the determinant of the residual covariance and
// its inverse; the inverse times the printed covariance is the identity,
// and the determinant is that of the printed matrix.
TEST(MethodOutputs, CovsWithPrintallShowsTheDeterminantAndTheInverse) {
  const e2e::Result r = e2e::runJson(kKleinEq + "   fit consump invest / sur covs printall;\nrun;\nquit;\n");
  ASSERT_LE(r.status, 1) << r.out;
  std::vector<std::pair<e2e::Json, e2e::Json>> pairs;  // (CovResiduals, InvCovResiduals) per method shown
  e2e::Json cov;
  for (const e2e::Json& o : objects(r.json)) {
    if (o.value("name", "") == "CovResiduals") cov = o;
    if (o.value("name", "") == "InvCovResiduals") pairs.push_back({cov, o});
  }
  // PRINTALL shows the OLS stage too.
  ASSERT_EQ(pairs.size(), 2u) << r.out;
  for (const auto& [c, i] : pairs) {
    const auto S = matrixOf(c), Si = matrixOf(i);
    ASSERT_EQ(S.size(), 2u);
    ASSERT_EQ(Si.size(), 2u);
    for (size_t a = 0; a < 2; ++a)
      for (size_t b = 0; b < 2; ++b) {
        const double v = S[a][0] * Si[0][b] + S[a][1] * Si[1][b];
        EXPECT_NEAR(v, a == b ? 1.0 : 0.0, 1e-9) << a << b;
      }
  }
  const auto f = e2e::facts(r.json, "DetResidCov");
  ASSERT_EQ(f.size(), 1u) << r.out;
  const auto S = matrixOf(pairs.front().first);
  const double det = S[0][0] * S[1][1] - S[1][0] * S[0][1];
  EXPECT_NEAR(f.begin()->second.get<double>(), det, 1e-9 * std::fabs(det)) << f.begin()->first;
  // Without PRINTALL only the covariance.
  const e2e::Result plain = e2e::runJson(kKleinEq + "   fit consump invest / sur covs;\nrun;\nquit;\n");
  EXPECT_TRUE(e2e::objectsNamed(plain.json, "InvCovResiduals").empty()) << plain.out;
  EXPECT_TRUE(e2e::facts(plain.json, "DetResidCov").empty()) << plain.out;
}

}  // namespace
