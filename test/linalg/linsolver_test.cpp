// The linear-solver object through its slots: both kinds against a dense
// reference, the dynamic kind's capacity, storage failures and orientation.
#include "tarvelix/linalg/linsolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <random>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/linalg/sparselu.h"
#include "test/linalg/detsign_seam.h"
#include "test/linalg/sparse_fixture.h"
#include "test/support/fakehost.h"

using namespace sparsetest;

namespace {

struct SolverRun {
  FakeHost host;
  Run run;
  HostPool* pool = host.newPool();
  std::vector<LinSolver*> made;
  LinSolver* make(int32_t n, int32_t kind) {
    LinSolver* s = modlinsol_create(pool, n, kind);
    if (s) {
      s->program = &run.program;
      s->blockOrder = sparsetest::orderFromDouble;
      made.push_back(s);
    }
    return s;
  }
  // Each solver gives back what it holds, as the end of a SOLVE task does.
  ~SolverRun() {
    for (LinSolver* s : made)
      if (s->m.release) s->m.release(s);
  }
};

int32_t loadAndFactor(LinSolver* s, Pattern& p) {
  loadValues(s, p);
  s->m.load(s, &p.pat);
  return s->m.factor(s);
}

}  // namespace

TEST(LinSolverCreate, KindOneIsStaticEveryOtherKindDynamic) {
  SolverRun r;
  for (int32_t kind : {0, 1, 2, -1, 7}) {
    LinSolver* s = r.make(3, kind);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->n, 3);
    EXPECT_EQ(s->transpose, 0);
    EXPECT_EQ(s->impl, nullptr);
    EXPECT_EQ(s->values, nullptr);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s->rowScales[i], 0.0);
    if (kind == 1) {
      EXPECT_EQ(s->m.factor, modlinsol_spfactor);
      EXPECT_EQ(s->m.entry, modlinsol_spentry);
    } else {
      EXPECT_EQ(s->m.factor, modlinsol_lufactor);
      EXPECT_EQ(s->m.entry, modlinsol_luentry);
    }
  }
}

TEST(LinSolverCreate, NullWhenEitherBlockIsRefused) {
  for (long allowed : {0L, 1L}) {
    SolverRun r;
    r.host.failAllocationsAfter(allowed);
    EXPECT_EQ(modlinsol_create(r.pool, 4, 0), nullptr) << allowed;
  }
}

TEST(DynamicKind, CapacityRule) {
  struct Case {
    int32_t n, nnz, capacity;
  } cases[] = {{19, 1000, 361}, {20, 30, 120}, {40, 1000, 1600}, {1, 1, 1}};
  for (const Case& c : cases) EXPECT_EQ(modlinsol_lucapacity(c.n, c.nnz), c.capacity) << c.n << " " << c.nnz;
  for (const Case& c : {cases[1], cases[2]}) {
    SolverRun r;
    std::vector<Triplet> t;
    for (int32_t k = 0; k < c.nnz; ++k) t.emplace_back(k / c.n, k % c.n, 1.0);
    Pattern p(c.n, t);
    LinSolver* s = r.make(c.n, 0);
    ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
    auto* st = *static_cast<SpluState**>(s->impl);
    EXPECT_EQ(st->capacity, c.capacity) << c.n << " " << c.nnz;
    EXPECT_EQ(st->threshold, 0.1);
    EXPECT_EQ(st->dropTol, 0.0);  // only exact zeros are dropped
    // handle, state, 48 n bytes of vectors and 16 bytes per element
    EXPECT_GE(s->m.bytes(s), 48 * c.n + 16 * c.capacity);
    s->m.release(s);
  }
}

// Both kinds solve random systems like a dense LU, b and x distinct or the
// same array, and give its log-determinant and sign.
TEST(LinSolverKinds, RandomSystemsAgreeWithDenseSolve) {
  for (int32_t kind : {0, 1}) {
    for (int32_t n : {1, 2, 7, 40, 150}) {
      for (uint32_t seed : {1u, 2u, 3u}) {
        SolverRun r;
        // The static kind does not pivot and records its fill in fixed
        // storage: a dominant diagonal and a band.
        auto t = kind == 1 ? randomBanded(n, 4, 3, 6.0, seed * 100 + n) : randomSparse(n, 4, 0.0, seed * 100 + n);
        if (kind == 0)  // a random diagonal too, so that the matrix is regular
          for (int32_t i = 0; i < n; ++i) {
            bool has = false;
            for (auto& e : t) has |= std::get<0>(e) == i && std::get<1>(e) == i;
            if (!has) t.emplace_back(i, i, 0.3 + 0.01 * i);
          }
        // Negate a few rows so that determinants of both signs occur.
        for (auto& e : t)
          if (std::get<0>(e) % 3 == (int32_t)seed % 3) std::get<2>(e) = -std::get<2>(e) * 3.0;
        Pattern p(n, t);
        LinSolver* s = r.make(n, kind);
        ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
        ASSERT_EQ(loadAndFactor(s, p), kFactorOk) << kind << " " << n;
        std::vector<double> b(n);
        for (int32_t i = 0; i < n; ++i) b[i] = std::sin(1.0 + i);
        std::vector<double> ref = b;
        double sign;
        const double ld = denseSolve(n, dense(n, t), &ref, &sign);
        std::vector<double> x(n);
        ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0);
        for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-9 * (1 + std::fabs(ref[i]))) << kind << " " << n;
        std::vector<double> same = b;
        s->m.solve(s, same.data(), same.data());
        for (int32_t i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(same[i], x[i]);
        EXPECT_NEAR(s->m.logdet(s), ld, 1e-9 * (1 + std::fabs(ld))) << kind << " " << n;
        EXPECT_EQ(modlinsol_logdetsign(s), sign) << kind << " " << n;
        s->m.release(s);
      }
    }
  }
}

