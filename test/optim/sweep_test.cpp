/*
 * Exercises the sweep operator on packed symmetric matrices, from single pivots through the pivot
 * driver to the generalised inverse, which can also take a singular value path. A packed matrix
 * holds the lower triangle row by row, and a string of state characters beside it records which
 * rows are swept. The routines overwrite their input, so the tests keep a copy and check results
 * by multiplying back, by hand-worked values or by comparing the two paths. Workspace comes from a
 * fake host's pool, which also lets the tests provoke allocation and thread-pool failures.
 */
#include "tarvelix/optim/sweep.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "tarvelix/linalg/packed.h"
#include "test/support/fakehost.h"

namespace {

// Swaps the indices when j > i, so both triangles reach the same stored element: (2, 1) and (1, 2)
// both give 3 + 1 = 4.
int64_t idx(int i, int j) { return i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i; }

// Random symmetric positive definite matrix, packed: B'B + n I.
std::vector<double> randomSpd(int n, unsigned seed, double ridge = 1.0) {
  std::mt19937_64 g(seed);
  std::normal_distribution<double> N;
  std::vector<double> B((size_t)n * n);
  for (double& x : B) x = N(g);
  std::vector<double> A((size_t)n * (n + 1) / 2);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += B[(size_t)k * n + i] * B[(size_t)k * n + j];
      // B'B alone is only sure to be semidefinite. Adding ridge * n to the diagonal lifts every
      // eigenvalue to at least about that value, which keeps the pivots far above the tolerances
      // used here.
      A[idx(i, j)] = s + (i == j ? ridge * n : 0.0);
    }
  return A;
}

// Full product of packed A and packed G (both symmetric), element (i, j).
double prodEl(const std::vector<double>& A, const std::vector<double>& G, int n, int i, int j) {
  double s = 0;
  // k runs past both i and j, so the sum needs elements from both triangles; idx folds them onto
  // the stored one.
  for (int k = 0; k < n; ++k) s += A[idx(i, k)] * G[idx(k, j)];
  return s;
}

// Member order matters: pool is initialised from host, so host must be declared first. n is the
// largest order the workspace accepts, and a call with a smaller count of rows may reuse it.
struct Work {
  FakeHost host;
  HostPool* pool = host.newPool();
  SweepWork* w;
  explicit Work(int n, int svd = 0) { w = sweep_worknew(pool, n, nullptr, nullptr, svd); }
};

}  // namespace

TEST(SweepPivot, SmallExampleAndUndo) {
  std::vector<double> a = {4, 2, 3};
  std::string st = "00";
  double work[4];
  // Sweeping row 0 of (4 2; 2 3) stores 1/4 = 0.25 on the pivot, 2/4 = 0.5 beside it and the
  // residual 3 - 2 * 2 / 4 = 2.
  sweep_pivot(a.data(), 0, 2, st.data(), work, 1e-10);
  EXPECT_EQ(a, (std::vector<double>{0.25, 0.5, 2}));
  EXPECT_EQ(st, "10");
  // The second pivot is the residual 2: 1/2 = 0.5, -0.5/2 = -0.25 and 0.25 + 0.5 * 0.5 / 2 =
  // 0.375. With both rows swept this is the full inverse, (3 -2; -2 4) / 8.
  sweep_pivot(a.data(), 1, 2, st.data(), work, 1e-10);
  EXPECT_DOUBLE_EQ(a[0], 0.375);
  EXPECT_DOUBLE_EQ(a[1], -0.25);
  EXPECT_DOUBLE_EQ(a[2], 0.5);
  EXPECT_EQ(st, "11");
  // Row 1 is already marked '1', so the same call reverses its sweep and brings back the matrix
  // that had only row 0 swept.
  sweep_pivot(a.data(), 1, 2, st.data(), work, 1e-10);
  EXPECT_DOUBLE_EQ(a[0], 0.25);
  EXPECT_DOUBLE_EQ(a[1], 0.5);
  EXPECT_DOUBLE_EQ(a[2], 2);
  EXPECT_EQ(st, "10");
}

