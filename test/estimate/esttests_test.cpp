// The statistics of the residual tests, the method comparison and the
// collinearity diagnostics, against direct computations.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "host/catalogs.h"
#include "host/missing.h"
#include "host/pool.h"
#include "tarvelix/estimate/diagnostics/residual_pass.h"
#include "tarvelix/estimate/diagnostics/residual_tests.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/optim/crossprod.h"
#include "tarvelix/optim/sweep.h"
#include "test/estimate/normality_seam.h"
#include "test/support/fakehost.h"

namespace {

// Statistics that cannot be computed come back as NaN, which compares unequal even to itself and
// so needs its own test.
bool miss(double v) { return std::isnan(v); }

// ---------------------------------------------------------------- Shapiro-Wilk

TEST(SwilkTest, TwoAndThreeObservations) {
  double w = 0, p = 0;
  ASSERT_TRUE(esttests_swilk({1.0, 3.0}, &w, &p));
  EXPECT_EQ(w, 1.0);
  EXPECT_EQ(p, 1.0);
  // Three values: a_1 = sqrt(1/2) and the exact p-value.
  const std::vector<double> x = {0.3, -1.2, 2.0};
  ASSERT_TRUE(esttests_swilk(x, &w, &p));
  const double m = (0.3 - 1.2 + 2.0) / 3;
  double css = 0;
  for (double v : x) css += (v - m) * (v - m);
  // With three values the statistic uses only the range: b = sqrt(0.5) * 3.2, so b * b = 5.12, and
  // with css about 5.127 W is about 0.9987 and p about 0.93.
  const double b = std::sqrt(0.5) * (2.0 - -1.2);
  EXPECT_NEAR(w, b * b / css, 1e-14);
  EXPECT_NEAR(p, 6 / M_PI * (std::asin(std::sqrt(w)) - M_PI / 3), 1e-12);
  // Equally spaced values reach W = 1, p = 1.
  ASSERT_TRUE(esttests_swilk({1, 2, 3}, &w, &p));
  EXPECT_EQ(w, 1.0);
  EXPECT_EQ(p, 1.0);
}

TEST(SwilkTest, OrderDoesNotMatterAndConstantsFail) {
  std::vector<double> x;
  for (int i = 0; i < 25; ++i) x.push_back(std::sin(1.3 * i * i) + 0.1 * i);
  double w1 = 0, p1 = 0, w2 = 0, p2 = 0;
  ASSERT_TRUE(esttests_swilk(x, &w1, &p1));
  // The same values in reverse order. The tolerances leave room for sums that round differently
  // when taken in another order.
  std::vector<double> r(x.rbegin(), x.rend());
  ASSERT_TRUE(esttests_swilk(r, &w2, &p2));
  EXPECT_NEAR(w1, w2, 1e-14);
  EXPECT_NEAR(p1, p2, 1e-13);
  EXPECT_GT(w1, 0.5);
  EXPECT_LT(w1, 1.0);
  // The value 5 can be no result of the test, so finding it afterwards shows that a failed call
  // leaves both outputs alone.
  double w = 5, p = 5;
  EXPECT_FALSE(esttests_swilk(std::vector<double>(12, 4.0), &w, &p));
  EXPECT_FALSE(esttests_swilk({1.0, 1.0, NAN}, &w, &p));
  EXPECT_EQ(w, 5);
  EXPECT_EQ(p, 5);
}

// ---------------------------------------------------------------- Kolmogorov-Smirnov

TEST(KsTest, TableOfSignificancePoints) {
  // Up to 0.775 the p-value is held at 0.2 and beyond 1.035 it drops to 0.001. Between points it
  // is linear: 0.797 lies halfway from 0.775 to 0.819, so it gets the middle of 0.15 and 0.10,
  // which is 0.125.
  const struct {
    double ds, p;
  } cases[] = {{0.5, 0.2},           {0.775, 0.2},   {0.797, 0.125}, {0.819, 0.10}, {0.857, 0.075},
               {0.895, 0.05},        {0.955, 0.025}, {0.995, 0.0175}, {1.035, 0.01}, {1.0351, 0.001}};
  for (const auto& c : cases) EXPECT_NEAR(esttests_kstable(c.ds), c.p, 1e-12) << c.ds;
  // Just above the first point the interpolation starts at 0.15.
  EXPECT_NEAR(esttests_kstable(0.7750001), 0.15, 1e-6);
}

TEST(KsTest, DistanceAgainstDirectComputation) {
  std::vector<double> x;
  for (int i = 0; i < 50; ++i) x.push_back(std::tan(0.03 * i - 0.7) + 0.01 * std::cos(7.0 * i));
  double m = std::accumulate(x.begin(), x.end(), 0.0) / 50;
  double ss = 0;
  // The values are centred in place because esttests_ksnormal is given only a standard deviation
  // and no mean. That deviation uses the divisor n, not n - 1.
  for (double& v : x) v -= m, ss += v * v;
  const double sd = std::sqrt(ss / 50);
  double d = 0, p = 0;
  ASSERT_TRUE(esttests_ksnormal(x, sd, &d, &p));
  std::vector<double> s = x;
  std::sort(s.begin(), s.end());
  double want = 0;
  for (int i = 0; i < 50; ++i) {
    const double F = 0.5 * std::erfc(-s[(size_t)i] / sd / std::sqrt(2.0));
    // The empirical distribution jumps at each sorted value, so the distance is taken on both
    // sides of the jump: (i + 1) / 50 just after it and i / 50 just before.
    want = std::max({want, (i + 1) / 50.0 - F, F - i / 50.0});
  }
  EXPECT_NEAR(d, want, 1e-14);
  // The table is entered with the distance adjusted for sample size. For 50 values the factor is
  // 7.071 - 0.01 + 0.120, about 7.181.
  EXPECT_EQ(p, esttests_kstable(d * (std::sqrt(50.0) - 0.01 + 0.85 / std::sqrt(50.0))));
}

// ---------------------------------------------------------------- system normality

struct Direct {
  double skew, kurt, hz;
};
// Textbook forms over all ordered pairs: the covariance with divisor n,
// D_ij = c_i' S^-1 c_j; two equations (p = 2).
Direct directNormal(const std::vector<std::vector<double>>& y) {
  const size_t n = y.size();
  const double N = (double)n;
  double m0 = 0, m1 = 0;
  for (const auto& r : y) m0 += r[0] / N, m1 += r[1] / N;
  double s00 = 0, s01 = 0, s11 = 0;
  for (const auto& r : y) {
    s00 += (r[0] - m0) * (r[0] - m0) / N;
    s01 += (r[0] - m0) * (r[1] - m1) / N;
    s11 += (r[1] - m1) * (r[1] - m1) / N;
  }
  // The inverse of the symmetric 2 x 2 covariance, written out. It needs a nonzero determinant, so
  // the two columns must not be proportional.
  const double det = s00 * s11 - s01 * s01, i00 = s11 / det, i01 = -s01 / det, i11 = s00 / det;
  auto D = [&](size_t i, size_t j) {
    const double a0 = y[i][0] - m0, a1 = y[i][1] - m1, b0 = y[j][0] - m0, b1 = y[j][1] - m1;
    return a0 * (i00 * b0 + i01 * b1) + a1 * (i01 * b0 + i11 * b1);
  };
  // The smoothing parameter of the Henze-Zirkler statistic grows slowly with N: for N = 40 and p =
  // 2 it is 50^(1/6) / sqrt(2), about 1.357, so b2 is about 1.842.
  const double p = 2, beta = std::pow((2 * p + 1) * N / 4, 1 / (p + 4)) / std::sqrt(2.0), b2 = beta * beta;
  double b1 = 0, b2k = 0, s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    b2k += D(i, i) * D(i, i) / N;
    s1 += std::exp(-b2 / (2 * (1 + b2)) * D(i, i));
    // The inner loop runs over all j, including j = i, so each unordered pair counts twice and the
    // diagonal once. The divisor N * N relies on that.
    for (size_t j = 0; j < n; ++j) {
      b1 += std::pow(D(i, j), 3) / (N * N);
      // D(i, i) - 2 D(i, j) + D(j, j) is the squared distance between rows i and j in the metric
      // of the inverse covariance.
      s2 += std::exp(-b2 / 2 * (D(i, i) - 2 * D(i, j) + D(j, j)));
    }
  }
  Direct d;
  // The last factor is a small-sample correction that tends to 1: for N = 40 and p = 2 it is 3 *
  // 41 * 43 / (40 * 117), about 1.13.
  d.skew = N * b1 / 6 * ((p + 1) * (N + 1) * (N + 3)) / (N * ((N + 1) * (p + 1) - 6));
  // Under normality the mean fourth-power distance is near p (p + 2) = 8, with variance 8 p (p +
  // 2) / N = 64 / N, so this is a standardised value that may have either sign.
  d.kurt = (b2k - p * (p + 2)) / std::sqrt(8 * p * (p + 2) / N);
  d.hz = s2 / N - 2 * std::pow(1 + b2, -p / 2) * s1 + N * std::pow(1 + 2 * b2, -p / 2);
  return d;
}

