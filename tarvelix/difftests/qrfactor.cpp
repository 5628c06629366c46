/*
 * Factors dense row-major matrices by Householder reflections and works with the resulting
 * triangles. qrpivot reduces a matrix in place to a clean R that trifactop can solve with, invert
 * or multiply out, while qrcolpiv leaves its reflection vectors in A and the diagonal of R apart
 * in diag. Both compare the remaining norm of a column with tol before using it as a pivot. The
 * packed in-place products of trifactop end in trilowpack or trisympack. No state is kept between
 * calls; the caller supplies the storage.
 */
#include "tarvelix/difftests/offered.h"
#include "tarvelix/difftests/qrfactor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "tarvelix/linalg/vecblas.h"

namespace {

inline double& at(double* a, int32_t ld, int32_t i, int32_t j) { return a[(int64_t)i * ld + j]; }

void zeroRow(double* a, int32_t lda, int32_t row, int32_t cols) {
  std::memset(&at(a, lda, row, 0), 0, sizeof(double) * (size_t)cols);
}

}  // namespace

// r is the next pivot row, d the number of columns dropped so far and k the current column, so r =
// k - d at the top of each pass. A zero left in w marks a dropped column and steers the clean-up
// after the loop.
int32_t qrpivot(double* a, double* w, int32_t m, int32_t n, int32_t lda, double tol) {
  if (m <= 0 || n <= 0) return 0;
  int32_t r = 0, d = 0, k = 0;
  while (k < std::min(n, m + d)) {
    w[k] = 0.0;
    const double nrm = vdnrm2(m - r, lda, &at(a, lda, r, k));
    if (nrm <= tol) {
      at(a, lda, r, k) = 0.0;
      ++d;
    } else {
      // Giving s the sign of the pivot avoids cancellation when 1 is added below. For a column (3,
      // 4) the norm is 5, the scaled column (0.6, 0.8) becomes (1.6, 0.8), c is -0.625 and the
      // diagonal of R, kept in w, is -5.
      const double s = at(a, lda, r, k) >= 0.0 ? nrm : -nrm;
      for (int32_t i = r; i < m; ++i) at(a, lda, i, k) /= s;
      at(a, lda, r, k) += 1.0;
      const double c = -1.0 / at(a, lda, r, k);
      w[k] = -s;
      for (int32_t j = k + 1; j < n; ++j) {
        double t = 0.0;
        for (int32_t i = r; i < m; ++i) t += at(a, lda, i, k) * at(a, lda, i, j);
        t *= c;
        for (int32_t i = r; i < m; ++i) at(a, lda, i, j) += t * at(a, lda, i, k);
      }
      ++r;
    }
    ++k;
  }
  const int32_t K = k;
  auto finishTriangle = [&] {
    for (int32_t i = 0; i < m; ++i) {
      if (i < n) at(a, lda, i, i) = w[i];
      for (int32_t j = 0; j < std::min(i, n); ++j) at(a, lda, i, j) = 0.0;
    }
  };
  if (d == 0) {
    finishTriangle();
  } else if (m >= n) {
    // Line the rows up with their columns: a dropped column gets a zero row.
    for (int32_t j = 0; j < n; ++j) {
      if (w[j] != 0.0) continue;
      // Copying from the bottom up moves each row before it is overwritten. With three columns and
      // column 1 dropped, row 1, which belongs to column 2, moves to row 2 and row 1 becomes zero.
      for (int32_t i = n - 2; i >= j; --i)
        std::memcpy(&at(a, lda, i + 1, 0), &at(a, lda, i, 0), sizeof(double) * (size_t)n);
      zeroRow(a, lda, j, n);
    }
    finishTriangle();
  } else {
    // With fewer rows than columns the rows stay packed as a staircase: p advances only past a
    // kept column, and the next row is cleared up to that column to remove the remains of
    // reflection vectors.
    int32_t p = 0;
    for (int32_t j = 0; j < K && p < m; ++j) {
      at(a, lda, p, j) = w[j];
      if (w[j] != 0.0) {
        ++p;
        if (p < m)
          for (int32_t t = 0; t <= j; ++t) at(a, lda, p, t) = 0.0;
      }
    }
    for (int32_t i = p + 1; i < m; ++i) zeroRow(a, lda, i, n);
  }
  return 0;
}

