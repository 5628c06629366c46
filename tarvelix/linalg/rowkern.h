// Row kernels of the dense factorizations: y[j] = y[j] + a * x[j] over a
// contiguous row, in an AVX2 build and a generic build chosen when the
// program starts (both are element-wise, with the product and the sum
// rounded separately, so they give the same bits as the plain loop).
#pragma once
#include <cstdint>

void rowAxpy(double* y, const double* x, double a, int64_t n);
