// Householder QR factorization X = Q R of a dense row-major n x p matrix,
// optionally with column pivoting by largest remaining norm, and the
// applications of Q (forming it, or multiplying vectors by Q or Q').
//
// Layout after qr_decomp, for each transformed column l < min(n, p): X(l, l)
// holds u_l (between 1 and 2), X(i, l) for i > l the rest of the Householder
// vector, X(l, j) for j > l the entries of R; H_l = I - u u' / u_l acts on rows
// l..n-1 and Q = H_0 H_1 ... A column found dependent (remaining norm <= tol,
// an absolute bound) has X(l, l) = 0 and is not transformed.
// rdiag (p doubles) receives R(l, l), 0 for dependent columns; work (p
// doubles) is used only with a pivot vector. jpvt (optional, p ints): on
// entry constraint codes (k > 0 initial column placed at k, -k final column
// placed at k, 0 free); on return the original index of each column.
// B (optional, n x nb, leading dimension ldb) becomes Q'B.
//
// Contract: leaves; nothing is allocated. qr_decomp returns the number of
// dependent columns, or -1-i when no column carries the constraint code
// i+1 (X may already have columns exchanged).
#pragma once
#include <cstdint>

int32_t qr_decomp(int32_t n, int32_t p, int32_t nb, int32_t ldx, int32_t ldb, int32_t* jpvt, double tol,
                  double* X, double* B, double* rdiag, double* work);
// job 1: the first p columns of Q into X (ldx >= p, else -1); job 2: the full
// n x n Q into X (ldx >= n, else -1); job 3: each column of the n x k block B
// (row stride ldb) becomes Q' times itself; job 4: rows min(n,p).. of each
// column zeroed, then Q times it; jobs 5 and 6: as 3 and 4 for k contiguous
// vectors of n doubles, vector c at B + c*ldb. work: n doubles (jobs 1, 2).
// Returns the number of skipped (dependent) transformations; 0 for other jobs.
int32_t qr_apply(int32_t job, int32_t n, int32_t p, int32_t k, int32_t ldx, int32_t ldb, double* X, double* B,
                 double* work);
