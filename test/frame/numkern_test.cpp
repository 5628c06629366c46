#include "tarvelix/frame/numkern.h"
#include "tarvelix/frame/offered.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "test/support/fakehost.h"

namespace {

TEST(Numkern, VecdotSumsPairByPair) {
  const double ones[] = {1, 1, 1, 1, 1};
  const double x[] = {1e16, 1, -1e16, 1};
  EXPECT_EQ(vecdot(x, ones, 4), 0.0);  // a strictly sequential sum gives 1
  EXPECT_EQ(vecdotstride(x, 1, ones, 4), 1.0);
  EXPECT_EQ(vecdot(x, ones, 0), 0.0);
  const double a[] = {3, 5, 7}, b[] = {2, 4, 6};
  EXPECT_EQ(vecdot(a, b, 1), 6.0);
  EXPECT_EQ(vecdot(a, b, 3), (6.0 + 20.0) + 42.0);
  // odd length: the last term comes after the pairs
  const double y[] = {1e16, 1, 1, -1e16, 1};
  // pairs: (1e16+1) -> 1e16, (1 - 1e16) -> -1e16 + 1 rounds to -1e16; sum 0; then +1
  EXPECT_EQ(vecdot(y, ones, 5), 1.0);
}

TEST(Numkern, Vecdot4GroupsOfFour) {
  const double ones[] = {1, 1, 1, 1, 1, 1, 1};
  const double x[] = {1, 1e16, 1, -1e16, 1, 1, 1};
  // vecdot: acc = (1+1e16)=1e16; acc + (1 - 1e16) -> 1e16 + -1e16 = 0; + (1+1) = 2; + 1 = 3
  EXPECT_EQ(vecdot(x, ones, 7), 3.0);
  // vecdot4: ((1 + 1e16) + (1 - 1e16)) = 1e16 - 1e16 = 0; + (1 + 1) = 2; + 1 = 3
  EXPECT_EQ(vecdot4(x, ones, 7), 3.0);
  const double z[] = {1e16, 1, 1, 1, 1, 1};
  // vecdot4: (1e16+1) + (1+1) = 1e16 + 2 -> 1e16+2; then + (1+1) = 1e16+4
  EXPECT_EQ(vecdot4(z, ones, 6), 1e16 + 4);
  // vecdot: 1e16+1 -> 1e16; + 2 = 1e16+2; + 2 = 1e16+4
  EXPECT_EQ(vecdot(z, ones, 6), 1e16 + 4);
  const double w[] = {1e16, 1, 1, 0};
  // (1e16 + 1) ties to 1e16, and so does the single 1 added afterwards;
  // one group of four would have kept the 2
  EXPECT_EQ(vecdot4(w, ones, 3), 1e16);
  EXPECT_EQ(vecdot4(w, ones, 4), 1e16);
  const double v[] = {1, 1, 1e16, 0};
  EXPECT_EQ(vecdot4(v, ones, 4), 1e16 + 2);
}

TEST(Numkern, VecdotMatchesAReferenceOrderOnRandomData) {
  std::mt19937_64 gen(11);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int n = 0; n < 40; ++n) {
    std::vector<double> x(n), y(n);
    for (int k = 0; k < n; ++k) x[k] = u(gen) * std::pow(10.0, (int)(gen() % 30) - 15), y[k] = u(gen);
    double acc = 0, acc4 = 0;
    int k = 0;
    for (; k + 1 < n; k += 2) acc += x[k] * y[k] + x[k + 1] * y[k + 1];
    if (k < n) acc += x[k] * y[k];
    k = 0;
    for (; k + 3 < n; k += 4) acc4 += (x[k] * y[k] + x[k + 1] * y[k + 1]) + (x[k + 2] * y[k + 2] + x[k + 3] * y[k + 3]);
    if (k + 1 < n) acc4 += x[k] * y[k] + x[k + 1] * y[k + 1], k += 2;
    if (k < n) acc4 += x[k] * y[k];
    EXPECT_EQ(vecdot(x.data(), y.data(), n), acc) << n;
    EXPECT_EQ(vecdot4(x.data(), y.data(), n), acc4) << n;
  }
}

TEST(Numkern, VecdotstrideReadsEveryIncxElement) {
  const double x[] = {1, 100, 100, 2, 100, 100, 3};
  const double y[] = {1, 10, 100};
  EXPECT_EQ(vecdotstride(x, 3, y, 3), 1 + 20 + 300.0);
  EXPECT_EQ(vecdotstride(x, 3, y, 0), 0.0);
}

