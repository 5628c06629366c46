/*
 * Checks the checked math functions against exact values, the standard library within a few units
 * in the last place, and their ways of reporting failure. A FakeHost on the stack collects raised
 * faults in its raises list, which the tests compare as a whole, so an extra or absent raise fails
 * too. The functions differ in what they return on failure: the largest double, infinity, zero or
 * the host missing value.
 */
#include "tarvelix/frame/zmath.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "host/kernel.h"
#include "host/missing.h"
#include "test/support/fakehost.h"

namespace {

constexpr double kLargest = 1.7976931348623157e308;
const double kInf = std::numeric_limits<double>::infinity();

// distance in units in the last place between two finite doubles of one sign
int64_t ulps(double a, double b) {
  // Bit patterns of same-sign doubles are ordered by magnitude, so their integer difference counts
  // steps: 1.0 and 1 + 2^-52 are 1 apart.
  const int64_t x = std::bit_cast<int64_t>(a), y = std::bit_cast<int64_t>(b);
  return x > y ? x - y : y - x;
}

// Comparing bits keeps a NaN with another pattern from passing as the missing value.
bool isHostMissing(double v) { return std::bit_cast<uint64_t>(v) == kMissingBits; }

TEST(Zmath, PowchkValues) {
  FakeHost host;
  // The value for 10^-3 is spelled as products because rounding makes it differ from the literal
  // 0.001.
  struct Case {
    double x, y, want;
  } cases[] = {
      {0, 0, 1},      {0, 3, 0},        {-0.0, 2.5, 0},  {2, 10, 1024}, {2, -2, 0.25},  {4, 0.5, 2},
      {-2, 3, -8},    {-2, -3, -0.125}, {1, 1e300, 1},   {10, -3, 0.1 * (0.1 * 0.1)},  // 1/x, then repeated squaring
                {9, 1.5, 27},
      {2, 1e10, kLargest},  // raises overflow
      {0.5, 1e10, 0},       // exp underflow
  };
  for (const auto& c : cases) EXPECT_EQ(powchk(c.x, c.y), c.want) << c.x << "^" << c.y;
  // One host serves the whole table, so exactly one raise is allowed; the underflow to 0 adds
  // none.
  EXPECT_EQ(host.raises, std::vector<uint32_t>{kFaultOverflow});
}

TEST(Zmath, PowchkFaults) {
  struct Case {
    double x, y;
    uint32_t fault;
  } cases[] = {
      {2, 3e9, kFaultOverflow},
      {-8, 1.0 / 3, kFaultDomain},
      {-2, 3e9, kFaultDomain},
      {-2, 0.5, kFaultDomain},
      {0, -2, kFaultDivZero},   // 0 to a negative power divides by zero
      {-0.0, -1, kFaultDivZero},
  };
  // A fresh host per case keeps earlier raises out of the list. Each fault returns kLargest,
  // domain errors included. Note that -2 to 3e9 is a domain fault although 3e9 is whole, while -2
  // to 3 gives -8.
  for (const auto& c : cases) {
    FakeHost host;
    EXPECT_EQ(powchk(c.x, c.y), kLargest) << c.x << "^" << c.y;
    EXPECT_EQ(host.raises, std::vector<uint32_t>{c.fault}) << c.x << "^" << c.y;
  }
}

TEST(Zmath, PowchkIntegerAndGeneralPaths) {
  FakeHost host;
  // repeated squaring overflows in the floating-point unit, not as a fault
  EXPECT_EQ(powchk(10, 400), kInf);
  // the general path reports overflow as the host missing value
  EXPECT_TRUE(isHostMissing(powchk(10, 400.5)));
  EXPECT_EQ(powchk(10, -400.5), 0.0);
  EXPECT_TRUE(host.raises.empty());
  EXPECT_EQ(powchk(3, 7), 2187.0);
  // The reciprocal has to come first: 0.5 squared repeatedly reaches 2^-1074 exactly, whereas
  // 2^1074 would overflow and its reciprocal be 0.
  EXPECT_EQ(powchk(2, -1074), 0x1p-1074);
}

TEST(Zmath, PowchkGeneralPathIsWithinOneUlpOfTheLibrary) {
  FakeHost host;
  std::mt19937_64 gen(3);
  std::uniform_real_distribution<double> ux(0.0, 50.0), uy(-40.0, 40.0);
  int64_t worst = 0;
  for (int k = 0; k < 20000; ++k) {
    // Every third base is scaled to between 0 and about 1.02, so bases below 1 are well covered.
    const double x = k % 3 == 0 ? ux(gen) / 49.0 : ux(gen);
    double y = uy(gen);
    // A whole exponent would take the repeated-squaring path, so it is moved off by 0.25.
    if (y == std::trunc(y)) y += 0.25;
    const double got = powchk(x, y), want = std::pow(x, y);
    if (want == 0.0 || !std::isfinite(want) || want < 1e-300) continue;
    worst = std::max(worst, ulps(got, want));
  }
  EXPECT_LE(worst, 1);
  EXPECT_TRUE(host.raises.empty());
}

TEST(Zmath, Expchk) {
  FakeHost host;
  EXPECT_EQ(expchk(0), 1.0);
  EXPECT_EQ(expchk(1e-21), 1.0);
  // The result is cut to 0 although exp(-709), about 1.2e-308, is still representable as a
  // subnormal. The sweep below therefore starts at -700.
  EXPECT_EQ(expchk(-709), 0.0);
  EXPECT_LE(ulps(expchk(1), M_E), 1);
  int64_t worst = 0;
  for (double x = -1; x < 1; x += 0.001) worst = std::max(worst, ulps(expchk(x), std::exp(x)));
  EXPECT_LE(worst, 2);
  // One-constant reduction by n ln 2: the error grows with |x| (about 1e-13
  // relative near the ends of the range).
  double rel = 0;
  for (double x = -700; x < 709; x += 0.7311) rel = std::max(rel, std::fabs(expchk(x) / std::exp(x) - 1));
  EXPECT_LT(rel, 2e-13);
  EXPECT_TRUE(host.raises.empty());
  // Overflow starts near 709.78. Here it returns infinity and raises, where a powchk fault returns
  // kLargest.
  EXPECT_EQ(expchk(710), kInf);
  EXPECT_EQ(host.raises, std::vector<uint32_t>{kFaultOverflow});
  EXPECT_TRUE(std::isnan(expchk(std::nan(""))));
}

TEST(Zmath, Safepow) {
  FakeHost host;
  // In the table, status 1 is overflow, 2 a negative base with an unsupported exponent, and 3 a
  // zero base with a zero or negative exponent. Underflow is no error: 10^-400 gives 0 with status
  // 0.
  struct Case {
    double x, y;
    int32_t status;
    double want;  // NaN: the host missing value
  } const M = {0, 0, 0, 0};
  (void)M;
  const double miss = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {0, 0, 3, miss},   {0, -1, 3, miss},   {0, 2, 0, 0},      {5, 1, 0, 5},       {7, 0, 0, 1},
      {-2, 3, 0, -8},    {-2, 0.5, 2, miss}, {-1, 1e300, 2, miss}, {-1, 3, 0, -1}, {-1, 4, 0, 1},
      {1, 0.5, 0, 1},    {10, 400, 1, miss}, {2, -3, 0, 0.125}, {-2, -3, 0, -0.125},
      {2, 2e154, 1, miss}, {0.5, 2e154, 0, 0}, {2, -2e154, 0, 0}, {0.5, -2e154, 1, miss},
      {10, -400, 0, 0},  {4, 0.5, 0, 2},
  };
  for (const auto& c : cases) {
    // No case expects -9, so a call that leaves the status unwritten fails.
    int32_t st = -9;
    const double v = safepow(c.x, c.y, &st);
    EXPECT_EQ(st, c.status) << c.x << "^" << c.y;
    if (std::isnan(c.want))
      EXPECT_TRUE(isHostMissing(v)) << c.x << "^" << c.y;
    else
      EXPECT_EQ(v, c.want) << c.x << "^" << c.y;
  }
  int32_t st;
  EXPECT_LE(ulps(safepow(3, 30, &st), std::pow(3.0, 30)), 1);
  // integral exponents go by repeated squaring, whose error grows with n
  EXPECT_LT(std::fabs(safepow(1.0001, 100000, &st) / std::pow(1.0001, 100000) - 1), 1e-11);
  EXPECT_LE(ulps(safepow(1.0001, 100000.5, &st), std::pow(1.0001, 100000.5)), 1);
  // Failures travel through the status alone: none of the cases above raised anything.
  EXPECT_TRUE(host.raises.empty());
}

