// How a fit ends, through the command: convergence at the rounding level
// of the arithmetic, the refinement of a converged least-squares fit, the
// warnings and exit status of a fit that did not converge, trial steps
// that lose observations, and MAXITER=0 as an evaluation.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

using e2e::kleinWith;

// "case parameter estimate stderr" lines of the reference fixture.
std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/fit_reference.txt"));
  std::string c, p;
  double e, s;
  while (in >> c >> p >> e >> s) m[c][p] = e;
  return m;
}

// "case parameter estimate" lines of the reference that keeps all digits.
std::map<std::string, std::map<std::string, double>> fullDigits() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/convergence_reference.txt"));
  std::string c, p;
  double e;
  while (in >> c >> p >> e) m[c][p] = e;
  return m;
}

double lre(double got, double want) {
  const double d = std::fabs(got - want) / std::fabs(want);
  return d == 0 ? 15.0 : -std::log10(d);
}

// The NIST problem as a one-member library of y and x.
std::string nistLib(const std::string& name) {
  std::istringstream in(readFile(std::string(TVX_DATA_DIR) + "/nist-nls/" + name + ".dat"));
  std::string line, csv = "y,x\n";
  bool data = false;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (data) {
      std::string y, x;
      if (ls >> y >> x) csv += y + "," + x + "\n";
    } else if (line.rfind("Data:", 0) == 0 && line.find("Response") == std::string::npos) {
      data = true;
    }
  }
  std::string member = name;
  for (char& ch : member) ch = (char)std::tolower((unsigned char)ch);
  return e2e::tempLib({{member, csv}});
}

}  // namespace

// Klein's 2SLS and 3SLS are linear in their parameters: at a tight
// criterion the steps stall at the rounding of the objective, which is
// convergence as far as doubles allow, at the same estimates as the
// default criterion; the refining step at the solution gives them 11
// digits or more.
TEST(Convergence, TightCriterionOnALinearSystemConvergesAtTheRoundingLevel) {
  const auto ref = reference();
  const auto exact = fullDigits();
  std::vector<std::map<std::string, e2e::Estimate>> threes;
  for (const char* conv : {"", " converge=1e-10", " converge=1e-13"}) {
    SCOPED_TRACE(conv);
    const e2e::Result r = e2e::runJson(kleinWith(std::string("2sls 3sls") + conv));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("did not converge"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("abandoned"), std::string::npos) << r.out;
    const auto tsls = e2e::estimates(r.json, "2SLS");
    ASSERT_EQ(tsls.size(), 12u) << r.out;
    // The systemfit references keep 12 digits.
    for (const auto& [p, v] : ref.at("2SLS")) EXPECT_GE(lre(tsls.at(p).est, v), 8.5) << "2SLS " << p;
    // 3SLS against the published values (ten digits) and against itself
    // at the tightest criterion.
    const auto three = e2e::estimates(r.json, "3SLS");
    ASSERT_EQ(three.size(), 12u) << r.out;
    EXPECT_GE(lre(three.at("A0").est, 16.44079006), 9.0);
    EXPECT_GE(lre(three.at("B0").est, 28.17784687), 9.0);
    // The step refined at the solution carries both to 11 digits or more
    // of the orthogonal-decomposition solution, on every coefficient.
    for (const char* m : {"2SLS", "3SLS"})
      for (const auto& [p, v] : exact.at(m))
        EXPECT_GE(lre((std::string(m) == "2SLS" ? tsls : three).at(p).est, v), 11.0) << m << " " << p;
    threes.push_back(three);
  }
  for (const auto& [p, e] : threes[0]) {
    EXPECT_GE(lre(threes[1].at(p).est, e.est), 11.0) << "3SLS " << p;
    EXPECT_GE(lre(threes[2].at(p).est, e.est), 11.0) << "3SLS " << p;
  }
  const e2e::Result r = e2e::runJson(kleinWith("2sls converge=1e-13"));
  EXPECT_NE(r.out.find("is at the rounding level of the arithmetic (CONVERGE=1e-13 was asked)"), std::string::npos)
      << r.out;
}