// Entry (i, j) moves to i(i + 1)/2 + j, which is never beyond its source when lda >= n, so the
// ascending copy overwrites only entries already read.
int32_t trilowpack(int32_t n, int32_t lda, double* a) {
  if (lda < n) return 1;
  int64_t dst = 0;
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j <= i; ++j) a[dst++] = at(a, lda, i, j);
  return 0;
}

int32_t trisympack(int32_t n, int32_t lda, double* a) {
  if (lda < n) return 1;
  for (int32_t i = 0; i + 1 < n; ++i)
    for (int32_t j = i + 1; j < n; ++j) at(a, lda, j, i) = at(a, lda, i, j);
  return trilowpack(n, lda, a);
}

// op | operation                         | m        | returns
//  1 | solve a x = b, a upper            | columns  | tiny diagonal elements
//  2 | solve a x = b, a lower            | columns  | tiny diagonal elements
//  3 | x = inverse of upper a            | n        | tiny diagonal elements
//  4 | x = inverse of lower a            | n        | tiny diagonal elements
//  5 | a'a of upper a, full              | n        | 0
//  6 | a'a of lower a, full              | n        | 0
//  7 | a'a of upper a, packed            | n        | 0; -1 in place with lda < n
//  8 | a'a of lower a, packed            | n        | 0; -1 in place with lda < n
//  9 | transpose                         | n        | 0
// Ops 5 to 9 work in place when x is null.
int32_t trifactop(int32_t op, int32_t n, int32_t m, int32_t lda, int32_t ldb, int32_t ldx, double* a,
                  const double* b, double* x) {
  if (op < 1 || op > 9) return -1;
  if (op >= 3 && m != n) return -1;
  if (n <= 0) return 0;
  if ((op == 1 || op == 2) && m <= 0) return 0;
  if (op == 1 || op == 2 || op == 3 || op == 4) {
    const bool upper = op == 1 || op == 3;
    const bool inverse = op >= 3;
    int64_t tiny = 0;
    for (int32_t c = 0; c < m; ++c) {
      for (int32_t s = 0; s < n; ++s) {
        const int32_t i = upper ? n - 1 - s : s;
        // Reading b before x is written lets x share the storage of b when the strides agree. For
        // the inverses x must not be a, whose pivots are needed again for the next column.
        double v = inverse ? (i == c ? 1.0 : 0.0) : b[(int64_t)i * ldb + c];
        if (upper) {
          for (int32_t j = i + 1; j < n; ++j) v -= at(a, lda, i, j) * x[(int64_t)j * ldx + c];
        } else {
          for (int32_t j = 0; j < i; ++j) v -= at(a, lda, i, j) * x[(int64_t)j * ldx + c];
        }
        const double piv = at(a, lda, i, i);
        if (std::fabs(piv) < kTinyPivot) {
          x[(int64_t)i * ldx + c] = 0.0;
          ++tiny;
        } else {
          x[(int64_t)i * ldx + c] = v / piv;
        }
      }
    }
    // Each tiny pivot is counted once per right-hand side: one of them with m = 3 is counted three
    // times and gives 1.
    return (int32_t)(tiny / m);
  }
  if (op == 9) {
    if (x) {
      for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < n; ++j) x[(int64_t)i * ldx + j] = at(a, lda, j, i);
    } else {
      for (int32_t i = 1; i < n; ++i)
        for (int32_t k = 0; k < i; ++k) std::swap(at(a, lda, i, k), at(a, lda, k, i));
    }
    return 0;
  }
  if (op == 5 || op == 7) {
    // In place, entry (j, i) still needs the diagonal a(i, i), so j runs downward and a diagonal
    // is replaced only at the start of its own pass. Column i of an upper a ends at row i, hence i
    // + 1 terms: rows (2, 3) and (0, 4) give 25, 6 and 4 in that order.
    for (int32_t j = n - 1; j >= 0; --j) {
      for (int32_t i = j; i >= 0; --i) {
        const double e = vddots(&at(a, lda, 0, j), lda, &at(a, lda, 0, i), lda, i + 1);
        if (op == 5 && x) {
          x[(int64_t)j * ldx + i] = e;
          x[(int64_t)i * ldx + j] = e;
        } else if (op == 7 && x) {
          x[(int64_t)j * (j + 1) / 2 + i] = e;
        } else {
          at(a, lda, j, i) = e;
        }
      }
    }
    if (x) return 0;
    if (op == 5) {
      for (int32_t i = 0; i + 1 < n; ++i)
        for (int32_t j = i + 1; j < n; ++j) at(a, lda, i, j) = at(a, lda, j, i);
      return 0;
    }
    return trilowpack(n, lda, a) ? -1 : 0;
  }
  // ops 6 and 8
  for (int32_t i = 0; i < n; ++i) {
    // For a lower a the rows above j contribute nothing, which leaves n - j terms. Here i runs
    // upward, because the product still needs a(j, j), replaced only when i reaches j.
    for (int32_t j = i; j < n; ++j) {
      const double e = vddots(&at(a, lda, j, i), lda, &at(a, lda, j, j), lda, n - j);
      if (op == 6 && x) {
        x[(int64_t)i * ldx + j] = e;
        x[(int64_t)j * ldx + i] = e;
      } else if (op == 8 && x) {
        x[(int64_t)j * (j + 1) / 2 + i] = e;
      } else {
        at(a, lda, i, j) = e;
      }
    }
  }
  if (x) return 0;
  if (op == 6) {
    for (int32_t i = 0; i + 1 < n; ++i)
      for (int32_t j = i + 1; j < n; ++j) at(a, lda, j, i) = at(a, lda, i, j);
    return 0;
  }
  return trisympack(n, lda, a) ? -1 : 0;
}

