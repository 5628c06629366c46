/*
 * Checks the cross-product code from raw rows up to assembled results, on a fake host that
 * supplies pools and utility files and records internal errors. A CrossAcc sums weighted rows into
 * a packed triangle while writing them to a file. An SscpMatrix is built from names and kinds,
 * reset with a mode, and then fed rows singly, in batches or through a fetch callback. A CrossSel
 * picks rows and columns of such a matrix by name, and the zicrs* calls combine the selected cells
 * with weight matrices. Expected values come from plain loops over the same rows or from a second
 * matrix filled another way.
 */
#include "tarvelix/optim/crossprod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/tables.h"
#include "host/missing.h"
#include "test/support/fakehost.h"

namespace {

// Index into a lower triangle packed by rows. The arguments may come in either order, since both
// halves share one cell: (2,1) and (1,2) both give 3 + 1 = 4. The cast makes the product 64-bit
// before it is formed.
int64_t pidx(int i, int j) { return i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i; }

// Only the pointer to each text is stored, so the strings must outlive the result; the literals
// passed here do. The length leaves out the terminating null.
std::vector<CountedName> names(const std::vector<const char*>& v) {
  std::vector<CountedName> out;
  for (const char* s : v) out.push_back({0, (int32_t)std::strlen(s), s});
  return out;
}

// Finds where a name landed in the matrix. Positions go through index because merging and kinds
// can make them differ from the order in which the names were given. The result is -1 for a name
// the matrix does not hold, which must not be passed on to pidx.
int position(const SscpMatrix* m, const char* name) {
  for (int k = 0; k < m->count; ++k) {
    const CountedName& c = m->names[m->index[k]];
    if (std::string(c.text, c.len) == name) return k;
  }
  return -1;
}

// The record as its owner holds it: at the end the utility file is closed
// with deletion (as the normality test does once it has read it) and the
// pool destroyed.
struct OwnedAcc {
  // Zeroed at the start, so the destructor finds a null file if initialisation did not get as far
  // as opening one. Tests declare the FakeHost first, so this record is released while the host
  // still exists.
  CrossAcc acc{};
  ~OwnedAcc() {
    if (acc.file) qzUtilFileClose(acc.file, 1);
    qzPoolDestroy(acc.pool);
  }
};

}  // namespace

// ------------------------------------------------------------------ CrossAcc

TEST(CrossAcc, WeightedRowsGiveXtWXAndFileRecords) {
  FakeHost host;
  OwnedAcc owned;
  CrossAcc& acc = owned.acc;
  acc.n = 3;
  ASSERT_EQ(modcross_accinit(&acc), 0);
  EXPECT_EQ(acc.blockSize, 505);
  ASSERT_NE(acc.sweepWork, nullptr);
  const double X[4][3] = {{1, 2, 3}, {-1, 0.5, 2}, {4, 1, 0}, {2, 2, 2}};
  // The zero weight belongs to an accepted row: it adds nothing to the sums, yet it is counted and
  // written to the file. Hence count is 4 while the weights add up to 1 + 2.5 + 0 + 0.5 = 4.
  const double W[4] = {1, 2.5, 0, 0.5};
  for (int r = 0; r < 4; ++r) ASSERT_EQ(modcross_accadd(&acc, X[r], W[r]), 0);
  EXPECT_EQ(acc.count, 4);
  EXPECT_DOUBLE_EQ(acc.weightSum, 4.0);
  for (int i = 0; i < 3; ++i) {
    double s = 0;
    // The sums take each value times the square root of its weight, not the weight itself. The
    // products below carry the full weight because two such scaled values are multiplied.
    for (int r = 0; r < 4; ++r) s += std::sqrt(W[r]) * X[r][i];
    EXPECT_NEAR(acc.sums[i], s, 1e-14);
    for (int j = 0; j <= i; ++j) {
      double c = 0;
      for (int r = 0; r < 4; ++r) c += W[r] * X[r][i] * X[r][j];
      EXPECT_NEAR(acc.sscp[pidx(i, j)], c, 1e-13) << i << "," << j;
    }
  }
  // A record is two runs of n doubles, 2 * 3 * 8 = 48 bytes here, so four rows take 192 bytes, the
  // zero-weight row included.
  ASSERT_EQ(fakeUtilFileSize(acc.file), 16 * 3 * 4);
  ASSERT_EQ(qzUtilFileSeek(acc.file, 0), 0);
  for (int r = 0; r < 4; ++r) {
    double rec[6];
    ASSERT_EQ(qzUtilFileRead(acc.file, rec, sizeof rec), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(rec[i], std::sqrt(W[r]) * X[r][i]);
      // Both halves of a record hold the same scaled values at this stage.
      EXPECT_EQ(rec[i], rec[i + 3]);
    }
  }
}

