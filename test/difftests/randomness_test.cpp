// Rank, runs, turning-point and BDS tests of one series.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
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
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/tdist.h"
#include "test/difftests/diagfixture.h"

namespace {

using diagfix::Host;

bool miss(double x) { return ((std::bit_cast<uint64_t>(x) >> 52) & 0x7FF) == 0x7FF; }

const diagfix::UnitRootRef& refs() { return diagfix::unitRootRef(); }
int& g_released = diagfix::distReleases;
void countRelease(const void*) { ++g_released; }
const HostExt& kDistExt = diagfix::kDistExt;

// An extension whose every probability is 1 exactly.
int32_t one(double, int32_t, int32_t, double* out) { return *out = 1.0, 0; }
int32_t oneBds(double, double, int32_t, int32_t, double* out) { return *out = 1.0, 0; }
const QzdistExtension kOnes = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, one, oneBds};
const void* loadOnes(const char16_t*, int32_t, int32_t) { return &kOnes; }
const HostExt kOnesExt = {loadOnes, countRelease, nullptr, nullptr, nullptr, nullptr};

struct Series {
  std::vector<double> v, stat, pv;
  double errp[2] = {0.0, 1.0};
  double dummy = 0.0;
  DiagTestRequest q{};
  Series(uint8_t kind, std::vector<double> s, int results = 1) : v(std::move(s)), stat(results, 0), pv(results, 0) {
    q.testKind = kind;
    q.depCount = 1;
    q.dataInMemory = 1;
    q.data = &dummy;
    q.resid = v.data();
    q.residCount = q.seriesCount = (int32_t)v.size();
    q.errParams = errp;
    q.resultCap = results;
    q.resultCount = results;
    q.stat.arr = stat.data();
    q.pValue.arr = pv.data();
  }
};

TEST(MergeSort, StableWithIndexAndNaNTakesTheLeft) {
  std::vector<double> x = {3, 1, 2, 1, 0, 2};
  std::vector<int32_t> idx = {0, 1, 2, 3, 4, 5}, itmp(6);
  std::vector<double> tmp(6);
  difftests::msortidx(x.data(), 6, idx.data(), tmp.data(), itmp.data());
  // Equal values keep their order: the 1s at 1 and 3, the 2s at 2 and 5.
  EXPECT_EQ(x, (std::vector<double>{0, 1, 1, 2, 2, 3}));
  EXPECT_EQ(idx, (std::vector<int32_t>{4, 1, 3, 2, 5, 0}));
  // A comparison with a NaN is false: the left element is taken.
  std::vector<double> n = {NAN, 1.0};
  std::vector<int32_t> ni = {0, 1};
  difftests::msortidx(n.data(), 2, ni.data(), tmp.data(), itmp.data());
  EXPECT_TRUE(std::isnan(n[0]));
  EXPECT_EQ(ni, (std::vector<int32_t>{0, 1}));
  // Without an index only the values move.
  std::vector<double> y = {5, 4, 3};
  difftests::msortidx(y.data(), 3, nullptr, tmp.data(), nullptr);
  EXPECT_EQ(y, (std::vector<double>{3, 4, 5}));
}

