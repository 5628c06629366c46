#include "tarvelix/prob/nct.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "host/missing.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/tdist.h"
#include "test/prob/prob2_fixture.h"

TEST(NctCdf, MatchesReferenceOnSeriesAndIntegralPaths) {
  prob2::Worst w("nct_cdf");
  auto rows = prob2::rowsOf("nct_cdf");
  ASSERT_GE(rows.size(), 200u);
  for (const auto& r : rows) {
    double v = 0.0;
    ASSERT_EQ(nct_cdf(r.a[0], r.a[1], r.a[2], &v), 0) << r.a[0] << "," << r.a[1] << "," << r.a[2];
    // Relative to the value with no floor: a small tail is held to its own
    // digits.
    const double e = prob2::relErr(v, r.value);
    w.add(e, r);
    EXPECT_LE(e, 1e-12) << "x=" << r.a[0] << " nu=" << r.a[1] << " delta=" << r.a[2];
  }
}

// Noncentrality far below zero (-21 to -40) takes the integral at every x:
// for x < 0 the distribution function lies next to 1 and the upper tail
// is all that tells it apart, so the integral must be settled to the
// digits of the whole, not to the square root of its tolerance (the upper
// tail at x = -5, nu = 1, delta = -30 is 4.0172e-9; an integral that
// stopped two halvings early gave 3.03e-9). Both tails come from mpmath.
TEST(NctCdf, FarNegativeNoncentralityKeepsTheUpperTail) {
  std::map<std::string, double> upper;
  auto key = [](const prob2::RefRow& r) {
    return std::to_string(r.a[0]) + "," + std::to_string(r.a[1]) + "," + std::to_string(r.a[2]);
  };
  const auto rows = prob2::readRows("nct_tail_reference.csv");
  for (const auto& r : rows)
    if (r.func == "nct_upper") upper[key(r)] = r.value;
  int checked = 0;
  for (const auto& r : rows) {
    if (r.func != "nct_cdf") continue;
    SCOPED_TRACE("x=" + std::to_string(r.a[0]) + " nu=" + std::to_string(r.a[1]) + " delta=" + std::to_string(r.a[2]));
    double v = 0.0;
    ASSERT_EQ(nct_cdf(r.a[0], r.a[1], r.a[2], &v), 0);
    EXPECT_LE(prob2::relErr(v, r.value), 1e-14);
    // 1 - F is exact in binary: the upper tail is held to the rounding of
    // the integral's sums (16 units at 1), where a grid stopped early
    // was 1e-9 off.
    if (r.value > 0.5) {
      EXPECT_NEAR(1.0 - v, upper.at(key(r)), 4e-15);
    }
    ++checked;
  }
  EXPECT_EQ(checked, 100);
}

TEST(NctCdf, ClosedFormsAndKnownValues) {
  double v = 0.0;
  ASSERT_EQ(nct_cdf(0.0, 5.0, 1.7, &v), 0);
  EXPECT_EQ(v, probnorm(-1.7));
  ASSERT_EQ(nct_cdf(1.3, 7.0, 0.0, &v), 0);
  EXPECT_NEAR(v, 1.0 - 0.5 * prob_t2(1.3 * 1.3, 7), 1e-15);
  ASSERT_EQ(nct_cdf(-1.3, 7.0, 0.0, &v), 0);
  EXPECT_NEAR(v, 0.5 * prob_t2(1.3 * 1.3, 7), 1e-15);
  ASSERT_EQ(nct_cdf(-1.0, 10.0, 1.0, &v), 0);  // integral path
  EXPECT_NEAR(v, 0.0268018568, 1e-10);
}

TEST(NctCdf, SmallDfOnTheIntegralPathFails) {
  double v = 0.0;
  EXPECT_EQ(nct_cdf(-1.0, 0.4, 1.0, &v), 1);
  EXPECT_TRUE(ismissing(v));
  EXPECT_EQ(nct_cdf(2.0, 0.4, 25.0, &v), 1);
  EXPECT_TRUE(ismissing(v));
}

TEST(NctCdf, ValuesStayInsideTheUnitInterval) {
  for (double x : {1e3, 1e6, -1e3}) {
    for (double d : {-3.0, 0.5, 4.0}) {
      if (x < 0.0 && d > 0.0) continue;  // integral path; covered by the reference table
      double v = -1.0;
      ASSERT_EQ(nct_cdf(x, 3.0, d, &v), 0) << x << " " << d;
      EXPECT_GE(v, 0.0);
      EXPECT_LE(v, 1.0);
    }
  }
  double v = 0.0;
  ASSERT_EQ(nct_cdf(1e8, 30.0, 1.0, &v), 0);
  EXPECT_LE(v, 1.0);
  EXPECT_NEAR(v, 1.0, 2e-16);
}

TEST(NctQuantile, MatchesReference) {
  prob2::Worst w("nct_quantile");
  auto rows = prob2::rowsOf("nct_quantile");
  ASSERT_GE(rows.size(), 20u);
  for (const auto& r : rows) {
    double x = 0.0;
    ASSERT_EQ(nct_quantile(r.a[0], r.a[1], r.a[2], &x), 0) << r.a[0] << "," << r.a[1] << "," << r.a[2];
    const double e = std::fabs(x - r.value) / std::fmax(1.0, std::fabs(r.value));
    w.add(e, r);
    EXPECT_LE(e, 1e-9) << "p=" << r.a[0] << " nu=" << r.a[1] << " delta=" << r.a[2];
  }
}

TEST(NctQuantile, CentralCaseAndMedian) {
  double x = 0.0, t = 0.0;
  ASSERT_EQ(nct_quantile(0.9, 6.0, 0.0, &x), 0);
  ASSERT_EQ(t_quantile(0.9, 6.0, &t), 0);
  EXPECT_EQ(x, t);
  ASSERT_EQ(nct_quantile(0.5, 20.0, 2.0, &x), 0);
  EXPECT_NEAR(x, 2.0259527540, 1e-8);
}

TEST(NctQuantile, FailureLeavesTheCentralQuantile) {
  double x = 0.0, t = 0.0;
  // The integral path refuses nu below 0.5, so every evaluation fails.
  ASSERT_EQ(t_quantile(0.2, 0.45, &t), 0);
  EXPECT_EQ(nct_quantile(0.2, 0.45, 30.0, &x), 1);
  EXPECT_EQ(x, t);
}
