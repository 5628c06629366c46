// Distribution functions of the test statistics whose laws have no closed
// form, by interpolation in published critical-value tables.
#include "minihost/ext/dists.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/distext.h"

namespace minihost {

namespace {

// Linear interpolation of an upper-tail probability in a row of critical
// values (ascending) with their probabilities; beyond the ends the end
// probabilities hold.
double tableInterp(double s, const double* crit, const double* prob, int n) {
  if (s <= crit[0]) return prob[0];
  if (s >= crit[n - 1]) return prob[n - 1];
  int i = 1;
  while (s > crit[i]) ++i;
  return prob[i - 1] + (s - crit[i - 1]) / (crit[i] - crit[i - 1]) * (prob[i] - prob[i - 1]);
}

// The stationarity statistic's asymptotic upper critical values without
// deterministic terms, around a mean and around a linear trend, with no
// stochastic regressors.
constexpr double kKpssNoneCrit[3] = {1.195, 1.656, 2.759};
constexpr double kKpssNoneProb[3] = {0.10, 0.05, 0.01};
constexpr double kKpssMeanCrit[4] = {0.347, 0.463, 0.574, 0.739};
constexpr double kKpssTrendCrit[4] = {0.119, 0.146, 0.176, 0.216};
constexpr double kKpssProb[4] = {0.10, 0.05, 0.025, 0.01};

int32_t kpssCdf(const double* params, const double* values, int32_t count, double* out) {
  if (count != 1 || !params || !values || !out) return 2;
  const double s = values[0];
  if (!std::isfinite(s)) return 2;
  // Only the tabled cases: no stochastic regressors.
  if (params[1] != 0.0) return 9;
  const int kind = (int)params[0];
  double p;
  if (kind == 1)
    p = tableInterp(s, kKpssNoneCrit, kKpssNoneProb, 3);
  else if (kind == 2)
    p = tableInterp(s, kKpssMeanCrit, kKpssProb, 4);
  else if (kind == 3)
    p = tableInterp(s, kKpssTrendCrit, kKpssProb, 4);
  else
    return 2;
  *out = 1.0 - p;
  return 0;
}

const KpssExtension kKpss = {{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, kpssCdf}};

// Lower-tail probability of a statistic that rejects for small values,
// from its 1%, 5% and 10% critical values (ascending): linear in between,
// the end probabilities beyond.
double lowerTail(double s, const double* crit) {
  static constexpr double kLevels[3] = {0.01, 0.05, 0.10};
  return tableInterp(s, crit, kLevels, 3);
}

// GLS unit-root tests, 1%, 5% and 10% critical values. The DF-GLS
// statistic with a constant follows the Dickey-Fuller tau without
// deterministic terms (asymptotic values); with a trend, and the
// point-optimal statistic in both cases, by sample size: rows for 50, 100,
// 200 observations and the limit.
constexpr double kGlsTauConst[3] = {-2.5658, -1.9393, -1.6156};
constexpr double kGlsTauTrend[4][3] = {
    {-3.77, -3.19, -2.89}, {-3.58, -3.03, -2.74}, {-3.46, -2.93, -2.64}, {-3.48, -2.89, -2.57}};
constexpr double kPtConst[4][3] = {{1.87, 2.97, 3.91}, {1.95, 3.11, 4.17}, {1.91, 3.17, 4.33}, {1.99, 3.26, 4.48}};
constexpr double kPtTrend[4][3] = {{4.22, 5.72, 6.77}, {4.26, 5.64, 6.79}, {4.05, 5.66, 6.86}, {3.96, 5.62, 6.89}};

// The sample-size row: the nearest of 50, 100, 200 and the limit.
int sizeRow(double T) { return T < 75 ? 0 : T < 150 ? 1 : T < 400 ? 2 : 3; }

int32_t glsTau(double s, double T, int d, double* out) {
  if (d == 1) *out = lowerTail(s, kGlsTauConst);
  else if (d == 2) *out = lowerTail(s, kGlsTauTrend[sizeRow(T)]);
  else return 9;
  return 0;
}

int32_t pointOptimal(double s, double T, int d, double* out) {
  if (d == 1) *out = lowerTail(s, kPtConst[sizeRow(T)]);
  else if (d == 2) *out = lowerTail(s, kPtTrend[sizeRow(T)]);
  else return 9;
  return 0;
}

int32_t iersProb(const double* params, const double* values, int32_t count, double* out) {
  if (count != 1 || !params || !values || !out || !std::isfinite(values[0])) return 2;
  const int d = (int)params[0];
  if (params[1] == 2.0) return glsTau(values[0], params[2], d, out);
  if (params[1] == 1.0) return pointOptimal(values[0], params[2], d, out);
  return 2;
}

const ErsExtension kErs = {iersProb};

// The modified statistics' asymptotic 1%, 5% and 10% critical values with
// a constant (GLS constant -7) and with a trend (-13.5).
constexpr double kMza[2][3] = {{-13.8, -8.1, -5.7}, {-23.8, -17.3, -14.2}};
constexpr double kMzt[2][3] = {{-2.58, -1.98, -1.62}, {-3.42, -2.91, -2.62}};
constexpr double kMsb[2][3] = {{0.174, 0.233, 0.275}, {0.143, 0.168, 0.185}};
constexpr double kMpt[2][3] = {{1.78, 3.17, 4.45}, {4.03, 5.48, 6.67}};

template <const double (&T)[2][3]>
int32_t modifiedCdf(double s, int32_t, int32_t d, double* out) {
  if (!out || !std::isfinite(s) || (d != 1 && d != 2)) return 9;
  *out = lowerTail(s, T[d - 1]);
  return 0;
}

int32_t glsTauCdf(double s, int32_t n, int32_t d, double* out) {
  if (!out || !std::isfinite(s)) return 9;
  return glsTau(s, n, d, out);
}

int32_t ptCdf(double s, int32_t n, int32_t d, double* out) {
  if (!out || !std::isfinite(s)) return 9;
  return pointOptimal(s, n, d, out);
}

// ---- rank von Neumann ratio

// Exact law of NM = sum (R[t+1] - R[t])^2 over the N! equally likely rank
// orders, counted once by tools/rvn/rvngen.cpp for N up to kRvnTableMax.
struct RvnCell {
  int32_t value;
  uint64_t count;  // totals reach N! beyond 2^53
};
#include "minihost/ext/rvntable.inc"

// P(NM <= nm) at n values, n in the table.
double exactRvnCdf(int n, double nm) {
  const int from = kRvnStart[n - kRvnTableMin], to = kRvnStart[n - kRvnTableMin + 1];
  uint64_t below = 0, total = 0;
  for (int i = from; i < to; ++i) {
    total += kRvnCells[i].count;
    if ((double)kRvnCells[i].value <= nm + 1e-9) below += kRvnCells[i].count;
  }
  return (double)below / (double)total;
}

// P(X <= x) for X ~ Beta(a, a), by Simpson's rule on the density.
double betaSymCdf(double x, double a) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  const bool flip = x > 0.5;
  const double u = flip ? 1.0 - x : x;
  const int n = 4000;
  const double h = u / n, logB = 2.0 * std::lgamma(a) - std::lgamma(2.0 * a);
  auto f = [&](double t) { return t <= 0.0 ? (a < 1.0 ? 0.0 : (a == 1.0 ? 1.0 : 0.0)) : std::exp((a - 1.0) * (std::log(t) + std::log1p(-t)) - logB); };
  double s = f(0.0) + f(u);
  for (int i = 1; i < n; ++i) s += f(i * h) * (i % 2 ? 4.0 : 2.0);
  const double lower = s * h / 3.0;
  return flip ? 1.0 - lower : lower;
}

// The cumulative probability of the standardised ratio z at n values:
// exact up to kRvnTableMax, then the symmetric beta law on [0, 4] with the
// exact mean 2 and variance of the ratio.
int32_t rankVnCdf(double z, int32_t n, int32_t, double* out) {
  if (!out || !std::isfinite(z) || n < 3 || n > 100) return 9;
  const double ratio = 2.0 + 2.0 * z / std::sqrt((double)n);
  const double D = (double)(n - 1) * n * (n + 1) / 12.0;
  if (n <= kRvnTableMax) {
    *out = exactRvnCdf(n, ratio * D);
    return 0;
  }
  const double N = n;
  const double var = 4.0 * (N - 2) * (5 * N * N - 2 * N - 9) / (5 * N * (N + 1) * (N - 1) * (N - 1));
  const double a = (4.0 / var - 1.0) / 2.0;
  *out = betaSymCdf(ratio / 4.0, a);
  return 0;
}

// ---- BDS statistic

#include "minihost/ext/bdstable.inc"

// Nearest grid point by the ratio of the values.
template <typename T, int K>
int nearest(const T (&grid)[K], double v) {
  int best = 0;
  for (int i = 1; i < K; ++i)
    if (std::fabs(std::log(grid[i] / v)) < std::fabs(std::log(grid[best] / v))) best = i;
  return best;
}

// The small-sample law of the statistic for dimension m at n values with
// epsilon = distParam standard deviations: the simulated quantiles of the
// nearest tabled sample size and ratio, interpolated linearly; beyond the
// extreme quantiles their probabilities hold.
int32_t bdsCdf(double w, double distParam, int32_t m, int32_t n, double* out) {
  if (!out || !std::isfinite(w) || !(distParam > 0.0) || m < 2 || m > 5 || n < 3) return 9;
  const double* qv = kBdsQuantiles[nearest(kBdsSizes, n)][nearest(kBdsRatios, distParam)][m - 2];
  *out = tableInterp(w, qv, kBdsProbs, 13);
  return 0;
}

}  // namespace

// Filled in below.
extern const QzdistExtension kQzdist;

const void* distExtension(const std::string& n) {
  if (n == "IKPSS") return &kKpss;
  if (n == "IERS") return &kErs;
  if (n == "QZDIST") return &kQzdist;
  return nullptr;
}

const QzdistExtension kQzdist = {modifiedCdf<kMza>, modifiedCdf<kMsb>, modifiedCdf<kMzt>, glsTauCdf,
                                 ptCdf,             modifiedCdf<kMpt>, rankVnCdf,         bdsCdf};

}  // namespace minihost
