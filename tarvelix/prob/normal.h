// Standard normal distribution: distribution function, error functions,
// quantile, logarithms of both tails and the probability of an interval.
//
// Pure functions on doubles: no state, no allocation, no messages. A missing
// or NaN argument gives the missing value (lognorm_cdf: status 1, tails
// untouched); an infinite one the limit. All values rest on one rational
// error-function kernel.
//
// probit: p in [0, 1]. Fixed values: kProbitZero at p = 0, kProbitOne at
//   p = 1, kProbitFail when the refinement below 1e-16 fails.
// lognorm_cdf: writes the log density first on every path; on failure
//   (status 1, tail continued fraction did not settle) the two tail outputs
//   are left as they were.
#pragma once
#include <cstdint>

// probnorm is exactly 0 below this point.
inline constexpr double kProbitZero = -37.64030867301702;
// The point whose upper tail is 1e-15.
inline constexpr double kProbitOne = 7.941345326170997;
// Returned when the far-tail refinement of probit fails.
inline constexpr double kProbitFail = -37.51776241585513;

double probnorm(double x);
double erf_cody(double x);
double erfc_cody(double x);
double probit(double p);

// log Phi(x), log(1 - Phi(x)), log phi(x). Status 0, or 1 (see above).
int32_t lognorm_cdf(double x, double* logLower, double* logUpper, double* logDensity);

// Phi(a) - Phi(b); d = a - b as the caller formed it (used when |a - b| is
// below 1e-4, where a Taylor series about b replaces the difference).
double normdiff_interval(double a, double b, double d);