// 505 rows make one block of the pair pass, 506 a block and one row, 1010
// two full blocks, 1600 three blocks and a part.
TEST(NormSystemTest, MatchesAllPairsComputation) {
  FakeHost host;
  for (int n : {7, 40, 120, 505, 506, 1010, 1600}) {
    std::vector<std::vector<double>> y;
    // Both equations contain sin(1.7 i), so their covariance is not zero and the off-diagonal
    // terms of the inverse take part in the comparison.
    for (int i = 0; i < n; ++i) y.push_back({std::sin(1.7 * i) + 0.2 * i / n, std::cos(0.9 * i * i) + std::sin(1.7 * i)});
    NormSystem s{};
    ASSERT_EQ(esttests_normsys(y, &s), 0);
    const Direct d = directNormal(y);
    EXPECT_NEAR(s.skew, d.skew, 1e-9 * std::fabs(d.skew)) << n;
    // The kurtosis is a standardised difference that can be close to zero, so a purely relative
    // tolerance could become too tight. Adding 1 keeps it usable.
    EXPECT_NEAR(s.kurt, d.kurt, 1e-9 * (1 + std::fabs(d.kurt))) << n;
    EXPECT_NEAR(s.hz, d.hz, 1e-9 * std::fabs(d.hz)) << n;
    for (double pv : {s.skewProb, s.kurtProb, s.hzProb}) {
      EXPECT_GE(pv, 0.0);
      EXPECT_LE(pv, 1.0);
    }
  }
}

TEST(NormSystemTest, ProportionalEquationsLeaveTheSystemRowsMissing) {
  FakeHost host;
  std::vector<std::vector<double>> y;
  // The second column is exactly twice the first, so the covariance is singular and has no
  // inverse. That is not an error: the call returns 0 and marks the six system values missing.
  for (int i = 0; i < 30; ++i) y.push_back({std::sin(1.1 * i), 2 * std::sin(1.1 * i)});
  NormSystem s{};
  ASSERT_EQ(esttests_normsys(y, &s), 0);
  for (double v : {s.skew, s.skewProb, s.kurt, s.kurtProb, s.hz, s.hzProb}) EXPECT_TRUE(miss(v));
}

