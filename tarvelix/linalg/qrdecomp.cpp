/*
 * Factors a row-major matrix by Householder reflections, with optional column pivoting, and uses
 * the reflectors to form Q or multiply by it. The factorization leaves reflector l in column l
 * from the diagonal down, R above the diagonal and the diagonal of R in rdiag; a zero on the
 * diagonal of X marks a step without a reflector. qr_apply reads this layout, so it needs the
 * output of qr_decomp, and forming Q overwrites the reflectors.
 */
#include "tarvelix/linalg/qrdecomp.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "tarvelix/linalg/rowkern.h"
#include "tarvelix/linalg/vecblas.h"

namespace {

constexpr int kChunk = 128;
constexpr int kGroup = 64;

void swapColumns(double* X, int32_t n, int32_t ldx, int32_t a, int32_t b) {
  if (a == b) return;
  for (int64_t i = 0; i < n; ++i) std::swap(X[i * ldx + a], X[i * ldx + b]);
}

// Applies H_l (vector in column l of X, rows l..n-1) to columns j0..j1-1 of
// the row-major block Y (row stride ldy): t_j = -(sum_i X(i,l) Y(i,j)) / u_l,
// Y(i,j) += t_j X(i,l). The sums run over i in order for every column, as a
// column-by-column loop would; walking by rows keeps the accesses contiguous.
void reflectColumns(const double* X, int32_t ldx, int32_t l, int32_t n, double* Y, int32_t ldy, int32_t j0,
                    int32_t j1) {
  const double ul = X[(int64_t)l * ldx + l];
  double t[kChunk];
  // Y may be X itself as long as column l lies outside j0..j1-1. t is complete for a chunk before
  // its rows of Y change, because the sums need the old values.
  for (int32_t c0 = j0; c0 < j1; c0 += kChunk) {
    const int32_t c1 = std::min(j1, c0 + kChunk);
    const int32_t w = c1 - c0;
    std::memset(t, 0, sizeof(double) * (size_t)w);
    // t accumulates row by row in order, held in registers for a group of rows.
    const double* rows[kGroup];
    double v[kGroup];
    for (int64_t i0 = l; i0 < n; i0 += kGroup) {
      const int nk = (int)std::min<int64_t>(kGroup, n - i0);
      for (int q = 0; q < nk; ++q) rows[q] = Y + (i0 + q) * ldy + c0, v[q] = X[(i0 + q) * ldx + l];
      rowAxpyMany(t, rows, v, nk, w);
    }
    for (int32_t j = 0; j < w; ++j) t[j] = -t[j] / ul;
    for (int64_t i = l; i < n; ++i) rowAxpy(Y + i * ldy + c0, t, X[i * ldx + l], w);
  }
}

// One vector y (element i at y[i*inc]) times H_l.
inline bool reflectVector(const double* X, int32_t ldx, int32_t l, int32_t n, double* y, int64_t inc) {
  const double ul = X[(int64_t)l * ldx + l];
  if (ul == 0.0) return false;
  double s = 0.0;
  for (int64_t i = l; i < n; ++i) s += X[i * ldx + l] * y[i * inc];
  const double t = -s / ul;
  for (int64_t i = l; i < n; ++i) y[i * inc] += t * X[i * ldx + l];
  return true;
}

}  // namespace

