#include "tarvelix/prob/gammaeng.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "test/prob/prob2_fixture.h"
#include "test/support/fakehost.h"

namespace {
GammaIncRecord tails(double x, double a) {
  GammaIncRecord r{};
  r.mode = kGammaLogTails;
  r.x = x;
  r.a = a;
  r.tol = 1e-15;
  return r;
}
}  // namespace

TEST(GammaIncEngine, LogTailsAndDensityMatchReference) {
  prob2::Worst wp("gammainc_inv logP"), wq("gammainc_inv logQ"), wd("gammainc_inv logDens");
  prob2::Worst wBig("gammainc_inv a>=1e6");
  auto rowsP = prob2::rowsOf("gamma_logp");
  auto rowsQ = prob2::rowsOf("gamma_logq");
  auto rowsD = prob2::rowsOf("gamma_logpdf");
  ASSERT_GE(rowsP.size(), 60u);
  for (auto* set : {&rowsP, &rowsQ, &rowsD}) {
    for (const auto& row : *set) {
      GammaIncRecord r = tails(row.a[0], row.a[1]);
      r.mode = kGammaLogTails | kGammaLogDens;
      ASSERT_EQ(gammainc_inv(&r), 0) << "x=" << row.a[0] << " a=" << row.a[1];
      const double got = set == &rowsP ? r.logP : set == &rowsQ ? r.logQ : r.logDens;
      const double e = prob2::relErr(got, row.value, 1e-300);
      (row.a[1] >= 1e6 ? wBig : set == &rowsP ? wp : set == &rowsQ ? wq : wd).add(e, row);
      // From about 1e6 on, points near the centre fall to the integral
      // fallback; its integrand is taken about the mode so that the size of
      // (a-1) log t costs no digits.
      EXPECT_LE(e, row.a[1] >= 1e6 ? 1e-11 : 1e-12) << (set == &rowsP ? "logP" : set == &rowsQ ? "logQ" : "logDens") << " x=" << row.a[0]
                          << " a=" << row.a[1];
    }
  }
}

TEST(GammaIncEngine, QuantilesMatchReference) {
  prob2::Worst w("gammainc_inv quantiles");
  for (int upper = 0; upper < 2; ++upper) {
    auto rows = prob2::rowsOf(upper ? "gamma_quantile_q" : "gamma_quantile_p");
    ASSERT_GE(rows.size(), 9u);
    for (const auto& row : rows) {
      GammaIncRecord r{};
      r.mode = upper ? kGammaUpperQ : kGammaLowerQ;
      (upper ? r.q : r.p) = row.a[0];
      r.a = row.a[1];
      r.tol = 1e-14;
      ASSERT_EQ(gammainc_inv(&r), 0) << row.a[0] << " a=" << row.a[1];
      const double e = prob2::relErr(r.x, row.value);
      w.add(e, row);
      EXPECT_LE(e, upper ? 2e-7 : 1e-8) << (upper ? "q=" : "p=") << row.a[0] << " a=" << row.a[1];
    }
  }
}

TEST(GammaIncEngine, MedianOfShapeThree) {
  GammaIncRecord r{};
  r.mode = kGammaLowerQ;
  r.p = 0.5;
  r.a = 3.0;
  ASSERT_EQ(gammainc_inv(&r), 0);
  EXPECT_NEAR(r.x, 2.6740603137235603, 1e-8);
}

TEST(GammaIncEngine, BadModesLeaveTheRecordUnchanged) {
  for (uint32_t mode : {0u, 16u, 17u}) {
    GammaIncRecord r = tails(2.0, 3.0);
    r.mode = mode;
    GammaIncRecord before = r;
    EXPECT_EQ(gammainc_inv(&r), 1);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << mode;
  }
}

TEST(GammaIncEngine, ModeThreeRecomputesTheDensityByTheDensityRule) {
  GammaIncRecord r = tails(0.0, 2.0);
  r.mode = kGammaLogTails | kGammaLogDens;
  ASSERT_EQ(gammainc_inv(&r), 0);
  EXPECT_EQ(r.logQ, 0.0);
  EXPECT_TRUE(ismissing(r.logDens));  // mode 1 alone gives -DBL_MAX here
  r = tails(0.0, 2.0);
  ASSERT_EQ(gammainc_inv(&r), 0);
  EXPECT_EQ(r.logDens, -1.7976931348623157e308);
}

