#include "tarvelix/linalg/vecblas.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "host/kernel.h"
#include "test/support/fakehost.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint32_t kMaskBits = 0x1F80;

TEST(VecBlas, EmptyLengthsGiveEmptyResults) {
  FakeHost host;
  double x[3] = {1, 2, 3}, y[3] = {4, 5, 6};
  for (int32_t n : {0, -4}) {
    EXPECT_EQ(vddot(x, y, n), 0.0);
    EXPECT_EQ(vddots(x, 1, y, 1, n), 0.0);
    EXPECT_EQ(vidamax(x, n), 0);
    EXPECT_EQ(vdamax(x, n), 0.0);
    EXPECT_EQ(vdasum(x, 1, n), 0.0);
    EXPECT_EQ(vdnrm2(n, 1, x), 0.0);
    EXPECT_EQ(vdsum(x, n), 0.0);
    EXPECT_EQ(vddotw(x, y, y, n), 0.0);
    vdaxpy(y, x, n, 2.0);
    vdaxpyz(y, y, x, n, 2.0);
    vdaddz(y, y, x, n);
    vdscal(y, x, n, 3.0);
  }
  EXPECT_EQ(y[0], 4.0);
  EXPECT_EQ(y[2], 6.0);
  EXPECT_TRUE(host.raises.empty());
}

TEST(VecBlas, ReductionsMatchDirectSums) {
  FakeHost host;
  std::vector<double> x{1, -2, 3, -4, 5, 6, -7}, y{2, 1, 0, 3, -1, 2, 4}, w{1, 2, 3, 4, 5, 6, 7};
  EXPECT_DOUBLE_EQ(vddot(x.data(), y.data(), 7), 2 - 2 + 0 - 12 - 5 + 12 - 28);
  // Strided: every second element of x against every element of y.
  EXPECT_DOUBLE_EQ(vddots(x.data(), 2, y.data(), 1, 4), 1 * 2 + 3 * 1 + 5 * 0 - 7 * 3);
  EXPECT_DOUBLE_EQ(vdasum(x.data(), 3, 3), 1 + 4 + 7);
  EXPECT_DOUBLE_EQ(vdsum(x.data(), 7), 2);
  double dw = 0;
  for (int i = 0; i < 7; ++i) dw += x[i] * y[i] * w[i];
  EXPECT_DOUBLE_EQ(vddotw(x.data(), y.data(), w.data(), 7), dw);
  EXPECT_DOUBLE_EQ(vdamaxs(x.data(), 2, 4), 7);
  EXPECT_DOUBLE_EQ(vdamaxs(x.data(), 3, 1), 1);
}

