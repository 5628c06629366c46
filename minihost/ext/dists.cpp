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

}  // namespace

const void* distExtension(const std::string& n) {
  if (n == "IKPSS") return &kKpss;
  return nullptr;
}

}  // namespace minihost