TEST(NormSystemTest, OneEquationKurtosis) {
  FakeHost host;
  std::vector<std::vector<double>> y;
  for (int i = 0; i < 60; ++i) y.push_back({std::sin(0.37 * i * i)});
  NormSystem s{};
  ASSERT_EQ(esttests_normsys(y, &s), 0);
  double m = 0, m2 = 0, m4 = 0;
  for (const auto& r : y) m += r[0] / 60;
  for (const auto& r : y) m2 += std::pow(r[0] - m, 2) / 60, m4 += std::pow(r[0] - m, 4) / 60;
  // The one-equation form of the system kurtosis: with p = 1 the expected value p (p + 2) is 3 and
  // the variance 8 p (p + 2) / n is 24 / 60.
  EXPECT_NEAR(s.kurt, (m4 / (m2 * m2) - 3) / std::sqrt(24.0 / 60), 1e-10);
}

// ---------------------------------------------------------------- normality from the row file

// Rows of p equations, each value a different smooth function of i.
std::vector<std::vector<double>> normalRows(int n, int p) {
  std::vector<std::vector<double>> y;
  for (int i = 0; i < n; ++i) {
    std::vector<double> r;
    for (int k = 0; k < p; ++k) r.push_back(std::sin(1.7 * i + k) + std::cos(0.37 * (k + 1) * i * i) + 0.001 * i);
    y.push_back(r);
  }
  return y;
}

// The accumulator of the rows, released with its files.
struct Acc {
  ResidAcc r;
  // This refers to the accumulator that r owns, so r must stay declared before it: members are
  // initialised in the order of declaration. The reference is good only as long as r lives.
  CrossAcc& a;
  // The number of equations is taken from the first row, so y must not be empty. The checks are
  // EXPECT because the fatal ASSERT forms return from the function, which a constructor does not
  // allow.
  explicit Acc(const std::vector<std::vector<double>>& y) : r((int32_t)y[0].size()), a(*r.get()) {
    EXPECT_TRUE(r.ok());
    for (const auto& row : y) EXPECT_EQ(r.add(row.data()), 0);
  }
};

// Each equation's univariate test equals the in-memory computation on its
// values: Shapiro-Wilk up to 2000 rows, then Kolmogorov-Smirnov, whose
// values pass the external sort's runs and merges (4096 values a run).
TEST(NormFileTest, UnivariateTestsMatchTheInMemoryComputation) {
  // 2000 and 2001 lie on either side of the change of test, 4096 fills one sort run exactly, and
  // 9000 needs three runs of 4096, 4096 and 808 values.
  for (int n : {12, 2000, 2001, 4096, 9000}) {
    FakeHost host;
    auto y = normalRows(n, 2);
    // Descending order in the first column means that every run and every merge has to move
    // values, while the second column stays in mixed order.
    if (n == 9000) std::sort(y.begin(), y.end(), [](const auto& a, const auto& b) { return a[0] > b[0]; });
    NormResult res;
    {
      Acc acc(y);
      ASSERT_EQ(esttests_normstats(&acc.a, &res), 0) << n;
      // The row file is already gone when the statistics return, before the accumulator itself is
      // released, so an accumulator serves one computation.
      EXPECT_EQ(acc.a.file, nullptr);
    }
    EXPECT_EQ(host.utilFilesOpen, 0) << n;
    EXPECT_EQ(res.ks, n > 2000);
    for (int k = 0; k < 2; ++k) {
      std::vector<double> x;
      double mean = 0, ss = 0;
      for (const auto& r : y) mean += r[(size_t)k] / n;
      for (const auto& r : y) {
        // Both in-memory tests get centred values, as esttests_ksnormal expects them. The mean has
        // to be complete first, hence the two passes over the rows.
        x.push_back(r[(size_t)k] - mean);
        ss += x.back() * x.back();
      }
      double st = 0, pv = 0;
      ASSERT_TRUE(n <= 2000 ? esttests_swilk(x, &st, &pv) : esttests_ksnormal(x, std::sqrt(ss / n), &st, &pv));
      EXPECT_NEAR(res.stat[(size_t)k], st, 1e-12) << n << " " << k;
      EXPECT_NEAR(res.prob[(size_t)k], pv, 1e-12) << n << " " << k;
    }
  }
}

// The external sort leaves exactly the sorted values in place, other
// values of the file untouched: one run, a run and one value, several
// merge levels with an odd run count, at an offset into the file.
TEST(NormFileTest, ExternalSort) {
  // 4097 is a run and one value, 9000 makes three runs and 20000 makes five (four full ones and
  // 3616 values), so some merge levels have a run left without a partner.
  for (int64_t n : {1, 2, 4096, 4097, 9000, 20000}) {
    FakeHost host;
    const int64_t start = 3;
    // Three values before the sorted range and two after it act as guards: a sort that reads or
    // writes past either end changes the final comparison.
    std::vector<double> v((size_t)(start + n + 2));
    for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.9 * (double)i * (double)i) + (i % 7 == 0 ? 0.5 : 0.0);
    HostUtilFile* f = nullptr;
    HostUtilFile* tmp = nullptr;
    ASSERT_EQ(qzUtilFileCreate(&f, nullptr), 0);
    ASSERT_EQ(qzUtilFileCreate(&tmp, nullptr), 0);
    ASSERT_EQ(qzUtilFileWrite(f, v.data(), 8 * (int64_t)v.size()), 0);
    ASSERT_EQ(esttests_sortfile(f, tmp, start, n), 0) << n;
    std::vector<double> got(v.size());
    qzUtilFileSeek(f, 0);
    ASSERT_EQ(qzUtilFileRead(f, got.data(), 8 * (int64_t)got.size()), 0);
    std::vector<double> want = v;
    std::sort(want.begin() + start, want.begin() + start + n);
    // Exact equality is right here because sorting moves values without computing on them. It
    // covers the guard values too, which want keeps in their original places.
    EXPECT_EQ(got, want) << n;
    qzUtilFileClose(f, 1);
    qzUtilFileClose(tmp, 1);
  }
}

