#include "tarvelix/frame/zpow.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include "host/missing.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Distance in units in the last place; any two results of different signs
// are far apart.
int64_t ulps(double a, double b) {
  if (std::signbit(a) != std::signbit(b)) return std::numeric_limits<int64_t>::max();
  const int64_t x = std::bit_cast<int64_t>(a), y = std::bit_cast<int64_t>(b);
  return x > y ? x - y : y - x;
}

std::string show(double x, double y) {
  std::ostringstream s;
  s << std::hexfloat << x << " ^ " << y;
  return s.str();
}

enum class Want {
  Library,   // what std::pow gives, bit for bit (or NaN as it does)
  Near,      // within one unit in the last place of std::pow
  Missing,   // the host missing value where std::pow gives an infinity
  PlusZero,  // +0 where std::pow gives -0
  Nan,       // NaN where std::pow gives a number
};

struct Case {
  double x, y;
  Want want;
};

// Each case of fdpow with a result of its own, and the general path on
// either side of its limits.
const Case kCases[] = {
    // y = 0, also for a NaN base; a NaN argument otherwise
    {2, 0, Want::Library}, {kNan, 0, Want::Library}, {kNan, -0.0, Want::Library}, {kInf, 0, Want::Library},
    {kNan, 1, Want::Library}, {2, kNan, Want::Library}, {-1, kNan, Want::Library},
    {1, kNan, Want::Nan},
    // y = +-inf
    {0, kInf, Want::Library}, {0, -kInf, Want::Library}, {0.5, kInf, Want::Library}, {0.5, -kInf, Want::Library},
    {2, kInf, Want::Library}, {-2, -kInf, Want::Library}, {1, kInf, Want::Library}, {-1, kInf, Want::Library},
    {-1, -kInf, Want::Library}, {kInf, -kInf, Want::Library},
    // y = +-1, 2, 1/2: the shortcuts, which overflow to infinity like the library
    {3, 1, Want::Library}, {3, -1, Want::Library}, {-0.0, -1, Want::Library}, {0, -1, Want::Library},
    {4.9e-324, -1, Want::Library}, {-3, 2, Want::Library}, {1e200, 2, Want::Library}, {1e-200, 2, Want::Library},
    {4, 0.5, Want::Library}, {2, 0.5, Want::Library}, {1e-310, 0.5, Want::Library}, {kInf, 0.5, Want::Library},
    {-4, 0.5, Want::Library}, {-0.0, 0.5, Want::Library}, {-kInf, 0.5, Want::Library},
    // x = +-0, +-inf, +-1
    {0, 3, Want::Library}, {-0.0, 3, Want::Library}, {-0.0, -3, Want::Library}, {-0.0, -2, Want::Library},
    {-0.0, 2.5, Want::Library}, {kInf, -2.5, Want::Library}, {-kInf, 3, Want::Library}, {-kInf, -3, Want::Library},
    {-kInf, 4, Want::Library}, {1, -7.5, Want::Library}, {-1, 3, Want::Library}, {-1, 4, Want::Library},
    {-1, 0.25, Want::Library}, {-1, 1e300, Want::Library},
    // a negative base: NaN to a non-integral power, signed by an odd one
    {-8, 1.0 / 3, Want::Library}, {-2, 3, Want::Library}, {-2.5, -7, Want::Library}, {-0.5, 0x1p53, Want::Library},
    {-1.0000001, 3e9, Want::Near},
    // the general path: subnormal bases and results, both tables of log2
    {9, 1.5, Want::Library}, {2.5, 7, Want::Library}, {2, 0.1, Want::Library}, {1e-310, 0.25, Want::Library},
    {1e-310, -0.5, Want::Library}, {1.3, 17.25, Want::Near}, {1.7, -3.5, Want::Near}, {2, 1023.5, Want::Near},
    {2, -1074, Want::Library}, {2, -1074.5, Want::Library}, {2, -1075, Want::Library},
    // |y| > 2^31: x within 2^-20 of 1 goes on through the series of log(x)
    {1 + 0x1p-30, 0x1p33, Want::Near}, {1 - 0x1p-30, -0x1p33, Want::Near},
    {0.5, 3e9, Want::Library}, {1 - 0x1p-53, 1e20, Want::Library}, {2, -3e9, Want::Library},
    // beyond the range: the host missing value whatever the sign
    {2, 1024, Want::Missing}, {10, 400.5, Want::Missing}, {-10, 401, Want::Missing}, {2, 3e9, Want::Missing},
    {0.5, -3e9, Want::Missing}, {1 + 0x1p-52, 1e20, Want::Missing}, {-2, 1e20, Want::Missing},
    {1 + 0x1p-30, 0x1p40, Want::Missing}, {-3, 2147483647.0, Want::Missing}, {-2, 0x1p53, Want::Missing},
    // below the smallest subnormal: +0 whatever the sign
    {-10, -401, Want::PlusZero}, {-2, -1075, Want::PlusZero}, {-0.5, 1075, Want::PlusZero},
};

