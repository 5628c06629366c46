// The pass sums taken on worker threads from blocks of observations against
// the same sums added row by row on one thread: every accumulator must hold
// the same bits for every number of workers, on systems with shared and
// scattered parameters, rows that do not fill the last block, and more
// workers than equations, parameters or instruments.
#include "tarvelix/estimate/methods/row_sums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <xmmintrin.h>
#include <random>
#include <string>
#include <vector>

#include "tarvelix/estimate/methods/stacked_cross.h"

namespace {

using fitmethod::RowSums;
using fitmethod::RowSumsShape;
using fitmethod::RowSumsTargets;
using fitmethod::StackedCross;

// Only the least-squares kinds use S^-1, the objective and the gradient; the Iv kinds sum products
// with the instruments instead. LsLower fills one triangle of H under an identity weight, and
// LsStacked leaves H to StackedCross::fold.
enum class Kind { LsObjective, LsFull, LsLower, LsStacked, IvObjective, IvFull };

// k counts instruments and matters only for the Iv kinds, since makeShape sets the shape's k to 0
// for the others.
struct Case {
  const char* what;
  Kind kind;
  int32_t neq, k, rows;
  bool scattered;  // parameters not consecutive within an equation, one shared by all
};

// x holds one value per slot, not per parameter, so a parameter shared by several equations has a
// separate derivative in each of them.
struct Obs {
  double w;
  std::vector<double> r, z, x;
};

// One set of accumulators, all matrices row-major. In rr and zz only the lower triangle is filled,
// and Z'J for equation e, instrument i and parameter b sits at (e * k + i) * np + b.
struct Sums {
  std::vector<double> rr, g, H, zz, zr, zj, jj;
  double obj = 0;
  StackedCross stacked;
};

bool isIv(Kind k) { return k == Kind::IvObjective || k == Kind::IvFull; }
// The kinds that need derivatives; for the others Obs::x is drawn but never copied into a row.
bool isFull(Kind k) { return k != Kind::LsObjective && k != Kind::IvObjective; }

// Equation e has 1 + e % 3 parameters; scattered: they are interleaved with
// the other equations' and the last one is common to every equation.
RowSumsShape makeShape(const Case& c) {
  RowSumsShape s;
  s.neq = c.neq;
  s.k = isIv(c.kind) ? c.k : 0;
  // eqSlot has neq + 1 offsets: the slots of equation e run from eqSlot[e] up to, but not
  // including, eqSlot[e + 1].
  s.eqSlot.push_back(0);
  int32_t next = 0;
  const int32_t common = c.scattered ? 0 : -1;
  if (c.scattered) next = 1;
  for (int32_t e = 0; e < c.neq; ++e) {
    const int32_t n = 1 + e % 3;
    if (c.scattered) {
      // Parameter 0 is the common one, so own parameters start at 1. With neq = 6, equation 2 has
      // three of its own, 3, 9 and 15, and then slot parameter 0.
      for (int32_t t = 0; t < n; ++t) s.slotParm.push_back(1 + e + t * c.neq);
      s.slotParm.push_back(common);
      // -1 says that the equation's parameters do not form a consecutive run; otherwise derivBase
      // is the first parameter of the run.
      s.derivBase.push_back(-1);
    } else {
      s.derivBase.push_back(next);
      for (int32_t t = 0; t < n; ++t) s.slotParm.push_back(next++);
    }
    s.eqSlot.push_back((int32_t)s.slotParm.size());
  }
  // The scattered count leaves room for three parameters in every equation. With neq = 6 that is
  // 19, and parameters 7 and 13 belong to no slot because equation 0 has only one of its own, so
  // their rows and columns must stay 0.
  s.np = c.scattered ? 1 + 3 * c.neq : next;
  return s;
}

// The values come from the caller's generator in a fixed order, so the same seed and the same
// earlier draws give the same rows.
std::vector<Obs> makeRows(const Case& c, const RowSumsShape& s, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(-2, 2);
  std::vector<Obs> rows((size_t)c.rows);
  const bool unit = c.kind == Kind::LsLower;
  for (Obs& o : rows) {
    // u lies in [-2, 2), so the weights lie between 0.25 and 2.25. The lower-triangle kind takes
    // weight 1 for every row.
    o.w = unit ? 1.0 : 0.25 + 0.5 * (u(gen) + 2);
    for (int32_t e = 0; e < c.neq; ++e) o.r.push_back(u(gen));
    // The first instrument is the constant 1, like an intercept.
    for (int32_t i = 0; i < s.k; ++i) o.z.push_back(i == 0 ? 1.0 : u(gen));
    // Slots 4, 9, 14 and so on are a thousand times smaller. Terms of mixed size make the last
    // bits of a sum depend on the order of the additions, which the bit comparison then notices.
    for (size_t i = 0; i < s.slotParm.size(); ++i) o.x.push_back(u(gen) * (i % 5 == 4 ? 1e-3 : 1));
  }
  return rows;
}

// cols points into this object's own sInvT. Moving a Weight keeps those pointers good because the
// vector's storage moves along, but a copy's cols would still point into the source.
struct Weight {
  std::vector<double> sInv, sInvT;
  std::vector<const double*> cols;
  std::vector<int32_t> nzAt, nz;
};

// A full S^-1 with one pair of equations weighted exactly 0 (the identity
// for the lower-triangle form).
Weight makeWeight(const Case& c, std::mt19937_64& gen) {
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  Weight W;
  const int32_t n = c.neq;
  W.sInv.assign((size_t)n * n, 0.0);
  for (int32_t e = 0; e < n; ++e)
    for (int32_t j = 0; j <= e; ++j) {
      const double v = c.kind == Kind::LsLower ? (e == j ? 1.0 : 0.0) : (e == j ? 1.5 + u(gen) : u(gen));
      // Both halves are written from one value, so the matrix is symmetric to the bit. The zeroed
      // pair is the last equation with the first, and only when there are more than two equations.
      W.sInv[(size_t)e * n + j] = W.sInv[(size_t)j * n + e] = (n > 2 && e == n - 1 && j == 0) ? 0.0 : v;
    }
  W.sInvT.resize(W.sInv.size());
  for (int32_t a = 0; a < n; ++a)
    for (int32_t b = 0; b < n; ++b) W.sInvT[(size_t)a * n + b] = W.sInv[(size_t)b * n + a];
  // Row a of the transpose is column a of S^-1, so each pointer gives a column as contiguous
  // values.
  for (int32_t a = 0; a < n; ++a) W.cols.push_back(W.sInvT.data() + (size_t)a * n);
  // The partners of nonzero weight for equation e are nz[nzAt[e]] up to nz[nzAt[e + 1] - 1], in
  // ascending order. For three equations with only the pair (2, 0) at zero, nz is 0 1, 0 1 2, 1 2
  // and nzAt is 0, 2, 5, 7.
  W.nzAt.push_back(0);
  for (int32_t e = 0; e < n; ++e) {
    for (int32_t j = 0; j < n; ++j)
      if (W.sInv[(size_t)e * n + j] != 0) W.nz.push_back(j);
    W.nzAt.push_back((int32_t)W.nz.size());
  }
  return W;
}

// Sizes every accumulator from the shape and sets it to zero. For least squares k is 0, so zz, zr
// and zj come out empty.
void clearSums(const Case& c, const RowSumsShape& s, Sums& m) {
  const size_t neq = (size_t)s.neq, np = (size_t)s.np, k = (size_t)s.k;
  m.rr.assign(neq * neq, 0.0);
  m.g.assign(np, 0.0);
  m.H.assign(np * np, 0.0);
  m.zz.assign(k * k, 0.0);
  m.zr.assign(neq * k, 0.0);
  m.zj.assign(neq * k * np, 0.0);
  m.jj.assign(neq * np, 0.0);
  m.obj = 0;
  if (c.kind == Kind::LsStacked) {
    // The inverse of eqSlot: the equation of each slot, which StackedCross::begin needs before the
    // first row is added.
    std::vector<int32_t> eqOf;
    for (int32_t e = 0; e < s.neq; ++e)
      for (int32_t i = s.eqSlot[(size_t)e]; i < s.eqSlot[(size_t)e + 1]; ++i) eqOf.push_back(e);
    m.stacked.begin(s.slotParm, eqOf, s.np, s.neq);
  }
}

// The targets are bare pointers into W and m, so both must outlive the pass and none of their
// vectors may be resized before finish.
RowSumsTargets targetsOf(const Case& c, const Weight& W, Sums& m) {
  RowSumsTargets t;
  t.instruments = isIv(c.kind);
  t.full = isFull(c.kind);
  t.lowerOnly = c.kind == Kind::LsLower;
  t.rr = m.rr.data();
  t.sInv = W.sInv.data();
  t.sInvCols = W.cols.data();
  t.sInvNzAt = W.nzAt.data();
  t.sInvNz = W.nz.data();
  t.obj = &m.obj;
  t.g = m.g.data();
  t.H = m.H.data();
  // Set only for the kind whose StackedCross clearSums has begun.
  t.stacked = c.kind == Kind::LsStacked ? &m.stacked : nullptr;
  t.zz = m.zz.data();
  t.zr = m.zr.data();
  t.zj = m.zj.data();
  t.jj = c.kind == Kind::IvFull ? m.jj.data() : nullptr;
  return t;
}

// The row-by-row sums of one thread, written as plain loops over the
// observation's values.
void rowByRow(const Case& c, const RowSumsShape& s, const Weight& W, const std::vector<Obs>& rows, Sums& m) {
  // The grouping and order of the operations here are part of the expected result: floating-point
  // sums and products round differently when regrouped, and the comparison allows no difference in
  // a single bit.
  const int32_t neq = s.neq, np = s.np, k = s.k;
  std::vector<double> u((size_t)neq);
  for (const Obs& o : rows) {
    const double w = o.w;
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t j = 0; j <= e; ++j) m.rr[(size_t)e * neq + j] += w * o.r[(size_t)e] * o.r[(size_t)j];
    if (isIv(c.kind)) {
      // First-stage squares: the weighted sum of squares of each equation's derivatives, taken for
      // the full instrumental kind only, as the loop condition says.
      for (int32_t e = 0; c.kind == Kind::IvFull && e < neq; ++e)
        for (int32_t sl = s.eqSlot[(size_t)e]; sl < s.eqSlot[(size_t)e + 1]; ++sl)
          m.jj[(size_t)e * np + s.slotParm[(size_t)sl]] += w * o.x[(size_t)sl] * o.x[(size_t)sl];
      for (int32_t i = 0; i < k; ++i) {
        // The weight is multiplied into the instrument first, and zz, zr and zj all use that one
        // rounded product.
        const double wz = w * o.z[(size_t)i];
        for (int32_t j = 0; j <= i; ++j) m.zz[(size_t)i * k + j] += wz * o.z[(size_t)j];
        for (int32_t e = 0; e < neq; ++e) {
          m.zr[(size_t)e * k + i] += wz * o.r[(size_t)e];
          if (c.kind != Kind::IvFull) continue;
          for (int32_t sl = s.eqSlot[(size_t)e]; sl < s.eqSlot[(size_t)e + 1]; ++sl)
            m.zj[((size_t)e * k + i) * np + s.slotParm[(size_t)sl]] += wz * o.x[(size_t)sl];
        }
      }
      // Instrumental kinds end here, so their obj, g and H stay 0.
      continue;
    }
    // u = S^-1 r, summed over j in ascending order; the objective adds w r'u and the gradient
    // reuses u.
    for (int32_t e = 0; e < neq; ++e) {
      u[(size_t)e] = 0;
      for (int32_t j = 0; j < neq; ++j) u[(size_t)e] += o.r[(size_t)j] * W.sInv[(size_t)e * neq + j];
    }
    for (int32_t e = 0; e < neq; ++e) m.obj += w * o.r[(size_t)e] * u[(size_t)e];
    if (!isFull(c.kind)) continue;
    // next(w) gives the place for one row of slot values. H is untouched until the caller folds,
    // but the gradient is still summed below.
    if (c.kind == Kind::LsStacked) std::memcpy(m.stacked.next(w), o.x.data(), sizeof(double) * o.x.size());
    for (int32_t e = 0; e < neq; ++e)
      for (int32_t sl = s.eqSlot[(size_t)e]; sl < s.eqSlot[(size_t)e + 1]; ++sl) {
        const int32_t a = s.slotParm[(size_t)sl];
        m.g[(size_t)a] += w * o.x[(size_t)sl] * u[(size_t)e];
        if (c.kind == Kind::LsStacked) continue;
        // Each slot of equation e meets the slots of every equation whose weight is not 0. The
        // lower-triangle kind keeps only the equation's own slots, and of those only b <= a.
        for (int32_t ce = 0; ce < neq; ++ce) {
          const double sv = W.sInv[(size_t)e * neq + ce];
          if (sv == 0 || (c.kind == Kind::LsLower && ce != e)) continue;
          const double v = w * sv * o.x[(size_t)sl];
          for (int32_t s2 = s.eqSlot[(size_t)ce]; s2 < s.eqSlot[(size_t)ce + 1]; ++s2) {
            const int32_t b = s.slotParm[(size_t)s2];
            if (c.kind == Kind::LsLower && b > a) continue;
            m.H[(size_t)a * np + b] += v * o.x[(size_t)s2];
          }
        }
      }
  }
}