TEST(RankPortmanteau, MatchesItsDefinitionWithTiesAndMissing) {
  Host h;
  std::vector<double> e = refs().z;
  e.resize(40);
  e[5] = kMissing;
  e[9] = -e[3];  // a tie of the squares
  const int K = 45, N = 40;  // more lags than values
  Series s(kDiagRankQ, e, K);
  s.q.maxOrder = K;
  s.errp[1] = 0.3;
  moddiag_run(&s.q);
  ASSERT_EQ(s.q.returnCode, 0);
  // Oracle ranks: ties take consecutive ranks in series order.
  std::vector<double> a(N);
  for (int t = 0; t < N; ++t) a[t] = miss(e[t]) ? 0.3 : e[t] * e[t];
  std::vector<int> R(N);
  for (int t = 0; t < N; ++t) {
    int r = 1;
    for (int u = 0; u < N; ++u)
      if (a[u] < a[t] || (a[u] == a[t] && u < t)) ++r;
    R[t] = r;
  }
  EXPECT_EQ(R[9], R[3] + 1);
  double Q = 0;
  const double n = N, m = (N + 1) / 2.0, S = n * (n * n - 1) / 12;
  for (int k = 1; k <= K; ++k) {
    double r = 0;
    for (int t = 0; t + k < N; ++t) r += (R[t] - m) * (R[t + k] - m);
    r /= S;
    const double mu = -(n - k) / (n * (n - 1));
    const double var = (5 * std::pow(n, 4) - (5 * k + 9) * std::pow(n, 3) + 9 * (k - 2) * n * n + 2 * k * (5 * k + 8) * n +
                        16.0 * k * k) / (5 * (n - 1) * (n - 1) * n * n * (n + 1));
    // Far beyond the series the variance formula turns negative (from lag
    // 43 of 40 values): that lag and the later ones have no statistic.
    if (!(var > 0)) {
      EXPECT_GT(k, N);
      for (int j = k; j <= K; ++j) EXPECT_TRUE(ismissing(s.stat[j - 1]) && ismissing(s.pv[j - 1])) << j;
      break;
    }
    Q += (r - mu) * (r - mu) / var;
    EXPECT_NEAR(s.stat[k - 1], Q, 1e-9 * Q) << k;
    EXPECT_NEAR(s.pv[k - 1], chisq_upper(Q, k), 1e-12);
  }
  // The series is left sorted.
  for (int t = 1; t < N; ++t) EXPECT_LE(s.v[t - 1], s.v[t]);
}

TEST(RankVonNeumann, StatisticAndNormalPValue) {
  Host h;
  std::vector<double> sorted(30);
  for (int t = 0; t < 30; ++t) sorted[t] = t * 0.5;
  Series s(kDiagRankVonNeumann, sorted);
  moddiag_run(&s.q);
  ASSERT_EQ(s.q.returnCode, 0);
  const double D = 29.0 * 30 * 31 / 12;
  const double z = std::sqrt(30.0) * 0.5 * (29.0 / D - 2.0);
  EXPECT_NEAR(s.stat[0], z, 1e-12);
  EXPECT_LT(s.stat[0], -5.0);
  EXPECT_NEAR(s.pv[0], 2 * probnorm(z), 1e-15);
  // One value: no statistic, and no failure either, with or without the
  // exact p-value asked for.
  for (int32_t method : {0, 2}) {
    Series one(kDiagRankVonNeumann, {1.0});
    one.q.rvnPMethod = method;
    moddiag_run(&one.q);
    EXPECT_EQ(one.q.returnCode, 0) << method;
    EXPECT_TRUE(miss(one.stat[0]));
    EXPECT_TRUE(miss(one.pv[0]));
  }
  // Two values already give a ratio: ranks (1, 2), NM = 1, D = 0.5.
  Series two(kDiagRankVonNeumann, {4.0, 7.0});
  moddiag_run(&two.q);
  ASSERT_EQ(two.q.returnCode, 0);
  const double z2 = std::sqrt(2.0) * 0.5 * (1.0 / 0.5 - 2.0);
  EXPECT_NEAR(two.stat[0], z2, 1e-15);
  EXPECT_FALSE(miss(two.pv[0]));
}

