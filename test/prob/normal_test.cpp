#include "tarvelix/prob/normal.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/missing.h"

namespace {

TEST(NormalProbit, FixedValuesAtTheEndsAndTheMedian) {
  EXPECT_EQ(probit(0.0), -37.64030867301702);
  EXPECT_EQ(probit(1.0), 7.941345326170997);
  EXPECT_EQ(probit(0.5), 0.0);
  EXPECT_EQ(kProbitFail, -37.51776241585513);
}

TEST(NormalProbit, IsOddAboutTheMedian) {
  // q = 2^-k makes 1 - q exact, so both calls see the same tail.
  for (int k : {2, 5, 7, 10, 20, 40, 52}) {
    double q = std::ldexp(1.0, -k);
    EXPECT_EQ(probit(1.0 - q), -probit(q)) << "q = 2^-" << k;
  }
}

TEST(NormalProbit, FarTailRefinementInvertsProbnorm) {
  double x = probit(1e-18);
  EXPECT_NEAR(x, -8.757290348782315, 1e-13);
  EXPECT_NEAR(probnorm(x) / 1e-18, 1.0, 1e-12);
  for (double p : {9.99e-17, 1e-50, 1e-200, 1e-300}) {
    double z = probit(p);
    EXPECT_NEAR(probnorm(z) / p, 1.0, 1e-11) << p;
  }
}

TEST(NormalProbit, TailAndCentralFormsMeetAtOnePercent) {
  double tail = probit(0.01);
  double central = probit(0.0100001);
  EXPECT_NEAR(tail, -2.326347874040841, 1e-14);
  EXPECT_NEAR(central, -2.3263441220136003, 1e-14);
  // Either side of the switch the two forms agree to the last bits.
  EXPECT_NEAR(probit(std::nextafter(0.01, 1.0)), tail, 1e-14);
}

TEST(NormalProbnorm, SaturatesAndIsSymmetric) {
  EXPECT_EQ(probnorm(0.0), 0.5);
  EXPECT_EQ(probnorm(-37.7), 0.0);
  EXPECT_GT(probnorm(-37.5), 0.0);
  EXPECT_EQ(probnorm(40.0), 1.0);
  for (double x : {0.1, 0.5, 0.66, 0.67, 1.96, 3.0, 5.6, 5.7, 8.0})
    EXPECT_NEAR(probnorm(x) + probnorm(-x), 1.0, 2.3e-16) << x;
}

TEST(NormalErf, BranchesJoinAndSaturate) {
  // Small-argument form at 0.46875, middle form just above it.
  double lo = erf_cody(0.46875), hi = erf_cody(0.46876);
  EXPECT_NEAR(lo, 0.49261347321793797, 2e-16);
  EXPECT_NEAR(hi, 0.4926225311068465, 2e-16);
  EXPECT_NEAR(erf_cody(std::nextafter(0.46875, 1.0)), lo, 1e-15);
  // erfc falls by 8 ulps per ulp of the argument at 4.
  EXPECT_NEAR(erfc_cody(std::nextafter(4.0, 5.0)) / erfc_cody(4.0), 1.0, 2e-14);
  EXPECT_EQ(erfc_cody(-30.0), 2.0);
  EXPECT_EQ(erfc_cody(30.0), 0.0);
  EXPECT_EQ(erf_cody(30.0), 1.0);
  EXPECT_EQ(erf_cody(-30.0), -1.0);
  EXPECT_EQ(erf_cody(-0.25), -erf_cody(0.25));
  EXPECT_EQ(erfc_cody(-2.0), 2.0 - erfc_cody(2.0));
}

TEST(NormalLogCdf, CentreAndFarTails) {
  double lo = 1, up = 1, dens = 1;
  ASSERT_EQ(lognorm_cdf(0.0, &lo, &up, &dens), 0);
  EXPECT_NEAR(lo, std::log(0.5), 1e-16);
  EXPECT_NEAR(up, std::log(0.5), 1e-16);
  EXPECT_EQ(dens, -0.9189385332046728);
  ASSERT_EQ(lognorm_cdf(-40.0, &lo, &up, &dens), 0);
  EXPECT_NEAR(lo / -804.6084420137538, 1.0, 1e-14);
  EXPECT_EQ(up, 0.0);
  EXPECT_EQ(dens, -0.5 * 1600.0 - 0.9189385332046728);
  ASSERT_EQ(lognorm_cdf(40.0, &lo, &up, &dens), 0);
  EXPECT_NEAR(up / -804.6084420137538, 1.0, 1e-14);
  EXPECT_EQ(lo, 0.0);
}

TEST(NormalInterval, SeriesAndDifferenceAgreeAcrossTheSwitch) {
  // Reference differences from mpmath (40 digits) at a = b + d rounded.
  struct Row {
    double b, d, want;
  } rows[] = {{-2.0, 0.9999e-4, 5.399096570332794e-06}, {-2.0, 1.0001e-4, 5.400176605636557e-06},
              {0.3, 0.9999e-4, 3.813439564275796e-05},  {0.3, 1.0001e-4, 3.8142023170195765e-05},
              {3.0, 0.9999e-4, 4.430740641846458e-07},  {3.0, 1.0001e-4, 4.4316267456676834e-07}};
  for (const Row& r : rows) {
    double a = r.b + r.d;
    // Below 1e-4 the Taylor series; above it a difference of two tails of
    // up to 0.03, which cancels by a factor of about 1e4.
    double tol = r.d < 1e-4 ? 1e-13 : 1e-11;
    EXPECT_NEAR(normdiff_interval(a, r.b, a - r.b) / r.want, 1.0, tol) << r.b << " " << r.d;
  }
  // Both positive: the difference of upper tails keeps small values.
  EXPECT_NEAR(normdiff_interval(9.0, 8.0, 1.0) / 6.21983198586583e-16, 1.0, 1e-13);
}

}  // namespace