int32_t qr_decomp(int32_t n, int32_t p, int32_t nb, int32_t ldx, int32_t ldb, int32_t* jpvt, double tol,
                  double* X, double* B, double* rdiag, double* work) {
  if (!B) nb = 0;
  int32_t npos = 0, nneg = 0, pu = p;
  if (jpvt) {
    for (int32_t j = 0; j < p; ++j) {
      if (jpvt[j] > 0) ++npos;
      if (jpvt[j] < 0) ++nneg;
      rdiag[j] = std::fabs((double)jpvt[j]);  // the column's code while arranging
      jpvt[j] = j;
    }
    // Code i + 1 asks for position i. With p = 4 and codes 0, 1, -4, 0, column 1 goes first and
    // column 2 last, so jpvt becomes 1, 0, 3, 2. A duplicate or a gap leaves some code unfound,
    // and -1 - i reports that position; columns may already have been swapped by then.
    auto place = [&](int32_t i, int32_t from) -> bool {
      int32_t j = from;
      while (j < p && rdiag[j] != i + 1) ++j;
      if (j == p) return false;
      if (j != i) {
        swapColumns(X, n, ldx, i, j);
        std::swap(rdiag[i], rdiag[j]);
        std::swap(jpvt[i], jpvt[j]);
      }
      return true;
    };
    for (int32_t i = 0; i < npos; ++i)
      if (!place(i, 0)) return -1 - i;
    pu = p - nneg;
    for (int32_t i = pu; i < p; ++i)
      if (!place(i, npos)) return -1 - i;
  }

  for (int32_t j = 0; j < p; ++j) {
    rdiag[j] = vdnrm2(n, ldx, X + j);
    if (jpvt) work[j] = rdiag[j];
  }

  const int32_t mn = std::min(n, p);
  int32_t moved = 0, dependent = 0;
  for (int32_t l = 0; l < mn; ++l) {
    if (jpvt && l >= npos && l < pu) {
      int32_t best = l;
      // Fixed leading and trailing columns do not compete, and on equal norms the later column
      // wins.
      for (int32_t j = l + 1; j < pu; ++j)
        if (rdiag[j] >= rdiag[best]) best = j;
      if (best != l) {
        std::swap(jpvt[l], jpvt[best]);
        // Copying one way is enough, since the entries at l are cleared before they are read
        // again.
        rdiag[best] = rdiag[l];
        work[best] = work[l];
        swapColumns(X, n, ldx, l, best);
      }
    }
    double nrm;
    for (;;) {
      rdiag[l] = 0.0;
      if (jpvt) work[l] = 0.0;
      nrm = vdnrm2(n - l, ldx, X + (int64_t)l * ldx + l);
      // Stops at a usable column or once the columns not yet moved are used up. Without the moved
      // count, a set of dependent columns would rotate forever.
      if (!(nrm <= tol) || !jpvt || l >= p - 1 - moved) break;
      // Dependent column: move it to the end and look at the next one here.
      const int32_t c = jpvt[l];
      const double rd = rdiag[l], wk = work[l];
      std::memmove(jpvt + l, jpvt + l + 1, sizeof(int32_t) * (size_t)(p - 1 - l));
      std::memmove(rdiag + l, rdiag + l + 1, sizeof(double) * (size_t)(p - 1 - l));
      std::memmove(work + l, work + l + 1, sizeof(double) * (size_t)(p - 1 - l));
      jpvt[p - 1] = c;
      rdiag[p - 1] = rd;
      work[p - 1] = wk;
      // Whole columns travel, rows above l included, because those rows hold finished entries of
      // R.
      for (int64_t i = 0; i < n; ++i) {
        double* xi = X + i * ldx;
        const double v = xi[l];
        std::memmove(xi + l, xi + l + 1, sizeof(double) * (size_t)(p - 1 - l));
        xi[p - 1] = v;
      }
      ++moved;
    }
    double* xll = X + (int64_t)l * ldx + l;
    if (nrm <= tol) {
      ++dependent;
      *xll = 0.0;
      continue;
    }
    // s takes the sign of the diagonal element so that adding 1 cannot cancel, and the stored
    // diagonal ends up between 1 and 2. For the column (3, 4), s is 5, the vector becomes (1.6,
    // 0.8) and rdiag is -5.
    const double s = *xll >= 0.0 ? nrm : -nrm;
    for (int64_t i = l; i < n; ++i) X[i * ldx + l] /= s;
    *xll = *xll + 1.0;
    rdiag[l] = -s;
    if (jpvt) work[l] = -*xll;

    reflectColumns(X, ldx, l, n, X, ldx, l + 1, p);
    if (jpvt && l + 1 < n) {
      for (int32_t j = l + 1; j < p; ++j) {
        if (rdiag[j] == 0.0) continue;
        const double xlj = X[(int64_t)l * ldx + j];
        if (std::fabs(xlj) >= std::fabs(rdiag[j])) {
          rdiag[j] = work[j] = vdnrm2(n - l - 1, ldx, X + (int64_t)(l + 1) * ldx + j);
        } else {
          // Gets the norm of the rows below l without reading the column again: norm 5 with 3 in
          // row l leaves 5 * sqrt(1 - 0.36) = 4. This value steers the pivot choice, while the
          // dependence test measures the column anew.
          const double q = xlj / rdiag[j];
          rdiag[j] = rdiag[j] * std::sqrt(std::max(0.0, 1.0 - q * q));
        }
      }
    }
    if (nb > 0) reflectColumns(X, ldx, l, n, B, ldb, 0, nb);
  }
  return dependent;
}

