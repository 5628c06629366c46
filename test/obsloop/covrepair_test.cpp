// The Cholesky factor of a covariance read from a data set, repaired when
// the matrix is not positive semi-definite.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/obsloop/readers.h"
#include "tarvelix/linalg/packed.h"
#include "test/support/fakehost.h"

namespace {

// L L' of a packed lower-triangular factor, packed.
std::vector<double> product(const std::vector<double>& L, int n) {
  std::vector<double> A((size_t)n * (n + 1) / 2, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k <= j; ++k) s += L[(size_t)packed_index(i, k)] * L[(size_t)packed_index(j, k)];
      A[(size_t)packed_index(i, j)] = s;
    }
  return A;
}

int repairs(const FakeHost& host) {
  int n = 0;
  for (const auto& m : host.messages) n += m.domain == 235 && m.number == 796;
  return n;
}

TEST(CovFactor, PositiveDefiniteMatrixIsFactoredAsItIs) {
  FakeHost host;
  const std::vector<std::vector<double>> cases = {{4}, {4, 1, 3}, {4, 1, 3, 0.5, -1, 2}};
  for (const auto& A : cases) {
    const int n = A.size() == 1 ? 1 : A.size() == 3 ? 2 : 3;
    std::vector<double> L = A;
    EXPECT_EQ(modcov_cholrepair(L.data(), n, 1e-12), 0);
    const std::vector<double> back = product(L, n);
    for (size_t i = 0; i < A.size(); ++i) EXPECT_NEAR(back[i], A[i], 1e-13) << i;
  }
  EXPECT_EQ(repairs(host), 0);
}

TEST(CovFactor, IndefiniteMatrixIsRepairedOnceBeforeFactoring) {
  FakeHost host;
  // Variances 4 and 1 with covariance 3: correlation 1.5. The repaired
  // matrix keeps the variances with correlation 1; an unexamined factor
  // would keep the first row's 3 and lose the second variance.
  std::vector<double> L{4, 3, 1};
  EXPECT_EQ(modcov_cholrepair(L.data(), 2, 1e-12), 1);
  const std::vector<double> back = product(L, 2);
  EXPECT_NEAR(back[0], 4, 1e-12);
  EXPECT_NEAR(back[1], 2, 1e-12);
  EXPECT_NEAR(back[2], 1, 1e-12);
  EXPECT_EQ(repairs(host), 1);

  // Three parameters, one pair impossible: the factor is of a positive
  // semi-definite matrix with the same variances.
  std::vector<double> A{1, 0.9, 1, -0.9, 0.9, 1};
  std::vector<double> F = A;
  EXPECT_EQ(modcov_cholrepair(F.data(), 3, 1e-12), 1);
  const std::vector<double> R = product(F, 3);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(R[(size_t)packed_index(i, i)], 1, 1e-10) << i;
  for (double v : F) EXPECT_TRUE(std::isfinite(v));
  EXPECT_EQ(repairs(host), 2);
}

TEST(CovFactor, SemiDefiniteMatrixNeedsNoRepair) {
  FakeHost host;
  // Two perfectly correlated parameters: a zero pivot, not a negative one.
  std::vector<double> L{1, 1, 1};
  EXPECT_EQ(modcov_cholrepair(L.data(), 2, 1e-12), 0);
  EXPECT_EQ(L[2], 0);
  EXPECT_EQ(repairs(host), 0);
}

}  // namespace
