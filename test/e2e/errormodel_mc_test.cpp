// Monte Carlo replicates whose errors follow ERRORMODEL distributions,
// through the command: the base solution at the errors' means, drawn
// errors through each distribution's quantile with the SDATA= scales, the
// errors without SDATA=, and a distribution the host does not know.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <sstream>
#include <cmath>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const char* kData =
    "obs,x,y1,y2\n1,0,3.1,1.9\n2,1,4.8,2.2\n3,2,6.7,2.4\n4,3,8.2,2.9\n";
const char* kDiag = "_NAME_,y1,y2\ny1,1,0\ny2,0,4\n";
// Residuals of an earlier fit, for the empirical distributions.
const char* kResid = "y1,y2\n0.5,1\n-1,-0.5\n2,0.3\n-0.4,2\n1.1,-1.2\n.,0.1\n0.2,.\n";

struct McRun {
  e2e::Result r;
  e2e::Csv out;
};

McRun solve(const std::string& errormodel, const std::string& options) {
  const std::string lib = e2e::tempLib({{"mc", kData}, {"sdiag", kDiag}, {"resid", kResid}, {"other", "z\n1\n2\n3\n"}});
  const std::string outLib = e2e::tempLib({});
  const std::string program =
      "model data=d.mc;\n   endogenous y1 y2;\n   exogenous x;\n   y1 = 1 + 0.5*y2 + x;\n"
      "   y2 = 2 - 0.25*y1 + 0.5*x;\n   " + errormodel + "\n   solve y1 y2 / " + options + " out=o.sim outall;\nrun;\n";
  McRun m;
  m.r = e2e::run(program, "", "--lib d=" + lib + " --lib o=" + outLib, 120);
  m.out = e2e::readCsv(outLib + "/SIM.csv");
  return m;
}

// One observation of one replicate: the solution and the errors.
struct Obs {
  int rep, obs;
  double x, y1, y2, e1, e2;
};

std::vector<Obs> observations(const e2e::Csv& c) {
  std::vector<Obs> v;
  for (size_t r = 0; r < c.rows.size(); ++r) {
    if (c.text(r, "_TYPE_") != "PREDICT") continue;
    Obs o{(int)c.num(r, "_REP_"), (int)c.num(r, "OBS"), 0, c.num(r, "Y1"), c.num(r, "Y2"), NAN, NAN};
    o.x = o.obs - 1;
    for (size_t k = 0; k < c.rows.size(); ++k)
      if (c.text(k, "_TYPE_") == "ERROR" && c.num(k, "_REP_") == o.rep && c.num(k, "OBS") == o.obs) {
        o.e1 = c.num(k, "Y1");
        o.e2 = c.num(k, "Y2");
      }
    v.push_back(o);
  }
  return v;
}

double sd(const std::vector<double>& v) {
  double s = 0, ss = 0;
  for (double x : v) s += x;
  const double m = s / (double)v.size();
  for (double x : v) ss += (x - m) * (x - m);
  return std::sqrt(ss / (double)(v.size() - 1));
}

