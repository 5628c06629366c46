/*
 * Tests the noncentral chi-square through ncchisq_cdf, which stores both tails directly, and
 * ncchisq_run, which takes a record whose mode bits select log tails, log density or a quantile
 * and writes the answers back into that record. The reference tests walk tables of rows, demand
 * status 0 from the record form and bound the error of each row. The others rest on identities,
 * limits, refused input and the agreement of two methods at their switch point.
 */
#include "tarvelix/prob/ncchisq.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/missing.h"
#include "tarvelix/prob/gammaeng.h"
#include "test/prob/prob2_fixture.h"

namespace {
// Zeroes the whole record first, so p and q start at 0. A quantile caller must set p or q itself
// and reads the answer from x.
NcChiRecord rec(int mode, double x, double df, double ncp) {
  NcChiRecord r{};
  r.mode = mode;
  r.x = x;
  r.df = df;
  r.ncp = ncp;
  r.tol = 1e-14;
  return r;
}
}  // namespace

TEST(NcChiSq, PlainSeriesMatchesReference) {
  prob2::Worst w("ncchisq_cdf");
  int served = 0;
  for (const auto& row : prob2::rowsOf("ncx2_cdf")) {
    double P = 0.0, Q = 0.0;
    const int32_t rc = ncchisq_cdf(row.a[0], row.a[1], row.a[2], &P, &Q);
    // The plain series refuses starting terms that underflow (far tails).
    if (rc != 0) continue;
    ++served;
    const double e = prob2::relErr(P, row.value, 1e-4);
    w.add(e, row);
    EXPECT_LE(e, 1e-13) << "x=" << row.a[0] << " df=" << row.a[1] << " ncp=" << row.a[2];
    if (row.a[2] > 0.0) {
      EXPECT_EQ(Q, 1.0 - P);
    }
  }
  // Refused rows are skipped above, so this count keeps the test from passing when hardly any row
  // was compared.
  EXPECT_GE(served, 150);
}

TEST(NcChiSq, LogTailsMatchReference) {
  prob2::Worst wp("ncchisq logP"), wq("ncchisq logQ");
  for (int upper = 0; upper < 2; ++upper) {
    auto rows = prob2::rowsOf(upper ? "ncx2_logq" : "ncx2_logp");
    ASSERT_GE(rows.size(), 200u);
    for (const auto& row : rows) {
      NcChiRecord r = rec(kNcChiLogTails, row.a[0], row.a[1], row.a[2]);
      ASSERT_EQ(ncchisq_run(&r), 0) << row.a[0] << "," << row.a[1] << "," << row.a[2];
      const double got = upper ? r.logQ : r.logP;
      const double e = prob2::relErr(got, row.value, 1e-300);
      (upper ? wq : wp).add(e, row);
      // The Poisson series (ncp <= 500) against the density integral, whose
      // convergence test compares logarithms.
      EXPECT_LE(e, row.a[2] <= 500.0 ? 5e-12 : 1e-8) << (upper ? "logQ" : "logP") << " x=" << row.a[0] << " df=" << row.a[1]
                         << " ncp=" << row.a[2];
    }
  }
}

TEST(NcChiSq, LogDensityMatchesReference) {
  prob2::Worst w("ncchisq logDens");
  auto rows = prob2::rowsOf("ncx2_logpdf");
  ASSERT_GE(rows.size(), 200u);
  for (const auto& row : rows) {
    NcChiRecord r = rec(kNcChiLogDens, row.a[0], row.a[1], row.a[2]);
    ASSERT_EQ(ncchisq_run(&r), 0) << row.a[0] << "," << row.a[1] << "," << row.a[2];
    const double e = prob2::relErr(r.logDens, row.value, 1.0);
    w.add(e, row);
    EXPECT_LE(e, 1e-13) << "x=" << row.a[0] << " df=" << row.a[1] << " ncp=" << row.a[2];
  }
}

