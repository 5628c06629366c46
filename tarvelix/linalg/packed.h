// Packed symmetric matrices: the lower triangle by rows in one array, element
// (i, j) at m(m+1)/2 + k with m = max(i, j), k = min(i, j). The same layout
// holds packed lower-triangular (Cholesky) factors, where a zero diagonal
// marks a row found linearly dependent.
//
// Contract: the kernels allocate nothing; callers pass every output and
// work array. Orders below 1 give empty results (zeroed outputs where a
// kernel clears, nothing otherwise). Indexes are computed in 64 bits, so
// orders above 46341 stay addressable. Faults inside the BLAS calls of
// outer_sum_packed and packed_rank1 surface through the BLAS guard.
// Dense operands are row-major; a block of k vectors of length n holds
// vector c at c*n.
#pragma once
#include <cstdint>

inline int64_t packed_index(int64_t i, int64_t j) {
  const int64_t m = i > j ? i : j;
  const int64_t k = i > j ? j : i;
  return m * (m + 1) / 2 + k;
}

// k == 1: out[0] = x'Ax; k > 1: out (packed, order k) = X'AX. accumulate != 0
// adds into out. work: n doubles (k > 1 only).
void quad_form_packed(const double* A, int32_t n, const double* X, int32_t k, double* out,
                      double* work, int32_t accumulate);
// Row k of the Cholesky factor in place; returns the pivot before the square
// root (compare it with tol); k < 0 returns 0.0 and leaves L alone.
double chol_row_packed(int32_t k, double* L, double tol);
// out (packed n) = lower triangle of X S Y'; X, Y n x m; S packed m.
void xsxt_packed(double* out, const double* X, const double* S, const double* Y, int32_t n, int32_t m);
// out (n x m) = S B; S packed n, B n x m.
void packed_lmul(double* out, const double* S, const double* B, int32_t n, int32_t m);
// out (n x m) = C P; C n x m, P packed m.
void packed_rmul(double* out, const double* C, const double* P, int32_t n, int32_t m);
// out (packed n) = lower triangle of A B C, all packed of order n.
void sandwich_packed(double* out, const double* A, const double* B, const double* C, int32_t n);
// out (packed n)(i, j) = sum over k < m of (w_k X(k, i)) Y(k, j); X, Y m x n.
void xwx_packed(double* out, const double* X, const double* w, const double* Y, int32_t n, int32_t m);
// out (packed n) = lower triangle of sum over c < m of a_c b_c'.
void outer_sum_packed(double* out, const double* A, const double* B, int32_t n, int32_t m);
// A += a x x'; 1 when updated, 0 when x or a is missing or a == 0.
int32_t packed_rank1(const double* x, int32_t n, double a, double* A);