// Short unit-stride dots are summed in the module, one product at a time
// in order from a sum of zero, longer ones by the library; vddots with unit
// strides always calls the library. The module's short dots must be that
// ordered sum to the bit, the signs of zero, cancellation and non-finite
// values included; and where the library's own short loop is that sum (it
// is for the kernels of this machine's library: the draws below show it),
// the two must agree at every length.
TEST(VecBlas, ShortDotsAreTheLibrarysBitForBit) {
  FakeHost host;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x(40), y(40);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto draw = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Magnitudes over many binades so that the order of the additions shows.
    const double u = (double)(state >> 11) * 0x1.0p-53;
    return (state & 1 ? -1.0 : 1.0) * std::ldexp(0.5 + u, (int)((state >> 5) % 60) - 30);
  };
  const auto ordered = [](const double* a, const double* b, int32_t n) {
    volatile double sum = 0.0;   // each addition rounded on its own
    for (int32_t i = 0; i < n; ++i) sum = sum + b[i] * a[i];
    return (double)sum;
  };
  // Whether the library sums short vectors in the same order: one
  // disagreement on the draws is enough to tell it does not.
  bool libraryInOrder = true;
  for (int trial = 0; trial < 200; ++trial) {
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = draw();
      y[i] = draw();
    }
    for (int32_t n = 1; n < 16; ++n) {
      const double got = vddot(x.data(), y.data(), n), lib = vddots(x.data(), 1, y.data(), 1, n);
      ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(ordered(x.data(), y.data(), n)))
          << "trial " << trial << ", n " << n;
      libraryInOrder = libraryInOrder && std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(lib);
    }
    for (int32_t n = 16; n <= 40; ++n)   // the library's own
      ASSERT_EQ(std::bit_cast<uint64_t>(vddot(x.data(), y.data(), n)),
                std::bit_cast<uint64_t>(vddots(x.data(), 1, y.data(), 1, n)))
          << "trial " << trial << ", n " << n;
  }
  if (!libraryInOrder)
    std::printf("note: this machine's BLAS sums short dots in another order; the module keeps its own\n");
  const std::vector<std::pair<std::vector<double>, std::vector<double>>> cases{
      {{-0.0}, {1.0}},                                 // a sum of -0 products starts at +0
      {{-0.0, 0.0, -0.0}, {2.0, -3.0, 5.0}},
      {{1e16, 1.0, -1e16}, {1.0, 1.0, 1.0}},           // cancellation: order matters
      {{1.0, 1e-16, 1e-16, -1.0}, {1.0, 1.0, 1.0, 1.0}},
      {{1e-310, 3e-310}, {0.5, 0.25}},                 // subnormal products
      {{kInf, 1.0}, {1.0, -kInf}},
      {{nan, 2.0, 3.0}, {1.0, 2.0, 3.0}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const auto& [a, b] = cases[c];
    const int32_t n = (int32_t)a.size();
    const double got = vddot(a.data(), b.data(), n), want = ordered(a.data(), b.data(), n);
    const double lib = vddots(a.data(), 1, b.data(), 1, n);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << "case " << c;
      if (libraryInOrder) {
        EXPECT_TRUE(std::isnan(lib)) << "case " << c;
      }
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << "case " << c << ": " << got << " against " << want;
      if (libraryInOrder) {
        EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(lib)) << "case " << c << ": " << got << " against the library's " << lib;
      }
    }
  }
  EXPECT_EQ(std::bit_cast<uint64_t>(vddot(cases[0].first.data(), cases[0].second.data(), 1)), 0u);
  EXPECT_EQ(vddot(cases[2].first.data(), cases[2].second.data(), 3), 0.0);
  EXPECT_EQ(vddot(cases[3].first.data(), cases[3].second.data(), 4), 0.0);
}

// The threads of the process now.
int threadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The first call that loads the library, in a process of its own: the
// process's environment is left as it was (no setting made, a setting the
// process has kept), and the load leaves no worker pool behind (its
// workers would only spin, the calls run on the caller's thread), with or
// without a setting of the library's threads.
TEST(VecBlas, LibraryLoadLeavesNoWorkerPoolAndTheEnvironmentAsItWas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto firstLoad = [](const char* setting) {
    if (setting) ::setenv("OPENBLAS_NUM_THREADS", setting, 1);
    else ::unsetenv("OPENBLAS_NUM_THREADS");
    std::vector<double> x(64, 1.5), y(64, 2.0);
    const int before = threadCount();
    if (vddot(x.data(), y.data(), 64) != 192.0) std::_Exit(3);
    const char* after = std::getenv("OPENBLAS_NUM_THREADS");
    if (setting ? !after || std::strcmp(after, setting) != 0 : after != nullptr) std::_Exit(2);
    std::_Exit(threadCount() == before ? 0 : 1);
  };
  EXPECT_EXIT(firstLoad(nullptr), ::testing::ExitedWithCode(0), "") << "no setting";
  EXPECT_EXIT(firstLoad("3"), ::testing::ExitedWithCode(0), "") << "the user's setting";
}

TEST(VecBlas, IdamaxTakesFirstOfEqualMagnitudes) {
  const double x[3] = {1, -3, 3};
  EXPECT_EQ(vidamax(x, 3), 1);
  EXPECT_EQ(vdamax(x, 3), 3.0);
}

TEST(VecBlas, Nrm2) {
  const double a[2] = {3, 4};
  EXPECT_DOUBLE_EQ(vdnrm2(2, 1, a), 5.0);
  const double z[4] = {0, 0, 0, 0};
  EXPECT_EQ(vdnrm2(4, 1, z), 0.0);
  const double big[2] = {1e200, 1e200};
  EXPECT_NEAR(vdnrm2(2, 1, big) / 1e200, std::sqrt(2.0), 1e-15);
  const double tiny[2] = {3e-200, 4e-200};
  EXPECT_NEAR(vdnrm2(2, 1, tiny) / 1e-200, 5.0, 1e-14);
  // Strided: elements 0, 2, 4.
  const double s[5] = {2, 99, 3, 99, 6};
  EXPECT_DOUBLE_EQ(vdnrm2(3, 2, s), 7.0);
}