TEST(CrossAcc, RowWithMissingValueIsRefusedWhole) {
  FakeHost host;
  OwnedAcc owned;
  CrossAcc& acc = owned.acc;
  acc.n = 2;
  ASSERT_EQ(modcross_accinit(&acc), 0);
  const double good[2] = {1, 2};
  const double bad[2] = {3, kMissing};
  ASSERT_EQ(modcross_accadd(&acc, good, 1.0), 0);
  EXPECT_EQ(modcross_accadd(&acc, bad, 1.0), kCrossRowRefused);
  EXPECT_EQ(modcross_accadd(&acc, good, kMissing), kCrossRowRefused);
  // A refusal must leave no trace. Had the valid 3 of the bad row been added before its missing
  // value was noticed, sums[0] would be 4. The file likewise keeps one record of 2 * 2 * 8 = 32
  // bytes.
  EXPECT_EQ(acc.count, 1);
  EXPECT_EQ(acc.sums[0], 1.0);
  EXPECT_EQ(acc.weightSum, 1.0);
  EXPECT_EQ(fakeUtilFileSize(acc.file), 32);
}

TEST(CrossAcc, FailedWriteIsNotCountedAndCallerWorkIsKept) {
  FakeHost host;
  OwnedAcc owned;
  CrossAcc& acc = owned.acc;
  acc.n = 2;
  // A work area set before initialisation is kept rather than replaced by one from the pool, so it
  // must outlive the record's use.
  double mine[4] = {9, 9, 9, 9};
  acc.work = mine;
  ASSERT_EQ(modcross_accinit(&acc), 0);
  EXPECT_EQ(acc.work, mine);
  // The very first write fails. The count and the weight sum must still be zero afterwards, so
  // they may change only once a write has succeeded.
  host.failUtilWritesAfter(0);
  const double x[2] = {1, 1};
  EXPECT_NE(modcross_accadd(&acc, x, 1.0), 0);
  EXPECT_EQ(acc.count, 0);
  EXPECT_EQ(acc.weightSum, 0.0);
}

// A refused row and a failed write give different results, whatever status
// the host's write returns: the caller skips the one and stops on the other.
TEST(CrossAcc, RefusalIsNeverAWriteFailure) {
  const double good[2] = {1, 2}, bad[2] = {kMissing, 2};
  // The list includes the refusal code itself as a write status. That one has to come back as
  // kStatusIo, otherwise a caller would skip the row and carry on after a failed write; the other
  // statuses pass through unchanged.
  for (int status : {-7, -1, (int)kStatusIo, kStatusEndOfData, kCrossRowRefused}) {
    FakeHost host;
    OwnedAcc owned;
    CrossAcc& acc = owned.acc;
    acc.n = 2;
    ASSERT_EQ(modcross_accinit(&acc), 0);
    host.failUtilWritesAfter(0, status);
    const int32_t failed = modcross_accadd(&acc, good, 1.0);
    EXPECT_NE(failed, 0) << status;
    EXPECT_NE(failed, kCrossRowRefused) << status;
    EXPECT_EQ(failed, status == kCrossRowRefused ? kStatusIo : status);
    EXPECT_EQ(modcross_accadd(&acc, bad, 1.0), kCrossRowRefused) << status;
    // A negative weight is refused like a missing value, whereas a zero weight is accepted.
    EXPECT_EQ(modcross_accadd(&acc, good, -1.0), kCrossRowRefused) << status;
    EXPECT_EQ(acc.count, 0);
    host.failUtilWritesAfter(1, status);  // the second half of the record fails
    // Here an error is returned although the row has been counted, so a non-zero result does not
    // by itself mean that the totals are unchanged.
    EXPECT_EQ(modcross_accadd(&acc, good, 1.0), failed) << status;
    EXPECT_EQ(acc.count, 1);  // the row is counted: its first half is written
  }
}

