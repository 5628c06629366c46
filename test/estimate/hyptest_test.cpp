// The Wald statistic of a set of restrictions against direct formulas:
// g' (R V R')^-1 g written out for one and two restrictions, the rank
// taken as df, and the cases that give no statistic.
#include "tarvelix/estimate/hyptest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/linalg/packed.h"
#include "tarvelix/prob/tdist.h"
#include "test/support/fakehost.h"

namespace {

// A positive definite covariance over three parameters, packed.
std::vector<double> cov3() {
  const double full[3][3] = {{2.0, 0.3, -0.4}, {0.3, 1.5, 0.2}, {-0.4, 0.2, 0.9}};
  std::vector<double> v(6);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) v[(size_t)packed_index(i, j)] = full[i][j];
  return v;
}

double quad(const std::vector<double>& V, const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s += a[(size_t)i] * V[(size_t)packed_index(std::max(i, j), std::min(i, j))] * b[(size_t)j];
  return s;
}

WaldRow row(double g, const std::vector<double>& r) {
  WaldRow w{g, {}};
  for (int j = 0; j < 3; ++j)
    if (r[(size_t)j] != 0) w.derivs.push_back({r[(size_t)j], j});
  return w;
}

TEST(WaldStatistic, MatchesTheQuadraticFormForOneAndTwoRestrictions) {
  FakeHost host;
  HostPool* pool = host.newPool();
  const std::vector<double> V = cov3();
  const std::vector<double> r1{1.0, -2.0, 0.0}, r2{0.0, 0.5, 3.0};
  const double g1 = 0.7, g2 = -1.1;
  // One restriction: g^2 / r'Vr.
  WaldResult one = hyptest_wald({row(g1, r1)}, V.data(), nullptr, 3, pool);
  ASSERT_EQ(one.rc, 0);
  const double w1 = g1 * g1 / quad(V, r1, r1);
  EXPECT_NEAR(one.stat, w1, 1e-13 * w1);
  EXPECT_EQ(one.df, 1);
  EXPECT_NEAR(one.prob, chisq_upper(w1, 1), 1e-13);
  // Two: the 2x2 inverse written out.
  const double a = quad(V, r1, r1), b = quad(V, r1, r2), d = quad(V, r2, r2), det = a * d - b * b;
  const double w2 = (d * g1 * g1 - 2 * b * g1 * g2 + a * g2 * g2) / det;
  WaldResult two = hyptest_wald({row(g1, r1), row(g2, r2)}, V.data(), nullptr, 3, pool);
  ASSERT_EQ(two.rc, 0);
  EXPECT_NEAR(two.stat, w2, 1e-12 * w2);
  EXPECT_EQ(two.df, 2);
  EXPECT_NEAR(two.prob, chisq_upper(w2, 2), 1e-12);
  // The same restriction twice: rank 1 and the statistic of one.
  WaldResult dup = hyptest_wald({row(g1, r1), row(g1, r1)}, V.data(), nullptr, 3, pool);
  ASSERT_EQ(dup.rc, 0);
  EXPECT_EQ(dup.df, 1);
  EXPECT_NEAR(dup.stat, w1, 1e-10 * w1);
}

TEST(WaldStatistic, EdgeCases) {
  FakeHost host;
  HostPool* pool = host.newPool();
  const std::vector<double> V = cov3();
  const std::vector<double> r1{1.0, -2.0, 0.0}, r2{0.0, 0.5, 3.0};
  struct Case {
    const char* what;
    std::vector<WaldRow> rows;
    bool dropped;  // the second parameter was not estimated
    int rc;
    double stat, prob, df;  // checked when rc is 0
  } cases[] = {
      {"satisfied restrictions", {row(0.0, r1), row(0.0, r2)}, false, 0, 0.0, 1.0, 2.0},
      {"zero derivatives, nonzero value", {row(0.5, {0, 0, 0})}, false, 0, 0.0, 0.0, 0.0},
      {"zero derivatives and value: nothing swept", {WaldRow{0.0, {{0.0, 0}}}}, false, 1, 0, 0, 0},
      {"a parameter not estimated", {row(0.5, r1)}, true, 1, 0, 0, 0},
      {"a derivative not finite", {WaldRow{0.5, {{NAN, 0}}}}, false, 1, 0, 0, 0},
      {"a value not finite", {row(INFINITY, r1)}, false, 1, 0, 0, 0},
  };
  const char notEstimated[3] = {'1', '0', '1'};
  for (Case& c : cases) {
    const char* st = c.dropped ? notEstimated : nullptr;
    const WaldResult w = hyptest_wald(c.rows, V.data(), st, 3, pool);
    EXPECT_EQ(w.rc, c.rc) << c.what;
    if (c.rc != 0 || w.rc != 0) continue;
    EXPECT_EQ(w.stat, c.stat) << c.what;
    EXPECT_EQ(w.prob, c.prob) << c.what;
    EXPECT_EQ(w.df, c.df) << c.what;
  }
}

}  // namespace
