/*
 * Computes the singular value decomposition of a row-major m by n matrix in place. Householder
 * reflections reduce A to bidiagonal form, shifted QR sweeps then drive the superdiagonal to zero,
 * and a last pass fixes signs and sorts; svd_driver shows the required order. The stages share w
 * (the diagonal) and e, where e[i] couples columns i-1 and i, and the norm returned by svd_bidiag
 * sets the tolerance of the sweeps. U, when wanted, replaces A; V has its own block or, when V ==
 * A, takes over A's storage.
 */
#include "tarvelix/linalg/svd.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/linalg/rowkern.h"
#include "tarvelix/linalg/vecblas.h"

namespace {

constexpr double kSignZero = 1.110223024625157e-14;
constexpr double kSignTie = 1.053671212772351e-8;
constexpr int kMaxSweeps = 50;
// Length of the stack buffers too, so each pass clips its column count to it: 300 columns go as
// 128, 128 and 44.
constexpr int kChunk = 128;

// Safe quotient of the accumulation steps.
inline double safeQuot(double s, double a, double g) {
  // Dividing twice avoids forming a * g, which could underflow. Only a tiny a falls through to the
  // product, and the result is 0 if that product is negligible as well.
  if (std::fabs(a) > kMinNormal) return (s / a) / g;
  const double t = std::fabs(a) < 1.0 ? g * a : 0.0;
  return std::fabs(t) > kMinNormal ? s / t : 0.0;
}

// Hypotenuse without overflow of the squares.
inline double hypot2(double a, double b) {
  const double fa = std::fabs(a), fb = std::fabs(b);
  if (fa > fb) {
    // Only the ratio, at most 1 in magnitude, is squared. For (3, 4) the other branch takes r =
    // 0.75 and returns 4 * 1.25 = 5.
    const double r = b / a;
    return fa * std::sqrt(r * r + 1.0);
  }
  if (fb > kMinNormal) {
    const double r = a / b;
    return fb * std::sqrt(r * r + 1.0);
  }
  return 0.0;
}

}  // namespace

