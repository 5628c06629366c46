/*
 * Tests nct_record_eval, which works on one record: mode bits choose log tails, log density or a
 * quantile, and the answers go back into the same record. Reference tables cover each of these,
 * with nct_logpdf called directly for the density. Further tests tie the results to each other by
 * reflection, by tails that sum to one and by the slope of the distribution function. The rest pin
 * down what is refused and what the record holds afterwards.
 */
#include "tarvelix/prob/nctrec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "tarvelix/prob/normal.h"
#include "test/prob/prob2_fixture.h"

namespace {
// Zeroing leaves allowSmallDf at 0, so small degrees of freedom are refused unless a test sets it
// afterwards.
NctRecord rec(int mode, double x, double nu, double delta) {
  NctRecord r{};
  r.mode = mode;
  r.x = x;
  r.df = nu;
  r.delta = delta;
  r.tol = 1e-14;
  return r;
}
}  // namespace

TEST(NctRecord, LogTailsMatchReference) {
  prob2::Worst wp("nct_logcdf logP"), wq("nct_logcdf logQ");
  for (int upper = 0; upper < 2; ++upper) {
    auto rows = prob2::rowsOf(upper ? "nct_logq" : "nct_logp");
    ASSERT_GE(rows.size(), 200u);
    for (const auto& row : rows) {
      NctRecord r = rec(kNctLogTails, row.a[0], row.a[1], row.a[2]);
      ASSERT_EQ(nct_record_eval(&r), 0) << row.a[0] << "," << row.a[1] << "," << row.a[2];
      const double got = upper ? r.logQ : r.logP;
      const double e = prob2::relErr(got, row.value, 1e-300);
      (upper ? wq : wp).add(e, row);
      EXPECT_LE(e, 1e-12) << (upper ? "logQ" : "logP") << " x=" << row.a[0] << " nu=" << row.a[1]
                         << " delta=" << row.a[2];
    }
  }
}

TEST(NctRecord, LogDensityMatchesReference) {
  prob2::Worst w("nct_logpdf");
  auto rows = prob2::rowsOf("nct_logpdf");
  ASSERT_GE(rows.size(), 100u);
  for (const auto& row : rows) {
    double v = 0.0;
    ASSERT_EQ(nct_logpdf(row.a[0], row.a[1], row.a[2], &v), 0) << row.a[0] << "," << row.a[1] << "," << row.a[2];
    const double e = prob2::relErr(v, row.value, 1.0);
    w.add(e, row);
    // With x delta < 0 the series alternates and cancels; it is taken up to
    // a sum of 1e-8 of its reference term.
    EXPECT_LE(e, 5e-11) << "x=" << row.a[0] << " nu=" << row.a[1] << " delta=" << row.a[2];
  }
}

TEST(NctRecord, ModeThreeGivesTailsAndDensity) {
  NctRecord r = rec(kNctLogTails | kNctLogDens, 1.5, 8.0, 0.7);
  ASSERT_EQ(nct_record_eval(&r), 0);
  double d = 0.0;
  ASSERT_EQ(nct_logpdf(1.5, 8.0, 0.7, &d), 0);
  EXPECT_EQ(r.logDens, d);
  EXPECT_NEAR(std::exp(r.logP) + std::exp(r.logQ), 1.0, 1e-14);
  // The request bits must survive the call, so a record can be evaluated again as it stands.
  EXPECT_EQ(r.mode, kNctLogTails | kNctLogDens);
}

TEST(NctRecord, TailsAtZeroAndReflection) {
  NctRecord r = rec(kNctLogTails, 0.0, 6.0, 1.2);
  ASSERT_EQ(nct_record_eval(&r), 0);
  // At x = 0 the event is that a normal variable with mean delta is negative, so P is Phi(-delta)
  // whatever the degrees of freedom.
  EXPECT_NEAR(r.logP, std::log(probnorm(-1.2)), 1e-14);
  EXPECT_NEAR(r.logQ, std::log(probnorm(1.2)), 1e-14);

  NctRecord m = rec(kNctLogTails, -2.0, 6.0, -1.2);
  NctRecord p = rec(kNctLogTails, 2.0, 6.0, 1.2);
  ASSERT_EQ(nct_record_eval(&m), 0);
  ASSERT_EQ(nct_record_eval(&p), 0);
  EXPECT_EQ(m.x, -2.0);
  EXPECT_EQ(m.delta, -1.2);
  // Negating both x and delta mirrors the distribution and swaps its tails. The match is exact,
  // not merely close, and x and delta must still hold the caller's signs.
  EXPECT_EQ(m.logP, p.logQ);
  EXPECT_EQ(m.logQ, p.logP);
}