// ---------------------------------------------------------------- SscpMatrix

TEST(SscpMatrix, EqualNamesMergeAndKindTwoLeads) {
  FakeHost host;
  HostPool* pool = host.newPool();
  auto nm = names({"A", "B", "A"});
  SscpMatrix* m = modcross_new(pool, nm.data(), 3, nullptr, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->count, 2);
  // The kind 2 sits on the second A only. The merged variable takes it and moves to the front, and
  // end2 becomes 1, just past the single kind-2 position.
  uint8_t kinds[3] = {0, 0, 2};
  SscpMatrix* k = modcross_new(pool, nm.data(), 3, kinds, 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->count, 2);
  EXPECT_EQ(position(k, "A"), 0);
  EXPECT_EQ(k->end2, 1);
  // Neither an empty name list nor a null pool can give a matrix; both return null.
  EXPECT_EQ(modcross_new(pool, nm.data(), 0, nullptr, 0), nullptr);
  EXPECT_EQ(modcross_new(nullptr, nm.data(), 3, nullptr, 0), nullptr);
}

TEST(SscpMatrix, RowCheckLimitsAndRejections) {
  FakeHost host;
  auto nm = names({"Y", "Z"});
  uint8_t kinds[2] = {1, 0};
  SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 2, kinds, 0);
  modcross_reset(m, 1);
  const double C = 1.3407807929942597e152;
  const double w = 4.0;
  // The bound applies to a value times the square root of the weight. With weight 4 the largest
  // value allowed is C / 2: exactly that passes, and a ten-millionth more does not.
  const double lim = C / 2.0;
  // A result of -1 rejects the row, 0 accepts it whole and 1 accepts it as partial. The same
  // defect is judged by kind: an oversized or missing Y (kind 1) rejects the row, while an
  // oversized or missing Z (kind 0) only makes it partial.
  struct Case {
    double y, z, w, f;
    int expect;
  } cases[] = {
      {1, 1, 0, 1, -1},       {1, 1, -1, 1, -1},      {1, 1, INFINITY, 1, -1}, {1, 1, 1, 0, -1},
      {1, 1, 1, C * 2, -1},   {lim, 1, w, 1, 0},      {lim * 1.0000001, 1, w, 1, -1},
      {1, lim * 1.0000001, w, 1, 1}, {1, kMissing, 1, 1, 1}, {kMissing, 1, 1, 1, -1},
  };
  int counted = 0;
  for (const Case& c : cases) {
    const double row[2] = {c.y, c.z};
    const int32_t before = m->rowNumber;
    EXPECT_EQ(modcross_rowcheck(m, row, nullptr, c.w, c.f), c.expect) << c.y << " " << c.z << " " << c.w;
    // Partial rows advance the row number as complete ones do, and rejected rows leave it alone.
    // Three of the ten cases advance it.
    counted += c.expect != -1;
    EXPECT_EQ(m->rowNumber, before + (c.expect != -1));
  }
  EXPECT_EQ(m->rowNumber, counted);
}

namespace {

struct Data {
  std::vector<std::vector<double>> rows;
};

// 3 variables: Y (kind 1), X1, X2 (kind 0); random rows, some partial.
Data makeData(int n, unsigned seed, double partialRate) {
  // The seed is fixed, but the standard does not prescribe the exact values a distribution draws,
  // so tests should compute what they expect from the rows instead of storing constants.
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> U(-2, 2);
  std::uniform_real_distribution<double> P(0, 1);
  Data d;
  for (int r = 0; r < n; ++r) {
    std::vector<double> row = {U(g), U(g), U(g)};
    // Only X2 can go missing; Y and X1 are present in each row. That makes these rows partial and
    // not rejected.
    if (P(g) < partialRate) row[2] = kMissing;
    d.rows.push_back(row);
  }
  return d;
}

// Runs one complete pass and returns a copy of the packed matrix, so a later pass over the same
// matrix cannot change an earlier result. The finish call ends the pass before the copy is taken.
// sscpBytes is a size in bytes, hence the division by 8.
std::vector<double> pass(SscpMatrix* m, const Data& d, int mode) {
  modcross_reset(m, mode);
  for (const auto& row : d.rows) modcross_addobs(m, row.data(), nullptr, 1.5, 1.0);
  modcross_finish(m);
  return std::vector<double>(m->sscp, m->sscp + m->sscpBytes / 8);
}

}  // namespace

