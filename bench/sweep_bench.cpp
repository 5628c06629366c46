// Sweep of packed symmetric matrices, every row swept (the inverse).
//
// First a table of medians over several runs, all in this run:
// - the library's single-thread sweep (one pivot at a time) and the banded
//   sweep on one band, against two references doing the same work on the
//   same packed storage: a packed sweep written plainly (pivots in index
//   order, the same row factors, column vector and rank-one update of the
//   stored triangle), and the reference LAPACK build's packed symmetric
//   factorization and inverse (dsptrf + dsptri). GFLOP/s counts the
//   n^2 (n + 1) flops of a sweep for each, so the rates compare directly.
// - the banded sweep at 1, 2, 4 and 8 bands: speed-up over one band and over
//   the single-thread sweep, and where the time goes (the driver's own work
//   per pivot, the band passes, the rest: pivot search and set-up).
// Then the registered benchmarks: --benchmark_filter skips the table, and
// --table_only skips the benchmarks.
// BLAS runs on one thread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "minihost/minihost.h"
#include "tarvelix/frame/hostlink.h"
#include "tarvelix/optim/sweep.h"
#include "bench/ratio_line.h"

extern "C" {
void dsptrf_(const char* uplo, const int* n, double* ap, int* ipiv, int* info);
void dsptri_(const char* uplo, const int* n, double* ap, const int* ipiv, double* work, int* info);
void openblas_set_num_threads(int);
}