TEST(Zmath, Tanhcw) {
  // At 30 the distance from 1 is about 2e-26, far below half a unit in the last place; at 1e-12
  // the cubic term vanishes in the same way.
  EXPECT_EQ(tanhcw(30), 1.0);
  EXPECT_EQ(tanhcw(-30), -1.0);
  EXPECT_EQ(tanhcw(-0.1), -tanhcw(0.1));
  EXPECT_EQ(tanhcw(1e-12), 1e-12);
  for (double x : {0.01, 0.3, 0.54, 0.55, 1.0, 3.0, 10.0, 20.0}) EXPECT_LE(ulps(tanhcw(x), std::tanh(x)), 3) << x;
}

TEST(Zmath, Acoschk) {
  FakeHost host;
  EXPECT_EQ(acoschk(1), 0.0);
  EXPECT_EQ(acoschk(-1), M_PI);
  EXPECT_EQ(acoschk(0), M_PI / 2);
  for (double x : {-0.99, -0.7, -0.5, -0.2, 1e-9, 0.2, 0.5, 0.51, 0.8, 0.999})
    EXPECT_LE(ulps(acoschk(x), std::acos(x)), 3) << x;
  EXPECT_TRUE(host.raises.empty());
  // Outside [-1, 1] the result is 0, which equals acoschk(1), so only the raise tells them apart.
  EXPECT_EQ(acoschk(1.5), 0.0);
  EXPECT_EQ(acoschk(-1.0000001), 0.0);
  EXPECT_EQ(host.raises, (std::vector<uint32_t>{kFaultInvalid, kFaultInvalid}));
}