// Beyond the pair limit the skewness comes from the third moments: the same
// statistic as the sum over all pairs to rounding, whatever the number of
// equations and blocks; the kurtosis and the univariate tests do not change,
// and the Henze-Zirkler statistic is left out and said to be.
TEST(NormFileTest, ThirdMomentSkewnessMatchesThePairSum) {
  for (int p : {1, 2, 4}) {
    for (int n : {9, 506, 1600}) {
      FakeHost host;
      const auto y = normalRows(n, p);
      NormResult all, moments;
      {
        Acc a(y);
        ASSERT_EQ(esttests_normstats(&a.a, &all), 0);
      }
      {
        // A second accumulator is filled with the same rows because the first computation has used
        // up its row file.
        Acc a(y);
        // The third argument is the largest row count for which pairs are summed. At n - 1 it lies
        // just below the data, so the pair pass is skipped, while the default used above still
        // allows 1600 rows.
        ASSERT_EQ(esttests_normstats(&a.a, &moments, n - 1), 0);
      }
      SCOPED_TRACE(std::to_string(p) + " equations, " + std::to_string(n) + " rows");
      EXPECT_FALSE(all.noPairs);
      EXPECT_TRUE(moments.noPairs);
      ASSERT_FALSE(miss(all.sys.skew));
      EXPECT_NEAR(moments.sys.skew, all.sys.skew, 1e-9 * std::fabs(all.sys.skew));
      EXPECT_NEAR(moments.sys.skewProb, all.sys.skewProb, 1e-9);
      // These four results do not depend on the pair pass, so they must agree to the last bit and
      // not only within a tolerance.
      EXPECT_EQ(moments.sys.kurt, all.sys.kurt);
      EXPECT_EQ(moments.sys.kurtProb, all.sys.kurtProb);
      EXPECT_FALSE(miss(all.sys.hz));
      EXPECT_TRUE(miss(moments.sys.hz));
      EXPECT_TRUE(miss(moments.sys.hzProb));
      EXPECT_EQ(moments.stat, all.stat);
      EXPECT_EQ(moments.prob, all.prob);
    }
  }
  // A skewed sample, where the statistic is far from zero.
  FakeHost host;
  std::vector<std::vector<double>> y;
  for (int i = 0; i < 800; ++i) {
    const double u = std::sin(12.9898 * i) * 43758.5453;
    // The fractional part of u serves as a repeatable uniform number, and its negative logarithm
    // is strongly skewed to the right. The 1e-9 keeps the logarithm finite when the fraction is 0.
    const double e = -std::log(1e-9 + std::fabs(u - std::floor(u)));
    y.push_back({e, 0.5 * e * e + std::cos(0.3 * i)});
  }
  NormResult all, moments;
  {
    Acc a(y);
    ASSERT_EQ(esttests_normstats(&a.a, &all), 0);
  }
  {
    Acc a(y);
    ASSERT_EQ(esttests_normstats(&a.a, &moments, 0), 0);
  }
  EXPECT_GT(all.sys.skew, 100.0);
  EXPECT_NEAR(moments.sys.skew, all.sys.skew, 1e-10 * all.sys.skew);
}

// A failed write of any scratch file is reported, with no statistics, and
// every file is gone once the accumulator is released.
TEST(NormFileTest, FailedWritesAreFailures) {
  // The number is how many writes succeed before one fails, so the failure falls at the very
  // start, a little later, or deep in the work.
  for (long after : {0L, 3L, 30L}) {
    FakeHost host;
    // 5000 rows are above 2000, which selects the test that sorts externally, and above 4096, so
    // the sort also has to merge two runs.
    const auto y = normalRows(5000, 2);
    int32_t rc = 0;
    NormResult res;
    {
      Acc acc(y);
      // Set only after the accumulator has been filled, so that adding the rows still succeeds and
      // the failure falls within the computation.
      host.failUtilWritesAfter(after);
      rc = esttests_normstats(&acc.a, &res);
    }
    // Checked after the inner block has ended, because the scratch files are released when the
    // accumulator is destroyed.
    EXPECT_NE(rc, 0) << after;
    EXPECT_EQ(host.utilFilesOpen, 0) << after;
  }
}

// ---------------------------------------------------------------- Chow

struct ChowData {
  std::vector<std::vector<double>> X;  // rows of k regressors
  std::vector<double> y;
};

ChowData chowData(int n) {
  ChowData d;
  for (int i = 0; i < n; ++i) {
    d.X.push_back({1.0, (double)i, std::sin(0.7 * i)});
    // The level rises by 2 from row n / 2 on, which gives the Chow test a real break to find.
    d.y.push_back(1 + 0.5 * i + (i >= n / 2 ? 2.0 : 0.0) + std::cos(1.9 * i * i));
  }
  return d;
}

// OLS SSE of rows [a, b) by normal equations (Gaussian elimination).
double olsSse(const ChowData& d, int a, int b) {
  const int k = 3;
  // Each row holds the cross-products of the regressors and, in column 3, those with y.
  double A[3][4] = {};
  for (int t = a; t < b; ++t)
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) A[i][j] += d.X[t][i] * d.X[t][j];
      A[i][3] += d.X[t][i] * d.y[t];
    }
  for (int c = 0; c < k; ++c)
    for (int r = 0; r < k; ++r) {
      if (r == c) continue;
      // Every other row is cleared, above as well as below, so only the diagonal and column 3
      // remain and each coefficient is A[i][3] / A[i][i]. There is no pivoting, so the rows a to b
      // must determine all three coefficients.
      const double f = A[r][c] / A[c][c];
      for (int j = 0; j < 4; ++j) A[r][j] -= f * A[c][j];
    }
  double s = 0;
  for (int t = a; t < b; ++t) {
    double e = d.y[t];
    for (int i = 0; i < k; ++i) e -= d.X[t][i] * A[i][3] / A[i][i];
    s += e * e;
  }
  return s;
}