namespace {

void swapColumns(double* A, int32_t m, int32_t lda, int32_t c1, int32_t c2) {
  for (int32_t i = 0; i < m; ++i) std::swap(at(A, lda, i, c1), at(A, lda, i, c2));
}

}  // namespace

int32_t qrcolpiv(int32_t m, int32_t n, int32_t nb, int32_t lda, int32_t ldb, int32_t* jpvt, double tol,
                 double* A, double* B, double* diag, double* aux) {
  if (!B) nb = 0;
  int32_t L = 0, T = 0;
  if (jpvt) {
    for (int32_t k = 0; k < n; ++k) {
      if (jpvt[k] > 0) ++L;
      if (jpvt[k] < 0) ++T;
      // diag is scratch for the requested positions, counted from 1, while jpvt becomes the list
      // of original column indexes, counted from 0. A positive request fixes a column at the
      // front, a negative one at the end, and zero leaves it free. Requests (0, 2, 0, 1) exchange
      // columns 0 and 3, and jpvt becomes (3, 1, 2, 0).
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
      // A gap or a duplicate among the requests ends here: (1, 1) leaves position 2 unclaimed and
      // returns -2. Columns of A may have moved by then.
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
        // Remaining norms are updated rather than recomputed: norm 5 with 3 in row r leaves 5 *
        // sqrt(1 - 0.36) = 4. When the row entry reaches the whole norm the formula would give 0,
        // so the norm is measured afresh.
        if (std::fabs(diag[j]) <= std::fabs(at(A, lda, r, j))) {
          diag[j] = aux[j] = vdnrm2(m - r - 1, lda, &at(A, lda, r + 1, j));
        } else {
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
        // Measured from the matrix itself, so the updated norms steer only the choice of pivot,
        // not the test against tol.
        const double x = vdnrm2(m - l, lda, &at(A, lda, l, l));
        if (x > tol) {
          reflect(l, l, x);
          break;
        }
        // rotations counts the negligible columns already moved to the end, and the bound stops
        // the retries before those come round again. With n = 4, l = 1 and no earlier rotation,
        // columns 1, 2, 3 become 2, 3, 1, and a third failure in a row counts as a drop.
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
    // A dropped column uses up no row, so the bound grows with dropped. If the rows run out first,
    // the later entries of diag still hold column norms, not diagonal elements of R.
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