// Feeds the same rows through RowSums. ASSERT_TRUE returns from this helper only, so the caller
// carries on after a failure.
void throughBlocks(const Case& c, const RowSumsShape& s, const Weight& W, const std::vector<Obs>& rows, Sums& m,
                   int32_t workers) {
  RowSums sums;
  sums.begin(s, targetsOf(c, W, m), workers);
  ASSERT_TRUE(sums.on());
  EXPECT_EQ(sums.workers(), workers);
  for (const Obs& o : rows) {
    // Each row must be filled before the next call to next. row.z is null when there are no
    // instruments, and row.x is written only for the kinds that use derivatives.
    const RowSums::Row row = sums.next(o.w);
    std::copy(o.r.begin(), o.r.end(), row.r);
    if (row.z) std::copy(o.z.begin(), o.z.end(), row.z);
    if (isFull(c.kind)) std::copy(o.x.begin(), o.x.end(), row.x);
  }
  // The sums in m are complete only after finish, which also has to take in a last block that is
  // not full.
  sums.finish();
  EXPECT_FALSE(sums.on());
}

// Compares bytes, not values: 0.0 and -0.0 differ, while NaNs with the same bits agree. Empty
// vectors are settled before memcmp, since their data() may be null.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), sizeof(double) * a.size()) == 0);
}