TEST(ErrorModelReplicates, UniformErrorWithSdataScales) {
  const McRun m = solve("errormodel y1 ~ uniform(0, 2);", "random=200 seed=123 sdata=d.sdiag");
  ASSERT_EQ(m.r.status, 0) << m.r.out;
  const std::vector<Obs> obs = observations(m.out);
  ASSERT_EQ(obs.size(), 201u * 4) << m.r.out;
  std::vector<double> e2;
  for (const Obs& o : obs) {
    if (o.rep == 0) {
      // The base solution solves at the mean of the uniform (1) and of the
      // normal (0).
      EXPECT_NEAR(o.y1, 1 + 0.5 * o.y2 + o.x + 1, 1e-8) << o.obs;
      EXPECT_NEAR(o.y2, 2 - 0.25 * o.y1 + 0.5 * o.x, 1e-8) << o.obs;
      continue;
    }
    // Each replicate solves the equations with its drawn errors.
    ASSERT_TRUE(std::isfinite(o.e1) && std::isfinite(o.e2)) << o.rep << " " << o.obs;
    EXPECT_NEAR(o.y1, 1 + 0.5 * o.y2 + o.x + o.e1, 1e-7) << o.rep << " " << o.obs;
    EXPECT_NEAR(o.y2, 2 - 0.25 * o.y1 + 0.5 * o.x + o.e2, 1e-7) << o.rep << " " << o.obs;
    EXPECT_GT(o.e1, 0);
    EXPECT_LT(o.e1, 2);
    e2.push_back(o.e2);
  }
  // y2's error has the standard deviation 2 of its SDATA= row.
  EXPECT_NEAR(sd(e2), 2.0, 0.2);
  // The first observation at x = 0: the base solution, and replicate 1's
  // errors from SEED=123.
  EXPECT_NEAR(obs[0].y1, 2.66666666666667, 1e-12);
  EXPECT_NEAR(obs[0].y2, 1.33333333333333, 1e-12);
  for (const Obs& o : obs)
    if (o.rep == 1 && o.obs == 1) {
      EXPECT_NEAR(o.e1, 0.743975802484292, 1e-12);
      EXPECT_NEAR(o.e2, 3.08487373081972, 1e-12);
    }
}

TEST(ErrorModelReplicates, WithoutSdataEachEquationDrawsItsOwnError) {
  const McRun m = solve("errormodel y1 ~ uniform(0, 2);", "random=200 seed=99");
  ASSERT_EQ(m.r.status, 0) << m.r.out;
  EXPECT_EQ(e2e::lines(m.r.out, "ERROR:").size(), 0u) << m.r.out;
  // The equation no statement names draws standard normals: the log says so.
  EXPECT_EQ(e2e::lines(m.r.out, "NOTE: Equation Y2 is named by no ERRORMODEL statement and no SDATA=").size(), 1u)
      << m.r.out;
  EXPECT_EQ(e2e::lines(m.r.out, "NOTE: Equation Y1 is named").size(), 0u) << m.r.out;
  std::vector<double> e1, e2;
  for (const Obs& o : observations(m.out)) {
    if (o.rep == 0) continue;
    ASSERT_TRUE(std::isfinite(o.e1) && std::isfinite(o.e2));
    EXPECT_NEAR(o.y1, 1 + 0.5 * o.y2 + o.x + o.e1, 1e-7);
    e1.push_back(o.e1);
    e2.push_back(o.e2);
  }
  ASSERT_EQ(e1.size(), 800u);
  // Uniform on (0, 2): sd 1/sqrt(3); the other equation a standard normal.
  EXPECT_NEAR(sd(e1), 1 / std::sqrt(3.0), 0.06);
  EXPECT_NEAR(sd(e2), 1.0, 0.1);
  // Independent terms: the two errors are not tied to each other.
  double s = 0;
  for (size_t i = 0; i < e1.size(); ++i) s += (e1[i] - 1) * e2[i];
  EXPECT_LT(std::fabs(s / (double)e1.size() / sd(e1) / sd(e2)), 0.15);
}

TEST(ErrorModelReplicates, ADistributionWithoutAMeanLeavesTheBaseUnshiftedAndSaysSo) {
  // F(1, 2) has no mean: replicate 0 solves without shifting y1, once
  // noted; the replicates still draw from it.
  const McRun m = solve("errormodel y1 ~ f(1, 2);", "random=5 seed=7 sdata=d.sdiag");
  ASSERT_EQ(m.r.status, 0) << m.r.out;
  EXPECT_EQ(e2e::lines(m.r.out, "NOTE: The F distribution of equation Y1 has no mean").size(), 1u) << m.r.out;
  int base = 0;
  for (const Obs& o : observations(m.out)) {
    if (o.rep != 0) continue;
    ++base;
    EXPECT_NEAR(o.y1, 1 + 0.5 * o.y2 + o.x, 1e-8) << o.obs;
  }
  EXPECT_EQ(base, 4);
}