// The norm's scale is the largest magnitude: found inline for vectors of
// numbers, by the library whenever a NaN is present. The result must be the
// same bit for bit as the norm scaled by the library's choice, whatever the
// vector holds and however long it is.
TEST(VecBlas, Nrm2ShortVectorsScaleAsTheLibraryDoes) {
  FakeHost host;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto byLibrary = [](const std::vector<double>& x) {
    const int32_t n = (int32_t)x.size();
    const double amax = vdamax(x.data(), n);
    if (amax == 0.0) return 0.0;
    const double r = amax > 1.0 ? std::sqrt(amax) : amax;
    double sum = 0.0;
    for (double xi : x) {
      if (r + std::fabs(xi) == r) continue;
      const double t = xi / amax;
      if (1.0 + t != 1.0) sum += t * t;
    }
    return amax * std::sqrt(sum);
  };
  std::vector<double> ramp(32), longer(33), tiesLong(10007), infLong(4099), nanLong(5000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = (i % 2 ? -1.0 : 1.0) * (0.37 * (double)i + 1e-3);
  for (size_t i = 0; i < longer.size(); ++i) longer[i] = std::ldexp(1.0 + (double)i, (int)i - 16);
  // Long vectors: magnitudes tied at the top (signed, the first far in),
  // a negative infinity late, a NaN after the largest number.
  for (size_t i = 0; i < tiesLong.size(); ++i)
    tiesLong[i] = (i % 3 ? -1.0 : 1.0) * (i % 997 == 500 ? 12.5 : std::ldexp(1.0 + (double)(i % 61), -(int)(i % 40)));
  for (size_t i = 0; i < infLong.size(); ++i) infLong[i] = i == 4000 ? -kInf : 1e300 / (1.0 + (double)i);
  for (size_t i = 0; i < nanLong.size(); ++i) nanLong[i] = i == 4321 ? nan : i == 17 ? -9e9 : (double)i;
  const std::vector<std::vector<double>> cases{
      {1.0},
      {-0.0, 0.0, -0.0},
      {3.0, -4.0, 4.0, -3.0},                     // ties in magnitude
      {1e-310, -2e-310, 5e-324},                  // subnormal
      {1e300, -1e300, 1e-300},
      {2.0, kInf, -1.0},
      {-kInf, kInf},
      {1.0, nan, 5.0},
      {nan},
      {0.5, -0.25, nan, -7.0, kInf},
      ramp,
      longer,
      tiesLong,
      infLong,
      nanLong,
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const double got = vdnrm2((int32_t)cases[c].size(), 1, cases[c].data());
    const double want = byLibrary(cases[c]);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << "case " << c;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want)) << "case " << c << ": " << got << " against " << want;
    }
  }
  EXPECT_DOUBLE_EQ(vdnrm2(4, 1, cases[2].data()), std::sqrt(50.0));
}

TEST(VecBlas, ScaledAdditionCases) {
  FakeHost host;
  // Same array, a == 0: untouched even against infinities.
  double y[5] = {1, 2, 3, 4, 5}, x[5] = {kInf, 1, kInf, 1, 1};
  vdaxpyz(y, y, x, 5, 0.0);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[2], 3.0);
  // Different arrays, a == 0: z becomes a copy of y.
  double z[5] = {9, 9, 9, 9, 9};
  vdaxpyz(z, y, x, 5, 0.0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(z[i], y[i]);
  // Different arrays, a != 0; short and long same-array forms.
  double x2[5] = {1, 1, 1, 1, 1};
  vdaxpyz(z, y, x2, 5, 2.0);
  EXPECT_EQ(z[4], 7.0);
  EXPECT_EQ(y[4], 5.0);
  vdaxpyz(y, y, x2, 2, 10.0);
  EXPECT_EQ(y[0], 11.0);
  EXPECT_EQ(y[2], 3.0);
  vdaxpyz(y, y, x2, 5, 1.0);
  EXPECT_EQ(y[4], 6.0);
  double u[4] = {1, 2, 3, 4};
  vdaddz(u, u, x2, 4);
  EXPECT_EQ(u[3], 5.0);
  double v[4];
  vdaddz(v, u, x2, 4);
  EXPECT_EQ(v[0], 3.0);
  // Strided y += a x with n = 2 uses the stride for the second element.
  double ys[6] = {0, 0, 0, 0, 0, 0}, xs[6] = {1, 2, 3, 4, 5, 6};
  vdaxpys(ys, 3, xs, 2, 2, 2.0);
  EXPECT_EQ(ys[0], 2.0);
  EXPECT_EQ(ys[3], 6.0);
  vdaxpys(ys, 1, xs, 1, 3, 1.0);
  EXPECT_EQ(ys[2], 3.0);
  EXPECT_TRUE(host.raises.empty());
}

