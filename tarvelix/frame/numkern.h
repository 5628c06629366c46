// Numeric kernels: dot products and scaling by a power of two.
//
// These are the innermost loops of the packed-matrix products, Cholesky
// rows, SVD, sweep and cross products; their summation orders are fixed
// because they decide the last bits of printed results:
//   vecdot         acc += (x0*y0 + x1*y1) pair by pair, a last odd term alone.
//   vecdotstride   strictly sequential, x read with stride incx.
//   packedrowdot   row i of a packed lower-triangular symmetric matrix (row
//                  pointer at element (i,0)) times x[0..n-1]; the contiguous
//                  part sums four products at a time when bit 0x20 of the
//                  host flags word is set, two at a time otherwise; the
//                  column part below the diagonal is added term by term.
//   zldexp         x * 2^e through the exponent field for finite normal x or
//                  zero; overflow gives an infinity and underflow a zero,
//                  both with the sign of x; NaN and infinity come back as
//                  they are.
// No kernel checks its pointers or allocates. vecdot takes no negative
// count; packedrowdot gives 0 for n < 1.
#pragma once
#include <cstdint>

double vecdot(const double* x, const double* y, int64_t n);
double vecdotstride(const double* x, int64_t incx, const double* y, uint64_t n);
double packedrowdot(const double* row, int64_t i, const double* x, int64_t n);
double zldexp(double x, int32_t e);
