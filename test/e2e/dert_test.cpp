// Differential equations in FIT through the command: the states are
// integrated from one observation's time to the next and their
// sensitivities give the derivatives the estimation needs. The references
// are least-squares fits of the closed-form solutions (make_dert_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

struct Ref {
  double est = NAN, se = NAN;
};

// "case parameter estimate stderr" and "case sse... value" lines.
std::map<std::string, std::map<std::string, Ref>> reference() {
  std::map<std::string, std::map<std::string, Ref>> m;
  std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/dert_reference.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string c, p, e, s;
    l >> c >> p >> e >> s;
    Ref r;
    r.est = std::stod(e);
    r.se = s.empty() || s == "NA" ? NAN : std::stod(s);
    m[c][p] = r;
  }
  return m;
}

std::map<std::string, Ref> estimates(const std::string& json) {
  std::map<std::string, Ref> b;
  for (const e2e::TableRow& r : e2e::table(json, "ParameterEstimates", "OLS").rows)
    b[r.text.at("Parameter")] = {r.num.at("Estimate"), r.num.at("StdErr")};
  return b;
}

std::map<std::string, double> sse(const std::string& json) {
  std::map<std::string, double> m;
  for (const e2e::TableRow& r : e2e::table(json, "ResidSummary", "OLS").rows) m[r.text.at("Equation")] = r.num.at("SS");
  return m;
}

const char* kDecay =
    "model data=data.decay;\n"
    "   parms k 0.3 y0 4;\n"
    "   dert.y = -k*y;\n"
    "   fit y init=(y=y0) / time=t dynamic converge=1e-8 ltebound=1e-12;\n"
    "run;\nquit;\n";

const char* kTwoComp =
    "model data=data.twocomp;\n"
    "   parms a 0.5 b 0.2 c 0.3 x10 8;\n"
    "   dert.x1 = -a*x1 + b*x2;\n"
    "   dert.x2 = a*x1 - c*x2;\n"
    "   fit x1 x2 init=(x1=x10 x2=0) / time=t dynamic converge=1e-8;\n"
    "run;\nquit;\n";

const char* kX1Only =
    "model data=data.twocomp1;\n"
    "   parms a 0.7 b 0.25 c 0.45 x10 9.5;\n"
    "   dert.x1 = -a*x1 + b*x2;\n"
    "   dert.x2 = a*x1 - c*x2;\n"
    "   fit x1 init=(x1=x10) / time=t dynamic converge=1e-8;\n"
    "run;\nquit;\n";

const char* kStatic =
    "model data=data.decay;\n"
    "   parms k 0.3;\n"
    "   dert.y = -k*y;\n"
    "   fit y / time=t converge=1e-8 ltebound=1e-12;\n"
    "run;\nquit;\n";

}  // namespace

// Exponential decay with its start value estimated: estimates, standard
// errors (from the integrated sensitivities) and the sum of squares agree
// with the fit of the closed form.
TEST(DertFit, DecayMatchesTheClosedFormFit) {
  const auto ref = reference().at("decay");
  const e2e::Result r = e2e::runJson(kDecay);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const auto got = estimates(r.json);
  for (const char* p : {"K", "Y0"}) {
    ASSERT_TRUE(got.count(p)) << p << r.out;
    EXPECT_NEAR(got.at(p).est, ref.at(p).est, 1e-6 * std::fabs(ref.at(p).est)) << p;
    EXPECT_NEAR(got.at(p).se, ref.at(p).se, 1e-4 * ref.at(p).se) << p;
  }
  EXPECT_NEAR(sse(r.json).at("Y"), ref.at("sse").est, 1e-5 * ref.at("sse").est);
}

// Two coupled states, both observed: the system's estimates and each
// equation's sum of squares agree with the stacked fit of the solution.
TEST(DertFit, TwoCompartmentSystemMatchesTheMatrixExponentialFit) {
  const auto ref = reference().at("twocomp");
  const e2e::Result r = e2e::runJson(kTwoComp);
  // The shared parameters draw a warning, nothing worse.
  ASSERT_LE(r.status, 1) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const auto got = estimates(r.json);
  for (const char* p : {"A", "B", "C", "X10"}) {
    ASSERT_TRUE(got.count(p)) << p << r.out;
    EXPECT_NEAR(got.at(p).est, ref.at(p).est, 1e-6 * std::fabs(ref.at(p).est)) << p;
  }
  const auto s = sse(r.json);
  EXPECT_NEAR(s.at("X1"), ref.at("sse_x1").est, 1e-5 * ref.at("sse_x1").est);
  EXPECT_NEAR(s.at("X2"), ref.at("sse_x2").est, 1e-5 * ref.at("sse_x2").est);
}

// A state the data do not hold is carried by the integration alone; the
// parameters of its equation are estimated through the observed state.
TEST(DertFit, UnobservedStateIsIntegratedAndItsParametersEstimated) {
  const auto ref = reference().at("x1only");
  const e2e::Result r = e2e::runJson(kX1Only);
  ASSERT_LE(r.status, 1) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const auto got = estimates(r.json);
  for (const char* p : {"A", "B", "C", "X10"}) {
    ASSERT_TRUE(got.count(p)) << p << r.out;
    EXPECT_NEAR(got.at(p).est, ref.at(p).est, 1e-5 * std::fabs(ref.at(p).est)) << p;
  }
  EXPECT_NEAR(sse(r.json).at("X1"), ref.at("sse_x1").est, 1e-5 * ref.at("sse_x1").est);
}

// Without DYNAMIC each interval starts from the value observed at its start:
// one-step-ahead predictions. The first observation starts the series and
// adds nothing to the sum of squares.
TEST(DertFit, StaticIntegrationStartsEachIntervalFromTheData) {
  const auto ref = reference().at("static");
  const e2e::Result r = e2e::runJson(kStatic);
  ASSERT_EQ(r.status, 0) << r.out;
  const auto got = estimates(r.json);
  ASSERT_TRUE(got.count("K")) << r.out;
  EXPECT_NEAR(got.at("K").est, ref.at("K").est, 1e-6 * ref.at("K").est);
  EXPECT_NEAR(sse(r.json).at("Y"), ref.at("sse").est, 1e-5 * ref.at("sse").est);
}

// The Equations tree names the differential equations after the parameters.
TEST(DertFit, EquationsTreeListsTheDifferentialEquations) {
  const e2e::Result r = e2e::run(kTwoComp);
  EXPECT_NE(r.out.find("      X10\n  Differential equations\n    DERT.X1\n    DERT.X2\n"), std::string::npos)
      << r.out;
  // A model without them has no such section.
  EXPECT_EQ(e2e::run("model data=data.decay;\n parms k 1;\n y = exp(-k*t);\n fit y;\nrun;\nquit;\n")
                .out.find("Differential equations"),
            std::string::npos);
}

// A TIME= variable the data do not hold cannot drive the integration.
TEST(DertFit, TimeVariableOutsideTheDataIsRefused) {
  const e2e::Result r = e2e::run(
      "model data=data.decay;\n parms k 0.3;\n dert.y = -k*y;\n fit y / time=clock;\nrun;\nquit;\n");
  EXPECT_EQ(e2e::lines(r.out, "ERROR: The time variable CLOCK is not a variable of the input data set.").size(), 1u)
      << r.out;
  EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
}