TEST(NctRecord, QuantilesOfBothTails) {
  prob2::Worst w("nct_record quantiles");
  auto rows = prob2::rowsOf("nct_quantile");
  ASSERT_GE(rows.size(), 20u);
  for (const auto& row : rows) {
    NctRecord lo = rec(kNctLowerQ, 0.0, row.a[1], row.a[2]);
    lo.p = row.a[0];
    ASSERT_EQ(nct_record_eval(&lo), 0) << "p=" << row.a[0] << " nu=" << row.a[1] << " delta=" << row.a[2];
    double e = std::fabs(lo.x - row.value) / std::fmax(1.0, std::fabs(row.value));
    w.add(e, row);
    EXPECT_LE(e, 1e-7) << "p=" << row.a[0] << " nu=" << row.a[1] << " delta=" << row.a[2];

    // Mode 12 serves bit 8 only: the quantile of the upper tail q = 1 - p.
    NctRecord up = rec(kNctLowerQ | kNctUpperQ, 0.0, row.a[1], row.a[2]);
    up.q = 1.0 - row.a[0];
    // A decoy: if p were read in this mode, the answer would be the quantile at 0.123 and miss the
    // reference.
    up.p = 0.123;
    ASSERT_EQ(nct_record_eval(&up), 0) << "q=" << up.q << " nu=" << row.a[1] << " delta=" << row.a[2];
    e = std::fabs(up.x - row.value) / std::fmax(1.0, std::fabs(row.value));
    w.add(e, row);
    EXPECT_LE(e, 1e-6) << "q=" << up.q << " nu=" << row.a[1] << " delta=" << row.a[2];
  }
}

TEST(NctRecord, BadModesAndProbabilityLimits) {
  // -1 has every bit set, the valid ones included, and must still be refused. A refused mode
  // leaves the record unchanged byte for byte.
  for (int mode : {0, 16, -1}) {
    NctRecord r = rec(mode, 1.0, 5.0, 1.0);
    NctRecord before = r;
    EXPECT_EQ(nct_record_eval(&r), 1);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0);
  }
  NctRecord r = rec(kNctLowerQ, 0.0, 12.0, 1.0);
  // The upper limit for p lies between the two values tried: this one leaves 1 - p at about
  // 1.054e-8 and is accepted, while 0.99999999 leaves 1e-8 and fails.
  r.p = 0.9999999894632878;
  EXPECT_EQ(nct_record_eval(&r), 0);
  r = rec(kNctLowerQ, 0.0, 12.0, 1.0);
  r.p = 0.99999999;
  EXPECT_EQ(nct_record_eval(&r), 1);
}

TEST(NctRecord, SmallDfNeedsThePermission) {
  NctRecord r = rec(kNctLogTails, 1.0, 0.3, 1.0);
  EXPECT_EQ(nct_record_eval(&r), 1);
  // Built afresh, so nothing the failed call may have stored reaches the second attempt.
  r = rec(kNctLogTails, 1.0, 0.3, 1.0);
  r.allowSmallDf = 1;
  EXPECT_EQ(nct_record_eval(&r), 0);
  EXPECT_LT(r.logP, 0.0);
  EXPECT_LT(r.logQ, 0.0);
}

TEST(NctRecord, FailedUpperQuantileStoresTheMissingValue) {
  NctRecord r = rec(kNctUpperQ, 0.0, 0.3, 2.0);  // tails refused for this df
  r.q = 0.2;
  EXPECT_EQ(nct_record_eval(&r), 1);
  EXPECT_TRUE(ismissing(r.x));
}

TEST(NctRecord, DensityIsTheSlopeOfTheDistributionFunction) {
  // delta 1 takes the series, delta 2 the integral.
  for (double d : {1.0, 2.0}) {
    for (double x : {-0.8, 0.6, 2.5}) {
      // The central difference errs by a term of order h squared, here 1e-8 times a factor from
      // the curvature of the density, which fits the 1e-7 bound. A much smaller h would lose
      // digits when the two nearly equal values are subtracted.
      const double h = 1e-4;
      double fp = 0.0, fm = 0.0, ld = 0.0;
      NctRecord a = rec(kNctLogTails, x + h, 9.0, d), b = rec(kNctLogTails, x - h, 9.0, d);
      ASSERT_EQ(nct_record_eval(&a), 0);
      ASSERT_EQ(nct_record_eval(&b), 0);
      fp = std::exp(a.logP);
      fm = std::exp(b.logP);
      ASSERT_EQ(nct_logpdf(x, 9.0, d, &ld), 0);
      EXPECT_NEAR((fp - fm) / (2 * h), std::exp(ld), 1e-7 * std::exp(ld)) << "x=" << x << " delta=" << d;
    }
  }
}
