// log(1 + x) accurate near 0, log(1 + x) - x, and the Mills ratio of the
// normal distribution.
//
// Pure functions on doubles: no state, no allocation, no messages.
//
// log1p_series: x > -1 (at -1 it is the logarithm of 0; callers substitute
//   their own value there); NaN gives the missing value.
// norm_tail: R = (1 - Phi(x)) / phi(x). For x >= 5 a continued fraction
//   that must settle within 100 steps (status 1 otherwise; R then holds the
//   last ratio); below 5 it is formed from probnorm. Callers pass x >= 5.
//   The optional steps output receives the number of fraction steps taken
//   (0 below 5).
#pragma once
#include <cstdint>

double log1p_series(double x);
// log(1 + z) - z for z > -1, without cancellation near 0.
double log1pmx(double z);
int32_t norm_tail(double x, double* R, int32_t* steps = nullptr);
