// The unit-root regression engine and the kernels of kinds 4, 10 and 18,
// against reference values of independent tools (make_unitroot.py/.R).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "host/distext.h"
#include "host/ext.h"
#include "minihost/ext/dists.h"
#include "tarvelix/difftests/diagtest.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/urtreg.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/prob/dfprob.h"
#include "tarvelix/prob/tdist.h"
#include "test/difftests/diagfixture.h"

namespace {

using diagfix::Host;
using difftests::egPValue;

bool miss(double x) { return ((std::bit_cast<uint64_t>(x) >> 52) & 0x7FF) == 0x7FF; }

const diagfix::UnitRootRef& ur() { return diagfix::unitRootRef(); }

void releaseNothing(const void*) {}

struct ExtHost : Host {
  ExtHost() { fake.setExt(&diagfix::kDistExt); }
};

// Records [1, ..., v] with the given leading columns.
std::vector<double> records(const std::vector<double>& v, int k, bool trend = false) {
  std::vector<double> r;
  for (size_t t = 0; t < v.size(); ++t) {
    if (k >= 1) r.push_back(1.0);
    if (k >= 2) r.push_back(trend ? (double)t + 1 : 0.0);
    r.push_back(v[t]);
  }
  return r;
}

// ------------------------------------------------------------ the engine

struct Engine {
  UrtRegWork w;
  explicit Engine(int maxLag, int detCase = -1, int season = 1, int mode = 1, int nobs = 100,
                  std::vector<int32_t> lags = {0}) : lagList(lags) {
    EXPECT_EQ(testRegState(1, mode, detCase, season, maxLag, (int)lagList.size(), lagList.data(), 0.05, 1, nobs, &w),
              0);
  }
  ~Engine() { testRegState(0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, &w); }
  std::vector<int32_t> lagList;
};

// Accumulates rows (regressors, then dependent) into main with k regressors.
void accumulate(UrtRegSystem* s, int k, const std::vector<std::vector<double>>& rows) {
  urtSetK(s, k);
  std::memset(s->sscp, 0, sizeof(double) * s->packedSize);
  s->nobs = 0;
  for (const auto& r : rows) s->nobs += packed_rank1(r.data(), k + 1, 1.0, s->sscp);
}

TEST(UrtEngine, SweepRanksAliasesAndRefuses) {
  Host h;
  Engine e(3);
  UrtRegSystem* s = &e.w.main;
  // No regressors: rank 0, dfe = nobs.
  accumulate(s, 0, {{1.0}, {2.0}, {4.0}});
  EXPECT_EQ(regSweep(s), 0);
  EXPECT_EQ(s->rank, 0);
  EXPECT_EQ(s->dfe, 3);
  // Two identical columns: the second is aliased, the first keeps the fit.
  std::vector<std::vector<double>> rows;
  for (int t = 0; t < 8; ++t) rows.push_back({1.0, (double)t, (double)t, 3.0 + 2.0 * t + (t % 2 ? 0.5 : -0.5)});
  accumulate(s, 3, rows);
  EXPECT_EQ(regSweep(s), 0);
  EXPECT_EQ(s->rank, 2);
  EXPECT_EQ(s->dfe, 6);
  EXPECT_EQ(s->aliased[0], 0);
  EXPECT_EQ(s->aliased[1], 0);
  EXPECT_NE(s->aliased[2], 0);
  EXPECT_NEAR(s->swept[packed_index(2, 1)], 2.0, 0.1);
  // A zero first column: the first pivot is singular.
  for (auto& r : rows) r[0] = 0.0;
  accumulate(s, 3, rows);
  EXPECT_EQ(regSweep(s), -1);
}

TEST(UrtEngine, StateSizesAndFreesNothingWhenEmpty) {
  Host h;
  UrtRegWork empty{};
  EXPECT_EQ(testRegState(0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, &empty), 0);
  Engine trend(4);
  EXPECT_EQ(trend.w.main.k, 4 + 3);
  EXPECT_EQ(trend.w.detCase, -1);
  Engine seasonal(2, -1, 4);
  EXPECT_EQ(seasonal.w.main.k, 2 + 2);
  EXPECT_EQ(seasonal.w.aux.k, 2);
  Engine pp(5, 2, 1, 2);
  EXPECT_EQ(pp.w.main.k, 1 + 1 + 2);
  EXPECT_NE(pp.w.scratch, nullptr);
}

TEST(UrtEngine, FitLagsRefusesShortAndDegenerateSeries) {
  Host h;
  struct Case {
    std::vector<double> y;
    int32_t code;
  };
  const double M = kMissing;
  const Case cases[] = {
      {{1, 2}, kUrtTooFew},
      {{1, M, 3, 4}, kUrtTooFew},           // one usable difference
      {{1, 2, M, 4, 5}, kUrtTooFew},        // two usable differences
      {{3, 3, 3, 3, 3, 3}, kUrtNoVariation},
      {{1, 2, 3, 4, 5, 6}, kUrtConstantDiff},
  };
  for (const Case& c : cases) {
    Engine e(1);
    std::vector<double> dy(c.y.size());
    EXPECT_EQ(adfFitLags(c.y.data(), (int)c.y.size(), &e.w, dy.data()), c.code);
  }
}

TEST(UrtEngine, FitLagsMarksOnlyTheLagThatCannotBeFitted) {
  Host h;
  const std::vector<double>& x = ur().x;
  std::vector<double> y(x.begin(), x.begin() + 12);
  Engine e(6, -1, 1, 1, 12, {1, 6});
  std::vector<double> dy(y.size());
  ASSERT_EQ(adfFitLags(y.data(), 12, &e.w, dy.data()), 0);
  EXPECT_FALSE(miss(e.w.resTrend[0].tauStat));
  EXPECT_FALSE(miss(e.w.resZero[0].tauStat));
  // Lag 6 leaves 6 candidate rows for 9 regressors.
  for (const UrtResult* r : {&e.w.resTrend[1], &e.w.resSingle[1], &e.w.resZero[1]}) {
    EXPECT_TRUE(miss(r->tauStat));
    EXPECT_EQ(r->decision, 0);
  }
}

TEST(UrtEngine, FirstRowsWithLagsSkipTheMissingDifference) {
  Host h;
  const std::vector<double>& x = ur().x;
  Engine e(3);
  std::vector<double> dy(x.size());
  e.w.lag = 3;
  e.w.detCase = 2;
  urtSetK(&e.w.main, 3 + 3);
  for (int t = 1; t < 100; ++t) dy[t] = x[t] - x[t - 1];
  dy[0] = kMissing;
  ASSERT_EQ(adfCrossProducts(x.data(), dy.data(), 100, 3, 2, &e.w.main), 0);
  EXPECT_EQ(e.w.main.nobs, 100 - 1 - 3);
  // The trend sum runs over rows 2 .. 97: the first candidate row is skipped.
  EXPECT_DOUBLE_EQ(e.w.main.sscp[packed_index(1, 0)], (2.0 + 97.0) * 96 / 2);
}

TEST(UrtEngine, FitOneChecksItsHeader) {
  Host h;
  const std::vector<double>& x = ur().x;
  std::vector<double> dy(x.size());
  struct Case {
    int mode, lag, season, detCase;
  };
  const Case bad[] = {{1, -1, 1, 1}, {1, 0, 13, 1}, {1, 0, 1, 3}, {1, 0, 2, 2}, {0, 0, 1, 2}, {0, 0, 1, 0}};
  for (const Case& c : bad) {
    Engine e(2, c.detCase, std::max(c.season, 1), c.mode);
    e.w.lag = c.lag;
    e.w.season = c.season;
    e.w.detCase = c.detCase;
    EXPECT_EQ(urtFitOne(x.data(), 100, &e.w, dy.data()), kUrtBadArgs) << c.mode << c.season << c.detCase;
  }
  // Season 0: zero differences.
  Engine e(1, 1, 1, 1);
  e.w.season = 0;
  e.w.lag = 0;
  urtSetK(&e.w.main, 2);
  EXPECT_EQ(urtFitOne(x.data(), 100, &e.w, dy.data()), kUrtConstantDiff);
}

// The level form (the dependent is y) gives the same rho and tau as the
// difference form; the seasonal forms fit at d = 4.
TEST(UrtEngine, LevelAndSeasonalForms) {
  Host h;
  const std::vector<double>& x = ur().x;
  std::vector<double> dy(x.size());
  Engine lv(0, 1, 1, 1);
  lv.w.lag = 0;
  lv.w.diffForm = 0;
  urtSetK(&lv.w.main, 2);
  ASSERT_EQ(urtFitOne(x.data(), 100, &lv.w, dy.data()), 0);
  EXPECT_NEAR(lv.w.cur.tauStat, ur()["urdf_c_l0_tau"], 1e-9);
  EXPECT_NEAR(lv.w.cur.fStat, ur()["urdf_c_l0_f"], 1e-9);
  // The t p-value of the level form uses the error degrees of freedom.
  EXPECT_NEAR(lv.w.cur.tauTProb, ur()["urdf_c_l0_tp"], 1e-9);
  const double rhoLevel = lv.w.cur.rhoStat;
  Engine df(0, 1, 1, 1);
  df.w.lag = 0;
  urtSetK(&df.w.main, 2);
  ASSERT_EQ(urtFitOne(x.data(), 100, &df.w, dy.data()), 0);
  EXPECT_NEAR(df.w.cur.rhoStat, rhoLevel, 1e-9);
  EXPECT_NEAR(df.w.cur.tauTProb, ur()["urdf_c_l0_tp"], 1e-9);

  for (int p : {0, 2}) {
    Engine s(2, 1, 4, 1, 100);
    s.w.lag = p;
    s.w.diffForm = p >= 1;
    urtSetK(&s.w.aux, p);
    urtSetK(&s.w.main, p + 2);
    ASSERT_EQ(urtFitOne(x.data(), 100, &s.w, dy.data()), 0) << p;
    EXPECT_EQ(s.w.main.nobs, p == 0 ? 96 : 100 - 4 - 2 - std::max(0, 0)) << p;
    EXPECT_FALSE(miss(s.w.cur.tauStat));
    // No F statistic with a seasonal period, and no tabled F p-value.
    EXPECT_TRUE(miss(s.w.cur.fStat));
    EXPECT_TRUE(miss(s.w.cur.fTabProb));
    // Season 4 has its own surfaces.
    double p4;
    ASSERT_EQ(dfp_tau_single(s.w.cur.tauStat, s.w.main.nobs, 4, &p4), 0);
    EXPECT_DOUBLE_EQ(s.w.cur.tauProb, std::min(p4, 0.9999));
  }
}

TEST(UrtStatistics, GuardedQuotient) {
  const double big = 1e300, tiny = 1e-300;
  struct Case {
    double x, y;
    uint64_t bits;  // 0: compare the value
    double value;
  };
  const Case cases[] = {
      {6.0, 3.0, 0, 2.0},
      {big, 2.0, 0, big / 2},
      {0.0, 0.0, 0, 0.0},
      {1.0, 0.0, kMissingBits, 0},
      {big, tiny, missingLetterBits('I'), 0},
      {-big, tiny, missingLetterBits('M'), 0},
      {kMissing, 1.0, kMissingBits, 0},
      {1.0, kMissing, kMissingBits, 0},
  };
  for (const Case& c : cases) {
    const double q = urtQuot(c.x, c.y);
    if (c.bits)
      EXPECT_EQ(std::bit_cast<uint64_t>(q), c.bits) << c.x << " / " << c.y;
    else
      EXPECT_EQ(q, c.value);
  }
}

TEST(UrtStatistics, LagCoefficientSumOfOneGivesMissingBias) {
  Host h;
  Engine e(1, 1, 1, 1);
  UrtRegSystem* M = &e.w.main;
  urtSetK(M, 3);
  e.w.detCase = 1;
  e.w.lag = 1;
  M->nobs = 50;
  M->dfe = 47;
  M->mse = 1.0;
  M->params[0] = {0.1, 0.1, 1.0, 0.3, 1};
  M->params[1] = {-0.2, 0.1, -2.0, 0.05, 1};
  M->params[2] = {1.0, 0.1, 10.0, 0.0, 1};
  std::memset(M->aliased, 0, 3);
  M->swept = M->sscp;
  paramTStats(&e.w);
  EXPECT_EQ(std::bit_cast<uint64_t>(e.w.cur.rhoStat), kMissingBits);
  EXPECT_DOUBLE_EQ(e.w.cur.tauStat, -2.0);
}

TEST(UrtTabled, LagrangeBasisMatchesItsPolynomials) {
  for (double x : {0.0, 0.3, 1.1, 1.9, 2.4}) {
    const double L0 = 1 - 3.1245827922665 * x + 3.3439346707594 * x * x - 1.485663796548 * x * x * x +
                      0.23373798492037 * x * x * x * x;
    const double L4 =
        -0.50780962224499 * x + 1.3823355820327 * x * x - 1.1417894405698 * x * x * x + 0.2949444984522 * x * x * x * x;
    EXPECT_NEAR(urtLagrangeBasis(0, x), L0, 1e-11) << x;
    EXPECT_NEAR(urtLagrangeBasis(4, x), L4, 1e-11) << x;
  }
  // A basis polynomial is 1 at its node and 0 at the others.
  const double nodes[5] = {1, 2, 4, 6, 12};
  for (int j = 0; j < 5; ++j)
    for (int m = 0; m < 5; ++m) EXPECT_NEAR(urtLagrangeBasis(j, std::log(nodes[m])), j == m ? 1.0 : 0.0, 1e-12);
}

UrtResult statResult(double rho, double tau, double f) {
  UrtResult r{};
  r.rhoStat = rho;
  r.tauStat = tau;
  r.fStat = f;
  return r;
}

TEST(UrtTabled, FTableColumnsAndClamps) {
  struct Case {
    int detCase, N;
    double f, p;
  };
  const Case cases[] = {
      {1, 100, 0.10, 0.99},                   // below the first column
      {1, 100, 20.0, 0.01},                   // above the last: the 1% column
      {1, 100, (3.86 + 4.71) / 2, 0.075},     // halfway between 0.10 and 0.05
      {2, 30, (5.61 + 6.73) / 2, 0.075},      // trend table, row 1
      {2, 600, 8.27 - 1e-9, 0.01 + 1e-9 / (8.27 - 7.16) * 0.015},
      {1, 20, 7.0, 0.025 + (7.0 - 6.30) / (7.88 - 6.30) * (0.01 - 0.025)},
  };
  for (const Case& c : cases) {
    UrtResult r = statResult(-1.0, -1.0, c.f);
    ASSERT_GE(tabledPValue(1.0, c.N, c.detCase, 1, 0.05, &r), 0);
    EXPECT_NEAR(r.fTabProb, c.p, 1e-9) << c.f;
  }
  // Zero mean and seasonal periods have no tabled F.
  for (int season : {1, 4}) {
    UrtResult r = statResult(-1.0, -1.0, 2.0);
    tabledPValue(1.0, 100, season == 1 ? 0 : 1, season, 0.05, &r);
    EXPECT_TRUE(miss(r.fTabProb));
  }
}

TEST(UrtTabled, ClampsCodesAndSeasons) {
  // rho beyond +-100, and the tau code added to the decision.
  UrtResult r = statResult(150.0, -1.0, kMissing);
  EXPECT_EQ(tabledPValue(1.0, 100, 1, 1, 0.05, &r), 0);
  EXPECT_EQ(r.rhoProb, 0.9999);
  double pt;
  ASSERT_EQ(dfp_tau_single(-1.0, 100, 1, &pt), 0);
  EXPECT_EQ(r.decision, 2 + (pt > 0.05 ? 1 : -1));
  r = statResult(-150.0, -5.0, kMissing);
  tabledPValue(1.0, 100, 1, 1, 0.05, &r);
  EXPECT_EQ(r.rhoProb, 0.0001);
  EXPECT_EQ(r.decision, -2 - 1);
  // Season 3 interpolates from 24 observations on; 23 gives nothing.
  r = statResult(-5.0, -1.5, kMissing);
  EXPECT_EQ(tabledPValue(1.0, 23, 1, 3, 0.05, &r), 3);
  EXPECT_TRUE(miss(r.rhoProb));
  EXPECT_TRUE(miss(r.tauProb));
  EXPECT_EQ(r.decision, 0);
  r = statResult(-5.0, -1.5, kMissing);
  EXPECT_EQ(tabledPValue(1.0, 23, 1, 4, 0.05, &r), 0);
  EXPECT_FALSE(miss(r.tauProb));
  // Season 3 at N = 60: the interpolated probability lies between those of
  // seasons 2 and 4.
  r = statResult(-5.0, -1.5, kMissing);
  EXPECT_EQ(tabledPValue(1.0, 60, 1, 3, 0.05, &r), 0);
  double p2, p4;
  ASSERT_EQ(dfp_tau_single(-1.5, 60, 2, &p2), 0);
  ASSERT_EQ(dfp_tau_single(-1.5, 60, 4, &p4), 0);
  EXPECT_GT(r.tauProb, std::min(p2, p4));
  EXPECT_LT(r.tauProb, std::max(p2, p4));
  // A degenerate fit gives the rho code +2.
  r = statResult(0.0, -1.5, kMissing);
  tabledPValue(0.0, 60, 1, 1, 0.05, &r);
  double pr;
  ASSERT_EQ(dfp_rho_single(0.0, 60, 1, &pr), 0);
  EXPECT_EQ(r.decision, 2 + (r.tauProb > 0.05 ? 1 : -1));
  // Invalid arguments write nothing.
  r = statResult(-1.0, -1.0, 1.0);
  r.rhoProb = 42.0;
  EXPECT_EQ(tabledPValue(1.0, 100, 2, 2, 0.05, &r), -1);
  EXPECT_EQ(r.rhoProb, 42.0);
  EXPECT_EQ(tabledPValue(1.0, -1, 1, 1, 0.05, &r), -1);
  EXPECT_EQ(tabledPValue(1.0, 10, 1, 13, 0.05, &r), -1);
}

// ------------------------------------------------------------ kind 18

struct UrRequest {
  std::vector<double> recs;
  std::vector<double> stat, pv;
  std::vector<int32_t> lags;
  DiagTestRequest q{};
  UrRequest(uint8_t kind, std::vector<double> r, int k, std::vector<int32_t> lagList, int cap = 30)
      : recs(std::move(r)), stat(cap, 0.0), pv(cap, 0.0), lags(std::move(lagList)) {
    q = diagfix::request(kind, recs, k);
    q.resultCap = cap;
    q.resultCount = cap;
    q.stat.arr = stat.data();
    q.pValue.arr = pv.data();
    q.lagListGiven = 1;
    q.lagCount = (int32_t)lags.size();
    q.lag.list = lags.data();
  }
};

TEST(AdfKernel, MatchesReferenceTauAndF) {
  Host h;
  for (int tk : {0, 1, 2}) {
    // A list (its entries <= 0 are dropped by the driver) and a single lag 0.
    UrRequest r(kDiagAdf, records(ur().x, 1), 1, {4, 1});
    r.q.trendKind = tk;
    moddiag_run(&r.q);
    ASSERT_EQ(r.q.returnCode, 0) << tk;
    UrRequest single(kDiagAdf, records(ur().x, 1), 1, {}, 3);
    single.q.lagListGiven = 0;
    single.q.lag.lag = 0;
    single.q.trendKind = tk;
    moddiag_run(&single.q);
    ASSERT_EQ(single.q.returnCode, 0) << tk;
    r.stat.insert(r.stat.begin(), single.stat.begin(), single.stat.begin() + 3);
    r.pv.insert(r.pv.begin(), single.pv.begin(), single.pv.begin() + 3);
    const char* tag = tk == 0 ? "nc" : tk == 1 ? "c" : "ct";
    const int lags[3] = {0, 1, 4};
    for (int i = 0; i < 3; ++i) {
      const std::string key = std::string("_") + tag + "_l" + std::to_string(lags[i]);
      EXPECT_NEAR(r.stat[3 * i + 1], ur()["adf" + key + "_tau"], 1e-9) << key;
      EXPECT_NEAR(r.stat[3 * i + 1], ur()["urdf" + key + "_tau"], 1e-9) << key;
      if (tk == 0) {
        EXPECT_TRUE(miss(r.stat[3 * i + 2]));
        EXPECT_TRUE(miss(r.pv[3 * i + 2]));
      } else {
        EXPECT_NEAR(r.stat[3 * i + 2], ur()["urdf" + key + "_f"], 1e-9) << key;
      }
      // The tau p-value is the surface's at the regression rows.
      double p;
      const int N = 99 - lags[i];
      auto f = tk == 0 ? dfp_tau_zero : tk == 1 ? dfp_tau_single : dfp_tau_trend;
      ASSERT_EQ(f(r.stat[3 * i + 1], N, 1, &p), 0);
      EXPECT_DOUBLE_EQ(r.pv[3 * i + 1], p);
    }
  }
}

TEST(AdfKernel, SkipsPValuesAndMarksMissingRecords) {
  Host h;
  std::vector<double> recs = records(ur().x, 1);
  recs[2 * 40] = kMissing;  // a missing regressor value at t = 40
  UrRequest r(kDiagAdf, recs, 1, {1, 2, 3}, 9);
  r.q.trendKind = 1;
  r.q.skipPValues = 1;
  std::fill(r.pv.begin(), r.pv.end(), 7.0);
  moddiag_run(&r.q);
  ASSERT_EQ(r.q.returnCode, 0);
  for (int i = 0; i < 9; ++i) EXPECT_FALSE(miss(r.stat[i])) << i;
  for (double p : r.pv) EXPECT_EQ(p, 7.0);
  // The missing regressor removes the observation from the series: rows
  // touching t = 40 drop out, so the lag-0 fit has 97 rows, not 99.
  UrRequest full(kDiagAdf, records(ur().x, 1), 1, {1}, 3);
  full.q.trendKind = 1;
  moddiag_run(&full.q);
  EXPECT_NEAR(full.stat[1], ur()["adf_c_l1_tau"], 1e-9);
  EXPECT_GT(std::fabs(full.stat[1] - r.stat[1]), 1e-6);
}

TEST(AdfKernel, TooShortSeriesCannotBeComputed) {
  Host h;
  UrRequest r(kDiagAdf, records({1.0, 2.0, 4.0}, 1), 1, {0}, 3);
  r.q.trendKind = 1;
  moddiag_run(&r.q);
  EXPECT_EQ(r.q.returnCode, kDiagNotComputable);
  EXPECT_TRUE(miss(r.stat[1]));
}

// The bound marks: a clamped tau p-value and the 1% end of the F table.
TEST(AdfKernel, BoundMarksAtTheClamps) {
  Host h;
  std::vector<double> v(100);
  // Scrambled values: no memory at all.
  for (int t = 0; t < 100; ++t) v[t] = std::fmod(std::fabs(std::sin(t * 12.9898) * 43758.5453), 1.0);
  UrRequest r(kDiagAdf, records(v, 1), 1, {1}, 3);
  r.q.trendKind = 1;
  moddiag_run(&r.q);
  ASSERT_EQ(r.q.returnCode, 0);
  EXPECT_LT(r.stat[1], -4.0);
  EXPECT_GT(r.stat[2], 6.70);
  EXPECT_EQ(r.pv[2], 0.01 - 0.00000001);
  double p;
  dfp_tau_single(r.stat[1], 98, 1, &p);
  EXPECT_EQ(r.pv[1], p == 0.0001 ? 0.0001 - 0.00000001 : std::min(p, 0.9999));
}

TEST(EgKernel, MatchesResidualTauOfReference) {
  Host h;
  for (int tk : {0, 1, 2}) {
    std::vector<double> recs;
    for (int t = 0; t < 100; ++t) recs.insert(recs.end(), {1.0, ur().x[t], ur().y[t]});
    UrRequest r(kDiagAdf, recs, 2, {1, 2}, 4);
    r.q.variant = 2;
    r.q.trendKind = tk;
    moddiag_run(&r.q);
    ASSERT_EQ(r.q.returnCode, 0) << tk;
    for (int i = 0; i < 2; ++i) {
      const std::string key = "eg_t" + std::to_string(tk) + "_l" + std::to_string(i + 1) + "_tau";
      EXPECT_NEAR(r.stat[2 * i + 1], ur()[key], 1e-8) << key;
      EXPECT_DOUBLE_EQ(r.pv[2 * i + 1], egPValue(r.stat[2 * i + 1], tk, 1));
      EXPECT_TRUE(miss(r.pv[2 * i]));
    }
    // The cointegration kernel writes no records: the request keeps them in memory.
    EXPECT_EQ(r.q.dataInMemory, 1);
  }
}

TEST(EgKernel, TablePValues) {
  struct Case {
    double s;
    int tk, k;
    double p;
  };
  const Case cases[] = {
      {-3.34, 1, 1, 0.05},
      {-3.0, 1, 1, 0.975 + (-2.70 / -2.74) * (0.1 - 0.975)},
      {0.0, 1, 1, 0.975},
      {-3.90, 1, 1, 0.01 - 0.00000001},  // at the 1% column
      {-9.0, 2, 3, 0.01 - 0.00000001},
      {-3.78, 2, 1, 0.05},               // trend table
      {-3.34, 1, 7, 0.05},               // six or more regressors use row 1
      {-2.76, 0, 1, 0.05},               // no deterministic terms: its own table
      {-3.30, 0, 2, 0.05},
  };
  for (const Case& c : cases) EXPECT_NEAR(egPValue(c.s, c.tk, c.k), c.p, 1e-12) << c.s << " " << c.tk;
  EXPECT_NEAR(egPValue(-3.0, 1, 1), 0.11277, 5e-6);
  EXPECT_TRUE(miss(egPValue(kMissing, 1, 1)));
}

// ------------------------------------------------------------ kind 4

TEST(PpKernel, MatchesReferenceZStatistics) {
  Host h;
  for (int tk : {1, 2}) {
    UrRequest r(kDiagPhillipsPerron, records(ur().x, 1), 1, {2, 4, 0});
    r.q.trendKind = tk;
    r.q.seasonPeriod = 1;
    r.q.lagListGiven = 1;
    moddiag_run(&r.q);
    ASSERT_EQ(r.q.returnCode, 0);
    // The driver drops the 0 entry of a multi-entry list: lags 2 and 4.
    ASSERT_EQ(r.q.lagCount, 2);
    const char* tag = tk == 1 ? "c" : "ct";
    for (int i = 0; i < 2; ++i) {
      // Exact against the statistics computed from their definition on the
      // same regression.
      const std::string lagTag = std::string(tag) + "_l" + std::to_string(2 + 2 * i);
      const std::string def = "ppdef_" + lagTag;
      EXPECT_NEAR(r.stat[2 * i], ur()[def + "_zalpha"], 1e-9 * std::fabs(ur()[def + "_zalpha"])) << def;
      EXPECT_NEAR(r.stat[2 * i + 1], ur()[def + "_ztau"], 1e-9 * std::fabs(ur()[def + "_ztau"])) << def;
      // The second reference replaces the regression's design moment by a
      // closed form in the series (terms of order 1/n apart, most visibly
      // with a trend): agreement to a relative 2e-4 with a constant, 1e-2
      // with a trend.
      const std::string key = "urpp_" + lagTag;
      const double rel = tk == 1 ? 2e-4 : 1e-2;
      EXPECT_NEAR(r.stat[2 * i], ur()[key + "_zalpha"], rel * std::fabs(ur()[key + "_zalpha"])) << key;
      EXPECT_NEAR(r.stat[2 * i + 1], ur()[key + "_ztau"], rel * std::fabs(ur()[key + "_ztau"])) << key;
      // The surfaces get the 99 regression rows.
      double p;
      ASSERT_EQ((tk == 1 ? dfp_tau_single : dfp_tau_trend)(r.stat[2 * i + 1], 99, 1, &p), 0);
      EXPECT_DOUBLE_EQ(r.pv[2 * i + 1], p);
    }
  }
}

TEST(PpKernel, LagZeroIsTheDickeyFullerFitAndGapsCloseTheSeries) {
  Host h;
  // A single lag 0 is replaced by the default; call the kernel directly.
  for (int tk : {0, 1, 2}) {
    std::vector<double> recs = records(ur().x, 1);
    DiagTestRequest q = diagfix::request(kDiagPhillipsPerron, recs, 1);
    std::vector<double> stat(2, kMissing), pv(2, kMissing);
    q.resultCap = 2;
    q.stat.arr = stat.data();
    q.pValue.arr = pv.data();
    q.trendKind = tk;
    q.testRegCount = std::max(tk, 1) + 1;
    q.workDim = 1 + std::max(1, q.testRegCount);
    q.lagOrder = 1;
    q.lag.lag = 0;
    q.seasonPeriod = 1;
    q.tol = 1e-13;
    const int d = q.workDim;
    std::vector<double> tri(d * (d + 1)), qr(2 * d + 2), work(64);
    q.tri = tri.data();
    q.qrWork = qr.data();
    q.work = work.data();
    ASSERT_EQ(difftests::pptest(&q), 0);
    const char* tag = tk == 0 ? "nc" : tk == 1 ? "c" : "ct";
    EXPECT_NEAR(stat[1], ur()[std::string("adf_") + tag + "_l0_tau"], 1e-9);
    // A record with a missing value closes over: the series of the rest.
    std::vector<double> gap = recs, dropped;
    gap.insert(gap.begin() + 2 * 30, {1.0, kMissing});
    q.data = gap.data();
    q.obsCount = 101;
    std::vector<double> stat2(2);
    q.stat.arr = stat2.data();
    ASSERT_EQ(difftests::pptest(&q), 0);
    EXPECT_NEAR(stat2[0], stat[0], 1e-9);
    EXPECT_NEAR(stat2[1], stat[1], 1e-9);
  }
}

// ------------------------------------------------------------ kind 10

struct KpssCase {
  const char* series;
  int trendKind;
  int bandwidth;  // -1 automatic
};

class KpssReference : public ::testing::TestWithParam<KpssCase> {};

TEST_P(KpssReference, MatchesStatisticPValueAndLag) {
  ExtHost h;
  const KpssCase c = GetParam();
  const std::vector<double>& v = c.series[0] == 'x' ? ur().x : ur().z;
  // Demeaning by the constant column, detrending by [1, t].
  UrRequest r(kDiagKpss, records(v, c.trendKind, true), c.trendKind, {});
  r.q.resultCap = 0;
  r.q.lagListGiven = 0;
  r.q.variant = (uint8_t)c.trendKind;
  r.q.trendKind = c.trendKind;
  r.q.bandwidth = c.bandwidth;
  moddiag_run(&r.q);
  ASSERT_EQ(r.q.returnCode, 0);
  const std::string key = std::string("kpss_") + c.series + (c.trendKind == 1 ? "_c_" : "_ct_") +
                          (c.bandwidth < 0 ? "auto" : std::to_string(c.bandwidth));
  EXPECT_NEAR(r.q.stat.value, ur()[key + "_stat"], 1e-10) << key;
  EXPECT_NEAR(r.q.pValue.value, ur()[key + "_p"], 1e-10) << key;
  EXPECT_EQ(r.q.bandwidth, (int)ur()[key + "_lags"]);
  const double crit[2][3] = {{0.347, 0.463, 0.739}, {0.119, 0.146, 0.216}};
  EXPECT_EQ(r.q.critValue10, crit[c.trendKind - 1][0]);
  EXPECT_EQ(r.q.critValue5, crit[c.trendKind - 1][1]);
  EXPECT_EQ(r.q.critValue1, crit[c.trendKind - 1][2]);
}

INSTANTIATE_TEST_SUITE_P(Series, KpssReference,
                         ::testing::Values(KpssCase{"x", 1, 0}, KpssCase{"x", 1, 4}, KpssCase{"x", 1, -1},
                                           KpssCase{"z", 1, 0}, KpssCase{"z", 1, -1}, KpssCase{"x", 2, 4},
                                           KpssCase{"x", 2, -1}, KpssCase{"z", 2, 0}, KpssCase{"z", 2, 4},
                                           KpssCase{"z", 2, -1}));

TEST(KpssKernel, UsesExactlyTheCompleteRecords) {
  ExtHost h;
  std::vector<double> recs = records(ur().z, 1);
  // An incomplete record early on: the statistic is that of the 100 complete ones.
  recs.insert(recs.begin() + 2 * 10, {1.0, kMissing});
  UrRequest r(kDiagKpss, recs, 1, {});
  r.q.resultCap = 0;
  r.q.lagListGiven = 0;
  r.q.variant = 1;
  r.q.trendKind = 1;
  r.q.bandwidth = 4;
  r.q.usedCount = 100;
  moddiag_run(&r.q);
  ASSERT_EQ(r.q.returnCode, 0);
  EXPECT_NEAR(r.q.stat.value, ur()["kpss_z_c_4_stat"], 1e-10);
}

TEST(KpssKernel, DemeanedRecordsWithATrendMatchReference) {
  ExtHost h;
  // residualsGiven: the kernel detrends around the record index itself.
  UrRequest r(kDiagKpss, records(ur().z, 0), 0, {});
  r.q.resultCap = 0;
  r.q.lagListGiven = 0;
  r.q.variant = 0;
  r.q.residualsGiven = 1;
  r.q.trendKind = 2;
  r.q.bandwidth = 4;
  moddiag_run(&r.q);
  ASSERT_EQ(r.q.returnCode, 0);
  EXPECT_NEAR(r.q.stat.value, ur()["kpss_z_ct_4_stat"], 1e-10);
}

TEST(KpssKernel, WeightsBandwidthZeroAndMissingExtension) {
  Host h;  // no distribution extension
  std::vector<double> v = ur().z;
  UrRequest r(kDiagKpss, records(v, 1), 1, {});
  r.q.resultCap = 0;
  r.q.lagListGiven = 0;
  r.q.variant = 1;
  r.q.trendKind = 1;
  r.q.bandwidth = 0;
  moddiag_run(&r.q);
  EXPECT_EQ(r.q.returnCode, kDiagBadInput);
  // The statistic is stored before the extension is needed.
  EXPECT_NEAR(r.q.stat.value, ur()["kpss_z_c_0_stat"], 1e-10);
  EXPECT_TRUE(miss(r.q.pValue.value));
  // A series with no variation around its mean: automatic bandwidth 0.
  std::vector<double> e(20, 0.0);
  int32_t L = 7;
  EXPECT_EQ(difftests::kpssAutoBandwidth(e.data(), 20, 0, &L), 1);
  EXPECT_EQ(L, 0);
}

}  // namespace

