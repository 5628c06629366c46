// The Wald statistic of a set of restrictions against direct formulas:
// g' (R V R')^-1 g written out for one and two restrictions, the rank
// taken as df, and the cases that give no statistic.
#include "tarvelix/estimate/inference/wald.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "host/program.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/prob/tdist.h"
#include "test/support/fakehost.h"

namespace {

// A positive definite covariance over three parameters, packed.
std::vector<double> cov3() {
  const double full[3][3] = {{2.0, 0.3, -0.4}, {0.3, 1.5, 0.2}, {-0.4, 0.2, 0.9}};
  std::vector<double> v(6);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) v[(size_t)packed_index(i, j)] = full[i][j];
  return v;
}

double quad(const std::vector<double>& V, const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s += a[(size_t)i] * V[(size_t)packed_index(std::max(i, j), std::min(i, j))] * b[(size_t)j];
  return s;
}

WaldRow row(double g, const std::vector<double>& r) {
  WaldRow w{g, {}};
  for (int j = 0; j < 3; ++j)
    if (r[(size_t)j] != 0) w.derivs.push_back({r[(size_t)j], j});
  return w;
}

TEST(WaldStatistic, MatchesTheQuadraticFormForOneAndTwoRestrictions) {
  FakeHost host;
  HostPool* pool = host.newPool();
  const std::vector<double> V = cov3();
  const std::vector<double> r1{1.0, -2.0, 0.0}, r2{0.0, 0.5, 3.0};
  const double g1 = 0.7, g2 = -1.1;
  // One restriction: g^2 / r'Vr.
  WaldResult one = hyptest_wald({row(g1, r1)}, V.data(), nullptr, 3, pool);
  ASSERT_EQ(one.rc, 0);
  const double w1 = g1 * g1 / quad(V, r1, r1);
  EXPECT_NEAR(one.stat, w1, 1e-13 * w1);
  EXPECT_EQ(one.df, 1);
  EXPECT_NEAR(one.prob, chisq_upper(w1, 1), 1e-13);
  // Two: the 2x2 inverse written out.
  const double a = quad(V, r1, r1), b = quad(V, r1, r2), d = quad(V, r2, r2), det = a * d - b * b;
  const double w2 = (d * g1 * g1 - 2 * b * g1 * g2 + a * g2 * g2) / det;
  WaldResult two = hyptest_wald({row(g1, r1), row(g2, r2)}, V.data(), nullptr, 3, pool);
  ASSERT_EQ(two.rc, 0);
  EXPECT_NEAR(two.stat, w2, 1e-12 * w2);
  EXPECT_EQ(two.df, 2);
  EXPECT_NEAR(two.prob, chisq_upper(w2, 2), 1e-12);
  // The same restriction twice: rank 1 and the statistic of one.
  WaldResult dup = hyptest_wald({row(g1, r1), row(g1, r1)}, V.data(), nullptr, 3, pool);
  ASSERT_EQ(dup.rc, 0);
  EXPECT_EQ(dup.df, 1);
  EXPECT_NEAR(dup.stat, w1, 1e-10 * w1);
}

TEST(WaldStatistic, EdgeCases) {
  FakeHost host;
  HostPool* pool = host.newPool();
  const std::vector<double> V = cov3();
  const std::vector<double> r1{1.0, -2.0, 0.0}, r2{0.0, 0.5, 3.0};
  struct Case {
    const char* what;
    std::vector<WaldRow> rows;
    bool dropped;  // the second parameter was not estimated
    int rc;
    double stat, prob, df;  // checked when rc is 0
  } cases[] = {
      {"satisfied restrictions", {row(0.0, r1), row(0.0, r2)}, false, 0, 0.0, 1.0, 2.0},
      {"zero derivatives, nonzero value", {row(0.5, {0, 0, 0})}, false, 0, 0.0, 0.0, 0.0},
      {"zero derivatives and value: nothing swept", {WaldRow{0.0, {{0.0, 0}}}}, false, 1, 0, 0, 0},
      {"a parameter not estimated", {row(0.5, r1)}, true, 1, 0, 0, 0},
      {"a derivative not finite", {WaldRow{0.5, {{NAN, 0}}}}, false, 1, 0, 0, 0},
      {"a value not finite", {row(INFINITY, r1)}, false, 1, 0, 0, 0},
  };
  const char notEstimated[3] = {'1', '0', '1'};
  for (Case& c : cases) {
    const char* st = c.dropped ? notEstimated : nullptr;
    const WaldResult w = hyptest_wald(c.rows, V.data(), st, 3, pool);
    EXPECT_EQ(w.rc, c.rc) << c.what;
    if (c.rc != 0 || w.rc != 0) continue;
    EXPECT_EQ(w.stat, c.stat) << c.what;
    EXPECT_EQ(w.prob, c.prob) << c.what;
    EXPECT_EQ(w.df, c.df) << c.what;
  }
}

}  // namespace

