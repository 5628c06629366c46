/*
 * Reduces a row-major matrix to triangular form with one Householder reflection for each kept
 * column, applied at once to the later columns and to B. With jpvt, columns bound to the front or
 * back are moved first, then free ones are chosen by largest remaining norm; without it, columns
 * are taken in order. The diagonal of R ends up in diag, because A holds the reflection vectors
 * from the pivot row down. While pivoting, diag also carries the remaining norms of columns not
 * yet reduced.
 */
#include "test/difftests/qrcolpiv_seam.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "tarvelix/linalg/vecblas.h"

namespace {

inline double& at(double* a, int32_t ld, int32_t i, int32_t j) { return a[(int64_t)i * ld + j]; }

void swapColumns(double* A, int32_t m, int32_t lda, int32_t c1, int32_t c2) {
  for (int32_t i = 0; i < m; ++i) std::swap(at(A, lda, i, c1), at(A, lda, i, c2));
}

}  // namespace

// On entry a positive jpvt[k] sends column k to that 1-based place, a negative one does the same
// at the back, and 0 leaves it free. On return jpvt holds 0-based source columns. After a negative
// return jpvt is already overwritten and columns of A may have moved.
int32_t qrcolpiv(int32_t m, int32_t n, int32_t nb, int32_t lda, int32_t ldb, int32_t* jpvt, double tol,
                 double* A, double* B, double* diag, double* aux) {
  if (!B) nb = 0;
  int32_t L = 0, T = 0;
  if (jpvt) {
    for (int32_t k = 0; k < n; ++k) {
      if (jpvt[k] > 0) ++L;
      if (jpvt[k] < 0) ++T;
      // The wanted places are kept in diag because jpvt is refilled with source indices here.
      diag[k] = std::abs(jpvt[k]);
      jpvt[k] = k;
    }
    auto moveTo = [&](int32_t from, int32_t to) {
      if (from == to) return;
      std::swap(diag[from], diag[to]);
      std::swap(jpvt[from], jpvt[to]);
      swapColumns(A, m, lda, from, to);
    };
    for (int32_t p = 1; p <= L; ++p) {
      int32_t found = -1;
      for (int32_t k = 0; k < n; ++k)
        if (diag[k] == p) {
          found = k;
          break;
        }
      if (found < 0) return -p;
      moveTo(found, p - 1);
    }
    for (int32_t p = n - T + 1; p <= n; ++p) {
      int32_t found = -1;
      for (int32_t k = L; k < n; ++k)
        if (diag[k] == p) {
          found = k;
          break;
        }
      if (found < 0) return -p;
      moveTo(found, p - 1);
    }
  }
  const int32_t pu = n - T;
  for (int32_t k = 0; k < n; ++k) {
    diag[k] = vdnrm2(m, lda, &at(A, lda, 0, k));
    if (jpvt) aux[k] = diag[k];
  }
  int32_t dropped = 0;
  auto reflect = [&](int32_t l, int32_t r, double x) {
    // Giving s the sign of the leading entry makes ur = 1 + |a| / x, so nothing cancels. For a
    // column (3, 4), x = 5, the vector is (1.6, 0.8) and diag gets -5.
    const double s = at(A, lda, r, l) >= 0.0 ? x : -x;
    for (int32_t i = r; i < m; ++i) at(A, lda, i, l) /= s;
    at(A, lda, r, l) += 1.0;
    const double ur = at(A, lda, r, l);
    diag[l] = -s;
    if (jpvt) aux[l] = -ur;
    for (int32_t j = l + 1; j < n; ++j) {
      double t = 0.0;
      for (int32_t i = r; i < m; ++i) t += at(A, lda, i, l) * at(A, lda, i, j);
      const double f = t * (-1.0 / ur);
      for (int32_t i = r; i < m; ++i) at(A, lda, i, j) += at(A, lda, i, l) * f;
    }
    if (jpvt && r + 1 < m) {
      for (int32_t j = l + 1; j < n; ++j) {
        if (diag[j] == 0.0) continue;
        if (std::fabs(diag[j]) <= std::fabs(at(A, lda, r, j))) {
          diag[j] = aux[j] = vdnrm2(m - r - 1, lda, &at(A, lda, r + 1, j));
        } else {
          // Takes row r out of the norm without a new pass: 5 with an entry of 3 becomes 5 *
          // sqrt(1 - 0.36) = 4.
          const double q = at(A, lda, r, j) / diag[j];
          diag[j] = diag[j] * std::sqrt(std::max(0.0, 1.0 - q * q));
        }
      }
    }
    for (int32_t c = 0; c < nb; ++c) {
      double t = 0.0;
      for (int32_t i = r; i < m; ++i) t += at(A, lda, i, l) * B[(int64_t)i * ldb + c];
      const double f = t * (-1.0 / ur);
      for (int32_t i = r; i < m; ++i) B[(int64_t)i * ldb + c] += at(A, lda, i, l) * f;
    }
  };
  if (jpvt) {
    int32_t rotations = 0;
    const int32_t lim = std::min(m, n);
    for (int32_t l = 0; l < lim; ++l) {
      if (L <= l && l < pu) {
        int32_t best = l;
        for (int32_t j = l; j < pu; ++j)
          if (diag[j] >= diag[best]) best = j;
        if (best != l) {
          std::swap(jpvt[l], jpvt[best]);
          swapColumns(A, m, lda, l, best);
          diag[best] = diag[l];
          aux[best] = aux[l];
        }
      }
      for (;;) {
        diag[l] = 0.0;
        aux[l] = 0.0;
        // Measured afresh, so the test against tol does not rest on the updated norms.
        const double x = vdnrm2(m - l, lda, &at(A, lda, l, l));
        if (x > tol) {
          reflect(l, l, x);
          break;
        }
        // Counting rotations ends the retries: columns already sent to the end are not rotated
        // again.
        if (l < n - 1 - rotations) {
          // Rotate the negligible column to the end and retry this step.
          const int32_t pv = jpvt[l];
          const double dv = diag[l], av = aux[l];
          for (int32_t i = 0; i < m; ++i) {
            const double v = at(A, lda, i, l);
            std::memmove(&at(A, lda, i, l), &at(A, lda, i, l + 1), sizeof(double) * (size_t)(n - 1 - l));
            at(A, lda, i, n - 1) = v;
          }
          std::memmove(&jpvt[l], &jpvt[l + 1], sizeof(int32_t) * (size_t)(n - 1 - l));
          std::memmove(&diag[l], &diag[l + 1], sizeof(double) * (size_t)(n - 1 - l));
          std::memmove(&aux[l], &aux[l + 1], sizeof(double) * (size_t)(n - 1 - l));
          jpvt[n - 1] = pv;
          diag[n - 1] = dv;
          aux[n - 1] = av;
          ++rotations;
          continue;
        }
        at(A, lda, l, l) = 0.0;
        ++dropped;
        break;
      }
    }
  } else {
    // A dropped column uses up no row, so the bound grows with dropped while r stays below m.
    for (int32_t l = 0; l < std::min(n, m + dropped); ++l) {
      const int32_t r = l - dropped;
      diag[l] = 0.0;
      const double x = vdnrm2(m - r, lda, &at(A, lda, r, l));
      if (x > tol) {
        reflect(l, r, x);
      } else {
        at(A, lda, r, l) = 0.0;
        ++dropped;
      }
    }
  }
  return dropped;
}
