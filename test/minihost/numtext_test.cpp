// The shortest round-trip text of doubles (writeNumberText) against the
// C++ library's std::to_chars(first, last, double), byte for byte: random
// bit patterns, random short decimals, every power of two and of ten with
// their neighbours, the integers where the spacing of doubles passes 1, the
// subnormals, the extremes, and the values where the layout switches
// between fixed and scientific; each also negated. A small table pins the
// layout itself, and the writer stays within its stated room.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "minihost/tables/member.h"
#include "minihost/tables/numtext.h"

namespace {

using minihost::tables::kNumberTextMax;
using minihost::tables::kNumberTextRoom;
using minihost::tables::writeNumberText;

std::string ours(double v) {
  char buf[kNumberTextRoom];
  return std::string(buf, writeNumberText(buf, v));
}

std::string library(double v) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

// Counts and reports (the first few) values whose texts differ; checks v
// and -v.
class Compare {
 public:
  void operator()(double v) {
    one(v);
    one(-v);
  }
  void neighbours(double v, int each) {
    double lo = v, hi = v;
    (*this)(v);
    for (int i = 0; i < each; ++i) {
      lo = std::nextafter(lo, -std::numeric_limits<double>::infinity());
      hi = std::nextafter(hi, std::numeric_limits<double>::infinity());
      (*this)(lo);
      (*this)(hi);
    }
  }
  ~Compare() {
    EXPECT_GT(checked_, 0);
    EXPECT_EQ(failures_, 0) << "of " << checked_ << " values";
  }

 private:
  void one(double v) {
    if (!std::isfinite(v)) return;
    ++checked_;
    const std::string a = ours(v), b = library(v);
    if (a != b && failures_++ < 10)
      ADD_FAILURE() << "bits " << std::hex << std::bit_cast<uint64_t>(v) << ": ours " << a << ", library " << b;
  }
  long checked_ = 0;
  long failures_ = 0;
};

double parse(const std::string& s) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  EXPECT_EQ(r.ec, std::errc()) << s;
  return v;
}

TEST(NumberText, RandomBitPatterns) {
  Compare check;
  std::mt19937_64 g(20261216);
  for (int i = 0; i < 2000000; ++i) check(std::bit_cast<double>(g()));
}

// Every binary exponent (subnormals included) with random mantissas, and
// mantissas with few significant bits (short decimal texts, exact halves).
TEST(NumberText, EveryExponent) {
  Compare check;
  std::mt19937_64 g(7);
  for (uint64_t biased = 0; biased < 2047; ++biased) {
    for (uint64_t m : {uint64_t{0}, uint64_t{1}, uint64_t{2}, (uint64_t{1} << 52) - 1, uint64_t{1} << 51})
      check(std::bit_cast<double>(biased << 52 | m));
    for (int i = 0; i < 200; ++i) {
      uint64_t m = g() >> 12;
      if (i % 2 == 0) m &= ~((uint64_t{1} << (g() % 52)) - 1);
      check(std::bit_cast<double>(biased << 52 | m));
    }
  }
}

// Decimals of 1 to 17 random digits: the texts that read back from few
// digits, where the shortest form is short and ties are closest.
TEST(NumberText, RandomShortDecimals) {
  Compare check;
  std::mt19937_64 g(11);
  for (int i = 0; i < 1000000; ++i) {
    const int digits = 1 + (int)(g() % 17);
    std::string s;
    for (int k = 0; k < digits; ++k) s += (char)('0' + g() % 10);
    s += "e" + std::to_string((int)(g() % 650) - 340);
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc()) check(v);  // beyond the range of doubles: skipped
  }
}

TEST(NumberText, PowersOfTwoAndTenWithNeighbours) {
  Compare check;
  for (int i = -1074; i <= 1023; ++i) check.neighbours(std::ldexp(1.0, i), 2);
  for (int k = -323; k <= 308; ++k) check.neighbours(parse("1e" + std::to_string(k)), 2);
}

