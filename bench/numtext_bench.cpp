// The data-set writer's number text (writeNumberText, shortest round-trip
// digits) against the C++ library's std::to_chars(first, last, double), the
// same text, in the same process: one million values of the kind a
// simulation writes (16 and 17 significant digits between 1 and 200, as
// 45.33299862042041), one million random bit patterns (every exponent), and
// one million short decimals (1 to 6 digits, as data carried along). Prints
// best-of-five times and the ratio ours / library (fails when a text
// differs), then runs the registered benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "minihost/tables/numtext.h"
#include "bench/ratio_line.h"

namespace {

using minihost::tables::kNumberTextRoom;
using minihost::tables::writeNumberText;

// The fixed seed makes every call return the same million values, so the ratio table and the
// registered benchmarks time identical input.
std::vector<double> kleinKind() {
  std::mt19937_64 g(1);
  std::uniform_real_distribution<double> u(1.0, 200.0);
  std::vector<double> v(1000000);
  for (double& x : v) x = u(g);
  return v;
}

// Draws 64 random bits per value, so signs, subnormals and extreme exponents all turn up, unlike
// in the uniform set.
std::vector<double> bitPatterns() {
  std::mt19937_64 g(2);
  std::vector<double> v;
  while (v.size() < 1000000) {
    const double x = std::bit_cast<double>(g());
    // An exponent field of all ones means infinity or NaN, about one draw in 2048. Those are
    // dropped, and the loop runs on until a full million finite values are kept.
    if (std::isfinite(x)) v.push_back(x);
  }
  return v;
}

// Divides an integer below 1,000,000 by 1, 10, 100 or 1000: 123456 with exponent 2 gives 1234.56.
// Zero can occur.
std::vector<double> shortDecimals() {
  std::mt19937_64 g(3);
  std::vector<double> v(1000000);
  for (double& x : v) x = (double)(g() % 1000000) / std::pow(10.0, (double)(g() % 4));
  return v;
}

// Sums the text lengths, taken from the returned end pointer, so the result depends on each
// conversion and the caller can keep the work from being optimized away.
size_t runOurs(const std::vector<double>& v) {
  char buf[kNumberTextRoom];
  size_t n = 0;
  for (double x : v) n += (size_t)(writeNumberText(buf, x) - buf);
  return n;
}

size_t runLibrary(const std::vector<double>& v) {
  // The shortest round-trip text of a double needs at most 24 characters, as in
  // -2.2250738585072014e-308, so 64 bytes always suffice.
  char buf[64];
  size_t n = 0;
  for (double x : v) n += (size_t)(std::to_chars(buf, buf + sizeof buf, x).ptr - buf);
  return n;
}

bool sameTexts(const std::vector<double>& v) {
  for (double x : v) {
    char a[kNumberTextRoom], b[64];
    const char* ea = writeNumberText(a, x);
    const char* eb = std::to_chars(b, b + sizeof b, x).ptr;
    // Lengths are compared first, so memcmp reads only bytes that both writers have filled.
    if (ea - a != eb - b || std::memcmp(a, b, (size_t)(ea - a)) != 0) return false;
  }
  return true;
}

// Keeps the minimum because interruptions by other work can only lengthen a run. The huge start
// value gives way to the first measurement.
double best(size_t (*run)(const std::vector<double>&), const std::vector<double>& v) {
  double b = 1e300;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(run(v));
    const auto t1 = std::chrono::steady_clock::now();
    b = std::min(b, std::chrono::duration<double>(t1 - t0).count());
  }
  return b;
}

int printRatios() {
  struct Set {
    const char* name;
    std::vector<double> values;
  };
  const Set sets[] = {{"simulation values (16-17 digits)", kleinKind()},
                      {"random bit patterns", bitPatterns()},
                      {"short decimals (1-6 digits)", shortDecimals()}};
  std::printf("%-34s %12s %12s %8s\n", "1,000,000 values", "ours [s]", "library [s]", "ratio");
  int status = 0;
  for (const Set& s : sets) {
    if (!sameTexts(s.values)) {
      std::printf("%-34s the texts differ\n", s.name);
      // One differing set makes the status 1 for good. It is not timed, as a ratio between
      // different outputs would mean nothing, but the remaining sets still run.
      status = 1;
      continue;
    }
    const double a = best(runOurs, s.values), b = best(runLibrary, s.values);
    // A ratio below 1 means ours is faster: 0.02 s against 0.04 s prints 0.50.
    std::printf("%-34s %12.4f %12.4f %8.2f\n", s.name, a, b, a / b);
    benchratio::report(std::string("number text / library, ") + s.name, a / b, 2);
  }
  return status;
}

void BM_NumberTextSimulation(benchmark::State& state) {
  // Built before the timing loop, so generating the values is not measured.
  const std::vector<double> v = kleinKind();
  for (auto _ : state) benchmark::DoNotOptimize(runOurs(v));
  // Each iteration converts the whole vector, so 50 iterations count as 50 million items in the
  // reported rate.
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)v.size());
}
BENCHMARK(BM_NumberTextSimulation)->Unit(benchmark::kMillisecond);

void BM_ToCharsSimulation(benchmark::State& state) {
  const std::vector<double> v = kleinKind();
  for (auto _ : state) benchmark::DoNotOptimize(runLibrary(v));
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)v.size());
}
BENCHMARK(BM_ToCharsSimulation)->Unit(benchmark::kMillisecond);

void BM_NumberTextBitPatterns(benchmark::State& state) {
  const std::vector<double> v = bitPatterns();
  for (auto _ : state) benchmark::DoNotOptimize(runOurs(v));
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)v.size());
}
BENCHMARK(BM_NumberTextBitPatterns)->Unit(benchmark::kMillisecond);

void BM_ToCharsBitPatterns(benchmark::State& state) {
  const std::vector<double> v = bitPatterns();
  for (auto _ : state) benchmark::DoNotOptimize(runLibrary(v));
  state.SetItemsProcessed((int64_t)state.iterations() * (int64_t)v.size());
}
BENCHMARK(BM_ToCharsBitPatterns)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The comparison runs before the benchmark flags are parsed, so a filter cannot skip it. Its
  // status is held until the end and becomes the exit code.
  const int status = printRatios();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return status;
}