int32_t qr_apply(int32_t job, int32_t n, int32_t p, int32_t k, int32_t ldx, int32_t ldb, double* X, double* B,
                 double* work) {
  const int32_t mn = std::min(n, p);
  if (job == 1 || job == 2) {
    if (job == 1 && ldx < p) return -1;
    if (job == 2 && ldx < n) return -1;
    const int32_t last = job == 1 ? p : n;  // columns 0..last-1 are formed
    if (job == 2) {
      for (int64_t i = 0; i < n; ++i) {
        double* xi = X + i * ldx;
        for (int32_t j = (int32_t)i + 1; j < mn; ++j) xi[j] = 0.0;
        for (int32_t j = p; j < n; ++j) xi[j] = i == j ? 1.0 : 0.0;
      }
    }
    int32_t skipped = 0;
    // Going backwards, reflector l needs to touch columns l onwards alone, while the columns to
    // its left still hold reflectors waiting for their turn. The vector is moved to work first
    // because its column becomes a column of Q.
    for (int32_t l = mn - 1; l >= 0; --l) {
      for (int64_t i = l; i < n; ++i) {
        work[i] = X[i * ldx + l];
        X[i * ldx + l] = 0.0;
      }
      X[(int64_t)l * ldx + l] = 1.0;
      if (job == 1)
        for (int32_t j = l + 1; j < p; ++j) X[(int64_t)l * ldx + j] = 0.0;
      const double ul = work[l];
      // This step has no reflector, so column l stays a unit vector.
      if (ul == 0.0) {
        ++skipped;
        continue;
      }
      // s_j = (sum_i work_i X(i,j)) / u_l; X(i,j) -= s_j work_i, by rows.
      double s[kChunk];
      for (int32_t c0 = l; c0 < last; c0 += kChunk) {
        const int32_t c1 = std::min(last, c0 + kChunk);
        const int32_t w = c1 - c0;
        std::memset(s, 0, sizeof(double) * (size_t)w);
        const double* rows[kGroup];
        for (int64_t i0 = l; i0 < n; i0 += kGroup) {
          const int nk = (int)std::min<int64_t>(kGroup, n - i0);
          for (int q = 0; q < nk; ++q) rows[q] = X + (i0 + q) * ldx + c0;
          rowAxpyMany(s, rows, work + i0, nk, w);
        }
        for (int32_t j = 0; j < w; ++j) s[j] = s[j] / ul;
        // x - s v is x + (-v) s to the bit.
        for (int64_t i = l; i < n; ++i) rowAxpy(X + i * ldx + c0, s, -work[i], w);
      }
    }
    return skipped;
  }
  if (job < 3 || job > 6) return 0;
  if (k <= 0) return 0;
  const bool columns = job == 3 || job == 4;  // otherwise contiguous vectors
  const bool transpose = job == 3 || job == 5;
  int64_t skipped = 0;
  for (int32_t c = 0; c < k; ++c) {
    double* y = columns ? B + c : B + (int64_t)c * ldb;
    const int64_t inc = columns ? ldb : 1;
    // Q is the product H_0 H_1 and so on, so its transpose applies the reflectors from 0 upwards
    // and Q itself from the last one down.
    if (transpose) {
      for (int32_t l = 0; l < mn; ++l) skipped += !reflectVector(X, ldx, l, n, y, inc);
    } else {
      // The product with Q takes the first mn elements of y and treats the rest as zero, whatever
      // the caller left there.
      for (int64_t i = mn; i < n; ++i) y[i * inc] = 0.0;
      for (int32_t l = mn - 1; l >= 0; --l) skipped += !reflectVector(X, ldx, l, n, y, inc);
    }
  }
  // Each vector skips the same reflectors, so the division is exact and gives the count for one
  // vector.
  return (int32_t)(skipped / k);
}