TEST(VecBlas, ScalAndRot) {
  double x[3] = {1, 2, 3}, y[3];
  vdscalz(x, y, 2.0, 3);
  EXPECT_EQ(y[2], 6.0);
  vdscal(x, x, 3, -1.0);
  EXPECT_EQ(x[1], -2.0);
  double a[2] = {1, 2}, b[2] = {3, 4};
  vdrot(a, 1, b, 1, 2, 0.0, 1.0);
  EXPECT_EQ(a[0], 3.0);
  EXPECT_EQ(a[1], 4.0);
  EXPECT_EQ(b[0], -1.0);
  EXPECT_EQ(b[1], -2.0);
}

TEST(VecBlas, FaultCodePrecedence) {
  struct Case {
    uint32_t flags, code;
  } cases[] = {
      {0x00, 0},
      {0x30, 0},  // underflow, precision: nothing
      {0x02, 0},  // denormal: nothing
      {0x01, kFaultInvalid},
      {0x04, kFaultDivZero},
      {0x05, kFaultDivZero},
      {0x08, kFaultOverflow},
      {0x09, kFaultOverflow},
      {0x0D, kFaultOverflow},
  };
  for (const Case& c : cases) EXPECT_EQ(blasFpFaultCode(c.flags), c.code) << c.flags;
}

TEST(VecBlas, GuardRaisesOverflowBeforeInvalidAndKeepsTrapsMasked) {
  FakeHost host;
  const uint32_t before = _mm_getcsr();
  ASSERT_EQ(before & kMaskBits, kMaskBits);
  // Products overflow to +inf and -inf, and their sum is invalid.
  const double x[4] = {1e300, 1e300, 0, 0}, y[4] = {1e300, -1e300, 0, 0};
  const double r = vddot(x, y, 4);
  EXPECT_TRUE(std::isnan(r));
  ASSERT_EQ(host.raises.size(), 1u);
  EXPECT_EQ(host.raises[0], kFaultOverflow);
  EXPECT_EQ(_mm_getcsr() & kMaskBits, kMaskBits);  // traps stay off

  host.raises.clear();
  const double n1[3] = {kInf, 1, 1}, n2[3] = {0, 1, 1};
  vddot(n1, n2, 3);  // inf * 0
  ASSERT_EQ(host.raises.size(), 1u);
  EXPECT_EQ(host.raises[0], kFaultInvalid);

  // A clean call raises nothing, whatever flags were set before it.
  host.raises.clear();
  const double ok[3] = {1, 2, 3};
  EXPECT_EQ(vddot(ok, ok, 3), 14.0);
  EXPECT_TRUE(host.raises.empty());
  _mm_setcsr(before);
}

TEST(VecBlas, InlineShortAdditionsRunNoGuard) {
  FakeHost host;
  double y[2] = {1e308, 1e308};
  const double x[2] = {1e308, 1e308};
  vdaxpy(y, x, 2, 1.0);  // overflows inline: no raise, traps masked
  EXPECT_TRUE(std::isinf(y[0]));
  EXPECT_TRUE(host.raises.empty());
  double y3[3] = {1e308, 1e308, 1e308};
  const double x3[3] = {1e308, 1e308, 1e308};
  vdaxpy(y3, x3, 3, 1.0);  // through BLAS: guarded
  ASSERT_EQ(host.raises.size(), 1u);
  EXPECT_EQ(host.raises[0], kFaultOverflow);
  EXPECT_EQ(_mm_getcsr() & kMaskBits, kMaskBits);
}

}  // namespace
