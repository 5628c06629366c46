// Small helpers for the sparse-solver tests: a pattern built from triplets
// (with fake symbol items), random sparse matrices, and a dense LU with
// partial pivoting as the reference.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "host/program.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/linsolver.h"

namespace sparsetest {

using Triplet = std::tuple<int32_t, int32_t, double>;

// Distinct fake symbols: addresses inside a static array.
inline SymbolRecord* sym(int32_t i) {
  static char space[1 << 16];
  return reinterpret_cast<SymbolRecord*>(&space[i]);
}

struct Pattern {
  std::vector<SymbolRecord*> rowItems, colItems, cellItems;
  std::vector<int32_t> ri, ci, rc, cc;
  std::vector<double> vals;
  SparsePattern pat{};

  Pattern(int32_t n, const std::vector<Triplet>& t, int32_t rowBase = 0, int32_t colBase = 1000) {
    for (int32_t i = 0; i < n; ++i) rowItems.push_back(sym(rowBase + i));
    for (int32_t j = 0; j < n; ++j) colItems.push_back(sym(colBase + j));
    rc.assign(n, 0);
    cc.assign(n, 0);
    int32_t k = 0;
    for (auto [r, c, v] : t) {
      ri.push_back(r);
      ci.push_back(c);
      vals.push_back(v);
      cellItems.push_back(sym(20000 + k++));
      ++rc[r];
      ++cc[c];
    }
    pat.rows = {n, rowItems.data(), nullptr};
    pat.columns = {n, colItems.data(), nullptr};
    pat.cells = {(int32_t)t.size(), cellItems.data(), nullptr};
    pat.rowIndex = ri.data();
    pat.colIndex = ci.data();
    pat.rowCounts = rc.data();
    pat.colCounts = cc.data();
  }
  int32_t nnz() const { return (int32_t)vals.size(); }
};

// A dense matrix from triplets (row-major).
inline std::vector<double> dense(int32_t n, const std::vector<Triplet>& t) {
  std::vector<double> a((size_t)n * n, 0.0);
  for (auto [r, c, v] : t) a[(size_t)r * n + c] = v;
  return a;
}

inline std::vector<double> transpose(int32_t n, const std::vector<double>& a) {
  std::vector<double> t(a.size());
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) t[(size_t)j * n + i] = a[(size_t)i * n + j];
  return t;
}

// Dense LU with partial pivoting: solves a x = b, returns log|det| and the
// sign of det through *sign (0 when singular).
inline double denseSolve(int32_t n, std::vector<double> a, std::vector<double>* b, double* sign) {
  double ld = 0.0, sg = 1.0;
  for (int32_t k = 0; k < n; ++k) {
    int32_t p = k;
    for (int32_t i = k + 1; i < n; ++i)
      if (std::fabs(a[(size_t)i * n + k]) > std::fabs(a[(size_t)p * n + k])) p = i;
    if (a[(size_t)p * n + k] == 0.0) {
      *sign = 0.0;
      return -INFINITY;
    }
    if (p != k) {
      for (int32_t j = 0; j < n; ++j) std::swap(a[(size_t)p * n + j], a[(size_t)k * n + j]);
      if (b) std::swap((*b)[p], (*b)[k]);
      sg = -sg;
    }
    const double piv = a[(size_t)k * n + k];
    if (piv < 0) sg = -sg;
    ld += std::log(std::fabs(piv));
    for (int32_t i = k + 1; i < n; ++i) {
      const double m = a[(size_t)i * n + k] / piv;
      if (m == 0.0) continue;
      for (int32_t j = k; j < n; ++j) a[(size_t)i * n + j] -= m * a[(size_t)k * n + j];
      if (b) (*b)[i] -= m * (*b)[k];
    }
  }
  if (b) {
    for (int32_t i = n - 1; i >= 0; --i) {
      double s = (*b)[i];
      for (int32_t j = i + 1; j < n; ++j) s -= a[(size_t)i * n + j] * (*b)[j];
      (*b)[i] = s / a[(size_t)i * n + i];
    }
  }
  *sign = sg;
  return ld;
}

// Random sparse n x n: about `perRow` off-diagonal entries per row, values in
// [-1, 1]; the diagonal gets `diag` (+ a random part) when diag != 0.
inline std::vector<Triplet> randomSparse(int32_t n, int32_t perRow, double diag, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int32_t> col(0, n - 1);
  std::vector<Triplet> t;
  std::vector<char> seen((size_t)n);
  for (int32_t i = 0; i < n; ++i) {
    std::vector<int32_t> cols;
    if (diag != 0.0) {
      seen[i] = 1;
      cols.push_back(i);
    }
    for (int32_t k = 0; k < perRow; ++k) {
      const int32_t c = col(gen);
      if (!seen[c]) {
        seen[c] = 1;
        cols.push_back(c);
      }
    }
    for (int32_t c : cols) {
      seen[c] = 0;
      t.emplace_back(i, c, c == i ? diag + 0.5 * u(gen) : u(gen));
    }
  }
  std::shuffle(t.begin(), t.end(), gen);
  return t;
}

// Adds an entry (i, i + 1 mod n) to every row that lacks one: the pattern
// becomes one strongly connected block.
inline void addCycle(std::vector<Triplet>& t, int32_t n) {
  std::vector<char> has((size_t)n, 0);
  for (const auto& e : t)
    if (std::get<1>(e) == (std::get<0>(e) + 1) % n) has[(size_t)std::get<0>(e)] = 1;
  for (int32_t i = 0; i < n; ++i)
    if (!has[(size_t)i]) t.emplace_back(i, (i + 1) % n, 0.25);
}

// Random entries within `band` of the diagonal (about `perRow` a row) and a
// diagonal of `diag` plus a random part.
inline std::vector<Triplet> randomBanded(int32_t n, int32_t band, int32_t perRow, double diag, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int32_t> off(-band, band);
  std::vector<Triplet> t;
  for (int32_t i = 0; i < n; ++i) {
    std::vector<int32_t> cols = {i};
    for (int32_t k = 0; k < perRow; ++k) {
      const int32_t c = i + off(gen);
      if (c >= 0 && c < n && std::find(cols.begin(), cols.end(), c) == cols.end()) cols.push_back(c);
    }
    for (int32_t c : cols) t.emplace_back(i, c, c == i ? diag + 0.5 * u(gen) : u(gen));
  }
  std::shuffle(t.begin(), t.end(), gen);
  return t;
}

// A run for the static kind: the solver reaches it through its program.
struct Run {
  ProcState ps{};
  RunContext run{};
  ProgramHandle program{};
  Run() {
    run.ps = &ps;
    program.run = &run;
  }
};

inline void loadValues(LinSolver* s, const Pattern& p) {
  for (int32_t k = 0; k < p.nnz(); ++k) s->values[k] = p.vals[k];
}

}  // namespace sparsetest

namespace sparsetest {
// The dependency-analysis double (staticlu_test.cpp): the identity order, or
// `order` when it is not empty, or a failure (stop flag) when `fail` is set.
struct OrderDouble {
  std::vector<int32_t> order;
  bool fail = false;
  int calls = 0;
  SymbolList* lastRows = nullptr;
  SymbolList* lastEquations = nullptr;
};
extern OrderDouble g_order;
// The equation order the tests hand to the static kind: g_order's order
// (identity when empty), or a failure with the stop flag when g_order.fail.
void orderFromDouble(RunContext* run, SymbolList* equations, SymbolList* rows, SymbolList* columns, int32_t* order);
}  // namespace sparsetest