// New values on the same pattern: the second factorization starts over.
TEST(LinSolverKinds, RefactorWithNewValues) {
  for (int32_t kind : {0, 1}) {
    SolverRun r;
    const int32_t n = 30;
    auto t = randomSparse(n, 3, 5.0, 77);
    Pattern p(n, t);
    LinSolver* s = r.make(n, kind);
    ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
    for (int round = 0; round < 3; ++round) {
      for (auto& v : p.vals) v *= (round % 2 ? -1.5 : 0.75);
      std::vector<Triplet> cur;
      for (int32_t k = 0; k < p.nnz(); ++k) cur.emplace_back(p.ri[k], p.ci[k], p.vals[k]);
      ASSERT_EQ(loadAndFactor(s, p), kFactorOk);
      std::vector<double> b(n, 1.0), ref(n, 1.0), x(n);
      double sign;
      const double ld = denseSolve(n, dense(n, cur), &ref, &sign);
      s->m.solve(s, b.data(), x.data());
      for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-10 * (1 + std::fabs(ref[i])));
      EXPECT_NEAR(s->m.logdet(s), ld, 1e-10 * (1 + std::fabs(ld)));
    }
  }
}

TEST(LinSolverKinds, SingularMatricesGiveOne) {
  // Two identical rows; an all-zero row; a zero column; a zero value on the
  // only entry of a row.
  const std::vector<std::vector<Triplet>> cases = {
      {{0, 0, 1}, {0, 1, 2}, {1, 0, 1}, {1, 1, 2}, {2, 2, 3}},
      {{0, 0, 1}, {0, 2, 1}, {2, 0, 2}, {2, 2, 3}},
      {{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {2, 0, 4}, {2, 1, 2}},
      {{0, 0, 1}, {1, 1, 0.0}, {2, 2, 3}},
  };
  for (int32_t kind : {0, 1}) {
    for (size_t c = 0; c < cases.size(); ++c) {
      SolverRun r;
      Pattern p(3, cases[c]);
      LinSolver* s = r.make(3, kind);
      ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
      EXPECT_EQ(loadAndFactor(s, p), kFactorSingular) << kind << " case " << c;
      EXPECT_TRUE(ismissing(s->m.logdet(s))) << kind << " case " << c;
      EXPECT_EQ(modlinsol_logdetsign(s), 0.0);
      std::vector<double> x(3, 5.0), b(3, 1.0);
      EXPECT_NE(s->m.solve(s, b.data(), x.data()), 0);
      EXPECT_TRUE(ismissing(x[0]));
    }
  }
}

TEST(DynamicKind, TransposedSolveAndUnchangedLogdet) {
  SolverRun r;
  const int32_t n = 25;
  auto t = randomSparse(n, 4, 2.0, 5);
  Pattern p(n, t);
  LinSolver* plain = r.make(n, 0);
  LinSolver* tr = r.make(n, 0);
  tr->transpose = 1;
  ASSERT_EQ(plain->m.analyse(plain, &p.pat), 0);
  ASSERT_EQ(tr->m.analyse(tr, &p.pat), 0);
  ASSERT_EQ(loadAndFactor(plain, p), kFactorOk);
  ASSERT_EQ(loadAndFactor(tr, p), kFactorOk);
  std::vector<double> b(n), x(n);
  for (int32_t i = 0; i < n; ++i) b[i] = 1.0 + i % 4;
  std::vector<double> ref = b;
  double sign;
  denseSolve(n, transpose(n, dense(n, t)), &ref, &sign);
  tr->m.solve(tr, b.data(), x.data());
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-10 * (1 + std::fabs(ref[i])));
  EXPECT_NEAR(tr->m.logdet(tr), plain->m.logdet(plain), 1e-11);
  EXPECT_EQ(modlinsol_logdetsign(tr), modlinsol_logdetsign(plain));
  // The scales belong to the pattern's columns with the flag set.
  std::vector<double> colMax(n, 0.0);
  for (auto [rr, c, v] : t) colMax[c] = std::max(colMax[c], std::fabs(v));
  for (int32_t j = 0; j < n; ++j) EXPECT_DOUBLE_EQ(tr->rowScales[j], 1.0 / colMax[j]);
}

TEST(DynamicKind, LoadScalesKeepsSmallEntriesAndReadsBack) {
  SolverRun r;
  // Row 0: 4 and 2e-13 (5e-14 after scaling, still an entry); row 1: a
  // zero value (never stored) and -8; row 2: all tiny (scale 1, kept).
  std::vector<Triplet> t = {{0, 0, 4.0}, {0, 1, 2e-13}, {1, 0, 0.0}, {1, 1, -8.0}, {2, 2, 1e-155}};
  Pattern p(3, t);
  LinSolver* s = r.make(3, 0);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  loadValues(s, p);
  s->m.load(s, &p.pat);
  EXPECT_EQ(s->rowScales[0], 0.25);
  EXPECT_EQ(s->rowScales[1], 0.125);
  EXPECT_EQ(s->rowScales[2], 1.0);
  const struct {
    int32_t row, col;
    double value;
  } kept[] = {{0, 0, 4.0}, {0, 1, 2e-13}, {1, 1, -8.0}, {2, 2, 1e-155}};
  for (int32_t k = 0; k < 4; ++k) {
    int32_t row = -7, col = -7;
    EXPECT_EQ(s->m.entry(s, k, &row, &col), kept[k].value) << k;
    EXPECT_EQ(row, kept[k].row) << k;
    EXPECT_EQ(col, kept[k].col) << k;
  }
  int32_t row = -7, col = -7;
  for (int32_t k : {-1, 4, 5}) {
    EXPECT_TRUE(ismissing(s->m.entry(s, k, &row, &col)));
    EXPECT_EQ(row, -7);
    EXPECT_EQ(col, -7);
  }
  // A row of tiny entries is a regular row: log 4 + log 8 + log 1e-155.
  ASSERT_EQ(s->m.factor(s), kFactorOk);
  EXPECT_NEAR(s->m.logdet(s), std::log(4.0) + std::log(8.0) + std::log(1e-155), 1e-12);
  EXPECT_EQ(modlinsol_logdetsign(s), -1.0);
  std::vector<double> b = {4.0 + 2e-13, -8.0, 1e-155}, x(3);
  ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0);
  for (int32_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], 1.0, 1e-15) << i;
  // The factorization rearranged the store: entries are no longer readable.
  for (int32_t k = 0; k < 3; ++k) {
    const double v = s->m.entry(s, k, &row, &col);
    EXPECT_TRUE(ismissing(v) || (row >= 0 && row < 3 && col >= 0 && col < 3));
  }
  // An exact zero is never an entry: row 2 becomes empty and singular.
  p.vals[4] = 0.0;
  loadValues(s, p);
  s->m.load(s, &p.pat);
  EXPECT_EQ(s->m.factor(s), kFactorSingular);
  EXPECT_TRUE(ismissing(s->m.logdet(s)));
}