// All accumulators are compared for every kind, so one that a kind does not use must still be
// zero.
void expectSame(const Case& c, const Sums& want, const Sums& got, const std::string& label) {
  EXPECT_TRUE(sameBits(want.rr, got.rr)) << label << ": residual cross-products";
  EXPECT_TRUE(sameBits(want.g, got.g)) << label << ": gradient";
  EXPECT_TRUE(sameBits(want.H, got.H)) << label << ": cross-products of the derivatives";
  EXPECT_TRUE(sameBits(want.zz, got.zz)) << label << ": Z'Z";
  EXPECT_TRUE(sameBits(want.zr, got.zr)) << label << ": Z'r";
  EXPECT_TRUE(sameBits(want.zj, got.zj)) << label << ": Z'J";
  EXPECT_TRUE(sameBits(want.jj, got.jj)) << label << ": first-stage squares";
  EXPECT_EQ(std::memcmp(&want.obj, &got.obj, sizeof(double)), 0) << label << ": objective " << want.obj << " "
                                                                     << got.obj;
  (void)c;
}

// Several row counts sit next to multiples of 512, the size of the exact-block case: 513 = 512 + 1
// and 1025 = 2 * 512 + 1 leave a single row over.
const Case kCases[] = {
    {"least-squares objective", Kind::LsObjective, 7, 0, 1300, false},
    {"least-squares full, scattered and shared parameters", Kind::LsFull, 6, 0, 1025, true},
    {"least-squares full, consecutive parameters", Kind::LsFull, 5, 0, 513, false},
    {"least-squares lower triangle", Kind::LsLower, 4, 0, 700, true},
    {"least-squares blocked cross-products", Kind::LsStacked, 9, 0, 1111, false},
    {"instrumental objective", Kind::IvObjective, 3, 5, 999, false},
    {"instrumental full, first-stage squares", Kind::IvFull, 4, 6, 1537, true},
    {"instrumental full, consecutive parameters", Kind::IvFull, 3, 4, 600, false},
    {"two equations, more workers than instruments", Kind::IvFull, 2, 2, 5, false},
    {"one equation, one row", Kind::LsFull, 1, 0, 1, false},
    {"a full block exactly", Kind::LsStacked, 3, 0, 512, true},
};

}  // namespace

