// Eigenvalues of a symmetric tridiagonal matrix by implicit QL with
// Wilkinson-type shifts, largest first.
//
// The tridiagonal record T of order n has 3n doubles: d = T[0..n-1] the
// diagonal; T[n+i] (i >= 1) the off-diagonal between rows i-1 and i; T[2n+i]
// its square, and T[2n] the order marker (0.0 ascending, 2.0 descending).
//
// Contract: n >= 1; w, ind (block numbers from 1) and work hold n entries.
// The d and e parts are only read; the e2 part receives zero markers at block
// boundaries and T[2n] = 2.0 after each eigenvalue, so a caller that falls
// back to bisection after a failure restores T from its own copy. Returns 0,
// or -(l+1) when eigenvalue l did not converge in 50 sweeps (w[0..l-1] then
// hold the values found, sorted). Nothing is allocated or printed.
#pragma once
#include <cstdint>

int32_t tridiag_ql(int32_t n, double* T, double* w, int32_t* ind, double* work);
