#include "tarvelix/linalg/lu.h"

#include "tarvelix/frame/machine.h"
#include "tarvelix/linalg/rowkern.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {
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
  // Steps are taken in panels of kPanel columns. Inside a panel every step
  // is the column elimination itself; the columns right of the panel receive
  // the panel's interchanges and updates afterwards, row by row, in the same
  // order of steps, so each element sees exactly the same operations.
  constexpr int64_t kPanel = 32;
  bool elim[kPanel];
  double mult[kPanel];
  for (int64_t k0 = 0; k0 + 1 < n; k0 += kPanel) {
    const int64_t k1 = std::min<int64_t>(k0 + kPanel, n - 1);  // steps k0..k1-1
    const int64_t pc = std::min<int64_t>(k0 + kPanel, n);       // panel columns k0..pc-1
    for (int64_t k = k0; k < k1; ++k) {
      int64_t p = k;
      double best = std::fabs(at(k, k));
      for (int64_t i = k + 1; i < n; ++i) {
        const double v = std::fabs(at(i, k));
        if (v > best) best = v, p = i;
      }
      piv[k] = (int32_t)p;
      elim[k - k0] = !(std::fabs(at(p, k)) <= tol);
      if (!elim[k - k0]) {
        ++count;  // small pivot: no interchange, no elimination
        continue;
      }
      if (p != k) std::swap(at(p, k), at(k, k));
      const double r = -1.0 / at(k, k);
      for (int64_t i = k + 1; i < n; ++i) at(i, k) = r * at(i, k);
      double* rk = &at(k, 0);
      if (p != k) {
        double* rp = &at(p, 0);
        for (int64_t j = k + 1; j < pc; ++j) std::swap(rp[j], rk[j]);
      }
      for (int64_t i = k + 1; i < n; ++i) rowAxpy(&at(i, k + 1), rk + k + 1, at(i, k), pc - k - 1);
    }
    if (pc >= n) continue;
    // Columns pc..n-1: the interchanges first, then for each final row the
    // updates of the panel's steps with the multiplier of the row it held at
    // that step (multipliers are not interchanged by later steps).
    const int64_t w = n - pc;
    for (int64_t k = k0; k < k1; ++k)
      if (elim[k - k0] && piv[k] != k) {
        double* rk = &at(k, pc);
        double* rp = &at(piv[k], pc);
        for (int64_t j = 0; j < w; ++j) std::swap(rk[j], rp[j]);
      }
    // Multipliers of final row f for steps k0..last-1 that eliminated, in
    // step order; returns their count.
    auto gather = [&](int64_t f, int64_t last, double* out) {
      int64_t pos = f;
      for (int64_t k = k1 - 1; k >= k0; --k) {
        if (k < last) mult[k - k0] = at(pos, k);
        if (elim[k - k0] && piv[k] != k) {
          if (pos == k) pos = piv[k];
          else if (pos == piv[k]) pos = k;
        }
      }
      int nk = 0;
      for (int64_t k = k0; k < last; ++k)
        if (elim[k - k0]) out[nk++] = mult[k - k0];
      return nk;
    };
    const double* rows[kPanel];
    // Rows inside the panel take fewer steps and are themselves rows of
    // later steps: finish them first, in order.
    for (int64_t f = k0 + 1; f < k1; ++f) {
      double a[kPanel];
      int nk = 0;
      for (int64_t k = k0; k < f; ++k)
        if (elim[k - k0]) rows[nk++] = &at(k, pc);
      gather(f, f, a);
      rowAxpyMany(&at(f, pc), rows, a, nk, w);
    }
    // The rows below take every step of the panel: blocks of columns whose
    // panel rows stay in the first-level cache, four rows at a time.
    constexpr int64_t kChunk = 128;
    for (int64_t c0 = 0; c0 < w; c0 += kChunk) {
      const int64_t cw = std::min(kChunk, w - c0);
      int nk = 0;
      for (int64_t k = k0; k < k1; ++k)
        if (elim[k - k0]) rows[nk++] = &at(k, pc + c0);
      for (int64_t f = k1; f < n; f += 4) {
        const int nr = (int)std::min<int64_t>(4, n - f);
        double a[4 * kPanel];
        double* y[4];
        for (int r = 0; r < nr; ++r) {
          gather(f + r, k1, a + r * nk);
          y[r] = &at(f + r, pc + c0);
        }
        rowsAxpyMany(y, nr, rows, a, nk, cw);
      }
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
    if (std::fabs(det[0]) <= kMinNormal) {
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
