// Distribution functions of the test statistics whose laws have no closed
// form, by interpolation in published critical-value tables.
#include "minihost/ext/dists.h"

#include <cmath>

#include "host/distext.h"

namespace minihost {

namespace {

// Linear interpolation of an upper-tail probability in a row of critical
// values (ascending) with their probabilities; beyond the ends the end
// probabilities hold.
double upperTail(double s, const double* crit, const double* prob, int n) {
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
    p = upperTail(s, kKpssNoneCrit, kKpssNoneProb, 3);
  else if (kind == 2)
    p = upperTail(s, kKpssMeanCrit, kKpssProb, 4);
  else if (kind == 3)
    p = upperTail(s, kKpssTrendCrit, kKpssProb, 4);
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
  return upperTail(s, crit, kLevels, 3);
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

}  // namespace

// Filled in by the randomness tests' distributions below.
extern const QzdistExtension kQzdist;

const void* distExtension(const std::string& n) {
  if (n == "IKPSS") return &kKpss;
  if (n == "IERS") return &kErs;
  if (n == "QZDIST") return &kQzdist;
  return nullptr;
}

const QzdistExtension kQzdist = {modifiedCdf<kMza>, modifiedCdf<kMsb>, modifiedCdf<kMzt>, glsTauCdf,
                                 ptCdf,             modifiedCdf<kMpt>, nullptr,           nullptr};

}  // namespace minihost
