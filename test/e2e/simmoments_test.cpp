// Simulated moments through the command: with NDRAW= the program runs once
// per draw at every observation and the residual and its derivatives are
// averaged over the draws. A linear equation with a simulated term
// s*e (e drawn by RANNOR) and as many instruments as parameters is exactly
// identified, so the GMM estimates solve Z'(a + b x + s ebar - y) = 0,
// which the test forms from the same stream of normal numbers (every pass
// draws the same numbers, observation by observation and draw by draw).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

struct Sample {
  std::vector<double> x, z, y;
};

Sample sample() {
  Sample s;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/hetvar.csv");
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    std::replace(line.begin(), line.end(), ',', ' ');
    std::istringstream ls(line);
    double x, z, y;
    if (ls >> x >> z >> y) {
      s.x.push_back(x);
      s.z.push_back(z);
      s.y.push_back(y);
    }
  }
  return s;
}

// Solves the 3 x 3 system A b = c by Gaussian elimination with pivoting.
std::vector<double> solve3(std::vector<std::vector<double>> A, std::vector<double> c) {
  for (int k = 0; k < 3; ++k) {
    int p = k;
    for (int i = k + 1; i < 3; ++i)
      if (std::fabs(A[i][k]) > std::fabs(A[p][k])) p = i;
    std::swap(A[k], A[p]);
    std::swap(c[k], c[p]);
    for (int i = k + 1; i < 3; ++i) {
      const double m = A[i][k] / A[k][k];
      for (int j = k; j < 3; ++j) A[i][j] -= m * A[k][j];
      c[i] -= m * c[k];
    }
  }
  std::vector<double> b(3);
  for (int k = 2; k >= 0; --k) {
    double s = c[k];
    for (int j = k + 1; j < 3; ++j) s -= A[k][j] * b[j];
    b[k] = s / A[k][k];
  }
  return b;
}

// The instrumental-variable solution with the draws' mean of n normal
// numbers per observation.
std::map<std::string, double> expected(const Sample& s, int n) {
  std::mt19937_64 g(12345);
  std::vector<std::vector<double>> A(3, std::vector<double>(3, 0.0));
  std::vector<double> c(3, 0.0);
  for (size_t t = 0; t < s.y.size(); ++t) {
    double e = 0;
    for (int r = 0; r < n; ++r) e += std::normal_distribution<double>(0, 1)(g);
    e /= n;
    const double zt[3] = {1, s.x[t], s.z[t]}, xt[3] = {1, s.x[t], e};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) A[i][j] += zt[i] * xt[j];
      c[i] += zt[i] * s.y[t];
    }
  }
  const std::vector<double> b = solve3(A, c);
  return {{"A", b[0]}, {"B", b[1]}, {"S", b[2]}};
}

TEST(SimulatedMoments, DrawMeansGiveTheInstrumentalSolution) {
  const Sample s = sample();
  ASSERT_EQ(s.y.size(), 60u);
  for (int n : {1, 5}) {
    SCOPED_TRACE(n);
    const std::string text = "model data=tst.hetvar;\n   parms a b s;\n   e = rannor(1);\n   y = a + b*x + s*e;\n"
                             "   instruments x z;\n   fit y / ndraw=" +
                             std::to_string(n) + " converge=1e-8;\nrun;\nquit;\n";
    const e2e::Result r =
        e2e::runJson(text, "", "--lib tst=" + std::string(TVX_SOURCE_DIR) + "/test/e2e/data");
    ASSERT_EQ(r.status, 0) << r.out;
    // GMM is the method of simulated moments.
    const e2e::Table t = e2e::table(r.json, "ParameterEstimates", "GMM");
    ASSERT_EQ(t.rows.size(), 3u) << r.out;
    const auto want = expected(s, n);
    for (const e2e::TableRow& row : t.rows) {
      const double w = want.at(row.text.at("Parameter"));
      EXPECT_NEAR(row.num.at("Estimate"), w, 1e-6 * std::fabs(w)) << row.text.at("Parameter");
    }
  }
}


// Each draw keeps its own lag history: with the product of this draw's
// number and its own lagged number, the averaged term at observation t is
// the mean over draws r of e(t, r) e(t - 1, r). The pass starts at row
// `first` (a start-up row in front of a RANGE start draws too) and that row
// has no lag and drops out.
std::map<std::string, double> expectedLagged(const Sample& s, int n, size_t first) {
  std::mt19937_64 g(12345);
  std::vector<std::vector<double>> A(3, std::vector<double>(3, 0.0));
  std::vector<double> c(3, 0.0), prev;
  for (size_t t = first; t < s.y.size(); ++t) {
    std::vector<double> e((size_t)n);
    for (double& v : e) v = std::normal_distribution<double>(0, 1)(g);
    if (t > first) {
      double v = 0;
      for (int r = 0; r < n; ++r) v += e[(size_t)r] * prev[(size_t)r];
      v /= n;
      const double zt[3] = {1, s.x[t], s.z[t]}, xt[3] = {1, s.x[t], v};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) A[i][j] += zt[i] * xt[j];
        c[i] += zt[i] * s.y[t];
      }
    }
    prev = e;
  }
  const std::vector<double> b = solve3(A, c);
  return {{"A", b[0]}, {"B", b[1]}, {"S", b[2]}};
}

TEST(SimulatedMoments, EachDrawKeepsItsOwnLagHistory) {
  const Sample s = sample();
  // The same data with a row counter, for a RANGE that leaves one start-up
  // row in front of its start.
  std::string csv = "t,x,z,y\n";
  for (size_t i = 0; i < s.y.size(); ++i) {
    std::ostringstream row;
    row.precision(17);
    row << i + 1 << ',' << s.x[i] << ',' << s.z[i] << ',' << s.y[i] << '\n';
    csv += row.str();
  }
  const std::string lib = e2e::tempLib({{"counted", csv}});
  ASSERT_FALSE(lib.empty());
  for (const char* range : {"", "   range t = 3 to 60;\n"}) {
    for (int n : {1, 2, 4}) {
      SCOPED_TRACE(std::string(range) + std::to_string(n));
      const std::string text = "model data=tst.counted;\n   parms a b s;\n   e = rannor(1);\n   v = e*lag(e);\n"
                               "   y = a + b*x + s*v;\n   instruments x z;\n" + std::string(range) +
                               "   fit y / ndraw=" + std::to_string(n) + " converge=1e-8;\nrun;\nquit;\n";
      const e2e::Result r = e2e::runJson(text, "", "--lib tst=" + lib);
      ASSERT_EQ(r.status, 0) << r.out;
      const e2e::Table t = e2e::table(r.json, "ParameterEstimates", "GMM");
      ASSERT_EQ(t.rows.size(), 3u) << r.out;
      const auto want = expectedLagged(s, n, *range ? 1 : 0);
      for (const e2e::TableRow& row : t.rows) {
        const double w = want.at(row.text.at("Parameter"));
        EXPECT_NEAR(row.num.at("Estimate"), w, 1e-6 * std::fabs(w)) << row.text.at("Parameter");
      }
    }
  }
}

}  // namespace