TEST(SweepPivot, ToleranceRefusesWithoutChangeAndNegativeToleranceAcceptsNegativePivots) {
  std::vector<double> a = {-4, 2, 3};
  std::string st = "00";
  double work[4];
  // The pivot -4 fails the positive tolerance. The call reports nothing directly; the '0' still in
  // st is how a caller learns that the row was refused.
  sweep_pivot(a.data(), 0, 2, st.data(), work, 1e-10);
  EXPECT_EQ(a, (std::vector<double>{-4, 2, 3}));
  EXPECT_EQ(st, "00");
  // A negative tolerance lets the same pivot through, and its reciprocal 1 / -4 = -0.25 is stored.
  sweep_pivot(a.data(), 0, 2, st.data(), work, -1e-10);
  EXPECT_DOUBLE_EQ(a[0], -0.25);
  EXPECT_EQ(st, "10");
}

TEST(SweepPivot, SweepingTwiceRestoresInput) {
  const int n = 7;
  std::vector<double> a = randomSpd(n, 3), orig = a;
  std::string st(n, '0');
  std::vector<double> work(2 * n);
  // Four of the seven rows are swept and then undone in another order. Sweeps on different rows
  // commute, so only the set of rows matters, not the sequence.
  for (int k : {3, 0, 5, 6}) sweep_pivot(a.data(), k, n, st.data(), work.data(), 1e-12);
  for (int k : {6, 3, 5, 0}) sweep_pivot(a.data(), k, n, st.data(), work.data(), 1e-12);
  EXPECT_EQ(st, std::string(n, '0'));
  for (size_t e = 0; e < a.size(); ++e) EXPECT_NEAR(a[e], orig[e], 1e-12 * std::fabs(orig[e]) + 1e-12);
}

TEST(SweepPivot, PartialSweepGivesCoefficientsAndResiduals) {
  // S = {0,1}, U = {2}: a regression of row 2 on rows 0 and 1.
  const int n = 3;
  std::vector<double> a = randomSpd(n, 11);
  const std::vector<double> A = a;
  std::string st = "000";
  double work[6];
  sweep_pivot(a.data(), 0, n, st.data(), work, 1e-12);
  sweep_pivot(a.data(), 1, n, st.data(), work, 1e-12);
  // The inverse of the leading 2 x 2 block is written out by hand; multiplied by row 2 it gives
  // the regression coefficients b0 and b1.
  const double det = A[idx(0, 0)] * A[idx(1, 1)] - A[idx(1, 0)] * A[idx(1, 0)];
  const double i00 = A[idx(1, 1)] / det, i11 = A[idx(0, 0)] / det, i10 = -A[idx(1, 0)] / det;
  const double b0 = i00 * A[idx(2, 0)] + i10 * A[idx(2, 1)];
  const double b1 = i10 * A[idx(2, 0)] + i11 * A[idx(2, 1)];
  EXPECT_NEAR(a[idx(0, 0)], i00, 1e-12);
  EXPECT_NEAR(a[idx(1, 0)], i10, 1e-12);
  EXPECT_NEAR(a[idx(2, 0)], b0, 1e-12);  // j swept, i not: +coefficient
  EXPECT_NEAR(a[idx(2, 1)], b1, 1e-12);
  // The unswept diagonal holds what rows 0 and 1 leave unexplained of row 2, the residual sum of
  // squares in a regression.
  EXPECT_NEAR(a[idx(2, 2)], A[idx(2, 2)] - b0 * A[idx(2, 0)] - b1 * A[idx(2, 1)], 1e-10);
}