// The store cannot grow: factor gives 99 after (235, 92) with the byte count.
TEST(DynamicKind, ExhaustedStorageGives99WithMessage) {
  SolverRun r;
  const int32_t n = 100;
  // Fill far beyond the initial capacity. A cycle through every row makes
  // the matrix one block, so the whole matrix is factored in the pool's
  // storage.
  auto t = randomSparse(n, 6, 3.0, 11);
  addCycle(t, n);
  Pattern p(n, t);
  LinSolver* s = r.make(n, 0);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  const int32_t cap0 = (*static_cast<SpluState**>(s->impl))->capacity;
  r.host.failAllocationsAfter(0);
  loadValues(s, p);
  s->m.load(s, &p.pat);
  EXPECT_EQ(s->m.factor(s), kFactorNoStorage);
  ASSERT_EQ(r.host.numbers(235), std::vector<int>{92});
  EXPECT_GT(std::stoll(r.host.messages[0].args.at(0)), 0);
  EXPECT_TRUE(ismissing(s->m.logdet(s)));
  // With storage again, the same solver loads, grows and factors.
  r.host.failAllocationsAfter(-1);
  ASSERT_EQ(loadAndFactor(s, p), kFactorOk);
  auto* st = *static_cast<SpluState**>(s->impl);
  EXPECT_GT(st->capacity, cap0);
  EXPECT_GE(s->m.bytes(s), 16 * st->capacity);
  std::vector<double> b(n, 1.0), ref(n, 1.0), x(n);
  double sign;
  denseSolve(n, dense(n, t), &ref, &sign);
  s->m.solve(s, b.data(), x.data());
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-9 * (1 + std::fabs(ref[i])));
}

TEST(LinSolverKinds, AnalyseFailsWithoutItsPool) {
  for (int32_t kind : {0, 1}) {
    SolverRun r;
    Pattern p(2, {{0, 0, 1.0}, {1, 1, 1.0}});
    LinSolver* s = r.make(2, kind);
    r.host.failAllocationsAfter(0);
    EXPECT_NE(s->m.analyse(s, &p.pat), 0);
    r.host.failAllocationsAfter(3);  // pool, state, values: then the arrays fail
    LinSolver* s2 = r.make(2, kind);
    r.host.failAllocationsAfter(3);
    EXPECT_NE(s2->m.analyse(s2, &p.pat), 0) << kind;
  }
}

TEST(DynamicKind, PrintListsTheLoadedScaledElements) {
  SolverRun r;
  Pattern p(2, {{0, 0, 2.0}, {1, 0, 1.0}, {1, 1, 4.0}});
  LinSolver* s = r.make(2, 0);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  loadValues(s, p);
  s->m.load(s, &p.pat);
  EXPECT_EQ(s->m.print(s), 0);
  ASSERT_EQ(r.host.printed.size(), 1u);
  EXPECT_EQ(r.host.printed[0], "(0,0)=1 (1,0)=0.25 (1,1)=1 ");
}

// Every allocation of analyse failing in turn: a clean refusal (nonzero),
// or, once enough succeed, a working solver.
TEST(LinSolverKinds, AnalyseSurvivesEachFailedAllocation) {
  auto t = randomBanded(12, 2, 2, 5.0, 4);
  for (int32_t kind : {0, 1}) {
    bool succeeded = false;
    for (long k = 0; k < 80 && !succeeded; ++k) {
      SolverRun r;
      Pattern p(12, t);
      LinSolver* s = r.make(12, kind);
      r.host.failAllocationsAfter(k);
      const int32_t rc = s->m.analyse(s, &p.pat);
      r.host.failAllocationsAfter(-1);
      if (rc != 0) {
        s->m.release(s);
        continue;
      }
      succeeded = true;
      ASSERT_EQ(loadAndFactor(s, p), kFactorOk) << kind << " after " << k;
      std::vector<double> b(12, 1.0), x(12), ref(12, 1.0);
      double sign;
      denseSolve(12, dense(12, t), &ref, &sign);
      s->m.solve(s, b.data(), x.data());
      for (int32_t i = 0; i < 12; ++i) EXPECT_NEAR(x[i], ref[i], 1e-12);
      s->m.release(s);
    }
    EXPECT_TRUE(succeeded) << kind;
  }
}

