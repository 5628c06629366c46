// Shared pieces of the model-program benchmarks: random data of a model with
// three regressors and nEq dependent variables, the best-of-five timer, and
// the binding of a compiled benchmark model's cells.
#pragma once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test/minihost/program_support.h"

namespace benchutil {

struct ModelData {
  std::vector<double> x1, x2, x3;
  std::vector<std::vector<double>> y;
  ModelData(size_t obs, int nEq, unsigned seed) : y((size_t)nEq) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.1, 2.0);
    for (auto* v : {&x1, &x2, &x3}) v->resize(obs);
    for (auto& v : y) v.resize(obs);
    for (size_t i = 0; i < obs; ++i) {
      x1[i] = u(g);
      x2[i] = u(g);
      x3[i] = u(g);
      for (auto& v : y) v[i] = u(g);
    }
  }
};

// Best wall time of five runs, in seconds.
inline double best(const std::function<void()>& run) {
  double b = 1e300;
  for (int k = 0; k < 5; ++k) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    b = std::min(b, std::chrono::duration<double>(t1 - t0).count());
  }
  return b;
}

// Cells of a compiled model with regressors X1-X3 and equations Y1..Yn.
struct ModelCells {
  double* x[3];
  std::vector<double*> y, resid;
};

// Binds the data columns, declares the parameters (name, value), compiles
// the program and finds the cells; exits with a message when it does not
// compile.
inline ModelCells compileModel(progtest::Model& m, const char* program, int nEq,
                               const std::vector<std::pair<std::string, double>>& parms) {
  std::vector<std::string> cols = {"x1", "x2", "x3"};
  for (int k = 1; k <= nEq; ++k) cols.push_back("y" + std::to_string(k));
  m.P().bindData(cols);
  for (const auto& [name, value] : parms) m.P().declare(minihost::program::Decl::Parms, name, value, true, "");
  if (m.compile(program) != 0) {
    std::fprintf(stderr, "the benchmark model does not compile\n");
    std::exit(1);
  }
  ModelCells c;
  for (int k = 0; k < 3; ++k) c.x[k] = m.sym("X" + std::to_string(k + 1))->value;
  for (int k = 0; k < nEq; ++k) {
    c.y.push_back(m.sym("Y" + std::to_string(k + 1))->value);
    c.resid.push_back(m.sym("RESID.Y" + std::to_string(k + 1))->value);
  }
  return c;
}

}  // namespace benchutil
