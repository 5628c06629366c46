#include "tarvelix/linalg/qrdecomp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test/support/fakehost.h"

namespace {

std::vector<double> randomMatrix(int n, int p, unsigned seed) {
  std::vector<double> X((size_t)n * p);
  for (auto& x : X) {
    seed = seed * 1103515245u + 12345u;
    x = ((seed >> 8) % 20001) / 10000.0 - 1.0;
  }
  return X;
}

// R from the factored X (upper triangle with rdiag on the diagonal).
double rAt(const std::vector<double>& X, const std::vector<double>& rdiag, int p, int i, int j) {
  if (i > j) return 0.0;
  return i == j ? rdiag[i] : X[i * p + j];
}

TEST(Qr, FullQIsOrthogonalAndReproducesX) {
  FakeHost host;
  const int n = 6, p = 4;
  const auto X0 = randomMatrix(n, p, 3);
  // Factor in an n x n array so that job 2 can form the full Q there.
  std::vector<double> X(n * n, 0.0), rdiag(p), work(n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) X[i * n + j] = X0[i * p + j];
  ASSERT_EQ(qr_decomp(n, p, 0, n, 0, nullptr, 1e-8, X.data(), nullptr, rdiag.data(), work.data()), 0);
  std::vector<double> R(p * p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) R[i * p + j] = i > j ? 0.0 : (i == j ? rdiag[i] : X[i * n + j]);
  ASSERT_EQ(qr_apply(2, n, p, 0, n, 0, X.data(), nullptr, work.data()), 0);
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      double s = 0;
      for (int i = 0; i < n; ++i) s += X[i * n + a] * X[i * n + b];
      EXPECT_NEAR(s, a == b, 1e-14);
    }
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0;
      for (int k = 0; k < p; ++k) s += X[i * n + k] * R[k * p + j];
      EXPECT_NEAR(s, X0[i * p + j], 1e-14);
    }
  // Too small a leading dimension for the Q asked for.
  std::vector<double> Y(n * p);
  EXPECT_EQ(qr_apply(2, n, p, 0, p, 0, Y.data(), nullptr, work.data()), -1);
  EXPECT_EQ(qr_apply(1, n, p, 0, p - 1, 0, Y.data(), nullptr, work.data()), -1);
  for (int job : {0, 7}) EXPECT_EQ(qr_apply(job, n, p, 1, p, 1, Y.data(), Y.data(), work.data()), 0);
}

TEST(Qr, ThinQAndVectorJobs) {
  FakeHost host;
  const int n = 5, p = 3;
  const auto X0 = randomMatrix(n, p, 9);
  auto X = X0;
  std::vector<double> rdiag(p), work(n);
  ASSERT_EQ(qr_decomp(n, p, 0, p, 0, nullptr, 1e-8, X.data(), nullptr, rdiag.data(), work.data()), 0);
  const auto F = X;
  // Q'b (job 5), then Q times it with the tail zeroed (job 6): the projection
  // of b on the columns of X, equal to Q1 Q1' b from the thin Q of job 1.
  std::vector<double> b{1, 2, -1, 0.5, 3}, b2(2 * n);
  for (int i = 0; i < n; ++i) b2[i] = b[i], b2[n + i] = 2 * b[i];
  EXPECT_EQ(qr_apply(5, n, p, 2, p, n, X.data(), b2.data(), work.data()), 0);
  EXPECT_EQ(qr_apply(6, n, p, 2, p, n, X.data(), b2.data(), work.data()), 0);
  ASSERT_EQ(qr_apply(1, n, p, 0, p, 0, X.data(), nullptr, work.data()), 0);
  for (int i = 0; i < n; ++i) {
    double s = 0;
    for (int k = 0; k < p; ++k) {
      double qb = 0;
      for (int r = 0; r < n; ++r) qb += X[r * p + k] * b[r];
      s += X[i * p + k] * qb;
    }
    EXPECT_NEAR(b2[i], s, 1e-14);
    EXPECT_NEAR(b2[n + i], 2 * s, 1e-14);
  }
  // Jobs 3 and 4 on a block with row stride 2 do the same per column.
  std::vector<double> B(n * 2);
  for (int i = 0; i < n; ++i) B[i * 2] = b[i], B[i * 2 + 1] = -b[i];
  auto G = F;
  EXPECT_EQ(qr_apply(3, n, p, 2, p, 2, G.data(), B.data(), work.data()), 0);
  EXPECT_EQ(qr_apply(4, n, p, 2, p, 2, G.data(), B.data(), work.data()), 0);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(B[i * 2], b2[i], 1e-14);
    EXPECT_NEAR(B[i * 2 + 1], -b2[i], 1e-14);
  }
  // qr_decomp with B gives the same Q'B as job 3.
  auto H = X0;
  std::vector<double> BB(n);
  for (int i = 0; i < n; ++i) BB[i] = b[i];
  qr_decomp(n, p, 1, p, 1, nullptr, 1e-8, H.data(), BB.data(), rdiag.data(), work.data());
  std::vector<double> B3 = b;
  auto K = F;
  qr_apply(3, n, p, 1, p, 1, K.data(), B3.data(), work.data());
  for (int i = 0; i < n; ++i) EXPECT_NEAR(BB[i], B3[i], 1e-15);
}