TEST(RankVonNeumann, ExactProbabilitiesFromTheExtension) {
  Host h;
  h.fake.setExt(&kDistExt);
  // N = 6: the exact law by enumeration is symmetric about the mean ratio
  // 2, so a series and its mirror image get p-values that add to the
  // probability mass beyond; both stay in (0, 1].
  std::vector<double> v = {3, 1, 4, 1.5, 5, 9};
  Series s(kDiagRankVonNeumann, v);
  s.q.rvnPMethod = 2;
  g_released = 0;
  moddiag_run(&s.q);
  ASSERT_EQ(s.q.returnCode, 0);
  EXPECT_EQ(g_released, 1);
  // Oracle: enumerate all 720 orders.
  std::vector<int> perm = {1, 2, 3, 4, 5, 6};
  std::vector<int> R(6);
  {
    std::vector<double> c = v;
    for (int t = 0; t < 6; ++t) {
      int r = 1;
      for (int u = 0; u < 6; ++u)
        if (c[u] < c[t] || (c[u] == c[t] && u < t)) ++r;
      R[t] = r;
    }
  }
  int nm = 0;
  for (int t = 0; t < 5; ++t) nm += (R[t + 1] - R[t]) * (R[t + 1] - R[t]);
  int below = 0, total = 0;
  do {
    int s2 = 0;
    for (int t = 0; t < 5; ++t) s2 += (perm[t + 1] - perm[t]) * (perm[t + 1] - perm[t]);
    below += s2 <= nm;
    ++total;
  } while (std::next_permutation(perm.begin(), perm.end()));
  const double c = (double)below / total;
  EXPECT_NEAR(s.pv[0], c < 0.5 ? 2 * c : 2 * (1 - c), 1e-12);
  // Above 100 values the normal p-value stands and the extension is not asked.
  std::vector<double> longer(refs().z);
  longer.push_back(0.123);
  Series big(kDiagRankVonNeumann, longer);
  big.q.rvnPMethod = 2;
  moddiag_run(&big.q);
  EXPECT_NEAR(big.pv[0], 2 * probnorm(-std::fabs(big.stat[0])), 1e-15);
  // At 100 the beta law answers and lies near the normal one.
  Series hundred(kDiagRankVonNeumann, refs().z);
  hundred.q.rvnPMethod = 2;
  moddiag_run(&hundred.q);
  ASSERT_EQ(hundred.q.returnCode, 0);
  EXPECT_NEAR(hundred.pv[0], 2 * probnorm(-std::fabs(hundred.stat[0])), 0.02);
}

TEST(RankVonNeumann, MissingExtensionAndTheProbabilityFloor) {
  {
    Host h;
    Series s(kDiagRankVonNeumann, {3, 1, 4, 1.5, 5, 9});
    s.q.rvnPMethod = 2;
    moddiag_run(&s.q);
    EXPECT_EQ(s.q.returnCode, 1);
    EXPECT_TRUE(miss(s.pv[0]));
    EXPECT_FALSE(miss(s.stat[0]));
  }
  Host h;
  h.fake.setExt(&kOnesExt);
  Series s(kDiagRankVonNeumann, {3, 1, 4, 1.5, 5, 9});
  s.q.rvnPMethod = 2;
  moddiag_run(&s.q);
  EXPECT_EQ(s.pv[0], 1.053671212772351e-08);
}

TEST(Runs, MatchesReferenceAndDegenerateCases) {
  Host h;
  for (const char* name : {"x", "z"}) {
    Series s(kDiagRuns, name[0] == 'x' ? refs().x : refs().z);
    s.errp[0] = refs()[std::string("runs_") + name + "_mean"];
    moddiag_run(&s.q);
    ASSERT_EQ(s.q.returnCode, 0);
    EXPECT_NEAR(s.stat[0], refs()[std::string("runs_") + name + "_z"], 1e-12);
    EXPECT_NEAR(s.pv[0], refs()[std::string("runs_") + name + "_p"], 1e-12 + 1e-9 * s.pv[0]);
  }
  // No spread for the statistic is status 9, too few values status 3;
  // either way the statistic is missing.
  struct Case {
    std::vector<double> v;
    double c;
    int32_t code;
  };
  const Case cases[] = {
      {{1, 2, 3}, 0.5, 9},    // all above
      {{1, 2, 3}, 5.0, 9},    // all below
      {{1, 2}, 1.5, 9},       // N = 2, one each
      {{1}, 0.0, 3},
      {{2, 0, 2, 0, 2}, 2.0, 0},  // equal to the reference counts above
  };
  for (const Case& c : cases) {
    Series s(kDiagRuns, c.v);
    s.errp[0] = c.c;
    moddiag_run(&s.q);
    EXPECT_EQ(s.q.returnCode, c.code);
    EXPECT_EQ(miss(s.stat[0]), c.code != 0);
    if (c.code != 0) {
      EXPECT_TRUE(ismissing(s.stat[0]) && ismissing(s.pv[0]));
    }
  }
  // 2, 0, 2, 0, 2 about 2: three above, two below, five runs.
  Series alt(kDiagRuns, {2, 0, 2, 0, 2});
  alt.errp[0] = 2.0;
  moddiag_run(&alt.q);
  const double mu = 1 + 2.0 * 3 * 2 / 5, var = (mu - 1) * (mu - 2) / 4;
  EXPECT_NEAR(alt.stat[0], (5 - mu) / std::sqrt(var), 1e-12);
}

