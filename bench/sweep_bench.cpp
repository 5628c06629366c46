// Sweep of packed symmetric matrices: the library's single-thread sweep
// against a plain reference (the textbook in-place sweep on a full square
// matrix), with GFLOP/s; and the banded sweep at 1, 2, 4 and 8 threads,
// with its speed-up over one thread.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "minihost/minihost.h"
#include "tarvelix/frame/modentry.h"
#include "tarvelix/optim/sweep.h"

namespace {

std::vector<double> randomPacked(int n) {
  std::mt19937_64 g(1);
  std::uniform_real_distribution<double> U(-1, 1);
  std::vector<double> A((size_t)n * (n + 1) / 2);
  for (double& x : A) x = U(g);
  for (int i = 0; i < n; ++i) A[(size_t)i * (i + 1) / 2 + i] = n;
  return A;
}

// Reference: full-matrix sweep of every pivot (Goodnight form).
void referenceSweep(std::vector<double>& a, int n) {
  for (int k = 0; k < n; ++k) {
    const double d = a[(size_t)k * n + k];
    for (int i = 0; i < n; ++i) {
      if (i == k) continue;
      const double f = a[(size_t)i * n + k] / d;
      for (int j = 0; j < n; ++j)
        if (j != k) a[(size_t)i * n + j] -= f * a[(size_t)k * n + j];
    }
    for (int j = 0; j < n; ++j) {
      if (j == k) continue;
      a[(size_t)k * n + j] /= d;
      a[(size_t)j * n + k] /= -d;
    }
    a[(size_t)k * n + k] = 1.0 / d;
  }
}

void installHost() {
  static char arg[] = "bench";
  modentry_sethost(minihost::context(), arg);
}

void BM_SweepPacked(benchmark::State& st) {
  installHost();
  const int n = (int)st.range(0);
  const std::vector<double> A = randomPacked(n);
  std::vector<double> work(2 * n);
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<double> a = A;
    std::string s(n, '0');
    st.ResumeTiming();
    sweep_driver(a.data(), 0, n - 1, n, s.data(), nullptr, work.data(), 1e-10, nullptr, "", nullptr, 0);
    benchmark::DoNotOptimize(a.data());
  }
  // one multiply-subtract per stored element per pivot
  st.counters["GFLOPS"] = benchmark::Counter(double(n) * n * (n + 1), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SweepReference(benchmark::State& st) {
  const int n = (int)st.range(0);
  const std::vector<double> P = randomPacked(n);
  std::vector<double> A((size_t)n * n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) A[(size_t)i * n + j] = A[(size_t)j * n + i] = P[(size_t)i * (i + 1) / 2 + j];
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<double> a = A;
    st.ResumeTiming();
    referenceSweep(a, n);
    benchmark::DoNotOptimize(a.data());
  }
  st.counters["GFLOPS"] = benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SweepThreaded(benchmark::State& st) {
  installHost();
  const int n = (int)st.range(0);
  const int T = (int)st.range(1);
  const std::vector<double> A = randomPacked(n);
  std::vector<double> work(2 * n);
  for (auto _ : st) {
    st.PauseTiming();
    std::vector<double> a = A;
    std::string s(n, '0');
    st.ResumeTiming();
    sweep_driver(a.data(), 0, n - 1, n, s.data(), nullptr, work.data(), 1e-10, nullptr, "", nullptr, T);
    benchmark::DoNotOptimize(a.data());
  }
  st.counters["threads"] = T;
}

}  // namespace

BENCHMARK(BM_SweepPacked)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepReference)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepThreaded)
    ->ArgsProduct({{1000, 3000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

BENCHMARK_MAIN();