TEST(Qr, DependentColumns) {
  FakeHost host;
  // Column 2 equals column 0; column 1 is zero.
  const int n = 4, p = 3;
  std::vector<double> X{1, 0, 1, 2, 0, 2, -1, 0, -1, 3, 0, 3};
  std::vector<double> rdiag(p), work(n);
  EXPECT_EQ(qr_decomp(n, p, 0, p, 0, nullptr, 1e-8, X.data(), nullptr, rdiag.data(), work.data()), 2);
  EXPECT_EQ(rdiag[1], 0.0);
  EXPECT_EQ(rdiag[2], 0.0);
  EXPECT_EQ(X[1 * p + 1], 0.0);
  EXPECT_EQ(X[2 * p + 2], 0.0);
  EXPECT_NEAR(std::fabs(rdiag[0]), std::sqrt(15.0), 1e-14);
  // Their transformations count as skipped and act as the identity.
  std::vector<double> y{1, 1, 1, 1};
  EXPECT_EQ(qr_apply(5, n, p, 1, p, n, X.data(), y.data(), work.data()), 2);

  // With a pivot vector: the later of the two equal columns leads, the
  // copy found dependent at step 1 is moved behind the zero column.
  std::vector<double> Z{1, 0, 1, 2, 0, 2, -1, 0, -1, 3, 0, 3};
  std::vector<int32_t> jpvt{0, 0, 0};
  std::vector<double> rd(p), wk(p);
  EXPECT_EQ(qr_decomp(n, p, 0, p, 0, jpvt.data(), 1e-8, Z.data(), nullptr, rd.data(), wk.data()), 2);
  EXPECT_EQ(jpvt, (std::vector<int32_t>{2, 1, 0}));
  EXPECT_NEAR(std::fabs(rd[0]), std::sqrt(15.0), 1e-14);
  EXPECT_EQ(rd[1], 0.0);
  EXPECT_EQ(rd[2], 0.0);
}

TEST(Qr, PivotingByNormAndConstraintCodes) {
  FakeHost host;
  const int n = 4, p = 3;
  // Column norms 1, 3, 3: equal norms pick the later column.
  std::vector<double> X{1, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0};
  std::vector<int32_t> jpvt{0, 0, 0};
  std::vector<double> rdiag(p), work(p);
  ASSERT_EQ(qr_decomp(n, p, 0, p, 0, jpvt.data(), 1e-8, X.data(), nullptr, rdiag.data(), work.data()), 0);
  EXPECT_EQ(jpvt, (std::vector<int32_t>{2, 1, 0}));
  EXPECT_NEAR(std::fabs(rdiag[0]), 3.0, 1e-15);
  EXPECT_NEAR(std::fabs(rdiag[2]), 1.0, 1e-15);

  // Codes: column 2 must come first, column 0 last; column 1 is free.
  std::vector<double> Y{1, 0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0};
  std::vector<int32_t> codes{-3, 0, 1};
  ASSERT_EQ(qr_decomp(n, p, 0, p, 0, codes.data(), 1e-8, Y.data(), nullptr, rdiag.data(), work.data()), 0);
  EXPECT_EQ(codes, (std::vector<int32_t>{2, 1, 0}));

  // Codes {1, 3} for two initial columns: no column with code 2.
  std::vector<int32_t> bad{1, 3, 0};
  std::vector<double> Z = X;
  EXPECT_EQ(qr_decomp(n, p, 0, p, 0, bad.data(), 1e-8, Z.data(), nullptr, rdiag.data(), work.data()), -2);
}

TEST(Qr, RandomPivotedFactorReproducesPermutedX) {
  FakeHost host;
  const int n = 30, p = 20;
  const auto X0 = randomMatrix(n, p, 21);
  auto X = X0;
  std::vector<int32_t> jpvt(p, 0);
  std::vector<double> rdiag(p), work(n);
  ASSERT_EQ(qr_decomp(n, p, 0, p, 0, jpvt.data(), 1e-8, X.data(), nullptr, rdiag.data(), work.data()), 0);
  for (int l = 1; l < p; ++l) EXPECT_GE(std::fabs(rdiag[l - 1]) * (1 + 1e-12), std::fabs(rdiag[l]));
  std::vector<double> R(p * p);
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < p; ++j) R[i * p + j] = rAt(X, rdiag, p, i, j);
  ASSERT_EQ(qr_apply(1, n, p, 0, p, 0, X.data(), nullptr, work.data()), 0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < p; ++j) {
      double s = 0;
      for (int k = 0; k < p; ++k) s += X[i * p + k] * R[k * p + j];
      EXPECT_NEAR(s, X0[i * p + jpvt[j]], 1e-13);
    }
}

}  // namespace
