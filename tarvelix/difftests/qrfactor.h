// Householder QR and the operations on its triangular factor that the
// diagnostic tests rest on.
//
// Matrices are dense doubles in row order with a row stride: element (i, j)
// of a matrix with stride ld is x[i*ld + j]; rows are observations, columns
// variables. Nothing here allocates, keeps state or reports.
#pragma once
#include <cstdint>

#include "tarvelix/frame/machine.h"

// A diagonal element below this is a tiny pivot: solves and inverses put 0
// in its place and count it.
inline constexpr double kTinyPivot = kSqrtMinNormal;

// Reduces the m x n matrix a to R in place, columns in their order; a column
// whose remaining norm is <= tol is dropped (zero row of R when m >= n).
// w (n doubles) receives the diagonal of R. Always 0. Row updating: fill
// rows 0..n-1 calling with m = 1..n, then put each new row in row n and
// call with m = n + 1.
int32_t qrpivot(double* a, double* w, int32_t m, int32_t n, int32_t lda, double tol);

// Operation op on the n x n triangle a (see the table in qrfactor.cpp):
// 1/2 upper/lower solve, 3/4 upper/lower inverse, 5/6 upper/lower a'a in
// full, 7/8 the same packed, 9 transpose. -1 for a bad op or m != n (ops 3
// to 9); solves and inverses return the number of tiny diagonal elements.
int32_t trifactop(int32_t op, int32_t n, int32_t m, int32_t lda, int32_t ldb, int32_t ldx,
                  double* a, const double* b, double* x);
// Packs the lower triangle of a in place (row i to index i(i+1)/2); 1 when
// lda < n (nothing done), else 0. trisympack first mirrors the upper
// triangle onto the lower.
int32_t trilowpack(int32_t n, int32_t lda, double* a);
int32_t trisympack(int32_t n, int32_t lda, double* a);
