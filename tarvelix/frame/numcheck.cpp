/*
 * Scans doubles for missing, non-finite or oversized values, sorts indices by value, and derives a
 * variance divisor. The scans stop at the first element that decides. The divisor takes two steps:
 * vardef_kind decodes the text, then vardef_divisor applies that kind to the counts and clamps at
 * zero.
 */
#include "tarvelix/frame/numcheck.h"

#include <bit>
#include <cmath>

#include "host/missing.h"
#include "tarvelix/frame/hostrc.h"
#include "tarvelix/frame/offered.h"

namespace {

inline bool nonfinite(double x) { return (std::bit_cast<uint64_t>(x) & 0x7FF0000000000000ull) == 0x7FF0000000000000ull; }

// max(0, v) that hands a NaN back unchanged
inline double atLeastZero(double v) { return v < 0.0 ? 0.0 : v; }

}  // namespace

int32_t anyhostmissing(const double* x, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i)
    if (ismissing(x[i])) return 1;
  return 0;
}

int32_t anymissing(const double* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (std::isnan(x[i])) return 1;
  return 0;
}

int32_t magcheck(double x, double tol, int32_t* count) {
  // Must precede the magnitude test: a NaN fails every > comparison and would come out as 0.
  if (nonfinite(x)) return 1;
  if (std::fabs(x) > tol) {
    if (count) ++*count;
    return -1;
  }
  return 0;
}

int32_t magcheckv(const double* x, int32_t n, double tol, int32_t* count) {
  for (int32_t i = 0; i < n; ++i) {
    // Stopping here means one call raises *count by at most 1.
    const int32_t r = magcheck(x[i], tol, count);
    if (r) return r;
  }
  return 0;
}

int32_t reldiffers(double a, double b) {
  // Equal values are never different, whatever the sign of b; for b <= 0 the
  // two bounds below cannot both hold.
  if (a == b) return 0;
  return (b * 0.9999999999 < a && a < b * 1.0000000001) ? 0 : 1;
}

int32_t nonmissing_index(const double* x, int32_t n, int32_t* idx, int32_t onlyfinite) {
  int32_t k = 0;
  if (onlyfinite) {
    for (int32_t i = 0; i < n; ++i)
      if (!nonfinite(x[i])) idx[k++] = i;
  } else {
    if (n < 1) return n;
    for (int32_t i = 0; i < n; ++i) idx[i] = i;
    k = n;
  }
  // The gap halves down to 1, so k = 5 sorts with gaps 2 and 1. Only idx moves; x stays as it is.
  for (int32_t g = k / 2; g >= 1 && k >= 2; g /= 2)
    for (int32_t i = g; i < k; ++i)
      for (int32_t j = i - g; j >= 0 && x[idx[j]] > x[idx[j + g]]; j -= g) {
        const int32_t t = idx[j];
        idx[j] = idx[j + g];
        idx[j + g] = t;
      }
  return k;
}

VarDivisor vardef_kind(const char* vardef) {
  // The second letter separates WDF from WEIGHT, which share their first. Testing vardef[0] first
  // avoids reading past the terminator of an empty text.
  const char c = vardef && vardef[0] ? vardef[1] : 0;
  switch (c) {
    case 'F': return VarDivisor::Df;
    case ' ':
    case '\0': return VarDivisor::N;
    case 'E':
    case 'G': return VarDivisor::Weight;
    case 'D': return VarDivisor::Wdf;
    default: return VarDivisor::Unknown;
  }
}

namespace {

double divisorOf(VarDivisor kind, double nobs, double nparm, double sumwgt) {
  switch (kind) {
    case VarDivisor::N: return atLeastZero(nobs);
    case VarDivisor::Weight: return atLeastZero(sumwgt);
    case VarDivisor::Wdf:
      // True when the scaled difference is lost in rounding: with nparm = 3 and sumwgt = 3 +
      // 1e-12, adding 1e-16 leaves 3, so the divisor is 0.
      if (nparm + 0.0001 * (sumwgt - nparm) == nparm) return 0.0;
      return atLeastZero(sumwgt - nparm);
    case VarDivisor::Df:
    case VarDivisor::Unknown: break;
  }
  return atLeastZero(nobs - nparm);
}

}  // namespace

double vardef_divisor(VarDivisor kind, double nobs, double nparm, double sumwgt) {
  if (kind == VarDivisor::Unknown) bug_report(nullptr, u"ERROR: invalid VARDEF=.");
  return divisorOf(kind, nobs, nparm, sumwgt);
}
