/*
 * Checks kernels for symmetric matrices stored as the lower triangle row by row, where row i
 * starts at i(i+1)/2. Small cases are compared with values worked out by hand, larger ones with
 * plain loops over the full matrix that unpack() expands from randomPacked() data. Several output
 * arrays start with a nonzero filler, so a kernel that adds to old contents instead of overwriting
 * them gives a mismatch.
 */
#include "tarvelix/linalg/packed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "host/missing.h"
#include "test/support/fakehost.h"

namespace {

// Full symmetric matrix from packed storage.
std::vector<double> unpack(const double* A, int n) {
  std::vector<double> F((size_t)n * n);
  // The whole square can be filled because packed_index takes its indices in either order: (0, 1)
  // and (1, 0) both read A[1].
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) F[i * n + j] = A[packed_index(i, j)];
  return F;
}

std::vector<double> randomPacked(int n, unsigned seed) {
  std::vector<double> A((size_t)n * (n + 1) / 2);
  for (auto& a : A) {
    seed = seed * 1103515245u + 12345u;
    // The low 8 bits are dropped because they repeat quickly in this kind of generator. The
    // remainder 0..2000 maps to -1..1 in steps of 0.001; nothing makes the matrix positive
    // definite.
    a = ((seed >> 8) % 2001) / 1000.0 - 1.0;
  }
  return A;
}

TEST(Packed, Index) {
  EXPECT_EQ(packed_index(2, 1), 4);
  EXPECT_EQ(packed_index(1, 2), 4);
  EXPECT_EQ(packed_index(0, 0), 0);
  // Row 3 starts at 3 * 4 / 2 = 6, so its diagonal is at 6 + 3 = 9.
  EXPECT_EQ(packed_index(3, 3), 9);
  // Beyond order 46341 the 32-bit form wraps; the index must stay exact.
  EXPECT_EQ(packed_index(46341, 0), 1073767311LL);
  // Here even the halved product 100000 * 100001 / 2 is too large for 32 bits.
  EXPECT_EQ(packed_index(100000, 99999), 5000050000LL + 99999LL);
  EXPECT_GT(packed_index(70000, 70000), 0);
}

TEST(Packed, QuadForm) {
  const double A[3] = {2, 1, 3};
  const double x[2] = {1, 1};
  double out = 0;
  // A is [[2, 1], [1, 3]], so x'Ax = 2 + 2 * 1 + 3 = 7, the off-diagonal entry counting twice. A
  // single vector needs no work array.
  quad_form_packed(A, 2, x, 1, &out, nullptr, 0);
  EXPECT_EQ(out, 7.0);
  out = 1;
  // A last argument of 1 accumulates into out: 1 + 7 = 8.
  quad_form_packed(A, 2, x, 1, &out, nullptr, 1);
  EXPECT_EQ(out, 8.0);
  out = 5;
  quad_form_packed(A, 2, x, 0, &out, nullptr, 0);  // k <= 0: nothing
  EXPECT_EQ(out, 5.0);

  // k > 1: X'AX for three random vectors of order 4.
  const int n = 4, k = 3;
  auto S = randomPacked(n, 7);
  auto F = unpack(S.data(), n);
  // Vector c occupies the n consecutive entries from X[c * n].
  std::vector<double> X{1, 2, 0, -1, 0.5, 1, 1, 2, -1, 0, 3, 1};
  std::vector<double> out3(6, 1.0), work(n);
  quad_form_packed(S.data(), n, X.data(), k, out3.data(), work.data(), 0);
  for (int c = 0; c < k; ++c)
    for (int d = 0; d <= c; ++d) {
      double s = 0;
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) s += X[c * n + i] * F[i * n + j] * X[d * n + j];
      EXPECT_NEAR(out3[packed_index(c, d)], s, 1e-12);
    }
}

TEST(Packed, CholeskyRows) {
  double L[3] = {4, 2, 5};
  // The return value is the pivot before its root is taken: 4 here, while L[0] becomes 2. Rows
  // must be factored in ascending order, as row 1 divides by L[0]: 2 / 2 = 1, then pivot 5 - 1 * 1
  // = 4.
  EXPECT_EQ(chol_row_packed(0, L, 1e-12), 4.0);
  EXPECT_EQ(chol_row_packed(1, L, 1e-12), 4.0);
  EXPECT_EQ(L[0], 2.0);
  EXPECT_EQ(L[1], 1.0);
  EXPECT_EQ(L[2], 2.0);

  double D[3] = {4, 2, 1};
  chol_row_packed(0, D, 1e-12);
  // The pivot 1 - 1 * 1 = 0 marks row 1 as dependent on row 0.
  EXPECT_EQ(chol_row_packed(1, D, 1e-12), 0.0);
  EXPECT_EQ(D[2], 0.0);

  double U[3] = {4, 2, 5};
  EXPECT_EQ(chol_row_packed(-1, U, 1e-12), 0.0);
  EXPECT_EQ(U[0], 4.0);

  // A dependent row (zero diagonal) contributes 0 to later rows, not a division by zero.
  double M[6] = {1, 1, 1, 2, 3, 9};  // row 1 equals row 0
  chol_row_packed(0, M, 1e-12);
  chol_row_packed(1, M, 1e-12);
  EXPECT_EQ(M[2], 0.0);
  // Row 2 gets 2 / 1 = 2, then 0 in the dependent column, which leaves the pivot 9 - 2 * 2 - 0 =
  // 5.
  const double p = chol_row_packed(2, M, 1e-12);
  EXPECT_EQ(M[3], 2.0);
  EXPECT_EQ(M[4], 0.0);
  EXPECT_DOUBLE_EQ(p, 5.0);
  EXPECT_DOUBLE_EQ(M[5], std::sqrt(5.0));
}