struct ChowRun {
  double F, p;
  int32_t den, num;
};

ChowRun runChow(const ChowData& d, int n1, int n2, int predictive) {
  FakeHost host;
  HostPool* pool = host.newPool();
  SweepWork* sw = sweep_worknew(pool, 4, nullptr, nullptr, 0);
  // The lower triangle of the 4 x 4 matrix of three regressors and y, packed by rows: 4 * 5 / 2 =
  // 10 entries.
  std::vector<double> M(10);
  auto cross = [&](int32_t first, int32_t last, int32_t* count) -> double* {
    // All calls share this one buffer, so it is cleared first, and the returned pointer shows a
    // subsample's sums only until the next call.
    std::fill(M.begin(), M.end(), 0.0);
    *count = 0;
    for (int t = first; t < last; ++t) {
      ++*count;
      const double z[4] = {d.X[t][0], d.X[t][1], d.X[t][2], d.y[t]};
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j <= i; ++j) M[(size_t)packed_index(i, j)] += z[i] * z[j];
    }
    return M.data();
  };
  auto sse = [&](const double* m, int32_t first, int32_t last) {
    double s = 0;
    for (int t = first; t < last; ++t) {
      double e = d.y[t];
      // The matrix arrives here already swept on the regressors, so the row of y, number 3, holds
      // the three coefficients in its first three places.
      for (int j = 0; j < 3; ++j) e -= d.X[t][j] * m[packed_index(3, j)];
      s += e * e;
    }
    return s;
  };
  ChowRun r{};
  r.F = esttests_chowstat(3, n1, n2, predictive, olsSse(d, 0, n1 + n2), sw, cross, sse, &r.p, &r.den, &r.num);
  sweep_workfree(pool, sw);
  return r;
}

TEST(ChowStatTest, ChowFAgainstSeparateFits) {
  const ChowData d = chowData(40);
  const ChowRun r = runChow(d, 20, 20, 0);
  const double S = olsSse(d, 0, 40), S1 = olsSse(d, 0, 20), S2 = olsSse(d, 20, 40);
  EXPECT_EQ(r.num, 3);
  // Each half is fitted with its own 3 parameters, which leaves 40 - 2 * 3 = 34 degrees of
  // freedom. The numerator has the 3 restrictions that make both sets equal.
  EXPECT_EQ(r.den, 34);
  EXPECT_NEAR(r.F, (S - S1 - S2) * 34 / ((S1 + S2) * 3), 1e-9 * r.F);
  EXPECT_GT(r.p, 0.0);
  EXPECT_LT(r.p, 0.05);  // the level shift at the break is found
}

TEST(ChowStatTest, PredictiveCasesAndDegenerateBreaks) {
  const ChowData d = chowData(52);
  const struct {
    int n1, n2, predictive;
    int32_t num, den;
    // In a predictive case the numerator counts the rows left out of the fit and the denominator
    // is the fitted rows less 3: for 30 and 22 rows that is 22 and 30 - 3 = 27. Part lengths below
    // 3 cannot be fitted.
    int fitFrom, fitTo;  // the fitted subsample; -1 none (F missing)
  } cases[] = {
      {2, 50, 0, 2, 47, 2, 52},    // too short a first part: predictive, the second fitted
      {50, 2, 0, 2, 47, 0, 50},    // and the other way round
      {26, 26, 1, 26, 23, 0, 26},  // a tie fits the first
      {30, 22, 1, 22, 27, 0, 30},
      {0, 52, 0, 0, 0, -1, -1},    // nothing before the break
      {2, 2, 0, 0, 0, -1, -1},     // both too short
  };
  for (const auto& c : cases) {
    ChowData dd = d;
    // The data are cut to the length of the case. It matters for the last one, which needs 4 rows
    // where the others use all 52.
    dd.X.resize((size_t)(c.n1 + c.n2));
    dd.y.resize((size_t)(c.n1 + c.n2));
    const ChowRun r = runChow(dd, c.n1, c.n2, c.predictive);
    EXPECT_EQ(r.num, c.num) << c.n1 << " " << c.n2;
    EXPECT_EQ(r.den, c.den) << c.n1 << " " << c.n2;
    if (c.fitFrom < 0) {
      EXPECT_TRUE(miss(r.F));
      EXPECT_TRUE(miss(r.p));
      continue;
    }
    const double S = olsSse(dd, 0, c.n1 + c.n2), Sf = olsSse(dd, c.fitFrom, c.fitTo);
    EXPECT_NEAR(r.F, (S - Sf) * c.den / (Sf * c.num), 1e-9 * r.F) << c.n1 << " " << c.n2;
  }
}

// Running sums over rows numbered 1 .. n with the numbers in `gaps`
// skipped (rejected observations): each row's packed [x y] cross-products.
struct BreakRows {
  ChowData d;
  // Ascending observation numbers, one for each data row. Row t has number t + 1 only when there
  // are no gaps.
  std::vector<int32_t> number;
  std::vector<double> row(size_t t) const {
    std::vector<double> m(10, 0.0);
    const double z[4] = {d.X[t][0], d.X[t][1], d.X[t][2], d.y[t]};
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j <= i; ++j) m[(size_t)packed_index(i, j)] = z[i] * z[j];
    return m;
  }
  int32_t feed(ChowBreakSums* s) const {
    for (size_t t = 0; t < number.size(); ++t) {
      // Each row's number is announced before its products are added, so the sums can be recorded
      // at a break that lies before this row. The first failure stops the feed, and finish is
      // called only after all rows went through.
      if (const int32_t rc = s->next(number[t])) return rc;
      const std::vector<double> m = row(t);
      for (size_t i = 0; i < m.size(); ++i) s->sums()[i] += m[i];
    }
    return s->finish();
  }
};