// Badly scaled matrices A = R B C (R, C diagonal over many decades, B a
// well-conditioned random matrix) in both orientations. The exact answers
// follow from B alone: A x = b gives x = C^-1 B^-1 R^-1 b and
// log|det A| = log|det B| + sum log r + sum log c. Small elements of a scaled
// row are real entries: dropping them costs digits of x and of log|det|.
TEST(DynamicKind, BadlyScaledSystemsKeepTheirDigits) {
  struct Case {
    const char* name;
    double rowDecades, colDecades;  // scales 10^(-d .. d), spread over the index
    int32_t tinyRow;                // one pattern row scaled by 1e-10 (-1: none)
    int32_t transpose;
  } cases[] = {
      {"columns over 16 decades", 0, 8, -1, 0},
      {"rows over 16 decades", 8, 0, -1, 0},
      {"rows and columns", 5, 5, -1, 0},
      {"one tiny row, transposed", 0, 0, 7, 1},
      {"columns, transposed", 0, 8, -1, 1},
      {"rows, columns and a tiny row, transposed", 3, 4, 11, 1},
  };
  const int32_t n = 40;
  for (const Case& c : cases) {
    for (uint32_t seed : {3u, 4u}) {
      SolverRun r;
      std::vector<double> rs(n), cs(n);
      for (int32_t i = 0; i < n; ++i) {
        // interleaved so that large and small scales meet in one row
        const double u = ((i * 17) % n) / (n - 1.0) * 2.0 - 1.0;
        rs[i] = std::pow(10.0, c.rowDecades * u);
        cs[i] = std::pow(10.0, -c.colDecades * u);
      }
      if (c.tinyRow >= 0) rs[c.tinyRow] *= 1e-10;
      const auto tb = randomSparse(n, 5, 2.5, seed);
      std::vector<Triplet> t;
      for (auto [i, j, v] : tb) t.emplace_back(i, j, rs[i] * v * cs[j]);
      Pattern p(n, t);
      LinSolver* s = r.make(n, 0);
      s->transpose = c.transpose;
      ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
      ASSERT_EQ(loadAndFactor(s, p), kFactorOk) << c.name;
      std::vector<double> b(n), x(n);
      for (int32_t i = 0; i < n; ++i) b[i] = std::cos(0.3 + i);
      // Plain: B y = R^-1 b, x = C^-1 y. Transposed: A' = C B' R, so
      // B' y = C^-1 b and x = R^-1 y.
      std::vector<double> ref(n);
      for (int32_t i = 0; i < n; ++i) ref[i] = b[i] / (c.transpose ? cs[i] : rs[i]);
      double sign;
      double ld = denseSolve(n, c.transpose ? transpose(n, dense(n, tb)) : dense(n, tb), &ref, &sign);
      for (int32_t i = 0; i < n; ++i) {
        ref[i] /= c.transpose ? rs[i] : cs[i];
        ld += std::log(rs[i]) + std::log(cs[i]);
      }
      ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0);
      double worst = 0.0;
      for (int32_t i = 0; i < n; ++i) worst = std::max(worst, std::fabs(x[i] - ref[i]) / std::fabs(ref[i]));
      EXPECT_LT(worst, 5e-11) << c.name << " seed " << seed;
      EXPECT_NEAR(s->m.logdet(s), ld, 1e-11 * (1 + std::fabs(ld))) << c.name << " seed " << seed;
      EXPECT_EQ(modlinsol_logdetsign(s), sign) << c.name << " seed " << seed;
      s->m.release(s);
    }
  }
}

// Nearly singular but regular: a block [[1, 1], [1, 1 - e]] has det -e
// exactly, and the elimination gives its pivot -e exactly too (every row
// scale is a power of two), so solution and log-determinant are exact
// however small e is. Such a system is no reason to report singularity.
TEST(DynamicKind, IllConditionedBlocksAreFactoredExactly) {
  for (int32_t ex : {30, 40, 45, 50}) {  // right-hand sides stay exact
    for (int32_t tr : {0, 1}) {
      SolverRun r;
      const double e = std::ldexp(1.0, -ex);
      // the block in rows 1-2 between two ordinary equations
      std::vector<Triplet> t = {{0, 0, 4.0}, {0, 1, 1.0}, {1, 1, 1.0}, {1, 2, 1.0},
                                {2, 1, 1.0}, {2, 2, 1.0 - e}, {3, 2, 2.0}, {3, 3, -8.0}};
      Pattern p(4, t);
      LinSolver* s = r.make(4, 0);
      s->transpose = tr;
      ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
      ASSERT_EQ(loadAndFactor(s, p), kFactorOk) << "e = 2^-" << ex << " transposed " << tr;
      EXPECT_DOUBLE_EQ(s->m.logdet(s), std::log(32.0) - ex * std::log(2.0)) << ex << " " << tr;
      EXPECT_EQ(modlinsol_logdetsign(s), 1.0);
      // right-hand side of the solution (1, 1, 1, 1) in the solver's orientation
      std::vector<double> ones(4, 1.0), b(4, 0.0), x(4);
      const auto a = tr ? transpose(4, dense(4, t)) : dense(4, t);
      for (int32_t i = 0; i < 4; ++i)
        for (int32_t j = 0; j < 4; ++j) b[i] += a[(size_t)i * 4 + j];
      ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0);
      for (int32_t i = 0; i < 4; ++i) EXPECT_NEAR(x[i], 1.0, 1e-14) << ex << " " << tr << " x" << i;
    }
  }
}

// A dynamic solver that keeps its pivot order refactors each new set of
// values on the same pattern in that order, and factors afresh when a kept
// pivot becomes too small or zero: every round must still agree with a
// dense solve, in both orientations, for the log-determinant and its sign
// too. The rounds change the values entry by entry (signs flip, a diagonal
// entry vanishes, a whole row is scaled down), so the kept order is
// sometimes unusable.
TEST(DynamicKind, KeptPivotOrderRefactorsOrFactorsAfresh) {
  for (int32_t transpose : {0, 1}) {
    for (uint32_t seed : {3u, 11u, 29u}) {
      SolverRun r;
      const int32_t n = 40;
      auto t = randomSparse(n, 4, 3.0, seed);
      Pattern p(n, t);
      LinSolver* s = r.make(n, 0);
      s->reuseOrder = 1;
      s->transpose = transpose;
      ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
      const std::vector<double> base = p.vals;
      std::mt19937 gen(seed);
      std::uniform_real_distribution<double> u(0.5, 1.5);
      for (int round = 0; round < 12; ++round) {
        for (size_t k = 0; k < p.vals.size(); ++k) {
          double v = base[k] * (round == 0 ? 1.0 : u(gen));
          if (round % 3 == 2 && gen() % 4 == 0) v = -v;
          if (round % 4 == 3 && p.ri[k] == p.ci[k] && p.ri[k] == round) v = 0.0;
          if (round % 5 == 4 && p.ri[k] == round) v *= 1e-9;
          p.vals[k] = v;
        }
        std::vector<Triplet> cur;
        for (int32_t k = 0; k < p.nnz(); ++k) cur.emplace_back(p.ri[k], p.ci[k], p.vals[k]);
        std::vector<double> a = dense(n, cur);
        if (transpose) a = sparsetest::transpose(n, a);
        std::vector<double> b(n), ref(n);
        for (int32_t i = 0; i < n; ++i) ref[i] = b[i] = std::cos(0.3 * i + round);
        double sign;
        const double ld = denseSolve(n, a, &ref, &sign);
        ASSERT_EQ(loadAndFactor(s, p), kFactorOk) << transpose << " " << seed << " round " << round;
        std::vector<double> x(n);
        ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0);
        for (int32_t i = 0; i < n; ++i)
          EXPECT_NEAR(x[i], ref[i], 1e-9 * (1 + std::fabs(ref[i]))) << transpose << " " << seed << " round " << round;
        EXPECT_NEAR(s->m.logdet(s), ld, 1e-9 * (1 + std::fabs(ld))) << round;
        EXPECT_EQ(modlinsol_logdetsign(s), sign) << round;
        // The work array is clean for the next solve (b and x the same).
        std::vector<double> same = b;
        s->m.solve(s, same.data(), same.data());
        for (int32_t i = 0; i < n; ++i) EXPECT_DOUBLE_EQ(same[i], x[i]);
      }
      s->m.release(s);
    }
  }
}

