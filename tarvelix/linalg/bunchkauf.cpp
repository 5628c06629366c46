/*
 * Factors a symmetric matrix held as a packed lower triangle, working from the last row up, so
 * that each step leaves a smaller leading triangle. A step picks a pivot of one or two rows,
 * exchanges rows and columns if needed, updates the rows above and overwrites the pivot rows with
 * negated multipliers. The optional determinant and sign counts come last, because they read the
 * finished diagonal blocks and ipvt.
 */
#include "tarvelix/linalg/bunchkauf.h"

#include "tarvelix/frame/machine.h"
#include "tarvelix/linalg/rowkern.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

constexpr double kAlpha = 0.6403882032022076;  // (1 + sqrt(17)) / 8

// Row i follows the 1 + 2 + ... + i elements of the rows before it: A(3, 1) is at 6 + 1 = 7.
inline int64_t rowStart(int64_t i) { return i * (i + 1) / 2; }

// Symmetric interchange of rows and columns r < k of the leading (k+1) x
// (k+1) part; A(k, r) stays.
void symSwap(double* A, int64_t r, int64_t k) {
  double* ar = A + rowStart(r);
  double* ak = A + rowStart(k);
  std::swap(ar[r], ak[k]);
  for (int64_t j = 0; j < r; ++j) std::swap(ar[j], ak[j]);
  // Between r and k only the lower triangle is stored, so column r trades with row k: for r = 1, k
  // = 4, A(2, 1) with A(4, 2).
  for (int64_t j = r + 1; j < k; ++j) std::swap(A[rowStart(j) + r], ak[j]);
}

}  // namespace

int32_t bk_factor_packed(int32_t n, double tol, double* detinfo, double* A, int32_t* ipvt) {
  auto a = [&](int64_t i, int64_t j) -> double& { return A[rowStart(i) + j]; };
  int32_t count = 0;
  for (int64_t k = (int64_t)n - 1; k >= 0;) {
    if (k == 0) {
      ipvt[0] = 0;
      if (std::fabs(a(0, 0)) <= tol) ++count;
      break;
    }
    const double akk = std::fabs(a(k, k));
    double colmax = 0.0;
    int64_t r = 0;
    for (int64_t j = 0; j < k; ++j) {
      const double v = std::fabs(a(k, j));
      if (v > colmax) colmax = v, r = j;
    }
    bool swap = false;
    int size = 1;
    if (!(akk >= kAlpha * colmax)) {
      double rowmax = 0.0;
      for (int64_t j = 0; j < r; ++j) rowmax = std::max(rowmax, std::fabs(a(r, j)));
      // j = k takes in A(k, r), so rowmax is at least colmax and the division below is not by
      // zero.
      for (int64_t j = r + 1; j <= k; ++j) rowmax = std::max(rowmax, std::fabs(a(j, r)));
      if (std::fabs(a(r, r)) >= kAlpha * rowmax) {
        swap = true;
      } else if (akk >= kAlpha * colmax * (colmax / rowmax)) {
        swap = false;
      } else {
        size = 2;
        swap = r != k - 1;
      }
    }
    if (std::max(akk, colmax) <= tol) {
      ipvt[k] = (int32_t)k;
      ++count;
      if (size == 2) {
        ipvt[k - 1] = (int32_t)(k - 1);
        ++count;
      }
      k -= size;
      continue;
    }
    if (size == 1) {
      if (swap) symSwap(A, r, k);
      const double* ak = &a(k, 0);
      // Descending j matters: row j still needs the old ak[0..j], and only then may ak[j] give way
      // to its multiplier.
      for (int64_t j = k - 1; j >= 0; --j) {
        const double mult = -(1.0 / a(k, k)) * ak[j];
        double* aj = &a(j, 0);
        rowAxpy(aj, ak, mult, j + 1);
        a(k, j) = mult;
      }
      ipvt[k] = (int32_t)(swap ? r : k);
      k -= 1;
      continue;
    }
    if (swap) {
      symSwap(A, r, k - 1);
      // Row k lies outside the triangle symSwap handled, so its two elements are exchanged here.
      std::swap(a(k, k - 1), a(k, r));
    }
    if (k >= 2) {
      const double s = a(k, k - 1);
      const double q = 1.0 / s;
      const double ak = a(k, k) * q;
      const double akm1 = a(k - 1, k - 1) * q;
      // The pivot tests keep |ak * akm1| below kAlpha squared, about 0.41, so this divisor stays
      // above 0.59.
      const double den = 1.0 / (1.0 - ak * akm1);
      const double* rk = &a(k, 0);
      const double* rkm1 = &a(k - 1, 0);
      for (int64_t j = k - 2; j >= 0; --j) {
        const double bk = rk[j] * q;
        const double bkm1 = rkm1[j] * q;
        const double mk = (akm1 * bk - bkm1) * den;
        const double mkm1 = (ak * bkm1 - bk) * den;
        double* aj = &a(j, 0);
        rowAxpy(aj, rk, mk, j + 1);  // (a + mk rk) + mkm1 rkm1, as one expression would
        rowAxpy(aj, rkm1, mkm1, j + 1);
        a(k, j) = mk;
        a(k - 1, j) = mkm1;
      }
    }
    const int32_t code = swap ? (int32_t)(-1 - r) : (int32_t)(-k);
    ipvt[k] = ipvt[k - 1] = code;
    k -= 2;
  }

  if (detinfo) {
    detinfo[0] = 1.0;
    detinfo[1] = 0.0;
    detinfo[2] = detinfo[3] = detinfo[4] = 0.0;
    double t = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      double d = a(i, i);
      if (ipvt[i] < 0) {
        // A nonzero t marks the second row of a 2 x 2 block. The block's determinant is split into
        // d and t: diagonal 1, 2 with off-diagonal 4 gives -3.5 and 4, product -14.
        if (t != 0.0) {
          d = t;
          t = 0.0;
        } else {
          t = std::fabs(a(i + 1, i));
          d = t > kMinNormal ? (d / t) * a(i + 1, i + 1) - t : 0.0;
        }
      }
      if (count == 0) {
        double& m = detinfo[0];
        m = m * d;
        if (std::fabs(m) <= kMinNormal) {
          m = 0.0;
          detinfo[1] = 1.0;
        } else {
          while (std::fabs(m) < 1.0) m *= 10.0, detinfo[1] -= 1.0;
          while (std::fabs(m) >= 10.0) m /= 10.0, detinfo[1] += 1.0;
        }
      }
      if (std::fabs(d) <= tol) detinfo[4] += 1.0;
      else if (d > 0.0) detinfo[2] += 1.0;
      else if (d < 0.0) detinfo[3] += 1.0;
    }
    if (count != 0) detinfo[0] = detinfo[1] = 0.0;
  }
  return count;
}
