#include "tarvelix/optim/crossprod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/msg.h"
#include "host/tables.h"
#include "host/missing.h"
#include "tarvelix/frame/names.h"
#include "test/support/fakehost.h"

// The instrument routines over a selection, which the module no longer has
// (nothing there called them), kept here as the seam these cases pin.
namespace {

inline int64_t selRowStart(int64_t i) { return i * (i + 1) / 2; }
inline int64_t selPidx(int64_t i, int64_t j) { return i >= j ? selRowStart(i) + j : selRowStart(j) + i; }

template <typename T>
T* selAlloc(HostPool* pool, int64_t count) {
  const int64_t bytes = count > 0 ? count * (int64_t)sizeof(T) : 0;
  void* p = qzPoolAlloc(pool, (size_t)(bytes > 0 ? bytes : 1), kPoolZero);
  if (p) std::memset(p, 0, (size_t)(bytes > 0 ? bytes : 1));
  return static_cast<T*>(p);
}

void reportMissing(const char* fmtHead, const CountedName& name, const char* fmtTail) {
  std::string t = fmtHead;
  t.append(name.text ? name.text : "", name.text && name.len > 0 ? (size_t)name.len : 0);
  t += fmtTail;
  qzInternalError(t.c_str());
}

bool square(const CrossSel* sel, const char* who) {
  if (sel->symmetric || sel->ncols == sel->nrows) return true;
  qzInternalError(who);
  return false;
}

int32_t assemble(CrossSel* sel, const double* B, double* out) {
  if (!square(sel, "zicrsxp -> not a square system")) return 1;
  const double* M = sel->matrix->sscp;
  const int32_t q = sel->outSize;
  std::memset(out, 0, sizeof(double) * (size_t)selRowStart(q));
  for (int32_t a = 0; a < sel->ncols; ++a)
    for (int32_t b = a; b < sel->ncols; ++b) {
      double x = M[selPidx(sel->rowPos[b], sel->colPos[a])] * B[selPidx(sel->weightIndex[b], sel->weightIndex[a])];
      if (sel->outIndex[b] == sel->outIndex[a] && b != a) x += x;
      out[selPidx(sel->outIndex[b], sel->outIndex[a])] += x;
    }
  return 0;
}


int32_t zicrsxp(SscpMatrix** xref, CrossSel* sel, const double* A, const double* B, double* out) {
  SscpMatrix* X = *xref;
  SscpMatrix* M = sel->matrix;
  std::memset(M->sscp, 0, (size_t)M->sscpBytes);
  if (!X->instrMap) {
    if (M->count > X->count) return 1;  // X's row vector is the work space
    int32_t* map = selAlloc<int32_t>(X->pool, M->count);
    if (!map) return 1;
    for (int32_t i = 0; i < M->count; ++i) {
      const CountedName& name = M->names[M->index[i]];
      map[i] = -1;
      for (int32_t k = 0; k < X->count; ++k) {
        const CountedName& xn = X->names[X->index[k]];
        if (blankpadcmp(name.text, name.len, xn.text, xn.len) == 0) {
          map[i] = k;
          break;
        }
      }
      if (map[i] < 0) {
        reportMissing("Can't find name in Instrument list ", name, "");
        return 1;  // no map is kept: a later call looks again
      }
    }
    X->instrMap = map;
    X->instrMapLen = M->count;
  }
  const int32_t e2 = X->end2;
  double* vals = X->vals;
  for (int32_t u = 0; u < e2; ++u) {
    std::memset(vals, 0, sizeof(double) * (size_t)X->count);
    for (int32_t i = 0; i < M->count; ++i) {
      double s = 0.0;
      for (int32_t t = 0; t < e2; ++t) s += A[selPidx(u, t)] * X->sscp[selPidx(t, X->instrMap[i])];
      vals[i] = s;
    }
    for (int32_t i = 0; i < M->count; ++i) {
      const double cui = X->sscp[selPidx(u, X->instrMap[i])];
      for (int32_t j = 0; j <= i; ++j) M->sscp[selRowStart(i) + j] += vals[j] * cui;
    }
  }
  return assemble(sel, B, out);
}

int32_t zicrsxs(CrossSel* sel, const double* B, double* out) { return assemble(sel, B, out); }

double zicrsqf(const CrossSel* sel, const double* P, const double* v, int32_t* status) {
  if (!square(sel, "zicrsqf -> not a square system")) {
    if (status) *status = 1;
    return kMissing;
  }
  double sum = 0.0;
  for (int32_t a = 0; a < sel->ncols; ++a)
    for (int32_t b = a; b < sel->ncols; ++b) {
      const double c = sel->formIndex[b] == sel->weightIndex[a] ? 1.0 : 2.0;
      sum += c * v[b - a] * P[selPidx(sel->formIndex[b], sel->weightIndex[a])];
    }
  if (status) *status = 0;
  return sum;
}

}  // namespace