// A kept order meets a singular matrix: the fresh factorization says so,
// and the next regular matrix is solved again.
TEST(DynamicKind, KeptPivotOrderAfterASingularMatrix) {
  SolverRun r;
  Pattern p(3, {{0, 0, 2}, {0, 1, 1}, {1, 0, 1}, {1, 1, 3}, {2, 2, 4}});
  LinSolver* s = r.make(3, 0);
  s->reuseOrder = 1;
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  ASSERT_EQ(loadAndFactor(s, p), kFactorOk);
  p.vals = {1, 1, 1, 1, 4};  // rows 0 and 1 equal
  EXPECT_EQ(loadAndFactor(s, p), kFactorSingular);
  EXPECT_TRUE(ismissing(s->m.logdet(s)));
  std::vector<double> x(3), b{1, 2, 3};
  EXPECT_NE(s->m.solve(s, b.data(), x.data()), 0);
  p.vals = {2, 1, 1, 3, 4};
  ASSERT_EQ(loadAndFactor(s, p), kFactorOk);
  ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0);
  EXPECT_NEAR(x[0], 0.2, 1e-14);
  EXPECT_NEAR(x[1], 0.6, 1e-14);
  EXPECT_NEAR(x[2], 0.75, 1e-14);
  EXPECT_NEAR(s->m.logdet(s), std::log(20.0), 1e-14);
  s->m.release(s);
}

// Many right-hand sides with the factors held (a Newton solver that keeps
// its factors): every solve gives the bits of the first solve of a freshly
// factored solver, right-hand sides with exact zeros (rows no step reaches)
// among them, and new values on the same pattern are not solved with the
// layout of the old factors.
TEST(DynamicKind, HeldFactorsSolveEveryRightHandSideAsTheFirstSolve) {
  const auto bitsEqual = [](const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
  };
  for (int32_t n : {2, 6, 40, 150}) {
    for (uint32_t seed : {5u, 17u, 29u}) {
      SolverRun r;
      auto t = randomSparse(n, 3, 0.3, seed * 7 + n);
      Pattern p(n, t);
      LinSolver* held = r.make(n, 0);
      ASSERT_EQ(held->m.analyse(held, &p.pat), 0);
      for (int round = 0; round < 2; ++round) {
        if (round == 1)
          for (auto& v : p.vals) v = -1.25 * v + 0.5;
        ASSERT_EQ(loadAndFactor(held, p), kFactorOk) << n << " " << seed << " round " << round;
        std::vector<std::vector<double>> rhs;
        for (int k = 0; k < 6; ++k) {
          std::vector<double> b(n, 0.0);
          for (int32_t i = 0; i < n; ++i) {
            if (k == 1 && i % 3 != 0) continue;        // mostly zeros
            if (k == 2 && i != n - 1) continue;        // one element
            if (k == 3 && i != 0) continue;
            b[i] = k == 4 ? -0.0 : std::sin(1.0 + i * (k + 1)) * (1 + k);
          }
          rhs.push_back(b);
        }
        for (int pass = 0; pass < 2; ++pass) {
          for (const auto& b : rhs) {
            LinSolver* fresh = r.make(n, 0);
            ASSERT_EQ(fresh->m.analyse(fresh, &p.pat), 0);
            ASSERT_EQ(loadAndFactor(fresh, p), kFactorOk);
            std::vector<double> want(n), got(n);
            ASSERT_EQ(fresh->m.solve(fresh, b.data(), want.data()), 0);
            ASSERT_EQ(held->m.solve(held, b.data(), got.data()), 0);
            EXPECT_TRUE(bitsEqual(got, want)) << n << " " << seed << " round " << round << " pass " << pass;
            // In place: the right-hand side is read in full before the
            // solution overwrites it.
            std::vector<double> inPlace = b;
            ASSERT_EQ(held->m.solve(held, inPlace.data(), inPlace.data()), 0);
            EXPECT_TRUE(bitsEqual(inPlace, want)) << n << " " << seed << " round " << round << " in place";
            fresh->m.release(fresh);
          }
        }
      }
      held->m.release(held);
    }
  }
}

namespace {

// test/linalg/data/cyclic_systems.txt (make_cyclic_systems.py): matrices
// whose pattern is made of cycles, right-hand sides and the solutions of
// scipy.sparse.linalg.spsolve.
struct CyclicCase {
  std::string name;
  int32_t n = 0;
  std::vector<Triplet> t;
  std::vector<double> b, x;
};

std::vector<CyclicCase> cyclicCases() {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/linalg/data/cyclic_systems.txt");
  std::vector<CyclicCase> v;
  std::string tag;
  while (in >> tag) {
    if (tag != "CASE") break;
    CyclicCase c;
    int32_t nnz = 0;
    in >> c.name >> c.n >> nnz;
    for (int32_t k = 0; k < nnz; ++k) {
      int32_t i, j;
      double a;
      in >> i >> j >> a;
      c.t.emplace_back(i, j, a);
    }
    for (std::vector<double>* vec : {&c.b, &c.x}) {
      in >> tag;
      vec->resize((size_t)c.n);
      for (double& e : *vec) in >> e;
    }
    if (!in) break;
    v.push_back(std::move(c));
  }
  return v;
}

// The factored 4 x 4 system of t against a dense LU: the solution of one
// right-hand side, the log-determinant and its sign.
void expectDenseAnswers(LinSolver* s, const std::vector<Triplet>& t) {
  const std::vector<double> b = {1.0, 2.0, 3.0, -1.0};
  std::vector<double> x(4), ref = b;
  double sign;
  const double ld = denseSolve(4, dense(4, t), &ref, &sign);
  ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0);
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(x[(size_t)i], ref[(size_t)i], 1e-14) << i;
  EXPECT_NEAR(s->m.logdet(s), ld, 1e-13);
  EXPECT_EQ(modlinsol_logdetsign(s), sign);
}

}  // namespace