TEST(SscpMatrix, ModesOverRepeatedPassesAndBufferedEqualsUnbuffered) {
  FakeHost host;
  auto nm = names({"Y", "X1", "X2"});
  uint8_t kinds[3] = {1, 0, 0};
  const Data d = makeData(40, 3, 0.3);
  SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 3, kinds, 0);
  const std::vector<double> p1 = pass(m, d, 1);
  // only complete rows in the matrix
  const int y = position(m, "Y"), x2 = position(m, "X2");
  double s = 0;
  for (const auto& r : d.rows)
    if (!ismissing(r[2])) s += 1.5 * r[0] * r[2];
  EXPECT_NEAR(p1[pidx(y, x2)], s, 1e-12);
  // The same rows are passed again over a matrix that already holds them. The result must equal
  // the first pass, not add to it. A small tolerance is allowed because the sums may be formed in
  // another order.
  for (int mode : {0, 2}) {
    const std::vector<double> p = pass(m, d, mode);
    for (size_t e = 0; e < p.size(); ++e) EXPECT_NEAR(p[e], p1[e], 1e-12) << "mode " << mode;
  }
  // partial rows listed once each, even after a mode-2 pass
  int partial = 0;
  for (const auto& r : d.rows) partial += ismissing(r[2]);
  // Three passes have met the same partial rows by now, and each row must still be listed once.
  EXPECT_EQ(m->partialCount, partial);
  // buffered
  SscpMatrix* b = modcross_new(host.newPool(), nm.data(), 3, kinds, 0);
  b->batchSize = 3;
  // Room for batchSize rows of three variables each, 3 * 3 = 9 doubles. The test owns both arrays,
  // so the matrix must not be used after they are deleted. The checks in between are EXPECT, which
  // does not leave the function, so the deletes are reached.
  b->batchValues = new double[9];
  b->batchWeighted = new double[9];
  for (int mode : {1, 0, 2}) {
    const std::vector<double> pb = pass(b, d, mode);
    for (size_t e = 0; e < pb.size(); ++e) EXPECT_NEAR(pb[e], p1[e], 1e-12) << "buffered mode " << mode;
  }
  delete[] b->batchValues;
  delete[] b->batchWeighted;
}

TEST(SscpMatrix, RowTurningPartialInModeZeroIsRemoved) {
  FakeHost host;
  auto nm = names({"Y", "X"});
  uint8_t kinds[2] = {1, 0};
  SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 2, kinds, 0);
  Data d{{{1, 2}, {3, 4}, {5, 6}}};
  pass(m, d, 1);
  Data d2 = d;
  d2.rows[1][1] = kMissing;
  // The mode 0 pass starts from a matrix in which the second row was complete. Now that its X is
  // missing, its products have to go, Y*Y included: 1.5 * (1 + 25) = 39 instead of 1.5 * (1 + 9 +
  // 25) = 52.5.
  const std::vector<double> p = pass(m, d2, 0);
  Data d3{{{1, 2}, {5, 6}}};
  SscpMatrix* ref = modcross_new(host.newPool(), nm.data(), 2, kinds, 0);
  const std::vector<double> r = pass(ref, d3, 1);
  for (size_t e = 0; e < p.size(); ++e) EXPECT_NEAR(p[e], r[e], 1e-12);
}

