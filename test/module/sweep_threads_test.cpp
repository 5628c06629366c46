// The banded sweep on the stand-in host's thread pool equals the
// single-thread sweep.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "minihost/minihost.h"
#include "tarvelix/frame/modentry.h"
#include "tarvelix/optim/sweep.h"

namespace {

// Packed lower triangle, row by row: for n = 3 it has 6 elements with the diagonal at 0, 2 and 5.
// Each row's n - 1 other elements are at most 1 in size, so a diagonal of n makes the matrix
// positive definite.
std::vector<double> randomSpd(int n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> U(-1, 1);
  std::vector<double> A((size_t)n * (n + 1) / 2);
  for (double& x : A) x = U(g);
  for (int i = 0; i < n; ++i) A[(size_t)i * (i + 1) / 2 + i] = n;  // diagonally dominant
  return A;
}

}  // namespace

TEST(SweepThreaded, FourThreadsEqualSingleThreadAtOrder1000) {
  static char arg[] = "t";
  modentry_sethost(minihost::context(), arg);
  const int n = 1000;
  // Both runs need equal input, since the sweep works in place.
  std::vector<double> a = randomSpd(n, 42), b = a;
  std::string sa(n, '0'), sb(n, '0');
  std::vector<double> work(2 * n), scale(n);
  const int ca = sweep_driver(a.data(), 0, n - 1, n, sa.data(), nullptr, work.data(), 1e-10, nullptr, "", nullptr, 0);
  const int cb = sweep_driver(b.data(), 0, n - 1, n, sb.data(), nullptr, work.data(), 1e-10, nullptr, "", nullptr, 4);
  EXPECT_EQ(ca, n);
  EXPECT_EQ(cb, n);
  EXPECT_EQ(sa, sb);
  double worst = 0;
  // The tiny addend keeps the division defined where an element is zero.
  for (size_t e = 0; e < a.size(); ++e) worst = std::max(worst, std::fabs(a[e] - b[e]) / (std::fabs(a[e]) + 1e-300));
  EXPECT_LT(worst, 1e-12);
  modentry_sethost(nullptr, nullptr);
}

TEST(SweepThreaded, OwnContextAndInvalidPivot) {
  static char arg[] = "t";
  modentry_sethost(minihost::context(), arg);
  const int n = 300;
  std::vector<double> a = randomSpd(n, 7), b = a;
  std::string sa(n, '0'), sb(n, '0');
  std::vector<double> work(2 * n);
  SweepThreads ctx{};
  ASSERT_EQ(sweep_setup(3, n, 0, 0, &ctx), 0);
  ASSERT_EQ(ctx.single, 0);
  // Pivot 5 comes twice, so sweeping an already swept pivot is compared too; 299 is the last valid
  // index.
  for (int k : {5, 100, 299, 5}) {
    sweep(a.data(), k, sa.data(), 1e-12, &ctx);
    sweep_pivot(b.data(), k, n, sb.data(), work.data(), 1e-12);
  }
  // b gets no matching call, so the comparisons below also show that this one left a and sa
  // unchanged.
  sweep(a.data(), n, sa.data(), 1e-12, &ctx);  // reported, skipped
  sweep_free(&ctx);
  EXPECT_EQ(sa, sb);
  // The bound is absolute near zero and relative for large elements: 1e-12 at 0, 3.01e-10 at 300.
  for (size_t e = 0; e < a.size(); ++e) ASSERT_NEAR(a[e], b[e], 1e-12 * (std::fabs(b[e]) + 1));
  modentry_sethost(nullptr, nullptr);
}