namespace {

// The likelihood-ratio and score statistics from the objectives of a
// restricted fit, against the formulas written out.
TEST(RefitStatistics, LikelihoodRatioAndScoreFromTheObjectives) {
  TestMethod ols;
  ols.lsScaled = true;
  ols.np = 2;
  ols.floor = 1e-12;
  TestMethod sur = ols;
  sur.lsScaled = false;
  TestMethod fiml = sur;
  fiml.likelihood = true;
  auto fit = [](int32_t rc, double u, double r, int32_t nobs, int32_t df, double score) {
    RestrictedFit f;
    f.rc = rc;
    f.uObjective = u;
    f.rObjective = r;
    f.nobs = nobs;
    f.df = df;
    f.score = score;
    return f;
  };
  struct Case {
    const char* what;
    RestrictedFit r;
    const TestMethod* m;
    double lr, lm;  // -99: not valid
  } cases[] = {
      // SSE 3.6 and 4.5 over 5 observations, 2 parameters; s' A^- s 0.9 / 0.9.
      {"scaled", fit(0, 0.72, 0.9, 5, 1, 0.9), &ols, (4.5 - 3.6) * 3 / 3.6, 0.9 / 0.9},
      {"unscaled", fit(0, 0.72, 0.9, 5, 1, 0.9), &sur, 2 * (2.25 - 1.8), 0.9},
      {"below", fit(0, 0.72, 0.72 - 1e-15, 5, 1, 0), &ols, 0, 0},
      {"failed", fit(3, 0.72, 0.9, 5, 1, 0.9), &ols, -99, -99},
      {"other observations", fit(-4, 0.72, 0.9, 5, 1, 0.9), &ols, -99, -99},
      {"perfect fit", fit(0, 1e-20, 1e-19, 5, 1, 1e-21), &ols, -99, -99},
      {"too large", fit(0, 0.72, 2e154, 5, 1, 0.9), &sur, -99, 0.9},
      // A negative log likelihood: LR = 2 (f_R - f_U), n the observations,
      // no floor.
      {"likelihood", fit(0, 1e-20, 3e-20, 5, 1, 0.9), &fiml, 2 * 5 * 2e-20, 0.9},
  };
  for (const Case& c : cases) {
    const ChiResult lr = hyptest_lr(c.r, *c.m), lm = hyptest_lm(c.r, *c.m);
    EXPECT_EQ(lr.df, c.r.df) << c.what;
    EXPECT_EQ(lm.df, c.r.df) << c.what;
    const std::pair<ChiResult, double> both[] = {{lr, c.lr}, {lm, c.lm}};
    for (const auto& [got, want] : both) {
      if (want == -99) {
        EXPECT_EQ(got.stat, -99.0) << c.what;
        EXPECT_TRUE(std::isnan(got.prob)) << c.what;
      } else if (want == 0) {
        EXPECT_EQ(got.stat, 0.0) << c.what;
        EXPECT_EQ(got.prob, 1.0) << c.what;
      } else {
        EXPECT_NEAR(got.stat, want, 1e-12 * want) << c.what;
        EXPECT_EQ(got.prob, chisq_upper(got.stat, (int32_t)c.r.df)) << c.what;
      }
    }
  }
  // No restriction in force: a statistic without a p-value.
  const ChiResult none = hyptest_lr(fit(0, 0.72, 0.9, 5, 0, 0.9), ols);
  EXPECT_GT(none.stat, 0);
  EXPECT_TRUE(std::isnan(none.prob));
}

TEST(RefitStatistics, SecondStageParametersAreRefused) {
  SymbolRecord a{}, b{}, h{};
  SymbolRecord* all[] = {&a, &b, &h};
  SymbolRecord* second[] = {&h};
  SymbolList parms{}, stage{};
  parms.items = all;
  parms.count = 3;
  stage.items = second;
  stage.count = 1;
  int32_t involved[3];
  RestrDerivBlock block{};
  block.parmCount = involved;
  HypStmtRecord rec{};
  rec.block = &block;
  TestMethod m;
  m.parms = &parms;
  m.secondStage = &stage;
  struct Case {
    std::array<int32_t, 3> counts;
    bool refused;
  } cases[] = {{{1, 0, 0}, false}, {{1, 1, 0}, false}, {{0, 0, 1}, true}, {{2, 0, 1}, true}};
  for (const Case& c : cases) {
    std::copy(c.counts.begin(), c.counts.end(), involved);
    EXPECT_EQ(hyptest_secondstage(&rec, m), c.refused) << c.counts[0] << c.counts[1] << c.counts[2];
    TestMethod alone = m;
    alone.secondStage = nullptr;
    EXPECT_FALSE(hyptest_secondstage(&rec, alone));
  }
}

}  // namespace

// A TEST row is in force when the fit's constraint rows already hold it:
// its value is zero and its derivatives lie in their span (a multiple, a
// combination); a row off their span, or in it but not holding at the
// estimates, is not.
TEST(TestRowsInForce, RowsTheConstraintsHoldAreFound) {
  const std::vector<std::vector<double>> force = {{0, 0, 1}, {1, -1, 0}};
  const struct {
    const char* name;
    WaldRow row;
    char inForce;
  } cases[] = {
      {"repeats a held row", row(0, {0, 0, 1}), 1},
      {"a multiple of one", row(0, {0, 0, -2}), 1},
      {"a combination of both", row(0, {2, -2, 3}), 1},
      {"off their span", row(0, {1, 1, 0}), 0},
      {"in the span but not holding", row(0.25, {0, 0, 1}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hyptest_inforce({c.row}, force, 3)[0], c.inForce);
  }
  EXPECT_EQ(hyptest_inforce({row(0, {0, 0, 1})}, {}, 3)[0], 0);
  EXPECT_EQ(hyptest_rank({{1, 0, 0}, {2, 0, 0}, {0, 1, 1}}), 2);
}