TEST(SscpMatrix, PartialListGrowsAndKindTwoRestriction) {
  FakeHost host;
  auto nm = names({"R", "A", "B"});
  uint8_t kinds[3] = {2, 0, 0};
  SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 3, kinds, 0);
  modcross_reset(m, 1);
  for (int i = 0; i < 20; ++i) {
    // The first 16 rows lack B and are only listed as partial; the last 4 are complete and enter
    // the matrix. R*A is therefore 4 * (1 * 2) = 8.
    const double row[3] = {1, 2, i < 16 ? kMissing : 3.0};
    modcross_addobs(m, row, nullptr, 1, 1);
  }
  EXPECT_EQ(m->partialCount, 16);
  EXPECT_EQ(m->partialCap, 48);
  const int a = position(m, "A"), b = position(m, "B"), r = position(m, "R");
  EXPECT_EQ(m->sscp[pidx(a, b)], 0.0);  // no product between two non-kind-2 variables
  // Once a kind-2 variable is present, products are formed with it only, so even the square of A
  // stays zero.
  EXPECT_EQ(m->sscp[pidx(a, a)], 0.0);
  EXPECT_EQ(m->sscp[pidx(r, a)], 4 * 2.0);
}

TEST(SscpMatrix, IdentityModeSizedForEveryPosition) {
  FakeHost host;
  auto nm = names({"A", "B", "C"});
  // The last argument selects the mode in which a missing value does not make the row partial. The
  // row below is added with its full weight, the missing B is noted in replaced, and C*A still
  // gets 2 * 1. Cells are addressed by name order here, without position().
  SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 3, nullptr, 1);
  ASSERT_NE(m, nullptr);
  modcross_reset(m, 1);
  const double row[3] = {1, kMissing, 2};
  EXPECT_EQ(modcross_addobs(m, row, nullptr, 1, 1), 1.0);
  EXPECT_EQ(m->replaced[1], 1);
  EXPECT_EQ(m->pairCounts[pidx(2, 1)], 1);
  EXPECT_EQ(m->sscp[pidx(2, 0)], 2.0);
}

// ------------------------------------------------------------------ CrossSel

TEST(CrossSel, SubmatOrderAndRectangularBlock) {
  FakeHost host;
  auto nm = names({"A", "B", "C"});
  SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 3, nullptr, 0);
  modcross_reset(m, 1);
  const double row[3] = {1, 2, 3};
  modcross_addobs(m, row, nullptr, 1, 1);
  auto rev = names({"C", "B", "A"});
  // No columns are given, so the selection is square over its rows, in the order asked for and not
  // the matrix's own: C comes first and dest[0] is 3 * 3 = 9.
  CrossSel* s = zicrsei(m, rev.data(), 3, nullptr, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->symmetric, 1);
  EXPECT_EQ(s->ncols, 3);
  EXPECT_EQ(s->colPos, s->rowPos);
  double dest[6];
  modcross_submat(s, dest);
  EXPECT_EQ(dest[0], 9.0);             // C*C
  EXPECT_EQ(dest[pidx(2, 0)], 3.0);    // A*C
  EXPECT_EQ(dest[pidx(2, 2)], 1.0);
  auto cols = names({"A"});
  auto rows = names({"B", "C"});
  // With separate columns the result is laid out as one packed triangle with the columns first: A
  // is 0, B is 1 and C is 2. Only the cells joining a row to a column are written, A*B = 2 and A*C
  // = 3, so the caller must fill the rest.
  CrossSel* r = zicrsei(m, rows.data(), 2, cols.data(), 1);
  ASSERT_NE(r, nullptr);
  double big[6] = {-1, -1, -1, -1, -1, -1};
  modcross_submat(r, big);
  EXPECT_EQ(big[pidx(1, 0)], 2.0);
  EXPECT_EQ(big[pidx(2, 0)], 3.0);
  EXPECT_EQ(big[pidx(0, 0)], -1.0);   // diagonal blocks untouched
  EXPECT_EQ(big[pidx(2, 1)], -1.0);
}

