/*
 * Compares the row kernels with plain scalar loops run on copies of the same data, requiring equal
 * results rather than close ones. Lengths are varied so that full vector blocks and leftover
 * elements both occur. Separate tests cover the sign of zero and an in-place transpose inside a
 * wider array.
 */
#include "tarvelix/linalg/rowkern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

std::vector<double> values(int n, unsigned seed) {
  std::vector<double> v(n);
  for (auto& x : v) {
    seed = seed * 1103515245u + 12345u;
    // Values run from -12 to about 13.7; dividing by 7777 gives fractions that are mostly inexact,
    // so a difference in rounding can show.
    x = ((seed >> 8) % 200001) / 7777.0 - 12.0;
  }
  return v;
}

// Every length through the vector blocks and the tails: the kernels must give
// the bits of the plain loop (product and sum rounded separately).
TEST(RowKernels, MatchThePlainLoopBitForBit) {
  for (int n = 0; n <= 75; ++n) {
    const auto x = values(n, 1 + n), y0 = values(n, 100 + n);
    const double a = -1.7320508075688772;

    auto y = y0, ref = y0;
    rowAxpy(y.data(), x.data(), a, n);
    // A fused multiply-add would round once instead of twice and could differ in the last bit.
    for (int j = 0; j < n; ++j) ref[j] = ref[j] + a * x[j];
    // Vector equality treats -0 and +0 as equal; SignedZerosSurvive checks the sign.
    EXPECT_EQ(y, ref) << n;

    const int nk = 5;
    std::vector<std::vector<double>> xs;
    std::vector<const double*> ptr;
    const double as[nk] = {0.5, -3.25, 1e-3, 7.0, -0.125};
    for (int t = 0; t < nk; ++t) xs.push_back(values(n, 1000 + 17 * t + n));
    for (int t = 0; t < nk; ++t) ptr.push_back(xs[t].data());
    y = y0;
    ref = y0;
    rowAxpyMany(y.data(), ptr.data(), as, nk, n);
    for (int j = 0; j < n; ++j)
      for (int t = 0; t < nk; ++t) ref[j] = ref[j] + as[t] * xs[t][j];
    EXPECT_EQ(y, ref) << n;

    auto u = x, v = y0, ru = x, rv = y0;
    const double c = 0.6, s = -0.8;
    rowRot(u.data(), v.data(), n, c, s);
    for (int j = 0; j < n; ++j) {
      // Both inputs are saved first, as ru[j] is overwritten before rv[j] needs it. For (1, 2) the
      // rotation gives (-1, 2).
      const double xi = ru[j], yi = rv[j];
      ru[j] = c * xi + s * yi;
      rv[j] = c * yi - s * xi;
    }
    EXPECT_EQ(u, ru) << n;
    EXPECT_EQ(v, rv) << n;
  }
}

// Several rows at once, with the row-block remainders and column tails of
// every vector width: each row must get the bits of its own plain loop.
TEST(RowKernels, ManyRowsMatchThePlainLoopBitForBit) {
  const int nk = 7;
  std::vector<std::vector<double>> xs;
  std::vector<const double*> ptr;
  for (int t = 0; t < nk; ++t) xs.push_back(values(75, 500 + 31 * t));
  for (int t = 0; t < nk; ++t) ptr.push_back(xs[t].data());
  for (int nr : {1, 3, 4, 5, 8, 9}) {
    // Coefficients are stored by target row: row r uses the nk values from as[r * nk].
    const auto as = values(nr * nk, 900 + nr);
    for (int n : {0, 1, 7, 8, 15, 16, 17, 31, 33, 40, 75}) {
      std::vector<std::vector<double>> y, ref;
      std::vector<double*> yp;
      for (int r = 0; r < nr; ++r) y.push_back(values(n, 300 + 11 * r + n));
      ref = y;
      for (auto& row : y) yp.push_back(row.data());
      rowsAxpyMany(yp.data(), nr, ptr.data(), as.data(), nk, n);
      for (int r = 0; r < nr; ++r) {
        for (int j = 0; j < n; ++j)
          for (int t = 0; t < nk; ++t) ref[r][j] = ref[r][j] + as[r * nk + t] * xs[t][j];
        EXPECT_EQ(y[r], ref[r]) << "rows " << nr << " row " << r << " length " << n;
      }
    }
  }
}

TEST(RowKernels, SignedZerosSurvive) {
  // -0 + (+0 * 5) is +0 in the plain loop as well; a skipped update keeps -0.
  std::vector<double> y{-0.0, -0.0, -0.0, -0.0, -0.0};
  const std::vector<double> x{0, 0, 0, 0, 0};
  // With zero terms neither pointer array is read, so null is accepted here.
  rowAxpyMany(y.data(), nullptr, nullptr, 0, 5);
  for (double v : y) EXPECT_TRUE(std::signbit(v));
  rowAxpy(y.data(), x.data(), 5.0, 5);
  for (double v : y) EXPECT_FALSE(std::signbit(v));
}

TEST(RowKernels, TransposeSquareWithStride) {
  const int n = 37, ld = 40;
  // Columns 37..39 of each row are padding filled with -1, which the transpose must leave alone.
  std::vector<double> A(n * ld, -1.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) A[i * ld + j] = i * 100 + j;
  transposeSquare(A.data(), n, ld);
  for (int i = 0; i < n; ++i) {
    // Each cell held a distinct value, so 205 at (2, 5) must now be at (5, 2).
    for (int j = 0; j < n; ++j) EXPECT_EQ(A[i * ld + j], j * 100 + i);
    for (int j = n; j < ld; ++j) EXPECT_EQ(A[i * ld + j], -1.0);
  }
}

}  // namespace
