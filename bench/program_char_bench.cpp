// Character code in a model program against the same work written in C++:
// a code formatted from a number, SUBSTR, concatenation, comparisons, a
// SELECT on a character value, TRIM and LENGTH, over 1,000,000
// observations. Both sides format with the C library; the C++ side works
// in fixed buffers. Prints best-of-five times and the ratio compiled /
// direct, then runs the registered benchmarks.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "bench/model_bench_util.h"
#include "test/minihost/program_support.h"
#include "bench/ratio_line.h"

namespace {

constexpr int kObs = 1000000;

const char* const kProgram =
    "length code $ 4 tag $ 10;\n"
    "code = put(x, 'z4.');\n"
    "if substr(code, 1, 1) < '5' then tag = 'low-' || substr(code, 3, 2);\n"
    "else tag = 'high-' || substr(code, 3, 2);\n"
    "select(substr(code, 4, 1));\n"
    "  when('0', '5') w = 1;\n"
    "  otherwise w = 0;\n"
    "end;\n"
    "n = length(trim(tag)) + w;\n";

double direct() {
  double acc = 0;
  char code[8], tag[10];
  for (int i = 0; i < kObs; ++i) {
    std::snprintf(code, sizeof code, "%04d", i % 10000);
    const bool low = code[0] < '5';
    std::memset(tag, ' ', sizeof tag);
    const char* head = low ? "low-" : "high-";
    const size_t h = std::strlen(head);
    std::memcpy(tag, head, h);
    std::memcpy(tag + h, code + 2, 2);
    const double w = code[3] == '0' || code[3] == '5';
    const std::string_view t(tag, sizeof tag);
    acc += (double)(t.find_last_not_of(' ') + 1) + w;
  }
  return acc;
}

struct Compiled {
  progtest::Model m;
  double* x = nullptr;
  double* n = nullptr;
  Compiled() {
    if (m.compile(kProgram) != 0) std::fprintf(stderr, "the program does not compile\n");
    m.S.runInit(&m.h);
    x = m.sym("X")->value;
    n = m.sym("N")->value;
  }
  double run() {
    m.S.execReset(1, 0, 1, &m.h);
    double acc = 0;
    for (int i = 0; i < kObs; ++i) {
      *x = i % 10000;
      m.run();
      m.S.execFinish(&m.h);
      acc += *n;
    }
    return acc;
  }
};

volatile double sink = 0;

void printRatio() {
  Compiled comp;
  double r1 = 0, r2 = 0;
  const double tDirect = benchutil::best([&] { r1 = direct(); });
  const double tCompiled = benchutil::best([&] { r2 = comp.run(); });
  sink = sink + r1 + r2;
  std::printf("%-40s %12s %12s %8s\n", "case", "compiled [s]", "direct [s]", "ratio");
  std::printf("%-40s %12.4f %12.4f %8.2f\n", "character code x 1,000,000 observations", tCompiled, tDirect,
              tCompiled / tDirect);
  std::printf("sums: compiled %.10g direct %.10g\n", r2, r1);
  benchratio::report("compiled / direct, character code x 1,000,000 observations", tCompiled / tDirect, 2);
}

void BM_CharProgram(benchmark::State& st) {
  Compiled comp;
  for (auto _ : st) benchmark::DoNotOptimize(comp.run());
}
BENCHMARK(BM_CharProgram)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_CharDirect(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(direct());
}
BENCHMARK(BM_CharDirect)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  printRatio();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