// On a cycle every row and column has the same count, so every candidate
// costs the same; pivots taken at the threshold (0.1 of the row's largest)
// step after step grow the factors tenfold each. Whole and with the kept
// order (refactored for new values of the same pattern), the solutions are
// those of an independent sparse solver to the rounding of a well
// conditioned system.
TEST(DynamicKind, CyclicSystemsAgreeWithAnIndependentSparseSolver) {
  const std::vector<CyclicCase> cases = cyclicCases();
  ASSERT_EQ(cases.size(), 10u);
  for (const CyclicCase& c : cases) {
    for (int32_t reuse : {0, 1}) {
      SCOPED_TRACE(c.name + (reuse ? " kept order" : ""));
      SolverRun r;
      Pattern p(c.n, c.t);
      LinSolver* s = r.make(c.n, 0);
      s->reuseOrder = reuse;
      ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
      double scale = 0.0;
      for (double v : c.x) scale = std::max(scale, std::fabs(v));
      // With the kept order the second factorization is a refactorization;
      // the third sees every value doubled (the solution halves).
      for (int round = 0; round < 3; ++round) {
        const double f = round == 2 ? 2.0 : 1.0;
        if (round == 2)
          for (double& v : p.vals) v *= 2.0;
        ASSERT_EQ(loadAndFactor(s, p), kFactorOk) << round;
        std::vector<double> x((size_t)c.n);
        ASSERT_EQ(s->m.solve(s, c.b.data(), x.data()), 0);
        double worst = 0.0;
        for (int32_t i = 0; i < c.n; ++i) worst = std::max(worst, std::fabs(x[(size_t)i] * f - c.x[(size_t)i]));
        EXPECT_LE(worst, 1e-13 * scale) << "round " << round;
        // A finite log-determinant: the pivots neither overflowed nor vanished.
        EXPECT_TRUE(std::isfinite(s->m.logdet(s))) << round;
      }
      s->m.release(s);
    }
  }
}

// With a threshold loose enough to take a tiny pivot that is the cheapest
// candidate, the elimination grows by 1/eps: past 1e8 the factorization is
// made again at once; below it (eps of 1e-7 to 1.5e-8) the first solve's
// backward error is what shows it. Either way the factors are made again
// with a stricter threshold, and the solution and log-determinant are
// those of a dense LU with partial pivoting, also after a refactorization
// in the kept order.
TEST(DynamicKind, AGrowingFactorizationIsMadeAgainWithAStricterThreshold) {
  for (const double eps : {1e-7, 3e-8, 1.5e-8, 1e-9, 1e-12}) {
    SCOPED_TRACE(eps);
    // (0,0) is the only candidate of the least Markowitz cost (1); taken,
    // it turns (1,1) into 1 - 1/eps. The matrix is well conditioned (11).
    const std::vector<Triplet> t = {{0, 0, eps}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}, {1, 2, 1.0}, {2, 1, 1.0},
                                    {2, 2, 1.0}, {2, 3, 1.0}, {3, 1, 1.0},  {3, 2, 1.0}, {3, 3, 2.0}};
    for (int32_t reuse : {0, 1}) {
      SolverRun r;
      Pattern p(4, t);
      LinSolver* s = r.make(4, 0);
      s->reuseOrder = reuse;
      ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
      (*static_cast<SpluState**>(s->impl))->threshold = 1e-14;
      for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(testing::Message() << "reuse " << reuse << ", round " << round);
        ASSERT_EQ(loadAndFactor(s, p), kFactorOk);
        expectDenseAnswers(s, t);
      }
      s->m.release(s);
    }
  }
}

// The kept order, chosen on a matrix whose (0,0) is 1, meets the same
// pattern with a tiny (0,0): the refactorization in that order takes it as
// a pivot (it passes the loose threshold) and grows past what the backward
// error allows (at 1e-9 and below; down to 1.5e-8 the error stays within
// the check's limit, as it does for a whole factorization), and the check
// of its first solve, which reads the loaded matrix where it was loaded,
// sends it to the stricter factorization. That one needs the loaded values
// as the refactorization left them: the solution and log-determinant are a
// dense LU's, and the next refactorization of a harmless matrix is right too.
TEST(DynamicKind, ARefactorizationThatGrowsIsMadeAgainFromTheValuesLoaded) {
  for (const double eps : {1e-9, 1e-12}) {
    SCOPED_TRACE(eps);
    auto matrix = [](double a00) {
      return std::vector<Triplet>{{0, 0, a00}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}, {1, 2, 1.0}, {2, 1, 1.0},
                                  {2, 2, 1.0}, {2, 3, 1.0}, {3, 1, 1.0},  {3, 2, 1.0}, {3, 3, 2.0}};
    };
    SolverRun r;
    Pattern p(4, matrix(1.0));
    LinSolver* s = r.make(4, 0);
    s->reuseOrder = 1;
    ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
    (*static_cast<SpluState**>(s->impl))->threshold = 1e-14;
    for (const double a00 : {1.0, eps, 3.0}) {
      SCOPED_TRACE(a00);
      const std::vector<Triplet> t = matrix(a00);
      p.vals[0] = a00;
      ASSERT_EQ(loadAndFactor(s, p), kFactorOk);
      expectDenseAnswers(s, t);
    }
  }
}

