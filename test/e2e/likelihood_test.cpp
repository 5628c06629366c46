// Likelihoods written in the model program (ERRORMODEL ... ~ GENERAL) and
// the t error model through the command, against maximisations of the same
// likelihoods made apart (likelihood_reference.txt and the R script that
// made it, with the data sets poisson.csv and tdist.csv).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::readFile;

std::string dataDir() { return std::string(TVX_SOURCE_DIR) + "/test/e2e/data"; }

// kind -> name -> value
std::map<std::string, std::map<std::string, double>> reference() {
  std::map<std::string, std::map<std::string, double>> m;
  std::istringstream in(readFile(dataDir() + "/likelihood_reference.txt"));
  std::string kind, name;
  double v;
  while (in >> kind >> name >> v) m[kind][name] = v;
  return m;
}

using Est = e2e::Estimate;

std::map<std::string, Est> estimates(const std::string& json, const std::string& method = "Liklhood") {
  return e2e::estimates(json, method);
}

// Objective*N of the listing: the negative log likelihood at the estimates.
double objectiveN(const std::string& out) {
  const size_t at = out.find("Objective*N");
  return at == std::string::npos ? NAN : std::stod(out.substr(at + 11));
}

e2e::Result run(const std::string& program) { return e2e::runJson(program, "", "--lib t=" + dataDir()); }

// The rows of a data set of this directory whose first column exceeds `above`.
int rowsAbove(const std::string& member, double above) {
  std::istringstream csv(readFile(dataDir() + "/" + member + ".csv"));
  std::string line;
  std::getline(csv, line);
  int n = 0;
  while (std::getline(csv, line)) n += std::stod(line.substr(0, line.find(','))) > above ? 1 : 0;
  return n;
}

