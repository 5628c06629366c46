/*
 * Checks the Box-Muller normal generator, whose whole state is the caller's 32-bit word. The tests
 * cover repeatability, the exact formula against a separate calculation, and the moments of a long
 * run.
 */
#include "tarvelix/montecarlo/rannor.h"

#include <cstdint>

#include <gtest/gtest.h>

#include <cmath>

TEST(RannorBoxMuller, SameSeedSameSequenceAndStateAdvances) {
  uint32_t a = 123, b = 123;
  for (int i = 0; i < 10; ++i) {
    const double x = rannor_boxmuller(&a);
    EXPECT_EQ(x, rannor_boxmuller(&b));
    EXPECT_TRUE(std::isfinite(x));
  }
  EXPECT_EQ(a, b);
  EXPECT_NE(a, 123u);
  uint32_t c = 124;
  uint32_t d = 123;
  EXPECT_NE(rannor_boxmuller(&c), rannor_boxmuller(&d));
}

TEST(RannorBoxMuller, CosinePartnerOfTwoMultiplicativeCongruentialUniforms) {
  // The word follows x <- 397204094 x mod (2^31 - 1); u1 is drawn first.
  uint32_t s = 123;
  // Widening first keeps the product exact: 123 * 397204094 = 48856103562, which leaves
  // 1611463328, so u1 is about 0.75.
  const uint64_t x1 = (uint64_t)123 * 397204094u % 2147483647u;
  const uint64_t x2 = x1 * 397204094u % 2147483647u;
  const double u1 = (double)x1 / 2147483647.0, u2 = (double)x2 / 2147483647.0;
  EXPECT_EQ(rannor_boxmuller(&s), std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1)));
  EXPECT_EQ(s, (uint32_t)x2);
}

TEST(RannorBoxMuller, MomentsOfManyDraws) {
  uint32_t s = 123;
  const int n = 200000;
  double sum = 0, sum2 = 0, sum4 = 0;
  int beyond3 = 0;
  for (int i = 0; i < n; ++i) {
    const double x = rannor_boxmuller(&s);
    sum += x;
    sum2 += x * x;
    sum4 += x * x * x * x;
    beyond3 += std::fabs(x) > 3;
  }
  const double mean = sum / n, var = sum2 / n - mean * mean;
  EXPECT_NEAR(mean, 0.0, 0.01);        // 4.5 standard errors
  // The fixed seed makes the outcome repeatable. The standard error of the variance is sqrt(2 /
  // 200000), about 0.0032, and that of the fourth moment sqrt(96 / 200000), about 0.022.
  EXPECT_NEAR(var, 1.0, 0.015);
  EXPECT_NEAR(sum4 / n, 3.0, 0.08);
  EXPECT_NEAR(beyond3 / (double)n, 0.0026998, 0.0006);
}
