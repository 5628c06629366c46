// The one definition of the missing values: which bit patterns are missing,
// the codes of . ._ .A-.Z, and their sort order as the tables rely on it.
#include "host/missing.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace {

double fromBits(uint64_t b) { return std::bit_cast<double>(b); }

TEST(MissingValues, WhichPatternsAreMissing) {
  struct Case { uint64_t bits; bool missing; const char* what; };
  const Case cases[] = {
      {0xFFFFD10000000000ull, true, "."},
      {0xFFFFD00000000000ull, true, "._"},
      {0xFFFFD20000000000ull, true, ".A"},
      {0xFFFFEB0000000000ull, true, ".Z"},
      {0xFFFF000000000001ull, true, "any pattern with the top 16 bits set"},
      {0xFFFE000000000000ull, false, "one bit short of the top 16"},
      {0x7FFF000000000000ull, false, "a positive NaN"},
      {std::bit_cast<uint64_t>(std::numeric_limits<double>::quiet_NaN()), false, "the default NaN"},
      {std::bit_cast<uint64_t>(-std::numeric_limits<double>::infinity()), false, "minus infinity"},
      {std::bit_cast<uint64_t>(-1.0), false, "a negative number"},
      {0, false, "zero"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isMissingBits(c.bits), c.missing) << c.what;
    EXPECT_EQ(ismissing(fromBits(c.bits)), c.missing) << c.what;
  }
}

TEST(MissingValues, CodesAndOrder) {
  EXPECT_EQ(std::bit_cast<uint64_t>(kMissing), 0xFFFFD10000000000ull);
  EXPECT_EQ(std::bit_cast<uint64_t>(missingValue()), kMissingBits);
  EXPECT_EQ(missingLetterBits('A'), 0xFFFFD20000000000ull);
  EXPECT_EQ(missingLetterBits('Z'), 0xFFFFEB0000000000ull);
  // ._ < . < .A < ... < .Z, each one code apart in bits 40-47
  EXPECT_LT(kMissingUnderscoreBits, kMissingBits);
  uint64_t prev = kMissingBits;
  for (char c = 'A'; c <= 'Z'; ++c) {
    const uint64_t b = missingLetterBits(c);
    EXPECT_EQ(b - prev, 1ull << 40) << c;
    EXPECT_TRUE(isMissingBits(b)) << c;
    prev = b;
  }
}

}  // namespace