TEST(CrossSel, UnknownNamesAndNonSquareSystems) {
  FakeHost host;
  auto nm = names({"A", "B"});
  SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 2, nullptr, 0);
  auto bad = names({"Q"});
  EXPECT_EQ(zicrsei(m, bad.data(), 1, nullptr, 0), nullptr);
  ASSERT_EQ(host.internalErrors.size(), 1u);
  EXPECT_EQ(host.internalErrors[0], "zicrsei:Q not in the original cross matrix");
  // An empty row list also gives null, but without reporting an internal error, as the unchanged
  // error count shows.
  EXPECT_EQ(zicrsei(m, nullptr, 0, nm.data(), 2), nullptr);
  EXPECT_EQ(host.internalErrors.size(), 1u);
  auto cols = names({"A"});
  CrossSel* s = zicrsei(m, nm.data(), 2, cols.data(), 1);
  ASSERT_NE(s, nullptr);
  double out[3];
  double B[3] = {1, 0, 1};
  // Two rows against one column is not a square system. The assembly signals this by returning 1,
  // and the quadratic form by a missing value with its status set to 1.
  EXPECT_EQ(zicrsxs(s, B, out), 1);
  int32_t st = 0;
  EXPECT_TRUE(ismissing(zicrsqf(s, B, B, &st)));
  EXPECT_EQ(st, 1);
}

TEST(CrossSel, AssemblyDoublesSharedResultIndex) {
  FakeHost host;
  auto nm = names({"A", "B"});
  SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 2, nullptr, 0);
  modcross_reset(m, 1);
  const double row[2] = {1, 2};
  modcross_addobs(m, row, nullptr, 1, 1);
  CrossSel* s = zicrsei(m, nm.data(), 2, nullptr, 0);
  // Both variables share weight 0 and result 0, so all the cells fall into out[0]. The
  // off-diagonal cell is stored once but stands for two, giving 1 + 2 * 2 + 4 = 9; adding it once
  // would give 7. The selection only points at these arrays.
  int16_t wi[2] = {0, 0}, oi[2] = {0, 0};
  s->weightIndex = wi;
  s->outIndex = oi;
  s->outSize = 1;
  const double B[1] = {1};
  double out[1];
  ASSERT_EQ(zicrsxs(s, B, out), 0);
  const int a = position(m, "A"), b = position(m, "B");
  // items (0,0), (0,1) doubled, (1,1)
  const double M00 = m->sscp[pidx(s->rowPos[0], s->rowPos[0])];
  const double M10 = m->sscp[pidx(s->rowPos[1], s->rowPos[0])];
  const double M11 = m->sscp[pidx(s->rowPos[1], s->rowPos[1])];
  EXPECT_EQ(out[0], M00 + 2 * M10 + M11);
  EXPECT_EQ(M10, 2.0);
  (void)a;
  (void)b;
}

TEST(CrossSel, InstrumentMapFailsOnUnknownName) {
  FakeHost host;
  auto xn = names({"Z1", "Z2"});
  uint8_t xk[2] = {2, 0};
  SscpMatrix* X = modcross_new(host.newPool(), xn.data(), 2, xk, 0);
  auto mn = names({"Q"});
  SscpMatrix* M = modcross_new(host.newPool(), mn.data(), 1, nullptr, 0);
  CrossSel* s = zicrsei(M, mn.data(), 1, nullptr, 0);
  ASSERT_NE(s, nullptr);
  double A[1] = {1}, B[1] = {1}, out[1];
  EXPECT_EQ(zicrsxp(&X, s, A, B, out), 1);
  // The failed lookup must not leave a map behind that a later call could take for a finished one.
  EXPECT_EQ(X->instrMap, nullptr);
  ASSERT_FALSE(host.internalErrors.empty());
  EXPECT_EQ(host.internalErrors.back(), "Can't find name in Instrument list Q");
}

namespace {

// Rows a fetch callback hands to crossobsloop, one a call.
struct FetchRows {
  // The callback receives nothing but the head matrix, so its state has to be static. It survives
  // from one run to the next: set next back to 0 before each loop, or no rows are delivered.
  static inline const std::vector<std::vector<double>>* rows = nullptr;
  static inline size_t next = 0;
  // Matrices keep a pointer into this buffer after fetch returns, so it cannot be a local
  // variable. The next fetch overwrites it.
  static inline std::vector<double> row;
  static inline double weight = 1;  // -1 for the second row: a weight the check refuses
  static int32_t fetch(SscpMatrix* head) {
    if (next >= rows->size()) return 1;
    // Tested before next is advanced, so index 1 is the second row. The weight affects only a
    // matrix whose weightRef points here.
    weight = next == 1 ? -1 : 1;
    row = (*rows)[next++];
    // The whole list shares one row. A matrix over fewer variables reads just the leading values,
    // as the Y, X1 matrix does below.
    for (SscpMatrix* m = head; m; m = m->next) m->rowValues = row.data();
    return 0;
  }
};

}  // namespace

