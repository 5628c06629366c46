// Row-updated Givens factorization with a pivoted Householder finish, in
// extended precision.
#include "tarvelix/linalg/rowqr.h"

#include <algorithm>
#include <cmath>
#include <numeric>

// A negative n is treated as 0, and a null scale means 1 for every column. The reciprocals are
// stored, so add() and the solvers multiply instead of dividing.
RowQr::RowQr(int32_t n, const double* scale) : n_(n > 0 ? n : 0) {
  inv_.assign((size_t)n_, 0.0L);
  r_.assign((size_t)n_ * n_, 0.0L);
  c_.assign((size_t)n_, 0.0L);
  x_.assign((size_t)n_, 0.0L);
  for (int32_t j = 0; j < n_; ++j) {
    const double s = scale ? scale[j] : 1.0;
    if (!std::isfinite(s) || !(s > 0)) bad_ = true;
    else inv_[(size_t)j] = 1.0L / (long double)s;
  }
}

void RowQr::add(const double* row, double rhs) {
  if (bad_) return;
  if (!std::isfinite(rhs)) {
    bad_ = true;
    return;
  }
  // The whole row is checked and scaled into the work row before the triangle is touched, so a bad
  // value never leaves R half updated.
  for (int32_t j = 0; j < n_; ++j) {
    if (!std::isfinite(row[j])) {
      bad_ = true;
      return;
    }
    x_[(size_t)j] = (long double)row[j] * inv_[(size_t)j];
  }
  long double b = rhs;
  ++rows_;
  for (int32_t j = 0; j < n_; ++j) {
    const long double xj = x_[(size_t)j];
    // Nothing to eliminate here; skipping also avoids 0 / 0 when the diagonal is still zero.
    if (xj == 0) continue;
    long double* rj = r_.data() + (size_t)j * n_;
    const long double d = rj[j];
    // xj is nonzero, so h is positive. With d = 3 and xj = 4, h = 5, c = 0.6 and s = 0.8: the
    // diagonal becomes 5 and the row's entry vanishes.
    const long double h = std::hypot(d, xj);
    const long double c = d / h, s = xj / h;
    rj[j] = h;
    for (int32_t k = j + 1; k < n_; ++k) {
      const long double a = rj[k], v = x_[(size_t)k];
      rj[k] = c * a + s * v;
      x_[(size_t)k] = c * v - s * a;
    }
    const long double cb = c_[(size_t)j];
    c_[(size_t)j] = c * cb + s * b;
    // b carries on to the next column; what remains after the last one belongs to the residual and
    // is dropped.
    b = c * b - s * cb;
  }
}