// ------------------------------------------------------------ kind 19

namespace {

struct GlsRequest {
  std::vector<double> recs, stat, pv;
  DiagTestRequest q{};
  GlsRequest(const std::vector<double>& v, int d, int ngPerron, int maxLag = 8)
      : recs(records(v, 1)), stat(6, 0.0), pv(6, 0.0) {
    q = diagfix::request(kDiagErs, recs, 1);
    q.resultCap = 6;
    q.resultCount = 6;
    q.stat.arr = stat.data();
    q.pValue.arr = pv.data();
    q.trendKind = d;
    q.ngPerron = ngPerron;
    q.lag.lag = maxLag;
  }
};

// A distribution extension that records the sample sizes it is asked for.
std::vector<int32_t> g_askedN;
int32_t recordN(double, int32_t n, int32_t, double* out) {
  g_askedN.push_back(n);
  *out = 0.5;
  return 0;
}
const QzdistExtension kRecording = {recordN, recordN, recordN, recordN, recordN, recordN, nullptr, nullptr};
const void* loadRecording(const char16_t*, int32_t, int32_t) { return &kRecording; }
const HostExt kRecordingExt = {loadRecording, releaseNothing, nullptr, nullptr, nullptr, nullptr};

}  // namespace

TEST(ErsKernel, MatchesReferenceAtTheSelectedLag) {
  ExtHost h;
  for (const char* s : {"x", "z"})
    for (int d : {1, 2}) {
      const std::string tag = std::string(s) + "_d" + std::to_string(d);
      GlsRequest r(s[0] == 'x' ? ur().x : ur().z, d, 0);
      moddiag_run(&r.q);
      ASSERT_EQ(r.q.returnCode, 0) << tag;
      EXPECT_EQ(r.q.selectedLag, (int)ur()["ers_" + tag + "_lag"]) << tag;
      EXPECT_NEAR(r.stat[1], ur()["ers_" + tag + "_tau"], 1e-9) << tag;
      // The same statistic from the second reference tool at that lag.
      const std::string urKey = std::string(s[0] == 'x' ? "urers_" : "urers_z_") + (d == 1 ? "c" : "ct") + "_l" +
                                std::to_string(r.q.selectedLag);
      if (s[0] == 'x' || d == 1) {
        EXPECT_NEAR(r.stat[1], ur()[urKey], 1e-9) << urKey;
      }
      EXPECT_NEAR(r.q.ptStat, ur()["ers_" + tag + "_pt"], 1e-8) << tag;
      EXPECT_TRUE(std::isfinite(r.q.glsTauPValue));
      EXPECT_TRUE(std::isfinite(r.q.ptPValue));
      // Only the second statistic is written; pValue keeps its preset.
      EXPECT_TRUE(miss(r.stat[0]));
      for (double p : r.pv) EXPECT_TRUE(miss(p));
    }
}