TEST(Zmath, Asinchk) {
  FakeHost host;
  EXPECT_EQ(asinchk(0.5), std::asin(0.5));
  EXPECT_EQ(asinchk(-1), std::asin(-1.0));
  EXPECT_TRUE(host.raises.empty());
  EXPECT_TRUE(isHostMissing(asinchk(2)));
  EXPECT_TRUE(isHostMissing(asinchk(std::nan(""))));
  // Unlike acoschk, this raises the overflow fault for a bad argument, NaN included, and returns
  // the missing value. The outer parentheses keep the macro from splitting the list at its comma.
  EXPECT_EQ(host.raises, (std::vector<uint32_t>{kFaultOverflow, kFaultOverflow}));
}

TEST(Zmath, MatherrReportRaisesByKind) {
  struct Case {
    int32_t kind;
    std::vector<uint32_t> raised;
  } cases[] = {{1, {kFaultInvalid}}, {2, {kFaultOverflow}}, {3, {}}, {7, {kFaultInvalid}}};
  for (const auto& c : cases) {
    FakeHost host;
    // The last argument must come back unchanged for each kind, whether or not it raises; kind 3
    // stays silent.
    EXPECT_EQ(matherr_report(c.kind, "acos", 2.0, 0.0, 42.5), 42.5);
    EXPECT_EQ(host.raises, c.raised) << c.kind;
  }
}

}  // namespace
