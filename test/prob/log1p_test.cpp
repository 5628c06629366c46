/*
 * Checks log1p_series against the library logarithm, and norm_tail through its status, its result
 * R and the optional count of steps.
 */
#include "tarvelix/prob/log1p.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tarvelix/prob/normal.h"

namespace {

TEST(Log1pSeries, RationalFormAndLibraryLogarithm) {
  EXPECT_EQ(log1p_series(0.0), 0.0);
  EXPECT_EQ(log1p_series(-0.5), std::log(0.5));
  // 0.03126 goes to the library logarithm of 1 + x.
  EXPECT_EQ(log1p_series(0.03126), std::log(1.0 + 0.03126));
  for (double x : {0.03125, -0.03125, 1e-3, -1e-7, 1e-300}) {
    EXPECT_NEAR(log1p_series(x), std::log1p(x), 2.5e-16 * std::fabs(std::log1p(x))) << x;
  }
}

TEST(NormTail, ContinuedFractionAndItsStepCount) {
  double R = 0;
  int32_t steps = 0;
  ASSERT_EQ(norm_tail(5.0, &R, &steps), 0);
  EXPECT_NEAR(R, 0.19280810471531576, 1e-15);
  EXPECT_GE(steps, 20);
  EXPECT_LE(steps, 26);
  // 1 - Phi(5) = R phi(5)
  EXPECT_NEAR(R * std::exp(-12.5) * 0.3989422804014327, 2.866515718791939e-07, 1e-20);
  ASSERT_EQ(norm_tail(40.0, &R, &steps), 0);
  EXPECT_NEAR(R, 0.024984404205720, 1e-15);
  EXPECT_EQ(steps, 6);
}

TEST(NormTail, BelowFiveFromProbnorm) {
  double R = 0;
  ASSERT_EQ(norm_tail(0.0, &R), 0);
  EXPECT_NEAR(R, 1.2533141373155003, 1e-15);
  ASSERT_EQ(norm_tail(-10.0, &R), 0);
  // Here R is Phi(10) divided by the density at -10, whose reciprocal is exp(50 + log sqrt(2 pi));
  // 0.9189385332046728 is that second term.
  EXPECT_NEAR(R / (probnorm(10.0) * std::exp(50.0 + 0.9189385332046728)), 1.0, 1e-13);
}

TEST(NormTail, FractionThatNeverSettlesFails) {
  double R = 0;
  int32_t steps = 0;
  // NaN must end with status 1 at a step count of 101 instead of looping for ever.
  EXPECT_EQ(norm_tail(NAN, &R, &steps), 1);
  EXPECT_EQ(steps, 101);
}

}  // namespace
