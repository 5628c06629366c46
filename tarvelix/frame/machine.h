// Machine constants of IEEE double, one name each, as the numerical kernels
// use them. Each is the decimal the kernels were written with: the unit
// roundoff, the machine epsilon and DBL_MIN printed to 16 digits (which
// lands one or two units in the last place above the exact powers of two)
// and sqrt(DBL_MIN) to ten digits. Results depend on these exact values,
// so every kernel takes them from here and none writes its own.
#pragma once
#include <cfloat>

inline constexpr double kUnitRoundoff = 1.110223024625157e-16;     // 2^-53
inline constexpr double kMachEpsilon = 2.220446049250314e-16;      // 2^-52
inline constexpr double kMinNormal = 2.225073858507202e-308;       // DBL_MIN
inline constexpr double kMinNormalExact = DBL_MIN;                 // 2^-1022 exactly
inline constexpr double kSqrtMinNormal = 1.491668147e-154;         // sqrt(DBL_MIN)
inline constexpr double kMaxDouble = DBL_MAX;                      // 1.7976931348623157e308
inline constexpr double kLogMaxDouble = 709.782712893384;          // log(DBL_MAX)

static_assert(kUnitRoundoff > 0x1p-53 && kUnitRoundoff < 0x1.0000000000004p-53);
static_assert(kMinNormal > DBL_MIN && kMinNormal < 0x1.0000000000002p-1022);
static_assert(kSqrtMinNormal > 0x1p-511 && kSqrtMinNormal < 0x1.0000001p-511);