// 3x3 packed: a00 a10 a11 a20 a21 a22
TEST(Numkern, PackedRowDotRowsAndColumns) {
  FakeHost host;
  const double A[] = {2, 3, 5, 7, 11, 13};
  const double x[] = {1, 10, 100};
  for (uint32_t flags : {0u, 0x20u}) {
    host.flags = flags;
    host.reinstall();
    EXPECT_EQ(packedrowdot(A + 0, 0, x, 3), 2 * 1 + 3 * 10 + 7 * 100.0);
    EXPECT_EQ(packedrowdot(A + 1, 1, x, 3), 3 * 1 + 5 * 10 + 11 * 100.0);
    EXPECT_EQ(packedrowdot(A + 3, 2, x, 3), 7 * 1 + 11 * 10 + 13 * 100.0);
    EXPECT_EQ(packedrowdot(A + 3, 2, x, 2), 7 * 1 + 11 * 10.0);  // i >= n: first n of the row
    EXPECT_EQ(packedrowdot(A + 3, 2, x, 0), 0.0);
  }
}

TEST(Numkern, PackedRowDotSummationOrderFollowsTheHostFlag) {
  FakeHost host;
  // row 5 of a 6x6 packed matrix: terms 1e16, 1, 1, -1e16, 1, 1 (x all ones)
  std::vector<double> packed(21, 0.0);
  const double row5[] = {1, 1e16, 1, 1, -1e16, 1};
  for (int j = 0; j < 6; ++j) packed[15 + j] = row5[j];
  const std::vector<double> ones(6, 1.0);
  // two-wide: 1; + (1e16 + 1) = 1e16 + 1 -> 1e16; + (1 - 1e16) -> -1e16 ; 1e16-1e16 = 0; + 1 = 1
  host.flags = 0;
  host.reinstall();
  EXPECT_EQ(packedrowdot(packed.data() + 15, 5, ones.data(), 6), 1.0);
  // four-wide: 1; + ((1e16 + 1) + (1 - 1e16)) = 1 + (1e16 - 1e16) = 1; + 1 = 2
  host.flags = 0x20;
  host.reinstall();
  EXPECT_EQ(packedrowdot(packed.data() + 15, 5, ones.data(), 6), 2.0);
}

TEST(Numkern, PackedRowDotAgreesWithDenseProduct) {
  FakeHost host;
  const int n = 9;
  std::vector<double> packed(n * (n + 1) / 2), x(n);
  for (size_t k = 0; k < packed.size(); ++k) packed[k] = (double)(k % 7) - 2.5;
  for (int j = 0; j < n; ++j) x[j] = j + 1;
  auto at = [&](int r, int c) { return r >= c ? packed[r * (r + 1) / 2 + c] : packed[c * (c + 1) / 2 + r]; };
  for (uint32_t flags : {0u, 0x20u}) {
    host.flags = flags;
    host.reinstall();
    for (int i = 0; i < n; ++i) {
      double want = 0;
      for (int j = 0; j < n; ++j) want += at(i, j) * x[j];
      // small integers: every order gives the exact sum
      EXPECT_EQ(packedrowdot(packed.data() + i * (i + 1) / 2, i, x.data(), n), want) << i;
    }
  }
}

TEST(Numkern, Zldexp) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(zldexp(0.75, 2), 3.0);
  EXPECT_EQ(zldexp(-0.75, -2), -0.1875);
  EXPECT_EQ(zldexp(1.0, 1023), std::ldexp(1.0, 1023));
  EXPECT_EQ(zldexp(1.0, -1022), std::ldexp(1.0, -1022));
  EXPECT_EQ(zldexp(1.0, -1074), 0.0);
  EXPECT_FALSE(std::signbit(zldexp(1.0, -1074)));
  EXPECT_EQ(zldexp(1.0, 1024), inf);
  EXPECT_EQ(zldexp(-0.0, 5), 0.0);
  EXPECT_TRUE(std::signbit(zldexp(-0.0, 5)));
  // the sign survives overflow and underflow
  EXPECT_EQ(zldexp(-1.5, 1024), -inf);
  EXPECT_EQ(zldexp(-1.5, -1100), 0.0);
  EXPECT_TRUE(std::signbit(zldexp(-1.5, -1100)));
  // an exponent field of exactly 0 would be a subnormal of the wrong value
  EXPECT_EQ(zldexp(1.5, -1023), 0.0);
  EXPECT_EQ(zldexp(3.0, 1000000), inf);
  EXPECT_EQ(zldexp(3.0, -1000000), 0.0);
}

}  // namespace