TEST(NcChiSq, QuantilesMatchReference) {
  prob2::Worst w("ncchisq quantiles");
  for (int upper = 0; upper < 2; ++upper) {
    auto rows = prob2::rowsOf(upper ? "ncx2_quantile_q" : "ncx2_quantile_p");
    ASSERT_GE(rows.size(), 10u);
    for (const auto& row : rows) {
      NcChiRecord r = rec(upper ? kNcChiUpperQ : kNcChiLowerQ, 0.0, row.a[1], row.a[2]);
      (upper ? r.q : r.p) = row.a[0];
      ASSERT_EQ(ncchisq_run(&r), 0) << row.a[0] << "," << row.a[1] << "," << row.a[2];
      const double e = prob2::relErr(r.x, row.value);
      w.add(e, row);
      EXPECT_LE(e, 1e-7) << (upper ? "q=" : "p=") << row.a[0] << " df=" << row.a[1] << " ncp=" << row.a[2];
    }
  }
}

TEST(NcChiSq, ZeroNoncentralityIsTheCentralChiSquare) {
  NcChiRecord r = rec(kNcChiLogTails | kNcChiLogDens, 7.0, 4.0, 0.0);
  ASSERT_EQ(ncchisq_run(&r), 0);
  GammaIncRecord g{};
  g.mode = kGammaLogTails | kGammaLogDens;
  // A chi-square with 4 degrees of freedom at 7 is a gamma variable of shape 2 at 7 / 2 = 3.5. The
  // tails carry over unchanged, but halving the variable puts a factor 1/2 on the density, hence
  // the log 2 below.
  g.x = 3.5;
  g.a = 2.0;
  g.tol = 1e-14;
  ASSERT_EQ(gammainc_inv(&g), 0);
  EXPECT_EQ(r.logP, g.logP);
  EXPECT_EQ(r.logQ, g.logQ);
  EXPECT_NEAR(r.logDens, g.logDens - std::log(2.0), 1e-15);
}

TEST(NcChiSq, EdgesOfThePlainSeries) {
  // 5.0 is no probability, so an output that was never written cannot pass for a result.
  double P = 5.0, Q = 5.0;
  ASSERT_EQ(ncchisq_cdf(0.0, 3.0, 2.0, &P, &Q), 0);
  EXPECT_EQ(P, 0.0);
  EXPECT_EQ(Q, 1.0);
  EXPECT_EQ(ncchisq_cdf(-1.0, 3.0, 2.0, &P, &Q), 1);
  EXPECT_TRUE(ismissing(P) && ismissing(Q));
  EXPECT_EQ(ncchisq_cdf(1.0, 0.0, 2.0, &P, &Q), 1);
  EXPECT_EQ(ncchisq_cdf(1.0, 3.0, -2.0, &P, &Q), 1);
}

TEST(NcChiSq, BadModesFail) {
  // 17 sets the lowest bit along with 16, so mode 16 must be refused even in company.
  for (int mode : {0, 16, 17}) {
    NcChiRecord r = rec(mode, 3.0, 2.0, 1.0);
    EXPECT_EQ(ncchisq_run(&r), 1) << mode;
  }
}

TEST(NcChiSq, SeriesAndIntegralAgreeAcrossTheSwitch) {
  // ncp = 500 still takes the series, just above it the density integral.
  for (double x : {420.0, 505.0, 640.0}) {
    NcChiRecord a = rec(kNcChiLogTails, x, 6.0, 500.0);
    // Doubles near 500 lie about 1.1e-13 apart, so adding 1e-9 does give a larger ncp, yet it
    // moves the true log tails by less than the tolerance below.
    NcChiRecord b = rec(kNcChiLogTails, x, 6.0, 500.0 + 1e-9);
    ASSERT_EQ(ncchisq_run(&a), 0);
    ASSERT_EQ(ncchisq_run(&b), 0);
    EXPECT_NEAR(a.logP, b.logP, 1e-9 * std::fabs(a.logP)) << x;
    EXPECT_NEAR(a.logQ, b.logQ, 1e-9 * std::fabs(a.logQ)) << x;
  }
}

TEST(NcChiSq, FailedUpperQuantileStoresTheMissingValue) {
  NcChiRecord r = rec(kNcChiUpperQ, 0.0, 1e-9, 2.0);  // df below every evaluation's floor
  r.q = 0.3;
  EXPECT_EQ(ncchisq_run(&r), 1);
  EXPECT_TRUE(ismissing(r.x));
}
