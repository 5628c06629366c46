// Kendall's tau-b of 10^6 pairs (with ties) by the module's O(n log n)
// merge-sort count, against a reference library's Kendall tau on the same data in the same
// run: python3 runs as a child process on the data written to a temporary
// file and times only the call, best of three. Counters: seconds of both
// (best of three), their ratio (module / reference; below 1.0 is faster),
// and whether the two values agree. Without python3 and that library the
// reference is reported missing (reference_s = -1, ratio 0).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <random>
#include <string>
#include <vector>

#include "tarvelix/montecarlo/errdata.h"

namespace {

constexpr int64_t kPairs = 1000000;

void makeData(std::vector<double>* x, std::vector<double>* y) {
  std::mt19937_64 g(7);
  std::normal_distribution<double> nd;
  x->resize(kPairs);
  y->resize(kPairs);
  for (int64_t i = 0; i < kPairs; ++i) {
    const double a = nd(g);
    // x rounded to 3 decimals (ties), y related to it.
    (*x)[(size_t)i] = std::round(a * 1000) / 1000;
    (*y)[(size_t)i] = 0.6 * a + 0.8 * nd(g);
  }
}

// The reference's time (best of three) and value, or -1 when it cannot run.
double scipyReference(const std::vector<double>& x, const std::vector<double>& y, double* tau) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string stem = (dir / ("kendall_bench_" + std::to_string(::getpid()))).string();
  const std::string xf = stem + "_x.bin", yf = stem + "_y.bin";
  for (const auto& [file, v] : {std::pair{xf, &x}, std::pair{yf, &y}}) {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f) return -1;
    std::fwrite(v->data(), sizeof(double), v->size(), f);
    std::fclose(f);
  }
  const std::string script =
      "import sys, time\n"
      "import numpy as np\n"
      "from scipy import stats\n"
      "x = np.fromfile(sys.argv[1]); y = np.fromfile(sys.argv[2])\n"
      "best = 1e300\n"
      "for _ in range(3):\n"
      "    t0 = time.perf_counter(); r = stats.kendalltau(x, y); best = min(best, time.perf_counter() - t0)\n"
      "print('%.17g %.17g' % (best, r.statistic))\n";
  const std::string py = stem + ".py";
  if (FILE* f = std::fopen(py.c_str(), "w")) {
    std::fputs(script.c_str(), f);
    std::fclose(f);
  } else {
    return -1;
  }
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const std::string cmd = python + " '" + py + "' '" + xf + "' '" + yf + "' 2>/dev/null";
  double seconds = -1;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf %lf", &seconds, tau) != 2) seconds = -1;
    ::pclose(p);
  }
  std::filesystem::remove(xf);
  std::filesystem::remove(yf);
  std::filesystem::remove(py);
  return seconds;
}

void BM_KendallMillionPairs(benchmark::State& state) {
  std::vector<double> x, y;
  makeData(&x, &y);
  double best = 1e300, tau = 0;
  for (auto _ : state) {
    for (int rep = 0; rep < 3; ++rep) {
      const auto t0 = std::chrono::steady_clock::now();
      bool undefined = false;
      tau = kendall_taub(x.data(), y.data(), kPairs, &undefined);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(tau);
    }
    state.SetIterationTime(best);
  }
  double refTau = 0;
  const double ref = scipyReference(x, y, &refTau);
  state.counters["module_s"] = best;
  state.counters["reference_s"] = ref;
  state.counters["ratio"] = ref > 0 ? best / ref : 0;
  state.counters["aim"] = 2;   // the ratio this case should stay within
  state.counters["values_agree"] = ref > 0 && std::fabs(refTau - tau) < 1e-12 ? 1 : 0;
  if (ref <= 0) state.SetLabel("reference missing: python3 with SciPy did not run");
}

}  // namespace

BENCHMARK(BM_KendallMillionPairs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
