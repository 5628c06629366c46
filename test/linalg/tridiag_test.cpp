#include "tarvelix/linalg/tridiag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Tridiagonal record from a diagonal and the off-diagonal elements e[1..n-1].
std::vector<double> record(const std::vector<double>& d, const std::vector<double>& off) {
  const int n = (int)d.size();
  std::vector<double> T(3 * n, 0.0);
  for (int i = 0; i < n; ++i) T[i] = d[i];
  for (int i = 1; i < n; ++i) {
    T[n + i] = off[i - 1];
    T[2 * n + i] = off[i - 1] * off[i - 1];
  }
  return T;
}

struct QlCase {
  std::vector<double> d, off, w;
  std::vector<int32_t> ind;
};

TEST(TridiagQl, SmallCases) {
  const QlCase cases[] = {
      {{7}, {}, {7}, {1}},
      {{1, 3, 2}, {0, 0}, {3, 2, 1}, {2, 3, 1}},
      {{2, 2}, {1}, {3, 1}, {1, 1}},
      // Two blocks with equal eigenvalues keep their order of discovery.
      {{2, 2, 0, 5, 5}, {1, 0, 0, 0}, {5, 5, 3, 1, 0}, {3, 4, 1, 1, 2}},
  };
  for (const QlCase& c : cases) {
    const int n = (int)c.d.size();
    auto T = record(c.d, c.off);
    std::vector<double> w(n), work(n);
    std::vector<int32_t> ind(n);
    EXPECT_EQ(tridiag_ql(n, T.data(), w.data(), ind.data(), work.data()), 0);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(w[i], c.w[i], 1e-14) << i;
    EXPECT_EQ(ind, c.ind);
    EXPECT_EQ(T[2 * n], 2.0);
  }
}

TEST(TridiagQl, DiagonalMarksBoundaries) {
  auto T = record({1, 3, 2}, {0, 0});
  T[7] = T[8] = 5;  // stale squares: the routine must mark the boundaries itself
  std::vector<double> w(3), work(3);
  std::vector<int32_t> ind(3);
  ASSERT_EQ(tridiag_ql(3, T.data(), w.data(), ind.data(), work.data()), 0);
  EXPECT_EQ(T[7], 0.0);
  EXPECT_EQ(T[8], 0.0);
}

TEST(TridiagQl, PresetMarkerSplitsTheMatrix) {
  // Without the marker the eigenvalues of [[2,1],[1,2]] are 3 and 1; a zero
  // marker at T[2n+1] splits it into two 1 x 1 blocks with values 2 and 2.
  auto T = record({2, 2}, {1});
  T[4 + 1] = 0.0;
  std::vector<double> w(2), work(2);
  std::vector<int32_t> ind(2);
  ASSERT_EQ(tridiag_ql(2, T.data(), w.data(), ind.data(), work.data()), 0);
  EXPECT_EQ(w[0], 2.0);
  EXPECT_EQ(w[1], 2.0);
  EXPECT_EQ(ind, (std::vector<int32_t>{1, 2}));
}

TEST(TridiagQl, LaplacianEigenvalues) {
  // The second-difference matrix of order n has eigenvalues 2 - 2 cos(k pi / (n+1)).
  const int n = 40;
  auto T = record(std::vector<double>(n, 2.0), std::vector<double>(n - 1, -1.0));
  std::vector<double> w(n), work(n);
  std::vector<int32_t> ind(n);
  ASSERT_EQ(tridiag_ql(n, T.data(), w.data(), ind.data(), work.data()), 0);
  for (int k = 1; k <= n; ++k) {
    const double ref = 2.0 - 2.0 * std::cos((n + 1 - k) * M_PI / (n + 1));
    EXPECT_NEAR(w[k - 1], ref, 1e-13);
    EXPECT_EQ(ind[k - 1], 1);
  }
}

TEST(TridiagQl, NonFiniteInputFailsInsteadOfLooping) {
  auto T = record({NAN, 1, 2}, {1, 1});
  std::vector<double> w(3), work(3);
  std::vector<int32_t> ind(3);
  EXPECT_LT(tridiag_ql(3, T.data(), w.data(), ind.data(), work.data()), 0);
}

}  // namespace
