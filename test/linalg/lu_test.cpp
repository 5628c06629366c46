/*
 * Checks LU factorization with row pivoting, the solves built on its factors, and a small dense
 * matrix product. Matrices are row-major. The factorization overwrites its input and fills a pivot
 * list, and the solves need both, so tests that still want the original matrix keep a copy.
 * Expected values come from hand-sized cases, from multiplying a known solution back, and from a
 * plain column-by-column elimination that the library result has to equal exactly on larger
 * matrices.
 */
#include "tarvelix/linalg/lu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

TEST(Lu, PivotsAndDeterminantCases) {
  struct Case {
    int n;
    std::vector<double> a;
    double tol;
    int count;
    // The determinant is mant * 10^expo: 20 * 30 * 40 = 24000 is expected as 2.4 and 4.
    double mant, expo;
    std::vector<int32_t> piv;
  } cases[] = {
      {2, {0, 1, 1, 0}, 1e-12, 0, -1.0, 0.0, {1, 1}},
      {2, {2, 4, 1, 2}, 1e-12, 1, 0.0, 0.0, {0, 1}},
      {3, {20, 0, 0, 0, 30, 0, 0, 0, 40}, 1e-12, 0, 2.4, 4.0, {0, 1, 2}},
      {1, {0.5}, 0.5, 1, 0.0, 0.0, {0}},   // |a| equal to tol is small
      {1, {-0.25}, 0.0, 0, -2.5, -1.0, {0}},
      {2, {1, 0, 0, 1e-310}, 0.0, 0, 0.0, 1.0, {0, 1}},  // underflowed determinant
      {2, {1e-200, 0, 0, 1e-200}, 0.0, 0, 1.0, -400.0, {0, 1}},  // normalized step by step
  };
  for (const Case& c : cases) {
    std::vector<double> A = c.a;
    // Filler values that no case expects, so an entry the factorization fails to write shows up as
    // a mismatch.
    std::vector<int32_t> piv(c.n, -7);
    double det[2] = {9, 9};
    EXPECT_EQ(lu_factor(c.n, c.n, c.tol, det, A.data(), piv.data()), c.count);
    EXPECT_NEAR(det[0], c.mant, 1e-14);
    EXPECT_EQ(det[1], c.expo);
    EXPECT_EQ(piv, c.piv);
  }
}

TEST(Lu, SolveMatchesProductBothWays) {
  const int n = 4;
  const std::vector<double> A0{2, -1, 0, 3, 1, 4, -2, 0, 0, 1, 5, -1, 3, 0, 1, 2};
  std::vector<double> A = A0;
  std::vector<int32_t> piv(n);
  double det[2];
  ASSERT_EQ(lu_factor(n, n, 1e-12, det, A.data(), piv.data()), 0);
  const std::vector<double> x{1, -2, 0.5, 3};
  // Two right-hand sides: A x and A' x.
  std::vector<double> B(n * 2), Bt(n * 2);
  for (int i = 0; i < n; ++i) {
    double s = 0, st = 0;
    for (int j = 0; j < n; ++j) s += A0[i * n + j] * x[j], st += A0[j * n + i] * x[j];
    // The second right-hand side is twice the first, so its solution must be 2x; mixing up the
    // interleaved columns would show.
    B[i * 2] = s, B[i * 2 + 1] = 2 * s;
    Bt[i] = st;
  }
  lu_solve(0, n, 2, n, 2, A.data(), B.data(), piv.data());
  std::vector<double> bt1 = Bt;
  // Only the first n entries of Bt were filled; they form one right-hand side with stride 1.
  bt1.resize(n);
  lu_solve(1, n, 1, n, 1, A.data(), bt1.data(), piv.data());
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(B[i * 2], x[i], 1e-13);
    EXPECT_NEAR(B[i * 2 + 1], 2 * x[i], 1e-13);
    EXPECT_NEAR(bt1[i], x[i], 1e-13);
  }
  const double d = det[0] * std::pow(10.0, det[1]);
  // Determinant of A0 by elimination in long double.
  long double M[4][4];
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) M[i][j] = A0[i * n + j];
  long double ref = 1;
  for (int k = 0; k < n; ++k) {
    int p = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs((double)M[i][k]) > std::fabs((double)M[p][k])) p = i;
    if (p != k) {
      for (int j = 0; j < n; ++j) std::swap(M[p][j], M[k][j]);
      // Each row exchange flips the sign of the determinant.
      ref = -ref;
    }
    ref *= M[k][k];
    for (int i = k + 1; i < n; ++i) {
      const long double f = M[i][k] / M[k][k];
      for (int j = k; j < n; ++j) M[i][j] -= f * M[k][j];
    }
  }
  EXPECT_NEAR(d, (double)ref, 1e-10 * std::fabs((double)ref));
  // A nonzero determinant must come back with its mantissa scaled into [1, 10).
  EXPECT_GE(std::fabs(det[0]), 1.0);
  EXPECT_LT(std::fabs(det[0]), 10.0);
}

TEST(Lu, TransposedSolveDiffersOnNonSymmetricMatrix) {
  std::vector<double> A{1, 2, 0, 1};
  std::vector<int32_t> piv(2);
  ASSERT_EQ(lu_factor(2, 2, 0.0, nullptr, A.data(), piv.data()), 0);
  // By hand, A = [1 2; 0 1] gives x1 = 1 and x0 = 1 - 2 = -1; its transpose gives x0 = 1 and x1 =
  // 1 - 2 = -1.
  double b[2] = {1, 1}, bt[2] = {1, 1};
  lu_solve(0, 2, 1, 2, 1, A.data(), b, piv.data());
  lu_solve(1, 2, 1, 2, 1, A.data(), bt, piv.data());
  EXPECT_DOUBLE_EQ(b[0], -1.0);
  EXPECT_DOUBLE_EQ(b[1], 1.0);
  EXPECT_DOUBLE_EQ(bt[0], 1.0);
  EXPECT_DOUBLE_EQ(bt[1], -1.0);
}