double svd_bidiag(int32_t wantU, int32_t m, int32_t n, int32_t ip, int32_t lda, int32_t ldb, int32_t ldv,
                  double* A, double* B, double* V, double* w, double* e) {
  if (V == A) ldv = lda;
  auto a = [&](int64_t i, int64_t j) -> double& { return A[i * lda + j]; };
  auto v = [&](int64_t i, int64_t j) -> double& { return V[i * ldv + j]; };
  const int32_t mn = std::min(m, n);
  double g = 0.0, scale = 0.0, norm = 0.0;

  for (int32_t i = 0; i < n; ++i) {
    const int32_t l = i + 1;
    // Stores the superdiagonal left by the previous pass's right reflection. On the first pass
    // both factors are 0, so e[0] = 0, which later stops the split search at row 0.
    e[i] = scale * g;
    g = 0.0;
    // Left reflection of column i, rows i..m-1.
    scale = i < m ? vdasum(&a(i, i), lda, m - i) : 0.0;
    if (std::fabs(scale) <= kMinNormal) {
      scale = 0.0;
    } else {
      double s = 0.0;
      for (int32_t k = i; k < m; ++k) {
        // Scaling by the absolute sum keeps the squares in range. A column (3, 4) has scale 7, s =
        // 25/49 and g = -5/7, so w[i] becomes -5.
        a(k, i) /= scale;
        s += a(k, i) * a(k, i);
      }
      const double f = a(i, i);
      // g takes the sign opposite to f, so f - g adds magnitudes and loses no digits; h is then
      // -(s + |f| * sqrt(s)), never positive.
      g = f >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
      const double h = f * g - s;
      a(i, i) = f - g;
      if (std::fabs(h) > kMinNormal) {
        // Column j += (sigma_j / h) column i, with sigma_j = column i . column j
        // over rows i..m-1: all columns of a chunk at once, walking by rows.
        double sig[kChunk];
        for (int32_t c0 = l; c0 < n; c0 += kChunk) {
          const int32_t cw = std::min(n - c0, kChunk);
          std::fill(sig, sig + cw, 0.0);
          for (int32_t k = i; k < m; ++k) rowAxpy(sig, &a(k, c0), a(k, i), cw);
          for (int32_t j = 0; j < cw; ++j) sig[j] = sig[j] / h;
          for (int32_t k = i; k < m; ++k) rowAxpy(&a(k, c0), sig, a(k, i), cw);
        }
        // The same reflection goes to the ip right-hand sides, so B turns into U^T B without U
        // being formed.
        for (int32_t c = 0; c < ip; ++c) {
          double* bc = B + (int64_t)i * ldb + c;
          const double sig = vddots(&a(i, i), lda, bc, ldb, m - i);
          vdaxpys(bc, ldb, &a(i, i), lda, m - i, sig / h);
        }
      }
    }
    // Undo the scaling: the accumulation of U below combines this vector with the unscaled w[i].
    if (i < m)
      for (int32_t k = i; k < m; ++k) a(k, i) *= scale;
    w[i] = scale * g;
    // Clear both, so that a row without a right reflection hands e[i + 1] = 0 to the next pass.
    g = 0.0;
    scale = 0.0;
    // Right reflection of row i, columns l..n-1.
    if (i < m && l < n) {
      for (int32_t k = l; k < n; ++k) scale += std::fabs(a(i, k));
      if (scale > kMinNormal) {
        double s = 0.0;
        for (int32_t k = l; k < n; ++k) {
          a(i, k) /= scale;
          s += a(i, k) * a(i, k);
        }
        const double f = a(i, l);
        g = f >= 0.0 ? -std::sqrt(s) : std::sqrt(s);
        const double h = f * g - s;
        a(i, l) = f - g;
        if (std::fabs(h) > kMinNormal) {
          // e[l..n-1] serves as scratch for the row divided by h. Later passes overwrite these
          // entries with the real superdiagonal, and e[i] itself is already final.
          for (int32_t k = l; k < n; ++k) e[k] = a(i, k) / h;
          for (int32_t j = l; j < m; ++j) {
            const double sig = vecdot(&a(j, l), &a(i, l), n - l);
            vdaxpy(&a(j, l), &e[l], n - l, sig);
          }
        }
        for (int32_t k = l; k < n; ++k) a(i, k) *= scale;
      }
    }
    norm = std::max(norm, std::fabs(w[i]) + std::fabs(e[i]));
  }

  if (V) {
    // Runs backwards so that each reflection only touches the trailing block already built. This
    // must precede the U accumulation, which clears the rows of A read here.
    for (int32_t i = n - 1; i >= 0; --i) {
      const int32_t l = i + 1;
      if (l < n) {
        const double gl = e[l];
        // Rows from mn on have no reflection, and a zero e[l] means none was applied; V then just
        // gains an identity row and column.
        if (i < mn && std::fabs(gl) > kMinNormal) {
          for (int32_t j = l; j < n; ++j) v(j, i) = safeQuot(a(i, j), a(i, l), gl);
          // sigma_j = sum over k of V(k, j) A(i, k), then column j += sigma_j
          // column i, rows l..n-1; chunks of columns walked by rows.
          double sig[kChunk];
          for (int32_t c0 = l; c0 < n; c0 += kChunk) {
            const int32_t cw = std::min(n - c0, kChunk);
            std::fill(sig, sig + cw, 0.0);
            for (int32_t k = l; k < n; ++k) rowAxpy(sig, &v(k, c0), a(i, k), cw);
            for (int32_t k = l; k < n; ++k) rowAxpy(&v(k, c0), sig, v(k, i), cw);
          }
        }
        // Cleared only after row i has been read, which is what lets V share storage with A.
        for (int32_t j = l; j < n; ++j) v(i, j) = v(j, i) = 0.0;
      }
      v(i, i) = 1.0;
    }
  }

  if (wantU) {
    for (int32_t i = mn - 1; i >= 0; --i) {
      const int32_t l = i + 1;
      const double gi = w[i];
      for (int32_t j = l; j < n; ++j) a(i, j) = 0.0;
      if (std::fabs(gi) <= kMinNormal) {
        for (int32_t j = i; j < m; ++j) a(j, i) = 0.0;
      } else {
        double f[kChunk];
        for (int32_t c0 = l; c0 < mn; c0 += kChunk) {
          const int32_t cw = std::min(mn - c0, kChunk);
          std::fill(f, f + cw, 0.0);
          // The sum can start at row l because row i right of the diagonal was just cleared; the
          // update below does include row i.
          for (int32_t k = l; k < m; ++k) rowAxpy(f, &a(k, c0), a(k, i), cw);
          for (int32_t j = 0; j < cw; ++j) f[j] = safeQuot(f[j], a(i, i), gi);
          for (int32_t k = i; k < m; ++k) rowAxpy(&a(k, c0), f, a(k, i), cw);
        }
        for (int32_t j = i; j < m; ++j) a(j, i) = a(j, i) / gi;
      }
      // Adds the identity part of the reflection. For the lone column (3, 4), the stored (8, 4)
      // over w = -5 gives (-1.6, -0.8), and adding 1 yields (-0.6, -0.8), which times -5 is (3, 4)
      // again.
      a(i, i) = a(i, i) + 1.0;
    }
  }
  return norm;
}