BreakRows breakRows(int n, std::vector<int32_t> gaps) {
  BreakRows r{chowData(n), {}};
  // Skipped numbers do not count towards n. With 90 rows and the gaps 5, 6, 40 and 91 the numbers
  // therefore run up to 94.
  for (int32_t k = 1; (int)r.number.size() < n; ++k)
    if (std::find(gaps.begin(), gaps.end(), k) == gaps.end()) r.number.push_back(k);
  return r;
}

TEST(ChowBreakSumsTest, OnePassEqualsPerSubsampleSums) {
  FakeHost host;
  const BreakRows rows = breakRows(90, {5, 6, 40, 91});
  std::vector<int32_t> breaks;
  // The odd numbers from 1 to 95. Three of them (5, 91 and 95) belong to no row, and 95 lies
  // beyond the last number, 94, which leaves the second side empty.
  for (int32_t b = 1; b < 96; b += 2) breaks.push_back(b);
  breaks.push_back(40);  // a rejected observation's number
  breaks.push_back(17);  // listed twice
  breaks.push_back(500);  // beyond the data
  ChowBreakSums s(10, breaks);
  ASSERT_EQ(s.open(), 0);
  ASSERT_EQ(rows.feed(&s), 0);
  const int32_t last = rows.number.back();
  std::vector<double> got(10);
  for (int32_t b : breaks) {
    for (int side = 0; side < 2; ++side) {
      std::vector<double> want(10, 0.0);
      // Starting at -1 makes an unset count fail even where the right answer is 0.
      int32_t n = 0, count = -1;
      for (size_t t = 0; t < rows.number.size(); ++t)
        if ((rows.number[t] <= b) == (side == 0)) {
          ++n;
          const std::vector<double> m = rows.row(t);
          for (size_t i = 0; i < 10; ++i) want[i] += m[i];
        }
      ASSERT_TRUE(side == 0 ? s.split(0, b, got.data(), &count) : s.split(b, last, got.data(), &count)) << b;
      EXPECT_EQ(count, n) << b << " " << side;
      for (size_t i = 0; i < 10; ++i) EXPECT_NEAR(got[i], want[i], 1e-9 * (1 + std::fabs(want[i]))) << b << " " << i;
    }
  }
  int32_t count = 0;
  // A first value of -1 asks for the sums over all the rows, without reference to any break.
  ASSERT_TRUE(s.split(-1, last, got.data(), &count));
  EXPECT_EQ(count, 90);
  EXPECT_FALSE(s.split(0, 2, got.data(), &count));  // no record for an unlisted break
  EXPECT_FALSE(s.split(2, last, got.data(), &count));
}

TEST(ChowBreakSumsTest, ChowStatisticsEqualThePerSubsampleRoute) {
  const int n = 60;
  const BreakRows rows = breakRows(n, {});
  std::vector<int32_t> breaks;
  std::vector<ChowRun> wants;  // each break's statistics summed per subsample
  for (int32_t b = 1; b < n; ++b) {
    breaks.push_back(b);
    // The order, breaks outside and the predictive flag inside, must match the loops further down,
    // which read this list through a running index.
    for (int predictive = 0; predictive < 2; ++predictive) wants.push_back(runChow(rows.d, b, n - b, predictive));
  }
  // Made only now because runChow creates a FakeHost of its own on each call, so the two are never
  // alive together.
  FakeHost host;
  HostPool* pool = host.newPool();
  ChowBreakSums s(10, breaks);
  ASSERT_EQ(s.open(), 0);
  ASSERT_EQ(rows.feed(&s), 0);
  SweepWork* sw = sweep_worknew(pool, 4, nullptr, nullptr, 0);
  std::vector<double> M(10);
  auto cross = [&](int32_t first, int32_t last, int32_t* count) -> double* {
    // The rows have no gaps, so row t has number t + 1, and the numbers above first up to last are
    // the same rows as the indices from first to last - 1 used in sse.
    return s.split(first, last, M.data(), count) ? M.data() : nullptr;
  };
  auto sse = [&](const double* m, int32_t first, int32_t last) {
    double v = 0;
    for (int t = first; t < last; ++t) {
      double e = rows.d.y[t];
      for (int j = 0; j < 3; ++j) e -= rows.d.X[t][j] * m[packed_index(3, j)];
      v += e * e;
    }
    return v;
  };
  int checked = 0;
  size_t at = 0;
  for (int32_t b : breaks)
    for (int predictive = 0; predictive < 2; ++predictive) {
      ChowRun got{};
      got.F = esttests_chowstat(3, b, n - b, predictive, olsSse(rows.d, 0, n), sw, cross, sse, &got.p, &got.den,
                                &got.num);
      const ChowRun& want = wants[at++];
      EXPECT_EQ(got.num, want.num) << b << " " << predictive;
      EXPECT_EQ(got.den, want.den) << b << " " << predictive;
      EXPECT_EQ(miss(got.F), miss(want.F)) << b << " " << predictive;
      if (miss(want.F)) continue;
      ++checked;
      EXPECT_NEAR(got.F, want.F, 1e-7 * want.F) << b << " " << predictive;
      EXPECT_NEAR(got.p, want.p, 1e-7) << b << " " << predictive;
    }
  // 59 breaks with two settings give 118 comparisons. This guards against a loop that passes
  // because nearly all of them were missing.
  EXPECT_GT(checked, 100);
  sweep_workfree(pool, sw);
}