TEST(GammaIncEngine, AsymptoticTailFarAboveTheShape) {
  GammaIncRecord r = tails(5e4, 1.0);
  ASSERT_EQ(gammainc_inv(&r), 0);
  EXPECT_EQ(r.logQ, -5e4);
  EXPECT_EQ(r.logP, 0.0);
}

TEST(GammaIncEngine, ShapeBelowOneIsRestored) {
  for (double x : {0.01, 0.3, 2.0, 40.0}) {
    GammaIncRecord r = tails(x, 0.3);
    ASSERT_EQ(gammainc_inv(&r), 0);
    EXPECT_EQ(r.a, 0.3);
    r = tails(x, 0.3);
    ASSERT_EQ(gammainc_log(&r), 0);
    EXPECT_EQ(r.a, 0.3);
    r = tails(x, 0.3);
    gammainc_quad(&r);
    EXPECT_EQ(r.a, 0.3);
  }
}

TEST(GammaIncEngine, IntegralAgreesWithTheSeries) {
  // The integral is the fallback for large shapes; with a small exponent
  // its end rule is strict, and reaching the lower end with terms still
  // significant fails the call rather than returning a truncated value.
  for (auto [x, a] : {std::pair{510.0, 500.0}, std::pair{450.0, 500.0}, std::pair{1.03e4, 1e4}}) {
    GammaIncRecord s = tails(x, a), q = tails(x, a);
    ASSERT_EQ(gammainc_log(&s), 0);
    ASSERT_EQ(gammainc_quad(&q), 0);
    EXPECT_NEAR(q.logQ, s.logQ, 1e-9 * std::fabs(s.logQ)) << x << "," << a;
    EXPECT_NEAR(q.logDens, s.logDens, 1e-12 * std::fmax(1.0, std::fabs(s.logDens)));
  }
  GammaIncRecord q = tails(3.0, 2.5);
  EXPECT_EQ(gammainc_quad(&q), 1);
  EXPECT_EQ(q.a, 2.5);
}

TEST(GammaIncEngine, LowerQuantileRefusesBadProbabilities) {
  // Refused before anything is computed: x and the bracketing factors stay
  // as they were (a negative p used to run the search on a NaN target).
  for (double p : {-0.25, -1e-300, 0.0, 0.99999999, 1.5}) {
    GammaIncRecord r{};
    r.mode = kGammaLowerQ;
    r.p = p;
    r.a = 2.0;
    r.x = 7.0;
    EXPECT_EQ(gammainc_inv(&r), 1) << p;
    EXPECT_EQ(r.x, 7.0) << p;
    EXPECT_EQ(r.grow, 0.0) << p;
  }
  GammaIncRecord r{};
  r.mode = kGammaLowerQ;
  r.p = 0.9999999894632878;  // the largest accepted
  r.a = 2.0;
  EXPECT_EQ(gammainc_inv(&r), 0);
}

TEST(GammaIncEngine, LowerQuantileNeverOverflowsItsStep) {
  // Extreme shapes and probabilities: every call ends cleanly, without the
  // overflow fault of an unbounded secant step.
  FakeHost host;
  for (double a : {2e-9, 1e-6, 0.01, 1e3, 1e8}) {
    for (double p : {1e-300, 1e-30, 1e-5, 0.5, 0.9999999894632878}) {
      GammaIncRecord r{};
      r.mode = kGammaLowerQ;
      r.p = p;
      r.a = a;
      const int32_t rc = gammainc_inv(&r);
      EXPECT_TRUE(rc == 0 || rc == 1);
      // Above about 1e6 the tails near the centre come from the integral
      // fallback, whose lower tail is 1 - Q: checked for ending cleanly only.
      if (rc == 0 && a < 1e6) {
        EXPECT_NEAR(r.logP, std::log(p), 1e-6 * std::fmax(1.0, std::fabs(std::log(p)))) << a << " " << p;
      }
    }
  }
  EXPECT_TRUE(host.raises.empty());
}

TEST(GammaIncEngine, UpperQuantileFailureStoresTheMissingValue) {
  GammaIncRecord r{};
  r.mode = kGammaUpperQ;
  r.q = 0.5;
  r.a = 1e-12;  // refused by every evaluation
  EXPECT_EQ(gammainc_inv(&r), 1);
  EXPECT_TRUE(ismissing(r.x));
}
