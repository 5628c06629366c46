/*
 * Checks the packed symmetric eigensolver as a whole and through its separate steps. Whole-solver
 * cases compare known answers or feed checkDecomposition, which needs the untouched matrix because
 * the solver overwrites its input. The step tests share a record T of three runs of n: diagonal,
 * off-diagonals, and their squares, with T[2n] reporting the order of the eigenvalues. Matrices
 * are lower triangles packed row by row, so {2, 1, 2} is [[2, 1], [1, 2]].
 */
#include "tarvelix/linalg/symeig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/linalg/packed.h"
#include "tarvelix/linalg/tridiag.h"
#include "test/support/fakehost.h"

namespace {

// Vector j occupies Z[j*n] to Z[j*n + n-1] and belongs to w[j]. w holds all n values even when
// fewer vectors are requested.
struct Eig {
  int32_t code;
  std::vector<double> w, Z;
};

// A is taken by value, so the solver destroys a copy and the caller can still check against its
// own matrix. The work array has 9n elements, the size used when vectors are wanted.
Eig run(int n, std::vector<double> A, int nvec) {
  Eig r;
  r.w.assign(n, 0.0);
  r.Z.assign((size_t)n * std::max(nvec, 1), 0.0);
  std::vector<double> W(9 * n);
  r.code = symeig_packed(n, A.data(), r.w.data(), nvec, r.Z.data(), W.data());
  return r;
}

// Largest |A v - w v| over the vectors, and largest |v_i'v_j - delta_ij|.
void checkDecomposition(int n, const std::vector<double>& A, const Eig& e, int nvec, double tol) {
  for (int j = 0; j < nvec; ++j) {
    const double* v = &e.Z[(size_t)j * n];
    for (int i = 0; i < n; ++i) {
      double s = 0;
      // packed_index is called with i < k as well as i >= k, so both orders must lead to the same
      // stored element for the triangle to stand for the full row.
      for (int k = 0; k < n; ++k) s += A[packed_index(i, k)] * v[k];
      EXPECT_NEAR(s, e.w[j] * v[i], tol) << "vector " << j << " row " << i;
    }
    for (int k = 0; k <= j; ++k) {
      double s = 0;
      for (int i = 0; i < n; ++i) s += v[i] * e.Z[(size_t)k * n + i];
      EXPECT_NEAR(s, k == j ? 1.0 : 0.0, tol);
    }
  }
  for (int j = 1; j < n; ++j) EXPECT_GE(e.w[j - 1], e.w[j]);
}

TEST(SymEig, SmallCases) {
  FakeHost host;
  {
    std::vector<double> A{5};
    std::vector<double> w(1), Z(1), W(9);
    EXPECT_EQ(symeig_packed(1, A.data(), w.data(), 1, Z.data(), W.data()), 0);
    EXPECT_EQ(w[0], 5.0);
    EXPECT_EQ(Z[0], 1.0);
    // The input is consumed even at order 1.
    EXPECT_EQ(A[0], 0.0);
  }
  {
    // This is diag(1, 3, 2): sorting to 3, 2, 1 must carry the vectors along, giving the unit
    // vectors for rows 1, 2 and 0.
    auto e = run(3, {1, 0, 3, 0, 0, 2}, 3);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.w, (std::vector<double>{3, 2, 1}));
    EXPECT_EQ(e.Z, (std::vector<double>{0, 1, 0, 0, 0, 1, 1, 0, 0}));
  }
  {
    auto e = run(2, {2, 1, 2}, 2);
    EXPECT_EQ(e.code, 0);
    EXPECT_NEAR(e.w[0], 3.0, 1e-15);
    EXPECT_NEAR(e.w[1], 1.0, 1e-15);
    const double h = std::sqrt(0.5);
    EXPECT_NEAR(e.Z[0], h, 1e-15);
    EXPECT_NEAR(e.Z[1], h, 1e-15);
    EXPECT_NEAR(e.Z[2], h, 1e-15);  // sum 0: the first largest element decides
    EXPECT_NEAR(e.Z[3], -h, 1e-15);
  }
  {
    // The identity is one cluster; its canonical basis is the unit vectors in order.
    auto e = run(3, {1, 0, 1, 0, 0, 1}, 3);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.w, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(e.Z, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  }
}

// Each rejected call returns 99: more vectors than the order, order zero, vectors wanted without
// Z, a negative count, and no place for the values.
TEST(SymEig, ArgumentChecksTouchNothing) {
  std::vector<double> A{2, 1, 2}, w{7, 7}, Z(4, 7.0), W(18, 7.0);
  EXPECT_EQ(symeig_packed(2, A.data(), w.data(), 3, Z.data(), W.data()), 99);
  EXPECT_EQ(symeig_packed(0, A.data(), w.data(), 0, Z.data(), W.data()), 99);
  EXPECT_EQ(symeig_packed(2, A.data(), w.data(), 2, nullptr, W.data()), 99);
  EXPECT_EQ(symeig_packed(2, A.data(), w.data(), -1, Z.data(), W.data()), 99);
  EXPECT_EQ(symeig_packed(2, A.data(), nullptr, 1, Z.data(), W.data()), 99);
  EXPECT_EQ(A, (std::vector<double>{2, 1, 2}));
  EXPECT_EQ(w, (std::vector<double>{7, 7}));
  EXPECT_EQ(W[0], 7.0);
  // nvec = 0: values only, Z may be absent, 8n work suffice.
  std::vector<double> W8(16);
  EXPECT_EQ(symeig_packed(2, A.data(), w.data(), 0, nullptr, W8.data()), 0);
  EXPECT_NEAR(w[0], 3.0, 1e-15);
}

TEST(SymEig, SignRule) {
  {
    // The second element is larger by 1e-9 but counts as tied, so the first one decides and the
    // whole vector is negated, which turns the last 0.0 into -0.0.
    std::vector<double> z{-0.6, 0.6 + 1e-9, 0.0};
    symeig_signnorm(3, 1, z.data());
    EXPECT_EQ(z[0], 0.6);
    EXPECT_EQ(z[1], -0.6 - 1e-9);
    EXPECT_TRUE(std::signbit(z[2]));
  }
  {
    // The 4e-14 element is flushed to zero, and the rest changes sign.
    std::vector<double> z{4e-14, -0.5, 0.2, 0.1};
    symeig_signnorm(4, 1, z.data());
    EXPECT_EQ(z[0], 0.0);
    EXPECT_EQ(z[1], 0.5);
  }
  {
    std::vector<double> z{1e-9, -1e-9};  // nothing above the tie bound: kept
    symeig_signnorm(2, 1, z.data());
    EXPECT_EQ(z[0], 1e-9);
  }
}

TEST(SymEig, ZeroRowIsSkippedByTheReduction) {
  FakeHost host;
  // Row 2 has no off-diagonal elements: e = e2 = 0 there.
  std::vector<double> A{4, 1, 3, 0, 0, 5};
  // The reduction overwrites A, so the full solve below needs this copy.
  const auto A0 = A;
  std::vector<double> T(9);
  tridiag_reduce_packed(3, A.data(), T.data());
  EXPECT_EQ(T[3 + 2], 0.0);
  EXPECT_EQ(T[6 + 2], 0.0);
  EXPECT_EQ(A[5], 0.0);
  auto e = run(3, A0, 3);
  EXPECT_EQ(e.code, 0);
  checkDecomposition(3, A0, e, 3, 1e-14);
}

TEST(SymEig, BisectionBothOrders) {
  // Second-difference matrix of order 6.
  const int n = 6;
  std::vector<double> T(3 * n, 0.0), w(n);
  std::vector<int32_t> ind(n);
  std::vector<double> rv(2 * n);
  auto fill = [&] {
    for (int i = 0; i < n; ++i) T[i] = 2;
    for (int i = 1; i < n; ++i) T[n + i] = -1, T[2 * n + i] = 1;
  };
  // Grows with k: for n = 6, ref(1) is about 0.198 and ref(6) about 3.802.
  auto ref = [&](int k) { return 2.0 - 2.0 * std::cos(k * M_PI / (n + 1)); };
  fill();
  // A negative count asks for that many values from the small end, in ascending order, and T[2n]
  // becomes 0.
  ASSERT_EQ(symeig_bisect(n, -2, 0.0, T.data(), w.data(), ind.data(), rv.data()), 2);
  EXPECT_NEAR(w[0], ref(1), 1e-14);
  EXPECT_NEAR(w[1], ref(2), 1e-14);
  EXPECT_EQ(T[2 * n], 0.0);
  fill();
  // A positive count takes them from the large end, descending, and T[2n] becomes 2, the marker
  // tridiag_ql also leaves.
  ASSERT_EQ(symeig_bisect(n, 2, 0.0, T.data(), w.data(), ind.data(), rv.data()), 2);
  EXPECT_NEAR(w[0], ref(6), 1e-14);
  EXPECT_NEAR(w[1], ref(5), 1e-14);
  EXPECT_EQ(T[2 * n], 2.0);
  fill();
  ASSERT_EQ(symeig_bisect(n, n, 0.0, T.data(), w.data(), ind.data(), rv.data()), n);
  for (int k = 0; k < n; ++k) EXPECT_NEAR(w[k], ref(n - k), 1e-14);
}

TEST(SymEig, InverseIterationAfterBisectionMatchesQl) {
  FakeHost host;
  // Run the steps by hand with bisection in place of QL.
  const int n = 5;
  std::vector<double> A{4, 1, 3, 0.5, -1, 2, 0, 0.25, 1, 5, 2, 0, 0, 1, 1};
  const auto A0 = A;
  std::vector<double> T(3 * n), w(n), Z(n * n), rv(5 * n);
  std::vector<int32_t> ind(n);
  // The order of steps matters: the reduction leaves in A what the back-transformation later
  // reads, and inverse iteration takes T, w and ind as bisection left them.
  tridiag_reduce_packed(n, A.data(), T.data());
  ASSERT_EQ(symeig_bisect(n, n, 0.0, T.data(), w.data(), ind.data(), rv.data()), n);
  EXPECT_EQ(tridiag_invit(n, n, T.data(), w.data(), ind.data(), Z.data(), rv.data()), 0);
  tridiag_backtrans_packed(n, n, A.data(), Z.data());
  EXPECT_EQ(symeig_orthoclust(n, n, T.data(), w.data(), Z.data(), rv.data()), 0);
  // Eigenvectors are determined up to sign, so both routes need the same sign rule before Z can be
  // compared element by element.
  symeig_signnorm(n, n, Z.data());
  auto q = run(n, A0, n);
  ASSERT_EQ(q.code, 0);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(w[i], q.w[i], 1e-13);
  for (int i = 0; i < n * n; ++i) EXPECT_NEAR(Z[i], q.Z[i], 1e-12);
}

TEST(SymEig, ClustersGetACanonicalBasis) {
  FakeHost host;
  // A rank-one update of the identity: eigenvalue 1 has multiplicity 3.
  const int n = 4;
  // u has length 1, so I + 3uu' has the value 1 + 3 = 4 along u and 1 on the three directions
  // orthogonal to it.
  const double u[4] = {0.5, 0.5, 0.5, 0.5};
  std::vector<double> A(10, 0.0);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) A[packed_index(i, j)] = (i == j) + 3.0 * u[i] * u[j];
  auto e = run(n, A, n);
  ASSERT_EQ(e.code, 0);
  EXPECT_NEAR(e.w[0], 4.0, 1e-14);
  checkDecomposition(n, A, e, n, 1e-13);
  // Within the cluster, vector a has zeros at the pivot rows of the vectors before it.
  int zeros = 0;
  for (int j = 2; j < 4; ++j)
    for (int i = 0; i < n; ++i) zeros += e.Z[j * n + i] == 0.0;
  // The cluster is vectors 1 to 3: vector 2 has one pivot row before it and vector 3 has two, so 1
  // + 2 = 3 exact zeros are the minimum.
  EXPECT_GE(zeros, 3);
}

TEST(SymEig, LowerTriangleProducts) {
  // Packed [[1, 0], [2, 3]]: times (1, 1) it gives 1 and 2 + 3 = 5, and the permuted form delivers
  // the same two results swapped.
  const double L[3] = {1, 2, 3};
  const double x[2] = {1, 1};
  double y[2];
  ltri_mul_packed(L, x, y, 2);
  EXPECT_EQ(y[0], 1.0);
  EXPECT_EQ(y[1], 5.0);
  const int32_t perm[2] = {1, 0};
  ltri_mul_packed_perm(L, x, y, perm, 2);
  EXPECT_EQ(y[0], 5.0);
  EXPECT_EQ(y[1], 1.0);
}

}  // namespace
