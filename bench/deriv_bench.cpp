// The model program with all first derivatives of its residuals by its
// parameters, against the model alone and against the same model and
// derivatives written in C++: a 5-equation nonlinear model (exponentials,
// powers with parameter exponents, a logistic form, a logarithm) over
// 500,000 observations. Prints best-of-five times and the ratios, then runs
// the registered benchmarks.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "minihost/program/deriv.h"
#include "bench/model_bench_util.h"
#include "test/minihost/program_support.h"
#include "bench/ratio_line.h"

namespace {

// Times one nonlinear model two ways on the same observations: through the host's program service
// and as plain C++. Compiled builds the program once, optionally attaches derivative cells, and
// its run() then feeds in one observation at a time through cell pointers, while direct()
// evaluates the same formulas in a single loop. Both take their parameter values from Parms and
// add the residuals, and on request the derivatives, into one sum. printRatios() times both sides
// with and without derivatives before main() starts the registered benchmarks.
constexpr size_t kObs = 500000;
constexpr int kEq = 5;

// Parameters per equation are 3 + 2 + 2 + 2 + 3 = 12, with c counted in both y1 and y5. A changed
// formula must also be changed in direct() and in the nonzero count Compiled checks.
const char* const kProgram =
    "y1 = a1 + b1 * exp(-c * x1);\n"
    "y2 = a2 * x2 ** b2;\n"
    "y3 = a3 * exp(b3 * x1) / (1 + exp(b3 * x1));\n"
    "y4 = a4 * x1 ** b4 * x2 ** (1 - b4);\n"
    "y5 = a5 + b5 * log(x3) + c * x3;\n";

struct Data : benchutil::ModelData {
  Data() : ModelData(kObs, kEq, 5) {}
};

// Indexed from 1 to match the names in the program; slot 0 is neither set nor read. For example,
// a[1] = 0.6 and b[1] = 0.25.
struct Parms {
  double a[kEq + 1], b[kEq + 1], c = 0.3;
  Parms() {
    for (int k = 1; k <= kEq; ++k) {
      a[k] = 0.5 + 0.1 * k;
      b[k] = 0.05 * k + 0.2;
    }
  }
};

double sink = 0;

// Residuals and their 12 nonzero derivatives, written directly.
double direct(const Data& d, const Parms& p, bool derivs) {
  double acc = 0;
  for (size_t i = 0; i < kObs; ++i) {
    const double x1 = d.x1[i], x2 = d.x2[i], x3 = d.x3[i];
    const double e1 = std::exp(-p.c * x1);
    const double p2 = std::pow(x2, p.b[2]);
    const double e3 = std::exp(p.b[3] * x1), s3 = e3 / (1 + e3);
    const double q4 = std::pow(x1, p.b[4]) * std::pow(x2, 1 - p.b[4]);
    const double l5 = std::log(x3);
    // Residuals are predicted minus actual. Parameters count from 1 but the y columns from 0, so
    // equation 1 reads d.y[0].
    acc += p.a[1] + p.b[1] * e1 - d.y[0][i];
    acc += p.a[2] * p2 - d.y[1][i];
    acc += p.a[3] * s3 - d.y[2][i];
    acc += p.a[4] * q4 - d.y[3][i];
    acc += p.a[5] + p.b[5] * l5 + p.c * x3 - d.y[4][i];
    if (!derivs) continue;
    // By a1, b1 and c in turn; c's second derivative is the x3 term of equation 5.
    acc += 1 + e1 - p.b[1] * x1 * e1;
    acc += p2 + p.a[2] * p2 * std::log(x2);
    // The logistic's slope reuses s3: by b3 it is a3 * x1 * s3 * (1 - s3), so no further
    // exponential is needed.
    acc += s3 + p.a[3] * x1 * s3 * (1 - s3);
    acc += q4 + p.a[4] * q4 * (std::log(x1) - std::log(x2));
    acc += 1 + l5 + x3;
  }
  return acc;
}

// y and resid point into storage held by c, and the destructor releases pat, so an instance is
// built in place and not copied.
struct Compiled {
  progtest::Model m;
  benchutil::ModelCells c;
  double** x = c.x;
  double** y = nullptr;
  double** resid = nullptr;
  std::vector<double*> dcells;
  // Zeroed so that without derivatives the count stays 0 and dcells stays empty.
  SparsePattern pat{};
  Compiled(const Parms& p, bool derivs) {
    std::vector<std::pair<std::string, double>> decl;
    std::vector<std::string> parms;
    for (int k = 1; k <= kEq; ++k) {
      decl.emplace_back("a" + std::to_string(k), p.a[k]);
      decl.emplace_back("b" + std::to_string(k), p.b[k]);
      parms.push_back("A" + std::to_string(k));
      parms.push_back("B" + std::to_string(k));
    }
    decl.emplace_back("c", p.c);
    parms.push_back("C");
    c = benchutil::compileModel(m, kProgram, kEq, decl);
    x = c.x;
    y = c.y.data();
    resid = c.resid.data();
    const HostProgram& S = minihost::programService();
    if (derivs) {
      // Five residuals by 11 parameters (2 * 5 + 1) make 55 possible derivatives. Symbols are
      // looked up in upper case though declared in lower case.
      SymbolList rows{}, cs{};
      S.listInit(&rows, kEq, &m.h);
      S.listInit(&cs, 11, &m.h);
      for (int k = 0; k < kEq; ++k) S.listAdd(&rows, m.sym("RESID.Y" + std::to_string(k + 1)), &m.h);
      for (const std::string& n : parms) S.listAdd(&cs, m.sym(n), &m.h);
      // Any count but 12 would mean the two sides do different work, so the ratios would not
      // compare like with like.
      if (S.derivSetup(&pat, &rows, &cs, 1, 112, 1, nullptr, &m.h) != 0 || pat.cells.count != 12) {
        std::fprintf(stderr, "unexpected derivative pattern (%d nonzeros)\n", pat.cells.count);
        std::exit(1);
      }
      S.listFree(&rows);
      S.listFree(&cs);
    }
    S.runInit(&m.h);
    // Cell addresses are collected once here, so the timed loop needn't walk the pattern.
    for (int32_t k = 0; k < pat.cells.count; ++k) dcells.push_back(pat.cells.items[k]->value);
  }
  ~Compiled() { minihost::programService().codeBlockFree(&pat); }
  double run(const Data& d) {
    // Reset once per pass; each observation then stores its inputs, runs, finishes, and only then
    // reads the results.
    m.S.execReset(1, 0, 1, &m.h);
    double acc = 0;
    for (size_t i = 0; i < kObs; ++i) {
      *x[0] = d.x1[i];
      *x[1] = d.x2[i];
      *x[2] = d.x3[i];
      for (int k = 0; k < kEq; ++k) *y[k] = d.y[k][i];
      m.run();
      m.S.execFinish(&m.h);
      for (int k = 0; k < kEq; ++k) acc += *resid[k];
      for (double* c : dcells) acc += *c;
    }
    return acc;
  }
};

void printRatios() {
  static const Data data;
  const Parms parms;
  Compiled model(parms, false), withDerivs(parms, true);
  double r[4] = {};
  const double tModel = benchutil::best([&] { r[0] = model.run(data); });
  const double tDerivs = benchutil::best([&] { r[1] = withDerivs.run(data); });
  const double tDirect = benchutil::best([&] { r[2] = direct(data, parms, false); });
  const double tDirectDerivs = benchutil::best([&] { r[3] = direct(data, parms, true); });
  for (double v : r) sink += v;
  std::printf("%-44s %10s\n", "case (5 equations x 500,000 observations)", "time [s]");
  std::printf("%-44s %10.4f\n", "compiled model", tModel);
  std::printf("%-44s %10.4f\n", "compiled model + 12 first derivatives", tDerivs);
  std::printf("%-44s %10.4f\n", "C++ model", tDirect);
  std::printf("%-44s %10.4f\n", "C++ model + 12 first derivatives", tDirectDerivs);
  std::printf("ratio compiled with derivatives / compiled model: %.2f\n", tDerivs / tModel);
  std::printf("ratio compiled with derivatives / C++ with derivatives: %.2f\n", tDerivs / tDirectDerivs);
  benchratio::report("compiled / C++, model + 12 first derivatives", tDerivs / tDirectDerivs, 2);
  benchratio::report("compiled / C++, model alone", tModel / tDirect, 2);
  // The sides add their terms in different orders, so rounding may change the last digits.
  std::printf("sums: compiled %.10g C++ %.10g (with derivatives)\n", r[1], r[3]);
}

void BM_ModelWithDerivatives(benchmark::State& st) {
  // Static, so the data is built once and outside the timed loop.
  static const Data data;
  const Parms parms;
  Compiled comp(parms, true);
  for (auto _ : st) benchmark::DoNotOptimize(comp.run(data));
}
BENCHMARK(BM_ModelWithDerivatives)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_DirectWithDerivatives(benchmark::State& st) {
  static const Data data;
  const Parms parms;
  for (auto _ : st) benchmark::DoNotOptimize(direct(data, parms, true));
}
BENCHMARK(BM_DirectWithDerivatives)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  printRatios();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
