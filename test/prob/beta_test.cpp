/*
 * Checks the incomplete beta integral, its log density and its quantiles against closed forms,
 * symmetry and one another. The plain functions return a status and write through pointers, while
 * the record engine keeps arguments, mode, search settings and results in one BetaIncRecord.
 * Records start zeroed because zero is itself a usable mode and because fields a mode does not
 * compute keep their old contents. Quantiles are often verified by putting the found x back
 * through betainc.
 */
#include "tarvelix/prob/beta.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/missing.h"
#include "tarvelix/prob/gamma.h"

namespace {

TEST(BetaInc, ArcsineAndSmallCases) {
  double I = 0, d = 0;
  // With both shapes 0.5 the density is 1 / (pi * sqrt(x(1 - x))), which is 2 / pi at the
  // midpoint, and symmetry puts half the mass on each side.
  ASSERT_EQ(betainc(0.5, 0.5, 0.5, &I, &d), 0);
  EXPECT_NEAR(I, 0.5, 1e-15);
  EXPECT_NEAR(d, 2.0 / M_PI, 1e-15);
  ASSERT_EQ(betainc(0.3, 2.0, 3.0, &I, &d), 0);
  EXPECT_NEAR(I, 0.3483, 1e-15);  // 1 - 0.7^4 - 4 (0.3)(0.7)^3
  // 1 / B(2, 3) = 12, so the density is 12 x (1 - x)^2.
  EXPECT_NEAR(d, 12.0 * 0.3 * 0.49, 1e-14);
}

TEST(BetaInc, EndsAndBadArguments) {
  // The value 5 is no valid result here, so it shows that the outputs are really written.
  double I = 5, d = 5;
  ASSERT_EQ(betainc(0.0, 2.0, 3.0, &I, &d), 0);
  EXPECT_EQ(I, 0.0);
  EXPECT_EQ(d, 0.0);
  ASSERT_EQ(betainc(1.0, 2.0, 3.0, &I, &d), 0);
  EXPECT_EQ(I, 1.0);
  EXPECT_EQ(d, 0.0);
  // An x outside [0, 1] or a shape that is not positive gives status -1 and overwrites both
  // outputs, unlike status 1 below, which leaves them alone.
  for (auto [x, a, b] : {std::tuple{1.5, 2.0, 3.0}, std::tuple{-0.1, 2.0, 3.0}, std::tuple{0.5, 0.0, 3.0},
                         std::tuple{0.5, 2.0, -1.0}}) {
    I = 5;
    d = 5;
    EXPECT_EQ(betainc(x, a, b, &I, &d), -1);
    EXPECT_EQ(I, -1.0);
    EXPECT_EQ(d, 0.0);
  }
  // Shapes beyond the 32-bit range: status 1, outputs as they were.
  I = 5;
  d = 6;
  EXPECT_EQ(betainc(0.5, 3e9, 2.0, &I, &d), 1);
  EXPECT_EQ(betainc(0.5, 2.0, 3e9, &I, &d), 1);
  EXPECT_EQ(I, 5.0);
  EXPECT_EQ(d, 6.0);
}

TEST(BetaInc, ExchangedOrientationAndShift) {
  double I, d;
  // Far right: computed as 1 - I_(0.001)(0.5, 2).
  ASSERT_EQ(betainc(0.999, 2.0, 0.5, &I, &d), 0);
  // For y = 0.001 the complement has the closed form sqrt(y) * (3 - y) / 2 = 0.047418, which
  // leaves 0.952582.
  EXPECT_NEAR(I, 0.95258164648577525, 1e-14);
  // First shape below 1: the fraction runs with 1.3.
  ASSERT_EQ(betainc(0.1, 0.3, 7.0, &I, &d), 0);
  EXPECT_NEAR(I, 0.86719636466840779, 1e-14);
  // The symmetry I_x(a, b) = 1 - I_(1-x)(b, a) across the exchange.
  double J;
  ASSERT_EQ(betainc(0.25, 3.0, 1.5, &I, &d), 0);
  ASSERT_EQ(betainc(0.75, 1.5, 3.0, &J, &d), 0);
  // The bound is tighter than the step above 1 (2.2e-16), so the sum may be 1 or the double just
  // below it, and nothing else.
  EXPECT_NEAR(I + J, 1.0, 2e-16);
}

TEST(BetaInc, LargeShapes) {
  double I, d;
  // Too slow for 399 steps: Paulson's normal approximation.
  ASSERT_EQ(betainc(0.5, 1e6, 1e6, &I, &d), 0);
  // Equal shapes make the distribution symmetric about 0.5, so the exact answer is 0.5 at any
  // size.
  EXPECT_NEAR(I, 0.5, 1e-12);
  // Settles within 399 steps.
  ASSERT_EQ(betainc(0.5, 6000.0, 6000.0, &I, &d), 0);
  EXPECT_NEAR(I, 0.5, 1e-11);
  // Log density below the underflow bound: the tail by the side of the mean.
  ASSERT_EQ(betainc(0.01, 500.0, 500.0, &I, &d), 0);
  // The log density is about -1608 here and its exponential underflows to 0. The mean is 0.5, so x
  // = 0.01 gets 0 and x = 0.99 gets 1.
  EXPECT_EQ(I, 0.0);
  EXPECT_EQ(d, 0.0);
  ASSERT_EQ(betainc(0.99, 500.0, 500.0, &I, &d), 0);
  EXPECT_EQ(I, 1.0);
}

TEST(BetaLogPdf, Ends) {
  double out = 7;
  // At shapes (1, 3) the density 3 (1 - x)^2 is finite at 0. At (2, 3) it is 0 there, its log does
  // not exist, and a missing value is returned with status 0.
  ASSERT_EQ(beta_logpdf(0.0, 1.0, 3.0, &out), 0);
  EXPECT_EQ(out, std::log(3.0));
  ASSERT_EQ(beta_logpdf(0.0, 2.0, 3.0, &out), 0);
  EXPECT_TRUE(ismissing(out));
  ASSERT_EQ(beta_logpdf(1.0, 3.0, 1.0, &out), 0);
  EXPECT_EQ(out, std::log(3.0));
  out = 7;
  EXPECT_EQ(beta_logpdf(1.1, 3.0, 1.0, &out), 1);
  EXPECT_EQ(beta_logpdf(0.5, 0.0, 1.0, &out), 1);
  EXPECT_EQ(out, 7.0);
}

TEST(BetaIncRecordEngine, ModeZeroGivesBothLogTails) {
  BetaIncRecord r{};
  r.x = 0.3;
  r.a = 2.0;
  r.b = 3.0;
  // The zeroed record leaves mode at 0, which is treated as the log-tails mode and written back as
  // such.
  ASSERT_EQ(betainc_inv(&r), 0);
  EXPECT_EQ(r.mode, kBetaLogTails);
  EXPECT_NEAR(r.logP, std::log(0.3483), 1e-14);
  EXPECT_NEAR(r.logQ, std::log(0.6517), 1e-14);
  EXPECT_NEAR(r.logDens, std::log(12.0 * 0.3 * 0.49), 1e-14);
  // The caller's arguments are put back.
  EXPECT_EQ(r.x, 0.3);
  EXPECT_EQ(r.a, 2.0);
  EXPECT_EQ(r.b, 3.0);
  // Exchanged orientation: the upper tail is the one computed.
  r = BetaIncRecord{};
  r.x = 0.999;
  r.a = 2.0;
  r.b = 0.5;
  ASSERT_EQ(betainc_inv(&r), 0);
  EXPECT_NEAR(r.logQ, std::log1p(-0.95258164648577525), 1e-13);
  EXPECT_EQ(r.x, 0.999);
  EXPECT_EQ(r.a, 2.0);
}

TEST(BetaIncRecordEngine, FarTailsStayInLogs) {
  // I_x(2, 3) at x = 1e-200 is about 6e-400, far below the smallest double.
  BetaIncRecord r{};
  r.mode = kBetaLogTails;
  r.x = 1e-200;
  r.a = 2.0;
  r.b = 3.0;
  ASSERT_EQ(betainc_log(&r), 0);
  // Close to 0 the integral is about 12 x^2 / 2 = 6 x^2, so its log is log 6 - 400 log 10. The
  // upper tail is 1 to double precision, and its log 0.
  EXPECT_NEAR(r.logP, std::log(6.0) - 400.0 * std::log(10.0), 1e-12);
  EXPECT_EQ(r.logQ, 0.0);
}

TEST(BetaIncRecordEngine, EndsOfTheLogForm) {
  BetaIncRecord r{};
  r.x = 0.0;
  r.a = 1.0;
  r.b = 4.0;
  ASSERT_EQ(betainc_log(&r), 0);
  EXPECT_EQ(r.logDens, std::log(4.0));
  // The log of an empty tail is a large finite negative number, not minus infinity.
  EXPECT_EQ(r.logP, -1.3407807929943e154);
  EXPECT_EQ(r.logQ, 0.0);
  r = BetaIncRecord{};
  r.x = 0.0;
  r.a = 2.0;
  r.b = 4.0;
  // With a = 2 the density at 0 is 0 and has no log, so the log form refuses an x that betainc
  // accepts.
  EXPECT_EQ(betainc_log(&r), 1);
}

TEST(BetaIncRecordEngine, QuantileModes) {
  BetaIncRecord r{};
  r.mode = kBetaLower;
  r.p = 0.975;
  r.a = 2.0;
  r.b = 3.0;
  ASSERT_EQ(betainc_inv(&r), 0);
  EXPECT_NEAR(r.x, 0.8058795503167566, 1e-13);
  EXPECT_EQ(r.halley, 1);
  EXPECT_EQ(r.flip, 1);
  BetaIncRecord u{};
  u.mode = kBetaUpper;
  // The upper mode reads q, the lower mode p. An upper tail of 0.025 is the same point as a lower
  // tail of 0.975, so both searches must give the same x.
  u.q = 0.025;
  u.a = 2.0;
  u.b = 3.0;
  ASSERT_EQ(betainc_inv(&u), 0);
  EXPECT_NEAR(u.x, 0.8058795503167566, 1e-13);
  // A tiny upper tail keeps its digits (the target is q itself).
  u = BetaIncRecord{};
  u.mode = kBetaUpper;
  u.q = 1e-12;
  u.a = 3.0;
  u.b = 4.0;
  ASSERT_EQ(betainc_inv(&u), 0);
  double I, d;
  // The upper tail of (3, 4) at x equals I_(1-x)(4, 3). Computing it this way avoids 1 - P, which
  // would keep only about four digits of 1e-12.
  ASSERT_EQ(betainc(1.0 - u.x, 4.0, 3.0, &I, &d), 0);
  EXPECT_NEAR(I / 1e-12, 1.0, 1e-9);
}

TEST(BetaIncRecordEngine, QuantileEndsAndRefusals) {
  struct Row {
    uint32_t mode;
    double p, q, want;
  } rows[] = {{kBetaLower, 0.0, 0.0, 0.0}, {kBetaLower, 1.0, 0.0, 1.0}, {kBetaUpper, 0.0, 0.0, 1.0},
              {kBetaUpper, 0.0, 1.0, 0.0}};
  for (const Row& row : rows) {
    BetaIncRecord r{};
    r.mode = row.mode;
    r.p = row.p;
    r.q = row.q;
    r.a = 2.0;
    r.b = 3.0;
    ASSERT_EQ(betainc_inv(&r), 0);
    EXPECT_EQ(r.x, row.want);
  }
  BetaIncRecord r{};
  r.mode = kBetaLower;
  r.p = 1.5;
  r.a = 2.0;
  r.b = 3.0;
  EXPECT_EQ(betainc_inv(&r), 1);
  // p is made valid again so that the next refusal can only come from the zero shape.
  r.p = 0.5;
  r.b = 0.0;
  EXPECT_EQ(betainc_inv(&r), 1);
  // A quantile below the lower end of the search: refused, x at that end.
  r = BetaIncRecord{};
  r.mode = kBetaLower;
  // For shapes (1, 2) the integral is 2x - x^2, so the quantile would be about 5e-301, below the
  // search's lower end.
  r.p = 1e-300;
  r.a = 1.0;
  r.b = 2.0;
  EXPECT_EQ(betainc_inv(&r), 1);
  EXPECT_EQ(r.x, 2.225073858507202e-293);
}

TEST(BetaIncRecordEngine, LogDensityOnlyAndBadArgument) {
  BetaIncRecord r{};
  r.mode = kBetaLogDens;
  r.x = 0.3;
  r.a = 2.0;
  r.b = 3.0;
  ASSERT_EQ(betainc_inv(&r), 0);
  EXPECT_NEAR(r.logDens, std::log(12.0 * 0.3 * 0.49), 1e-14);
  // This mode computes no tails; logP still holds the 0 from the cleared record.
  EXPECT_EQ(r.logP, 0.0);
  r.mode = kBetaLogTails;
  r.x = 1.2;
  EXPECT_EQ(betainc_inv(&r), 1);
}

TEST(BetaIncRecordEngine, SearchFindsTheQuantileOnItsOwn) {
  BetaIncRecord r{};
  r.mode = kBetaLower;
  r.p = 0.3;
  r.a = 2.0;
  r.b = 3.0;
  // Called directly, the search needs its log target, starting point and bracket filled in first.
  // The start 0.9 is far from the answer, about 0.27, so the search has to travel.
  r.logTarget = std::log(0.3);
  r.x0 = 0.9;
  r.xLo = 2.225073858507202e-293;
  r.xHi = 0.999999999999889;
  ASSERT_EQ(betainc_inv_search(&r), 0);
  double I, d;
  ASSERT_EQ(betainc(r.x, 2.0, 3.0, &I, &d), 0);
  EXPECT_NEAR(I, 0.3, 1e-6);
  EXPECT_EQ(r.wTol, 1e-7);
  r.a = 1e-13;
  EXPECT_EQ(betainc_inv_search(&r), 1);
}

TEST(BetaIncNewton, EndsMedianAndTheTQuantileCall) {
  double x = 9;
  ASSERT_EQ(betainc_inv_newton(0.0, 2.0, 3.0, &x), 0);
  EXPECT_EQ(x, 0.0);
  ASSERT_EQ(betainc_inv_newton(1.0, 2.0, 3.0, &x), 0);
  EXPECT_EQ(x, 1.0);
  for (double a : {0.5, 2.0, 40.0}) {
    ASSERT_EQ(betainc_inv_newton(0.5, a, a, &x), 0);
    EXPECT_NEAR(x, 0.5, 1e-9) << a;
  }
  ASSERT_EQ(betainc_inv_newton(0.05, 5.0, 0.5, &x), 0);
  // For a t variable with 10 degrees of freedom, x = 10 / (10 + t^2) has shapes 5 and 0.5. Solving
  // for t at probability 0.05 gives the two-sided 5% point, 2.228.
  EXPECT_NEAR(std::sqrt(10.0 * (1.0 - x) / x), 2.2281388519862747, 1e-12);
}

TEST(BetaIncNewton, FailureLeavesTheOutputAlone) {
  // A caller can preset the output to missing and rely on it staying so when the call returns 1.
  double x = kMissing;
  EXPECT_EQ(betainc_inv_newton(0.3, 3e9, 0.5, &x), 1);
  EXPECT_TRUE(ismissing(x));
}

}  // namespace
