#include "tarvelix/prob/digamma.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/missing.h"
#include "test/prob/prob2_fixture.h"

using prob2::relErr;

TEST(Digamma, MatchesReferenceValues) {
  prob2::Worst w("digamma");
  auto rows = prob2::rowsOf("digamma");
  ASSERT_GE(rows.size(), 15u);
  for (const auto& r : rows) {
    double v = 0.0;
    ASSERT_EQ(digamma(r.a[0], &v), 0) << r.a[0];
    // Absolute near the root of psi, relative elsewhere.
    const double e = relErr(v, r.value, 1.0);
    w.add(e, r);
    // Far left the reflection's cot(pi x) carries the rounding of pi x.
    EXPECT_LE(e, r.a[0] < -50 ? 3e-14 : 5e-15) << "x=" << r.a[0];
  }
}

TEST(Digamma, KnownPointsAndReflection) {
  double v = 0.0;
  ASSERT_EQ(digamma(1.0, &v), 0);
  EXPECT_NEAR(v, -0.5772156649015329, 1e-15);
  ASSERT_EQ(digamma(1.4616321449683622, &v), 0);
  EXPECT_LE(std::fabs(v), 1e-16);
  ASSERT_EQ(digamma(-2.5, &v), 0);
  EXPECT_NEAR(v, 1.1031566406452432, 1e-14);
  // The asymptotic form from 20 on (19.999 is in the reference table).
  ASSERT_EQ(digamma(20.0, &v), 0);
  EXPECT_NEAR(v, 2.9705239922421490509, 1e-14);
}

TEST(Digamma, PolesFailWithTheMissingValue) {
  for (double x : {0.0, -3.0, -1e6, -3.0 + 1e-13, -3e9}) {
    double v = 5.0;
    EXPECT_EQ(digamma(x, &v), 1) << x;
    EXPECT_TRUE(ismissing(v)) << x;
  }
  // Close to a pole but not within relative 1e-12: a value.
  double v = 0.0;
  EXPECT_EQ(digamma(-3.0 + 1e-9, &v), 0);
  EXPECT_GT(std::fabs(v), 1e8);
}

TEST(DigammaDiff, MatchesReferenceValues) {
  prob2::Worst w("digamma_diff");
  auto rows = prob2::rowsOf("digamma_diff");
  ASSERT_GE(rows.size(), 8u);
  for (const auto& r : rows) {
    double v = 0.0;
    ASSERT_EQ(digamma_diff(r.a[0], r.a[1], &v), 0) << r.a[0] << "," << r.a[1];
    const double e = relErr(v, r.value);
    w.add(e, r);
    // The large-argument shortcut leaves about 1e-20 absolute from the two
    // asymptotic tails, which nearly cancel for close arguments.
    EXPECT_LE(e, 5e-13) << r.a[0] << "," << r.a[1];
  }
}

TEST(DigammaDiff, EqualArgumentsSymmetryAndShortcut) {
  double v = 1.0;
  ASSERT_EQ(digamma_diff(7.25, 7.25, &v), 0);
  EXPECT_EQ(v, 0.0);
  double ab = 0.0, ba = 0.0;
  ASSERT_EQ(digamma_diff(1000.5, 1000.0, &ab), 0);
  ASSERT_EQ(digamma_diff(1000.0, 1000.5, &ba), 0);
  EXPECT_NEAR(ab, 0.000500124999984375, 1e-17);
  EXPECT_EQ(ab, -ba);
  ASSERT_EQ(digamma_diff(2.0, 1.0, &v), 0);
  EXPECT_NEAR(v, 1.0, 1e-15);
}

TEST(DigammaDiff, PolesFailOnBothPaths) {
  // The shortcut (y > 20, close enough) would step x = -3 up to 0 and
  // divide by zero; the general path meets the pole in psi itself.
  const double cases[][2] = {{-3.0, 30.0}, {30.0, -3.0}, {0.0, 5.0}, {5.0, -1.0}, {-999.0, 0.5}};
  for (const auto& c : cases) {
    double v = 9.0;
    EXPECT_EQ(digamma_diff(c[0], c[1], &v), 1) << c[0] << "," << c[1];
    EXPECT_EQ(v, 0.0);
  }
}

TEST(Expm1Series, MatchesReferenceAndSwitchesAtOneHundredth) {
  prob2::Worst w("expm1_series");
  for (const auto& r : prob2::rowsOf("expm1")) {
    const double e = relErr(expm1_series(r.a[0]), r.value);
    w.add(e, r);
    // Above 0.01 e^x - 1 cancels: about 1e-16 / |x| relative.
    EXPECT_LE(e, std::fabs(r.a[0]) > 0.01 ? 2e-14 : 4e-16) << r.a[0];
  }
  EXPECT_EQ(expm1_series(1e-20), 1e-20);
  EXPECT_EQ(expm1_series(0.0), 0.0);
}