TEST(ErsKernel, DropsIncompleteRecordsAndNeedsItsExtension) {
  {
    ExtHost h;
    GlsRequest r(ur().z, 1, 0);
    r.recs.insert(r.recs.begin() + 2 * 50, {1.0, kMissing});
    r.q.data = r.recs.data();
    r.q.obsCount = 101;
    moddiag_run(&r.q);
    ASSERT_EQ(r.q.returnCode, 0);
    EXPECT_NEAR(r.stat[1], ur()["ers_z_d1_tau"], 1e-9);
  }
  Host h;  // no extension: code 2 after the statistics
  GlsRequest r(ur().z, 1, 0);
  moddiag_run(&r.q);
  EXPECT_EQ(r.q.returnCode, kDiagBadInput);
  EXPECT_NEAR(r.stat[1], ur()["ers_z_d1_tau"], 1e-9);
  // Too few complete observations for the largest lag.
  GlsRequest shortSeries(std::vector<double>(ur().z.begin(), ur().z.begin() + 8), 1, 0, 3);
  shortSeries.recs.resize(2 * 8);
  moddiag_run(&shortSeries.q);
  EXPECT_EQ(shortSeries.q.returnCode, kDiagNotComputable);
}

TEST(NgPerronKernel, MatchesTheDefinitions) {
  ExtHost h;
  for (const char* s : {"x", "z"})
    for (int d : {1, 2}) {
      const std::string tag = std::string("np_") + s + "_d" + std::to_string(d) + "_";
      GlsRequest r(s[0] == 'x' ? ur().x : ur().z, d, 1);
      moddiag_run(&r.q);
      ASSERT_EQ(r.q.returnCode, 0) << tag;
      EXPECT_EQ(r.q.selectedLag, (int)ur()[tag + "lag"]) << tag;
      const char* names[6] = {"mza", "msb", "mzt", "pt", "mpt", "tau"};
      for (int i = 0; i < 6; ++i) EXPECT_NEAR(r.stat[i], ur()[tag + names[i]], 1e-8 * (1 + std::fabs(r.stat[i]))) << tag << names[i];
      EXPECT_NEAR(r.q.longRunVar, ur()[tag + "s2ar"], 1e-10);
      for (int i = 0; i < 6; ++i) {
        EXPECT_GE(r.pv[i], 0.01) << i;
        EXPECT_LE(r.pv[i], 0.10) << i;
      }
    }
}