TEST(ErrorModelReplicates, SameSeedSameErrors) {
  const McRun a = solve("errormodel y1 ~ uniform(0, 2);", "random=5 seed=7 sdata=d.sdiag");
  const McRun b = solve("errormodel y1 ~ uniform(0, 2);", "random=5 seed=7 sdata=d.sdiag");
  ASSERT_EQ(a.r.status, 0) << a.r.out;
  EXPECT_EQ(a.out.rows, b.out.rows);
}

// The log-logistic law of shape 3 and scale 2: positive errors whose
// median is the scale (F(x) = 1 / (1 + (x/2)^-3)).
TEST(ErrorModelReplicates, LogLogisticErrors) {
  const McRun m = solve("errormodel y1 ~ loglog(3, 2);", "random=500 seed=123");
  ASSERT_EQ(m.r.status, 0) << m.r.out;
  std::vector<double> e1;
  for (const Obs& o : observations(m.out))
    if (o.rep > 0) e1.push_back(o.e1);
  ASSERT_EQ(e1.size(), 2000u) << m.r.out;
  int below = 0, belowQ = 0;
  for (double e : e1) {
    ASSERT_GT(e, 0);
    below += e < 2;
    belowQ += e < 2 * std::pow(1.0 / 3.0, 1.0 / 3.0);  // the 0.25 quantile
  }
  EXPECT_NEAR(below / 2000.0, 0.5, 0.05);
  EXPECT_NEAR(belowQ / 2000.0, 0.25, 0.04);
}

// The noncentral chi-square and F (a last parameter the noncentrality) and
// the normal mixture (k, then k weights, means and standard deviations):
// the stand-in host's quantiles used to fail at every draw, or the law was
// refused as unknown. The shares of the drawn errors below the quartiles
// and the 0.9 quantile from SciPy's ncx2 and ncf and the mixture's root
// (test/minihost/data/make_noncentral_reference.py); the central laws'
// shares there are far off (chi-square(3): 0.47, 0.74, 0.98).
TEST(ErrorModelReplicates, NoncentralAndMixtureErrorsFollowTheirLaws) {
  struct Law {
    const char* statement;
    double q25, q50, q90;
  } laws[] = {
      {"errormodel y1 ~ chisquared(3, 2);", 2.2111753402736305, 4.137515123399119, 10.04719851664096},
      {"errormodel y1 ~ f(4, 10, 3);", 0.908811652195415, 1.6324667395993642, 4.441319302238132},
      {"errormodel y1 ~ normalmix(2, 0.3, 0.7, -1, 2, 0.5, 1.5);", -0.6695166434991053, 1.1510927598840413,
       3.6013557858172134},
  };
  for (const Law& law : laws) {
    SCOPED_TRACE(law.statement);
    const McRun m = solve(law.statement, "random=500 seed=97");
    ASSERT_EQ(m.r.status, 0) << m.r.out;
    EXPECT_EQ(m.r.out.find("failed"), std::string::npos) << m.r.out;
    std::vector<double> e1;
    for (const Obs& o : observations(m.out))
      if (o.rep > 0) e1.push_back(o.e1);
    ASSERT_EQ(e1.size(), 2000u) << m.r.out;
    double below[3] = {0, 0, 0};
    for (double e : e1) {
      below[0] += e < law.q25;
      below[1] += e < law.q50;
      below[2] += e < law.q90;
    }
    EXPECT_NEAR(below[0] / 2000.0, 0.25, 0.04);
    EXPECT_NEAR(below[1] / 2000.0, 0.5, 0.045);
    EXPECT_NEAR(below[2] / 2000.0, 0.9, 0.03);
  }
}