namespace {

// Rotation of columns a and b of a vector block: rows of the transposed
// block when it is held transposed.
inline void rotate(double* M, int32_t ld, bool transposed, int32_t rows, int32_t a, int32_t b, double c, double s) {
  if (transposed) rowRot(M + (int64_t)a * ld, M + (int64_t)b * ld, rows, c, s);
  else vdrot(M + a, ld, M + b, ld, rows, c, s);
}

// Finds the singular values from the last index down. Returns 0, 1 when e is still too large at
// the end, or -1 - k when index k fails, so -3 means k = 2.
int32_t qrIterate(int32_t wantU, int32_t m, int32_t n, int32_t ip, int32_t lda, int32_t ldb, int32_t ldv,
                  double* A, double* B, double* V, double* w, double* e, double norm, bool tU, bool tV) {
  const double tol = std::max(m, n) * kUnitRoundoff * norm;
  for (int32_t k = n - 1; k >= 0; --k) {
    for (int its = 0;;) {
      int32_t l = k;
      bool cancel = false;
      // Searches upwards for the start l of the unreduced block ending at k. A negligible e[l]
      // splits there directly; a negligible w[l - 1] needs e[l] rotated away first.
      for (; l >= 0; --l) {
        if (std::fabs(e[l]) <= tol) break;
        if (l > 0 && std::fabs(w[l - 1]) <= tol) {
          cancel = true;
          break;
        }
      }
      if (l < 0) l = 0;  // e[0] is zero; kept for safety against NaN input
      if (cancel) {
        // Starting with c = 0 and s = 1 moves all of e[l] into f and zeroes it. Each rotation of
        // row l - 1 with row i pushes the remainder one column right until it is negligible.
        double c = 0.0, s = 1.0;
        for (int32_t i = l; i <= k; ++i) {
          const double f = s * e[i];
          e[i] = c * e[i];
          if (std::fabs(f) <= tol) break;
          const double g = w[i];
          const double h = hypot2(f, g);
          if (h == 0.0) return -1 - k;
          w[i] = h;
          c = g / h;
          s = -f / h;
          if (wantU) rotate(A, lda, tU, m, l - 1, i, c, s);
          if (ip > 0) vdrot(B + (int64_t)(l - 1) * ldb, 1, B + (int64_t)i * ldb, 1, ip, c, s);
        }
      }
      // Read after the cancellation, which may have changed w[k].
      const double z = w[k];
      if (l == k) {
        // Make the value non-negative by negating column k of V alone; U times w times V^T stays
        // the same.
        if (z < 0.0) {
          w[k] = -z;
          if (V && tV)
            for (int32_t r = 0; r < n; ++r) V[(int64_t)k * ldv + r] = -V[(int64_t)k * ldv + r];
          else if (V)
            for (int32_t r = 0; r < n; ++r) V[(int64_t)r * ldv + k] = -V[(int64_t)r * ldv + k];
        }
        break;
      }
      if (its == kMaxSweeps) return -1 - k;
      ++its;
      double x = w[l], y = w[k - 1], g = e[k - 1], h = e[k];
      // Shift from the trailing 2 by 2 block. If no cancellation ran, the search has left e[k],
      // w[k - 1] and w[l] above tol in magnitude, and these are the divisors here and below.
      double f = ((g - h) * (g + h) + (y - z) * (y + z)) / ((h + h) * y);
      double d;
      // Both forms give f plus or minus sqrt(f * f + 1) with the sign of f, so |d| >= 1; this one
      // avoids squaring a large f. For f = 0.75, d = 2.
      if (std::fabs(f) > 1.0) d = f + f * std::sqrt((1.0 / f) * (1.0 / f) + 1.0);
      else d = f >= 0.0 ? f + std::sqrt(f * f + 1.0) : f - std::sqrt(f * f + 1.0);
      f = ((x - z) * (x + z) + h * (y / d - h)) / x;
      double c = 1.0, s = 1.0;
      // Chases the bulge down the block: the first rotation of each step acts on columns and goes
      // into V, the second acts on rows and goes into U and B.
      for (int32_t j = l; j < k; ++j) {
        g = e[j + 1];
        y = w[j + 1];
        h = s * g;
        g = c * g;
        double zz = hypot2(f, h);
        e[j] = zz;
        if (std::fabs(zz) <= kMinNormal) c = 1.0, s = 0.0;
        else c = f / zz, s = h / zz;
        f = x * c + g * s;
        g = g * c - x * s;
        h = y * s;
        y = y * c;
        if (V) rotate(V, ldv, tV, n, j, j + 1, c, s);
        zz = hypot2(f, h);
        w[j] = zz;
        if (std::fabs(zz) <= kMinNormal) c = 1.0, s = 0.0;
        else c = f / zz, s = h / zz;
        f = c * g + s * y;
        x = c * y - s * g;
        if (wantU) rotate(A, lda, tU, m, j, j + 1, c, s);
        if (ip > 0) vdrot(B + (int64_t)j * ldb, 1, B + (int64_t)(j + 1) * ldb, 1, ip, c, s);
      }
      // The first step wrote its rotation length into e[l]; it must be zero again to keep the
      // block split off.
      e[l] = 0.0;
      e[k] = f;
      w[k] = x;
    }
  }
  return std::sqrt(tol) < vdamax(e, n) ? 1 : 0;
}

}  // namespace