TEST(SweepGinv, PositiveDefiniteFullInverse) {
  const int n = 12;
  Work w(n);
  std::vector<double> A = randomSpd(n, 5), a = A;
  // The null selection makes every row a candidate. The first n is the number of leading rows that
  // may be swept, the second the order of the matrix.
  ASSERT_EQ(sweep_ginv(a.data(), nullptr, n, n, w.w), 0);
  EXPECT_EQ(w.w->rank, n);
  EXPECT_EQ(std::string(w.w->row_state, n), std::string(n, '1'));
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) EXPECT_NEAR(prodEl(A, a, n, i, j), i == j ? 1.0 : 0.0, 1e-12);
}

TEST(SweepGinv, DeterminantTraceNormalisation) {
  Work w(3);
  w.w->want_det = 1;
  std::vector<double> a = {2, 0, 3, 0, 0, 4};
  ASSERT_EQ(sweep_ginv(a.data(), nullptr, 3, 3, w.w), 0);
  // The determinant comes back on the scale of the input, 2 * 3 * 4 = 24, although the matrix is
  // divided by its trace, 9, for the sweeps.
  EXPECT_NEAR(w.w->determinant, 24.0, 1e-12);
  EXPECT_NEAR(a[0], 0.5, 1e-15);
  EXPECT_NEAR(a[5], 0.25, 1e-15);
  // A zero matrix has trace 0, so scaling must not divide by it. No pivot is taken: the rank is 0
  // and the determinant is the empty product, 1.
  std::vector<double> z(6, 0.0);
  ASSERT_EQ(sweep_ginv(z.data(), nullptr, 3, 3, w.w), 0);
  EXPECT_EQ(w.w->rank, 0);
  EXPECT_EQ(w.w->determinant, 1.0);
  for (double x : z) EXPECT_EQ(x, 0.0);
}

TEST(SweepGinv, HugeDeterminantIsClamped) {
  Work w(2);
  w.w->want_det = 1;
  // The true determinant, 1e400, does not fit a double; the largest finite value is returned in
  // place of infinity.
  std::vector<double> a = {1e200, 0, 1e200};
  ASSERT_EQ(sweep_ginv(a.data(), nullptr, 2, 2, w.w), 0);
  EXPECT_EQ(w.w->determinant, 1.7976931348623157e+308);
}

TEST(SweepGinv, SingularRowIsLeftAndZeroedWithZ) {
  // Row 2 = row 0 + row 1 (rank 2 of 3).
  const int n = 3;
  std::vector<double> X = {1, 0, 1, 0, 1, 1, 1, 1, 2, 2, 1, 3};  // 4 x 3
  std::vector<double> a(6, 0.0);
  for (int r = 0; r < 4; ++r)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j) a[idx(i, j)] += X[r * 3 + i] * X[r * 3 + j];
  Work w(n);
  std::vector<double> b = a;
  // X'X has last row (9, 6, 15). Once rows 0 and 1 are swept, row 2 has coefficients 1 and 1 and
  // residual 15 - 9 - 6 = 0, so it cannot be a pivot and stays '0'.
  ASSERT_EQ(sweep_ginv(b.data(), nullptr, n, n, w.w), 0);
  EXPECT_EQ(w.w->rank, 2);
  EXPECT_EQ(std::string(w.w->row_state, n), "110");
  // The 'z' asks for the unswept row to be cleared. The option lives in the workspace and would
  // apply to later calls too, hence the reset to a blank after this one.
  w.w->options[1] = 'z';
  b = a;
  ASSERT_EQ(sweep_ginv(b.data(), nullptr, n, n, w.w), 0);
  w.w->options[1] = ' ';
  EXPECT_EQ(b[idx(2, 0)], 0.0);
  EXPECT_EQ(b[idx(2, 1)], 0.0);
  EXPECT_EQ(b[idx(2, 2)], 0.0);
  // a g-inverse: A G A = A
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      for (int k = 0; k < n; ++k) s += prodEl(a, b, n, i, k) * a[idx(k, j)];
      EXPECT_NEAR(s, a[idx(i, j)], 1e-10);
    }
}