// A host law given the wrong number of parameters is refused at the
// statement, with the law and the count named, before any draw; so is the
// law CDF= names, and a normal mixture whose weights are no distribution.
TEST(ErrorModelReplicates, WrongParameterCountsAreRefusedAtTheStatement) {
  struct Case {
    const char* statement;
    const char* message;
  } cases[] = {
      {"errormodel y1 ~ chisquared(3, 2, 1);", "ERROR: The chisquared distribution takes 1 or 2 parameters; 3 were given."},
      {"errormodel y1 ~ f(4);", "ERROR: The f distribution takes 2 or 3 parameters; 1 was given."},
      {"errormodel y1 ~ poisson(2, 1);", "ERROR: The poisson distribution takes 1 parameter; 2 were given."},
      {"errormodel y1 ~ normalmix(2, 0.5, 0.5, 0, 1, 1);",
       "ERROR: The normalmix distribution takes its component count k and then 3k parameters (weights, means, "
       "standard deviations); 6 parameters were given with k = 2."},
      {"errormodel y1 ~ t(1, 5) cdf=gamma(1, 2, 3);", "ERROR: The gamma distribution takes 1 or 2 parameters; 3 were given."},
      // Weights that are no distribution failed every draw with a host
      // status; they are refused where they are written.
      {"errormodel y1 ~ normalmix(2, 0.5, 0.6, 0, 1, 1, 2);",
       "ERROR: The normalmix distribution's 2 weights must sum to 1 (they are the components' probabilities); they "
       "sum to 1.1."},
      {"errormodel y1 ~ normalmix(2, 1.5, -0.5, 0, 1, 1, 2);",
       "ERROR: The normalmix distribution's weights must not be negative or missing; weight 2 is -0.5."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const McRun m = solve(c.statement, "random=3 seed=5");
    EXPECT_NE(m.r.status, 0) << m.r.out;
    EXPECT_NE(m.r.out.find(c.message), std::string::npos) << m.r.out;
    EXPECT_EQ(m.out.rows.size(), 0u) << m.r.out;
  }
}

// Discrete errors follow their laws: the counts of each value over the
// replicates against the probabilities from SciPy
// (test/e2e/data/errormodel_discrete_reference.csv, made by
// make_dist_reference.py --laws). A quantile that rounds down below the
// median made binomial(0.3, 10) give 0 five times too often and a mean
// of 2.5 in place of 3.
TEST(ErrorModelReplicates, DiscreteErrorsFollowTheirLaws) {
  const McRun m = solve("errormodel y1 ~ poisson(2.5);\n   errormodel y2 ~ binomial(0.3, 10);", "random=1500 seed=321");
  ASSERT_EQ(m.r.status, 0) << m.r.out;
  const e2e::Csv ref = e2e::readCsv(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/errormodel_discrete_reference.csv");
  std::vector<double> pois(31, 0), binom(11, 0);
  for (size_t r = 0; r < ref.rows.size(); ++r)
    (ref.text(r, "law") == "poisson" ? pois : binom)[(size_t)ref.num(r, "k")] = ref.num(r, "pmf");
  std::vector<double> n1(31, 0), n2(11, 0);
  double sum1 = 0, sum2 = 0, n = 0;
  for (size_t r = 0; r < m.out.rows.size(); ++r) {
    if (m.out.text(r, "_TYPE_") != "ERROR" || m.out.num(r, "_REP_") == 0) continue;
    const double e1 = m.out.num(r, "Y1"), e2 = m.out.num(r, "Y2");
    ASSERT_EQ(e1, std::floor(e1));
    ASSERT_EQ(e2, std::floor(e2));
    ASSERT_TRUE(e1 >= 0 && e1 <= 30 && e2 >= 0 && e2 <= 10) << e1 << " " << e2;
    ++n1[(size_t)e1];
    ++n2[(size_t)e2];
    sum1 += e1;
    sum2 += e2;
    ++n;
  }
  ASSERT_EQ(n, 6000);
  EXPECT_NEAR(sum1 / n, 2.5, 0.08);
  EXPECT_NEAR(sum2 / n, 3.0, 0.08);
  // Pearson's statistic over the values expected at least 5 times, the rest
  // pooled: far below what any wrong law of these sizes gives.
  auto chi2 = [&](const std::vector<double>& obs, const std::vector<double>& p) {
    double stat = 0, restO = 0, restE = 0;
    for (size_t k = 0; k < p.size(); ++k) {
      const double e = p[k] * n;
      if (e >= 5) {
        stat += (obs[k] - e) * (obs[k] - e) / e;
      } else {
        restO += obs[k];
        restE += e;
      }
    }
    if (restE > 0) stat += (restO - restE) * (restO - restE) / restE;
    return stat;
  };
  EXPECT_LT(chi2(n1, pois), 30.0);  // about 10 classes: p < 0.001 above 30
  EXPECT_LT(chi2(n2, binom), 30.0);
  // Zeros in particular: 169 expected of the binomial.
  EXPECT_NEAR(n2[0], binom[0] * n, 5 * std::sqrt(binom[0] * n));
  // The base solution solves at the laws' means.
  int base = 0;
  for (size_t r = 0; r < m.out.rows.size(); ++r)
    if (m.out.text(r, "_TYPE_") == "PREDICT" && m.out.num(r, "_REP_") == 0) {
      ++base;
      EXPECT_NEAR(m.out.num(r, "Y1"), 1 + 0.5 * m.out.num(r, "Y2") + (m.out.num(r, "OBS") - 1) + 2.5, 1e-8);
    }
  EXPECT_EQ(base, 4);
}

// Parameters too large for the distribution functions to evaluate end the
// run promptly with missing errors and warnings instead of running on.
TEST(ErrorModelReplicates, ParametersBeyondTheFunctionsEndPromptly) {
  for (const char* em : {"errormodel y1 ~ f(1e308, 1e308);", "errormodel y1 ~ poisson(1e308);"}) {
    const auto t0 = std::chrono::steady_clock::now();
    const McRun m = solve(em, "random=3 seed=1");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(seconds, 30) << em;
    ASSERT_NE(m.r.status, 137) << em;
    EXPECT_NE(m.r.status, 0) << em << "\n" << m.r.out;
    EXPECT_FALSE(e2e::lines(m.r.out, "WARNING:").empty()) << m.r.out;
  }
}

// Parameters that define no distribution are named with their values:
// written as numbers they stop the step before anything is drawn; held in
// parameters they fail each replicate observation that draws from them.
TEST(ErrorModelReplicates, InvalidDistributionParametersAreNamed) {
  const McRun lit = solve("errormodel y1 ~ uniform(1, -1);", "random=2 seed=1 sdata=d.sdiag");
  EXPECT_EQ(lit.r.status, 2) << lit.r.out;
  std::vector<std::string> errors = e2e::lines(lit.r.out, "ERROR:");
  ASSERT_FALSE(errors.empty()) << lit.r.out;
  EXPECT_NE(errors[0].find("UNIFORM distribution define no distribution: 1, -1"), std::string::npos) << errors[0];
  EXPECT_EQ(lit.r.out.find("Host service failed"), std::string::npos) << lit.r.out;
  EXPECT_TRUE(lit.out.rows.empty());

  const McRun parm = solve("parms lo 1 hi -1; errormodel y1 ~ uniform(lo, hi);", "random=2 seed=1 sdata=d.sdiag");
  EXPECT_EQ(parm.r.status, 2) << parm.r.out;
  errors = e2e::lines(parm.r.out, "ERROR:");
  ASSERT_FALSE(errors.empty()) << parm.r.out;
  EXPECT_NE(errors[0].find("define no distribution: 1, -1"), std::string::npos) << errors[0];
  EXPECT_FALSE(e2e::lines(parm.r.out, "WARNING: The solution did not converge at observation 1").empty()) << parm.r.out;
}

// A t distribution whose degrees of freedom define none is an error like
// any other invalid parameter: written as a number it stops the step;
// held in a parameter it fails the draws (no replicate takes a made-up
// error in its place).
TEST(ErrorModelReplicates, InvalidDegreesOfFreedomAreAnError) {
  for (const char* df : {"0", "-5"}) {
    const McRun lit = solve(std::string("parms v1 1;\n   errormodel y1 ~ t(v1, ") + df + ");", "random=3 seed=1");
    EXPECT_EQ(lit.r.status, 2) << lit.r.out;
    const std::vector<std::string> errors = e2e::lines(lit.r.out, "ERROR:");
    ASSERT_FALSE(errors.empty()) << lit.r.out;
    EXPECT_NE(errors[0].find("degrees of freedom"), std::string::npos) << errors[0];
    EXPECT_EQ(lit.r.out.find("taken as 1"), std::string::npos) << lit.r.out;
    EXPECT_TRUE(lit.out.rows.empty());
  }
  const McRun parm = solve("parms v1 1 nu -5;\n   errormodel y1 ~ t(v1, nu);", "random=3 seed=1");
  EXPECT_EQ(parm.r.status, 2) << parm.r.out;
  const std::vector<std::string> errors = e2e::lines(parm.r.out, "ERROR:");
  ASSERT_FALSE(errors.empty()) << parm.r.out;
  EXPECT_NE(errors[0].find("degrees of freedom NU of the t distribution are not a positive number (-5)"),
            std::string::npos)
      << errors[0];
  for (const Obs& o : observations(parm.out)) {
    if (o.rep > 0) {
      EXPECT_FALSE(std::isfinite(o.e1)) << "replicate " << o.rep << " drew " << o.e1;
    }
  }
}

TEST(ErrorModelReplicates, EmpiricalErrorsFromTheResidualDataSet) {
  const std::vector<double> values = {0.5, -1, 2, -0.4, 1.1, 0.2};
  // The plain (discrete) form draws the residuals themselves.
  const McRun plain = solve("parms s1 1;\n   errormodel y1 ~ normal(s1) cdf=empirical=(discrete);",
                            "residdata=d.resid random=50 seed=5");
  ASSERT_EQ(plain.r.status, 0) << plain.r.out;
  int drawn = 0;
  std::vector<int> seen(values.size(), 0);
  for (const Obs& o : observations(plain.out)) {
    if (o.rep == 0) continue;
    ++drawn;
    size_t k = 0;
    while (k < values.size() && std::fabs(o.e1 - values[k]) > 1e-12) ++k;
    ASSERT_LT(k, values.size()) << "error " << o.e1 << " is no residual";
    ++seen[k];
  }
  EXPECT_EQ(drawn, 200);
  for (size_t k = 0; k < values.size(); ++k) EXPECT_GT(seen[k], 0) << values[k];
  // The tailed form: continuous inside the residuals' range, t tails outside.
  const McRun tailed = solve("parms s1 1;\n   errormodel y1 ~ normal(s1) cdf=empirical;", "residdata=d.resid random=50 seed=5");
  ASSERT_EQ(tailed.r.status, 0) << tailed.r.out;
  int inside = 0, n = 0;
  for (const Obs& o : observations(tailed.out)) {
    if (o.rep == 0) continue;
    ASSERT_TRUE(std::isfinite(o.e1));
    EXPECT_NEAR(o.y1, 1 + 0.5 * o.y2 + o.x + o.e1, 1e-7);
    ++n;
    inside += o.e1 > -1 && o.e1 < 2;
  }
  // 80 percent of the mass lies between the edges, inside the range.
  EXPECT_GT(inside, n * 7 / 10);
  EXPECT_LT(inside, n);
  // A residual data set without the equation's variable stops the run.
  const McRun missing = solve("parms s1 1;\n   errormodel y2 ~ normal(s1) cdf=empirical;", "residdata=d.other random=3 seed=5");
  EXPECT_NE(missing.r.status, 0) << missing.r.out;
  EXPECT_FALSE(e2e::lines(missing.r.out, "ERROR: The residual variable Y2").empty()) << missing.r.out;
}

}  // namespace

namespace {

// An ERRORMODEL statement may name its equation by the equation's label
// (EQ.Y2, DERT.Y) or a differential state by its own name: the law is the
// equation's (it was once accepted and ignored, the equation drawing
// standard normal errors under a note that no statement named it). Each
// equation's ERROR rows lie in the law's support, with its mean and
// variance (scipy.stats, data/make_errormodel_label_reference.py); a label
// the program does not assign is refused.
TEST(ErrorModelReplicates, ALawNamedByAnEquationsLabelOrAStateIsItsEquations) {
  std::map<std::string, std::vector<double>> ref;
  {
    std::istringstream in(e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/errormodel_label_reference.txt"));
    std::string c;
    double lo, hi, mean, var;
    while (in >> c >> lo >> hi >> mean >> var) ref[c] = {lo, hi, mean, var};
  }
  const std::string eqModel = "model data=d.mc;\n   endogenous y1 y2;\n   y1 = 1 + 0.5*y2 + x;\n"
                              "   eq.y2 = y2 - (2 - 0.25*y1 + 0.5*x);\n";
  const std::string dertModel = "model data=r.forced;\n   parms k 0.6 b 1.5;\n   dert.y = -k*y + b*u;\n";
  struct Case {
    const char* what;
    std::string program;
    const char* law;       // the reference's case
    const char* column;    // the equation's ERROR column
  } cases[] = {
      {"EQ. label", eqModel + "   errormodel eq.y2 ~ uniform(0, 2);\n   solve y1 y2 / random=300 seed=3", "eq", "Y2"},
      {"DERT. label", dertModel + "   errormodel dert.y ~ uniform(-0.2, 0.2);\n   solve y / time=t dynamic random=60 seed=5",
       "dert", "Y"},
      {"state's name", dertModel + "   errormodel y ~ uniform(-0.2, 0.2);\n   solve y / time=t dynamic random=60 seed=5",
       "dert", "Y"},
  };
  const std::string lib = e2e::tempLib({{"mc", kData}});
  const std::string data = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string outLib = e2e::tempLib({});
    const e2e::Result r = e2e::run(c.program + " out=o.sim outerrors;\nrun;\n", "",
                                   "--lib d=" + lib + " --lib r=" + data + " --lib o=" + outLib, 120);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find(std::string("Equation ") + c.column + " is named by no ERRORMODEL statement"), std::string::npos)
        << r.out;
    const e2e::Csv out = e2e::readCsv(outLib + "/SIM.csv");
    std::vector<double> e;
    for (size_t i = 0; i < out.rows.size(); ++i)
      if (out.text(i, "_TYPE_") == "ERROR" && out.num(i, "_REP_") > 0 && std::isfinite(out.num(i, c.column)))
        e.push_back(out.num(i, c.column));
    ASSERT_GE(e.size(), 1000u) << r.out;
    const std::vector<double>& law = ref.at(c.law);
    double mean = 0;
    for (double v : e) {
      EXPECT_GE(v, law[0]);
      EXPECT_LE(v, law[1]);
      mean += v / (double)e.size();
    }
    const double s = sd(e), n = (double)e.size();
    EXPECT_NEAR(mean, law[2], 4 * std::sqrt(law[3] / n));
    // The variance of a uniform sample: its standard error is sqrt(0.8/n) var.
    EXPECT_NEAR(s * s, law[3], 4 * std::sqrt(0.8 / n) * law[3]);
  }
  // A label the program does not assign names no equation.
  const e2e::Result r =
      e2e::run(eqModel + "   errormodel eq.z ~ uniform(0, 2);\n   solve y1 y2 / random=3 seed=3;\nrun;\n", "",
               "--lib d=" + lib, 60);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_EQ(e2e::countOf(r.out, "ERROR: ERRORMODEL: EQ.Z is not an equation of the model."), 1) << r.out;
}

}  // namespace