TEST(TurningPoints, PeaksTroughsAndFlats) {
  Host h;
  Series s(kDiagTurningPoints, {1, 3, 2});
  moddiag_run(&s.q);
  EXPECT_DOUBLE_EQ(s.stat[0], 0.7254762501100117);
  EXPECT_NEAR(s.pv[0], 0.46815990985442824, 1e-14);
  // A flat stretch is no turning point: 1 3 3 1 has none.
  Series flat(kDiagTurningPoints, {1, 3, 3, 1, 2});
  moddiag_run(&flat.q);
  EXPECT_NEAR(flat.stat[0], (1 - 2.0 * 3 / 3) / std::sqrt((16.0 * 5 - 29) / 90), 1e-12);
  Series two(kDiagTurningPoints, {1, 2});
  moddiag_run(&two.q);
  EXPECT_TRUE(miss(two.stat[0]));
}

struct Bds {
  std::vector<double> v, stat, pv;
  double dummy = 0.0;
  DiagTestRequest q{};
  Bds(std::vector<double> s, int M, double eps) : v(std::move(s)), stat(M - 1, 0), pv(M - 1, 0) {
    q.testKind = kDiagBds;
    q.depCount = 1;
    q.dataInMemory = 1;
    q.data = &dummy;
    q.bdsSeries = v.data();
    q.bdsCount = (int32_t)v.size();
    q.bdsMaxDim = M;
    q.bdsEps = eps;
    q.resultCap = std::max(M - 1, 1);
    q.resultCount = M - 1;
    q.stat.arr = stat.data();
    q.pValue.arr = pv.data();
  }
};

// Pair counts by brute force: the block patterns must count every pair,
// across block edges too (N = 17 has one block, 18 two).
TEST(BdsTest, BlockEdgesAndClosenessAtEpsilon) {
  Host h;
  for (int N : {17, 18, 40}) {
    std::vector<double> v(N);
    for (int t = 0; t < N; ++t) v[t] = std::fmod(t * 0.37, 1.0);
    const double eps = 0.37;  // some pairs lie exactly at epsilon
    Bds b(v, 3, eps);
    moddiag_run(&b.q);
    ASSERT_EQ(b.q.returnCode, 0);
    auto close = [&](int i, int j) { return std::fabs(v[i] - v[j]) <= eps; };
    // Correlation integrals and K by brute force, then the statistic.
    std::vector<double> C1(3);
    for (int k = 0; k < 3; ++k) {
      double c = 0, pairs = 0;
      for (int i = k; i < N; ++i)
        for (int j = i + 1; j < N; ++j) c += close(i, j), ++pairs;
      C1[k] = c / pairs;
    }
    double Ksum = 0;
    for (int i = 0; i < N; ++i) {
      double ci = 0;
      for (int j = 0; j < N; ++j) ci += j != i && close(i, j);
      Ksum += ci * (ci - 1);
    }
    const double K = Ksum / ((double)N * (N - 1) * (N - 2)), C = C1[0];
    for (int m = 2; m <= 3; ++m) {
      double cnt = 0;
      for (int i = m - 1; i < N; ++i)
        for (int j = i + 1; j < N; ++j) {
          bool all = true;
          for (int d = 0; d < m; ++d) all = all && close(i - d, j - d);
          cnt += all;
        }
      const double Cm = 2 * cnt / ((double)(N - m + 1) * (N - m));
      double V = std::pow(K, m) + (m - 1.0) * (m - 1) * std::pow(C, 2 * m) - m * m * K * std::pow(C, 2 * m - 2);
      for (int i = 1; i <= m - 1; ++i) V += 2 * std::pow(K, m - i) * std::pow(C, 2 * i);
      const double w = std::sqrt(N - m + 1.0) * (Cm - std::pow(C1[m - 1], m)) / (2 * std::sqrt(V));
      EXPECT_NEAR(b.stat[m - 2], w, 1e-10 * std::fabs(w)) << N << " " << m;
    }
  }
}