TEST(SweepGinv, SelectionExcludesRowsAndNearTieGoesToEarlierRow) {
  Work w(3);
  std::vector<double> a = {1, 0, 1, 0, 0, 1};
  ASSERT_EQ(sweep_ginv(a.data(), "101", 3, 3, w.w), 0);
  // A row left out by the selection is marked '2', which keeps it apart from a candidate refused
  // as singular ('0'). The rank counts the swept rows alone.
  EXPECT_EQ(std::string(w.w->row_state, 3), "121");
  EXPECT_EQ(w.w->rank, 2);
  // with equal scaled diagonals the first candidate is swept first: check the
  // driver's order through a one-pivot budget
  std::vector<double> b = {1, 0, 1 + 1e-9};
  std::string st = "00";
  double scale[2] = {1, 1};
  double work[4];
  EXPECT_EQ(sweep_driver(b.data(), 0, 0, 2, st.data(), scale, work, 1e-10, nullptr, "", nullptr, 0), 1);
  std::string st2 = "00";
  std::vector<double> c = {1, 0, 1 + 1e-9};
  sweep_driver(c.data(), 0, 1, 2, st2.data(), scale, work, 1e-10, nullptr, "", nullptr, 0);
  EXPECT_EQ(st2, "11");
  EXPECT_EQ(st, "10");
}

TEST(SweepGinv, ROfZeroLeavesMatrixAndCapacityIsChecked) {
  Work w(3);
  std::vector<double> a = randomSpd(3, 9), orig = a;
  ASSERT_EQ(sweep_ginv(a.data(), nullptr, 0, 3, w.w), 0);
  EXPECT_EQ(w.w->rank, 0);
  for (size_t e = 0; e < a.size(); ++e) EXPECT_NEAR(a[e], orig[e], 1e-13 * std::fabs(orig[e]));
  std::vector<double> big = randomSpd(4, 1), big0 = big;
  // The workspace was made for order 3, so order 4 is refused with 1 before the matrix is touched;
  // the comparison after it is exact.
  EXPECT_EQ(sweep_ginv(big.data(), nullptr, 4, 4, w.w), 1);
  EXPECT_EQ(big, big0);
}

TEST(SweepGinv, RangeFailure) {
  Work w(2);
  w.w->use_svd = 0;
  std::vector<double> a = {1e103, 0, 1e103};
  // after normalisation by the trace the elements are 0.5: in range
  EXPECT_EQ(sweep_ginv(a.data(), nullptr, 2, 2, w.w), 0);
  w.w->use_svd = 1;  // no svd matrix: sweep path still taken
  std::vector<double> b = {1e103, 0, 1e103};
  EXPECT_EQ(sweep_ginv(b.data(), nullptr, 2, 2, w.w), 0);
}

TEST(SweepWork, SizesAndLimits) {
  FakeHost host;
  HostPool* pool = host.newPool();
  int64_t bytes = 0;
  SweepWork* w = sweep_worknew(pool, 10, nullptr, &bytes, 1);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(bytes, (int64_t)sizeof(SweepWork) + 250 + 1600);
  EXPECT_EQ(w->use_svd, 1);
  EXPECT_EQ(w->tolerance, 1e-10);
  EXPECT_STREQ(w->options, "  ");
  sweep_workfree(pool, w);
  EXPECT_EQ(sweep_worknew(pool, kSweepMaxOrder + 1, nullptr, &bytes, 0), nullptr);
  host.failAllocationsAfter(1);
  // Order 10 succeeded above, so the null here comes from the failed allocation. Callers have to
  // check for it.
  EXPECT_EQ(sweep_worknew(pool, 10, nullptr, &bytes, 0), nullptr);
}