// NIST Misra1a at a criterion below what doubles can show stops at the
// rounding level, converged, at the certified values.
TEST(Convergence, NistProblemAtTightCriterionReachesTheCertifiedValues) {
  const std::string dir = nistLib("Misra1a");
  const e2e::Result r = e2e::runJson(
      "model data=n.misra1a;\n parms b1 500 b2 0.0001;\n y = b1*(1-exp(-b2*x));\n fit y / converge=1e-12;\nrun;\n", "",
      "--lib n=" + dir);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE: At OLS Iteration"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rounding level"), std::string::npos) << r.out;
  const auto got = e2e::estimates(r.json, "OLS");
  ASSERT_EQ(got.size(), 2u) << r.out;
  EXPECT_GE(lre(got.at("B1").est, 2.3894212918E+02), 9.0);
  EXPECT_GE(lre(got.at("B2").est, 5.5015643181E-04), 9.0);
}

// A fit that does not converge is a warning with exit status 1, whatever
// stopped it, and the reason is said; the count of iterations is the
// count that was made.
TEST(Convergence, NotConvergedIsAWarningWithItsReason) {
  struct Case {
    const char* what;
    const char* program;
    const char* lib;  // NIST member, or empty
    std::vector<const char*> says;
  };
  const Case cases[] = {
      {"iteration limit",
       "model data=data.longley;\n parms a 1 b 0.5;\n employed = a * gnp ** b;\n fit employed / maxiter=1;\nrun;\n", "",
       {"WARNING: OLS reached the iteration limit before it converged.",
        "WARNING: OLS did not converge after 1 iterations (CONVERGE=0.001).",
        "NOTE: The estimation is abandoned."}},
      {"two criteria",
       "model data=data.longley;\n parms a 1 b 0.5;\n employed = a * gnp ** b;\n fit employed / maxiter=2 "
       "converge=(1e-6 1e-5);\nrun;\n",
       "", {"WARNING: OLS did not converge after 2 iterations (CONVERGE=1e-06, S CONVERGE=1e-05)."}},
      // Every trial step from this start runs the second exponential off
      // towards a vanishing column: the Marquardt steps fail.
      {"failed step",
       "model data=n.mgh17;\n parms b1 50 b2 150 b3 -100 b4 1 b5 2;\n y = b1 + b2*exp(-x*b4) + b3*exp(-x*b5);\n"
       " fit y / method=marquardt;\nrun;\n",
       "MGH17", {"WARNING: OLS did not converge after", "NOTE: The Marquardt step failed after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string args = *c.lib ? "--lib n=" + nistLib(c.lib) : std::string();
    const e2e::Result r = e2e::run(c.program, "", args);
    EXPECT_EQ(r.status, 1) << r.out;
    for (const char* s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    EXPECT_EQ(r.out.find("CONVERGE criteria met"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("rounding level"), std::string::npos) << r.out;
  }
}

// A trial point at which the program fails for observations the current
// point used is a failed trial: the step is cut back, the fit goes on. At
// the first Marquardt trial from this start exp(-x*b4) overflows for all
// but one observation.
TEST(Convergence, TrialStepThatLosesObservationsIsCutBack) {
  const std::string dir = nistLib("MGH17");
  const e2e::Result r = e2e::run(
      "model data=n.mgh17;\n parms b1 50 b2 150 b3 -100 b4 1 b5 2;\n y = b1 + b2*exp(-x*b4) + b3*exp(-x*b5);\n"
      " fit y / method=marquardt;\nrun;\n",
      "", "--lib n=" + dir);
  EXPECT_EQ(r.out.find("at least 5 are needed"), std::string::npos) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  EXPECT_NE(r.out.find("OLS did not converge after"), std::string::npos) << r.out;
  // From the second start the same model converges to the certified values.
  const e2e::Result ok = e2e::runJson(
      "model data=n.mgh17;\n parms b1 0.5 b2 1.5 b3 -1 b4 0.01 b5 0.02;\n y = b1 + b2*exp(-x*b4) + b3*exp(-x*b5);\n"
      " fit y / method=marquardt converge=1e-8;\nrun;\n",
      "", "--lib n=" + dir);
  EXPECT_EQ(ok.status, 0) << ok.out;
  const auto got = e2e::estimates(ok.json, "OLS");
  ASSERT_EQ(got.size(), 5u) << ok.out;
  EXPECT_GE(lre(got.at("B5").est, 2.2122699662E-02), 6.0);
}

// MAXITER=0 evaluates the statistics at the given estimates: the method
// sequence goes on to 3SLS, which reports its tables at those values.
TEST(Convergence, MaxiterZeroEvaluatesAtTheGivenEstimates) {
  const std::string work = e2e::tempLib({});
  const std::string model = kleinWith("3sls outest=work.est");
  const e2e::Result first = e2e::run(model, "", "--work " + work);
  ASSERT_EQ(first.status, 0) << first.out;
  const e2e::Result r = e2e::runJson(kleinWith("3sls estdata=work.est maxiter=0"), "", "--work " + work);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("abandoned"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE: 3SLS evaluated the statistics at the given parameter values without iterations "
                       "(MAXITER=0)"),
            std::string::npos)
      << r.out;
  const auto got = e2e::estimates(r.json, "3SLS");
  ASSERT_EQ(got.size(), 12u) << r.out;
  // The estimates are the given ones, to the digits OUTEST= keeps.
  EXPECT_GE(lre(got.at("A0").est, 16.44079006), 8.0);
  EXPECT_GE(lre(got.at("B1").est, -0.01307918242), 7.0);
  EXPECT_GT(got.at("A0").se, 0.0);
}

// Iterated SUR and 3SLS at tight criteria converge on the criterion itself
// (S settles at its fixed point, not on slivers of steps that rounding
// happened to favour), and their digits follow the criterion.
TEST(Convergence, IteratedMethodsAtTightCriteriaReachTheFixedPoint) {
  const auto exact = fullDigits();
  const struct {
    const char* conv;
    double digits;
  } cases[] = {{"1e-8", 7.5}, {"1e-10", 9.5}, {"1e-12", 11.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conv);
    const e2e::Result r = e2e::runJson(kleinWith(std::string("itsur it3sls converge=") + c.conv));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("did not converge"), std::string::npos) << r.out;
    for (const char* m : {"ITSUR", "IT3SLS"}) {
      EXPECT_NE(r.out.find(std::string("NOTE: At ") + m + " Iteration"), std::string::npos) << m << r.out;
      const auto got = e2e::estimates(r.json, m);
      ASSERT_EQ(got.size(), 12u) << r.out;
      for (const auto& [p, v] : exact.at(m)) EXPECT_GE(lre(got.at(p).est, v), c.digits) << m << " " << p;
    }
  }
}

// FIML's GLS matrix converges linearly; once its steps no longer change
// the likelihood beyond rounding, the Hessian measures the point and takes
// the last steps to the maximum. A fit stopped while the likelihood still
// moves is not converged.
TEST(Convergence, FimlAtTightCriterionReachesTheMaximum) {
  std::string t = readFile(std::string(TVX_SOURCE_DIR) + "/examples/klein/fitfiml.tvx");
  const std::string from = "fiml vardef=n;";
  const size_t at = t.find(from);
  ASSERT_NE(at, std::string::npos);
  std::map<std::string, double> want;
  {
    std::istringstream in(readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/fiml_reference.txt"));
    std::string kind, p;
    double v;
    while (in >> kind >> p >> v)
      if (kind == "est") want[p] = v;
  }
  ASSERT_EQ(want.count("a0"), 1u);
  std::string tight = t;
  tight.replace(at, from.size(), "fiml vardef=n converge=1e-8;");
  const e2e::Result r = e2e::runJson(tight);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE: At FIML Iteration"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("did not converge"), std::string::npos) << r.out;
  const auto got = e2e::estimates(r.json, "FIML");
  ASSERT_EQ(got.size(), 12u) << r.out;
  // The reference keeps ten digits.
  for (const auto& [p, v] : want) {
    std::string name = p;
    for (char& ch : name) ch = (char)std::toupper((unsigned char)ch);
    EXPECT_GE(lre(got.at(name).est, v), 9.0) << p;
  }
  std::string slow = t;
  slow.replace(at, from.size(), "fiml vardef=n converge=1e-8 maxiter=40;");
  const e2e::Result s = e2e::run(slow);
  EXPECT_EQ(s.status, 1) << s.out;
  EXPECT_NE(s.out.find("WARNING: FIML did not converge after 40 iterations (CONVERGE=1e-08)."), std::string::npos)
      << s.out;
  EXPECT_EQ(s.out.find("rounding level"), std::string::npos) << s.out;
}

// A refit from refined estimates reproduces them: a fit that converges at
// its start takes no refining step.
TEST(Convergence, RefitFromRefinedEstimatesReproducesThem) {
  const std::string work = e2e::tempLib({});
  const e2e::Result first = e2e::run(kleinWith("2sls outest=work.est"), "", "--work " + work);
  ASSERT_EQ(first.status, 0) << first.out;
  const e2e::Result again =
      e2e::runJson(kleinWith("2sls estdata=work.est outest=work.est2"), "", "--work " + work);
  EXPECT_EQ(again.status, 0) << again.out;
  const std::string a = readFile(work + "/EST.csv"), b = readFile(work + "/EST2.csv");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}