// Where the spacing of doubles passes 1 (2^53) and the fixed layout of
// large integers (up to 10^22, beyond the shortest digits); where the
// layout switches near 10^-5 .. 10^-3 and 10^15 .. 10^22.
TEST(NumberText, IntegersAndLayoutSwitch) {
  Compare check;
  for (int64_t i = -50000; i <= 50000; ++i) check((double)((int64_t{1} << 53) + i));
  for (int k = 15; k <= 22; ++k) check.neighbours(parse("1e" + std::to_string(k)), 3000);
  for (int k = -6; k <= -3; ++k) {
    check.neighbours(parse("1e" + std::to_string(k)), 3000);
    check.neighbours(parse("9.9999e" + std::to_string(k)), 100);
    check.neighbours(parse("1.2345678901234567e" + std::to_string(k)), 100);
  }
  std::mt19937_64 g(5);
  for (int i = 0; i < 200000; ++i) {
    check((double)(g() >> (g() % 64)));                    // integers of every size
    check(std::ldexp((double)(g() >> 11), (int)(g() % 40)));  // 2^53 .. 2^92
  }
}

TEST(NumberText, SubnormalsAndExtremes) {
  Compare check;
  for (double v : {std::numeric_limits<double>::denorm_min(), DBL_MIN, DBL_MAX, std::nextafter(DBL_MIN, 0.0),
                   DBL_EPSILON, 1.0})
    check.neighbours(v, 50);
  std::mt19937_64 g(3);
  for (int i = 0; i < 100000; ++i) check(std::bit_cast<double>(g() >> 12));  // subnormals
}

TEST(NumberText, NonFiniteAndZeros) {
  for (double v : {0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(ours(v), library(v));
}

// The layout itself, independently of the library.
TEST(NumberText, Layout) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {45.33299862042041, "45.33299862042041"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100000.0, "1e+05"},        // scientific: shorter
      {123456.0, "123456"},
      {0.001, "0.001"},           // a tie: fixed
      {0.0001, "1e-04"},
      {0.00012, "0.00012"},       // a tie: fixed
      {0.000012, "1.2e-05"},
      {1e22, "1e+22"},
      {1180591620717411303424.0, "1180591620717411303424"},  // 2^70: the exact integer
      {123456789012345680000.0, "123456789012345683968"},
      {1e21 + 131072.0, "1000000000000000131072"},  // the next double: a tie, fixed
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MIN, "-2.2250738585072014e-308"},
      {9007199254740993.0, "9007199254740992"},
      {1.5, "1.5"},
      {-2.5e-300, "-2.5e-300"},
  };
  for (const Case& c : cases) EXPECT_EQ(ours(c.v), c.text) << c.text;
}

// The text is written from the start of the buffer and nothing past the
// stated room is touched; the longest text fits kNumberTextMax.
TEST(NumberText, StaysWithinRoom) {
  std::mt19937_64 g(9);
  size_t longest = 0;
  for (int i = 0; i < 200000; ++i) {
    double v = std::bit_cast<double>(g());
    if (i % 3 == 0) v = std::ldexp((double)(g() >> 11), (int)(g() % 60) - 40);
    if (i % 2 == 0) v = -v;
    char buf[kNumberTextRoom + 16];
    std::memset(buf, '#', sizeof buf);
    const char* end = writeNumberText(buf, v);
    const size_t n = (size_t)(end - buf);
    longest = std::max(longest, n);
    ASSERT_LE(n, kNumberTextMax);
    for (size_t k = kNumberTextRoom; k < sizeof buf; ++k) ASSERT_EQ(buf[k], '#') << library(v);
  }
  EXPECT_EQ(longest, kNumberTextMax);
}

// The data-set writer's number text: finite values as above, missing
// values as the host's codes.
TEST(NumberText, FormatNumber) {
  std::mt19937_64 g(13);
  for (int i = 0; i < 10000; ++i) {
    const double v = std::ldexp((double)(g() >> 11), (int)(g() % 100) - 70);
    EXPECT_EQ(minihost::tables::formatNumber(v), library(v));
    EXPECT_EQ(minihost::tables::formatNumber(-v), library(-v));
  }
}

}  // namespace