TEST(SweepThreadsSetup, BandPartition) {
  FakeHost host;  // no thread-pool extension: setup fails to load it
  SweepThreads ctx{};
  // Rows of a triangle grow longer downwards, so equal work needs bands ending near n * sqrt(k /
  // T): for 1000 rows and 4 threads 500, 707, 866 and 1000; for 251 rows and 2 threads 177 and
  // 251.
  struct Case {
    int n, T;
    std::vector<int> ends;
  } cases[] = {{1000, 4, {500, 707, 866, 1000}}, {251, 2, {177, 251}}};
  for (const Case& c : cases) {
    ctx = SweepThreads{};
    // The bands are laid out before the thread pool is loaded, so ctx.tasks can still be read
    // after the abort is thrown.
    try {
      sweep_setup(c.T, c.n, 0, 0, &ctx);
    } catch (const FakeAbort& a) {
      EXPECT_EQ(a.code, 1012);  // the fake host offers no thread pool
    }
    ASSERT_NE(ctx.tasks, nullptr);
    for (int i = 0; i < c.T; ++i) EXPECT_EQ(ctx.tasks[i].end_row, c.ends[i]) << c.n << " band " << i;
    EXPECT_EQ(ctx.tasks[0].first_row, 0);
  }
  ASSERT_EQ(host.internalErrors.size(), 2u);
  EXPECT_EQ(host.internalErrors[0], "qzExtensionLoad failed in zpudi");
  SweepThreads single{};
  // Eight threads are requested, but order 249 is small enough to stay on one, so no pool is
  // loaded and nothing aborts.
  sweep_setup(8, 249, 0, 0, &single);
  EXPECT_EQ(single.single, 1);
  sweep_free(&single);
}

TEST(SweepGinv, SvdPathMatchesSweepOnFullRankAndIsAGInverseWhenSingular) {
  const int n = 6;
  Work sw(n, 0), vw(n, 1);
  std::vector<double> A = randomSpd(n, 21), a = A, b = A;
  ASSERT_EQ(sweep_ginv(a.data(), nullptr, n, n, sw.w), 0);
  // A full-rank matrix has just one inverse, so both paths must agree up to rounding.
  ASSERT_EQ(sweep_ginv(b.data(), nullptr, n, n, vw.w), 0);
  EXPECT_EQ(vw.w->rank, n);
  for (size_t e = 0; e < a.size(); ++e) EXPECT_NEAR(a[e], b[e], 1e-12 * (std::fabs(a[e]) + 1));
  // rank 2 of 3: a Moore-Penrose inverse, rank counts the kept values
  std::vector<double> S = {2, 1, 2, 3, 3, 6};  // rows (2), (1 2), (3 3 6): row 2 = row 0 + row 1
  std::vector<double> g = S;
  Work v3(3, 1);
  v3.w->want_det = 1;
  ASSERT_EQ(sweep_ginv(g.data(), nullptr, 3, 3, v3.w), 0);
  EXPECT_EQ(v3.w->rank, 2);
  // For this singular matrix the singular value path gives a NaN as determinant even with want_det
  // set. Top bits of 0xFFFF are a NaN pattern as well.
  EXPECT_TRUE(std::isnan(v3.w->determinant) || v3.w->determinant != v3.w->determinant ||
              (std::bit_cast<uint64_t>(v3.w->determinant) >> 48) == 0xFFFF);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      // With rank 2 the product S G cannot be the identity, so the test asks for S G S = S
      // instead.
      double s = 0;
      for (int k = 0; k < 3; ++k) s += prodEl(S, g, 3, i, k) * S[idx(k, j)];
      EXPECT_NEAR(s, S[idx(i, j)], 1e-10);
    }
  // trailing rows: coefficients and residuals like the sweep path
  const int m = 4;
  std::vector<double> T = randomSpd(m, 8), t1 = T, t2 = T;
  Work s4(m, 0), v4(m, 1);
  // Three of the four rows may be swept. All ten packed elements are compared, so the inverse
  // block, the coefficients in row 3 and its residual are covered.
  ASSERT_EQ(sweep_ginv(t1.data(), nullptr, 3, m, s4.w), 0);
  ASSERT_EQ(sweep_ginv(t2.data(), nullptr, 3, m, v4.w), 0);
  for (size_t e = 0; e < t1.size(); ++e) EXPECT_NEAR(t1[e], t2[e], 1e-11 * (std::fabs(t1[e]) + 1)) << e;
}