// Observations Used of the last summary in the listing.
int observationsUsed(const std::string& out) {
  const size_t at = out.rfind("Observations Used");
  return at == std::string::npos ? -1 : std::stoi(out.substr(at + 17));
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Estimates, standard errors and the negative log likelihood against the
// reference of prefix `kind` ("norm" gives norm_est, norm_se, norm_obj).
void expectReference(const e2e::Result& r, const std::string& kind, double seTol) {
  const auto ref = reference();
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  const auto est = estimates(r.json);
  ASSERT_EQ(est.size(), ref.at(kind + "_est").size()) << r.out;
  for (const auto& [name, want] : ref.at(kind + "_est")) {
    const Est& got = est.at(upper(name));
    EXPECT_NEAR(got.est, want, 1e-6 * std::fabs(want) + 1e-9) << kind << " " << name;
    const double se = ref.at(kind + "_se").at(name);
    EXPECT_NEAR(got.se, se, seTol * se) << kind << " " << name;
  }
  EXPECT_NEAR(objectiveN(r.out), ref.at(kind + "_obj").at("value"), 1e-5) << r.out;
}

// A normal likelihood written by hand: its maximum is least squares with
// the variance SSE / n, and the standard errors are those of the inverse
// Hessian of the negative log likelihood.
TEST(GeneralLikelihood, NormalLikelihoodWrittenOutIsLeastSquares) {
  const e2e::Result r = run(
      "model data=data.longley;\n"
      "   parms b0 b1 s2 1;\n"
      "   employed = b0 + b1*gnp;\n"
      "   ll = 0.5*log(2*3.141592653589793*s2) + 0.5*resid.employed**2/s2;\n"
      "   errormodel employed ~ general(ll);\n"
      "   fit employed / converge=1e-8;\n"
      "run;\nquit;\n");
  expectReference(r, "norm", 1e-4);
  EXPECT_NE(r.out.find("NOTE: At Liklhood Iteration"), std::string::npos) << r.out;
  // The likelihood replaces the methods: no least-squares table.
  EXPECT_FALSE(e2e::table(r.json, "ParameterEstimates", "OLS").found);
  // The variance parameter is estimated although no equation uses it.
  EXPECT_NE(r.out.find("Parameters Estimated     3"), std::string::npos) << r.out;
}

// A Poisson regression through its log likelihood, against the
// generalised linear model of the reference tool.
TEST(GeneralLikelihood, PoissonLogLikelihoodMatchesTheGeneralisedLinearModel) {
  const e2e::Result r = run(
      "model data=t.poisson;\n"
      "   parms b0 b1;\n"
      "   lambda = exp(b0 + b1*x);\n"
      "   ll = -(y*log(lambda) - lambda - lgamma(y + 1));\n"
      "   y = lambda;\n"
      "   errormodel y ~ general(ll);\n"
      "   fit y / converge=1e-8;\n"
      "run;\nquit;\n");
  expectReference(r, "pois", 1e-4);
}

// A converged report holds at the maximum to the precision CONVERGE= asks:
// with R = sqrt(g'H^-1 g / |f|) below c the Newton step moves parameter i
// by at most c sqrt(|f|) times its standard error (a quarter more allowed
// for the quadratic model). The quasi-Newton matrix alone called the
// normal likelihood converged at CONVERGE=0.01 with the variance far from
// its maximum: it kept the stiffness of the start's large residuals.
TEST(GeneralLikelihood, AConvergedReportIsWithinTheCriterionOfTheMaximum) {
  const auto ref = reference();
  struct Case {
    std::string kind, program;
  };
  const std::vector<Case> models = {
      {"norm",
       "model data=data.longley;\n   parms b0 b1 s2 1;\n   employed = b0 + b1*gnp;\n"
       "   ll = 0.5*log(2*3.141592653589793*s2) + 0.5*resid.employed**2/s2;\n"
       "   errormodel employed ~ general(ll);\n   fit employed CRIT;\nrun;\nquit;\n"},
      {"pois",
       "model data=t.poisson;\n   parms b0 b1;\n   lambda = exp(b0 + b1*x);\n"
       "   ll = -(y*log(lambda) - lambda - lgamma(y + 1));\n   y = lambda;\n"
       "   errormodel y ~ general(ll);\n   fit y CRIT;\nrun;\nquit;\n"},
  };
  const std::vector<std::pair<std::string, double>> crits = {{"/ converge=0.01", 1e-2}, {"", 1e-3}, {"/ converge=1e-4", 1e-4}};
  for (const Case& m : models)
    for (const auto& [option, crit] : crits) {
      std::string program = m.program;
      program.replace(program.find("CRIT"), 4, option);
      SCOPED_TRACE(m.kind + " " + option);
      const e2e::Result r = run(program);
      ASSERT_EQ(r.status, 0) << r.out;
      ASSERT_NE(r.out.find("CONVERGE criteria met"), std::string::npos) << r.out;
      const double f = objectiveN(r.out);
      ASSERT_TRUE(std::isfinite(f)) << r.out;
      const auto est = estimates(r.json);
      ASSERT_EQ(est.size(), ref.at(m.kind + "_est").size()) << r.out;
      for (const auto& [name, want] : ref.at(m.kind + "_est"))
        EXPECT_NEAR(est.at(upper(name)).est, want, 1.25 * crit * std::sqrt(std::fabs(f)) * ref.at(m.kind + "_se").at(name))
            << name;
    }
}

// An observation whose likelihood is missing is not used; the fit goes on
// with the others.
TEST(GeneralLikelihood, ObservationWithAMissingLikelihoodIsLeftOut) {
  const int rows = rowsAbove("poisson", -1), left = rowsAbove("poisson", 1.5);
  ASSERT_GT(left, 0);
  const e2e::Result r = run(
      "model data=t.poisson;\n"
      "   parms b0 b1;\n"
      "   lambda = exp(b0 + b1*x);\n"
      "   ll = -(y*log(lambda) - lambda - lgamma(y + 1));\n"
      "   if x > 1.5 then ll = .;\n"
      "   y = lambda;\n"
      "   errormodel y ~ general(ll);\n"
      "   fit y;\n"
      "run;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(observationsUsed(r.out), rows - left) << r.out;
  EXPECT_EQ(estimates(r.json).size(), 2u) << r.out;
}

TEST(GeneralLikelihood, TwoLikelihoodVariablesStopTheFit) {
  const e2e::Result r = run(
      "model data=t.poisson;\n"
      "   parms b0 b1;\n"
      "   lambda = exp(b0 + b1*x);\n"
      "   ll = -(y*log(lambda) - lambda - lgamma(y + 1));\n"
      "   likeextra = ll;\n"
      "   y = lambda;\n"
      "   errormodel y ~ general(ll);\n"
      "   fit y;\n"
      "run;\nquit;\n");
  EXPECT_NE(r.out.find("more than one likelihood variable"), std::string::npos) << r.out;
  EXPECT_TRUE(estimates(r.json).empty()) << r.out;
}

// A line with t errors: the scale and the degrees of freedom estimated,
// against the maximum of the t likelihood found apart.
TEST(TErrorModel, DegreesOfFreedomEstimated) {
  const e2e::Result r = run(
      "model data=t.tdist;\n"
      "   parms a b s2 nu 5;\n"
      "   y = a + b*x;\n"
      "   errormodel y ~ t(s2, nu);\n"
      "   fit y / converge=1e-8;\n"
      "run;\nquit;\n");
  // The degrees of freedom have a flat likelihood: their standard error
  // is the least precise of the finite-difference Hessian.
  expectReference(r, "t", 2e-3);
  EXPECT_NE(r.out.find("NOTE: At Liklhood Iteration"), std::string::npos) << r.out;
}

// Two equations with multivariate t errors: the correlation of the
// normalised residuals enters the likelihood and its gradient.
TEST(TErrorModel, TwoEquationsWithMultivariateTErrors) {
  const e2e::Result r = run(
      "model data=t.tdist2;\n"
      "   parms a1 b1 a2 b2 s1 s2 nu 6;\n"
      "   y1 = a1 + b1*x;\n"
      "   y2 = a2 + b2*x;\n"
      "   errormodel y1 y2 ~ t(s1, s2, nu);\n"
      "   fit y1 y2 / converge=1e-7;\n"
      "run;\nquit;\n");
  expectReference(r, "t2", 2e-3);
}

// The same law given to the equation in its implicit form, named by its
// label (the statement once generated "h.EQ.Y = S2" and stopped).
TEST(TErrorModel, DegreesOfFreedomHeld) {
  for (const char* model : {"   y = a + b*x;\n   errormodel y ~ t(s2, 5);\n",
                            "   endogenous y;\n   eq.y = y - (a + b*x);\n   errormodel eq.y ~ t(s2, 5);\n"}) {
    SCOPED_TRACE(model);
    const e2e::Result r = run(std::string("model data=t.tdist;\n   parms a b s2;\n") + model +
                              "   fit y / converge=1e-8;\nrun;\nquit;\n");
    expectReference(r, "t5", 1e-3);
  }
}

// Least squares of column `y` on a constant and column "x" of a data set of
// this directory: the mean square residual with divisor n.
double lineMeanSquare(const std::string& member, const std::string& y) {
  std::istringstream csv(readFile(dataDir() + "/" + member + ".csv"));
  std::string line;
  std::getline(csv, line);
  std::vector<std::string> names;
  std::istringstream hs(line);
  for (std::string n; std::getline(hs, n, ',');) names.push_back(n);
  const size_t xi = (size_t)(std::find(names.begin(), names.end(), "x") - names.begin());
  const size_t yi = (size_t)(std::find(names.begin(), names.end(), y) - names.begin());
  std::vector<double> xs, ys;
  while (std::getline(csv, line)) {
    std::vector<double> v;
    std::istringstream ls(line);
    for (std::string c; std::getline(ls, c, ',');) v.push_back(std::stod(c));
    xs.push_back(v.at(xi));
    ys.push_back(v.at(yi));
  }
  const double n = (double)xs.size();
  double mx = 0, my = 0;
  for (size_t i = 0; i < xs.size(); ++i) mx += xs[i] / n, my += ys[i] / n;
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < xs.size(); ++i) sxy += (xs[i] - mx) * (ys[i] - my), sxx += (xs[i] - mx) * (xs[i] - mx);
  const double b = sxy / sxx, a = my - b * mx;
  double sse = 0;
  for (size_t i = 0; i < xs.size(); ++i) sse += (ys[i] - a - b * xs[i]) * (ys[i] - a - b * xs[i]);
  return sse / n;
}

// The t error model's scale parameters without a value of their own start
// at the mean square of the first stage's residuals (they used to keep the
// placeholder start 1e-4, four orders of magnitude from these scales, and
// the iterations took 70 and more steps to cross the distance): the first
// row of the likelihood's history holds each equation's least-squares mean
// square, and the fits reach the reference maxima of the tests above in a
// few iterations.
TEST(TErrorModel, ScalesStartAtTheFirstStageMeanSquare) {
  struct Case {
    std::string member, program;
    std::vector<std::pair<std::string, std::string>> scales;  // parameter, dependent variable
    int maxIterations;
  };
  const std::vector<Case> cases = {
      {"tdist",
       "model data=t.tdist;\n   parms a b s2 nu 5;\n   y = a + b*x;\n   errormodel y ~ t(s2, nu);\n"
       "   fit y / converge=1e-8 itprint;\nrun;\nquit;\n",
       {{"S2", "y"}},
       20},
      {"tdist",
       "model data=t.tdist;\n   parms a b s2;\n   y = a + b*x;\n   errormodel y ~ t(s2, 5);\n"
       "   fit y / converge=1e-8 itprint;\nrun;\nquit;\n",
       {{"S2", "y"}},
       20},
      {"tdist2",
       "model data=t.tdist2;\n   parms a1 b1 a2 b2 s1 s2 nu 6;\n   y1 = a1 + b1*x;\n   y2 = a2 + b2*x;\n"
       "   errormodel y1 y2 ~ t(s1, s2, nu);\n   fit y1 y2 / converge=1e-7 itprint;\nrun;\nquit;\n",
       {{"S1", "y1"}, {"S2", "y2"}},
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const e2e::Result r = run(c.program);
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Table h = e2e::table(r.json, "IterInfo");
    ASSERT_TRUE(h.found) << r.out;
    const e2e::TableRow* first = nullptr;
    for (const e2e::TableRow& row : h.rows)
      if (row.text.at("Esttype") == "Liklhood" && row.num.at("Iteration") == 0) first = &row;
    ASSERT_NE(first, nullptr) << r.out;
    for (const auto& [parm, y] : c.scales) {
      const double want = lineMeanSquare(c.member, y);
      EXPECT_NEAR(first->num.at(parm), want, 1e-9 * want) << parm;
    }
    const std::string mark = "NOTE: At Liklhood Iteration ";
    const size_t at = r.out.find(mark);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_LE(std::stoi(r.out.substr(at + mark.size())), c.maxIterations);
  }
}

// A variance that is not positive at an observation is never logged or
// divided by: the observation is left out and the fit goes on.
TEST(TErrorModel, ObservationWithANonPositiveVarianceIsLeftOut) {
  const int positive = rowsAbove("tdist", 3);
  ASSERT_GT(positive, 0);
  const e2e::Result r = run(
      "model data=t.tdist;\n"
      "   parms a b s2 0.2;\n"
      "   y = a + b*x;\n"
      "   h.y = s2*(x - 3);\n"
      "   errormodel y ~ t(h.y, 5);\n"
      "   fit y;\n"
      "run;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Table used = e2e::table(r.json, "ParameterEstimates", "Liklhood");
  ASSERT_TRUE(used.found) << r.out;
  EXPECT_EQ(observationsUsed(r.out), positive) << r.out;
}

TEST(TErrorModel, EveryEquationNeedsItsDistribution) {
  const e2e::Result r = run(
      "model data=t.tdist;\n"
      "   parms a b c d s2 nu 5;\n"
      "   y = a + b*x;\n"
      "   x = c + d*y;\n"
      "   errormodel y ~ t(s2, nu);\n"
      "   fit y x;\n"
      "run;\nquit;\n");
  EXPECT_NE(r.out.find("names no distribution for the equation X"), std::string::npos) << r.out;
  EXPECT_TRUE(estimates(r.json).empty()) << r.out;
}

}  // namespace
