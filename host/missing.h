// The host's numeric missing values, defined once for the host and the
// module. The ordinary missing value . and the special missing values ._
// and .A to .Z are NaN bit patterns whose top 16 bits are all ones; in sort
// order ._ < . < .A < ... < .Z, and every missing value sorts below every
// number. Any double with those top 16 bits is missing to the numerical
// kernels, the tables and the printers.
#pragma once
#include <bit>
#include <cstdint>

inline constexpr uint64_t kMissingBits = 0xFFFFD10000000000ull;            // .
inline constexpr uint64_t kMissingUnderscoreBits = 0xFFFFD00000000000ull;  // ._
// .A is 0xFFFFD2..., .B 0xFFFFD3..., up to .Z 0xFFFFEB...
inline constexpr uint64_t missingLetterBits(char letter) {
  return 0xFFFF000000000000ull | ((uint64_t)(0xD2 + (letter - 'A')) << 40);
}
inline constexpr double kMissing = std::bit_cast<double>(kMissingBits);

inline constexpr bool isMissingBits(uint64_t bits) { return (bits >> 48) == 0xFFFFu; }
inline constexpr bool ismissing(double x) { return isMissingBits(std::bit_cast<uint64_t>(x)); }
inline constexpr double missingValue() { return kMissing; }