// A refactorization in the kept order reads a load with the analysed places
// in the analysed order through the elements kept by step, and any other
// load through row links built anew. The same values handed in the cells'
// order and in reverse give the same pivots, bit for bit (log|det| is the
// pivots' logs and the scales', in a fixed order; the solutions may differ
// in the last bit, since the solve's check of the residual sums the loaded
// elements in their order), and the answers of a dense solve.
TEST(DynamicKind, ARefactorizationGivesTheSameBitsWhicheverWayItReadsTheLoad) {
  for (uint32_t seed : {5u, 17u, 41u}) {
    SCOPED_TRACE(seed);
    SolverRun r;
    const int32_t n = 40;
    const auto t = randomSparse(n, 4, 3.0, seed);
    auto reversed = t;
    std::reverse(reversed.begin(), reversed.end());
    Pattern p(n, t), q(n, reversed);
    LinSolver* s = r.make(n, 0);
    s->reuseOrder = 1;
    ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
    ASSERT_EQ(loadAndFactor(s, p), kFactorOk);   // the full factorization, whose load is analysed
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.8, 1.25);
    for (int round = 0; round < 3; ++round) {
      std::vector<Triplet> cur;
      for (int32_t k = 0; k < p.nnz(); ++k) {
        p.vals[k] = std::get<2>(t[k]) * u(gen);
        q.vals[p.nnz() - 1 - k] = p.vals[k];
        cur.emplace_back(p.ri[k], p.ci[k], p.vals[k]);
      }
      std::vector<double> b(n), ref(n), inOrder(n), backwards(n);
      for (int32_t i = 0; i < n; ++i) ref[i] = b[i] = std::sin(0.7 * i + round);
      double sign;
      denseSolve(n, dense(n, cur), &ref, &sign);
      ASSERT_EQ(loadAndFactor(s, p), kFactorOk);
      const double ldInOrder = s->m.logdet(s);
      ASSERT_EQ(s->m.solve(s, b.data(), inOrder.data()), 0);
      ASSERT_EQ(loadAndFactor(s, q), kFactorOk);
      const double ldBackwards = s->m.logdet(s);
      ASSERT_EQ(s->m.solve(s, b.data(), backwards.data()), 0);
      EXPECT_EQ(std::bit_cast<uint64_t>(ldInOrder), std::bit_cast<uint64_t>(ldBackwards)) << round;
      for (int32_t i = 0; i < n; ++i) {
        EXPECT_NEAR(inOrder[i], ref[i], 1e-12 * (1 + std::fabs(ref[i]))) << round << " " << i;
        EXPECT_NEAR(backwards[i], ref[i], 1e-12 * (1 + std::fabs(ref[i]))) << round << " " << i;
      }
    }
  }
}

namespace {

// A chain of blocks of 2 to 24 equations, each row with two entries in
// earlier blocks. A dense block (every entry present, each row's large
// entry off the diagonal: the pivots leave it) factors to rows of U that are
// one run of steps; a sparse block (a ring with a few entries more) to rows that are
// not. Rows and columns are shuffled, so the block order must be found.
struct BlockChain {
  std::vector<Triplet> t;
  std::vector<std::pair<int32_t, int32_t>> blocks;   // first row, size (before the shuffle)
  std::vector<int32_t> rowOf, colOf;                  // the shuffle
};

BlockChain blockChain(int32_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int32_t> size(2, 24);
  BlockChain c;
  c.rowOf.resize((size_t)n);
  c.colOf.resize((size_t)n);
  for (int32_t i = 0; i < n; ++i) c.rowOf[(size_t)i] = c.colOf[(size_t)i] = i;
  std::shuffle(c.rowOf.begin(), c.rowOf.end(), gen);
  std::shuffle(c.colOf.begin(), c.colOf.end(), gen);
  std::vector<Triplet> t;
  for (int32_t start = 0, b = 0; start < n; start += b) {
    b = std::min(size(gen), n - start);
    c.blocks.emplace_back(start, b);
    const bool isDense = gen() % 3 != 0;
    // each row's large entry: on the diagonal in a sparse block, elsewhere
    // in a dense one
    std::vector<int32_t> big((size_t)b);
    for (int32_t i = 0; i < b; ++i) big[(size_t)i] = i;
    if (isDense) std::shuffle(big.begin(), big.end(), gen);
    for (int32_t i = start; i < start + b; ++i) {
      for (int32_t j = start; j < start + b; ++j) {
        const bool ring = j == i || j == start + (i - start + 1) % b;
        const bool large = j - start == big[(size_t)(i - start)];
        if (isDense || ring || gen() % 5 == 0)
          t.emplace_back(i, j, large ? (gen() % 2 ? -1 : 1) * (0.5 * b + 2.0 + u(gen)) : u(gen));
      }
      for (int32_t k = 0; start > 0 && k < 2; ++k)
        t.emplace_back(i, std::uniform_int_distribution<int32_t>(0, start - 1)(gen), u(gen));
    }
  }
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end(),
                      [](const Triplet& a, const Triplet& b) {
                        return std::get<0>(a) == std::get<0>(b) && std::get<1>(a) == std::get<1>(b);
                      }),
          t.end());
  for (auto& e : t) e = Triplet{c.rowOf[(size_t)std::get<0>(e)], c.colOf[(size_t)std::get<1>(e)], std::get<2>(e)};
  std::shuffle(t.begin(), t.end(), gen);
  c.t = t;
  return c;
}

}  // namespace