int32_t svd_qr_iterate(int32_t wantU, int32_t m, int32_t n, int32_t ip, int32_t lda, int32_t ldb, int32_t ldv,
                       double* A, double* B, double* V, double* w, double* e, double norm) {
  if (V == A) ldv = lda;
  // Rotations act on columns; holding a square vector block transposed for
  // the iteration makes them contiguous rows (the arithmetic is the same).
  const bool tV = V != nullptr && n > 1;
  // The in-place transposition needs a square block, so a rectangular U is rotated by strided
  // columns. B needs none, as its rotations already combine whole rows.
  const bool tU = wantU && m == n && n > 1;
  if (tV) transposeSquare(V, n, ldv);
  if (tU) transposeSquare(A, n, lda);
  const int32_t rc = qrIterate(wantU, m, n, ip, lda, ldb, ldv, A, B, V, w, e, norm, tU, tV);
  // Runs whatever rc is, so the caller gets the usual layout back even after a failure.
  if (tU) transposeSquare(A, n, lda);
  if (tV) transposeSquare(V, n, ldv);
  return rc;
}

void svd_order(int32_t wantU, int32_t m, int32_t n, int32_t lda, int32_t ldv, double* A, double* V, double* w) {
  if (V == A) ldv = lda;
  const bool haveU = wantU != 0;
  const bool haveV = V != nullptr;
  // The threshold grows with n: for n = 4, entries up to about 4.4e-14 become exact zeros.
  const double zero = n * kSignZero;
  if (haveU || haveV) {
    for (int32_t i = 0; i < n; ++i) {
      double sum = 0.0;
      auto clean = [&](double* col, int64_t ld, int32_t rows) {
        for (int32_t r = 0; r < rows; ++r) {
          double& x = col[r * ld];
          if (std::fabs(x) <= zero) x = 0.0;
          sum += x;
        }
      };
      if (haveU) clean(A + i, lda, m);
      if (haveV) clean(V + i, ldv, n);
      double decide = sum;
      // A sum near zero has an unreliable sign, so the dominant entry decides. The negated test
      // also sends a NaN sum this way.
      if (!(std::fabs(sum) >= kSignTie)) {
        double best = 0.0;
        decide = 0.0;
        auto scan = [&](const double* col, int64_t ld, int32_t rows) {
          for (int32_t r = 0; r < rows; ++r) {
            const double x = col[r * ld];
            // The margin makes the first of nearly equal entries win. For (-0.7071, 0.7071) the
            // sum is 0, the first entry decides and the column is flipped.
            if (std::fabs(x) > best + kSignTie) decide = x, best = std::fabs(x);
          }
        };
        if (haveU) scan(A + i, lda, m);
        if (haveV) scan(V + i, ldv, n);
      }
      // Both columns of the pair flip together, which leaves the product unchanged.
      if (decide < 0.0) {
        if (haveU)
          for (int32_t r = 0; r < m; ++r) A[(int64_t)r * lda + i] = -A[(int64_t)r * lda + i];
        if (haveV)
          for (int32_t r = 0; r < n; ++r) V[(int64_t)r * ldv + i] = -V[(int64_t)r * ldv + i];
      }
    }
  }
  // Selection sort into descending order, with at most one column swap per position: (1, 3, 2)
  // becomes (3, 1, 2), then (3, 2, 1).
  for (int32_t i = 0; i + 1 < n; ++i) {
    int32_t best = -1;
    double bv = w[i];
    for (int32_t j = i + 1; j < n; ++j)
      if (w[j] > bv) bv = w[j], best = j;
    if (best < 0) continue;
    std::swap(w[i], w[best]);
    if (haveU)
      for (int32_t r = 0; r < m; ++r) std::swap(A[(int64_t)r * lda + i], A[(int64_t)r * lda + best]);
    if (haveV)
      for (int32_t r = 0; r < n; ++r) std::swap(V[(int64_t)r * ldv + i], V[(int64_t)r * ldv + best]);
  }
}

int32_t svd_driver(int32_t m, int32_t n, double* A, double* V, double* w, double* work) {
  if (n <= 0) return 0;
  // V == A asks for the right vectors only, since both cannot fit in A. A null V asks for U alone.
  const int32_t wantU = V != A;
  const double norm = svd_bidiag(wantU, m, n, 0, n, 0, n, A, nullptr, V, w, work);
  const int32_t rc = svd_qr_iterate(wantU, m, n, 0, n, 0, n, A, nullptr, V, w, work, norm);
  // Any nonzero code, including 1, returns before the ordering, so w and the vectors are then
  // neither sorted nor sign-adjusted.
  if (rc != 0) return rc;
  svd_order(wantU, m, n, n, n, A, V, w);
  return 0;
}
