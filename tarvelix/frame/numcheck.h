// Numeric checks on vectors of doubles, the ordered index list of the
// usable elements, and the variance divisor of VARDEF=. Companion of
// missing.h (the host's missing values). Nothing here allocates or keeps
// state; only vardef_divisor reports (an unknown VARDEF= text goes to the
// kernel's default sink as an internal error).
#pragma once
#include <bit>
#include <cmath>
#include <cstdint>

#include "host/missing.h"
#include "tarvelix/frame/machine.h"

// True for NaN (every missing value among them) and for +/-infinity: the
// exponent field is all ones.
inline bool notfinite(double x) { return ((std::bit_cast<uint64_t>(x) >> 52) & 0x7FF) == 0x7FF; }
// True when x's square is finite, |x| <= sqrt(DBL_MAX); false for NaN (every
// missing value) and +/-infinity, since the comparison fails for them.
inline bool squarefinite(double x) { return std::fabs(x) <= kSqrtMaxDouble; }
// True when |x| < sqrt(DBL_MAX)/100, so that a sum of up to 10^4 squares of
// such values stays finite; false for NaN and +/-infinity.
inline bool sumsquaresfinite(double x) { return std::fabs(x) < kSqrtMaxDoubleOver100; }

// 1 when any of the n values has its top 16 bits all ones (a host missing value).
int32_t anyhostmissing(const double* x, uint64_t n);
// 1 when any of the n values is a NaN of any kind; n < 1 gives 0.
int32_t anymissing(const double* x, int64_t n);
// 1 when x is not finite; -1 when |x| > tol (and *count + 1 when count is
// given); otherwise 0.
int32_t magcheck(double x, double tol, int32_t* count);
// 0 when a lies strictly inside b*(1 -+ 1e-10), or when a equals b; else 1
// (also for any NaN).
int32_t reldiffers(double a, double b);
// Indices of x in ascending order of value (Shell's method, not stable).
// onlyfinite != 0: only the finite elements; otherwise every index, NaNs
// taking part in no exchange. Returns the count written to idx.
int32_t nonmissing_index(const double* x, int32_t n, int32_t* idx, int32_t onlyfinite);
// The variance divisor that a VARDEF= text names, decoded once by the
// option decoder (StmtOptions::varDivisor) from the text's second
// character: DF, N (also a blank or empty text), WEIGHT/WGT, WDF; any other
// text is Unknown.
enum class VarDivisor : uint8_t { Df, N, Weight, Wdf, Unknown };
VarDivisor vardef_kind(const char* vardef);
// The divisor of a decoded kind: DF nobs - nparm, N nobs, WEIGHT/WGT
// sumwgt, WDF sumwgt - nparm (0 when negligible); never below 0. Unknown is
// reported and gets the DF divisor.
double vardef_divisor(VarDivisor kind, double nobs, double nparm, double sumwgt);