TEST(Lu, LeadingDimensionAndMatmul) {
  // 2 x 2 matrix stored with row stride 3.
  std::vector<double> A{4, 3, 99, 6, 3, 99};
  std::vector<int32_t> piv(2);
  double det[2];
  ASSERT_EQ(lu_factor(2, 3, 1e-12, det, A.data(), piv.data()), 0);
  EXPECT_NEAR(det[0] * std::pow(10.0, det[1]), -6.0, 1e-13);
  // The 99s are padding beyond the two columns and must survive the factorization.
  EXPECT_EQ(A[2], 99.0);
  EXPECT_EQ(A[5], 99.0);

  const double P[6] = {1, 2, 3, 4, 5, 6};   // 2 x 3
  const double Q[6] = {1, 0, 0, 1, 1, 1};   // 3 x 2
  double C[4] = {9, 9, 9, 9};
  matmul(C, P, Q, 2, 3, 2);
  EXPECT_EQ(C[0], 4.0);
  EXPECT_EQ(C[1], 5.0);
  EXPECT_EQ(C[2], 10.0);
  EXPECT_EQ(C[3], 11.0);
  // With inner dimension 0 every sum is empty, so the earlier product in C must be overwritten
  // with zeros.
  matmul(C, P, Q, 2, 0, 2);
  for (double c : C) EXPECT_EQ(c, 0.0);
}

}  // namespace

namespace {

// The column-by-column elimination, step by step as documented, as a
// reference for the panelled factorization: results must agree to the bit.
int32_t referenceLu(int n, double tol, std::vector<double>& A, std::vector<int32_t>& piv) {
  auto at = [&](int i, int j) -> double& { return A[(size_t)i * n + j]; };
  int32_t count = 0;
  for (int k = 0; k + 1 < n; ++k) {
    // The strict comparison keeps the topmost row on ties, which fixes the pivot list when rows
    // repeat.
    int p = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs(at(i, k)) > std::fabs(at(p, k))) p = i;
    piv[k] = p;
    // A small pivot is counted and its column left as it is, without swap or scaling, though
    // piv[k] already holds the row found.
    if (std::fabs(at(p, k)) <= tol) {
      ++count;
      continue;
    }
    // Only column k is exchanged here; columns to the right follow in the loop below, and earlier
    // multipliers stay where they were stored.
    if (p != k) std::swap(at(p, k), at(k, k));
    // The multipliers are stored negated, so the update below adds. For [4 3; 6 3], r = -1/6, the
    // multiplier is -2/3 and the last entry becomes 3 - 2 = 1.
    const double r = -1.0 / at(k, k);
    for (int i = k + 1; i < n; ++i) at(i, k) = r * at(i, k);
    for (int j = k + 1; j < n; ++j) {
      // Read before the exchange overwrites it: t is the pivot row's entry in column j, whether or
      // not rows are swapped.
      const double t = at(p, j);
      if (p != k) at(p, j) = at(k, j), at(k, j) = t;
      for (int i = k + 1; i < n; ++i) at(i, j) += at(i, k) * t;
    }
  }
  // The last column has no rows left to choose from, but its pivot still counts if small. This
  // needs n >= 1.
  piv[n - 1] = n - 1;
  if (std::fabs(at(n - 1, n - 1)) <= tol) ++count;
  return count;
}

TEST(Lu, PanelledFactorizationMatchesColumnEliminationBitForBit) {
  for (int n : {33, 70, 131, 301}) {  // 301: several column blocks, a row block remainder
    for (int variant = 0; variant < 3; ++variant) {
      std::vector<double> A0((size_t)n * n);
      unsigned seed = 77 + n + variant;
      for (auto& a : A0) {
        seed = seed * 1103515245u + 12345u;
        // Gives values from -1 to 1 in steps of 0.001, the same on each run because the seed
        // depends only on n and variant.
        a = ((seed >> 8) % 2001) / 1000.0 - 1.0;
      }
      if (variant == 1)  // a zero column: a small pivot in the middle of a panel
        for (int i = 0; i < n; ++i) A0[(size_t)i * n + 40 % n] = 0.0;
      if (variant == 2)  // repeated rows: ties and late small pivots
        for (int j = 0; j < n; ++j) A0[(size_t)(n - 1) * n + j] = A0[(size_t)3 * n + j];
      std::vector<double> A = A0, R = A0;
      std::vector<int32_t> piv(n), rpiv(n);
      const int32_t c = lu_factor(n, n, 1e-12, nullptr, A.data(), piv.data());
      EXPECT_EQ(c, referenceLu(n, 1e-12, R, rpiv));
      // Row swaps and updates keep a zero column zero, so at least its pivot must be counted.
      if (variant == 1) {
        EXPECT_GE(c, 1);
      }
      EXPECT_EQ(piv, rpiv);
      // Exact equality, with no tolerance: a change in the rounding or order of operations on
      // either side can fail here.
      EXPECT_EQ(A, R) << "n " << n << " variant " << variant;
    }
  }
}

}  // namespace