TEST(NgPerronKernel, AsksForAtLeastFiftyObservationsAndReportsNoExtension) {
  Host h;
  h.fake.setExt(&kRecordingExt);
  for (int T : {30, 80}) {
    g_askedN.clear();
    GlsRequest r(std::vector<double>(ur().z.begin(), ur().z.begin() + T), 1, 1, 4);
    moddiag_run(&r.q);
    ASSERT_EQ(r.q.returnCode, 0);
    ASSERT_EQ(g_askedN.size(), 6u);
    for (int32_t n : g_askedN) EXPECT_EQ(n, std::max(T, 50));
  }
  Host none;
  GlsRequest r(ur().z, 2, 1, 0);
  moddiag_run(&r.q);
  EXPECT_EQ(r.q.returnCode, 1);
  EXPECT_EQ(r.q.selectedLag, 0);
  EXPECT_FALSE(miss(r.stat[0]));
}

TEST(GlsDistributions, TablesInterpolate) {
  const auto* ers = static_cast<const ErsExtension*>(minihost::distExtension("IERS"));
  const auto* qz = static_cast<const QzdistExtension*>(minihost::distExtension("QZDIST"));
  ASSERT_TRUE(ers && qz);
  struct Case {
    double d, code, T, s, p;
  };
  const Case cases[] = {
      {1, 2, 100, -1.9393, 0.05}, {1, 2, 100, -3.0, 0.01}, {1, 2, 100, 0.0, 0.10},
      {2, 2, 100, (-3.03 - 2.74) / 2, 0.075}, {1, 1, 50, 2.97, 0.05}, {2, 1, 1000, 5.62, 0.05},
  };
  for (const Case& c : cases) {
    const double params[3] = {c.d, c.code, c.T};
    double p = -1;
    ASSERT_EQ(ers->iersProb(params, &c.s, 1, &p), 0);
    EXPECT_NEAR(p, c.p, 1e-12) << c.s;
  }
  double p;
  EXPECT_EQ(qz->mzaCdf(-8.1, 100, 1, &p), 0);
  EXPECT_NEAR(p, 0.05, 1e-12);
  EXPECT_EQ(qz->msbCdf(0.168, 100, 2, &p), 0);
  EXPECT_NEAR(p, 0.05, 1e-12);
  EXPECT_NE(qz->mztCdf(-2.0, 100, 0, &p), 0);
}

