// Bunch-Kaufman diagonal pivoting of a packed symmetric, possibly
// indefinite matrix, in place: A = U D U' with 1 x 1 and 2 x 2 blocks in D.
//
// ipvt (n ints, 0-based): 1 x 1 pivot at k: k, or the row r < k exchanged
// with it; 2 x 2 pivot at k-1, k: both -1-r (r the row exchanged with k-1,
// -k without exchange); a negligible pivot (max of |A(k,k)| and its row <=
// tol) is left unfactored with ipvt[k] = k and counted.
// detinfo (optional, 5 doubles): mantissa (1 <= |m| < 10, or 0), base-10
// exponent, numbers of positive, negative and negligible (|d| <= tol) pivots;
// a nonzero count gives determinant 0 with exponent 0.
// Contract: returns the number of negligible pivots; nothing is allocated
// and no other routine is called.
#pragma once
#include <cstdint>

int32_t bk_factor_packed(int32_t n, double tol, double* detinfo, double* A, int32_t* ipvt);