TEST(ChowBreakSumsTest, FailedWritesAreFailuresAndCloseTheFile) {
  // With 4 only the last of the five records fails, the case where nearly everything has been
  // written.
  for (long after : {0L, 1L, 4L}) {  // five breaks, five records
    FakeHost host;
    const BreakRows rows = breakRows(30, {});
    int32_t rc = 0;
    {
      ChowBreakSums s(10, {3, 8, 12, 20, 25});
      ASSERT_EQ(s.open(), 0);
      EXPECT_EQ(host.utilFilesOpen, 1);
      host.failUtilWritesAfter(after);
      rc = rows.feed(&s);
      EXPECT_EQ(s.status(), rc);
      std::vector<double> out(10);
      int32_t count = 0;
      // One failed record makes the whole object unusable: even the sums over all rows are
      // refused, and so are breaks whose records were written before the failure.
      EXPECT_FALSE(s.split(0, 25, out.data(), &count)) << after;
      EXPECT_FALSE(s.split(-1, 30, out.data(), &count)) << after;
    }
    EXPECT_NE(rc, 0) << after;
    EXPECT_EQ(host.utilFilesOpen, 0) << after;
  }
}

// ---------------------------------------------------------------- Hausman

MethodFit fit(const char* m, std::vector<double> est, std::vector<double> cov) {
  // The covariance is a packed lower triangle, so {3, 0.2, 1.5} has variances 3 and 1.5 and
  // covariance 0.2. The status has one character per parameter, '1' for estimated, and is two long
  // whatever the size of est.
  return MethodFit{m, std::move(est), std::move(cov), std::string(2, '1')};
}

TEST(HausmanTest, StatisticRankAndSingularParameters) {
  // V_B - V_A = diag(2, 0.5): full rank.
  const MethodFit a = fit("OLS", {1.0, 2.0}, {1.0, 0.2, 1.0});
  MethodFit b = fit("2SLS", {1.5, 1.0}, {3.0, 0.2, 1.5});
  double s = 0, p = 0;
  int32_t df = 0;
  esttests_hausman(a, b, &s, &df, &p);
  EXPECT_EQ(df, 2);
  // The estimates differ by 0.5 and -1, so the statistic is 0.125 + 2 = 2.125 and the probability
  // exp(-1.0625), about 0.346.
  EXPECT_NEAR(s, 0.25 / 2 + 1.0 / 0.5, 1e-12);
  EXPECT_NEAR(p, std::exp(-s / 2), 1e-12);  // chi-square with 2 df
  // Equal estimates: statistic 0, probability 1.
  esttests_hausman(a, fit("2SLS", {1.0, 2.0}, {3.0, 0.2, 1.5}), &s, &df, &p);
  EXPECT_EQ(df, 2);
  EXPECT_NEAR(s, 0.0, 1e-14);
  EXPECT_NEAR(p, 1.0, 1e-14);
  // A difference of rank 1: the generalised inverse, df 1.
  esttests_hausman(a, fit("2SLS", {1.5, 2.0}, {3.0, 0.2, 1.0}), &s, &df, &p);
  // The covariance difference is diag(2, 0): the second direction has no variance and drops out,
  // leaving 0.5 * 0.5 / 2 = 0.125 on one degree of freedom.
  EXPECT_EQ(df, 1);
  EXPECT_NEAR(s, 0.25 / 2, 1e-12);
  // A singular parameter in either fit: df 0, missing values.
  b.status[1] = '0';
  esttests_hausman(a, b, &s, &df, &p);
  EXPECT_EQ(df, 0);
  EXPECT_TRUE(miss(s));
  EXPECT_TRUE(miss(p));
  // Fits of different sizes are never compared.
  esttests_hausman(a, fit("2SLS", {1.0}, {1.0}), &s, &df, &p);
  EXPECT_EQ(df, 0);
  EXPECT_TRUE(miss(s));
}

TEST(HausmanTest, ComparisonTableOrder) {
  using P = std::vector<std::pair<int32_t, int32_t>>;
  auto fits = [](std::vector<const char*> names) {
    std::vector<MethodFit> v;
    for (const char* n : names) v.push_back(fit(n, {0, 0}, {1, 0, 1}));
    return v;
  };
  EXPECT_EQ(esttests_hausmanpairs({}), P{});
  EXPECT_EQ(esttests_hausmanpairs(fits({"2SLS", "IT2SLS"})), P{});
  EXPECT_EQ(esttests_hausmanpairs(fits({"OLS"})), (P{{0, -1}}));
  // SUR compared to OLS though fitted after it.
  EXPECT_EQ(esttests_hausmanpairs(fits({"OLS", "SUR"})), (P{{0, -1}, {1, -1}, {1, 0}}));
  // The order follows the methods and not the order of fitting: OLS, at index 2, comes first,
  // compared with 2SLS before 3SLS, then 3SLS with 2SLS. 2SLS never leads a pair, which is why it
  // gives an empty table when only IT2SLS is beside it.
  EXPECT_EQ(esttests_hausmanpairs(fits({"3SLS", "2SLS", "OLS"})), (P{{2, -1}, {2, 1}, {2, 0}, {0, -1}, {0, 1}}));
}

// ---------------------------------------------------------------- collinearity

