#include "tarvelix/frame/numkern.h"

#include <bit>

#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/hostlink.h"
#include "tarvelix/frame/offered.h"

double vecdot(const double* x, const double* y, int64_t n) {
  double acc = 0.0;
  int64_t k = 0;
  for (; k + 1 < n; k += 2) acc = acc + (x[k] * y[k] + x[k + 1] * y[k + 1]);
  if (k < n) acc = acc + x[k] * y[k];
  return acc;
}

double vecdot4(const double* x, const double* y, int64_t n) {
  double acc = 0.0;
  int64_t k = 0;
  for (; k + 3 < n; k += 4)
    acc = acc + ((x[k] * y[k] + x[k + 1] * y[k + 1]) + (x[k + 2] * y[k + 2] + x[k + 3] * y[k + 3]));
  if (k + 1 < n) {
    acc = acc + (x[k] * y[k] + x[k + 1] * y[k + 1]);
    k += 2;
  }
  if (k < n) acc = acc + x[k] * y[k];
  return acc;
}

double vecdotstride(const double* x, int64_t incx, const double* y, uint64_t n) {
  double acc = 0.0;
  for (uint64_t k = 0; k < n; ++k) acc = acc + x[(int64_t)k * incx] * y[k];
  return acc;
}

double packedrowdot(const double* row, int64_t i, const double* x, int64_t n) {
  if (n < 1) return 0.0;
  const int64_t m = i < n - 1 ? i : n - 1;
  double acc = row[0] * x[0];
  int64_t j = 1;
  if (hostlink_hostflags() & 0x20u) {
    for (; j + 3 <= m; j += 4)
      acc = acc + ((row[j] * x[j] + row[j + 1] * x[j + 1]) + (row[j + 2] * x[j + 2] + row[j + 3] * x[j + 3]));
    if (j + 1 <= m) {
      acc = acc + (row[j] * x[j] + row[j + 1] * x[j + 1]);
      j += 2;
    }
  } else {
    for (; j + 1 <= m; j += 2) acc = acc + (row[j] * x[j] + row[j + 1] * x[j + 1]);
  }
  if (j <= m) acc = acc + row[j] * x[j];
  // Column i below the diagonal: element (j, i) lies j places after (j-1, i).
  const double* p = row + i;
  for (j = m + 1; j < n; ++j) {
    p += j;
    acc = acc + p[0] * x[j];
  }
  return acc;
}

double zldexp(double x, int32_t e) {
  const uint64_t bits = std::bit_cast<uint64_t>(x);
  if ((bits << 1) == 0) return x;  // either zero
  const uint64_t sign = bits & 0x8000000000000000ull;
  // NaN and infinity have no exponent to adjust: scaling keeps them.
  if (((bits >> 52) & 0x7FF) == 0x7FF) return x;
  const int64_t b = (int64_t)((bits >> 52) & 0x7FF) + e;
  if (b >= 2047) {
    // computed at run time so that the overflow reaches the floating-point unit
    volatile double big = kMaxDouble;
    const double inf = big * big;
    return sign ? -inf : inf;
  }
  // An exponent field of 0 would turn the fraction into a subnormal of the
  // wrong value; no subnormal results.
  if (b <= 0) return sign ? -0.0 : 0.0;
  return std::bit_cast<double>((bits & ~0x7FF0000000000000ull) | ((uint64_t)b << 52));
}
