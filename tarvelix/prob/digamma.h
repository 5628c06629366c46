// Digamma, the difference of two digamma values, and e^x - 1 near 0.
//
// Pure functions on doubles: no state, no allocation, no messages.
//
// digamma: status 0, or 1 at a pole (x within relative 1e-12 of a
//   non-positive integer), for NaN or for x < -2147483647; on failure *out is the
//   ordinary missing value.
// digamma_diff: psi(x) - psi(y) without cancellation for large, close
//   arguments; status 1 (and *out = 0) when either argument is a pole, 1
//   with the missing value for a NaN argument.
// expm1_series: e^x - 1; large x follows expchk (overflow fault); NaN gives
//   the missing value.
#pragma once
#include <cstdint>

int32_t digamma(double x, double* out);
int32_t digamma_diff(double x, double y, double* out);
double expm1_series(double x);
