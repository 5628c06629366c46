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

// Range guards: bounds a kernel checks a value against before it squares,
// cubes or sums it, and floors below which a variance or a scale counts as
// zero. Each is derived from the largest or the smallest double and kept as
// the decimal the kernels were written with; the static_asserts below pin
// the exact double of each.
inline constexpr double kSqrtMaxDouble = 1.3407807929942596e154;         // sqrt(DBL_MAX): its square is finite
inline constexpr double kSqrtMaxDoubleRoundedUp = 1.3407807929943e154;  // sqrt(DBL_MAX) to 14 digits, just above it
inline constexpr double kSqrtMaxDoubleOver100 = 1.3407807929942597e152; // sqrt(DBL_MAX)/100: 10^4 squares sum finite
inline constexpr double kCbrtMaxDouble = 5.643803094122288e102;         // cbrt(DBL_MAX): its cube is finite
inline constexpr double kCbrtMaxDoubleOver1e4 = 2.6196213420787266e101; // cbrt(1e-4 * DBL_MAX)
inline constexpr double kCbrtMinNormalX1000 = 2.812644285236322e-102;   // about cbrt(1000 * DBL_MIN)
inline constexpr double kHalfMaxDouble = 8.988465674311578e307;         // DBL_MAX/2 to 16 digits (one unit below)

static_assert(kSqrtMaxDouble == 0x1.fffffffffffffp+511);
static_assert(kSqrtMaxDoubleRoundedUp == 0x1.0000000000087p+512);
static_assert(kSqrtMaxDoubleOver100 == 0x1.47ae147ae147bp+505);
static_assert(kCbrtMaxDouble == 0x1.428a2f98d724p+341);
static_assert(kCbrtMaxDoubleOver1e4 == 0x1.df12316578808p+336);
static_assert(kCbrtMinNormalX1000 == 0x1.932cbb7f0cfc5p-338);
static_assert(kHalfMaxDouble == 0x1.ffffffffffffep+1022);
static_assert(kSqrtMinNormal == 0x1.00000002302acp-511);
static_assert(kUnitRoundoff > 0x1p-53 && kUnitRoundoff < 0x1.0000000000004p-53);
static_assert(kMinNormal > DBL_MIN && kMinNormal < 0x1.0000000000002p-1022);
static_assert(kSqrtMinNormal > 0x1p-511 && kSqrtMinNormal < 0x1.0000001p-511);
