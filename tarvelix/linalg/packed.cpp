/*
 * Computes products, quadratic forms and Cholesky rows for symmetric matrices of which just the
 * lower triangle is stored, row after row. Several kernels share one walk: along row i up to the
 * diagonal, then down column i with a growing stride, which reads a full symmetric row without
 * unpacking. The product kernels write results while still reading their inputs, so output and
 * input arrays must not overlap.
 */
#include "tarvelix/linalg/packed.h"

#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/linalg/vecblas.h"

namespace {

inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

inline void clearPacked(double* out, int32_t n) {
  if (n > 0) std::memset(out, 0, sizeof(double) * (size_t)rowStart(n));
}

// Row i of the full symmetric matrix times x: the row left of and on the
// diagonal, then the column below it.
inline double symRowTimes(const double* A, int64_t n, int64_t i, const double* x) {
  const double* row = A + rowStart(i);
  double s = 0.0;
  for (int64_t j = 0; j <= i; ++j) s += row[j] * x[j];
  // p starts at element (i+1, i), and the distance from (j, i) to (j+1, i) is j + 1. For i = 0 the
  // offsets are 1, 3, 6.
  int64_t p = rowStart(i + 1) + i;
  for (int64_t j = i + 1; j < n; ++j) {
    s += A[p] * x[j];
    p += j + 1;
  }
  return s;
}

}  // namespace

void quad_form_packed(const double* A, int32_t n, const double* X, int32_t k, double* out,
                      double* work, int32_t accumulate) {
  if (k <= 0) return;
  if (k == 1) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double* row = A + rowStart(i);
      double p = 0.0;
      for (int64_t j = 0; j < i; ++j) p += row[j] * X[j];
      // Each off-diagonal element is read once and counted twice. Rows (2), (1, 3) with x = (1, 2)
      // give 2 + 2 * (2 * 1 + 3 * 2) = 18.
      s += X[i] * (2.0 * p + row[i] * X[i]);
    }
    if (accumulate) out[0] += s;
    else out[0] = s;
    return;
  }
  int64_t o = 0;
  for (int64_t c = 0; c < k; ++c) {
    const double* xc = X + c * n;
    // work keeps A times vector c; its dot products with vectors 0..c are packed row c of the
    // result.
    for (int64_t i = 0; i < n; ++i) work[i] = symRowTimes(A, n, i, xc);
    for (int64_t d = 0; d <= c; ++d, ++o) {
      const double v = n > 0 ? vecdot(work, X + d * n, n) : 0.0;
      if (accumulate) out[o] += v;
      else out[o] = v;
    }
  }
}

// Rows 0..k-1 must be factored already, so callers go through k in increasing order. Each rk[j]
// depends on the entries just finished to its left. With a small tol, rows (4), (2, 5) become (2),
// (1, 2), and the call for k = 1 returns 5 - 1 = 4.
double chol_row_packed(int32_t k, double* L, double tol) {
  if (k < 0) return 0.0;
  double* rk = L + rowStart(k);
  double v = 0.0;
  for (int64_t j = 0; j <= k; ++j) {
    const double* rj = L + rowStart(j);
    const double s = vecdot(rj, rk, j);
    v = rk[j] - s;
    if (j < k) {
      rk[j] = rj[j] == 0.0 ? 0.0 : v / rj[j];
    } else {
      rk[k] = v > tol ? std::sqrt(v) : 0.0;
    }
  }
  return v;
}

void xsxt_packed(double* out, const double* X, const double* S, const double* Y, int32_t n, int32_t m) {
  clearPacked(out, n);
  for (int64_t i = 0; i < n; ++i) {
    double* oi = out + rowStart(i);
    const double* xi = X + i * m;
    for (int64_t k = 0; k < m; ++k) {
      const double t = symRowTimes(S, m, k, xi);
      for (int64_t j = 0; j <= i; ++j) oi[j] += t * Y[j * m + k];
    }
  }
}

void packed_lmul(double* out, const double* S, const double* B, int32_t n, int32_t m) {
  for (int64_t i = 0; i < n; ++i) {
    const double* ri = S + rowStart(i);
    for (int64_t c = 0; c < m; ++c) {
      double s = 0.0;
      for (int64_t l = 0; l <= i; ++l) s += ri[l] * B[l * m + c];
      int64_t p = rowStart(i + 1) + i;
      for (int64_t l = i + 1; l < n; ++l) {
        s += S[p] * B[l * m + c];
        p += l + 1;
      }
      out[i * m + c] = s;
    }
  }
}

void packed_rmul(double* out, const double* C, const double* P, int32_t n, int32_t m) {
  for (int64_t i = 0; i < n; ++i) {
    const double* ci = C + i * m;
    for (int64_t c = 0; c < m; ++c) out[i * m + c] = symRowTimes(P, m, c, ci);
  }
}

void sandwich_packed(double* out, const double* A, const double* B, const double* C, int32_t n) {
  clearPacked(out, n);
  for (int64_t i = 0; i < n; ++i) {
    double* oi = out + rowStart(i);
    for (int64_t k = 0; k < n; ++k) {
      double t = 0.0;
      // t is element (i, k) of A B. Forming it once and spreading it over row i keeps the work at
      // order n cubed.
      for (int64_t l = 0; l < n; ++l) t += A[packed_index(i, l)] * B[packed_index(l, k)];
      for (int64_t j = 0; j <= i; ++j) oi[j] += t * C[packed_index(k, j)];
    }
  }
}

void xwx_packed(double* out, const double* X, const double* w, const double* Y, int32_t n, int32_t m) {
  for (int64_t i = 0; i < n; ++i) {
    double* oi = out + rowStart(i);
    for (int64_t j = 0; j <= i; ++j) {
      double s = 0.0;
      // The weights enter without a square root, so negative ones are allowed.
      for (int64_t k = 0; k < m; ++k) s += (w[k] * X[k * n + i]) * Y[k * n + j];
      oi[j] = s;
    }
  }
}

void outer_sum_packed(double* out, const double* A, const double* B, int32_t n, int32_t m) {
  clearPacked(out, n);
  for (int64_t c = 0; c < m; ++c) {
    const double* ac = A + c * n;
    const double* bc = B + c * n;
    for (int64_t i = 0; i < n; ++i) {
      double* oi = out + rowStart(i);
      vdaxpyz(oi, oi, bc, (int32_t)(i + 1), ac[i]);
    }
  }
}

int32_t packed_rank1(const double* x, int32_t n, double a, double* A) {
  // The checks come before the first write, so a return of 0 leaves A as it was.
  for (int32_t i = 0; i < n; ++i)
    if (ismissing(x[i])) return 0;
  if (ismissing(a)) return 0;
  if (a == 0.0) return 0;
  for (int64_t i = 0; i < n; ++i) {
    if (x[i] == 0.0) continue;
    double* ri = A + rowStart(i);
    vdaxpyz(ri, ri, x, (int32_t)(i + 1), a * x[i]);
  }
  return 1;
}