TEST(Packed, DenseProducts) {
  const int n = 3, m = 2;
  auto S = randomPacked(m, 3);   // packed m
  auto P = randomPacked(n, 11);  // packed n
  auto Sf = unpack(S.data(), m);
  auto Pf = unpack(P.data(), n);
  const std::vector<double> X{1, 2, -1, 0.5, 3, -2};  // n x m
  const std::vector<double> B{1, -1, 2, 0, 0.5, 3};   // n x m

  std::vector<double> out(n * (n + 1) / 2, 7.0);
  xsxt_packed(out.data(), X.data(), S.data(), X.data(), n, m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < m; ++k)
        for (int l = 0; l < m; ++l) s += X[i * m + l] * Sf[l * m + k] * X[j * m + k];
      EXPECT_NEAR(out[packed_index(i, j)], s, 1e-12);
    }

  std::vector<double> lm(n * m), rm(n * m);
  packed_lmul(lm.data(), P.data(), B.data(), n, m);
  packed_rmul(rm.data(), B.data(), S.data(), n, m);
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < m; ++c) {
      double s1 = 0, s2 = 0;
      for (int l = 0; l < n; ++l) s1 += Pf[i * n + l] * B[l * m + c];
      for (int l = 0; l < m; ++l) s2 += B[i * m + l] * Sf[l * m + c];
      EXPECT_NEAR(lm[i * m + c], s1, 1e-12);
      EXPECT_NEAR(rm[i * m + c], s2, 1e-12);
    }

  auto Q = randomPacked(n, 19);
  auto Qf = unpack(Q.data(), n);
  std::vector<double> sw(n * (n + 1) / 2, 3.0);
  // The same P on both sides makes P Q P symmetric, so comparing the lower triangle covers the
  // whole product.
  sandwich_packed(sw.data(), P.data(), Q.data(), P.data(), n);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) s += Pf[i * n + l] * Qf[l * n + k] * Pf[k * n + j];
      EXPECT_NEAR(sw[packed_index(i, j)], s, 1e-12);
    }
}

TEST(Packed, WeightedCrossProductAndOuterSums) {
  FakeHost host;
  const int n = 3, m = 4;
  const std::vector<double> X{1, 2, 3, -1, 0, 2, 0.5, 1, -1, 2, 2, 2};  // m x n
  const std::vector<double> w{1, 0.5, 2, -1};
  std::vector<double> out(6, 9.0);
  xwx_packed(out.data(), X.data(), w.data(), X.data(), n, m);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < m; ++k) s += w[k] * X[k * n + i] * X[k * n + j];
      EXPECT_NEAR(out[packed_index(i, j)], s, 1e-12);
    }
  // With no rows the sum is empty, and out must be cleared rather than keep the previous result.
  xwx_packed(out.data(), X.data(), w.data(), X.data(), n, 0);
  for (double v : out) EXPECT_EQ(v, 0.0);

  // Sum of outer products of m vectors: rows of 3+ entries go through BLAS.
  const int n2 = 5;
  std::vector<double> A(n2 * 2), B(n2 * 2);
  for (int i = 0; i < n2 * 2; ++i) A[i] = i - 3.0, B[i] = 0.5 * i + 1;
  std::vector<double> os(n2 * (n2 + 1) / 2, 4.0);
  outer_sum_packed(os.data(), A.data(), B.data(), n2, 2);
  for (int i = 0; i < n2; ++i)
    for (int j = 0; j <= i; ++j) {
      // The result is not symmetrised: entry (1, 0) is -2 * 1 + 3 * 3.5 = 8.5, while the dropped
      // (0, 1) would be 3.5.
      const double s = A[i] * B[j] + A[n2 + i] * B[n2 + j];
      EXPECT_DOUBLE_EQ(os[packed_index(i, j)], s);
    }
  EXPECT_TRUE(host.raises.empty());
}

TEST(Packed, RankOneUpdate) {
  FakeHost host;
  std::vector<double> A{1, 2, 3};
  const double x[2] = {0, 2};
  EXPECT_EQ(packed_rank1(x, 2, 0.0, A.data()), 0);
  EXPECT_EQ(A, (std::vector<double>{1, 2, 3}));
  // The valid entry comes first, so an update begun before the missing one is noticed would show
  // in A[0].
  const double xm[2] = {1, kMissing};
  EXPECT_EQ(packed_rank1(xm, 2, 1.0, A.data()), 0);
  EXPECT_EQ(packed_rank1(x, 2, kMissing, A.data()), 0);
  EXPECT_EQ(A, (std::vector<double>{1, 2, 3}));
  // Just A[2] changes, to 3 + 1 * 2 * 2 = 7, since products with x[0] = 0 add nothing.
  EXPECT_EQ(packed_rank1(x, 2, 1.0, A.data()), 1);
  EXPECT_EQ(A, (std::vector<double>{1, 2, 7}));
  // An ordinary NaN weight is not missing and takes the arithmetic path.
  EXPECT_EQ(packed_rank1(x, 2, std::numeric_limits<double>::quiet_NaN(), A.data()), 1);
  EXPECT_TRUE(std::isnan(A[2]));
  // x[0] is 0 and 0 * NaN is NaN, so A[0] can keep its 1 only when the zero entry is skipped.
  EXPECT_EQ(A[0], 1.0);

  std::vector<double> R(10, 0.0);
  const double v[4] = {1, 2, 3, 4};
  EXPECT_EQ(packed_rank1(v, 4, 2.0, R.data()), 1);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(R[packed_index(i, j)], 2.0 * v[i] * v[j]);
}

}  // namespace