TEST(UrtPhillipsPerron, EngineFitsAtLagZeroAreTheDickeyFullerFits) {
  Host h;
  const std::vector<double>& x = ur().x;
  std::vector<int32_t> lags = {0, 3, 200};
  UrtRegWork w;
  ASSERT_EQ(testRegState(1, 2, 2, 1, 200, 3, lags.data(), 0.05, 0, 100, &w), 0);
  std::vector<double> dy(100);
  ASSERT_EQ(ppFitCases(x.data(), 100, &w, dy.data()), 0);
  EXPECT_NEAR(w.resZero[0].tauStat, ur()["adf_nc_l0_tau"], 1e-9);
  EXPECT_NEAR(w.resSingle[0].tauStat, ur()["adf_c_l0_tau"], 1e-9);
  EXPECT_NEAR(w.resTrend[0].tauStat, ur()["adf_ct_l0_tau"], 1e-9);
  // At lag 0 the long-run variance is gamma0 and no correction applies.
  EXPECT_NEAR(w.resZero[0].lrSd * w.resZero[0].lrSd * 99, w.main.sse, 1e-9 * w.main.sse);  // main: the zero-mean fit
  EXPECT_TRUE(miss(w.resSingle[0].fStat));
  // Lag 3 is corrected; a lag beyond the last residual pair is missing.
  EXPECT_FALSE(miss(w.resSingle[1].tauStat));
  EXPECT_NE(w.resSingle[1].tauStat, w.resSingle[0].tauStat);
  EXPECT_TRUE(miss(w.resSingle[2].tauStat));
  EXPECT_EQ(w.resSingle[2].decision, 0);
  // The single-case fit agrees with the cases fit.
  std::vector<double> coef(4);
  w.detCase = 1;
  urtSetK(&w.main, 2);
  ASSERT_EQ(ppFitOne(x.data(), 100, &w, coef.data(), dy.data()), kUrtTooFew);  // 200 lags need more rows
  w.maxLag = 3;
  w.nLags = 2;
  ASSERT_EQ(ppFitOne(x.data(), 100, &w, coef.data(), dy.data()), 0);
  EXPECT_NEAR(w.resSingle[0].tauStat, ur()["adf_c_l0_tau"], 1e-9);
  w.detCase = 3;
  EXPECT_EQ(ppFitOne(x.data(), 100, &w, coef.data(), dy.data()), kUrtBadArgs);
  testRegState(0, 0, 0, 0, 0, 0, nullptr, 0, 0, 0, &w);
}