namespace {

std::vector<double> randomPacked(int n) {
  std::mt19937_64 g(1);
  std::uniform_real_distribution<double> U(-1, 1);
  std::vector<double> A((size_t)n * (n + 1) / 2);
  for (double& x : A) x = U(g);
  for (int i = 0; i < n; ++i) A[(size_t)i * (i + 1) / 2 + i] = n;
  return A;
}

double sweepFlops(int n) { return double(n) * n * (n + 1); }

void installHost() {
  static char arg[] = "bench";
  hostlink_sethost(minihost::context(), arg);
}

// The plain packed sweep: pivot k in index order, rows before it swept.
void plainSweep(double* a, int n, double* u, double* v) {
  for (int k = 0; k < n; ++k) {
    double* rk = a + (size_t)k * (k + 1) / 2;
    const double r = 1.0 / rk[k];
    for (int i = 0; i < k; ++i) u[i] = -rk[i] * r, v[i] = rk[i];
    for (int i = k + 1; i < n; ++i) {
      const double aik = a[(size_t)i * (i + 1) / 2 + k];
      u[i] = aik * r, v[i] = aik;
    }
    u[k] = v[k] = 0.0;
    for (int i = 0; i < n; ++i) {
      double* ri = a + (size_t)i * (i + 1) / 2;
      const double ui = u[i];
      for (int j = 0; j <= i; ++j) ri[j] -= ui * v[j];
    }
    for (int j = 0; j < k; ++j) rk[j] = -rk[j] * r;
    for (int i = k + 1; i < n; ++i) a[(size_t)i * (i + 1) / 2 + k] *= r;
    rk[k] = r;
  }
}

// One prepared problem: copy the input (untimed), then run once (timed).
struct Case {
  std::function<void()> prepare, run;
};

Case libraryCase(int n) {
  auto A = std::make_shared<std::vector<double>>(randomPacked(n));
  auto a = std::make_shared<std::vector<double>>(*A);
  auto st = std::make_shared<std::string>(n, '0');
  auto w = std::make_shared<std::vector<double>>(2 * n);
  return {[=] {
            *a = *A;
            st->assign(n, '0');
          },
          [=] { sweep_driver(a->data(), 0, n - 1, n, st->data(), nullptr, w->data(), 1e-10, nullptr, "", nullptr, 0); }};
}

// The banded sweep on its own context; the context's timers are read by the caller.
Case bandedCase(int n, SweepThreads* ctx) {
  auto A = std::make_shared<std::vector<double>>(randomPacked(n));
  auto a = std::make_shared<std::vector<double>>(*A);
  auto st = std::make_shared<std::string>(n, '0');
  return {[=] {
            *a = *A;
            st->assign(n, '0');
          },
          [=] { sweep_driver(a->data(), 0, n - 1, n, st->data(), nullptr, nullptr, 1e-10, nullptr, "", ctx, 0); }};
}

Case plainCase(int n) {
  auto A = std::make_shared<std::vector<double>>(randomPacked(n));
  auto a = std::make_shared<std::vector<double>>(*A);
  auto u = std::make_shared<std::vector<double>>(n), v = std::make_shared<std::vector<double>>(n);
  return {[=] { *a = *A; }, [=] { plainSweep(a->data(), n, u->data(), v->data()); }};
}

// Row-wise lower packed storage is column-wise upper packed storage.
Case lapackCase(int n) {
  auto A = std::make_shared<std::vector<double>>(randomPacked(n));
  auto a = std::make_shared<std::vector<double>>(*A);
  auto ipiv = std::make_shared<std::vector<int>>(n);
  auto w = std::make_shared<std::vector<double>>(n);
  return {[=] { *a = *A; },
          [=] {
            int info = 0;
            dsptrf_("U", &n, a->data(), ipiv->data(), &info);
            if (info == 0) dsptri_("U", &n, a->data(), ipiv->data(), w->data(), &info);
            if (info != 0) std::fprintf(stderr, "dsptrf/dsptri info %d\n", info);
          }};
}

double seconds(const Case& c) {
  c.prepare();
  const auto t0 = std::chrono::steady_clock::now();
  c.run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double medianSeconds(const Case& c, int reps) {
  std::vector<double> t;
  for (int i = 0; i < reps; ++i) t.push_back(seconds(c));
  return median(t);
}

int repsFor(int n) { return n >= 1000 ? 3 : n >= 300 ? 5 : 15; }

void printTables() {
  installHost();
  std::printf("Sweep of every row, medians; GFLOP/s at n^2 (n + 1) flops\n");
  std::printf("%5s %-22s %11s %8s %14s %14s\n", "n", "routine", "time [s]", "GFLOP/s", "ratio to plain",
              "ratio to LAPACK");
  for (int n : {200, 1000, 2000}) {
    const int reps = repsFor(n);
    const double plain = medianSeconds(plainCase(n), reps);
    const double lapack = medianSeconds(lapackCase(n), reps);
    const double single = medianSeconds(libraryCase(n), reps);
    SweepThreads ctx{};
    sweep_setup(1, n, 0, 1, &ctx);
    const double banded = medianSeconds(bandedCase(n, &ctx), reps);
    sweep_free(&ctx);
    const struct {
      const char* name;
      double t;
    } rows[] = {{"sweep, single thread", single},
                {"sweep, one band", banded},
                {"plain packed sweep", plain},
                {"dsptrf + dsptri", lapack}};
    for (const auto& r : rows)
      std::printf("%5d %-22s %11.4f %8.2f %14.2f %14.2f\n", n, r.name, r.t, sweepFlops(n) / r.t * 1e-9, r.t / plain,
                  r.t / lapack);
    const std::string at = " n=" + std::to_string(n);
    benchratio::report("single-thread sweep / plain packed sweep" + at, single / plain, 2);
    benchratio::report("single-thread sweep / dsptrf + dsptri" + at, single / lapack, 2);
  }

  const int n = 3000, reps = repsFor(n);
  const double single = medianSeconds(libraryCase(n), reps);
  std::printf("\nBanded sweep at n = %d, medians of %d; single-thread sweep %.3f s (%.2f GFLOP/s)\n", n, reps,
              single, sweepFlops(n) / single * 1e-9);
  std::printf("%5s %9s %8s %9s %10s | %10s %10s %10s %10s %10s | %9s\n", "bands", "time [s]", "GFLOP/s",
              "speed-up", "vs single", "pivots [s]", "passes [s]", "slowest [s]", "bands [s]", "rest [s]",
              "own cores");
  double one = 0, oneOwn = 0;
  for (int T : {1, 2, 4, 8}) {
    SweepThreads ctx{};
    sweep_setup(T, n, 0, 1, &ctx);
    const Case c = bandedCase(n, &ctx);
    struct Run {
      double t, pivots, passes, slowest, bands;
    };
    std::vector<Run> runs;
    for (int i = 0; i < reps; ++i) {
      ctx.pivot_ns = ctx.band_ns = ctx.band_max_ns = ctx.band_cpu_ns = 0;
      const double t = seconds(c);
      runs.push_back({t, ctx.pivot_ns * 1e-9, ctx.band_ns * 1e-9, ctx.band_max_ns * 1e-9, ctx.band_cpu_ns * 1e-9});
    }
    sweep_free(&ctx);
    std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.t < b.t; });
    const Run& r = runs[runs.size() / 2];  // the median run, split as it went
    const double rest = r.t - r.pivots - r.passes;
    // The time the run would take if every band had a processor of its own
    // the whole time: the driver's work, the slowest band of each pass, the rest.
    const double own = r.pivots + r.slowest + rest;
    if (T == 1) one = r.t, oneOwn = own;
    std::printf("%5d %9.3f %8.2f %9.2f %10.2f | %10.3f %10.3f %10.3f %10.3f %10.3f | %9.2f\n", T, r.t,
                sweepFlops(n) / r.t * 1e-9, one / r.t, single / r.t, r.pivots, r.passes, r.slowest, r.bands, rest,
                oneOwn / own);
  }
  std::printf("pivots: the driver's own work per pivot; passes: the bands' passes, wall clock; slowest: the\n"
              "slowest band's thread time summed over the passes (passes beyond it waited for a processor or\n"
              "the hand-off); bands: all bands' thread time; rest: pivot search and set-up; own cores: the\n"
              "speed-up over one band with the passes taking their slowest band's time\n");
  std::fflush(stdout);
}

