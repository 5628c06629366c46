// The GMM moment covariance with the QS kernel, whose lags reach every
// earlier observation (O(T^2 q^2)): the per-observation accumulation of
// the estimation against a direct computation of the same sum in the same
// run (the lag-l autocovariances, one lag at a time over all observations,
// each weighted and added with its transpose). 100,000 observations, one
// equation with two instruments (q = 2). Counters: seconds of both and
// their ratio (accumulation / direct; 1.0 means as fast), and the largest
// relative difference of the two results.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "tarvelix/estimate/methods/gmm_hac.h"

namespace {

constexpr int kRows = 100000, kInst = 2;

struct Data {
  std::vector<double> r, z;  // per observation: 1 residual, kInst instruments
};

const Data& data() {
  static const Data d = [] {
    Data x;
    std::mt19937_64 g(20261214);
    std::normal_distribution<double> n(0, 1);
    double lag = 0;
    for (int t = 0; t < kRows; ++t) {
      lag = 0.5 * lag + n(g);  // autocorrelated residuals
      x.r.push_back(lag);
      for (int i = 0; i < kInst; ++i) x.z.push_back(1 + n(g));
    }
    return x;
  }();
  return d;
}

std::vector<double> accumulate(double bw) {
  const Data& d = data();
  HacMoments h;
  h.start({{0, 0}, {0, 1}}, kHacQs, bw, kRows);
  for (int t = 0; t < kRows; ++t) h.add(&d.r[(size_t)t], &d.z[(size_t)t * kInst], 1.0);
  return h.matrix();
}

std::vector<double> direct(double bw) {
  const Data& d = data();
  const size_t q = kInst;
  std::vector<double> m((size_t)kRows * q), V(q * q, 0.0);
  for (int t = 0; t < kRows; ++t)
    for (size_t i = 0; i < q; ++i) m[(size_t)t * q + i] = d.r[(size_t)t] * d.z[(size_t)t * q + i];
  for (int l = 0; l < kRows; ++l) {
    const double k = l == 0 ? 1.0 : gmmhac_weight(kHacQs, l / bw);
    if (k == 0) continue;
    std::vector<double> G(q * q, 0.0);
    for (int t = l; t < kRows; ++t)
      for (size_t i = 0; i < q; ++i)
        for (size_t j = 0; j < q; ++j) G[i * q + j] += m[(size_t)t * q + i] * m[(size_t)(t - l) * q + j];
    for (size_t i = 0; i < q; ++i)
      for (size_t j = 0; j < q; ++j) V[i * q + j] += l == 0 ? G[i * q + j] : k * (G[i * q + j] + G[j * q + i]);
  }
  return V;
}

void BM_HacQs(benchmark::State& st) {
  const double bw = 0.5 * std::pow((double)kRows, 0.2);
  double acc = 0, ref = 0, diff = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    const std::vector<double> a = accumulate(bw);
    auto t1 = std::chrono::steady_clock::now();
    const std::vector<double> b = direct(bw);
    auto t2 = std::chrono::steady_clock::now();
    acc += std::chrono::duration<double>(t1 - t0).count();
    ref += std::chrono::duration<double>(t2 - t1).count();
    for (size_t i = 0; i < a.size(); ++i) diff = std::max(diff, std::fabs(a[i] - b[i]) / std::max(std::fabs(b[i]), 1e-300));
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
  }
  const double n = (double)st.iterations();
  st.counters["accumulate_s"] = acc / n;
  st.counters["direct_s"] = ref / n;
  st.counters["ratio"] = ref > 0 ? acc / ref : 0;
  st.counters["aim"] = 2;   // the ratio this case should stay within
  st.counters["max_rel_diff"] = diff;
}

}  // namespace

BENCHMARK(BM_HacQs)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_MAIN();