// A truncation lag with no ring of residuals to hold (negative, or beyond
// the lag order the work area was sized for) leaves its results missing.
TEST(PpKernel, LagWithoutARingIsRefused) {
  Host h;
  std::vector<double> recs = records(ur().x, 1);
  std::vector<int32_t> lags = {-1, 2, 9};
  DiagTestRequest q = diagfix::request(kDiagPhillipsPerron, recs, 1);
  std::vector<double> stat(6, kMissing), pv(6, kMissing);
  q.resultCap = 6;
  q.stat.arr = stat.data();
  q.pValue.arr = pv.data();
  q.trendKind = 1;
  q.testRegCount = 2;
  q.workDim = 3;
  q.lagOrder = 2;
  q.lagListGiven = 1;
  q.lagCount = 3;
  q.lag.list = lags.data();
  q.seasonPeriod = 1;
  q.tol = 1e-13;
  std::vector<double> tri(12), qr(8), work(64);
  q.tri = tri.data();
  q.qrWork = qr.data();
  q.work = work.data();
  ASSERT_EQ(difftests::pptest(&q), 0);
  EXPECT_TRUE(miss(stat[0]) && miss(stat[1]));
  EXPECT_NEAR(stat[2], ur()["urpp_c_l2_zalpha"], 2e-4 * std::fabs(stat[2]));
  EXPECT_TRUE(miss(stat[4]) && miss(stat[5]));
}
