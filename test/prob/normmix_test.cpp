#include "tarvelix/prob/normmix.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/missing.h"
#include "tarvelix/prob/normal.h"
#include "test/prob/prob2_fixture.h"

namespace {

// The reference mixture: weights 3, 5, 2; means -2, 0, 3; sds 0.5, 1, 2.
struct Mix {
  double w[3] = {3, 5, 2};
  double m[3] = {-2, 0, 3};
  double s[3] = {0.5, 1, 2};
  NormMixRecord r{};
  Mix() {
    r.n = 3;
    r.weights = w;
    r.means = m;
    r.sds = s;
  }
};

}  // namespace

TEST(NormMix, ValuesMatchReference) {
  prob2::Worst w("normmix_logcdf");
  const char* names[] = {"normmix_logf", "normmix_logs", "normmix_logpdf"};
  for (int k = 0; k < 3; ++k) {
    auto rows = prob2::rowsOf(names[k]);
    ASSERT_GE(rows.size(), 8u);
    for (const auto& row : rows) {
      Mix mx;
      mx.r.x = row.a[0];
      ASSERT_EQ(normmix_eval(&mx.r), 0);
      const double got = k == 0 ? mx.r.logF : k == 1 ? mx.r.logS : mx.r.logDens;
      // An error d in a log is a relative error d in the probability; the
      // log-sum over components keeps about 1e-16 of it, so a log next to 0
      // is compared absolutely.
      const double e = prob2::relErr(got, row.value, 1.0);
      w.add(e, row);
      EXPECT_LE(e, 1e-13) << names[k] << " x=" << row.a[0];
      EXPECT_LE(mx.r.logF, 0.0);
      EXPECT_LE(mx.r.logS, 0.0);
    }
  }
}

TEST(NormMix, QuantilesMatchReference) {
  prob2::Worst w("normmix_quantile");
  for (int upper = 0; upper < 2; ++upper) {
    auto rows = prob2::rowsOf(upper ? "normmix_quantile_q" : "normmix_quantile_p");
    ASSERT_GE(rows.size(), 3u);
    for (const auto& row : rows) {
      Mix mx;
      mx.r.mode = upper ? kNormMixUpperQ : kNormMixLowerQ;
      (upper ? mx.r.q : mx.r.p) = row.a[0];
      ASSERT_EQ(normmix_eval(&mx.r), 0) << row.a[0];
      const double e = std::fabs(mx.r.x - row.value) / std::fmax(1.0, std::fabs(row.value));
      w.add(e, row);
      // The search stops at 1e-5 on the log scale with a last Newton step.
      EXPECT_LE(e, 1e-9) << (upper ? "q=" : "p=") << row.a[0];
    }
  }
}

TEST(NormMix, SingleComponentIsTheNormal) {
  double w = 2.0, m = 1.5, s = 2.0;
  NormMixRecord r{};
  r.n = 1;
  r.weights = &w;
  r.means = &m;
  r.sds = &s;
  r.x = -4.0;
  ASSERT_EQ(normmix_eval(&r), 0);
  double lo, up, ld;
  ASSERT_EQ(lognorm_cdf((-4.0 - 1.5) / 2.0, &lo, &up, &ld), 0);
  EXPECT_NEAR(r.logF, lo, 1e-13 * std::fabs(lo));
  EXPECT_NEAR(r.logS, up, 1e-15);
  EXPECT_NEAR(r.logDens, ld - std::log(2.0), 1e-14);
  r.mode = kNormMixLowerQ;
  r.p = 0.025;
  ASSERT_EQ(normmix_eval(&r), 0);
  EXPECT_NEAR(r.x, 1.5 + 2.0 * probit(0.025), 1e-7);
}

TEST(NormMix, BadRecordsAndZeroWeights) {
  double w[3] = {1, -1, 1}, m[3] = {0, 1, 2}, s[3] = {1, 1, 1};
  NormMixRecord r{};
  r.n = 3;
  r.weights = w;
  r.means = m;
  r.sds = s;
  EXPECT_EQ(normmix_eval(&r), 4);  // n + i for weight 1
  double w2[3] = {1, 1, 1}, s2[3] = {1, 1, -0.5};
  r = {};
  r.n = 3;
  r.weights = w2;
  r.means = m;
  r.sds = s2;
  EXPECT_EQ(normmix_eval(&r), 8);  // 2n + i for sd 2
  double w3[3] = {0, 0, 0};
  r = {};
  r.n = 3;
  r.weights = w3;
  r.means = m;
  r.sds = s;
  EXPECT_EQ(normmix_eval(&r), 30);  // 10n

  // Weights (3, 1) act as (0.75, 0.25); a zero weight drops a component.
  double w4[3] = {3, 0, 1}, m4[3] = {0, 50, 1}, s4[3] = {1, 1, 1};
  r = {};
  r.n = 3;
  r.weights = w4;
  r.means = m4;
  r.sds = s4;
  r.x = 0.3;
  ASSERT_EQ(normmix_eval(&r), 0);
  EXPECT_DOUBLE_EQ(w4[0], 0.75);
  EXPECT_DOUBLE_EQ(w4[2], 0.25);
  EXPECT_NEAR(r.logF, std::log(0.75 * probnorm(0.3) + 0.25 * probnorm(-0.7)), 1e-14);
}

TEST(NormMix, EmptyRecordFailsForValuesAndQuantiles) {
  for (int mode : {kNormMixValues, kNormMixLowerQ, kNormMixUpperQ}) {
    NormMixRecord r{};
    r.mode = mode;
    r.p = r.q = 0.5;
    r.x = 1.25;
    EXPECT_EQ(normmix_eval(&r), 1) << mode;
    EXPECT_EQ(r.x, 1.25);
  }
}

TEST(NormMix, QuantileSortsComponentsFirst) {
  // Means given in descending order, and a record first used for values:
  // the quantile must still see them ascending.
  prob2::RefRow want{};
  for (const auto& row : prob2::rowsOf("normmix_quantile_p"))
    if (row.a[0] == 0.3) want = row;
  ASSERT_EQ(want.a[0], 0.3);
  double w[3] = {2, 5, 3}, m[3] = {3, 0, -2}, s[3] = {2, 1, 0.5};
  NormMixRecord r{};
  r.n = 3;
  r.weights = w;
  r.means = m;
  r.sds = s;
  r.x = 0.0;
  ASSERT_EQ(normmix_eval(&r), 0);
  r.mode = kNormMixLowerQ;
  r.p = 0.3;
  ASSERT_EQ(normmix_eval(&r), 0);
  EXPECT_NEAR(r.x, want.value, 1e-7);
  EXPECT_TRUE(m[0] <= m[1] && m[1] <= m[2]);
  EXPECT_EQ(s[0], 0.5);  // the sds moved with their means
}

TEST(NormMix, UnknownQuantileModeFails) {
  Mix mx;
  mx.r.mode = 6;
  mx.r.p = mx.r.q = 0.5;
  EXPECT_EQ(normmix_eval(&mx.r), 1);
}
