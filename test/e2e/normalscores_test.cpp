// OUTSN= under the likelihood method, through the command: the
// correlations of the residuals' normal scores, each residual taken
// through its equation's distribution and the probit. The expected
// matrices are formed here from the OUT= residuals and the OUTEST=
// estimates with distribution functions written out in the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"
#include "test/support/refmath.h"

namespace fs = std::filesystem;

namespace {

using e2e::Csv;
using e2e::readCsv;
using testsupport::normalQuantile;

// The t distribution function with 6 degrees of freedom in closed form:
// 1/2 + sin(h)/2 (1 + cos^2(h)/2 + 3 cos^4(h)/8), h = atan(t / sqrt(6)).
double t6Cdf(double t) {
  const double h = std::atan(t / std::sqrt(6.0)), c2 = std::cos(h) * std::cos(h);
  return 0.5 + 0.5 * std::sin(h) * (1 + c2 / 2 + 3 * c2 * c2 / 8);
}

// The correlations of the columns of `scores` about 0.
std::vector<std::vector<double>> scoreCorrelation(const std::vector<std::vector<double>>& scores) {
  const size_t q = scores.size();
  std::vector<std::vector<double>> c(q, std::vector<double>(q, 0.0));
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j)
      for (size_t t = 0; t < scores[i].size(); ++t) c[i][j] += scores[i][t] * scores[j][t];
  std::vector<std::vector<double>> r = c;
  for (size_t i = 0; i < q; ++i)
    for (size_t j = 0; j < q; ++j) r[i][j] = c[i][j] / std::sqrt(c[i][i] * c[j][j]);
  return r;
}

class NormalScores : public e2e::TempDirTest {
 protected:
  e2e::Result run(const std::string& program, const std::string& lib = "") {
    std::ofstream(root_ / "p.tvx") << program;
    const std::string data = lib.empty() ? std::string(TVX_SOURCE_DIR) + "/test/e2e/data" : lib;
    return e2e::run("", (root_ / "p.tvx").string(), "--lib t=" + data + " --lib o=" + (root_ / "lib").string());
  }
  Csv member(const std::string& name) const { return readCsv(root_ / "lib" / name); }

  // Each equation's residuals from the OUT= rows of type RESIDUAL.
  std::vector<std::vector<double>> residuals(const std::vector<std::string>& eqs) const {
    const Csv out = member("RES.csv");
    std::vector<std::vector<double>> r(eqs.size());
    for (size_t row = 0; row < out.rows.size(); ++row) {
      if (out.text(row, "_TYPE_") != "RESIDUAL") continue;
      for (size_t e = 0; e < eqs.size(); ++e) r[e].push_back(out.num(row, eqs[e]));
    }
    return r;
  }

  // The OUTSN= rows against `want`: one row per equation in order.
  void expectMatrix(const std::vector<std::string>& eqs, const std::vector<std::vector<double>>& want, size_t n) {
    const Csv sn = member("SN.csv");
    ASSERT_EQ(sn.rows.size(), eqs.size());
    for (size_t i = 0; i < eqs.size(); ++i) {
      EXPECT_EQ(sn.text(i, "_NAME_"), eqs[i]);
      EXPECT_EQ(sn.text(i, "_TYPE_"), "Liklhood");
      EXPECT_EQ(sn.num(i, "_NUSED_"), (double)n);
      for (size_t j = 0; j < eqs.size(); ++j) EXPECT_NEAR(sn.num(i, eqs[j]), want[i][j], 1e-7) << i << ' ' << j;
    }
  }
};

const char* kTwoLines = "model data=t.tdist2;\n   y1 = a1 + b1*x;\n   y2 = a2 + b2*x;\n";