// Both test series at four distances and dimensions 2 to 5, against the
// statistics and normal p-values of one reference tool and a direct count
// of every pair (make_bds.py, make_bds.R). Each dimension is counted over its own
// histories, so asking for fewer dimensions leaves the others unchanged.
TEST(BdsTest, AgreesWithReferenceStatisticsAtEveryDimension) {
  Host h;
  for (const char* name : {"x", "z"}) {
    const std::vector<double>& v = name[0] == 'x' ? refs().x : refs().z;
    for (int j = 1; j <= 4; ++j) {
      const double eps = refs()[std::string("bdssm_") + name + "_e" + std::to_string(j) + "_eps"];
      Bds all(v, 5, eps);
      moddiag_run(&all.q);
      ASSERT_EQ(all.q.returnCode, 0);
      for (int M : {2, 3, 4, 5}) {
        Bds part(v, M, eps);
        moddiag_run(&part.q);
        for (int m = 2; m <= M; ++m) EXPECT_EQ(part.stat[m - 2], all.stat[m - 2]) << name << " M " << M << " m " << m;
      }
      for (int m = 2; m <= 5; ++m) {
        const std::string key = std::string(name) + "_m" + std::to_string(m) + "_e" + std::to_string(j);
        const double sm = refs()["bdssm_" + key + "_stat"], def = refs()["bdsdef_" + key + "_stat"];
        EXPECT_NEAR(all.stat[m - 2], sm, 1e-10 * std::fabs(sm)) << key;
        EXPECT_NEAR(all.stat[m - 2], def, 1e-10 * std::fabs(def)) << key;
        EXPECT_NEAR(all.pv[m - 2], refs()["bdssm_" + key + "_p"], 1e-12) << key;
      }
    }
  }
}

TEST(BdsTest, ConstantSeriesAndExtensionPValues) {
  Host h;
  // A constant series: every pair is close, no statistic (the host's
  // missing value, not a NaN of the arithmetic) and status 9.
  Bds flat(std::vector<double>(20, 1.0), 3, 0.5);
  moddiag_run(&flat.q);
  EXPECT_EQ(flat.q.returnCode, 9);
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(ismissing(flat.stat[i]));
    EXPECT_TRUE(ismissing(flat.pv[i]));
  }
  // Small-sample p-values from the extension below 500 values.
  h.fake.setExt(&kDistExt);
  Bds b(refs().z, 3, refs()["bds_z_m2_e2_eps"]);
  b.q.bdsPMethod = 2;
  b.q.bdsDistParam = 1.0;
  g_released = 0;
  moddiag_run(&b.q);
  ASSERT_EQ(b.q.returnCode, 0);
  EXPECT_EQ(g_released, 1);
  const auto* qz = static_cast<const QzdistExtension*>(minihost::distExtension("QZDIST"));
  for (int m = 2; m <= 3; ++m) {
    double c;
    ASSERT_EQ(qz->bdsCdf(b.stat[m - 2], 1.0, m, 100, &c), 0);
    EXPECT_DOUBLE_EQ(b.pv[m - 2], c < 0.5 ? 2 * c : 2 * (1 - c));
  }
  // The simulated law is centred near 0 for moderate closeness.
  double c;
  ASSERT_EQ(qz->bdsCdf(0.0, 1.0, 2, 200, &c), 0);
  EXPECT_NEAR(c, 0.5, 0.1);
  // 500 values and more keep the normal p-values.
  std::vector<double> v5(500);
  for (int t = 0; t < 500; ++t) v5[t] = std::sin(t * 12.9898) * 43758.5453 - std::floor(std::sin(t * 12.9898) * 43758.5453);
  Bds big(v5, 2, 0.3);
  big.q.bdsPMethod = 2;
  moddiag_run(&big.q);
  EXPECT_NEAR(big.pv[0], 2 * probnorm(-std::fabs(big.stat[0])), 1e-15);
  // No extension: status 1 and missing p-values.
  Host none;
  Bds n(refs().z, 3, refs()["bds_z_m2_e2_eps"]);
  n.q.bdsPMethod = 2;
  moddiag_run(&n.q);
  EXPECT_EQ(n.q.returnCode, 1);
  EXPECT_TRUE(miss(n.pv[0]) && miss(n.pv[1]));
  EXPECT_FALSE(miss(n.stat[0]));
}

}  // namespace

