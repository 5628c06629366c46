// Variance equations through the command: a straight line whose error
// variance is exp(c + d*x), fitted by FIML (the heteroscedastic normal
// likelihood) and by GMM (the mean and variance moment conditions), against
// the direct computations of hetvar_reference.txt (and the R script that
// made it, with the sample hetvar.csv); the covariance forms of FIML, their
// independence of the order of the parameters, and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

// kind -> name -> value.
std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/hetvar_reference.txt"));
  std::string k, n;
  double v;
  while (in >> k >> n >> v) m[k][n] = v;
  return m;
}

std::string program(const std::string& parms, const std::string& options, const std::string& extra = "") {
  return "model data=tst.hetvar;\n   parms " + parms + ";\n   y = a + b*x;\n   h.y = exp(c + d*x);\n" + extra +
         "   fit y / " + options + ";\nrun;\nquit;\n";
}

e2e::Result runIt(const std::string& text) {
  return e2e::runJson(text, "", "--lib tst=" + std::string(TVX_SOURCE_DIR) + "/test/e2e/data");
}

using Est = e2e::Estimate;
using e2e::estimates;

double objectiveTimesN(const std::string& out) {
  const size_t at = out.find("Objective*N");
  return at == std::string::npos ? NAN : std::stod(out.substr(at + 11));
}

