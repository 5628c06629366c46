// The residual distributions behind the normal scores: the empirical
// tables (tailed and plain), the normal and t records with their guards,
// and the correlation of the scores' cross-products.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "host/missing.h"
#include "tarvelix/estimate/datasets/normal_scores.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/numcheck.h"
#include "test/support/fakehost.h"

namespace {

// A skewed sample with a tie, in no particular order.
std::vector<double> sample() {
  std::vector<double> v;
  // Because 17 and 40 share no factor, (i * 17) % 40 takes each value from 0 to 39 once, so these
  // 40 values are distinct and run from exp(0) - 3 = -2 up to about 19.65.
  for (int i = 0; i < 40; ++i) v.push_back(std::exp(0.08 * ((i * 17) % 40)) - 3);
  // Index 5 gives 85 % 40 = 5, so the value exp(0.4) - 3, about -1.51, appears twice among the 41.
  v.push_back(v[5]);
  return v;
}

TEST(EmpiricalTable, NeedsThreeFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  // NaN, infinity and kMissing do not count towards the three: {1, nan, 2, inf} has four entries
  // but two usable ones and gets 790. The usable values need not differ, so {4, 4, 4} is accepted.
  const struct {
    std::vector<double> values;
    int32_t rc;
  } cases[] = {
      {{1, 2}, 790},
      {{1, 2, 3}, 0},
      {{1, nan, 2, inf}, 790},
      {{1, nan, 2, kMissing, 3}, 0},
      {{4, 4, 4}, 0},
  };
  for (const auto& c : cases)
    for (bool plain : {false, true}) {
      EmpiricalTable t;
      EXPECT_EQ(moderrd_table(c.values, plain, 10, 300, &t), c.rc) << c.values.size() << plain;
    }
}

TEST(EmpiricalTable, TailedFormMeetsItsTailsAtTheEdges) {
  for (double percent : {10.0, 25.0}) {
    SCOPED_TRACE(percent);
    EmpiricalTable t;
    ASSERT_EQ(moderrd_table(sample(), false, percent, 300, &t), 0);
    ErrDist d;
    d.code = kDistGeneral;
    d.table = t;
    // At 10 percent the centre hands over to the tails where the distribution is 0.1 and 0.9, at
    // 25 percent where it is 0.25 and 0.75.
    const double a = percent / 100;
    EXPECT_NEAR(moderrd_cdf(d, t.lowerEdge), a, 1e-12);
    EXPECT_NEAR(moderrd_cdf(d, t.upperEdge), 1 - a, 1e-12);
    // The t tails continue the centre without a jump.
    EXPECT_NEAR(moderrd_cdf(d, t.lowerEdge - 1e-9), a, 1e-6);
    EXPECT_NEAR(moderrd_cdf(d, t.upperEdge + 1e-9), 1 - a, 1e-6);
    EXPECT_NEAR(moderrd_cdf(d, t.median), 0.5, 1e-12);
    EXPECT_LT(t.lowerEdge, t.median);
    EXPECT_LT(t.median, t.upperEdge);
    // Nondecreasing, strictly inside (0, 1) over and beyond the data.
    double last = 0;
    // The data run from about -2 to 19.65, so this grid goes well into both tails as well as
    // through the centre.
    for (double x = -20; x <= 60; x += 0.01) {
      const double p = moderrd_cdf(d, x);
      ASSERT_GE(p, last) << x;
      ASSERT_GT(p, 0) << x;
      ASSERT_LT(p, 1) << x;
      last = p;
    }
    // The kept centre is strictly increasing in x.
    for (size_t k = 1; k < t.x.size(); ++k) EXPECT_LT(t.x[k - 1], t.x[k]) << k;
  }
}

TEST(EmpiricalTable, PlainFormIsTheStepFunctionOfTheRanks) {
  std::vector<double> v = {3.5, -1, 7, 0.25, 2, 10, -4};
  EmpiricalTable t;
  ASSERT_EQ(moderrd_table(v, true, 10, 300, &t), 0);
  ErrDist d;
  d.code = kDistGeneral;
  d.table = t;
  std::sort(v.begin(), v.end());
  const double n = (double)v.size();
  // Rank i, counted from 0, has probability (i + 0.5) / 7: the smallest value, -4, gets 0.5 / 7 or
  // about 0.071, and the largest, 10, gets about 0.929.
  for (size_t i = 0; i < v.size(); ++i) EXPECT_DOUBLE_EQ(moderrd_cdf(d, v[i]), (i + 0.5) / n) << v[i];
  // Without tails the function is exactly 0 below the data and exactly 1 above them, where the
  // tailed form must stay strictly between.
  EXPECT_EQ(moderrd_cdf(d, -100), 0);
  EXPECT_EQ(moderrd_cdf(d, 100), 1);
  EXPECT_TRUE(notfinite(moderrd_cdf(d, kMissing)));
}

TEST(ResidualDistributions, NormalAndTRecords) {
  FakeHost host;
  // The symbol records point at these locals, so assigning to them further down changes the
  // parameters of both distributions without rebuilding any record.
  double sigma = 2, df = 6, variance = 4;
  SymbolRecord s{}, f{}, h{};
  s.name = "S";
  s.nameLen = 1;
  s.value = &sigma;
  f.name = "NU";
  f.nameLen = 2;
  f.value = &df;
  h.name = "H.Y";
  h.nameLen = 3;
  h.value = &variance;
  ErrDist normal;
  normal.code = kDistNormal;
  normal.scale = &s;
  ErrDist t;
  t.code = kDistT;
  t.df = &f;
  // The t scale is read as a variance and the normal scale as a standard deviation. With variance
  // 4 and sigma 2 both divide x by 2, which is why the expected values below use x / 2.
  t.scale = &h;
  ErrDist none;
  none.code = kErrDistNoScale;
  // t with 6 df in closed form: 1/2 + sin(a)/2 (1 + cos^2/2 + 3 cos^4/8).
  auto t6 = [](double x) {
    const double a = std::atan(x / std::sqrt(6.0)), c2 = std::cos(a) * std::cos(a);
    return 0.5 + 0.5 * std::sin(a) * (1 + c2 / 2 + 3 * c2 * c2 / 8);
  };
  for (double x : {-5.0, -1.3, 0.0, 0.7, 3.1}) {
    EXPECT_NEAR(moderrd_cdf(normal, x), 0.5 * std::erfc(-x / 2 / std::sqrt(2.0)), 1e-14) << x;
    EXPECT_NEAR(moderrd_cdf(t, x), t6(x / 2), 1e-10) << x;
    // With this code the argument itself comes back, even where it is no probability, such as -5.
    EXPECT_EQ(moderrd_cdf(none, x), x);
  }
  EXPECT_TRUE(notfinite(moderrd_cdf(normal, kMissing)));
  EXPECT_TRUE(notfinite(moderrd_cdf(t, std::numeric_limits<double>::infinity())));
  // Data already standardised (the unit-scale flag) drop the t scale as
  // they drop the normal's.
  t.unitScale = normal.unitScale = 1;
  for (double x : {-1.3, 0.7}) {
    EXPECT_NEAR(moderrd_cdf(t, x), t6(x), 1e-10) << x;
    EXPECT_NEAR(moderrd_cdf(normal, x), 0.5 * std::erfc(-x / std::sqrt(2.0)), 1e-14) << x;
  }
  t.unitScale = normal.unitScale = 0;
  // Unusable parameters give no value (never a made-up probability), with
  // an ERROR for the first ten calls and one closing note.
  const struct {
    double sigma, df, variance;
    ErrDist* d;
    int number;
  } bad[] = {{0, 6, 4, &normal, 792}, {-1, 6, 4, &normal, 792}, {2, 0, 4, &t, 791}, {2, kMissing, 4, &t, 791},
             {2, 6, -4, &t, 792}};
  // The first two cases spoil sigma, the next two the degrees of freedom and the last the
  // variance. A bad scale reports 792 for either distribution, bad degrees of freedom report 791.
  for (const auto& c : bad) {
    sigma = c.sigma;
    df = c.df;
    variance = c.variance;
    // The message quota is counted in the record, and several cases share one record, so it is
    // reset here to give each case its own ten errors.
    c.d->warnings = 0;
    host.messages.clear();
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(notfinite(moderrd_cdf(*c.d, 1.0)));
    if (c.number == 791) {
      // The quantile draws on the same quota as the distribution function: it is called after the
      // twelve calls have used it up, and the count of 791 below must still be ten.
      EXPECT_TRUE(notfinite(moderrd_tquantile(0.9, &t)));
    }
    const auto count = [&](int n) {
      return std::count_if(host.messages.begin(), host.messages.end(), [&](const RecordedMessage& m) { return m.number == n; });
    };
    EXPECT_EQ(count(c.number), 10) << c.number;
    for (const RecordedMessage& m : host.messages)
      if (m.number == c.number) {
        EXPECT_EQ(m.severity, MsgSeverity::Error) << c.number;
      }
    EXPECT_EQ(count(30), 1);
  }
}

TEST(ResidualDistributions, ScoreCrossProductsBecomeCorrelations) {
  const double m = kMissing;
  const struct {
    const char* what;
    std::vector<double> in, want;  // 2 x 2 or 3 x 3, by rows
  } cases[] = {
      {"positive", {4, 2, 2, 9}, {1, 2.0 / 6, 2.0 / 6, 1}},
      {"zero variance", {4, 0, 0, 0}, {1, 0, 0, 0}},
      {"negative diagonal", {-1, 0.5, 0.5, 4}, {0, 0, 0, 1}},
      {"three, middle zero", {1, 0, 0.5, 0, 0, 0, 0.5, 0, 4}, {1, 0, 0.25, 0, 0, 0, 0.25, 0, 1}},
      {"missing", {m, 1, 1, 4}, {m, m, m, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> v = c.in;
    const int32_t q = c.in.size() == 4 ? 2 : 3;
    // The matrix is converted in place, each entry divided by the root of its two diagonals: 2 /
    // sqrt(4 * 9) = 2 / 6. A zero or negative diagonal sets its whole row and column to 0, its own
    // entry included, while a missing one makes them missing and leaves the other diagonal at 1.
    zeltest_scorecorrelation(v.data(), q);
    for (size_t k = 0; k < v.size(); ++k) {
      // A missing value cannot be compared by distance, so it is tested for being missing instead.
      if (notfinite(c.want[k])) EXPECT_TRUE(notfinite(v[k])) << k;
      else EXPECT_NEAR(v[k], c.want[k], 1e-15) << k;
    }
  }
}

}  // namespace
