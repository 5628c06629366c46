#include "tarvelix/linalg/svd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "test/support/fakehost.h"

namespace {

struct Svd {
  int32_t rc;
  std::vector<double> U, V, w;
};

Svd run(int m, int n, std::vector<double> A) {
  Svd r;
  r.V.assign((size_t)n * n, 0.0);
  r.w.assign(n, 0.0);
  std::vector<double> work(n);
  r.rc = svd_driver(m, n, A.data(), r.V.data(), r.w.data(), work.data());
  r.U = A;
  return r;
}

// A = U diag(w) V' and the columns of U and V orthonormal.
void checkSvd(int m, int n, const std::vector<double>& A, const Svd& s, double tol) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double t = 0;
      for (int k = 0; k < n; ++k) t += s.U[i * n + k] * s.w[k] * s.V[j * n + k];
      EXPECT_NEAR(t, A[i * n + j], tol) << i << "," << j;
    }
  for (int a = 0; a < n; ++a)
    for (int b = 0; b <= a; ++b) {
      double uu = 0, vv = 0;
      for (int i = 0; i < m; ++i) uu += s.U[i * n + a] * s.U[i * n + b];
      for (int i = 0; i < n; ++i) vv += s.V[i * n + a] * s.V[i * n + b];
      // U has min(m, n) columns; the rest belong to zero values.
      if (a < std::min(m, n) && s.w[a] > 1e-12) {
        EXPECT_NEAR(uu, a == b, tol);
      }
      EXPECT_NEAR(vv, a == b, tol);
    }
  for (int k = 1; k < n; ++k) EXPECT_GE(s.w[k - 1], s.w[k]);
}

TEST(Svd, ZeroMatrixGivesIdentities) {
  FakeHost host;
  auto s = run(3, 3, std::vector<double>(9, 0.0));
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.w, (std::vector<double>{0, 0, 0}));
  const std::vector<double> I{1, 0, 0, 0, 1, 0, 0, 0, 1};
  EXPECT_EQ(s.U, I);
  EXPECT_EQ(s.V, I);
}

TEST(Svd, EmptyMatrixTouchesNothing) {
  double a = 5, v = 6, w = 7, work = 8;
  EXPECT_EQ(svd_driver(0, 0, &a, &v, &w, &work), 0);
  EXPECT_EQ(a, 5.0);
  EXPECT_EQ(w, 7.0);
}

TEST(Svd, DiagonalCases) {
  FakeHost host;
  {
    // Values (1, 1, 2) come out as (2, 1, 1): the third pair first, the first last.
    auto s = run(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 2});
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.w, (std::vector<double>{2, 1, 1}));
    EXPECT_EQ(s.U, (std::vector<double>{0, 0, 1, 0, 1, 0, 1, 0, 0}));
    EXPECT_EQ(s.V, s.U);
  }
  {
    // A negative entry: U's column is scanned first, so U holds +1, V -1.
    auto s = run(2, 2, {3, 0, 0, -5});
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.w, (std::vector<double>{5, 3}));
    EXPECT_EQ(s.U[1 * 2 + 0], 1.0);
    EXPECT_EQ(s.V[1 * 2 + 0], -1.0);
    EXPECT_EQ(s.U[0 * 2 + 1], 1.0);
    EXPECT_EQ(s.V[0 * 2 + 1], 1.0);
  }
}

TEST(Svd, SignRuleOnNearZeroSums) {
  FakeHost host;
  // [[1, -1], [-1, 1]]: value 2 with vectors (h, -h), whose entries sum to zero.
  auto s = run(2, 2, {1, -1, -1, 1});
  ASSERT_EQ(s.rc, 0);
  EXPECT_NEAR(s.w[0], 2.0, 1e-15);
  EXPECT_NEAR(s.w[1], 0.0, 1e-15);
  // Column 0 of U and V sums to zero: its first dominant entry is made positive.
  EXPECT_GT(s.U[0], 0.0);
  checkSvd(2, 2, {1, -1, -1, 1}, s, 1e-14);
}

TEST(Svd, RandomMatricesReconstruct) {
  FakeHost host;
  unsigned seed = 12345;
  auto rnd = [&] {
    seed = seed * 1103515245u + 12345u;
    return ((seed >> 8) % 20001) / 10000.0 - 1.0;
  };
  for (auto [m, n] : {std::pair{5, 5}, std::pair{7, 4}, std::pair{12, 12}, std::pair{3, 5}}) {
    std::vector<double> A(m * n);
    for (auto& a : A) a = rnd();
    auto s = run(m, n, A);
    ASSERT_EQ(s.rc, 0);
    checkSvd(m, n, A, s, 1e-13);
  }
}

TEST(Svd, VFormedInPlaceOfA) {
  FakeHost host;
  const std::vector<double> A{2, 1, 0, 1, 3, 1, 0, 1, 4};
  auto ref = run(3, 3, A);
  std::vector<double> X = A, w(3), work(3);
  ASSERT_EQ(svd_driver(3, 3, X.data(), X.data(), w.data(), work.data()), 0);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(w[k], ref.w[k], 1e-14);
  // The sign rule looks at V alone here, so compare columns up to sign.
  for (int k = 0; k < 3; ++k) {
    double d = 0;
    for (int i = 0; i < 3; ++i) d += X[i * 3 + k] * ref.V[i * 3 + k];
    EXPECT_NEAR(std::fabs(d), 1.0, 1e-13);
  }
}

TEST(Svd, NoVectorsWanted) {
  FakeHost host;
  std::vector<double> A{4, 0, 3, 0}, w(2), work(2);
  ASSERT_EQ(svd_driver(2, 2, A.data(), nullptr, w.data(), work.data()), 0);
  EXPECT_NEAR(w[0], 5.0, 1e-15);
  EXPECT_NEAR(w[1], 0.0, 1e-15);
}

TEST(Svd, NonConvergenceReportsTheValue) {
  FakeHost host;
  // A NaN never passes a convergence test: the value in the last place fails.
  std::vector<double> A{1, 2, NAN, 4}, V(4), w(2), work(2);
  EXPECT_EQ(svd_driver(2, 2, A.data(), V.data(), w.data(), work.data()), -2);
}

TEST(Svd, BlockOfRightHandSidesReceivesUtB) {
  FakeHost host;
  const int m = 4, n = 3, ip = 2;
  const std::vector<double> A0{1, 2, 0, 0, 1, 3, 2, 0, 1, 1, 1, 1};
  const std::vector<double> B0{1, 0, 0, 1, 2, -1, 3, 3};
  std::vector<double> A = A0, B = B0, V(n * n), w(n), e(n);
  const double norm = svd_bidiag(1, m, n, ip, n, ip, n, A.data(), B.data(), V.data(), w.data(), e.data());
  ASSERT_EQ(svd_qr_iterate(1, m, n, ip, n, ip, n, A.data(), B.data(), V.data(), w.data(), e.data(), norm), 0);
  // The first n rows of B are U'B0 (U the m x n left factor).
  for (int k = 0; k < n; ++k)
    for (int c = 0; c < ip; ++c) {
      double t = 0;
      for (int i = 0; i < m; ++i) t += A[i * n + k] * B0[i * ip + c];
      EXPECT_NEAR(B[k * ip + c], t, 1e-13);
    }
}

}  // namespace