TEST(CollinTest, OneParameterAndOrthogonalColumns) {
  CollinResult c;
  ASSERT_TRUE(esttests_collin({4.0}, 1, &c));
  // The matrix is scaled to a unit diagonal first, so 4 becomes 1. For the same reason the
  // orthogonal columns below, with 4, 9 and 0.25, have all eigenvalues equal to 1.
  EXPECT_NEAR(c.eigen[0], 1.0, 1e-15);
  EXPECT_NEAR(c.condition[0], 1.0, 1e-15);
  EXPECT_NEAR(c.proportion[0][0], 1.0, 1e-15);
  EXPECT_FALSE(c.raised);
  ASSERT_TRUE(esttests_collin({4.0, 0.0, 9.0, 0.0, 0.0, 0.25}, 3, &c));
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(c.eigen[(size_t)i], 1.0, 1e-14);
    EXPECT_NEAR(c.condition[(size_t)i], 1.0, 1e-14);
  }
}

TEST(CollinTest, IdenticalColumnsAndProportions) {
  // Columns 1 and 2 identical, column 0 different.
  std::vector<double> X[3];
  for (int t = 0; t < 10; ++t) {
    X[0].push_back(1.0);
    X[1].push_back(t * 0.5);
    X[2].push_back(t * 0.5);
  }
  std::vector<double> xpx(6);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j)
      for (int t = 0; t < 10; ++t) xpx[(size_t)packed_index(i, j)] += X[i][(size_t)t] * X[j][(size_t)t];
  CollinResult c;
  ASSERT_TRUE(esttests_collin(xpx, 3, &c));
  EXPECT_TRUE(c.raised);
  // Two identical columns make the smallest eigenvalue zero up to rounding. It is raised to 1e-12,
  // which keeps the condition index finite, and the raised flag reports it.
  EXPECT_EQ(c.eigen[2], 1e-12);
  EXPECT_NEAR(c.condition[2], std::sqrt(c.eigen[0] / 1e-12), 1e-6 * c.condition[2]);
  EXPECT_NEAR(c.condition[0], 1.0, 1e-15);
  for (int k = 0; k < 3; ++k) {
    double sum = 0;
    // The first index is the component and the second the parameter, so for each parameter the
    // shares of its variance over all components add up to 1.
    for (int i = 0; i < 3; ++i) sum += c.proportion[(size_t)i][(size_t)k];
    EXPECT_NEAR(sum, 1.0, 1e-9) << k;
  }
  // Nearly all the variance of the two identical columns falls on the component with the smallest
  // eigenvalue, which is how the proportions point to the parameters involved.
  EXPECT_GT(c.proportion[2][1], 0.99);
  EXPECT_GT(c.proportion[2][2], 0.99);
}

// The directions that constraint rows leave free: an orthonormal basis of
// the rows' null space, whatever the rows' scale, with dependent rows
// counted once; and the column space of a matrix, dependent columns once.
TEST(ResidTestsConstraints, FreeDirectionsAndColumnSpace) {
  struct Case {
    const char* what;
    std::vector<std::vector<double>> rows;
    // The free count is n less the rank of the rows: {1, 1, 0} and {2, 2, 0} count once, so with
    // {0, 0, 1} the rank is 2 and one direction of three is left.
    int32_t n, free;
  };
  const Case cases[] = {
      {"no rows", {}, 3, 3},
      {"one bound", {{0, 1, 0, 0}}, 4, 3},
      {"an equality of two", {{0, 1, -1, 0}}, 4, 3},
      {"rows of very different scales", {{1e-9, 0, 0}, {0, 3e7, -3e7}}, 3, 1},
      {"a dependent row", {{1, 1, 0}, {2, 2, 0}, {0, 0, 1}}, 3, 1},
      {"every parameter held", {{1, 0}, {0, 1}}, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> N;
    const int32_t nf = residtest::freeDirections(c.rows, c.n, &N);
    ASSERT_EQ(nf, c.free);
    ASSERT_EQ(N.size(), (size_t)c.n * nf);
    for (int32_t a = 0; a < nf; ++a) {
      for (int32_t b = 0; b < nf; ++b) {
        double d = 0;
        // The basis is stored by rows, n x nf, so direction a is the column found at j * nf + a.
        for (int32_t j = 0; j < c.n; ++j) d += N[(size_t)j * nf + a] * N[(size_t)j * nf + b];
        EXPECT_NEAR(d, a == b ? 1.0 : 0.0, 1e-14) << a << " " << b;
      }
      for (const auto& row : c.rows) {
        double len = 0, d = 0;
        for (int32_t j = 0; j < c.n; ++j) {
          len += row[(size_t)j] * row[(size_t)j];
          d += row[(size_t)j] * N[(size_t)j * nf + a];
        }
        // Dividing by the length of the row lets one tolerance serve both the row of size 1e-9 and
        // those of size 3e7.
        EXPECT_NEAR(d / std::sqrt(len), 0.0, 1e-14);
      }
    }
  }
  // Columns (a 3 x 4 matrix by rows): the third is the sum of the first
  // two and the fourth is zero, so the space has dimension 2 and holds
  // every column.
  const std::vector<double> a = {1, 0, 1, 0, 0, 0.5, 0.5, 0, 1, 0.5, 1.5, 0};
  std::vector<double> B;
  const int32_t r = residtest::columnSpace(a, 3, 4, &B);
  ASSERT_EQ(r, 2);
  for (int32_t c = 0; c < 4; ++c) {
    double left = 0;
    for (int32_t i = 0; i < 3; ++i) {
      double proj = 0;
      for (int32_t k = 0; k < r; ++k) {
        double d = 0;
        // Each column is projected on the basis and compared with itself. Nothing may be left
        // over, since the basis has to hold the dependent and the zero column as well.
        for (int32_t m = 0; m < 3; ++m) d += B[(size_t)m * r + k] * a[(size_t)m * 4 + c];
        proj += B[(size_t)i * r + k] * d;
      }
      left = std::max(left, std::fabs(a[(size_t)i * 4 + c] - proj));
    }
    EXPECT_LT(left, 1e-15) << c;
  }
}

}  // namespace
