// Null distributions of the Dickey-Fuller statistics by simulation.
//
// One draw: e_1..e_n standard normal, y_t = y_{t-d} + e_t with the d values
// before t = 1 set to 0, and the regression of y_t on y_{t-d} over the n
// observations t = 1..n: without deterministic terms (zero mean), with one
// mean (single mean) and, for d = 1, with a mean and a linear trend.
// rho = n (a - 1), tau = (a - 1) / se(a). For d = 1 the single-mean and trend
// statistics do not depend on the start value.
//
// Draws use std::mt19937_64 seeded from (seed, d, n) alone, so a job gives
// the same numbers whatever the thread count or order.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace dfsim {

enum Kase { kZero = 0, kSingle = 1, kTrend = 2 };

struct Draws {
  // rho[k] and tau[k] for k = kZero, kSingle, kTrend (trend only when d = 1).
  std::vector<double> rho[3];
  std::vector<double> tau[3];
};

// Box-Muller on two 53-bit uniforms; both deviates are used.
class Normals {
 public:
  explicit Normals(std::seed_seq& ss) : gen_(ss) {}
  double next() {
    if (have_) {
      have_ = false;
      return spare_;
    }
    double u1 = 0.0;
    do {
      u1 = static_cast<double>(gen_() >> 11) * 0x1.0p-53;
    } while (u1 == 0.0);
    const double u2 = static_cast<double>(gen_() >> 11) * 0x1.0p-53;
    const double r = std::sqrt(-2.0 * std::log(u1));
    const double a = 6.283185307179586 * u2;
    spare_ = r * std::sin(a);
    have_ = true;
    return r * std::cos(a);
  }

 private:
  std::mt19937_64 gen_;
  double spare_ = 0.0;
  bool have_ = false;
};

// Simulates reps draws for period d and n observations.
inline void simulate(uint64_t seed, int d, int n, int64_t reps, Draws* out) {
  std::seed_seq ss{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                   static_cast<uint32_t>(d), static_cast<uint32_t>(n)};
  Normals gen(ss);
  const int kases = d == 1 ? 3 : 2;
  for (int k = 0; k < 3; ++k) {
    out->rho[k].clear();
    out->tau[k].clear();
    if (k < kases) {
      out->rho[k].reserve(reps);
      out->tau[k].reserve(reps);
    }
  }
  std::vector<double> e(n), x(n);
  const double nn = n;
  // rho and tau from the cross-products of the adjusted x and e; df
  // residual degrees of freedom.
  auto record = [&](double sxx, double sxe, double see, int df, Kase k) {
    const double b = sxe / sxx;
    const double rss = see - sxe * b;
    const double s2 = rss / df;
    out->rho[k].push_back(nn * b);
    out->tau[k].push_back(b / std::sqrt(s2 / sxx));
  };
  for (int64_t r = 0; r < reps; ++r) {
    for (int t = 0; t < n; ++t) e[t] = gen.next();
    // x_t = y_{t-d}
    for (int t = 0; t < n; ++t) x[t] = t >= d ? x[t - d] + e[t - d] : 0.0;
    // zero mean
    {
      double sxx = 0, sxe = 0, see = 0;
      for (int t = 0; t < n; ++t) {
        sxx += x[t] * x[t];
        sxe += x[t] * e[t];
        see += e[t] * e[t];
      }
      record(sxx, sxe, see, n - 1, kZero);
    }
    // single mean
    {
      double mx = 0, me = 0;
      for (int t = 0; t < n; ++t) {
        mx += x[t];
        me += e[t];
      }
      mx /= n;
      me /= n;
      double sxx = 0, sxe = 0, see = 0;
      for (int t = 0; t < n; ++t) {
        const double xt = x[t] - mx, et = e[t] - me;
        sxx += xt * xt;
        sxe += xt * et;
        see += et * et;
      }
      record(sxx, sxe, see, n - 2, kSingle);
    }
    if (d == 1) {
      // mean and trend: partial both out of x and e
      const double tm = 0.5 * (n - 1);
      double stt = 0, mx = 0, me = 0;
      for (int t = 0; t < n; ++t) {
        mx += x[t];
        me += e[t];
        stt += (t - tm) * (t - tm);
      }
      mx /= n;
      me /= n;
      double stx = 0, ste = 0;
      for (int t = 0; t < n; ++t) {
        stx += (t - tm) * (x[t] - mx);
        ste += (t - tm) * (e[t] - me);
      }
      const double bx = stx / stt, be = ste / stt;
      double sxx = 0, sxe = 0, see = 0;
      for (int t = 0; t < n; ++t) {
        const double xt = x[t] - mx - bx * (t - tm), et = e[t] - me - be * (t - tm);
        sxx += xt * xt;
        sxe += xt * et;
        see += et * et;
      }
      record(sxx, sxe, see, n - 3, kTrend);
    }
  }
}

// Empirical quantile of sorted values at probability q (linear between
// order statistics, plotting position (i + 0.5) / R).
inline double quantile_sorted(const std::vector<double>& v, double q) {
  const double pos = q * static_cast<double>(v.size()) - 0.5;
  if (pos <= 0) return v.front();
  const size_t i = static_cast<size_t>(pos);
  if (i + 1 >= v.size()) return v.back();
  const double f = pos - static_cast<double>(i);
  return v[i] + f * (v[i + 1] - v[i]);
}

// Share of values <= s in sorted v.
inline double ecdf_sorted(const std::vector<double>& v, double s) {
  return static_cast<double>(std::upper_bound(v.begin(), v.end(), s) - v.begin()) /
         static_cast<double>(v.size());
}

}  // namespace dfsim