namespace {

int64_t pidx(int i, int j) { return i >= j ? (int64_t)i * (i + 1) / 2 + j : (int64_t)j * (j + 1) / 2 + i; }

std::vector<CountedName> names(const std::vector<const char*>& v) {
  std::vector<CountedName> out;
  for (const char* s : v) out.push_back({0, (int32_t)std::strlen(s), s});
  return out;
}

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
  const double W[4] = {1, 2.5, 0, 0.5};
  for (int r = 0; r < 4; ++r) ASSERT_EQ(modcross_accadd(&acc, X[r], W[r]), 0);
  EXPECT_EQ(acc.count, 4);
  EXPECT_DOUBLE_EQ(acc.weightSum, 4.0);
  for (int i = 0; i < 3; ++i) {
    double s = 0;
    for (int r = 0; r < 4; ++r) s += std::sqrt(W[r]) * X[r][i];
    EXPECT_NEAR(acc.sums[i], s, 1e-14);
    for (int j = 0; j <= i; ++j) {
      double c = 0;
      for (int r = 0; r < 4; ++r) c += W[r] * X[r][i] * X[r][j];
      EXPECT_NEAR(acc.sscp[pidx(i, j)], c, 1e-13) << i << "," << j;
    }
  }
  ASSERT_EQ(fakeUtilFileSize(acc.file), 16 * 3 * 4);
  ASSERT_EQ(qzUtilFileSeek(acc.file, 0), 0);
  for (int r = 0; r < 4; ++r) {
    double rec[6];
    ASSERT_EQ(qzUtilFileRead(acc.file, rec, sizeof rec), 0);
    for (int i = 0; i < 3; ++i) {
      EXPECT_DOUBLE_EQ(rec[i], std::sqrt(W[r]) * X[r][i]);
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
  double mine[4] = {9, 9, 9, 9};
  acc.work = mine;
  ASSERT_EQ(modcross_accinit(&acc), 0);
  EXPECT_EQ(acc.work, mine);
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
    EXPECT_EQ(modcross_accadd(&acc, good, -1.0), kCrossRowRefused) << status;
    EXPECT_EQ(acc.count, 0);
    host.failUtilWritesAfter(1, status);  // the second half of the record fails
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
  uint8_t kinds[3] = {0, 0, 2};
  SscpMatrix* k = modcross_new(pool, nm.data(), 3, kinds, 0);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->count, 2);
  EXPECT_EQ(position(k, "A"), 0);
  EXPECT_EQ(k->end2, 1);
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
  const double lim = C / 2.0;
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
  std::mt19937_64 g(seed);
  std::uniform_real_distribution<double> U(-2, 2);
  std::uniform_real_distribution<double> P(0, 1);
  Data d;
  for (int r = 0; r < n; ++r) {
    std::vector<double> row = {U(g), U(g), U(g)};
    if (P(g) < partialRate) row[2] = kMissing;
    d.rows.push_back(row);
  }
  return d;
}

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
  for (int mode : {0, 2}) {
    const std::vector<double> p = pass(m, d, mode);
    for (size_t e = 0; e < p.size(); ++e) EXPECT_NEAR(p[e], p1[e], 1e-12) << "mode " << mode;
  }
  // partial rows listed once each, even after a mode-2 pass
  int partial = 0;
  for (const auto& r : d.rows) partial += ismissing(r[2]);
  EXPECT_EQ(m->partialCount, partial);
  // buffered
  SscpMatrix* b = modcross_new(host.newPool(), nm.data(), 3, kinds, 0);
  b->batchSize = 3;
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
    const double row[3] = {1, 2, i < 16 ? kMissing : 3.0};
    modcross_addobs(m, row, nullptr, 1, 1);
  }
  EXPECT_EQ(m->partialCount, 16);
  EXPECT_EQ(m->partialCap, 48);
  const int a = position(m, "A"), b = position(m, "B"), r = position(m, "R");
  EXPECT_EQ(m->sscp[pidx(a, b)], 0.0);  // no product between two non-kind-2 variables
  EXPECT_EQ(m->sscp[pidx(a, a)], 0.0);
  EXPECT_EQ(m->sscp[pidx(r, a)], 4 * 2.0);
}

TEST(SscpMatrix, IdentityModeSizedForEveryPosition) {
  FakeHost host;
  auto nm = names({"A", "B", "C"});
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
  EXPECT_EQ(zicrsei(m, nullptr, 0, nm.data(), 2), nullptr);
  EXPECT_EQ(host.internalErrors.size(), 1u);
  auto cols = names({"A"});
  CrossSel* s = zicrsei(m, nm.data(), 2, cols.data(), 1);
  ASSERT_NE(s, nullptr);
  double out[3];
  double B[3] = {1, 0, 1};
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
  EXPECT_EQ(X->instrMap, nullptr);
  ASSERT_FALSE(host.internalErrors.empty());
  EXPECT_EQ(host.internalErrors.back(), "Can't find name in Instrument list Q");
}