TEST(Fdpow, SpecialCasesAgreeWithTheLibraryOrGiveTheirOwnResult) {
  for (const Case& c : kCases) {
    const double got = fdpow(c.x, c.y), lib = std::pow(c.x, c.y);
    switch (c.want) {
      case Want::Library:
        if (std::isnan(lib)) {
          EXPECT_TRUE(std::isnan(got)) << show(c.x, c.y) << " gave " << got;
        } else {
          EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(lib))
              << show(c.x, c.y) << " gave " << std::hexfloat << got << ", the library " << lib;
        }
        break;
      case Want::Near:
        ASSERT_TRUE(std::isfinite(lib) && lib != 0) << show(c.x, c.y);
        EXPECT_LE(ulps(got, lib), 1) << show(c.x, c.y) << " gave " << std::hexfloat << got << ", the library "
                                     << lib;
        break;
      case Want::Missing:
        EXPECT_TRUE(std::isinf(lib)) << show(c.x, c.y);
        EXPECT_EQ(std::bit_cast<uint64_t>(got), kMissingBits) << show(c.x, c.y) << " gave " << got;
        break;
      case Want::PlusZero:
        EXPECT_TRUE(lib == 0 && std::signbit(lib)) << show(c.x, c.y);
        EXPECT_EQ(std::bit_cast<uint64_t>(got), 0u) << show(c.x, c.y) << " gave " << got;
        break;
      case Want::Nan:
        EXPECT_FALSE(std::isnan(lib)) << show(c.x, c.y);
        EXPECT_TRUE(std::isnan(got) && std::bit_cast<uint64_t>(got) != kMissingBits)
            << show(c.x, c.y) << " gave " << got;
        break;
    }
  }
}

// The overflow limit: just below 2^1024 the result is the largest double's
// neighbourhood, from 2^1024 on the missing value; the same at the
// underflow limit of 2^-1075.
TEST(Fdpow, LimitsOfTheRange) {
  const double below = std::nextafter(1024.0, 0.0);
  EXPECT_LE(ulps(fdpow(2, below), std::pow(2.0, below)), 1);
  EXPECT_TRUE(std::isfinite(fdpow(2, below)));
  EXPECT_EQ(std::bit_cast<uint64_t>(fdpow(2, 1024)), kMissingBits);
  EXPECT_EQ(std::bit_cast<uint64_t>(fdpow(2, std::nextafter(1024.0, 2000.0))), kMissingBits);
  EXPECT_EQ(fdpow(2, -1074), 0x1p-1074);
  EXPECT_EQ(fdpow(2, std::nextafter(-1075.0, 0.0)), 0x1p-1074);
  EXPECT_EQ(std::bit_cast<uint64_t>(fdpow(2, -1075)), 0u);
  EXPECT_EQ(std::bit_cast<uint64_t>(fdpow(2, -2000)), 0u);
}

}  // namespace
