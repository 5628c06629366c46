// Special functions offered to callers outside the module that nothing
// here calls. Declared apart from gamma.h, which most of the module's
// distributions include.
#pragma once
#include <cstdint>

// The log of the multivariate gamma function of dimension p at a; 0, or 1
// with the ordinary missing value in *out when p < 1, a <= (p - 1)/2 or the
// log-gamma series fails.
int32_t lmvgamma(double a, int32_t p, double* out);
