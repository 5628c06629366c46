#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/offered.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/missing.h"

namespace {

TEST(GammaLog, ExactValuesAndSentinel) {
  EXPECT_EQ(lgamma_series(1.0), 0.0);
  EXPECT_EQ(lgamma_series(2.0), 0.0);
  EXPECT_NEAR(lgamma_series(0.5), std::log(std::sqrt(M_PI)), 2e-16);
  EXPECT_EQ(lgamma_series(0.0), -99.0);
  EXPECT_EQ(lgamma_series(-3.0), -99.0);
  EXPECT_EQ(lgamma_series(2.225073858507201e-308), -99.0);
}

TEST(GammaLog, StirlingBranchJoinsTheRationalForm) {
  // 15 takes the Stirling series, the double below it the reduction to [1, 2].
  double below = std::nextafter(15.0, 0.0);
  EXPECT_NEAR(lgamma_series(15.0), 25.19122118273868, 1e-14 * 25.2);
  EXPECT_NEAR(lgamma_series(below), lgamma_series(15.0), 1e-13);
  for (double x : {14.5, 3.5, 0.5 + 1e-9}) EXPECT_NEAR(lgamma_series(x), std::lgamma(x), 1e-14 * 30) << x;
}

TEST(GammaLogBeta, BothFormsAndBadShapes) {
  EXPECT_EQ(lbeta(1.0, 1.0), 0.0);
  EXPECT_NEAR(lbeta(0.5, 0.5), std::log(M_PI), 2e-16);
  // 14.99 sums three log-gammas; 15 uses the difference of Stirling forms.
  EXPECT_NEAR(lbeta(14.99, 2.0), std::lgamma(14.99) + std::lgamma(2.0) - std::lgamma(16.99), 1e-14 * 5.4);
  EXPECT_NEAR(lbeta(15.0, 2.0), std::lgamma(15.0) + std::lgamma(2.0) - std::lgamma(17.0), 1e-14 * 5.4);
  EXPECT_EQ(lbeta(2.0, 15.0), lbeta(15.0, 2.0));
  EXPECT_EQ(lbeta(0.0, 2.0), 99.0);
  EXPECT_EQ(lbeta(-1.0, 2.0), 99.0);
  EXPECT_EQ(lbeta(2.0, 0.0), 99.0);
}

TEST(GammaMultivariate, ValuesAndFailures) {
  double out = 0;
  EXPECT_EQ(lmvgamma(0.5, 2, &out), 1);
  EXPECT_TRUE(ismissing(out));
  out = 0;
  EXPECT_EQ(lmvgamma(3.0, 0, &out), 1);
  EXPECT_TRUE(ismissing(out));
  ASSERT_EQ(lmvgamma(1.0, 2, &out), 0);
  EXPECT_NEAR(out, std::log(M_PI), 4e-16);
  ASSERT_EQ(lmvgamma(7.3, 1, &out), 0);
  EXPECT_EQ(out, lgamma_series(7.3));
  // Both chains of the recurrence against a direct sum.
  ASSERT_EQ(lmvgamma(6.0, 6, &out), 0);
  double want = 6.0 * 5.0 / 4.0 * std::log(M_PI);
  for (int j = 0; j < 6; ++j) want += std::lgamma(6.0 - j / 2.0);
  EXPECT_NEAR(out, want, 1e-13);
}

TEST(GammaLogPdf, EndsAndBadArguments) {
  double out = 123.0;
  EXPECT_EQ(gamma_logpdf(-1.0, 2.0, &out), 1);
  EXPECT_EQ(gamma_logpdf(1.0, 0.0, &out), 1);
  EXPECT_EQ(out, 123.0);
  ASSERT_EQ(gamma_logpdf(0.0, 1.0, &out), 0);
  EXPECT_EQ(out, 0.0);
  ASSERT_EQ(gamma_logpdf(0.0, 2.0, &out), 0);
  EXPECT_TRUE(ismissing(out));
  // The two forms of the log density meet where |x/a - 1| = 0.3.
  double lo = 0, hi = 0;
  gamma_logpdf(13.0, 10.0, &lo);
  gamma_logpdf(std::nextafter(13.0, 20.0), 10.0, &hi);
  EXPECT_NEAR(lo, hi, 1e-14 * 3);
  EXPECT_NEAR(lo, 9.0 * std::log(13.0) - 13.0 - std::lgamma(10.0), 1e-14 * 3);
}

TEST(GammaInc, EdgeValues) {
  double P = 0, Q = 0, D = 0;
  ASSERT_EQ(gammainc(0.0, 0.0, &P, &Q, &D), 0);
  EXPECT_EQ(P, 1.0);
  EXPECT_EQ(Q, 0.0);
  EXPECT_EQ(D, 0.0);
  ASSERT_EQ(gammainc(0.0, 1.0, &P, &Q, &D), 0);
  EXPECT_EQ(P, 0.0);
  EXPECT_EQ(Q, 1.0);
  EXPECT_EQ(D, 1.0);
  ASSERT_EQ(gammainc(0.0, 2.0, &P, &Q, &D), 0);
  EXPECT_EQ(P, 0.0);
  EXPECT_EQ(Q, 1.0);
  EXPECT_EQ(D, 0.0);
  // Not-a-number arguments never settle and fail the same way.
  for (auto [x, a] : {std::pair{-1.0, 2.0}, std::pair{1.0, -0.5}, std::pair{std::nan(""), 2.0}, std::pair{3.0, std::nan("")}}) {
    EXPECT_EQ(gammainc(x, a, &P, &Q, &D), 1);
    EXPECT_EQ(P, -2.0);
    EXPECT_EQ(Q, -2.0);
    EXPECT_EQ(D, 0.0);
  }
}

TEST(GammaInc, ShapeBelowOneGoesThroughShapePlusOne) {
  for (double x : {0.3, 4.0}) {
    double P, Q, D, P1, Q1, D1;
    ASSERT_EQ(gammainc(x, 0.5, &P, &Q, &D), 0);
    ASSERT_EQ(gammainc(x, 1.5, &P1, &Q1, &D1), 0);
    EXPECT_NEAR(P, P1 + D1, 1e-15) << x;
    EXPECT_NEAR(Q, Q1 - D1, 1e-15) << x;
    EXPECT_NEAR(D / (D1 * 0.5 / x), 1.0, 1e-15) << x;
    EXPECT_NEAR(P, std::erf(std::sqrt(x)), 1e-15) << x;
  }
}

TEST(GammaInc, UnderflowIsNoFailure) {
  // The chi-square upper tail at 1e5 with 2 degrees of freedom is exp(-5e4).
  double P, Q, D;
  ASSERT_EQ(gammainc(5e4, 1.0, &P, &Q, &D), 0);
  EXPECT_EQ(Q, 0.0);
  EXPECT_EQ(P, 1.0);
  EXPECT_EQ(D, 0.0);
}

TEST(GammaInc, HugeShapeUsesTheNormalApproximation) {
  double a = 2e9, P, Q, D;
  ASSERT_EQ(gammainc(a + std::sqrt(a), a, &P, &Q, &D), 0);
  EXPECT_LT(Q, P);
  EXPECT_EQ(P, 1.0 - Q);
  // One standard deviation above the mean: nearly the normal tail.
  EXPECT_NEAR(Q, 0.15865525393145707, 1e-5);
  EXPECT_NEAR(D * std::sqrt(a), 0.24197072451914337, 1e-5);
}

TEST(GammaInc, SlowSeriesAndFractionFailInsteadOfTruncating) {
  // Near the mean of a shape of 1e6 the series needs far more than 2000
  // terms, and the fraction more than 1000 steps at 1e7.
  double P = 0, Q = 0, D = 1;
  EXPECT_EQ(gammainc(1e6 - 10.0, 1e6, &P, &Q, &D), 1);
  EXPECT_EQ(P, -2.0);
  EXPECT_EQ(Q, -2.0);
  EXPECT_EQ(D, 0.0);
  EXPECT_EQ(gammainc(1e7 + 10.0, 1e7, &P, &Q, &D), 1);
}

}  // namespace