// The observation loop over a fetch callback accumulates what modcross_addobs
// does row by row, buffered or not, and a rejected row is skipped (or, with
// stopOnReject, ends the loop); without a callback it fails.
TEST(SscpMatrix, ObservationLoopEqualsRowByRowAccumulation) {
  FakeHost host;
  auto nm = names({"Y", "X1", "X2"});
  const std::vector<std::vector<double>> rows = {{1, 2, 3}, {0.5, -1, 4}, {2, 1, kMissing}, {-3, 0.25, 2}, {1, 1, 1}};
  SscpMatrix* ref = modcross_new(host.newPool(), nm.data(), 3, nullptr, 0);
  modcross_reset(ref, 1);
  for (const auto& r : rows) modcross_addobs(ref, r.data(), nullptr, 1, 1);
  for (int32_t batch : {0, 2}) {
    SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 3, nullptr, 0);
    modcross_reset(m, 1);
    // Only the batch size is set, with no buffers supplied by the caller. The comparison can be
    // exact because the values and their products are small binary fractions, whose sums do not
    // depend on the order.
    m->batchSize = batch;
    m->fetch = FetchRows::fetch;
    FetchRows::rows = &rows;
    FetchRows::next = 0;
    ASSERT_EQ(crossobsloop(m), 0);
    EXPECT_EQ(FetchRows::next, rows.size());
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j <= i; ++j) EXPECT_EQ(m->sscp[pidx(i, j)], ref->sscp[pidx(i, j)]) << batch << ' ' << i << j;
    EXPECT_EQ(m->weightTotal, 4.0) << batch;  // the row with a missing value is not counted
  }
  // A list of two: the head refuses the second row by its weight; the
  // second matrix (no weight) takes it, unless the head's stopOnReject ends
  // that row's walk of the list.
  auto yx = names({"Y", "X1"});
  for (int64_t stopOnReject : {0, 1}) {
    SscpMatrix* head = modcross_new(host.newPool(), nm.data(), 3, nullptr, 0);
    SscpMatrix* second = modcross_new(host.newPool(), yx.data(), 2, nullptr, 0);
    modcross_reset(head, 1);
    modcross_reset(second, 1);
    head->next = second;
    head->weightRef = &FetchRows::weight;
    head->fetch = FetchRows::fetch;
    head->stopOnReject = stopOnReject;
    FetchRows::next = 0;
    ASSERT_EQ(crossobsloop(head), 0);
    EXPECT_EQ(FetchRows::next, rows.size());
    EXPECT_EQ(head->weightTotal, 3.0);  // neither the refused row nor the one with a missing value
    // The second matrix has no X2, so the row missing it is complete here and all 5 rows can
    // count. With stopOnReject it loses only the row the head refused, leaving 4; a row that is
    // merely partial for the head still reaches it.
    EXPECT_EQ(second->weightTotal, stopOnReject ? 4.0 : 5.0);
  }
  SscpMatrix* none = modcross_new(host.newPool(), nm.data(), 3, nullptr, 0);
  EXPECT_EQ(crossobsloop(none), 1);
}

