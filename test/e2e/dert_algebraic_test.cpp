// Differential equations beside an algebraic variable held on its implicit
// equation in FIT, through the command. The variable z of a conservation
// law (z = c - x1 - x2, an equation of an endogenous z) is integrated with
// the states and so are its sensitivities: the fit equals the fit of the
// same system with z assigned explicitly, and both equal the least-squares
// reference of make_dae_fit_reference.R.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

struct Est {
  double est = NAN, se = NAN;
};

// The estimates (and sums of squares) of one case of the reference file.
std::map<std::string, double> reference(const std::string& which = "dae") {
  std::map<std::string, double> m;
  std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/dae_fit_reference.txt"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string c, name;
    double v = NAN;
    l >> c >> name >> v;
    if (c == which) m[name] = v;
  }
  return m;
}

std::map<std::string, Est> estimates(const std::string& json) {
  std::map<std::string, Est> b;
  for (const e2e::TableRow& r : e2e::table(json, "ParameterEstimates", "OLS").rows)
    b[r.text.at("Parameter")] = {r.num.at("Estimate"), r.num.at("StdErr")};
  return b;
}

double sse(const std::string& json) {
  double s = 0;
  for (const e2e::TableRow& r : e2e::table(json, "ResidSummary", "OLS").rows) s += r.num.at("SS");
  return s;
}

const char* kKinetics =
    "   dert.x1 = -k1*x1 + k2*x2*z;\n"
    "   dert.x2 = k1*x1 - k2*x2*z - k3*x2;\n";

// The model with the conservation law written as `law` (before the
// derivatives, or after them when `after` is set) and the given FIT options.
std::string program(const std::string& decl, const std::string& law, bool after, const std::string& fit,
                    const std::string& data = "data.dae") {
  return "model data=" + data + ";\n   parms k1 0.6 k2 1.5 k3 0.2 c 1.3;\n" + decl + (after ? "" : law) + kKinetics +
         (after ? law : "") + "   " + fit + "\nrun;\nquit;\n";
}

const char* kFit = "fit x1 x2 init=(x1=1 x2=0) / time=t dynamic converge=1e-8 ltebound=1e-10;";
const std::vector<std::string> kParms = {"K1", "K2", "K3", "C"};

}  // namespace

// Every form of the algebraic equation gives the reference's estimates and
// sum of squares, and the explicit form's standard errors (which come from
// the integrated sensitivities, z's included: c reaches the states only
// through z).
//   explicit       - z assigned: computed from the states at every evaluation;
//   implicit       - the same statement for an endogenous z, held by the
//                    integration on its implicit form;
//   both sides     - z = 2*(c - x1 - x2) - z, whose implicit form has a
//                    derivative by z of -2;
//   after its use  - the equation follows the derivatives that read z.
TEST(DertAlgebraicFit, ImplicitFormsMatchExplicitAndReference) {
  struct Case {
    const char* name;
    const char* decl;
    const char* law;
    bool after;
  };
  const Case cases[] = {
      {"explicit", "", "   z = c - x1 - x2;\n", false},
      {"implicit", "   endogenous z;\n", "   z = c - x1 - x2;\n", false},
      {"both sides", "   endogenous z;\n", "   z = 2*(c - x1 - x2) - z;\n", false},
      {"after its use", "   endogenous z;\n", "   z = c - x1 - x2;\n", true},
  };
  const auto ref = reference();
  std::map<std::string, Est> explicitFit;
  for (const Case& c : cases) {
    const e2e::Result r = e2e::runJson(program(c.decl, c.law, c.after, kFit));
    // Shared parameters draw a warning, nothing worse.
    ASSERT_LE(r.status, 1) << c.name << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << c.name << r.out;
    const auto got = estimates(r.json);
    if (explicitFit.empty()) explicitFit = got;
    for (const std::string& p : kParms) {
      ASSERT_TRUE(got.count(p)) << c.name << " " << p << r.out;
      EXPECT_NEAR(got.at(p).est, ref.at(p), 1e-6 * std::fabs(ref.at(p))) << c.name << " " << p;
      EXPECT_NEAR(got.at(p).est, explicitFit.at(p).est, 1e-7 * std::fabs(ref.at(p))) << c.name << " " << p;
      EXPECT_NEAR(got.at(p).se, explicitFit.at(p).se, 1e-6 * explicitFit.at(p).se) << c.name << " " << p;
    }
    EXPECT_NEAR(sse(r.json), ref.at("sse"), 1e-6 * ref.at("sse")) << c.name;
  }
}

