// Row kernels of the dense factorizations: y[j] = y[j] + a * x[j] over a
// contiguous row, in an AVX2 build and a generic build chosen when the
// program starts (both are element-wise, with the product and the sum
// rounded separately, so they give the same bits as the plain loop).
// Contract: no checks, no allocation; rows of one call do not overlap.
#pragma once
#include <cstdint>

void rowAxpy(double* y, const double* x, double a, int64_t n);
// Plane rotation of two contiguous rows: x' = c x + s y, y' = c y - s x.
void rowRot(double* x, double* y, int64_t n, double c, double s);
// In-place transpose of the n x n block at A (row stride ld).
void transposeSquare(double* A, int64_t n, int64_t ld);
// y[j] = (...((y[j] + a[0] x0[j]) + a[1] x1[j]) + ...) + a[nk-1] x_{nk-1}[j]:
// nk row updates in order, y held in registers across them.
void rowAxpyMany(double* y, const double* const* x, const double* a, int nk, int64_t n);
// rowAxpyMany on nr rows at once: y[r] gets the nk updates with the
// multipliers a[r * nk + 0 .. nk - 1]; x is read once for several rows.
void rowsAxpyMany(double* const* y, int nr, const double* const* x, const double* a, int nk, int64_t n);
