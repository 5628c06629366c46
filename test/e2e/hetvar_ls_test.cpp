// Variance equations under the least-squares and instrumental methods
// through the command: each method alternates the equations' minimisation
// with a stage that estimates the variance parameters by the normal
// likelihood of the residuals. Against hetvar_ls_reference.txt (and the R
// script that made it, make_hetvar_ls_reference.R, on hetvar.csv); the
// result tables and OUTEST= rows with the variance parameters, and the
// messages of the stage.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::Csv;
using e2e::readCsv;
using e2e::readFile;

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// kind -> name -> value.
std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(kData + "/hetvar_ls_reference.txt"));
  std::string k, n;
  double v;
  while (in >> k >> n >> v) m[k][n] = v;
  return m;
}

using Est = e2e::Estimate;
using e2e::estimates;

e2e::Result runIn(const std::string& lib, const std::string& text) {
  return e2e::runJson(text, "", "--lib w=" + lib);
}

std::string libWithData() { return e2e::tempLib({{"hv", readFile(kData + "/hetvar.csv")}}); }

void expectMatches(const std::map<std::string, Est>& got, const std::map<std::string, double>& est,
                   const std::map<std::string, double>& se) {
  for (const auto& [name, want] : se) {
    const std::string up(1, (char)std::toupper((unsigned char)name[0]));
    ASSERT_EQ(got.count(up), 1u) << name;
    EXPECT_NEAR(got.at(up).est, est.at(name), 1e-6 * std::fabs(est.at(name))) << name;
    EXPECT_NEAR(got.at(up).se, want, 1e-5 * want) << name;
  }
}

// One equation: OLS (M V M V M), ITOLS (ending with the second variance
// stage) and 2SLS with the instruments x and z, estimates and standard
// errors of the equation's and the variance equation's parameters.
TEST(VarianceStage, SingleEquationMethodsReachTheAlternationsResult) {
  const auto ref = reference();
  const std::string lib = libWithData();
  const struct {
    const char* options;
    const char* method;
    const char* kind;
    std::string instruments;
  } cases[] = {
      {"ols", "OLS", "ols", ""},
      {"itols", "ITOLS", "itols", ""},
      {"2sls", "2SLS", "tsls", "   instruments x z;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = runIn(lib, std::string("model data=w.hv;\n   parms a b c d;\n   y = a + b*x;\n"
                                                 "   h.y = exp(c + d*x);\n") +
                                         c.instruments + "   fit y / " + c.options +
                                         " converge=1e-6 maxiter=200;\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    const auto got = estimates(r.json, c.method);
    ASSERT_EQ(got.size(), 4u) << r.out;
    expectMatches(got, ref.at(c.kind), ref.at(std::string(c.kind) + "se"));
  }
}

