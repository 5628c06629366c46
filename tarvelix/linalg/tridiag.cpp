/*
 * Finds all eigenvalues of a tridiagonal record by shifted sweeps, each running from the end of an
 * unreduced stretch up to row l, until that row separates. Zeros written into e2 and block numbers
 * in ind tell later steps which part of the matrix a value belongs to. Finished values are sorted
 * into the front of w while the entries behind them still hold the working diagonal.
 */
#include "tarvelix/linalg/tridiag.h"

#include <cmath>
#include "tarvelix/frame/machine.h"

namespace {
constexpr double kSqrtEps = 1.053671212772351e-08;
constexpr int kMaxSweeps = 50;
}  // namespace

int32_t tridiag_ql(int32_t n, double* T, double* w, int32_t* ind, double* work) {
  double* e2 = T + 2 * (int64_t)n;
  for (int32_t i = 0; i < n; ++i) w[i] = T[i];
  // work[i] couples rows i and i + 1, one place lower than in T.
  for (int32_t i = 0; i + 1 < n; ++i) work[i] = T[n + i + 1];
  work[n - 1] = 0.0;
  e2[0] = 0.0;
  int32_t tag = 0, last = -1;

  for (int32_t l = 0; l < n; ++l) {
    int iter = 0;
    int32_t m;
    bool found = false;  // accepted after an underflowed sweep
    for (;;) {
      bool small = false;
      if (found) {
        m = l;
        small = true;
      } else {
        m = l;
        while (m < n - 1) {
          const double em = std::fabs(work[m]);
          if (em <= kUnitRoundoff * (std::fabs(w[m]) + std::fabs(w[m + 1])) || em <= kSqrtMinNormal) {
            small = true;
            break;
          }
          if (e2[m + 1] == 0.0) break;  // boundary marked earlier
          ++m;
        }
      }
      // Rows past last are untouched by earlier sweeps, so a split found there belongs to T and is
      // marked; one forming inside the current block is not.
      if (small && m > last && m < n - 1) e2[m + 1] = 0.0;
      if (m > last) {
        last = m;
        ++tag;
      }
      const double p = w[l];
      if (m == l) break;
      if (++iter > kMaxSweeps) return -(l + 1);

      double g = (w[l + 1] - p) / (2.0 * work[l]);
      double r = std::fabs(g) <= 1.0 ? std::sqrt(g * g + 1.0)
                                     : std::fabs(g) * std::sqrt((1.0 / g) * (1.0 / g) + 1.0);
      // Matching signs keep the divisor below from cancelling.
      g = g >= 0.0 ? g + r : g - r;
      g = (w[m] - p) + work[l] / g;
      double s = 1.0, c = 1.0, q = 0.0;
      for (int32_t i = m - 1; i >= l; --i) {
        const double f = s * work[i];
        const double b = c * work[i];
        double t;
        // Dividing by the larger magnitude keeps t within 1: f = 3 and g = 4 give r = 1.25, c =
        // 0.8 and s = 0.6.
        if (std::fabs(f) < std::fabs(g)) {
          t = std::fabs(g) <= kMinNormal ? 0.0 : f / g;
          r = std::sqrt(t * t + 1.0);
          work[i + 1] = g * r;
          c = 1.0 / r;
          s = t * c;
        } else {
          t = std::fabs(f) <= kMinNormal ? 0.0 : g / f;
          r = std::sqrt(t * t + 1.0);
          work[i + 1] = f * r;
          s = 1.0 / r;
          c = t * s;
        }
        g = w[i + 1] - q;
        r = (w[i] - g) * s + 2.0 * c * b;
        q = s * r;
        w[i + 1] = g + q;
        g = c * r - b;
      }
      // Tested before work[l] is overwritten, since it compares the old value with g.
      const bool underflow = std::fabs(q) <= kMinNormal && std::fabs(work[l] - g) <= kMinNormal;
      w[l] = p - q;
      work[l] = g;
      work[m] = 0.0;
      if (!underflow) continue;
      if (std::fabs(work[l]) > kSqrtMinNormal && (std::fabs(w[l]) > kUnitRoundoff || kSqrtEps * std::fabs(w[l]) < std::fabs(work[l])))
        return -(l + 1);
      found = true;
    }
    // Insert w[l] among the values found so far, largest first; equal values
    // keep their order of discovery.
    const double p = w[l];
    int32_t i = l;
    while (i > 0 && w[i - 1] < p) {
      w[i] = w[i - 1];
      ind[i] = ind[i - 1];
      --i;
    }
    w[i] = p;
    ind[i] = tag;
    e2[0] = 2.0;
  }
  return 0;
}
