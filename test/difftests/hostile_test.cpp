// Hostile inputs for every test kind that takes a series or records: an
// infinite value, values near the largest double, too few values, a
// constant or all-missing series, a badly scaled closeness, a bandwidth
// wider than the series, a design with no residual left. Each must end with
// a nonzero status and no number: every result slot the kernel writes holds
// the host's missing value (a plain NaN or an infinity is a fault), and the
// constant series are never called significant.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/difftests/diagtest.h"
#include "test/difftests/diagfixture.h"

namespace {

using diagfix::Host;

// A random walk without ties.
std::vector<double> walk(int n) {
  std::vector<double> v(n);
  double y = 0;
  for (int t = 0; t < n; ++t) v[t] = y += std::sin(1.7 * t * t + 0.3) + 0.1 * std::cos(0.37 * t);
  return v;
}

std::vector<double> scaled(std::vector<double> v, double f) {
  for (double& x : v) x *= f;
  return v;
}

std::vector<double> with(std::vector<double> v, size_t at, double x) {
  v[at] = x;
  return v;
}

// Everything a request points at, owned together.
struct Req {
  std::vector<double> recs, series, stat, pv, dwStat, dwPv, design;
  std::vector<int32_t> lags;
  double errp[2] = {0.0, 1.0};
  double dummy = 0.0;
  DiagTestRequest q{};
  int32_t written = 0;  // array entries the kernel writes; 0: the single slots