// Multivariate t errors: each residual over the square root of its
// equation's variance goes through the t distribution of the model.
TEST_F(NormalScores, TErrorsGiveTheScoresOfTheStandardisedResiduals) {
  const e2e::Result r = run(std::string(kTwoLines) +
                            "   parms a1 b1 a2 b2 s1 s2;\n   errormodel y1 y2 ~ t(s1, s2, 6);\n"
                            "   fit y1 y2 / converge=1e-7 outsn=o.sn out=o.res outest=o.est;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv est = member("EST.csv");
  ASSERT_EQ(est.rows.size(), 1u);
  const std::vector<std::vector<double>> res = residuals({"Y1", "Y2"});
  // One RESIDUAL row per observation: the scores' pass writes no OUT= rows.
  ASSERT_EQ(res[0].size(), 50u);
  std::vector<std::vector<double>> scores(2);
  const double scale[2] = {est.num(0, "S1"), est.num(0, "S2")};
  for (size_t e = 0; e < 2; ++e)
    for (double x : res[e]) scores[e].push_back(normalQuantile(t6Cdf(x / std::sqrt(scale[e]))));
  expectMatrix({"Y1", "Y2"}, scoreCorrelation(scores), 50);
}

// The empirical distribution in its plain (step) form: a residual at the
// i-th place of n has the probability (i + 0.5) / n, the classic normal
// scores of the ranks.
TEST_F(NormalScores, DiscreteEmpiricalDistributionGivesRankScores) {
  const e2e::Result r = run(std::string(kTwoLines) +
                            "   parms a1 b1 a2 b2;\n   ll = 0.5*resid.y1**2 + 0.5*resid.y2**2;\n"
                            "   errormodel y1 y2 ~ general(ll) cdf=empirical=(discrete);\n"
                            "   fit y1 y2 / converge=1e-8 outsn=o.sn out=o.res;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<std::vector<double>> res = residuals({"Y1", "Y2"});
  ASSERT_EQ(res[0].size(), 50u);
  std::vector<std::vector<double>> scores(2);
  for (size_t e = 0; e < 2; ++e) {
    std::vector<double> sorted = res[e];
    std::sort(sorted.begin(), sorted.end());
    for (double x : res[e]) {
      // The ranks of residuals of the other sign give the negated scores
      // in both equations and the same correlations.
      const size_t rank = (size_t)(std::lower_bound(sorted.begin(), sorted.end(), x) - sorted.begin());
      scores[e].push_back(normalQuantile(((double)rank + 0.5) / (double)sorted.size()));
    }
  }
  expectMatrix({"Y1", "Y2"}, scoreCorrelation(scores), 50);
}

// A CDF= law the scores cannot use is named in the warning (its name was
// empty: the likelihood keeps no law name of its own).
TEST_F(NormalScores, AnUnsupportedCdfLawIsNamed) {
  const e2e::Result r = run(std::string(kTwoLines) +
                            "   parms a1 b1 a2 b2;\n   ll = 0.5*resid.y1**2;\n"
                            "   errormodel y1 ~ general(ll) cdf=poisson(2);\n"
                            "   fit y1 / converge=1e-8 outsn=o.sn;\nrun;\nquit;\n");
  EXPECT_NE(r.out.find("The error distribution poisson is not supported."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("The error distribution  is not supported."), std::string::npos) << r.out;
}

// An empirical distribution needs three residuals: a BY group of two
// writes no OUTSN= rows and says why, and the OUT= rows of that group and
// of the next are written all the same, exactly as without OUTSN=.
TEST_F(NormalScores, FailedDistributionLeavesTheOutRowsWritten) {
  std::string csv = "g,x,y\n1,1,2.5\n1,2,2.9\n";
  for (int i = 0; i < 12; ++i) csv += "2," + std::to_string(i) + "," + std::to_string(1.5 + 0.7 * i + 0.3 * ((i * 7) % 5)) + "\n";
  const std::string lib = e2e::tempLib({{"grouped", csv}});
  ASSERT_FALSE(lib.empty());
  auto program = [](const std::string& outsn) {
    return "model data=t.grouped;\n   parms a b;\n   y = a + b*x;\n   ll = 0.5*resid.y**2;\n"
           "   errormodel y ~ general(ll);\n   by g;\n   fit y / converge=1e-8 out=o.res" + outsn + ";\nrun;\nquit;\n";
  };
  const e2e::Result plain = run(program(""), lib);
  ASSERT_EQ(plain.status, 0) << plain.out;
  const std::string outPlain = e2e::slurp(root_ / "lib" / "RES.csv");
  fs::remove(root_ / "lib" / "RES.csv");
  const e2e::Result scored = run(program(" outsn=o.sn"), lib);
  ASSERT_EQ(scored.status, 1) << scored.out;  // a warning
  EXPECT_NE(scored.out.find("Fewer than 3 residuals of the equation Y"), std::string::npos) << scored.out;
  const std::string outScored = e2e::slurp(root_ / "lib" / "RES.csv");
  EXPECT_EQ(std::count(outPlain.begin(), outPlain.end(), '\n'), 15);  // the header and 14 rows
  EXPECT_EQ(outScored, outPlain);
  const Csv sn = member("SN.csv");
  ASSERT_EQ(sn.rows.size(), 1u);
  EXPECT_EQ(sn.cell(0, "g"), "2");
  EXPECT_NEAR(sn.num(0, "Y"), 1.0, 1e-12);
}

}  // namespace
