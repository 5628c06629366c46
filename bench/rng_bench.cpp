// Draws per second of every generator method of the random-number engine
// against the standard library's 64-bit Mersenne Twister in the same run:
// 64-bit integers through the method's next64 slot against mt19937_64(),
// and uniform doubles through the stream's uniform function (as the variate
// generators draw) against uniform_real_distribution over mt19937_64.
// Prints best-of-five rates and the ratios (above 1: the method is faster),
// then runs the registered benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "tarvelix/rng/rng.h"
#include "test/support/fakehost.h"
#include "bench/ratio_line.h"

namespace {

constexpr int kDraws = 4000000;

template <typename F>
double bestRate(F&& f) {
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return kDraws / best;
}

struct Stream {
  RngStream s{};
  explicit Stream(const char* method) {
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    s.method = &s.methodStore;
    s.state = s.stateAux1 = s.stateAux2 = s.stateStore;
    s.drawCount = 1;
    s.seed = 20261214;
    s.methodRequest = method;
    rng_stream_init(&s);
  }
};

void printRates() {
  FakeHost host;
  host.sysInfo.features = __builtin_cpu_supports("rdrnd") ? kCpuRdrand : 0;
  std::mt19937_64 ref(20261214);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const double refInt = bestRate([&] {
    uint64_t acc = 0;
    for (int i = 0; i < kDraws; ++i) acc += ref();
    benchmark::DoNotOptimize(acc);
  });
  const double refUni = bestRate([&] {
    double acc = 0;
    for (int i = 0; i < kDraws; ++i) acc += unif(ref);
    benchmark::DoNotOptimize(acc);
  });
  std::printf("reference mt19937_64: %.3g integers/s, %.3g uniforms/s\n", refInt, refUni);
  std::printf("%-10s %14s %8s %14s %8s\n", "method", "integers/s", "ratio", "uniforms/s", "ratio");
  for (const char* name : {"XOR64", "XOR128", "XOR1024", "XOR4096", "XORGENS", "PCG32I", "PCG64I", "MH3", "SUBKEY32",
                           "SUBKEY64", "FRY2X32", "FRY2X64", "FRY4X64", "MT1998", "MT32", "MTHYBRID", "MT64",
                           "RANUNI", "RDRAND"}) {
    Stream st(name);
    if (std::strcmp(st.s.method->shortName, name) != 0) continue;   // RDRAND without the instruction
    RngNext64Fn next = st.s.method->next64;
    RngUniformFn uniform = st.s.uniform;
    void* state = st.s.state;
    const double ints = bestRate([&] {
      uint64_t acc = 0;
      for (int i = 0; i < kDraws; ++i) acc += next(state);
      benchmark::DoNotOptimize(acc);
    });
    const double unis = bestRate([&] {
      double acc = 0;
      for (int i = 0; i < kDraws; ++i) acc += uniform(state);
      benchmark::DoNotOptimize(acc);
    });
    std::printf("%-10s %14.3g %8.2f %14.3g %8.2f\n", name, ints, ints / refInt, unis, unis / refUni);
    // The common table takes times: the reference's rate over ours. The
    // processor's own generator has no aim: its speed is the hardware's.
    const double aim = std::strcmp(name, "RDRAND") == 0 ? 0 : 2;
    benchratio::report(std::string(name) + " integers", refInt / ints, aim);
    benchratio::report(std::string(name) + " uniforms", refUni / unis, aim);
  }
}

void BM_StreamUniform(benchmark::State& st) {
  FakeHost host;
  static const char* const kNames[] = {"MTHYBRID", "XOR64", "PCG64I", "FRY4X64"};
  Stream s(kNames[st.range(0)]);
  for (auto _ : st) benchmark::DoNotOptimize(s.s.uniform(s.s.state));
  st.SetLabel(kNames[st.range(0)]);
}
BENCHMARK(BM_StreamUniform)->DenseRange(0, 3);

void BM_ReferenceUniform(benchmark::State& st) {
  std::mt19937_64 ref(20261214);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  for (auto _ : st) benchmark::DoNotOptimize(unif(ref));
}
BENCHMARK(BM_ReferenceUniform);

}  // namespace

int main(int argc, char** argv) {
  printRates();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
