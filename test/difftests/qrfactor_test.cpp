/*
 * Checks two QR routines and the triangular and packing helpers on small row-major matrices.
 * Results are compared with values worked by hand, or through identities that hold whatever the
 * signs of the rows, such as R'R = X'X and the column lengths that reflections preserve. Some
 * tests chain the routines, so that a factor from qrpivot is inverted, transposed and multiplied
 * by trifactop. Entries of 99 sit in the triangle an operation must not read, and would spoil the
 * result if it did.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/difftests/offered.h"
#include "tarvelix/difftests/qrfactor.h"

namespace {

// R of a full-rank matrix is unique up to the signs of its rows.
void expectSameR(const std::vector<double>& a, const std::vector<double>& b, int n, int lda, double tol) {
  // A row of b is flipped when the two diagonals differ in sign. The whole row is compared, below
  // the diagonal too, so leftovers there would show.
  for (int i = 0; i < n; ++i) {
    const double s = (a[i * lda + i] < 0) == (b[i * lda + i] < 0) ? 1.0 : -1.0;
    for (int j = 0; j < n; ++j) EXPECT_NEAR(a[i * lda + j], s * b[i * lda + j], tol) << i << "," << j;
  }
}

std::vector<double> sampleRows(int m, int n) {
  std::vector<double> x((size_t)m * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) x[i * n + j] = std::sin(1.3 * i + 0.7 * j * j + 0.1) + (j == 0 ? 1.0 : 0.0) * i * 0.1;
  return x;
}

TEST(QrPivot, RowUpdatingEqualsBatchFactor) {
  const int m = 12, n = 4, lda = n;
  const auto x = sampleRows(m, n);
  std::vector<double> batch(x), w(n);
  ASSERT_EQ(qrpivot(batch.data(), w.data(), m, n, lda, 1e-12), 0);
  // One row more than R needs: once the triangle is full, the last row receives each new
  // observation.
  std::vector<double> tri((size_t)(n + 1) * lda, 0.0);
  for (int r = 0; r < m; ++r) {
    const int at = r < n ? r : n;
    for (int j = 0; j < n; ++j) tri[at * lda + j] = x[r * n + j];
    // Factoring R stacked on one new row gives the R of all rows so far, since the earlier rows
    // matter only through their R'R.
    qrpivot(tri.data(), w.data(), at + 1, n, lda, 1e-12);
    if (r >= n) {
      for (int j = 0; j < n; ++j) EXPECT_EQ(tri[n * lda + j], 0.0) << "spare row not cleared";
    }
  }
  expectSameR(tri, batch, n, lda, 1e-12);
  // R'R equals X'X.
  for (int a = 0; a < n; ++a)
    for (int b = 0; b < n; ++b) {
      // This check depends neither on row signs nor on the batch factor.
      double xtx = 0, rtr = 0;
      for (int i = 0; i < m; ++i) xtx += x[i * n + a] * x[i * n + b];
      for (int i = 0; i < n; ++i) rtr += tri[i * lda + a] * tri[i * lda + b];
      EXPECT_NEAR(xtx, rtr, 1e-10);
    }
}

TEST(QrPivot, DroppedColumnKeepsItsRowZero) {
  // Column 1 is zero: dropped, its row of R zero, the others at their rows.
  const int m = 5, n = 3;
  std::vector<double> a = {1, 0, 2, 1, 0, -1, 1, 0, 3, 1, 0, 0, 1, 0, 5};
  std::vector<double> w(n);
  qrpivot(a.data(), w.data(), m, n, n, 1e-10);
  EXPECT_EQ(w[1], 0.0);
  for (int j = 0; j < n; ++j) EXPECT_EQ(a[1 * n + j], 0.0);
  EXPECT_NEAR(std::fabs(a[0]), std::sqrt(5.0), 1e-14);
  EXPECT_LT(a[0], 0.0);  // positive leading element gives -norm
  // Column 2 stays at row 2, with size sqrt(39 - 81 / 5), about 4.77. qrcolpiv without pivoting
  // would reduce it at row 1 instead.
  EXPECT_NE(a[2 * n + 2], 0.0);
  for (int i = 3; i < m; ++i)
    for (int j = 0; j < n; ++j) EXPECT_EQ(a[i * n + j], 0.0);
}

TEST(QrPivot, SignOfDiagonalAndSingleRow) {
  std::vector<double> a = {-3.0, 4.0};
  std::vector<double> w(2);
  qrpivot(a.data(), w.data(), 1, 2, 2, 1e-12);
  EXPECT_DOUBLE_EQ(a[0], 3.0);  // negative leading element gives +norm
  EXPECT_DOUBLE_EQ(a[1], -4.0);  // the row comes back negated
  // Two zero columns come first, yet the single row is still negated for the third.
  std::vector<double> z = {0.0, 0.0, 2.0};
  std::vector<double> wz(3);
  qrpivot(z.data(), wz.data(), 1, 3, 3, 1e-12);
  EXPECT_EQ(z[0], 0.0);
  EXPECT_EQ(z[1], 0.0);
  EXPECT_DOUBLE_EQ(z[2], -2.0);
}

TEST(QrPivot, EverythingBelowTolerance) {
  std::vector<double> a = {1e-9, 1e-9, -1e-9, 0};
  // The 7s show that w is written even when no column is kept.
  std::vector<double> w = {7, 7};
  qrpivot(a.data(), w.data(), 2, 2, 2, 1e-6);
  for (double v : a) EXPECT_EQ(v, 0.0);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_EQ(w[1], 0.0);
}

// One call of trifactop: order n with m right-hand sides, or m = n and an empty b for an inverse.
// rc is the number of pivots taken as zero, whose rows of the result are set to 0.
struct SolveCase {
  const char* name;
  int op, n, m;
  std::vector<double> a, b, want;
  int rc;
};

TEST(TriFactOp, SolvesAndInversesTable) {
  // In the upper solve the last unknown is 8 / 4 = 2, then the first is (4 - 1 * 2) / 2 = 1. A
  // pivot of 1e-200 counts as zero just like an exact 0, so that case returns 2.
  const std::vector<SolveCase> cases = {
      {"upper solve", 1, 2, 1, {2, 1, 99, 4}, {4, 8}, {1, 2}, 0},
      {"lower solve", 2, 2, 1, {2, 99, 1, 4}, {2, 9}, {1, 2}, 0},
      {"upper zero pivot", 1, 2, 1, {0, 1, 0, 4}, {5, 8}, {0, 2}, 1},
      {"two tiny of three rhs", 1, 3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 1e-200}, {1, 1, 1, 2, 2, 2, 3, 3, 3},
       {0, 0, 0, 2, 2, 2, 0, 0, 0}, 2},
      {"inverse 1x1", 3, 1, 1, {4}, {}, {0.25}, 0},
      {"inverse of zero", 3, 1, 1, {0}, {}, {0}, 1},
      {"upper inverse", 3, 2, 2, {2, 1, 99, 4}, {}, {0.5, -0.125, 0, 0.25}, 0},
      {"lower inverse", 4, 2, 2, {2, 99, 1, 4}, {}, {0.5, 0, -0.125, 0.25}, 0},
  };
  for (const auto& c : cases) {
    // The -7 fill exposes entries left unwritten, including the zeros in the other triangle of an
    // inverse.
    std::vector<double> a(c.a), x(c.want.size(), -7.0);
    const int rc = trifactop(c.op, c.n, c.m, c.n, c.m, c.m, a.data(), c.b.empty() ? nullptr : c.b.data(), x.data());
    EXPECT_EQ(rc, c.rc) << c.name;
    for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], c.want[i], 1e-15) << c.name << " " << i;
  }
}

TEST(TriFactOp, PackedInverseCrossProductsOfTwiceIdentity) {
  // X = 2 I: R = diag(-2, -2); ops 3, 9, 8 give packed (X'X)^-1.
  std::vector<double> X = {2, 0, 0, 2};
  std::vector<double> w(2);
  qrpivot(X.data(), w.data(), 2, 2, 2, 1e-12);
  EXPECT_EQ(X[0], -2.0);
  EXPECT_EQ(X[3], -2.0);
  std::vector<double> inv(4, 0.0);
  ASSERT_EQ(trifactop(3, 2, 2, 2, 0, 2, X.data(), nullptr, inv.data()), 0);
  // Op 8 forms L'L from a lower factor, so the inverse is transposed first: with L = R^-T the
  // product is R^-1 R^-T = (R'R)^-1. A null output makes the call work in place.
  ASSERT_EQ(trifactop(9, 2, 2, 2, 0, 0, inv.data(), nullptr, nullptr), 0);
  ASSERT_EQ(trifactop(8, 2, 2, 2, 0, 0, inv.data(), nullptr, nullptr), 0);
  EXPECT_EQ(inv[0], 0.25);
  EXPECT_EQ(inv[1], 0.0);
  EXPECT_EQ(inv[2], 0.25);
}

TEST(TriFactOp, PackedAndFullCrossProductsAgree) {
  const std::vector<double> R = {2, -1, 3, 99, 4, 0.5, 99, 99, -1.5};
  std::vector<double> a5(R), full(9), packed(6);
  ASSERT_EQ(trifactop(5, 3, 3, 3, 0, 3, a5.data(), nullptr, full.data()), 0);
  std::vector<double> a7(R);
  ASSERT_EQ(trifactop(7, 3, 3, 3, 0, 0, a7.data(), nullptr, packed.data()), 0);
  int idx = 0;
  // Packed order runs along the rows of the lower triangle: (0,0), (1,0), (1,1), (2,0) and so on.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_DOUBLE_EQ(packed[idx++], full[i * 3 + j]);
  EXPECT_DOUBLE_EQ(full[0 * 3 + 1], 2 * -1);  // (R'R)(0,1) = r00 r01
  EXPECT_DOUBLE_EQ(full[2 * 3 + 2], 9 + 0.25 + 2.25);
  // In place packed gives the same array; the lower op on R' too.
  std::vector<double> inplace(R);
  ASSERT_EQ(trifactop(7, 3, 3, 3, 0, 0, inplace.data(), nullptr, nullptr), 0);
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(inplace[i], packed[i]);
  std::vector<double> Rt(9);
  // The transpose carries the 99s into the upper triangle, which op 6 must ignore.
  trifactop(9, 3, 3, 3, 0, 3, const_cast<double*>(R.data()), nullptr, Rt.data());
  std::vector<double> lowerFull(9);
  ASSERT_EQ(trifactop(6, 3, 3, 3, 0, 3, Rt.data(), nullptr, lowerFull.data()), 0);
  // L'L with L = R' is R R', not R'R: check one entry by hand.
  EXPECT_DOUBLE_EQ(lowerFull[0], 4 + 1 + 9);
}

TEST(TriFactOp, TransposeTwiceRestoresAndBadOps) {
  std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8, 9}, orig(a);
  trifactop(9, 3, 3, 3, 0, 0, a.data(), nullptr, nullptr);
  EXPECT_EQ(a[1], 4);
  trifactop(9, 3, 3, 3, 0, 0, a.data(), nullptr, nullptr);
  EXPECT_EQ(a, orig);
  std::vector<double> x(9, -1.0);
  // An inverse needs m = n, so m = 2 with n = 3 is refused and x keeps its fill.
  EXPECT_EQ(trifactop(4, 3, 2, 3, 0, 3, a.data(), nullptr, x.data()), -1);
  EXPECT_EQ(x, std::vector<double>(9, -1.0));
  EXPECT_EQ(trifactop(0, 3, 3, 3, 0, 3, a.data(), nullptr, x.data()), -1);
  EXPECT_EQ(trifactop(10, 3, 3, 3, 0, 3, a.data(), nullptr, x.data()), -1);
  std::vector<double> small = {1, 2, 3, 4};
  // A stride of 1 cannot hold rows of 2 values.
  EXPECT_EQ(trifactop(7, 2, 2, 1, 0, 0, small.data(), nullptr, nullptr), -1);
}

TEST(TriLowPack, MovesLowerTriangleAndRefusesShortStride) {
  std::vector<double> a(12);
  for (int i = 0; i < 12; ++i) a[i] = i;  // 3 rows of stride 4
  ASSERT_EQ(trilowpack(3, 4, a.data()), 0);
  const std::vector<double> want = {0, 4, 5, 8, 9, 10};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(a[i], want[i]);
  // The tail past the six packed values keeps its old contents.
  for (int i = 6; i < 12; ++i) EXPECT_EQ(a[i], i);
  std::vector<double> b = {1, 2, 3, 4, 5, 6}, bo(b);
  EXPECT_EQ(trilowpack(3, 2, b.data()), 1);
  EXPECT_EQ(b, bo);
  // Entry (1,0) is 0 here, so a packed second value of 2 shows that the upper triangle was read.
  std::vector<double> s = {1, 2, 0, 3};  // upper (0,1) = 2 mirrored
  ASSERT_EQ(trisympack(2, 2, s.data()), 0);
  EXPECT_EQ(s[0], 1);
  EXPECT_EQ(s[1], 2);
  EXPECT_EQ(s[2], 3);
}

TEST(QrColPiv, DropsZeroColumnWithoutPivoting) {
  const int m = 4, n = 3;
  std::vector<double> A = {1, 0, 1, 2, 0, 3, 3, 0, 1, 4, 0, 2}, diag(n), aux(n);
  EXPECT_EQ(qrcolpiv(m, n, 0, n, 0, nullptr, 1e-10, A.data(), nullptr, diag.data(), aux.data()), 1);
  EXPECT_NEAR(std::fabs(diag[0]), std::sqrt(30.0), 1e-12);
  EXPECT_EQ(diag[1], 0.0);
  EXPECT_NE(diag[2], 0.0);
  // Column 2 was reduced at row 1: its R entries are rows 0 and 1.
  const double r02 = A[0 * n + 2];
  // Reflections keep a column's length: 18 * 18 / 30 = 10.8 in row 0 and 4.2 in row 1 add up to
  // 15.
  EXPECT_NEAR(r02 * r02 + diag[2] * diag[2], 1 + 9 + 1 + 4, 1e-10);
}

TEST(QrColPiv, PivotsByNormAndAppliesReflectionsToB) {
  const int m = 4, n = 2;
  std::vector<double> A = {1, 3, 1, 0, 1, 4, 1, 0}, B = {1, 2, 3, 4}, diag(n), aux(n);
  // Zeros leave both columns free, so their norms, 2 and 5, decide the order.
  std::vector<int32_t> jpvt = {0, 0};
  EXPECT_EQ(qrcolpiv(m, n, 1, n, 1, jpvt.data(), 1e-10, A.data(), B.data(), diag.data(), aux.data()), 0);
  EXPECT_EQ(jpvt[0], 1);  // the larger column (norm 5) leads
  EXPECT_NEAR(std::fabs(diag[0]), 5.0, 1e-12);
  // |Q'B| keeps the norm of B.
  double nb = 0;
  for (double v : B) nb += v * v;
  EXPECT_NEAR(nb, 30.0, 1e-10);
  // The first entry of Q'B is the projection on the lead column, (3*1 + 4*3)/5, up to sign.
  EXPECT_NEAR(std::fabs(B[0]), 3.0, 1e-12);
}

TEST(QrColPiv, FixedPositionsAndTies) {
  const int m = 3, n = 3;
  std::vector<double> A = {1, 2, 3, 0, 1, 0, 0, 0, 1}, diag(n), aux(n);
  // Column 2 asks for place 1 and column 1 for place 2, which leaves the last place to free column
  // 0.
  std::vector<int32_t> jpvt = {0, 2, 1};
  ASSERT_EQ(qrcolpiv(m, n, 0, n, 0, jpvt.data(), 1e-12, A.data(), nullptr, diag.data(), aux.data()), 0);
  EXPECT_EQ(jpvt[0], 2);
  EXPECT_EQ(jpvt[1], 1);
  EXPECT_EQ(jpvt[2], 0);
  // Two columns are fixed in front but ask for places 1 and 3, so the search for place 2 fails.
  std::vector<int32_t> bad = {1, 3, 0};
  std::vector<double> B2(A);
  EXPECT_EQ(qrcolpiv(m, n, 0, n, 0, bad.data(), 1e-12, B2.data(), nullptr, diag.data(), aux.data()), -2);
  // Equal norms: the later column wins.
  std::vector<double> T = {1, 0, 0, 1};
  std::vector<int32_t> tie = {0, 0};
  std::vector<double> d2(2), a2(2);
  qrcolpiv(2, 2, 0, 2, 0, tie.data(), 1e-12, T.data(), nullptr, d2.data(), a2.data());
  EXPECT_EQ(tie[0], 1);
}

TEST(QrColPiv, NegligibleColumnIsRotatedToTheEnd) {
  const int m = 3, n = 3;
  // The zero column 0 is fixed in front, so it is met first: rotated to the
  // end, the next column takes its step, and it is dropped at the end.
  std::vector<double> A = {0, 1, 2, 0, 3, 1, 0, 1, 1}, diag(n), aux(n);
  // Step 0 belongs to a fixed column, so no norms are compared there; after the rotation column 1
  // = (1, 3, 1) is reduced, with norm sqrt(11).
  std::vector<int32_t> jpvt = {1, 0, 0};
  EXPECT_EQ(qrcolpiv(m, n, 0, n, 0, jpvt.data(), 1e-12, A.data(), nullptr, diag.data(), aux.data()), 1);
  EXPECT_EQ(jpvt[0], 1);
  EXPECT_NEAR(std::fabs(diag[0]), std::sqrt(11.0), 1e-12);
  // At step 2 the rotated column is met again and, with one rotation already made, is counted as
  // dropped instead of moved.
  EXPECT_EQ(jpvt[2], 0);
  EXPECT_EQ(diag[2], 0.0);
}

}  // namespace