namespace {

// The extension's cumulative probability of NM = v at n values.
double rvnCdfAt(int n, double v) {
  const auto* qz = static_cast<const QzdistExtension*>(minihost::distExtension("QZDIST"));
  const double D = (double)(n - 1) * n * (n + 1) / 12.0;
  const double z = std::sqrt((double)n) * 0.5 * (v / D - 2.0);
  double c = -1;
  EXPECT_EQ(qz->rankVnCdf(z, n, 0, &c), 0);
  return c;
}

}  // namespace

TEST(RankVonNeumann, ExactLawAgreesWithEnumerationAndTheMoments) {
  // Small n: every order enumerated here.
  for (int n = 3; n <= 9; ++n) {
    std::vector<int> perm(n);
    for (int i = 0; i < n; ++i) perm[i] = i + 1;
    std::map<int, double> count;
    double total = 0;
    do {
      int s2 = 0;
      for (int t = 0; t + 1 < n; ++t) s2 += (perm[t + 1] - perm[t]) * (perm[t + 1] - perm[t]);
      count[s2] += 1;
      ++total;
    } while (std::next_permutation(perm.begin(), perm.end()));
    double below = 0;
    for (const auto& [v, c] : count) {
      EXPECT_NEAR(rvnCdfAt(n, v - 0.5), below / total, 1e-12) << "n " << n << " below " << v;
      below += c;
      EXPECT_NEAR(rvnCdfAt(n, v), below / total, 1e-12) << "n " << n << " at " << v;
    }
  }
  // Larger n, where enumeration is out of reach here: the point masses of
  // the law sum to one and give the ratio NM / D its exact mean 2 and
  // variance 4 (n - 2)(5n^2 - 2n - 9) / (5n (n + 1)(n - 1)^2); the least
  // value n - 1 belongs to the two monotone orders only.
  for (int n = 10; n <= 19; ++n) {
    const double orders = std::tgamma(n + 1.0);
    EXPECT_EQ(rvnCdfAt(n, n - 1.5), 0.0) << n;
    EXPECT_NEAR(rvnCdfAt(n, n - 1), 2.0 / orders, 1e-12 / orders) << n;
    const double D = (double)(n - 1) * n * (n + 1) / 12.0;
    double prev = 0, mass = 0, mean = 0, second = 0;
    for (int v = 0; v <= n * n * n; ++v) {
      const double c = rvnCdfAt(n, v);
      ASSERT_GE(c, prev - 1e-15) << "n " << n << " v " << v;
      const double p = c - prev;
      prev = c;
      mass += p;
      mean += p * v / D;
      second += p * (v / D) * (v / D);
    }
    const double N = n;
    const double var = 4.0 * (N - 2) * (5 * N * N - 2 * N - 9) / (5 * N * (N + 1) * (N - 1) * (N - 1));
    EXPECT_NEAR(mass, 1.0, 1e-12) << n;
    EXPECT_NEAR(mean, 2.0, 1e-10) << n;
    EXPECT_NEAR(second - mean * mean, var, 1e-10) << n;
  }
}
