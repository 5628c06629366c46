// The model-program executor against the same arithmetic written in C++:
// a 10-equation nonlinear model (exponentials, powers, a logarithm, lags of
// data and of an expression, an IF) over 1,000,000 observations. Both sides
// read the data from the same arrays, compute the predicted values and the
// residuals (predicted minus actual) and keep their lags; the compiled side
// also runs the per-observation finish. Prints best-of-five times and the
// ratio compiled / direct, then runs the registered benchmarks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/model_bench_util.h"
#include "test/minihost/program_support.h"
#include "bench/ratio_line.h"

namespace {

// Both passes loop over this count and Data is built with it, but the row and RATIO labels spell
// out 1,000,000 and 10 as text, so a change here or to kEq needs those strings changed too.
constexpr size_t kObs = 1000000;
constexpr int kEq = 10;

// Every equation has a hand-written twin in direct(), in the same order; an edit to one side must
// be made on the other, or the two times no longer measure the same arithmetic.
const char* const kProgram =
    "y1 = a1 + b1 * exp(-c * x1);\n"
    "y2 = a2 * x2 ** b2 + d2 * lag(y1);\n"
    "y3 = a3 + b3 * log(x3);\n"
    "y4 = a4 * exp(b4 * x1) / (1 + exp(b4 * x1));\n"
    "y5 = a5 + b5 * lag2(x2);\n"
    "if x1 > 0.5 then y6 = a6 + b6 * x1 ** 2; else y6 = a6 - b6 * x1;\n"
    "y7 = a7 * x1 ** b7 * x2 ** (1 - b7);\n"
    "y8 = a8 + b8 * sqrt(x2) + c * x3;\n"
    "y9 = a9 * exp(b9 * x3) + d9 * lag(x1 * x3);\n"
    "y10 = a10 + b10 * (x1 + x2 + x3) ** 1.5;\n";

struct Data : benchutil::ModelData {
  Data() : ModelData(kObs, kEq, 11) {}
};

struct Parms {
  // Sized kEq + 1 so that a[k] and b[k] carry the number used in the program text; element 0 is
  // never set or read. For k = 7, a7 is 1.2 and b7 is 0.35, which gives y7 the exponents 0.35 and
  // 0.65.
  double a[kEq + 1], b[kEq + 1], c = 0.3, d2 = 0.2, d9 = 0.1;
  Parms() {
    for (int k = 1; k <= kEq; ++k) {
      a[k] = 0.5 + 0.1 * k;
      b[k] = 0.05 * k;
    }
  }
};

double sink = 0;

// The same model written directly; lags kept as the previous values.
double direct(const Data& d, const Parms& p) {
  double acc = 0;
  double lagY1 = NAN, lagX2a = NAN, lagX2b = NAN, lagX13 = NAN;
  // Counts of the values each lag has seen; until there are enough, the lag reads as NAN.
  int n1 = 0, n2 = 0, n9 = 0;
  // Zero-based, unlike Parms: equation yk is at index k - 1.
  double pred[kEq], resid[kEq];
  for (size_t i = 0; i < kObs; ++i) {
    const double x1 = d.x1[i], x2 = d.x2[i], x3 = d.x3[i];
    pred[0] = p.a[1] + p.b[1] * std::exp(-p.c * x1);
    pred[1] = p.a[2] * std::pow(x2, p.b[2]) + p.d2 * (n1 ? lagY1 : NAN);
    pred[2] = p.a[3] + p.b[3] * std::log(x3);
    pred[3] = p.a[4] * std::exp(p.b[4] * x1) / (1 + std::exp(p.b[4] * x1));
    pred[4] = p.a[5] + p.b[5] * (n2 >= 2 ? lagX2a : NAN);
    // x1 equal to 0.5 takes the second branch, as in the program: 1.1 - 0.3 * 0.5 = 0.95.
    pred[5] = x1 > 0.5 ? p.a[6] + p.b[6] * x1 * x1 : p.a[6] - p.b[6] * x1;
    pred[6] = p.a[7] * std::pow(x1, p.b[7]) * std::pow(x2, 1 - p.b[7]);
    pred[7] = p.a[8] + p.b[8] * std::sqrt(x2) + p.c * x3;
    pred[8] = p.a[9] * std::exp(p.b[9] * x3) + p.d9 * (n9 ? lagX13 : NAN);
    pred[9] = p.a[10] + p.b[10] * std::pow(x1 + x2 + x3, 1.5);
    for (int k = 0; k < kEq; ++k) resid[k] = pred[k] - d.y[k][i];
    // Lags advance only after all predictions of the row are made, so each sees earlier rows only.
    // The lag of y1 holds the actual value from the data, not pred[0].
    lagY1 = d.y[0][i];
    n1 = 1;
    // The older value must be moved before the newer one is overwritten. After rows 0 and 1,
    // lagX2a holds row 0's x2 and n2 is 2, so row 2 is the first with a lag2 value.
    lagX2a = lagX2b;
    lagX2b = x2;
    n2 = std::min(n2 + 1, 2);
    lagX13 = x1 * x3;
    n9 = 1;
    // Row 0 has no lag for y2, y5 and y9, nor row 1 for y5; adding one such NAN would turn the
    // whole sum into NAN.
    for (int k = 0; k < kEq; ++k)
      if (!std::isnan(resid[k])) acc += resid[k];
  }
  return acc;
}

struct Compiled {
  progtest::Model m;
  benchutil::ModelCells c;
  double** x = c.x;
  explicit Compiled(const Parms& p) {
    std::vector<std::pair<std::string, double>> parms;
    for (int k = 1; k <= kEq; ++k) {
      parms.emplace_back("a" + std::to_string(k), p.a[k]);
      parms.emplace_back("b" + std::to_string(k), p.b[k]);
    }
    // The parameters outside the a and b series are listed by hand, so a new one in the program
    // text must be added here as well as to Parms.
    parms.insert(parms.end(), {{"c", p.c}, {"d2", p.d2}, {"d9", p.d9}});
    c = benchutil::compileModel(m, kProgram, kEq, parms);
    x = c.x;
    // y and resid point into storage held by c, so they are taken after c is assigned; a copied
    // Compiled would still point at the source's cells.
    y = c.y.data();
    resid = c.resid.data();
    m.S.runInit(&m.h);
  }
  double** y = nullptr;
  double** resid = nullptr;
  double run(const Data& d) {
    m.S.execReset(1, 0, 1, &m.h);
    double acc = 0;
    for (size_t i = 0; i < kObs; ++i) {
      *x[0] = d.x1[i];
      *x[1] = d.x2[i];
      *x[2] = d.x3[i];
      // The actual values go in before m.run(), as the inputs do; residuals are read back after
      // execFinish, which is therefore part of the measured time.
      for (int k = 0; k < kEq; ++k) *y[k] = d.y[k][i];
      m.run();
      m.S.execFinish(&m.h);
      for (int k = 0; k < kEq; ++k)
        if (!std::isnan(*resid[k])) acc += *resid[k];
    }
    return acc;
  }
};

void printRatio() {
  static const Data data;
  const Parms parms;
  Compiled comp(parms);
  double r1 = 0, r2 = 0;
  const double tDirect = benchutil::best([&] { r1 = direct(data, parms); });
  const double tCompiled = benchutil::best([&] { r2 = comp.run(data); });
  sink += r1 + r2;
  std::printf("%-40s %12s %12s %8s\n", "case", "compiled [s]", "direct [s]", "ratio");
  std::printf("%-40s %12.4f %12.4f %8.2f\n", "10 equations x 1,000,000 observations", tCompiled, tDirect,
              tCompiled / tDirect);
  // Both sums leave out NAN residuals, so a difference in the arithmetic of the two sides shows
  // here.
  std::printf("residual sums: compiled %.10g direct %.10g\n", r2, r1);
  benchratio::report("compiled / direct, 10 equations x 1,000,000 observations", tCompiled / tDirect, 2);
}

void BM_ProgramExec(benchmark::State& st) {
  // Static, so the arrays are built once, on the first call and outside the timed loop.
  static const Data data;
  const Parms parms;
  Compiled comp(parms);
  for (auto _ : st) benchmark::DoNotOptimize(comp.run(data));
}
// One iteration is a full pass over kObs rows, so the count is fixed at two rather than left to
// the library.
BENCHMARK(BM_ProgramExec)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_Direct(benchmark::State& st) {
  static const Data data;
  const Parms parms;
  for (auto _ : st) benchmark::DoNotOptimize(direct(data, parms));
}
BENCHMARK(BM_Direct)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  // Runs before the arguments are parsed, so the RATIO line is printed whatever benchmark filter
  // is given.
  printRatio();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
