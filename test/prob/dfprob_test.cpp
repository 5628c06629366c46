#include "tarvelix/prob/dfprob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "tarvelix/prob/dfshape.h"
#include "tarvelix/prob/normal.h"
#include "tools/dfsim/dfsim_core.h"
#include "tools/dfsim/dfsim_grid.h"
#include "tools/dfsim/dfsim_quantiles.h"

namespace {

using DfFn = int32_t (*)(double, int32_t, int32_t, double*);

struct Named {
  const char* name;
  DfFn fn;
  bool seasonal;  // takes d = 2, 4, 6, 12
};
const Named kFns[] = {{"rho_zero", dfp_rho_zero, true},   {"rho_single", dfp_rho_single, true},
                      {"rho_trend", dfp_rho_trend, false}, {"tau_zero", dfp_tau_zero, true},
                      {"tau_single", dfp_tau_single, true}, {"tau_trend", dfp_tau_trend, false}};

double prob(DfFn f, double s, int n, int d) {
  double p = 0.0;
  EXPECT_EQ(f(s, n, d, &p), 0) << "s " << s << " n " << n << " d " << d;
  return p;
}

// ------------------------------------------------------------ argument checks

TEST(DfProbArguments, OutsideTheSurfacesStatusOneAndMinusOne) {
  struct Case {
    int n, d;
    bool seasonalOk;  // valid for the seasonal functions
    bool trendOk;     // valid for the trend functions
  };
  const Case cases[] = {
      {50, 3, false, false},  {50, 0, false, false}, {50, 13, false, false},
      {50, 5, false, false},  {50, -1, false, false}, {4, 1, false, false},
      {5, 1, true, true},     {5, 2, true, false},   {4, 2, false, false},
      {7, 4, false, false},   {8, 4, true, false},   {11, 6, false, false},
      {12, 6, true, false},   {23, 12, false, false}, {24, 12, true, false},
      {200, 12, true, false}, {200, 2, true, false},
  };
  for (const Named& f : kFns) {
    for (const Case& c : cases) {
      const bool ok = f.seasonal ? c.seasonalOk : c.trendOk;
      double p = 0.25;
      const int32_t st = f.fn(-1.0, c.n, c.d, &p);
      EXPECT_EQ(st, ok ? 0 : 1) << f.name << " n " << c.n << " d " << c.d;
      if (ok) {
        EXPECT_GT(p, 0.0) << f.name << " n " << c.n << " d " << c.d;
        EXPECT_LT(p, 1.0) << f.name << " n " << c.n << " d " << c.d;
      } else {
        EXPECT_EQ(p, -1.0) << f.name << " n " << c.n << " d " << c.d;
      }
    }
  }
}

TEST(DfProbArguments, TrendRhoBelowMinusFortyForSmallSamples) {
  for (int n : {5, 6, 7, 9}) {
    double p = 0.5;
    EXPECT_EQ(dfp_rho_trend(-45, n, 1, &p), 1) << n;
    EXPECT_EQ(p, -1.0);
    EXPECT_EQ(dfp_rho_trend(-40, n, 1, &p), 0) << n;
    EXPECT_GE(p, 0.0);
  }
  // n = 8 clamps the statistic to [-30, 15] instead.
  double p = 0.5;
  EXPECT_EQ(dfp_rho_trend(-45, 8, 1, &p), 0);
  EXPECT_EQ(p, prob(dfp_rho_trend, -30, 8, 1));
  EXPECT_EQ(prob(dfp_rho_trend, 20, 8, 1), prob(dfp_rho_trend, 15, 8, 1));
  // From n = 10 the statistic is clamped to [-40, 40].
  EXPECT_EQ(prob(dfp_rho_trend, -45, 10, 1), prob(dfp_rho_trend, -40, 10, 1));
}

// ------------------------------------------------------------ given rows

TEST(DfProbGiven, ZeroMeanRhoLargeSampleAtZeroIsTheConstantTerms) {
  // At s = 0 only the constant terms remain: z = A0 + 50 B0 / n.
  for (int n : {30, 45, 100, 1000}) {
    const double z = 0.47676110803551 + 50.0 * -0.012979551813262 / n;
    EXPECT_EQ(prob(dfp_rho_zero, 0.0, n, 1), probnorm(z)) << n;
  }
  EXPECT_NEAR(prob(dfp_rho_zero, 0.0, 100000000, 1), 0.68323, 5e-6);
}

TEST(DfProbGiven, ZeroMeanRhoReproducesTheLimitingTable) {
  // The published limiting table for n = infinity (zero mean, normalised bias).
  const double s[] = {-13.8, -10.5, -8.1, -5.7, 0.93, 1.28, 1.60, 2.03};
  const double p[] = {0.0098, 0.0245, 0.0491, 0.1008, 0.9015, 0.9493, 0.9739, 0.9897};
  for (int i = 0; i < 8; ++i)
    EXPECT_NEAR(prob(dfp_rho_zero, s[i], 100000000, 1), p[i], 5e-5) << s[i];
}

TEST(DfProbGiven, ZeroMeanRhoIsClampedAtBothEnds) {
  for (int n : {30, 200}) {
    const double top = prob(dfp_rho_zero, 6.0, n, 1);
    for (double s : {6.5, 10.0, 1e6}) EXPECT_EQ(prob(dfp_rho_zero, s, n, 1), top);
    const double bottom = prob(dfp_rho_zero, -28.0, n, 1);
    for (double s : {-28.5, -100.0}) EXPECT_EQ(prob(dfp_rho_zero, s, n, 1), bottom);
    EXPECT_LT(prob(dfp_rho_zero, 5.9, n, 1), top);
  }
}

TEST(DfProbGiven, TrendRhoLinearPieces) {
  const double pairs[6][2] = {{2.372422847516, 0.035303826156229},
                              {2.8547813677063, 0.044692197311344},
                              {3.2020237202549, 0.052356168551945},
                              {3.4810236246384, 0.060417486908836},
                              {3.6961532083666, 0.06603345218631},
                              {3.8773399514909, 0.071588231777748}};
  // n 5-9, x >= 10: t0 + t1 (x - 10) with the pair of n (n = 8 clamps at 15).
  for (int n = 5; n <= 9; ++n) {
    for (double s : {10.0, 12.5, 14.0}) {
      const double z = pairs[n - 4][0] + pairs[n - 4][1] * (s - 10.0);
      EXPECT_EQ(prob(dfp_rho_trend, s, n, 1), probnorm(z)) << n << " " << s;
    }
  }
  // n 10-19, s >= 5: pairs 4, 5 and 6 in rho = 1/sqrt(n).
  for (int n : {10, 13, 19}) {
    for (double s : {5.0, 8.0, 39.0, 55.0}) {
      const double x = std::min(s, 40.0);
      const double r = std::sqrt(1.0 / n);
      const double z = (pairs[0][0] + pairs[0][1] * x) +
                       r * ((pairs[1][0] + pairs[1][1] * x) + r * (pairs[2][0] + pairs[2][1] * x));
      EXPECT_EQ(prob(dfp_rho_trend, s, n, 1), probnorm(z)) << n << " " << s;
    }
  }
}

// ------------------------------------------------------------ published values

// Published normalised-bias percentiles: n, then the 1%,
// 5% and 10% points. Zero mean for every n (our n is the number of
// observations in the regression, as there). For the mean and trend cases
// the table counts one more observation than the regression holds, so only
// n >= 250, where that makes no difference at this precision, is used.
struct RhoRow {
  int n;
  double c1, c5, c10;
};
const RhoRow kRhoZeroTable[] = {{25, -11.9, -7.3, -5.3},  {50, -12.9, -7.7, -5.5},
                                {100, -13.3, -7.9, -5.6}, {250, -13.6, -8.0, -5.7},
                                {500, -13.7, -8.0, -5.7}, {100000, -13.8, -8.1, -5.7}};
const RhoRow kRhoSingleTable[] = {
    {250, -20.3, -14.0, -11.2}, {500, -20.5, -14.0, -11.2}, {100000, -20.7, -14.1, -11.3}};
const RhoRow kRhoTrendTable[] = {
    {250, -28.4, -21.3, -18.0}, {500, -28.9, -21.5, -18.1}, {100000, -29.5, -21.8, -18.3}};

TEST(DfProbPublished, RhoPercentilesOfTheNormalisedBias) {
  struct Set {
    DfFn fn;
    const RhoRow* rows;
    int count;
    const char* name;
  };
  const Set sets[] = {{dfp_rho_zero, kRhoZeroTable, 6, "zero"},
                      {dfp_rho_single, kRhoSingleTable, 3, "single"},
                      {dfp_rho_trend, kRhoTrendTable, 3, "trend"}};
  for (const Set& set : sets) {
    for (int i = 0; i < set.count; ++i) {
      const RhoRow& r = set.rows[i];
      EXPECT_NEAR(prob(set.fn, r.c1, r.n, 1), 0.01, 0.005) << set.name << " n " << r.n;
      EXPECT_NEAR(prob(set.fn, r.c5, r.n, 1), 0.05, 0.005) << set.name << " n " << r.n;
      EXPECT_NEAR(prob(set.fn, r.c10, r.n, 1), 0.10, 0.005) << set.name << " n " << r.n;
    }
  }
}

// Studentised statistic, published response surfaces for one variable: the
// critical value for T observations is b_inf + b1/T + b2/T^2 + b3/T^3.
struct TauSurface {
  DfFn fn;
  double level;
  double b[4];
};
const TauSurface kTauSurfaces[] = {
    {dfp_tau_zero, 0.01, {-2.56574, -2.2358, -3.627, 0.0}},
    {dfp_tau_zero, 0.05, {-1.94100, -0.2686, -3.365, 31.223}},
    {dfp_tau_zero, 0.10, {-1.61682, 0.2656, -2.714, 25.364}},
    {dfp_tau_single, 0.01, {-3.43035, -6.5393, -16.786, -79.433}},
    {dfp_tau_single, 0.05, {-2.86154, -2.8903, -4.234, -40.040}},
    {dfp_tau_single, 0.10, {-2.56677, -1.5384, -2.809, 0.0}},
    {dfp_tau_trend, 0.01, {-3.95877, -9.0531, -28.428, -134.155}},
    {dfp_tau_trend, 0.05, {-3.41049, -4.3904, -9.036, -45.374}},
    {dfp_tau_trend, 0.10, {-3.12705, -2.5856, -3.925, -22.380}},
};

TEST(DfProbPublished, TauCriticalValuesOfTheResponseSurfaces) {
  for (const TauSurface& t : kTauSurfaces) {
    for (int n : {25, 30, 50, 100, 250, 500, 100000}) {
      const double T = n;
      const double cv = t.b[0] + t.b[1] / T + t.b[2] / (T * T) + t.b[3] / (T * T * T);
      EXPECT_NEAR(prob(t.fn, cv, n, 1), t.level, 0.005) << "level " << t.level << " n " << n;
    }
  }
}

// ------------------------------------------------------------ simulated points

// Known misses of the fitted tables: the one-row zero-mean rho surface for
// d = 12 and n 24-119 is smooth in n, while the simulated 90% point swings
// with n mod 12 (the errors at n 28 and 36 differ by 0.0106); these two
// points miss by up to 0.0055 and are held to 0.006.
struct KnownMiss {
  DfFn fn;
  int d, n;
  double level;
};
const KnownMiss kKnownMisses[] = {{dfp_rho_zero, 12, 28, 0.90}, {dfp_rho_zero, 12, 36, 0.90}};

// Every simulated (function, d, n) of the committed quantile file: at the
// statistics of its 1, 5, 10, 90, 95 and 99% levels the surface gives those
// levels within 0.005.
TEST(DfProbSimulated, EveryCriticalPointWithinHalfAPercent) {
  dfsim::QuantileFile file;
  ASSERT_TRUE(dfsim::read_quantiles(std::string(TVX_SOURCE_DIR) + "/tools/dfsim/quantiles.txt", &file));
  const dfshape::Fn which[] = {dfshape::kRhoZero, dfshape::kRhoSingle, dfshape::kRhoTrend,
                               dfshape::kTauZero, dfshape::kTauSingle, dfshape::kTauTrend};
  int checked = 0, lines = 0;
  for (int k = 0; k < 6; ++k) {
    for (int d : dfsim::kPeriods) {
      for (int n : dfsim::n_grid(d)) {
        const std::vector<double>* q = dfsim::find_quantiles(file, which[k], d, n);
        if (!q) continue;
        ++lines;
        for (double z0 : dfsim::kCriticalZ) {
          const double s = dfsim::statistic_at(*q, z0);
          double p = 0;
          if (kFns[k].fn(s, n, d, &p) != 0) {
            // only the small-sample trend rho has no probability there
            EXPECT_TRUE(which[k] == dfshape::kRhoTrend && n <= 9 && n != 8 && s < -40)
                << kFns[k].name << " d " << d << " n " << n << " s " << s;
            continue;
          }
          ++checked;
          double bound = 0.005;
          for (const KnownMiss& m : kKnownMisses)
            if (m.fn == kFns[k].fn && m.d == d && m.n == n && std::fabs(m.level - probnorm(z0)) < 1e-9) bound = 0.006;
          EXPECT_NEAR(p, probnorm(z0), bound) << kFns[k].name << " d " << d << " n " << n << " s " << s;
        }
      }
    }
  }
  // every line of the file is a case of the surfaces
  EXPECT_EQ(lines, static_cast<int>(file.lines.size()));
  EXPECT_GT(checked, 6 * 500);
}

// ------------------------------------------------------------ shape

// Non-decreasing in s on a 0.005 grid between the 1% and 99% points (where
// p first exceeds 0.01 and then first reaches 0.99), for every band.
TEST(DfProbShape, MonotoneBetweenTheOneAndNinetyNinePercentPoints) {
  struct Band {
    int d;
    std::vector<int> ns;
  };
  const Band bands[] = {
      {1, {5, 6, 7, 8, 9, 10, 11, 15, 19, 20, 25, 29, 30, 31, 45, 80, 200, 1000}},
      {2, {5, 8, 9, 10, 11, 14, 15, 19, 20, 21, 26, 27, 35, 36, 39, 40, 50, 51, 100, 1000}},
      {4, {8, 9, 10, 16, 17, 30, 39, 40, 59, 60, 200}},
      {6, {12, 20, 29, 30, 45, 46, 59, 60, 61, 89, 90, 300}},
      {12, {24, 50, 70, 71, 100, 119, 120, 121, 500}},
  };
  for (const Named& f : kFns) {
    for (const Band& b : bands) {
      if (!f.seasonal && b.d != 1) continue;
      for (int n : b.ns) {
        std::vector<double> s, p;
        for (double x = -45.0; x <= 45.0; x += 0.005) {
          double v = 0;
          if (f.fn(x, n, b.d, &v) != 0) continue;
          s.push_back(x);
          p.push_back(v);
        }
        size_t lo = 0;
        while (lo < p.size() && p[lo] <= 0.01) ++lo;
        size_t hi = lo;
        while (hi < p.size() && p[hi] < 0.99) ++hi;
        ASSERT_LT(lo + 100, hi) << f.name << " d " << b.d << " n " << n;
        for (size_t i = lo + 1; i < hi; ++i) {
          if (p[i] < p[i - 1] - 1e-12) {
            ADD_FAILURE() << f.name << " d " << b.d << " n " << n << " falls at s " << s[i];
            break;
          }
        }
      }
    }
  }
}

// Non-decreasing in s over the whole valid range: a 0.01 grid on [-60, 60],
// geometric steps out to 1e4 and both sides of every clamp and region
// boundary of the surface, for every n up to 130 and some large n.
std::vector<double> whole_range(DfFn fn, int d) {
  const dfshape::Fn which[] = {dfshape::kRhoZero, dfshape::kRhoSingle, dfshape::kRhoTrend,
                               dfshape::kTauZero, dfshape::kTauSingle, dfshape::kTauTrend};
  for (int k = 0; k < 6; ++k)
    if (kFns[k].fn == fn) return dfsim::whole_range_grid(which[k], d);
  return {};
}

// The first s where the probability falls, or NaN.
double first_fall(DfFn fn, int n, int d, const std::vector<double>& grid) {
  double prev = -1.0;
  for (double s : grid) {
    double p = 0;
    if (fn(s, n, d, &p) != 0) {
      prev = -1.0;
      continue;
    }
    // a few units in the last place are rounding, not a fall
    if (p < prev - 4 * DBL_EPSILON * prev) return s;
    prev = p;
  }
  return std::nan("");
}

// Known faults of the fitted tables: (function, d, n range) that still
// turn back somewhere outside their 1-99% range, by at most 1.2e-5 in
// z: the zero-mean rho for d = 4 next to its clamps and the single-mean
// rho for d = 2, n 21-26, just beyond its simulated left tail. Their
// one-row forms lose the critical-point bound when made monotone.
struct Known {
  DfFn fn;
  int d, nlo, nhi;
};
const Known kKnownFalls[] = {
    {dfp_rho_zero, 4, 8, 18}, {dfp_rho_zero, 4, 26, 58}, {dfp_rho_single, 2, 21, 26}};

TEST(DfProbShape, MonotoneOverTheWholeRange) {
  std::vector<int> ns;
  for (int n = 5; n <= 130; ++n) ns.push_back(n);
  for (int n : {150, 200, 300, 500, 1000, 2000, 100000, 10000000}) ns.push_back(n);
  int checked = 0, stillKnown = 0, listed = 0;
  for (const Known& k : kKnownFalls) listed += k.nhi - k.nlo + 1;
  for (const Named& f : kFns) {
    for (int d : {1, 2, 4, 6, 12}) {
      if (!f.seasonal && d != 1) continue;
      const std::vector<double> grid = whole_range(f.fn, d);
      for (int n : ns) {
        double p = 0;
        if (f.fn(0.0, n, d, &p) != 0) continue;
        bool known = false;
        for (const Known& k : kKnownFalls)
          known = known || (k.fn == f.fn && k.d == d && n >= k.nlo && n <= k.nhi);
        const double s = first_fall(f.fn, n, d, grid);
        if (known) {
          // the list stays exact: a mended band leaves it
          stillKnown += std::isnan(s) ? 0 : 1;
          continue;
        }
        ++checked;
        EXPECT_TRUE(std::isnan(s)) << f.name << " d " << d << " n " << n << " falls at s " << s;
      }
    }
  }
  EXPECT_GT(checked, 1000);
  EXPECT_EQ(stillKnown, listed);
}

// ------------------------------------------------------------ simulation

// A short run of the simulation that made the tables agrees with them: the
// surface at empirical quantiles gives their levels within four standard
// errors of a 20000-draw run plus the tables' own fitting error.
TEST(DfProbSimulation, ShortRunAgreesWithTheTables) {
  struct Case {
    int d, n;
  };
  const Case cases[] = {{1, 5}, {1, 6}, {1, 7}, {1, 25}, {1, 60}, {2, 12}, {4, 40}, {6, 70}, {12, 130}};
  const int64_t reps = 20000;
  for (const Case& c : cases) {
    dfsim::Draws dr;
    dfsim::simulate(987654321, c.d, c.n, reps, &dr);
    const int kases = c.d == 1 ? 3 : 2;
    for (int k = 0; k < kases; ++k) {
      for (int st = 0; st < 2; ++st) {
        std::vector<double> v = st == 0 ? dr.rho[k] : dr.tau[k];
        std::sort(v.begin(), v.end());
        const DfFn fn = kFns[st * 3 + k].fn;
        for (double q : {0.01, 0.05, 0.10, 0.5, 0.9, 0.95}) {
          const double s = dfsim::quantile_sorted(v, q);
          const double se = std::sqrt(q * (1 - q) / reps);
          EXPECT_NEAR(prob(fn, s, c.n, c.d), q, 4 * se + 0.003)
              << kFns[st * 3 + k].name << " d " << c.d << " n " << c.n << " q " << q;
        }
      }
    }
  }
}

}  // namespace

namespace {

TEST(DfProbArguments, NonFiniteStatistics) {
  const double nan = std::nan("");
  for (const Named& f : kFns) {
    double p = 0.5;
    EXPECT_EQ(f.fn(nan, 50, 1, &p), 1) << f.name;
    EXPECT_EQ(p, -1.0) << f.name;
    // Infinities meet the clamps: the bound's probability.
    const double top = prob(f.fn, HUGE_VAL, 50, 1), bottom = prob(f.fn, -HUGE_VAL, 50, 1);
    EXPECT_EQ(top, prob(f.fn, 1e6, 50, 1)) << f.name;
    EXPECT_EQ(bottom, prob(f.fn, -1e6, 50, 1)) << f.name;
    EXPECT_LT(bottom, top) << f.name;
  }
}

}  // namespace
