#include "tarvelix/prob/tdist.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/missing.h"

namespace {

TEST(TwoSidedT, ValuesAndFailure) {
  for (int32_t df : {1, 5, 100, 100000}) EXPECT_EQ(prob_t2(0.0, df), 1.0) << df;
  EXPECT_NEAR(prob_t2(4.0, 1000), 0.04577034649325174, 3e-16);
  // Cauchy: P(|T| >= 1) = 1/2.
  EXPECT_NEAR(prob_t2(1.0, 1), 0.5, 3e-16);
  EXPECT_EQ(prob_t2(4.0, 0), -2.0);
  EXPECT_EQ(prob_t2(4.0, -3), -2.0);
}

TEST(ChiSquareUpper, ValuesAndFailure) {
  EXPECT_NEAR(chisq_upper(3.841459, 1), 0.05, 1e-7);
  EXPECT_NEAR(chisq_upper(2.0, 2), std::exp(-1.0), 1e-16);
  EXPECT_EQ(chisq_upper(1e5, 2), 0.0);
  EXPECT_EQ(chisq_upper(0.0, 3), 1.0);
  double bad = chisq_upper(-1.0, 1);
  EXPECT_TRUE(ismissing(bad));
  EXPECT_EQ(std::bit_cast<uint64_t>(bad), kMissingBits);
}

TEST(ChiSquareQuantile, ValuesAndStarts) {
  double out = 0;
  ASSERT_EQ(chisq_quantile(0.95, 1.0, &out), 0);
  EXPECT_NEAR(out, 3.841458820694124, 1e-14 * 3.84);
  ASSERT_EQ(chisq_quantile(0.05, 2.0, &out), 0);
  EXPECT_NEAR(out, 0.1025865887751011, 1e-15);
  ASSERT_EQ(chisq_quantile(0.0, 4.0, &out), 0);
  EXPECT_EQ(out, 0.0);
  // The Wilson-Hilferty start falls where the density underflows together
  // with P; the search must move right, not left.
  ASSERT_EQ(chisq_quantile(1.022560921660494e-237, 300.0, &out), 0);
  EXPECT_NEAR(out, 3.0, 1e-12);
}

TEST(ChiSquareQuantile, FailuresLeaveThePresetValue) {
  struct Row {
    double p, df;
  } rows[] = {{0.9999999999999, 1.0}, {0.5, 1e14}, {-0.1, 2.0}, {0.5, 0.0}, {0.5, -1.0},
              // accepted, but the quantile underflows
              {1e-300, 1.0}};
  for (const Row& r : rows) {
    double out = kMissing;
    EXPECT_EQ(chisq_quantile(r.p, r.df, &out), 1) << r.p << " " << r.df;
    EXPECT_EQ(std::bit_cast<uint64_t>(out), kMissingBits) << r.p << " " << r.df;
  }
}

TEST(TQuantile, ValuesAndTheNearMedianBranch) {
  double out = 1;
  ASSERT_EQ(t_quantile(0.975, 10.0, &out), 0);
  EXPECT_NEAR(out, 2.2281388519862747, 1e-13);
  ASSERT_EQ(t_quantile(0.025, 10.0, &out), 0);
  EXPECT_NEAR(out, -2.2281388519862747, 1e-13);
  ASSERT_EQ(t_quantile(0.5, 7.0, &out), 0);
  EXPECT_EQ(out, 0.0);
  // Near the median with df >= 1: the series inversion. Cauchy:
  // tan(pi (p - 1/2)), with p - 1/2 as the double 0.5005 gives it.
  ASSERT_EQ(t_quantile(0.5005, 1.0, &out), 0);
  EXPECT_NEAR(out, 0.0015707976187244, 1e-15);
  EXPECT_NEAR(out, std::tan(M_PI * (0.5005 - 0.5)), 1e-18);
  // Just outside the window the incomplete beta gives the same curve.
  double in = 0, outside = 0;
  ASSERT_EQ(t_quantile(0.5 + 0.000999, 3.0, &in), 0);
  ASSERT_EQ(t_quantile(0.5 + 0.001001, 3.0, &outside), 0);
  EXPECT_NEAR((outside - in) / 0.000002, 1.0 / 0.36755259694786135, 1e-4);
  // df below 1 never takes the series, even at the median.
  ASSERT_EQ(t_quantile(0.5, 0.5, &out), 0);
  EXPECT_EQ(out, 0.0);
}

TEST(TQuantile, NearMedianSeriesIsAccurateToTheEdgeOfItsWindow) {
  // mpmath (40 digits), Newton on the distribution function at the double p.
  struct Row {
    double p, df, want;
  } rows[] = {{0.5009, 1.0, 0.0028274409227801783},    {0.4993, 1.0, -0.002199118402570612},
              {0.5009, 2.5, 0.0024875057997207476},    {0.4993, 2.5, -0.001934725629572961},
              {0.5009, 10.0, 0.0023129825000379684},   {0.4993, 10.0, -0.0017989856918441368},
              {0.5009, 1000.0, 0.002256531425872256},  {0.4993, 1000.0, -0.001755079408883862}};
  for (const Row& r : rows) {
    double out = 0;
    ASSERT_EQ(t_quantile(r.p, r.df, &out), 0);
    EXPECT_NEAR(out / r.want, 1.0, 1e-14) << r.p << " " << r.df;
  }
}

TEST(TQuantile, FailuresLeaveThePresetValue) {
  // Callers preset the missing value and do not test the status: a failure
  // after the arguments were accepted must not hand them a 0.
  struct Row {
    double p, df;
  } rows[] = {{0.0, 5.0}, {1.0, 5.0}, {0.3, 0.0}, {-1.0, 5.0},
              // accepted; the incomplete beta refuses the shape 2.5e9
              {0.975, 5e9}};
  for (const Row& r : rows) {
    double out = kMissing;
    EXPECT_EQ(t_quantile(r.p, r.df, &out), 1) << r.p << " " << r.df;
    EXPECT_EQ(std::bit_cast<uint64_t>(out), kMissingBits) << r.p << " " << r.df;
  }
}

TEST(FUpper, EdgesAndFailures) {
  EXPECT_EQ(f_upper(0.0, 3.0, 10.0), 1.0);
  EXPECT_EQ(f_upper(-0.5, 3.0, 10.0), -1.0);
  EXPECT_EQ(f_upper(2.0, 0.0, 10.0), -1.0);
  EXPECT_EQ(f_upper(2.0, 3.0, 0.0), -1.0);
  EXPECT_EQ(f_upper(1e308, 1e10, 10.0), 0.0);
  EXPECT_EQ(f_upper(2.0, 3.0, 5e9), -2.0);
  // F(2, 2): P(F > f) = 1/(1 + f).
  EXPECT_NEAR(f_upper(3.0, 2.0, 2.0), 0.25, 1e-16);
}

TEST(TBetaTail, EdgesAndTheTDistribution) {
  EXPECT_TRUE(ismissing(tbeta_tail(1.0, 1)));
  EXPECT_TRUE(ismissing(tbeta_tail(1.0, 0)));
  EXPECT_TRUE(ismissing(tbeta_tail(1.5e154, 5)));
  for (int32_t v : {2, 5, 50}) EXPECT_EQ(tbeta_tail(0.0, v), 1.0) << v;
  EXPECT_EQ(tbeta_tail(3.0, 9), 0.0);
  EXPECT_EQ(tbeta_tail(-4.0, 9), 0.0);
  // x = t^2/v follows beta(1/2, (v-1)/2) when t^2 (v-1)/(v-x v)... : the
  // two-sided t probability of t2' = (v - 1) x/(1 - x) with v - 1 df.
  EXPECT_NEAR(tbeta_tail(2.0, 10), prob_t2(6.0, 9), 1e-15);
  // A small probability keeps its digits.
  EXPECT_NEAR(tbeta_tail(5.0, 30) / 8.3297939806924787e-13, 1.0, 1e-13);
}

}  // namespace