// The maximum of the likelihood, and each covariance form against its own
// computation: the default ('P' matrix of the iterations), finite
// differences, and the scores' outer products after finite-difference
// iterations.
TEST(VarianceEquations, FimlReachesTheMaximumWithEachCovarianceForm) {
  const auto ref = reference();
  struct Case {
    const char* options;
    const char* se;
    double tol;
  };
  const Case cases[] = {
      {"fiml converge=1e-8 maxiter=100", "pse", 1e-5},
      {"fiml hessian=fda converge=1e-8 maxiter=100", "fdse", 1e-4},
      {"fiml hessian=fda covbest=cross converge=1e-8 maxiter=100", "opgse", 1e-5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = runIt(program("a b c d", c.options));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    EXPECT_NE(r.out.find("NOTE: At FIML Iteration"), std::string::npos) << r.out;
    const auto est = estimates(r.json, "FIML");
    ASSERT_EQ(est.size(), 4u) << r.out;
    for (const auto& [name, want] : ref.at("fiml")) {
      if (name == "NLL") continue;
      EXPECT_NEAR(est.at(name).est, want, 1e-6 * std::fabs(want)) << name;
      const double se = ref.at(c.se).at(name);
      EXPECT_NEAR(est.at(name).se, se, c.tol * se) << name;
    }
    EXPECT_NEAR(objectiveTimesN(r.out), ref.at("fiml").at("NLL"), 1e-5) << r.out;
    // The residuals scaled by their standard deviations: at the maximum
    // (the log variance has an intercept) their squares sum to N.
    bool scaled = false;
    for (const e2e::TableRow& row : e2e::table(r.json, "ResidSummary", "FIML").rows)
      if (row.text.at("Equation") == "RESID.Y") {
        scaled = true;
        EXPECT_NEAR(row.num.at("SS"), 60.0, 1e-5);
      }
    EXPECT_TRUE(scaled) << r.out;
  }
}

// The 'P' matrix is the same whatever the order of the parameters: the
// residual/variance cross term is symmetric in its two parameters.
TEST(VarianceEquations, FimlCovarianceDoesNotDependOnTheParameterOrder) {
  const auto ref = reference();
  for (const char* order : {"a b c d", "b a d c", "d c b a"}) {
    SCOPED_TRACE(order);
    const e2e::Result r = runIt(program(order, "fiml converge=1e-8 maxiter=100"));
    const auto est = estimates(r.json, "FIML");
    ASSERT_EQ(est.size(), 4u) << r.out;
    for (const auto& [name, se] : ref.at("pse")) EXPECT_NEAR(est.at(name).se, se, 1e-5 * se) << name;
  }
}

// GMM with the moments of the mean equation and of GMM_H.y, three
// instruments each: the two-step estimates, their covariance and the test
// of the six moment conditions.
TEST(VarianceEquations, GmmMatchesTheTwoStepComputation) {
  const auto ref = reference();
  const e2e::Result r = runIt(program("a b c d", "gmm vardef=n converge=1e-8", "   instruments x z;\n"));
  ASSERT_EQ(r.status, 0) << r.out;
  const auto est = estimates(r.json, "GMM");
  ASSERT_EQ(est.size(), 4u) << r.out;
  for (const auto& [name, want] : ref.at("gmm")) {
    if (name == "J") continue;
    EXPECT_NEAR(est.at(name).est, want, 1e-6 * std::fabs(want)) << name;
    EXPECT_NEAR(est.at(name).se, ref.at("gmmse").at(name), 1e-5 * ref.at("gmmse").at(name)) << name;
  }
  const e2e::Table g = e2e::table(r.json, "GMMTestStats", "");
  ASSERT_TRUE(g.found && !g.rows.empty()) << r.out;
  EXPECT_NEAR(g.rows[0].num.at("Statistic"), ref.at("gmm").at("J"), 1e-5 * ref.at("gmm").at("J"));
  EXPECT_EQ((int)g.rows[0].num.at("DofF"), 6 - 4);
  // The variance equation is an equation of the GMM fit.
  EXPECT_NE(r.out.find("H.Y"), std::string::npos);
}

// A variance equation of an ERROR. equation has no normalised residual:
// the fit stops with its message.
TEST(VarianceEquations, UnusableRequestsAreRefused) {
  const std::string dir = "--lib tst=" + std::string(TVX_SOURCE_DIR) + "/test/e2e/data";
  const e2e::Result err = e2e::run(
      "model data=tst.hetvar;\n parms a b c;\n error.y = y - a - b*x;\n h.y = exp(c);\n fit y / fiml;\nrun;\nquit;\n",
      "", dir);
  EXPECT_NE(err.out.find("The variance equation H.Y has no equation"), std::string::npos) << err.out;
  EXPECT_EQ(err.out.find("FIML Parameter Estimates"), std::string::npos) << err.out;
}

// One FIT asking for methods of all three families, each of which takes
// the variance equation in a form of its own (OLS alternating with the
// variance stage, GMM with the moment condition GMM_H.y, FIML with the
// heteroscedastic likelihood): every method's estimates and standard
// errors are those of a FIT that asks for it alone, and those of the
// reference computations; OUTEST= holds a row of each.
TEST(VarianceEquations, MethodsOfEveryFamilyInOneFit) {
  const auto ref = reference();
  std::map<std::string, double> ls;
  {
    std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/hetvar_ls_reference.txt"));
    std::string k, n;
    double v;
    while (in >> k >> n >> v)
      if (k == "ols" && n.size() == 1 && n[0] >= 'a' && n[0] <= 'd') ls[std::string(1, (char)std::toupper((unsigned char)n[0]))] = v;
  }
  const std::string lib = e2e::tempLib({{"hetvar", readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/hetvar.csv")}});
  // OLS alone would warn of the instruments it does not use.
  auto fit = [&](const std::string& methods, const std::string& more = "") {
    const std::string inst = methods == "ols" ? "" : "   instruments x z;\n";
    return e2e::runJson("model data=w.hetvar;\n   parms a b c d;\n   y = a + b*x;\n   h.y = exp(c + d*x);\n" + inst +
                            "   fit y / " + methods + " vardef=n converge=1e-8 maxiter=200" + more + ";\nrun;\nquit;\n",
                        "", "--lib w=" + lib);
  };
  const e2e::Result all = fit("ols gmm fiml", " outest=w.est");
  ASSERT_EQ(all.status, 0) << all.out;
  EXPECT_TRUE(e2e::lines(all.out, "ERROR:").empty()) << all.out;
  EXPECT_NE(all.out.find("each of these families of methods runs on a set-up of its own"), std::string::npos);
  const struct {
    const char* method;
    const char* alone;
    std::map<std::string, double> want;
  } methods[] = {{"OLS", "ols", ls}, {"GMM", "gmm", {}}, {"FIML", "fiml", {}}};
  for (const auto& m : methods) {
    SCOPED_TRACE(m.method);
    const auto got = estimates(all.json, m.method);
    ASSERT_EQ(got.size(), 4u) << all.out;
    const e2e::Result one = fit(m.alone);
    ASSERT_EQ(one.status, 0) << one.out;
    const auto single = estimates(one.json, m.method);
    ASSERT_EQ(single.size(), 4u) << one.out;
    std::map<std::string, double> want = m.want;
    if (want.empty())
      for (const auto& [name, v] : ref.at(m.alone))
        if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'D') want[name] = v;
    ASSERT_EQ(want.size(), 4u);
    for (const auto& [name, v] : want) {
      // A later family starts from the estimates of the earlier ones: the
      // same optimum, reached to the precision of the convergence test.
      EXPECT_NEAR(got.at(name).est, single.at(name).est, 1e-6 * std::fabs(v)) << name;
      EXPECT_NEAR(got.at(name).se, single.at(name).se, 1e-5 * single.at(name).se) << name;
      EXPECT_NEAR(got.at(name).est, v, 1e-6 * std::fabs(v)) << name;
    }
  }
  // GMM's standard errors against the two-step computation.
  const auto gmm = estimates(all.json, "GMM");
  for (const auto& [name, se] : ref.at("gmmse")) EXPECT_NEAR(gmm.at(name).se, se, 1e-5 * se) << name;
  const e2e::Csv est = e2e::readCsv(lib + "/EST.csv");
  ASSERT_EQ(est.rows.size(), 3u) << readFile(lib + "/EST.csv");
  const char* types[] = {"OLS", "GMM", "FIML"};
  for (size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(est.cell(k, "_TYPE_"), types[k]);
    const auto got = estimates(all.json, types[k]);
    for (const char* n : {"A", "B", "C", "D"}) EXPECT_NEAR(est.num(k, n), got.at(n).est, 1e-6 * std::fabs(got.at(n).est)) << n;
  }
}

}  // namespace

namespace {

TEST(VarianceEquations, TheResidualSummaryWidensItsNameColumn) {
  // The equation of an eight-character name: twelve characters at least,
  // six more for the names of the variance equations.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tvx_hetvar_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string data = readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/hetvar.csv");
  data.replace(data.find("x,z,y"), 5, "x,z,response");
  std::ofstream(dir / "hv.csv") << data;
  const struct {
    const char* variance;
    int maxnaml;
  } cases[] = {{"   h.response = exp(c + d*x);\n", 14}, {"", 12}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variance);
    const e2e::Result r = e2e::runJson(std::string("model data=w.hv;\n   parms a b") + (*c.variance ? " c d" : "") +
                                           ";\n   response = a + b*x;\n" + c.variance +
                                           "   fit response / fiml;\nrun;\nquit;\n",
                                       "", "--lib w=" + dir.string());
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Table t = e2e::table(r.json, "ResidSummary", "FIML");
    ASSERT_EQ(t.dynamic.count("maxnaml"), 1u) << r.json;
    EXPECT_EQ(t.dynamic.at("maxnaml"), c.maxnaml);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