  // Records [1, y] of a series for the kinds that read records.
  static std::unique_ptr<Req> ofRecords(uint8_t kind, const std::vector<double>& y) {
    auto r = std::make_unique<Req>();
    for (double v : y) r->recs.insert(r->recs.end(), {1.0, v});
    r->q = diagfix::request(kind, r->recs, 1);
    return r;
  }
  // A series kind with `cap` result entries (0: single slots).
  static std::unique_ptr<Req> ofSeries(uint8_t kind, std::vector<double> s, int cap) {
    auto r = std::make_unique<Req>();
    r->series = std::move(s);
    r->q.testKind = kind;
    r->q.depCount = 1;
    r->q.dataInMemory = 1;
    r->q.data = &r->dummy;
    r->q.resid = r->series.data();
    r->q.residCount = r->q.seriesCount = (int32_t)r->series.size();
    r->q.errParams = r->errp;
    r->arrays(cap);
    return r;
  }
  void arrays(int cap) {
    stat.assign((size_t)std::max(cap, 1), 0.5);
    pv.assign((size_t)std::max(cap, 1), 0.5);
    q.resultCap = cap;
    q.resultCount = cap;
    written = cap;
    if (cap > 0) {
      q.stat.arr = stat.data();
      q.pValue.arr = pv.data();
    }
  }
};

std::unique_ptr<Req> pp(const std::vector<double>& y) {
  auto r = Req::ofRecords(kDiagPhillipsPerron, y);
  r->arrays(2);
  r->lags = {2};
  diagfix::useList(r->q, r->lags.data(), 1);
  r->q.trendKind = 1;
  r->q.seasonPeriod = 1;
  return r;
}

std::unique_ptr<Req> kpss(const std::vector<double>& y, int32_t bandwidth = 2) {
  auto r = Req::ofRecords(kDiagKpss, y);
  r->q.variant = 1;
  r->q.trendKind = 1;
  r->q.bandwidth = bandwidth;
  return r;
}

std::unique_ptr<Req> normality(const std::vector<double>& y) { return Req::ofRecords(kDiagNormality, y); }

std::unique_ptr<Req> lagged(uint8_t kind, std::vector<double> s, int m) {
  auto r = Req::ofSeries(kind, std::move(s), kind == kDiagArch ? 2 * m : m);
  r->q.maxOrder = m;
  r->q.tol = kMissing;
  return r;
}

std::unique_ptr<Req> bds(std::vector<double> s, double eps) {
  auto r = Req::ofSeries(kDiagBds, {}, 2);
  r->series = std::move(s);
  r->q.bdsSeries = r->series.data();
  r->q.bdsCount = (int32_t)r->series.size();
  r->q.bdsMaxDim = 3;
  r->q.bdsEps = eps;
  return r;
}

std::unique_ptr<Req> single(uint8_t kind, std::vector<double> s, double reference = 0.0) {
  auto r = Req::ofSeries(kind, std::move(s), 0);
  r->errp[0] = reference;
  return r;
}

// The exact Durbin-Watson probability with m observations of p columns.
std::unique_ptr<Req> dwExact(int m, int p) {
  auto r = std::make_unique<Req>();
  for (int t = 0; t < m; ++t)
    for (int c = 0; c < p; ++c) r->design.push_back(c == 0 ? 1.0 : std::sin(t * 1.3 + c));
  r->dwStat = {1.5};
  r->dwPv = {0.5};
  r->q.testKind = kDiagDwExact;
  r->q.depCount = 1;
  r->q.dataInMemory = 1;
  r->q.data = &r->dummy;
  r->q.dwObs = m;
  r->q.dwColCount = p;
  r->q.dwOrders = 1;
  r->q.dwDesign = r->design.data();
  r->q.dwStat = r->dwStat.data();
  r->q.dwPValue = r->dwPv.data();
  return r;
}

struct Case {
  std::string what;
  std::function<std::unique_ptr<Req>()> make;
  int32_t code;
};

// Runs a case's request on the host with the distribution extensions and
// checks its return code; the request stays for the checks of its results.
std::unique_ptr<Req> runCase(Host& h, const Case& c) {
  h.fake.setExt(&diagfix::kDistExt);
  std::unique_ptr<Req> r = c.make();
  moddiag_run(&r->q);
  EXPECT_EQ(r->q.returnCode, c.code);
  return r;
}

TEST(HostileInput, EveryKindGivesAStatusAndOnlyMissingResults) {
  const std::vector<double> w = walk(60);
  const std::vector<double> flat(40, 3.25), none(40, kMissing);
  const Case cases[] = {
      {"PP, +inf in the series", [&] { return pp(with(w, 30, INFINITY)); }, 9},
      {"PP, -inf first", [&] { return pp(with(w, 0, -INFINITY)); }, 9},
      {"PP, values near 1e300", [&] { return pp(scaled(w, 1e300)); }, 9},
      {"KPSS, +inf in the series", [&] { return kpss(with(w, 10, INFINITY)); }, 9},
      {"KPSS, values near 1e300", [&] { return kpss(scaled(w, 1e300)); }, 9},
      {"KPSS, constant series", [&] { return kpss(flat); }, 9},
      {"KPSS, bandwidth as long as the series", [&] { return kpss(w, 60); }, 2},
      {"KPSS, bandwidth far beyond it", [&] { return kpss(w, 100000); }, 2},
      {"JB, +inf in the series", [&] { return normality(with(w, 5, INFINITY)); }, 9},
      {"JB, values near 1e300", [&] { return normality(scaled(w, 1e300)); }, 9},
      {"squared-residual portmanteau, n = 1", [&] { return lagged(kDiagArch, {0.3}, 2); }, 3},
      {"squared-residual portmanteau, n = 2", [&] { return lagged(kDiagArch, {0.3, -1.2}, 2); }, 3},
      {"squared-residual normal test, n = 1", [&] { return lagged(kDiagSqResid, {0.3}, 2); }, 3},
      {"squared-residual normal test, n = 2", [&] { return lagged(kDiagSqResid, {0.3, -1.2}, 2); }, 3},
      {"rank portmanteau, n = 1", [&] { return lagged(kDiagRankQ, {0.3}, 2); }, 3},
      {"rank portmanteau, n = 2", [&] { return lagged(kDiagRankQ, {0.3, -1.2}, 2); }, 3},
      {"rank portmanteau, constant", [&] { return lagged(kDiagRankQ, flat, 3); }, 9},
      {"rank portmanteau, all missing", [&] { return lagged(kDiagRankQ, none, 3); }, 9},
      {"BDS, constant", [&] { return bds(flat, 0.5); }, 9},
      {"BDS, all missing", [&] { return bds(none, 0.5); }, 2},
      {"BDS, closeness far below the spread", [&] { return bds(w, 1e-12); }, 9},
      {"BDS, closeness NaN", [&] { return bds(w, NAN); }, 2},
      {"BDS, closeness 0", [&] { return bds(w, 0.0); }, 2},
      {"BDS, values near 1e300", [&] { return bds(scaled(w, 1e300), 1.0); }, 9},
      {"BDS, +inf in the series", [&] { return bds(with(w, 3, INFINITY), 1.0); }, 2},
      {"rank von Neumann, constant", [&] { return single(kDiagRankVonNeumann, flat); }, 9},
      {"rank von Neumann, all missing", [&] { return single(kDiagRankVonNeumann, none); }, 2},
      {"runs, all missing", [&] { return single(kDiagRuns, none); }, 2},
      {"runs, constant", [&] { return single(kDiagRuns, flat, 3.25); }, 9},
      {"runs, n = 1", [&] { return single(kDiagRuns, {1.0}); }, 3},
      {"runs, reference NaN", [&] { return single(kDiagRuns, w, NAN); }, 2},
      {"turning points, constant", [&] { return single(kDiagTurningPoints, flat); }, 9},
      {"turning points, all missing", [&] { return single(kDiagTurningPoints, none); }, 2},
      {"turning points, n = 2", [&] { return single(kDiagTurningPoints, {1.0, 2.0}); }, 3},
      {"exact DW, observations = columns", [&] { return dwExact(3, 3); }, 3},
      {"exact DW, fewer observations than columns", [&] { return dwExact(2, 3); }, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    const std::unique_ptr<Req> r = runCase(h, c);
    if (r->q.testKind == kDiagDwExact) {
      EXPECT_TRUE(ismissing(r->dwPv[0])) << r->dwPv[0];
      continue;
    }
    if (r->written == 0) {
      EXPECT_TRUE(ismissing(r->q.stat.value)) << r->q.stat.value;
      EXPECT_TRUE(ismissing(r->q.pValue.value)) << r->q.pValue.value;
    } else {
      for (int32_t i = 0; i < r->written; ++i) {
        EXPECT_TRUE(ismissing(r->stat[(size_t)i])) << i << ": " << r->stat[(size_t)i];
        EXPECT_TRUE(ismissing(r->pv[(size_t)i])) << i << ": " << r->pv[(size_t)i];
      }
    }
    if (r->q.testKind == kDiagNormality) {
      EXPECT_TRUE(ismissing(r->q.skewness));
      EXPECT_TRUE(ismissing(r->q.kurtosis));
    }
  }
}

// The same kinds on a short ordinary series still give numbers: the
// refusals above are about the inputs, not about small samples.
TEST(HostileInput, SmallOrdinarySeriesStillGiveNumbers) {
  const std::vector<double> w = walk(12);
  const Case cases[] = {
      {"rank portmanteau, n = 3", [&] { return lagged(kDiagRankQ, {0.3, -1.2, 0.8}, 1); }, 0},
      {"rank von Neumann, n = 2", [&] { return single(kDiagRankVonNeumann, {1.0, 2.0}); }, 0},
      {"rank von Neumann, n = 3", [&] { return single(kDiagRankVonNeumann, {1.0, 3.0, 2.0}); }, 0},
      {"turning points, n = 3", [&] { return single(kDiagTurningPoints, {1.0, 3.0, 2.0}); }, 0},
      {"runs, n = 4", [&] { return single(kDiagRuns, {1.0, -1.0, 2.0, -3.0}, 0.0); }, 0},
      {"squared-residual portmanteau, n = 3", [&] { return lagged(kDiagArch, {0.3, -1.2, 0.8}, 1); }, 0},
      {"KPSS, bandwidth one below the series", [&] { return kpss(w, 11); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Host h;
    const std::unique_ptr<Req> r = runCase(h, c);
    const double s = r->written == 0 ? r->q.stat.value : r->stat[0];
    EXPECT_TRUE(std::isfinite(s)) << s;
  }
}

// A constant series is not evidence against randomness: before, the turning
// points gave p = 7.5e-17 and the rank von Neumann ratio p = 2e-30 on one.
TEST(HostileInput, ConstantSeriesAreNeverSignificant) {
  for (uint8_t kind : {kDiagTurningPoints, kDiagRankVonNeumann}) {
    Host h;
    std::unique_ptr<Req> r = single(kind, std::vector<double>(50, 1.0));
    moddiag_run(&r->q);
    EXPECT_EQ(r->q.returnCode, 9) << (int)kind;
    EXPECT_FALSE(r->q.pValue.value < 0.05) << (int)kind;
  }
}

}  // namespace