// Chains of dense and sparse blocks (factored block by block, their dense
// rows of U updated in place, the others through their indices), factored
// afresh and refactored in the kept order with new values each round (one
// round with a few values zero, whose cells the load drops), in both
// orientations and in one that changes every round: log|det|, read before
// any solve (the factors as made, before the solve's check of the residual
// could replace them), its sign and the solution agree with a dense LU with
// partial pivoting.
TEST(DynamicKind, BlockChainsFactorAndRefactorLikeADenseSolve) {
  for (int32_t n : {70, 260}) {
    for (uint32_t seed : {2u, 9u, 31u}) {
      for (int32_t transpose : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed << " transposed " << transpose);
        const BlockChain c = blockChain(n, seed);
        SolverRun r;
        Pattern p(n, c.t);
        LinSolver* kept = r.make(n, 0);
        LinSolver* fresh = r.make(n, 0);
        LinSolver* turning = r.make(n, 0);
        kept->reuseOrder = turning->reuseOrder = 1;
        kept->transpose = fresh->transpose = transpose;
        for (LinSolver* s : {kept, fresh, turning}) ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
        std::mt19937 gen(seed + 7);
        std::uniform_real_distribution<double> u(0.7, 1.3);
        for (int round = 0; round < 6; ++round) {
          std::vector<Triplet> cur;
          for (int32_t k = 0; k < p.nnz(); ++k) {
            p.vals[k] = std::get<2>(c.t[(size_t)k]) * (round == 0 ? 1.0 : u(gen)) * (round == 3 && k % 4 == 0 ? -1 : 1);
            if (round == 4 && k % 29 == 5 && std::fabs(std::get<2>(c.t[(size_t)k])) < 1.5) p.vals[k] = 0.0;   // not a row's large entry
            cur.emplace_back(p.ri[k], p.ci[k], p.vals[k]);
          }
          turning->transpose = (transpose + round) % 2;
          for (LinSolver* s : {kept, fresh, turning}) {
            const char* which = s == kept ? "kept order" : s == fresh ? "afresh" : "orientation turning";
            std::vector<double> a = dense(n, cur);
            if (s->transpose) a = sparsetest::transpose(n, a);
            std::vector<double> b(n), ref(n);
            for (int32_t i = 0; i < n; ++i) ref[i] = b[i] = std::cos(0.37 * i + round);
            double sign;
            const double ld = denseSolve(n, a, &ref, &sign);
            double big = 0;
            for (double v : ref) big = std::max(big, std::fabs(v));
            ASSERT_EQ(loadAndFactor(s, p), kFactorOk) << which << " round " << round;
            EXPECT_NEAR(s->m.logdet(s), ld, 1e-11 * (1 + std::fabs(ld))) << which << " round " << round;
            EXPECT_EQ(modlinsol_logdetsign(s), sign) << which << " round " << round;
            std::vector<double> x(n);
            ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0);
            for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-11 * big) << which << " round " << round << " " << i;
          }
        }
      }
    }
  }
}

// In a chain factored block by block, one dense block made singular (a row
// repeated in the block's columns) is reported whether the order is kept or
// not; a block whose determinant is small ([[1, 1], [1, 1 - 2^-e]], cut
// from the rest of its block) is factored, log|det| and the solution as a
// dense LU's.
TEST(DynamicKind, SingularAndNearlySingularBlocksOfAChain) {
  const int32_t n = 120;
  const BlockChain c = blockChain(n, 4);
  // the first dense block of at least 3 rows after the first block
  int32_t b0 = -1, nb = 0;
  for (auto [start, size] : c.blocks) {
    int32_t inBlock = 0;
    for (const auto& e : c.t) {
      const auto row = std::find(c.rowOf.begin(), c.rowOf.end(), std::get<0>(e)) - c.rowOf.begin();
      const auto col = std::find(c.colOf.begin(), c.colOf.end(), std::get<1>(e)) - c.colOf.begin();
      if (row >= start && row < start + size && col >= start && col < start + size) ++inBlock;
    }
    if (start > 0 && size >= 3 && inBlock == size * size) {
      b0 = start;
      nb = size;
      break;
    }
  }
  ASSERT_GE(b0, 0);
  const int32_t r1 = c.rowOf[(size_t)b0], r2 = c.rowOf[(size_t)b0 + 1];
  for (int32_t keep : {0, 1}) {
    SCOPED_TRACE(keep ? "kept order" : "afresh");
    SolverRun r;
    Pattern p(n, c.t);
    LinSolver* s = r.make(n, 0);
    s->reuseOrder = keep;
    ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
    const std::vector<double> base = p.vals;
    ASSERT_EQ(loadAndFactor(s, p), kFactorOk);
    // row r2 := row r1 within the block's columns
    for (int32_t k = 0; k < p.nnz(); ++k) {
      if (p.ri[k] != r2) continue;
      const auto col = std::find(c.colOf.begin(), c.colOf.end(), p.ci[k]) - c.colOf.begin();
      if (col < b0 || col >= b0 + nb) continue;
      for (int32_t q = 0; q < p.nnz(); ++q)
        if (p.ri[q] == r1 && p.ci[q] == p.ci[k]) p.vals[k] = p.vals[q];
    }
    EXPECT_EQ(loadAndFactor(s, p), kFactorSingular);
    EXPECT_TRUE(ismissing(s->m.logdet(s)));
    std::vector<double> x(n), b(n, 1.0);
    EXPECT_NE(s->m.solve(s, b.data(), x.data()), 0);
    // nearly singular: the block's first two rows and columns become
    // [[1, 1], [1, 1 - e]], the rest of their entries in the block 0
    for (int32_t ex : {10, 20, 26}) {   // x's error grows as 2^ex times the rounding
      const double e = std::ldexp(1.0, -ex);
      std::vector<Triplet> cur;
      const int32_t c1 = c.colOf[(size_t)b0], c2 = c.colOf[(size_t)b0 + 1];
      for (int32_t k = 0; k < p.nnz(); ++k) {
        p.vals[k] = base[k];
        const auto row = std::find(c.rowOf.begin(), c.rowOf.end(), p.ri[k]) - c.rowOf.begin();
        const auto col = std::find(c.colOf.begin(), c.colOf.end(), p.ci[k]) - c.colOf.begin();
        const bool inRows = p.ri[k] == r1 || p.ri[k] == r2, inCols = p.ci[k] == c1 || p.ci[k] == c2;
        if (row >= b0 && row < b0 + nb && col >= b0 && col < b0 + nb && (inRows || inCols))
          p.vals[k] = inRows && inCols ? (p.ri[k] == r2 && p.ci[k] == c2 ? 1.0 - e : 1.0) : 0.0;
        cur.emplace_back(p.ri[k], p.ci[k], p.vals[k]);
      }
      std::vector<double> ref(n, 1.0);
      double sign;
      const double ld = denseSolve(n, dense(n, cur), &ref, &sign);
      ASSERT_EQ(loadAndFactor(s, p), kFactorOk) << ex;
      EXPECT_NEAR(s->m.logdet(s), ld, 1e-10 * (1 + std::fabs(ld))) << ex;
      EXPECT_EQ(modlinsol_logdetsign(s), sign) << ex;
      // the solution of all ones: every other block stays well conditioned
      const auto a = dense(n, cur);
      for (int32_t i = 0; i < n; ++i) {
        b[(size_t)i] = 0.0;
        for (int32_t j = 0; j < n; ++j) b[(size_t)i] += a[(size_t)i * n + j];
      }
      ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0) << ex;
      for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[(size_t)i], 1.0, 1e-6) << ex << " " << i;
    }
  }
}
