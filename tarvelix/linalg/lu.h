// Dense row-major products, LU factorization with partial pivoting and the
// solve with its factors.
//
// Contract: nothing is allocated. lu_factor overwrites A with U (on and
// above the diagonal) and the negated multipliers (below), fills piv (n
// ints, 0-based, piv[n-1] = n-1) and returns the number of pivots with
// |p| <= tol; near-singularity is never an error. det, when given, receives
// mantissa (1 <= |m| < 10) and base-10 exponent, or 0.0/0.0 when any pivot
// was small. lu_solve trusts its factors: call it only after a count of 0.
#pragma once
#include <cstdint>

// C (n x m) = A (n x k) B (k x m), all dense row-major; k < 1 gives zeros.
void matmul(double* C, const double* A, const double* B, int32_t n, int32_t k, int32_t m);
int32_t lu_factor(int32_t n, int32_t lda, double tol, double* det, double* A, int32_t* piv);
// Overwrites each column of B (n x nrhs, stride ldb) with the solution of
// A x = b (trans == 0) or A' x = b.
void lu_solve(int32_t trans, int32_t n, int32_t nrhs, int32_t lda, int32_t ldb, const double* A,
              double* B, const int32_t* piv);