// Robertson's stiff kinetics with y3 on its conservation law, the rate
// constants k1 and k3 fitted to y1 over t = 0.4 to 4e5: the implicit and
// the explicit form give the reference's estimates and each other's
// standard errors, to the integration's and the convergence's accuracy.
TEST(DertAlgebraicFit, StiffKineticsRateConstants) {
  const std::string kinetics =
      "   dert.y1 = -k1*y1 + 1e4*y2*y3;\n   dert.y2 = k1*y1 - 1e4*y2*y3 - k3*y2**2;\n"
      "   fit y1 init=(y1=1 y2=0) / time=t dynamic converge=1e-6 ltebound=1e-12;\nrun;\nquit;\n";
  const std::string head = "model data=data.robfit;\n   parms k1 0.035 k3 2.5e7;\n";
  const e2e::Result ex = e2e::runJson(head + "   y3 = 1 - y1 - y2;\n" + kinetics);
  const e2e::Result im = e2e::runJson(head + "   endogenous y3;\n   y3 = 1 - y1 - y2;\n" + kinetics);
  ASSERT_EQ(ex.status, 0) << ex.out;
  ASSERT_EQ(im.status, 0) << im.out;
  const auto ref = reference("robertson");
  const auto want = estimates(ex.json), got = estimates(im.json);
  for (const std::string p : {"K1", "K3"}) {
    ASSERT_TRUE(want.count(p) && got.count(p)) << p << ex.out << im.out;
    EXPECT_NEAR(got.at(p).est, ref.at(p), 1e-6 * ref.at(p)) << p;
    EXPECT_NEAR(want.at(p).est, ref.at(p), 1e-6 * ref.at(p)) << p;
    EXPECT_NEAR(got.at(p).se, want.at(p).se, 1e-5 * want.at(p).se) << p;
  }
  EXPECT_NEAR(sse(im.json), ref.at("sse"), 1e-5 * ref.at("sse"));
}

// Without DYNAMIC each interval restarts the states from their observed
// values, so z is solved again for them (with its sensitivities) at every
// interval's start: the fit equals the explicit form's.
TEST(DertAlgebraicFit, StaticRestartsSolveTheAlgebraicVariableAgain) {
  const std::string fit = "fit x1 x2 / time=t converge=1e-8 ltebound=1e-10;";
  const e2e::Result ex = e2e::runJson(program("", "   z = c - x1 - x2;\n", false, fit));
  const e2e::Result im = e2e::runJson(program("   endogenous z;\n", "   z = 2*(c - x1 - x2) - z;\n", false, fit));
  ASSERT_LE(ex.status, 1) << ex.out;
  ASSERT_LE(im.status, 1) << im.out;
  const auto want = estimates(ex.json), got = estimates(im.json);
  for (const std::string& p : kParms) {
    ASSERT_TRUE(want.count(p) && got.count(p)) << p << ex.out << im.out;
    EXPECT_NEAR(got.at(p).est, want.at(p).est, 1e-7 * std::fabs(want.at(p).est)) << p;
    EXPECT_NEAR(got.at(p).se, want.at(p).se, 1e-6 * want.at(p).se) << p;
  }
  EXPECT_NEAR(sse(im.json), sse(ex.json), 1e-7 * sse(ex.json));
  // The one-step-ahead fit is a different fit from the dynamic one.
  EXPECT_GT(std::fabs(got.at("K1").est - reference().at("K1")), 1e-4);
}

