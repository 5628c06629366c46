// The host's numeric missing values. The ordinary missing value has the bit
// pattern 0xFFFFD10000000000; the special missing values .A to .Z and ._
// have codes of their own. Every double whose top 16 bits are all ones is
// missing to the numerical kernels.
#pragma once
#include <bit>
#include <cstdint>

inline constexpr uint64_t kMissingBits = 0xFFFFD10000000000ull;
inline constexpr double kMissing = std::bit_cast<double>(kMissingBits);

inline bool ismissing(double x) { return (std::bit_cast<uint64_t>(x) >> 48) == 0xFFFFu; }
inline double missingValue() { return std::bit_cast<double>(kMissingBits); }
