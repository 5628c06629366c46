// Randomness tests of one series: rank portmanteau of the squares (kind
// 13), rank von Neumann ratio (kind 15), runs about a reference value
// (kind 16), turning points (kind 17) and the BDS test of independence
// (kind 14).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "host/distext.h"
#include "host/ext.h"
#include "host/missing.h"
#include "tarvelix/difftests/internal.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/tdist.h"
#include "tarvelix/frame/numcheck.h"

namespace difftests {

namespace {


// The square root of 2^-53: the p-value of a cumulative probability that
// is not inside [0, 1).
constexpr double kPFloor = 1.053671212772351e-08;

double pFromCdf(double c) {
  if (c >= 0.5 && c < 1.0) return 2.0 * (1.0 - c);
  if (c >= 0.0 && c < 0.5) return 2.0 * c;
  return kPFloor;
}

// Merges the sorted runs x[0, h) and x[h, n) through tmp; equal values keep
// their order and a false comparison (a NaN) takes the left element.
void mergeRuns(double* x, int32_t n, int32_t h, int32_t* idx, double* tmp, int32_t* itmp) {
  const bool withIdx = idx && itmp;
  int32_t i = 0, j = 0, o = 0;
  while (i < h && j < n - h) {
    if (x[h + j] < x[i]) {
      if (withIdx) itmp[o] = idx[h + j];
      tmp[o++] = x[h + j++];
    } else {
      if (withIdx) itmp[o] = idx[i];
      tmp[o++] = x[i++];
    }
  }
  while (i < h) {
    if (withIdx) itmp[o] = idx[i];
    tmp[o++] = x[i++];
  }
  while (j < n - h) {
    if (withIdx) itmp[o] = idx[h + j];
    tmp[o++] = x[h + j++];
  }
  std::memcpy(x, tmp, sizeof(double) * (size_t)n);
  if (withIdx) std::memcpy(idx, itmp, sizeof(int32_t) * (size_t)n);
}

bool allFinite(const double* x, int32_t n) {
  for (int32_t t = 0; t < n; ++t)
    if (notfinite(x[t])) return false;
  return true;
}

// True when every value equals the first: a series without spread.
bool constantSeries(const double* x, int32_t n) {
  for (int32_t t = 1; t < n; ++t)
    if (x[t] != x[0]) return false;
  return true;
}

// Sorts the series in place and fills rank[t] (from 1, ties in series order).
void rankSeries(double* x, int32_t n, int32_t* idx, int32_t* rank, double* tmp, int32_t* itmp) {
  for (int32_t i = 0; i < n; ++i) idx[i] = i;
  msortidx(x, n, idx, tmp, itmp);
  for (int32_t j = 0; j < n; ++j) rank[idx[j]] = j + 1;
}

}  // namespace

void msortidx(double* x, int32_t n, int32_t* idx, double* tmp, int32_t* itmp) {
  if (n < 2) return;
  const int32_t h = n / 2;
  msortidx(x, h, idx, tmp, itmp);
  msortidx(x + h, n - h, idx ? idx + h : nullptr, tmp, itmp);
  mergeRuns(x, n, h, idx, tmp, itmp);
}

int32_t rankqtest(DiagTestRequest* q) {
  const int32_t N = q->residCount, K = q->maxOrder;
  double* x = q->resid;
  for (int32_t k = 0; k < K; ++k) q->stat.arr[k] = q->pValue.arr[k] = kMissing;
  // The variances of the lag correlations need three values.
  if (N < 3) return kDiagTooFew;
  if (notfinite(q->errParams[1])) return kDiagBadInput;
  for (int32_t t = 0; t < N; ++t) x[t] = notfinite(x[t]) ? q->errParams[1] : x[t] * x[t];
  // Equal squares would be ranked by their order alone.
  if (constantSeries(x, N)) return kDiagNotComputable;
  int32_t* idx = reinterpret_cast<int32_t*>(q->work3);
  int32_t* rank = idx + N;
  rankSeries(x, N, idx, rank, q->work, rank + N);
  const double mean = (N + 1) / 2.0, S = (double)N * ((double)N * N - 1.0) / 12.0, n = N;
  double Q = 0.0;
  for (int32_t k = 1; k <= K; ++k) {
    double sum = 0.0;
    for (int32_t t = 0; t + k < N; ++t) sum += (rank[t] - mean) * (rank[t + k] - mean);
    const double r = sum / S;
    const double mu = -(n - k) / (n * (n - 1.0));
    const double num = 5 * n * n * n * n - (5.0 * k + 9) * n * n * n + 9.0 * (k - 2) * n * n + 2.0 * k * (5.0 * k + 8) * n +
                       16.0 * k * k;
    const double var = num / (5.0 * (n - 1) * (n - 1) * n * n * (n + 1));
    if (!(var > 0.0)) break;
    Q += (r - mu) * (r - mu) / var;
    q->stat.arr[k - 1] = Q;
    q->pValue.arr[k - 1] = notfinite(Q) ? kMissing : Q > 0.0 ? chisq_upper(Q, k) : 0.9999;
  }
  return 0;
}

int32_t rankvntest(DiagTestRequest* q) {
  const int32_t N = q->seriesCount;
  setSlot(q, q->stat, 0, kMissing);
  setSlot(q, q->pValue, 0, kMissing);
  // One value has no rank differences: the statistic stays missing and the
  // request succeeds (two values already give a ratio).
  if (N < 2) return 0;
  if (!allFinite(q->resid, N)) return kDiagBadInput;
  if (constantSeries(q->resid, N)) return kDiagNotComputable;
  int32_t* idx = reinterpret_cast<int32_t*>(q->work3);
  int32_t* rank = idx + std::max(N, 0);
  if (N > 0) rankSeries(q->resid, N, idx, rank, q->work, rank + N);
  const double D = (double)(N - 1) * N * (N + 1) / 12.0;
  double z = kMissing;
  if (D > 0.0) {
    double NM = 0.0;
    for (int32_t t = 0; t + 1 < N; ++t) NM += (double)(rank[t + 1] - rank[t]) * (rank[t + 1] - rank[t]);
    z = std::sqrt((double)N) * 0.5 * (NM / D - 2.0);
    setSlot(q, q->stat, 0, z);
    setSlot(q, q->pValue, 0, twoSidedNormalP(z));
  }
  if (q->rvnPMethod != 2 || N > 100) return 0;
  const auto* ext = static_cast<const QzdistExtension*>(qzExtensionLoad(kQzdistExtName, 6, 0));
  int32_t status = 0;
  if (!notfinite(z)) {
    setSlot(q, q->pValue, 0, kMissing);
    if (!ext || !ext->rankVnCdf) {
      status = 1;
    } else {
      double c;
      status = ext->rankVnCdf(z, N, 0, &c);
      if (status == 0) setSlot(q, q->pValue, 0, pFromCdf(c));
    }
  }
  if (ext) qzExtensionRelease(ext);
  return status;
}

int32_t runstest(DiagTestRequest* q) {
  const int32_t N = q->seriesCount;
  const double c = q->errParams[0];
  setSlot(q, q->stat, 0, kMissing);
  setSlot(q, q->pValue, 0, kMissing);
  if (N < 2) return kDiagTooFew;
  const double* x = q->resid;
  if (notfinite(c) || !allFinite(x, N)) return kDiagBadInput;
  double n1 = 0, n2 = 0, R = 1;
  for (int32_t t = 0; t < N; ++t) {
    const bool above = x[t] - c >= 0.0;
    above ? ++n1 : ++n2;
    if (t > 0 && above != (x[t - 1] - c >= 0.0)) ++R;
  }
  const double mu = 1.0 + 2.0 * n1 * n2 / N, var = (mu - 1.0) * (mu - 2.0) / (N - 1.0);
  // Every value on one side: no runs to count.
  if (!(var > 0.0)) return kDiagNotComputable;
  const double z = (R - mu) / std::sqrt(var);
  setSlot(q, q->stat, 0, z);
  setSlot(q, q->pValue, 0, twoSidedNormalP(z));
  return 0;
}

int32_t turnpointtest(DiagTestRequest* q) {
  const int32_t N = q->seriesCount;
  setSlot(q, q->stat, 0, kMissing);
  setSlot(q, q->pValue, 0, kMissing);
  if (N < 3) return kDiagTooFew;
  const double* x = q->resid;
  if (!allFinite(x, N)) return kDiagBadInput;
  // A flat series has no turning point by construction, not by chance.
  if (constantSeries(x, N)) return kDiagNotComputable;
  double T = 0;
  for (int32_t t = 1; t + 1 < N; ++t)
    if ((x[t] > x[t - 1] && x[t] > x[t + 1]) || (x[t - 1] > x[t] && x[t + 1] > x[t])) ++T;
  const double v = (16.0 * N - 29.0) / 90.0;
  if (v > 0.0) {
    const double z = (T - 2.0 * (N - 2) / 3.0) / std::sqrt(v);
    setSlot(q, q->stat, 0, z);
    setSlot(q, q->pValue, 0, twoSidedNormalP(z));
  }
  return 0;
}

int32_t bdstest(DiagTestRequest* q) {
  const int32_t N = q->bdsCount, M = q->bdsMaxDim;
  const double* x = q->bdsSeries;
  const double eps = q->bdsEps;
  for (int32_t m = 2; m <= M; ++m) q->stat.arr[m - 2] = q->pValue.arr[m - 2] = kMissing;
  if (notfinite(eps) || !(eps > 0.0) || !allFinite(x, N)) return kDiagBadInput;
  int32_t* bits = q->work3 ? reinterpret_cast<int32_t*>(q->work3) : nullptr;
  int32_t* lowCount = bits + 65536;
  int32_t* highCount = lowCount + N;
  int32_t* pattern = highCount + N;
  int32_t* pairCount = pattern + N + (M - 1) - 1;  // entry m - 1 for dimension m (entry 0 unused here)
  double* C1 = q->work;
  double* c2pow = C1 + M;
  double* c1pow = c2pow + M;
  double* kpow = c1pow + M;
  double* Cm = kpow + M;
  double* sig = Cm + M - 1;
  bits[0] = 0;
  bits[1] = 1;
  for (int32_t s = 2; s <= 32768; s *= 2)
    for (int32_t j = 0; j < s; ++j) bits[s + j] = bits[j] + 1;
  for (int32_t i = 0; i < N; ++i) lowCount[i] = 1;
  const int32_t B = (int32_t)((N - 1) * 0.0625 + 0.9375);
  for (int32_t b = 0; b < B; ++b) {
    const int32_t last = N - 2 - 16 * b;
    for (int32_t i = 0; i <= last; ++i) {
      int32_t pat = 0, qq = 0;
      for (; qq < 16; ++qq) {
        const int32_t j = i + 1 + 16 * b + qq;
        if (j >= N) break;
        pat <<= 1;
        if (std::fabs(x[j] - x[i]) <= eps) {
          pat |= 1;
          ++highCount[i];
          ++lowCount[j];
        }
      }
      pattern[i] = pat << (16 - qq);
    }
    for (int32_t i = std::max(last + 1, 0); i < N - 1; ++i) pattern[i] = 0;
    for (int32_t d = 1; d <= M - 1 && d <= last; ++d)
      for (int32_t i = last; i >= d; --i) {
        pattern[i] &= pattern[i - 1];
        pairCount[d] += bits[pattern[i] & 0xFFFF];
      }
  }
  // One-dimensional counts on the subsamples that start at k.
  double count = 0.0, pairs = 0.0;
  double P = 0.0;
  if (M < N) {
    for (int32_t i = M - 1; i <= N - 2; ++i) count += highCount[i];
    pairs = (double)(N - M) * (N - M + 1) / 2.0;
    C1[M - 1] = count / pairs;
    for (int32_t k = M - 2; k >= 0; --k) {
      count += highCount[k];
      pairs += N - k - 1;
      C1[k] = count / pairs;
    }
    P = count;
  }
  const double C = C1[0];
  // No pair close, or every pair: the closeness is of the wrong scale for
  // the series (a constant series has every pair close).
  if (!(C > 0.0 && C < 1.0)) return kDiagNotComputable;
  double sq = 0.0;
  for (int32_t i = 0; i < N; ++i) {
    const double c = (double)lowCount[i] + highCount[i];
    sq += c * c;
  }
  const double K = (sq - 6.0 * P - N) / ((double)N * (N - 1.0) * (N - 2.0));
  for (int32_t i = 0; i < M; ++i) {
    c2pow[i] = std::pow(C * C, i + 1);
    kpow[i] = std::pow(K, i + 1);
    c1pow[i] = std::pow(C1[i], i + 1);
  }
  for (int32_t m = 2; m <= M; ++m) {
    Cm[m - 2] = 2.0 * pairCount[m - 1] / ((double)(N - m + 1) * (N - m));
    double V = kpow[m - 1] + (m - 1.0) * (m - 1.0) * c2pow[m - 1] - (double)m * m * K * c2pow[m - 2];
    for (int32_t i = 1; i <= m - 1; ++i) V += 2.0 * kpow[m - i - 1] * c2pow[i - 1];
    if (!(V > 0.0) || notfinite(V)) {
      for (int32_t j = 2; j <= M; ++j) q->stat.arr[j - 2] = q->pValue.arr[j - 2] = kMissing;
      return kDiagNotComputable;
    }
    sig[m - 2] = 2.0 * std::sqrt(V);
    const double w = std::sqrt((double)(N - m + 1)) * (Cm[m - 2] - c1pow[m - 1]) / sig[m - 2];
    q->stat.arr[m - 2] = w;
    q->pValue.arr[m - 2] = twoSidedNormalP(w);
  }
  int32_t status = 0;
  if (q->bdsPMethod == 2 && N < 500) {
    const auto* ext = static_cast<const QzdistExtension*>(qzExtensionLoad(kQzdistExtName, 6, 0));
    for (int32_t m = 2; m <= M; ++m) {
      const double w = q->stat.arr[m - 2];
      if (notfinite(w)) {
        q->pValue.arr[m - 2] = kMissing;
        continue;
      }
      q->pValue.arr[m - 2] = kMissing;
      if (!ext || !ext->bdsCdf) {
        status = 1;
        continue;
      }
      double c;
      status = ext->bdsCdf(w, q->bdsDistParam, m, N, &c);
      if (status == 0) q->pValue.arr[m - 2] = pFromCdf(c);
    }
    if (ext) qzExtensionRelease(ext);
  }
  return status;
}

}  // namespace difftests