bool RowQr::solve(double* z, double rankTol) const {
  const int32_t n = n_;
  if (bad_ || rows_ == 0 || n == 0) return false;
  // Column-pivoted Householder on the triangle [R | c].
  std::vector<long double> a(r_), c(c_), norm2((size_t)n);
  std::vector<int32_t> perm((size_t)n);
  std::iota(perm.begin(), perm.end(), 0);
  auto at = [&](int32_t i, int32_t j) -> long double& { return a[(size_t)i * n + j]; };
  long double first = 0;
  for (int32_t k = 0; k < n; ++k) {
    // The column of largest remaining norm, computed afresh (n is small).
    int32_t best = k;
    // Starting below zero lets even an all-zero column be chosen, so the pivot test below is what
    // rejects it.
    long double bestNorm = -1;
    for (int32_t j = k; j < n; ++j) {
      long double s = 0;
      for (int32_t i = k; i < n; ++i) s += at(i, j) * at(i, j);
      norm2[(size_t)j] = s;
      if (s > bestNorm) {
        bestNorm = s;
        best = j;
      }
    }
    if (best != k) {
      // Whole columns are exchanged, including the finished rows above k, because those rows of R
      // must follow the new column order.
      for (int32_t i = 0; i < n; ++i) std::swap(at(i, k), at(i, best));
      std::swap(perm[(size_t)k], perm[(size_t)best]);
    }
    const long double alpha = std::sqrt(bestNorm);
    if (k == 0) first = alpha;
    // The negated comparisons also reject a not-a-number norm. The first pivot is the largest, so
    // it serves as the reference for rankTol.
    if (!(alpha > 0) || !(alpha > (long double)rankTol * first)) return false;
    // v = x - beta e1 with beta of the sign opposite x_k.
    const long double beta = at(k, k) > 0 ? -alpha : alpha;
    // Opposite signs make this a sum of magnitudes, free of cancellation. For x = (3, 4): alpha =
    // 5, beta = -5, v0 = 8 and vv = 25 - 9 + 64 = 80, the squared length of v = (8, 4).
    const long double v0 = at(k, k) - beta;
    const long double vv = bestNorm - at(k, k) * at(k, k) + v0 * v0;
    at(k, k) = v0;
    for (int32_t j = k + 1; j < n; ++j) {
      long double s = 0;
      for (int32_t i = k; i < n; ++i) s += at(i, k) * at(i, j);
      const long double f = 2 * s / vv;
      for (int32_t i = k; i < n; ++i) at(i, j) -= f * at(i, k);
    }
    long double s = 0;
    for (int32_t i = k; i < n; ++i) s += at(i, k) * c[(size_t)i];
    const long double f = 2 * s / vv;
    for (int32_t i = k; i < n; ++i) c[(size_t)i] -= f * at(i, k);
    // The diagonal held v0 while the reflection was applied; now it gets the entry of R. The rest
    // of v stays below the diagonal, which back substitution does not read.
    at(k, k) = beta;
  }
  // Back substitution, then the columns' order and scale restored.
  std::vector<long double> y((size_t)n);
  for (int32_t i = n - 1; i >= 0; --i) {
    long double s = c[(size_t)i];
    for (int32_t j = i + 1; j < n; ++j) s -= at(i, j) * y[(size_t)j];
    y[(size_t)i] = s / at(i, i);
  }
  for (int32_t k = 0; k < n; ++k) {
    const long double v = y[(size_t)k] * inv_[(size_t)perm[(size_t)k]];
    if (!std::isfinite((double)v)) return false;
    z[perm[(size_t)k]] = (double)v;
  }
  return true;
}

// Uses just the triangle and the scales, not the stored right-hand side: a forward solve with R',
// then a back solve with R.
bool RowQr::solveNormal(const double* gHi, const double* gLo, double* z, double rankTol) const {
  const int32_t n = n_;
  if (bad_ || rows_ == 0 || n == 0) return false;
  auto at = [&](int32_t i, int32_t j) { return r_[(size_t)i * n + j]; };
  long double largest = 0;
  for (int32_t j = 0; j < n; ++j) largest = std::max(largest, std::fabs(at(j, j)));
  // Fewer independent rows than columns leave a zero on the diagonal, which fails here before any
  // division by it.
  for (int32_t j = 0; j < n; ++j)
    if (!(std::fabs(at(j, j)) > (long double)rankTol * largest)) return false;
  // In the scaled columns (column j divided by scale j): R'R y = g / scale,
  // then z = y / scale.
  std::vector<long double> u((size_t)n), y((size_t)n);
  for (int32_t j = 0; j < n; ++j) {
    long double s = ((long double)gHi[j] + (long double)gLo[j]) * inv_[(size_t)j];
    // Walks down column j of R, which is row j of R'.
    for (int32_t i = 0; i < j; ++i) s -= at(i, j) * u[(size_t)i];
    u[(size_t)j] = s / at(j, j);
  }
  for (int32_t j = n - 1; j >= 0; --j) {
    long double s = u[(size_t)j];
    for (int32_t k = j + 1; k < n; ++k) s -= at(j, k) * y[(size_t)k];
    y[(size_t)j] = s / at(j, j);
  }
  // Results are collected here first, so a value that overflows double leaves z untouched.
  std::vector<double> out((size_t)n);
  for (int32_t j = 0; j < n; ++j) {
    out[(size_t)j] = (double)(y[(size_t)j] * inv_[(size_t)j]);
    if (!std::isfinite(out[(size_t)j])) return false;
  }
  std::copy(out.begin(), out.end(), z);
  return true;
}
