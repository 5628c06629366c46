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

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

// The deviates of RANNOR(1): Box-Muller cosine deviates of two steps each of
// x <- 397204094 x mod (2^31 - 1), from the seed word 1.
struct RannorOne {
  uint64_t x = 1;
  double step() {
    x = x * 397204094u % 2147483647u;
    return (double)x / 2147483647.0;
  }
  double operator()() {
    const double u1 = step();
    const double u2 = step();
    return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
  }
};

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
  RannorOne g;
  std::vector<std::vector<double>> A(3, std::vector<double>(3, 0.0));
  std::vector<double> c(3, 0.0);
  for (size_t t = 0; t < s.y.size(); ++t) {
    double e = 0;
    for (int r = 0; r < n; ++r) e += g();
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
  RannorOne g;
  std::vector<std::vector<double>> A(3, std::vector<double>(3, 0.0));
  std::vector<double> c(3, 0.0), prev;
  for (size_t t = first; t < s.y.size(); ++t) {
    std::vector<double> e((size_t)n);
    for (double& v : e) v = g();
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


// The normal numbers of the stream in the order the draws take them.
std::vector<double> normals(size_t count) {
  RannorOne g;
  std::vector<double> v(count);
  for (double& x : v) x = g();
  return v;
}

using Mat3 = std::vector<std::vector<double>>;

Mat3 inverse3(const Mat3& A) {
  Mat3 inv(3, std::vector<double>(3));
  for (int j = 0; j < 3; ++j) {
    std::vector<double> e(3, 0.0);
    e[(size_t)j] = 1;
    const std::vector<double> c = solve3(A, e);
    for (int i = 0; i < 3; ++i) inv[(size_t)i][(size_t)j] = c[(size_t)i];
  }
  return inv;
}

// B M B'.
Mat3 sandwich3(const Mat3& B, const Mat3& M) {
  Mat3 out(3, std::vector<double>(3, 0.0));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 3; ++l) out[(size_t)i][(size_t)j] += B[(size_t)i][(size_t)k] * M[(size_t)k][(size_t)l] * B[(size_t)j][(size_t)l];
  return out;
}

// The covariance of the exactly identified simulated-moment estimates,
// written out: the moments' Jacobian G = sum z (1, x, ebar)' with ebar the
// mean of the n draws, so the factor of every GMM covariance is G^-1; the
// general covariance G^-1 V G^-T with V = sum r^2 z z' from a pass of nv
// draws at the estimates (VARDEF=N: no scaling); with the adjustment
// G^-1 D G^-T / n more, D = sum s^2 v z z', v the sample variance of the
// observation's n draws.
Mat3 expectedCov(const Sample& s, int n, int nv, bool adjust, const std::map<std::string, double>& est) {
  const size_t T = s.y.size();
  const std::vector<double> eN = normals(T * (size_t)n), eV = normals(T * (size_t)nv);
  Mat3 G(3, std::vector<double>(3, 0.0)), V = G, D = G;
  const double a = est.at("A"), b = est.at("B"), sc = est.at("S");
  for (size_t t = 0; t < T; ++t) {
    double mean = 0, meanV = 0, ss = 0;
    for (int r = 0; r < n; ++r) mean += eN[t * (size_t)n + (size_t)r];
    mean /= n;
    for (int r = 0; r < n; ++r) ss += (eN[t * (size_t)n + (size_t)r] - mean) * (eN[t * (size_t)n + (size_t)r] - mean);
    for (int r = 0; r < nv; ++r) meanV += eV[t * (size_t)nv + (size_t)r];
    meanV /= nv;
    const double resid = a + b * s.x[t] + sc * meanV - s.y[t];
    const double drawVar = n > 1 ? sc * sc * ss / (n - 1) : 0.0;
    const double zt[3] = {1, s.x[t], s.z[t]}, xt[3] = {1, s.x[t], mean};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        G[(size_t)i][(size_t)j] += zt[i] * xt[j];
        V[(size_t)i][(size_t)j] += resid * resid * zt[i] * zt[j];
        D[(size_t)i][(size_t)j] += drawVar * zt[i] * zt[j];
      }
  }
  const Mat3 Gi = inverse3(G);
  Mat3 C = sandwich3(Gi, V);
  if (adjust) {
    const Mat3 A = sandwich3(Gi, D);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) C[(size_t)i][(size_t)j] += A[(size_t)i][(size_t)j] / n;
  }
  return C;
}

TEST(SimulatedMoments, MomentCovarianceDrawsAndDrawVarianceAdjustment) {
  const Sample s = sample();
  struct Case {
    int n;
    const char* nvOption;  // "" for the default of 20 draws
    int nv;
    bool adjust;
  } cases[] = {{5, "", 20, false}, {5, " nvdraw=3", 3, false}, {5, "", 20, true},
               {4, " nvdraw=7", 7, true}, {1, " nvdraw=2", 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + c.nvOption + (c.adjust ? " adjsmmv" : ""));
    const std::string text = "model data=tst.hetvar;\n   parms a b s;\n   e = rannor(1);\n   y = a + b*x + s*e;\n"
                             "   instruments x z;\n   fit y / ndraw=" + std::to_string(c.n) + c.nvOption +
                             (c.adjust ? " adjsmmv" : "") + " vardef=n covb converge=1e-8;\nrun;\nquit;\n";
    const e2e::Result r =
        e2e::runJson(text, "", "--lib tst=" + std::string(TVX_SOURCE_DIR) + "/test/e2e/data");
    ASSERT_EQ(r.status, 0) << r.out;
    const e2e::Table t = e2e::table(r.json, "ParameterEstimates", "GMM");
    ASSERT_EQ(t.rows.size(), 3u) << r.out;
    std::map<std::string, double> est, se;
    for (const e2e::TableRow& row : t.rows) {
      est[row.text.at("Parameter")] = row.num.at("Estimate");
      se[row.text.at("Parameter")] = row.num.at("StdErr");
    }
    // The estimates do not depend on the weight: the draws are the same.
    const auto want = expected(s, c.n);
    for (const auto& [name, w] : want) EXPECT_NEAR(est.at(name), w, 1e-6 * std::fabs(w)) << name;
    const Mat3 C = expectedCov(s, c.n, c.nv, c.adjust, est);
    const char* names[3] = {"A", "B", "S"};
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(se.at(names[i]), std::sqrt(C[(size_t)i][(size_t)i]), 1e-6 * std::sqrt(C[(size_t)i][(size_t)i]))
          << names[i];
    e2e::Json cov;
    const e2e::Json doc = e2e::Json::parse(r.json);
    for (const auto& o : doc["objects"])
      if (o.value("name", "") == "CovB") cov = o["values"];
    ASSERT_EQ(cov.size(), 3u) << r.out;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const double w = C[(size_t)i][(size_t)j];
        EXPECT_NEAR(cov[(size_t)i][(size_t)j].get<double>(), w, 1e-6 * std::sqrt(C[(size_t)i][(size_t)i] * C[(size_t)j][(size_t)j]))
            << i << ' ' << j;
      }
  }
}

}  // namespace