// Two equations by SUR (the first stage OLS with its own alternation gives
// S), the variance parameters in the table after the equations', and the
// OUTEST= rows: estimates of all six parameters, a covariance that joins
// the two stages' blocks with zeros between them.
TEST(VarianceStage, SurWritesTheVarianceParametersToItsTablesAndOutest) {
  const auto ref = reference();
  const std::string lib = libWithData();
  const e2e::Result r = runIn(lib,
                              "model data=w.hv;\n   parms a b c d e f;\n   y = a + b*x;\n   z = e + f*x;\n"
                              "   h.y = exp(c + d*x);\n"
                              "   fit y z / sur converge=1e-6 maxiter=200 outest=w.est outcov;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const auto got = estimates(r.json, "SUR");
  ASSERT_EQ(got.size(), 6u) << r.out;
  expectMatches(got, ref.at("sur"), ref.at("surse"));
  // The variance parameters follow the equations' parameters.
  const e2e::Table t = e2e::table(r.json, "ParameterEstimates", "SUR");
  ASSERT_EQ(t.rows.size(), 6u);
  EXPECT_EQ(t.rows[4].text.at("Parameter"), "C");
  EXPECT_EQ(t.rows[5].text.at("Parameter"), "D");

  const Csv est = readCsv(std::filesystem::path(lib) / "EST.csv");
  // One estimates row and six covariance rows, of SUR only.
  ASSERT_EQ(est.rows.size(), 7u) << readFile(lib + "/EST.csv");
  auto covRow = [&](const std::string& n) {
    for (size_t k = 1; k < est.rows.size(); ++k)
      if (est.cell(k, "_NAME_") == n) return k;
    return (size_t)0;
  };
  for (const char* n : {"a", "b", "c", "d", "e", "f"}) {
    const std::string up(1, (char)std::toupper((unsigned char)n[0]));
    SCOPED_TRACE(up);
    EXPECT_NEAR(est.num(0, up), ref.at("sur").at(n), 1e-6 * std::fabs(ref.at("sur").at(n)));
    const size_t row = covRow(up);
    ASSERT_GT(row, 0u) << readFile(lib + "/EST.csv");
    EXPECT_EQ(est.cell(row, "_TYPE_"), "SUR");
    const double se = ref.at("surse").at(n);
    EXPECT_NEAR(est.num(row, up), se * se, 1e-5 * se * se);
  }
  EXPECT_NEAR(est.num(covRow("A"), "B"), ref.at("surcov").at("ab"), 1e-5 * std::fabs(ref.at("surcov").at("ab")));
  EXPECT_NEAR(est.num(covRow("C"), "D"), ref.at("surcov").at("cd"), 1e-5 * std::fabs(ref.at("surcov").at("cd")));
  for (const char* n : {"A", "B", "E", "F"}) {
    EXPECT_EQ(est.num(covRow("C"), n), 0.0) << n;
    EXPECT_EQ(est.num(covRow("D"), n), 0.0) << n;
    EXPECT_EQ(est.num(covRow(n), "C"), 0.0) << n;
  }
}

// 3SLS of the same system with the instruments 1 and x: the 2SLS first
// stage with its alternation gives S; the instruments are not divided by
// the standard deviations.
TEST(VarianceStage, ThreeSlsReachesTheAlternationsResult) {
  const auto ref = reference();
  const e2e::Result r = runIn(libWithData(),
                              "model data=w.hv;\n   parms a b c d e f;\n   y = a + b*x;\n   z = e + f*x;\n"
                              "   h.y = exp(c + d*x);\n   instruments x;\n"
                              "   fit y z / 3sls converge=1e-7 maxiter=200;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const auto got = estimates(r.json, "3SLS");
  ASSERT_EQ(got.size(), 6u) << r.out;
  expectMatches(got, ref.at("n3sls"), ref.at("n3slsse"));
}

// The stage's messages: variance parameters shared with the equation
// (the H. equation is left out, OLS fits the equation alone); constraints
// with the stage in the last method; a stage that cannot start.
TEST(VarianceStage, MessagesOfTheVarianceStage) {
  const std::string lib = libWithData();
  const struct {
    const char* what;
    std::string text;
    const char* message;
    size_t parms;  // rows of the OLS estimates table
  } cases[] = {
      // The equation alone, without the variance parameter.
      {"shared parameter", "   parms a b c;\n   y = a + b*x;\n   h.y = exp(c + b*x);\n   fit y / ols;\n",
       "WARNING: The variance equations share parameters with the equations they belong to", 2},
      {"restrict", "   parms a b c d;\n   y = a + b*x;\n   h.y = exp(c + d*x);\n   restrict a = 1;\n   fit y / ols;\n",
       "ERROR: The parameters of the variance equations cannot be estimated by OLS under RESTRICT or BOUNDS", 0},
      {"bounds", "   parms a b c d;\n   y = a + b*x;\n   h.y = exp(c + d*x);\n   bounds b > 0;\n   fit y / ols;\n",
       "ERROR: The parameters of the variance equations cannot be estimated by OLS under RESTRICT or BOUNDS", 0},
      // Every variance is below the smallest usable one: the method ends
      // as not converged with the equation's first estimates.
      {"no start", "   parms a b c -300 d 0;\n   y = a + b*x;\n   h.y = exp(c + d*x);\n   fit y / ols;\n",
       "NOTE: The parameters of the variance equations could not be estimated in OLS: the objective could not be "
       "evaluated.",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = runIn(lib, "model data=w.hv;\n" + c.text + "run;\nquit;\n");
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    const auto got = estimates(r.json, "OLS");
    EXPECT_EQ(got.size(), c.parms) << r.out;
    EXPECT_EQ(got.count("C"), 0u);
  }
  // A first stage under constraints fits without the rows of its own; the
  // last method fails.
  const e2e::Result sur = runIn(lib,
                                "model data=w.hv;\n   parms a b c d e f;\n   y = a + b*x;\n   z = e + f*x;\n"
                                "   h.y = exp(c + d*x);\n   restrict f = 0;\n   fit y z / sur;\nrun;\nquit;\n");
  EXPECT_NE(sur.out.find("cannot be estimated by SUR under RESTRICT"), std::string::npos) << sur.out;
  EXPECT_EQ(sur.out.find("cannot be estimated by OLS"), std::string::npos) << sur.out;
}

// ITPRINT notes each variance stage: twice in a method.
TEST(VarianceStage, IterationPrintNotesEachVarianceStage) {
  const std::string lib = libWithData();
  for (const char* options : {"ols itprint", "ols"}) {
    SCOPED_TRACE(options);
    const e2e::Result r = runIn(lib, std::string("model data=w.hv;\n   parms a b c d;\n   y = a + b*x;\n"
                                                 "   h.y = exp(c + d*x);\n   fit y / ") +
                                         options + ";\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const size_t notes =
        e2e::lines(r.out, "NOTE: The parameters of the variance equations are estimated with the equations' "
                          "parameters held.")
            .size();
    EXPECT_EQ(notes, std::string(options).find("itprint") != std::string::npos ? 2u : 0u) << r.out;
  }
}

// The start of FIML's variance parameters from the first stages'
// residuals, read from FIML's first row of the iteration history: under
// exp the logarithm of the mean square (the likelihood's maximum at once);
// a parameter taken as it is the mean square and another one of the same
// variance equation left at 1e-4 starts at 1e-6.
TEST(VarianceStage, FimlVarianceParametersStartFromTheResiduals) {
  const double ms = reference().at("start").at("ms");
  const std::string lib = libWithData();
  const struct {
    const char* parms;
    const char* variance;
    std::map<std::string, double> starts;
  } cases[] = {
      {"a b c", "exp(c)", {{"C", std::log(ms)}}},
      {"a b s2 t", "s2 + t*x*x", {{"S2", ms}, {"T", 1e-6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variance);
    const e2e::Result r = runIn(lib, std::string("model data=w.hv;\n   parms ") + c.parms +
                                         ";\n   y = a + b*x;\n   h.y = " + c.variance +
                                         ";\n   fit y / fiml itprint;\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Table t = e2e::table(r.json, "IterInfo");
    const e2e::TableRow* first = nullptr;
    for (const e2e::TableRow& row : t.rows)
      if (row.text.count("Esttype") && row.text.at("Esttype") == "FIML" && row.num.at("Iteration") == 0) first = &row;
    ASSERT_NE(first, nullptr) << r.json;
    for (const auto& [name, want] : c.starts) EXPECT_NEAR(first->num.at(name), want, 1e-12 * std::fabs(want)) << name;
  }
}

// An equation that the first stage fits exactly has no logarithm of its
// mean square: its exp-form variance parameter starts at -20 with a note,
// never at minus infinity.
TEST(VarianceStage, FimlExpStartOfAnExactFitIsGuarded) {
  const std::string lib = e2e::tempLib({{"z", "x,y\n1,2\n2,4\n3,6\n4,8\n5,10\n6,12\n"}});
  const e2e::Result r = runIn(lib,
                              "model data=w.z;\n   parms a 2 c;\n   y = a*x;\n   h.y = exp(c);\n"
                              "   fit y / fiml itprint maxiter=3;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string note = "The residuals of Y are all zero: the variance parameter C starts at -20.";
  EXPECT_NE(r.out.find(note), std::string::npos) << r.out;
  const e2e::Table t = e2e::table(r.json, "IterInfo");
  const e2e::TableRow* first = nullptr;
  for (const e2e::TableRow& row : t.rows)
    if (row.text.count("Esttype") && row.text.at("Esttype") == "FIML" && row.num.at("Iteration") == 0) first = &row;
  ASSERT_NE(first, nullptr) << r.json;
  EXPECT_EQ(first->num.at("C"), -20.0);
}

}  // namespace
