// Row kernels of the dense factorizations: y[j] = y[j] + a * x[j] over a
// contiguous row, in an AVX2 build and a generic build chosen when the
// program starts (both are element-wise, with the product and the sum
// rounded separately, so they give the same bits as the plain loop).
#pragma once
#include <cstdint>

void rowAxpy(double* y, const double* x, double a, int64_t n);
// Plane rotation of two contiguous rows: x' = c x + s y, y' = c y - s x.
void rowRot(double* x, double* y, int64_t n, double c, double s);
// In-place transpose of the n x n block at A (row stride ld).
void transposeSquare(double* A, int64_t n, int64_t ld);