TEST(RowSums, EveryWorkerCountGivesTheRowByRowSumsBitForBit) {
  for (const Case& c : kCases) {
    // The weight and the rows are drawn once per case, so every worker count sees identical input.
    std::mt19937_64 gen(12345 + c.rows);
    const RowSumsShape s = makeShape(c);
    const Weight W = makeWeight(c, gen);
    const std::vector<Obs> rows = makeRows(c, s, gen);
    Sums want;
    clearSums(c, s, want);
    rowByRow(c, s, W, rows, want);
    // In the stacked kind H is still zero after the rows; fold adds the cross-products, once for
    // the expected sums and once for each run.
    if (c.kind == Kind::LsStacked) {
      want.stacked.fold(W.sInv.data(), want.H.data());
    }
    for (int32_t workers : {0, 1, 2, 3, 5, 8}) {
      Sums got;
      clearSums(c, s, got);
      throughBlocks(c, s, W, rows, got, workers);
      if (c.kind == Kind::LsStacked) got.stacked.fold(W.sInv.data(), got.H.data());
      expectSame(c, want, got, std::string(c.what) + ", " + std::to_string(workers) + " workers");
    }
  }
}

// Sums that start from earlier values (a pass's targets are the caller's)
// are added to, and one object serves pass after pass.
TEST(RowSums, LaterPassesAddToTheirOwnTargets) {
  // 800 rows are no multiple of 512, so the first pass ends with rows left over that must not
  // reappear in the second.
  const Case c{"instrumental full", Kind::IvFull, 3, 4, 800, false};
  std::mt19937_64 gen(7);
  const RowSumsShape s = makeShape(c);
  const Weight W = makeWeight(c, gen);
  const std::vector<Obs> first = makeRows(c, s, gen), second = makeRows(c, s, gen);
  Sums want, got;
  clearSums(c, s, want);
  clearSums(c, s, got);
  rowByRow(c, s, W, first, want);
  rowByRow(c, s, W, second, want);
  RowSums sums;
  for (const std::vector<Obs>* rows : {&first, &second}) {
    // Nothing clears got between the passes: begin must leave the targets' earlier values alone,
    // as rowByRow does for want.
    sums.begin(s, targetsOf(c, W, got), 3);
    for (const Obs& o : *rows) {
      const RowSums::Row row = sums.next(o.w);
      std::copy(o.r.begin(), o.r.end(), row.r);
      std::copy(o.z.begin(), o.z.end(), row.z);
      std::copy(o.x.begin(), o.x.end(), row.x);
    }
    sums.finish();
  }
  expectSame(c, want, got, "two passes");
}

