// The unit-root and cointegration kernels of kinds 4 and 18: the
// Phillips-Perron test on a factored level regression, the augmented
// Dickey-Fuller test and the residual-based cointegration test through the
// unit-root regression engine.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/difftests/qrfactor.h"
#include "tarvelix/difftests/urtreg.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/linalg/vecblas.h"
#include "tarvelix/prob/dfprob.h"

namespace difftests {

namespace {


// Bound marks: a tabled p-value at its lower clamp is stored just below it.
constexpr double kMarkDelta = 0.00000001;
constexpr double kDfLowClamp = 0.0001;
constexpr double kFLowClamp = 0.01;

// The dependent series, missing where a record holds a missing value.
int32_t readSeries(DiagTestRequest* q, double* y) {
  const int32_t w = q->depCount + q->regCount;
  RecordReader in(q, 1);
  for (int32_t t = 0; t < q->obsCount; ++t) {
    const double* rec = in.next();
    if (!rec) return kDiagFileFailed;
    y[t] = anymissing(rec, w) ? kMissing : rec[w - 1];
  }
  return 0;
}

// The lag list handed to the engine (work2 as int32) and its largest entry.
int32_t* engineLags(DiagTestRequest* q, int32_t* maxLag) {
  auto* lags = reinterpret_cast<int32_t*>(q->work2);
  if (q->lagListGiven > 0) {
    *maxLag = -1;
    for (int32_t i = 0; i < q->lagCount; ++i) {
      lags[i] = q->lag.list[i];
      *maxLag = std::max(*maxLag, lags[i]);
    }
  } else {
    lags[0] = q->lag.lag;
    *maxLag = q->lag.lag;
  }
  return lags;
}

int32_t lagTotal(const DiagTestRequest* q) { return q->lagListGiven > 0 ? q->lagCount : 1; }

// Runs the augmented fits on series y (n values, differences into dy);
// 0 with the engine record created, or the kernel's code with nothing held.
int32_t runEngine(DiagTestRequest* q, const double* y, double* dy, UrtRegWork* w) {
  int32_t maxLag;
  int32_t* lags = engineLags(q, &maxLag);
  const int32_t status =
      testRegState(1, 1, -1, 1, maxLag, lagTotal(q), lags, 0.05, 1, q->obsCount, w);
  if (status != 0) {
    qzStatusSet((uint32_t)status);
    return kDiagNoMemory;
  }
  if (adfFitLags(y, q->obsCount, w, dy) < 0) {
    testRegState(0, 0, 0, 0, 0, 0, nullptr, 0.0, 0, 0, w);
    return kDiagNotComputable;
  }
  return 0;
}

double orMissing(double stat, double p) { return notfinite(stat) || notfinite(p) ? kMissing : p; }

}  // namespace

int32_t adftest(DiagTestRequest* q) {
  const int32_t n = q->obsCount;
  double* y = q->work;
  double* dy = q->work + n;
  if (readSeries(q, y)) return kDiagFileFailed;
  UrtRegWork w;
  const int32_t rc = runEngine(q, y, dy, &w);
  if (rc) return rc;
  const UrtResult* slots = q->trendKind == 0 ? w.resZero : q->trendKind == 1 ? w.resSingle
                           : q->trendKind == 2 ? w.resTrend : nullptr;
  int32_t at = 0;
  for (int32_t i = 0; i < lagTotal(q); ++i) {
    UrtResult r;
    if (slots) r = slots[i];
    else urtFailSlot(&r);
    q->stat.arr[3 * i] = r.rhoStat;
    q->stat.arr[3 * i + 1] = r.tauStat;
    q->stat.arr[3 * i + 2] = r.fStat;
    if (q->skipPValues) continue;
    double pr = orMissing(r.rhoStat, r.rhoProb), pt = orMissing(r.tauStat, r.tauProb);
    double pf = orMissing(r.fStat, r.fTabProb);
    if (pr == kDfLowClamp) pr = kDfLowClamp - kMarkDelta;
    if (pt == kDfLowClamp) pt = kDfLowClamp - kMarkDelta;
    if (pf == kFLowClamp) pf = kFLowClamp - kMarkDelta;
    q->pValue.arr[at++] = pr;
    q->pValue.arr[at++] = pt;
    q->pValue.arr[at++] = pf;
  }
  testRegState(0, 0, 0, 0, 0, 0, nullptr, 0.0, 0, 0, &w);
  return 0;
}

namespace {

// Critical values of the residual-based cointegration tau by the number of
// regressors besides the intercept (rows 1 to 5); columns belong to the
// levels kEgLevels. The last column holds the 1% values.
constexpr double kEgLevels[5] = {0.975, 0.1, 0.05, 0.025, 0.01};
constexpr double kEgConst[5][5] = {{-0.30, -3.04, -3.34, -3.59, -3.90},
                                   {-0.85, -3.45, -3.74, -4.00, -4.29},
                                   {-1.30, -3.81, -4.10, -4.35, -4.64},
                                   {-1.68, -4.13, -4.42, -4.66, -4.96},
                                   {-2.01, -4.42, -4.71, -4.96, -5.25}};
constexpr double kEgTrend[5][5] = {{-1.03, -3.50, -3.78, -4.03, -4.32},
                                   {-1.39, -3.84, -4.12, -4.37, -4.66},
                                   {-1.74, -4.15, -4.43, -4.68, -4.97},
                                   {-2.04, -4.43, -4.72, -4.96, -5.25},
                                   {-2.32, -4.70, -4.98, -5.23, -5.52}};
// Without deterministic terms: the asymptotic quantiles of the residual
// tau at the same levels, from the numerical distribution-function
// surfaces of the no-constant case (test/difftests/data/make_unitroot.py).
#include "tarvelix/difftests/egnone.inc"

}  // namespace

double egPValue(double s, int32_t trendKind, int32_t k) {
  if (notfinite(s)) return kMissing;
  const int32_t row = (k <= 1 || k >= 6) ? 0 : k - 1;
  const double* cv = trendKind == 1 ? kEgConst[row] : trendKind == 0 ? kEgNone[row] : kEgTrend[row];
  int32_t j = 0;
  while (j < 5 && !(s > cv[j])) ++j;
  if (j == 0) return kEgLevels[0];
  if (j == 5) return kEgLevels[4] - kMarkDelta;
  return kEgLevels[j - 1] + (s - cv[j - 1]) / (cv[j] - cv[j - 1]) * (kEgLevels[j] - kEgLevels[j - 1]);
}

int32_t egtest(DiagTestRequest* q) {
  const int32_t n = q->obsCount, k = q->regCount, L = q->depCount + k, c = q->trendKind;
  if (c < 0 || c > 2) return kDiagNotComputable;
  const int32_t p = c == 0 ? k - 1 : c == 1 ? k : k + 1, m = p + 1, d = q->workDim;
  if (p < 0 || m > d) return kDiagNotComputable;
  double* row = q->qrWork + m + 1;
  // The augmented row: regressors of the layout, then the dependent value.
  auto build = [&](const double* rec, int32_t i, double* out) {
    int32_t at = 0;
    if (c == 2) out[at++] = i + 1.0;
    for (int32_t j = c == 0 ? 1 : 0; j < k; ++j) out[at++] = rec[j];
    out[at] = rec[k];
  };
  int32_t rc = factorRecords(q, m, [&](const double* rec, int32_t i) {
    build(rec, i, row);
    return row;
  });
  if (rc == 0) rc = solveFactor(q, p, q->qrWork);
  if (rc) return rc;
  double* e = q->work;
  {
    RecordReader in(q, 1);
    for (int32_t i = 0; i < n; ++i) {
      const double* rec = in.next();
      if (!rec) return kDiagFileFailed;
      if (anymissing(rec, L)) {
        e[i] = kMissing;
        continue;
      }
      build(rec, i, row);
      e[i] = row[p] - (p > 0 ? vddot(row, q->qrWork, p) : 0.0);
    }
  }
  UrtRegWork w;
  if ((rc = runEngine(q, e, q->work + n, &w))) return rc;
  int32_t at = 0;
  for (int32_t i = 0; i < lagTotal(q); ++i) {
    const UrtResult& r = w.resZero[i];
    q->stat.arr[2 * i] = r.rhoStat;
    q->stat.arr[2 * i + 1] = r.tauStat;
    if (q->skipPValues) continue;
    q->pValue.arr[at + 1] = egPValue(r.tauStat, c, k - 1);
    at += 2;
  }
  testRegState(0, 0, 0, 0, 0, 0, nullptr, 0.0, 0, 0, &w);
  return 0;
}

int32_t pptest(DiagTestRequest* q) {
  const int32_t n = q->obsCount, w = q->depCount + q->regCount, tk = q->trendKind;
  const int32_t cols = 1 + q->testRegCount, d = q->workDim, c = tk + 1;
  if (c < 1 || c > 3 || cols > d) return kDiagNotComputable;
  double* coef = q->work;
  double* gamma = coef + q->testRegCount;  // gamma(1 .. lagOrder) at gamma[0 ..]
  double* ring = gamma + q->lagOrder;
  double* inv = ring + q->lagOrder + 1;
  double* row = q->qrWork + cols + 1;
  // Row j of the regression: y(j-1), 1, [j-1,] y(j).
  auto build = [&](double prev, double cur, int32_t j) {
    int32_t at = 0;
    row[at++] = prev;
    row[at++] = 1.0;
    if (tk > 1) row[at++] = j - 1.0;
    row[at] = cur;
  };
  std::memset(q->tri, 0, sizeof(double) * (size_t)d * (d + 1));
  int32_t loaded = 0, T = 0;
  {
    RecordReader in(q, 1);
    double prev = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      const double* rec = in.next();
      if (!rec) return kDiagFileFailed;
      if (anymissing(rec, w)) continue;
      ++T;
      if (T >= 2) {
        build(prev, rec[w - 1], T);
        if (addFactorRow(q, row, cols, &loaded)) return kDiagNotComputable;
      }
      prev = rec[w - 1];
    }
  }
  if (T <= tk + 2) return kDiagNotComputable;
  if (q->lagListGiven > 0 && q->lagCount <= 0) return 0;
  const int32_t N = T - 1, lagN = lagTotal(q), depCol = cols - 1;
  int32_t formed = 0;
  for (int32_t li = 0; li < lagN; ++li) {
    const int32_t l = q->lagListGiven > 0 ? q->lag.list[li] : q->lag.lag;
    std::memset(coef, 0, sizeof(double) * (size_t)c);
    if (trifactop(1, c, 1, d, d, 1, q->tri, q->tri + depCol, coef)) return kDiagNotComputable;
    const double rho = coef[0];
    // The part of the dependent not explained by the first c columns.
    double rss = 0.0;
    for (int32_t r = c; r <= depCol; ++r) {
      const double v = q->tri[(int64_t)r * d + depCol];
      rss += v * v;
    }
    std::memset(inv, 0, sizeof(double) * (size_t)(c + 1) * c);
    if (trifactop(3, c, c, d, 0, c, q->tri, nullptr, inv) || trifactop(9, c, c, c, 0, 0, inv, nullptr, nullptr) ||
        trifactop(8, c, c, c, 0, 0, inv, nullptr, nullptr))
      return kDiagNotComputable;
    const double c11 = inv[0];
    const double s02 = rss / N, s2 = rss / (N - c);
    // A negative or oversized truncation lag has no ring to use.
    if (s2 == 0.0 || c11 == 0.0 || l < 0 || l > q->lagOrder) continue;
    ++formed;
    const double se = std::sqrt(s2 * c11), t = (rho - 1.0) / se, f = (double)N * N * c11;
    std::memset(gamma, 0, sizeof(double) * (size_t)std::max(l, 1));
    std::memset(ring, 0, sizeof(double) * (size_t)(l + 1));
    {
      RecordReader in(q, 1);
      double prev = 0.0;
      int32_t seen = 0, m = 0, pos = 0;
      for (int32_t i = 0; i < n; ++i) {
        const double* rec = in.next();
        if (!rec) return kDiagFileFailed;
        if (anymissing(rec, w)) continue;
        ++seen;
        if (seen >= 2) {
          build(prev, rec[w - 1], seen);
          ++m;
          const double e = row[depCol] - vddot(row, coef, c);
          for (int32_t h = 1; h <= std::min(l, m - 1); ++h) {
            const int32_t back = ((pos - h) % (l + 1) + (l + 1)) % (l + 1);
            gamma[h - 1] += e * ring[back];
          }
          ring[pos] = e;
          pos = (pos + 1) % (l + 1);
        }
        prev = rec[w - 1];
      }
    }
    double lambda = 0.0;
    for (int32_t h = 1; h <= l; ++h) lambda += 2.0 * (1.0 - (double)h / (l + 1)) * gamma[h - 1] / N;
    const double sigma2 = s02 + lambda;
    const double zrho = N * (rho - 1.0) - 0.5 * f * lambda;
    setSlot(q, q->stat, 2 * li, zrho);
    double ztau = kMissing;
    if (sigma2 > 0.0 && s02 > 0.0 && f > 0.0) {
      ztau = t * std::sqrt(s02 / sigma2) - 0.5 * lambda * std::sqrt(f / sigma2);
      setSlot(q, q->stat, 2 * li + 1, ztau);
    }
    if (q->skipPValues) continue;
    using Df = int32_t (*)(double, int32_t, int32_t, double*);
    static constexpr Df kRho[3] = {dfp_rho_zero, dfp_rho_single, dfp_rho_trend};
    static constexpr Df kTau[3] = {dfp_tau_zero, dfp_tau_single, dfp_tau_trend};
    const double stats[2] = {zrho, ztau};
    for (int32_t s = 0; s < 2; ++s) {
      double p = kMissing;
      if (tk >= 0 && tk <= 2 && !notfinite(stats[s])) {
        // The surfaces take the regression rows, not the record count.
        if ((s == 0 ? kRho[tk] : kTau[tk])(stats[s], N, q->seasonPeriod, &p) != 0) p = kMissing;
      }
      setSlot(q, q->pValue, 2 * li + s, p);
    }
  }
  // No lag gave a statistic: an exact fit, or values the arithmetic could
  // not hold.
  return formed == 0 && lagN > 0 ? kDiagNotComputable : 0;
}

}  // namespace difftests