void runCase(benchmark::State& st, const Case& c) {
  for (auto _ : st) {
    st.PauseTiming();
    c.prepare();
    st.ResumeTiming();
    c.run();
  }
  st.counters["GFLOPS"] = benchmark::Counter(sweepFlops((int)st.range(0)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SweepSingle(benchmark::State& st) {
  installHost();
  runCase(st, libraryCase((int)st.range(0)));
}

void BM_SweepPlain(benchmark::State& st) { runCase(st, plainCase((int)st.range(0))); }

void BM_SweepLapack(benchmark::State& st) { runCase(st, lapackCase((int)st.range(0))); }

void BM_SweepBanded(benchmark::State& st) {
  installHost();
  const int n = (int)st.range(0);
  SweepThreads ctx{};
  sweep_setup((int)st.range(1), n, 0, 1, &ctx);
  runCase(st, bandedCase(n, &ctx));
  st.counters["pivots_s"] = ctx.pivot_ns * 1e-9 / st.iterations();
  st.counters["passes_s"] = ctx.band_ns * 1e-9 / st.iterations();
  st.counters["slowest_s"] = ctx.band_max_ns * 1e-9 / st.iterations();
  st.counters["bands_s"] = ctx.band_cpu_ns * 1e-9 / st.iterations();
  sweep_free(&ctx);
}

}  // namespace

BENCHMARK(BM_SweepSingle)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepPlain)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepLapack)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SweepBanded)
    ->ArgsProduct({{1000, 3000}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

int main(int argc, char** argv) {
  openblas_set_num_threads(1);
  bool filtered = false, tableOnly = false;
  for (int i = 1; i < argc; ++i) {
    filtered |= std::strncmp(argv[i], "--benchmark_filter", 18) == 0;
    tableOnly |= std::strcmp(argv[i], "--table_only") == 0;
  }
  if (!filtered) printTables();
  if (tableOnly) return 0;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
