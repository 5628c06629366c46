#include "tarvelix/linalg/lu.h"

#include "tarvelix/linalg/rowkern.h"

#include <cmath>
#include <utility>

namespace {
constexpr double kDblMinUp = 2.225073858507202e-308;
}

void matmul(double* C, const double* A, const double* B, int32_t n, int32_t k, int32_t m) {
  for (int64_t i = 0; i < n; ++i) {
    double* ci = C + i * m;
    for (int64_t j = 0; j < m; ++j) ci[j] = 0.0;
    // Row-wise accumulation keeps the inner loop contiguous in B and C; each
    // element is still summed over l in increasing order.
    for (int64_t l = 0; l < k; ++l) rowAxpy(ci, B + l * m, A[i * k + l], m);
  }
}

int32_t lu_factor(int32_t n, int32_t lda, double tol, double* det, double* A, int32_t* piv) {
  auto at = [&](int64_t i, int64_t j) -> double& { return A[i * lda + j]; };
  int32_t count = 0;
  if (n <= 0) {
    if (det) det[0] = 1.0, det[1] = 0.0;
    return 0;
  }
  for (int64_t k = 0; k + 1 < n; ++k) {
    int64_t p = k;
    double best = std::fabs(at(k, k));
    for (int64_t i = k + 1; i < n; ++i) {
      const double v = std::fabs(at(i, k));
      if (v > best) best = v, p = i;
    }
    piv[k] = (int32_t)p;
    if (std::fabs(at(p, k)) <= tol) {
      ++count;
      continue;
    }
    if (p != k) std::swap(at(p, k), at(k, k));
    const double r = -1.0 / at(k, k);
    for (int64_t i = k + 1; i < n; ++i) at(i, k) = r * at(i, k);
    // Same element updates as the column-by-column elimination (each A(i, j)
    // gets one product per step), walked by rows so the inner loop is
    // contiguous in row-major storage.
    double* rk = &at(k, 0);
    if (p != k) {
      double* rp = &at(p, 0);
      for (int64_t j = k + 1; j < n; ++j) std::swap(rp[j], rk[j]);
    }
    for (int64_t i = k + 1; i < n; ++i) {
      const double m = at(i, k);
      rowAxpy(&at(i, k + 1), rk + k + 1, m, n - k - 1);
    }
  }
  piv[n - 1] = n - 1;
  if (std::fabs(at(n - 1, n - 1)) <= tol) ++count;

  if (!det) return count;
  det[0] = 1.0;
  det[1] = 0.0;
  if (count > 0) {
    det[0] = 0.0;
    return count;
  }
  for (int64_t i = 0; i < n; ++i) {
    if (piv[i] != i) det[0] = -det[0];
    det[0] *= at(i, i);
    if (std::fabs(det[0]) <= kDblMinUp) {
      det[0] = 0.0;
      det[1] = 1.0;
      continue;
    }
    while (std::fabs(det[0]) < 1.0) det[0] *= 10.0, det[1] -= 1.0;
    while (std::fabs(det[0]) >= 10.0) det[0] /= 10.0, det[1] += 1.0;
  }
  return 0;
}

void lu_solve(int32_t trans, int32_t n, int32_t nrhs, int32_t lda, int32_t ldb, const double* A,
              double* B, const int32_t* piv) {
  if (n < 1 || nrhs < 1) return;
  auto a = [&](int64_t i, int64_t j) { return A[i * lda + j]; };
  for (int64_t c = 0; c < nrhs; ++c) {
    auto b = [&](int64_t i) -> double& { return B[i * ldb + c]; };
    if (trans == 0) {
      for (int64_t k = 0; k + 1 < n; ++k) {
        const int64_t p = piv[k];
        const double t = b(p);
        if (p != k) {
          b(p) = b(k);
          b(k) = t;
        }
        for (int64_t i = k + 1; i < n; ++i) b(i) += t * a(i, k);
      }
      for (int64_t k = n - 1; k >= 0; --k) {
        b(k) = b(k) / a(k, k);
        const double t = b(k);
        for (int64_t i = 0; i < k; ++i) b(i) -= t * a(i, k);
      }
    } else {
      for (int64_t i = 0; i < n; ++i) {
        double s = 0.0;
        for (int64_t j = 0; j < i; ++j) s += a(j, i) * b(j);
        b(i) = (b(i) - s) / a(i, i);
      }
      for (int64_t k = n - 2; k >= 0; --k) {
        double s = 0.0;
        for (int64_t i = k + 1; i < n; ++i) s += a(i, k) * b(i);
        b(k) += s;
        const int64_t p = piv[k];
        if (p != k) std::swap(b(k), b(p));
      }
    }
  }
}
