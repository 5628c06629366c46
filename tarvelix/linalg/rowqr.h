// Least squares by an orthogonal factorization built one row at a time.
//
// RowQr keeps the triangular factor R of the column-scaled rows seen so far
// and Q' times their right-hand sides, both in extended precision (long
// double), and folds each new row in by Givens rotations: memory is n^2,
// the work n^2 per row, and the rows need not be kept. solve() finishes with
// a column-pivoted Householder factorization of the triangle, which is the
// pivoted factorization of the whole scaled design, so that a column the
// others nearly determine is found by its pivot rather than by a sweep of
// the cross-products (whose condition is the square of the design's).
//
// Meant for a correction step: the rows are the derivatives at a point and
// the right-hand side the residuals there, computed in double; the extended
// arithmetic keeps the factorization's own rounding well below that of the
// residuals.
#pragma once
#include <cstdint>
#include <vector>

class RowQr {
 public:
  // n columns; scale[j] > 0 divides column j of every row (the scaled
  // design has columns of comparable size). A scale that is not positive
  // or not finite makes every solve fail.
  RowQr(int32_t n, const double* scale);

  // Folds in one row of n values with its right-hand side. A value that is
  // not finite marks the factorization unusable.
  void add(const double* row, double rhs);

  // The least-squares solution z of (rows) z = (right-hand sides), in the
  // original (unscaled) columns. False, with z untouched, when a row was
  // unusable, no row was added, or the scaled design has a column that the
  // others determine to within rankTol relative to the largest pivot.
  bool solve(double* z, double rankTol) const;

  int64_t rows() const { return rows_; }

  // The solution z of the normal equations (rows)'(rows) z = g, through
  // the triangle (R'R is the scaled cross-products): for a right-hand side
  // g = (rows)'b that the caller summed exactly, z is the least-squares
  // solution without the factorization's rounding of a large b, which
  // would otherwise be magnified by the square of the design's condition.
  // g is given as pairs gHi[j] + gLo[j]. False, z untouched, as solve()
  // or when a diagonal of the triangle is below rankTol times the largest.
  bool solveNormal(const double* gHi, const double* gLo, double* z, double rankTol) const;

  // Whether both factorizations hold the same triangle, bit for bit, from
  // the same number of rows (their right-hand sides may differ). Two sets
  // of rows that are equal give the same triangle; rows that differ
  // anywhere, in practice, do not.
  bool sameTriangle(const RowQr& o) const {
    return !bad_ && !o.bad_ && n_ == o.n_ && rows_ == o.rows_ && r_ == o.r_;
  }

 private:
  int32_t n_;
  int64_t rows_ = 0;
  bool bad_ = false;
  std::vector<long double> inv_;  // 1 / scale
  std::vector<long double> r_;    // n x n upper triangle, row major
  std::vector<long double> c_;    // Q' b, first n entries
  std::vector<long double> x_;    // work row
};