// An algebraic variable the data observe is fitted like any equation: its
// prediction at each observation (from the integrated states) against the
// data's value, not against the integrated value the program holds. The
// same model with z computed explicitly and a separate equation for the
// observed variable gives the same fit.
TEST(DertAlgebraicFit, ObservedAlgebraicVariableIsFittedAgainstTheData) {
  // The observed z: the conservation law at c = 1.45 plus a deterministic
  // disturbance.
  std::string csv = "t,x1,x2,z\n";
  {
    std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/examples/data/dae.csv"));
    std::string line;
    std::getline(in, line);
    for (int i = 0; std::getline(in, line); ++i) {
      std::istringstream l(line);
      std::string t, a, b;
      std::getline(l, t, ',');
      std::getline(l, a, ',');
      std::getline(l, b, ',');
      const double z = 1.45 - std::stod(a) - std::stod(b) + 0.01 * std::sin(3.0 * i);
      std::ostringstream row;
      row.precision(10);
      row << t << "," << a << "," << b << "," << z << "\n";
      csv += row.str();
    }
  }
  const std::string lib = e2e::tempLib({{"daez", csv}});
  const std::string fit = "fit x1 x2 z init=(x1=1 x2=0) / time=t dynamic converge=1e-8 ltebound=1e-10;";
  const std::string args = "--lib g=" + lib;
  const e2e::Result im = e2e::runJson(program("   endogenous z;\n", "   z = c - x1 - x2;\n", false, fit, "g.daez"), "", args);
  const e2e::Result ex = e2e::runJson(
      "model data=g.daez;\n   parms k1 0.6 k2 1.5 k3 0.2 c 1.3;\n   endogenous z;\n   w = c - x1 - x2;\n"
      "   dert.x1 = -k1*x1 + k2*x2*w;\n   dert.x2 = k1*x1 - k2*x2*w - k3*x2;\n   z = w;\n   " + fit + "\nrun;\nquit;\n",
      "", args);
  ASSERT_LE(im.status, 1) << im.out;
  ASSERT_LE(ex.status, 1) << ex.out;
  const auto want = estimates(ex.json), got = estimates(im.json);
  for (const std::string& p : kParms) {
    ASSERT_TRUE(want.count(p) && got.count(p)) << p << ex.out << im.out;
    EXPECT_NEAR(got.at(p).est, want.at(p).est, 1e-6 * std::fabs(want.at(p).est)) << p;
    EXPECT_NEAR(got.at(p).se, want.at(p).se, 1e-6 * want.at(p).se) << p;
  }
  double zSse = NAN, zSseWant = NAN;
  for (const e2e::TableRow& r : e2e::table(im.json, "ResidSummary", "OLS").rows)
    if (r.text.at("Equation") == "Z") zSse = r.num.at("SS");
  for (const e2e::TableRow& r : e2e::table(ex.json, "ResidSummary", "OLS").rows)
    if (r.text.at("Equation") == "Z") zSseWant = r.num.at("SS");
  // Compared with the integrated value z's residuals would all be 0.
  EXPECT_GT(zSse, 1e-5);
  EXPECT_NEAR(zSse, zSseWant, 1e-6 * zSseWant);
}

// An algebraic equation that cannot be met at the series start ends the
// series: with no observation left the estimation stops with an ERROR and
// the warning says why and when. Each case fails at the start, t = 0:
//   no root   - z = z*z + 1 has no real solution;
//   singular  - z = z + x1 - 0.5 does not depend on z, so Newton's matrix
//               is singular while the equation is not met.
// A start that the equation meets only after the first observation (a
// series that fails later) is reported under ITPRINT and drops the
// observations after it.
TEST(DertAlgebraicFit, InconsistentStartIsReported) {
  struct Case {
    const char* name;
    const char* law;
  };
  const Case cases[] = {
      {"no root", "   z = z*z + 1 + 0*x1;\n"},
      {"singular", "   z = z + x1 - 0.5;\n"},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::run(program("   endogenous z;\n", c.law, false, kFit));
    EXPECT_GE(r.status, 2) << c.name << r.out;
    EXPECT_EQ(e2e::lines(r.out, "ERROR: OLS Iteration 0 used 0 observations").size(), 1u) << c.name << r.out;
    EXPECT_EQ(e2e::lines(r.out, "WARNING: The algebraic variables could not be solved consistently with the differential "
                                "states at time 0.")
                  .size(),
              1u)
        << c.name << r.out;
  }
}

// Only a series whose start cannot be made consistent fails: in STATIC
// mode every interval restarts from the observed states, and an interval
// whose observed states leave the algebraic equation without a solution
// (here x1 beyond 2 at t = 6.5) drops the observations from its end on,
// with the warning under ITPRINT at that time. MAXITER=0 (the statistics at
// the start values) leaves the consistent solves iterations of their own.
TEST(DertAlgebraicFit, StaticRestartWithoutSolutionDropsTheRest) {
  std::string csv = "t,x1,x2\n";
  {
    std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/examples/data/dae.csv"));
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) csv += (line.rfind("6.5,", 0) == 0 ? std::string("6.5,2.5,0.1") : line) + "\n";
  }
  const std::string lib = e2e::tempLib({{"daebad", csv}});
  // No real value once x1 > 2.
  const std::string law = "   z = sqrt(2 - x1) + c - 1.5;\n";
  const e2e::Result r = e2e::runJson(
      program("   endogenous z;\n", law, false, "fit x1 x2 / time=t itprint maxiter=0;", "g.daebad"), "",
      "--lib g=" + lib);
  const auto warn = e2e::lines(r.out, "WARNING: The algebraic variables could not be solved consistently with the "
                                      "differential states at time 6.5.");
  EXPECT_GE(warn.size(), 1u) << r.out;
  // At the start values: the 21 observations less the 7 from t = 7 on.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\\n +OLS +0 +14 +"))) << r.out;
}