TEST(RowSums, WorkersOnlyWhereTheProcessorsAndTheWorkAllowThem) {
  constexpr int64_t kMin = RowSums::kMinWorkPerWorker, kExtra = RowSums::kWorkPerExtraWorker;
  // Rows enough for a pass of kMinPassWork at work w.
  const auto rowsFor = [](int64_t w) { return (RowSums::kMinPassWork + w - 1) / w; };
  // Processors, work per observation, rows in a pass and the workers expected. With 4 processors,
  // kExtra gives 2 and twice that gives 3, but a hundred times as much still gives 3, because one
  // processor is kept for the calling thread.
  struct W {
    double cpus;
    int64_t work, rows;
    int32_t want;
  } table[] = {
      {1, 1000000, 10000, 0},                          // one processor: the FIT's thread alone
      {0, 1000000, 10000, 0},                          // no count
      {2, 1000000, 10000, 1},                          // the FIT's thread keeps one
      {4, kMin - 1, 1000000, 0},                       // too little work an observation
      {4, kMin, rowsFor(kMin), 1},                     // just enough, in both
      {4, kMin, rowsFor(kMin) - 1, 0},                 // a pass too short for a worker's start
      {4, kMin * 2, 0, 0},                             // the pass's rows not known (the first pass)
      {4, kExtra - 1, 10000, 1},                       // the FIT's own thread the longer side
      {4, kExtra, 10000, 2},
      {4, kExtra * 2, 10000, 3},
      {4, kExtra * 100, 10000, 3},                     // the processors bound them
      {64, kExtra * 100, 10000, RowSums::kMaxWorkers},
  };
  for (const W& w : table)
    EXPECT_EQ(RowSums::workersFor(w.cpus, w.work, w.rows), w.want) << w.cpus << " " << w.work << " " << w.rows;
}

// The FIT's thread may run with the invalid, divide-by-zero and overflow
// traps on (the guarded calls leave them so): the workers take its
// rounding, never its traps, and a sum that overflows is an infinity there
// as on one thread.
TEST(RowSums, WorkersNeverTrapWhereTheCallerWould) {
  const Case c{"overflowing rows", Kind::LsFull, 3, 0, 1500, false};
  std::mt19937_64 gen(3);
  const RowSumsShape s = makeShape(c);
  const Weight W = makeWeight(c, gen);
  std::vector<Obs> rows = makeRows(c, s, gen);
  // Slot 0 is parameter 0 of equation 0, so H[0] adds positive multiples of 1e300 squared. That is
  // beyond the double range, and with no negative term the sum is an infinity, not a NaN.
  for (size_t i = 0; i < rows.size(); i += 7) rows[i].x[0] = 1e300;
  Sums got;
  clearSums(c, s, got);
  // The control register belongs to each thread, so this changes the traps of the calling thread
  // only.
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved & ~0x0680u);  // unmask invalid, divide-by-zero, overflow
  throughBlocks(c, s, W, rows, got, 2);
  // Restored before the check below and for the tests that follow; a failed assertion inside
  // throughBlocks still comes back here.
  _mm_setcsr(saved);
  EXPECT_TRUE(std::isinf(got.H[0])) << got.H[0];
}