// Adding a row's tail after the row check gives what the whole row adds.
TEST(SscpMatrix, TailAfterTheRowCheckEqualsTheWholeRow) {
  FakeHost host;
  auto nm = names({"Y", "X1", "X2"});
  uint8_t kinds[3] = {2, 1, 0};
  SscpMatrix* whole = modcross_new(host.newPool(), nm.data(), 3, kinds, 0);
  SscpMatrix* tail = modcross_new(host.newPool(), nm.data(), 3, kinds, 0);
  modcross_reset(whole, 1);
  modcross_reset(tail, 1);
  for (const auto& r : std::vector<std::vector<double>>{{1, 2, 3}, {0.5, -1, 4}, {-2, 0.25, 8}}) {
    const double w1 = modcross_addobs(whole, r.data(), nullptr, 2, 1);
    const int32_t rc = modcross_rowcheck(tail, r.data(), nullptr, 2, 1);
    // The check's result is handed on to addtail, so a rejected row (-1) must stop here. Both
    // calls need the same row and weights.
    ASSERT_GE(rc, 0);
    EXPECT_EQ(modcross_addtail(tail, r.data(), nullptr, 2, 1, rc), w1);
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_EQ(tail->sscp[pidx(i, j)], whole->sscp[pidx(i, j)]) << i << j;
}

// A selection over another matrix's names equals the one named by hand; a
// block copied from a bigger packed matrix at an offset assembles as the
// matrix holding it; the quadratic assembly weighs each cell by V.
TEST(CrossSel, OtherMatrixRowsBlockCopyAndQuadraticAssembly) {
  FakeHost host;
  auto nm = names({"A", "B"});
  SscpMatrix* m = modcross_new(host.newPool(), nm.data(), 2, nullptr, 0);
  SscpMatrix* m2 = modcross_new(host.newPool(), nm.data(), 2, nullptr, 0);
  modcross_reset(m, 1);
  const double row[2] = {1, 2};
  modcross_addobs(m, row, nullptr, 1, 1);
  CrossSel* byHand = zicrsei(m, nm.data(), 2, nullptr, 0);
  std::vector<CountedName> m2Order;
  // Lists m2's names by position, which is the order zicrsem is expected to follow. m2 gets no
  // rows, since only its names matter.
  for (int k = 0; k < m2->count; ++k) m2Order.push_back(m2->names[m2->index[k]]);
  CrossSel* fromOther = zicrsei(m, m2Order.data(), 2, nullptr, 0);
  CrossSel* em = zicrsem(m, m2, nullptr, 0);
  ASSERT_NE(em, nullptr);
  ASSERT_NE(fromOther, nullptr);
  ASSERT_NE(byHand, nullptr);
  for (int k = 0; k < 2; ++k) EXPECT_EQ(em->rowPos[k], fromOther->rowPos[k]) << k;
  EXPECT_EQ(zicrsem(m, nullptr, nullptr, 0), nullptr);

  int16_t wi[2] = {0, 1}, oi[2] = {0, 1};
  for (CrossSel* s : {em}) {
    s->weightIndex = wi;
    s->outIndex = oi;
    s->outSize = 2;
  }
  const double B[3] = {1, 0.5, 2};
  double viaMatrix[3], viaBlock[3];
  ASSERT_EQ(zicrsxs(em, B, viaMatrix), 0);
  // The same cells in a 4 x 4 packed matrix from position 1.
  std::vector<double> big(10, -7);
  const std::vector<double> held(m->sscp, m->sscp + 3);
  // Starting at position 1, the three cells land at packed indexes 2, 4 and 5. The others hold -7,
  // so reading outside the block would show in the result.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j <= i; ++j) big[pidx(1 + i, 1 + j)] = held[pidx(i, j)];
  // Cleared so that the result can only come from the block. The check after the call shows that
  // zicrsxb leaves the block in m's own sscp, replacing what was there.
  std::fill(m->sscp, m->sscp + 3, 0.0);
  ASSERT_EQ(zicrsxb(em, big.data(), 1, B, viaBlock), 0);
  for (int e = 0; e < 3; ++e) EXPECT_EQ(viaBlock[e], viaMatrix[e]) << e;
  for (int e = 0; e < 3; ++e) EXPECT_EQ(m->sscp[e], held[e]) << e;

  // zicrsgq: out[a] sums M(row b, col a) V(b, weight a); out[q] is the
  // quadratic form of M's selected block with V: sum over i, j of M_ij V_ij.
  double V[3] = {1, 0.5, 2};
  // One entry for each of the two weights and one more at the end for the quadratic form.
  double gq[3];
  ASSERT_EQ(zicrsgq(em, V, gq), 0);
  double quad = 0;
  // Runs over both halves of the square, so the off-diagonal cell counts twice. With A selected
  // first this is 1 * 1 + 2 * (2 * 0.5) + 4 * 2 = 11.
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) quad += m->sscp[pidx(em->rowPos[i], em->rowPos[j])] * V[pidx(i, j)];
  EXPECT_DOUBLE_EQ(gq[2], quad);
}
