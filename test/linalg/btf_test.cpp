// The block upper triangular ordering on its own (random block structures
// with their rows and columns shuffled, transversals that need augmenting
// paths, structurally singular patterns), and the dynamic solver kind's
// block factorization against a dense solve.
#include "tarvelix/linalg/btf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "tarvelix/linalg/linsolver.h"
#include "test/linalg/detsign_seam.h"
#include "test/linalg/sparse_fixture.h"
#include "test/support/fakehost.h"

using namespace sparsetest;

namespace {

// A matrix made of `sizes` diagonal blocks, each strongly connected (a
// cycle through its rows, a dominant diagonal, random entries inside), each
// row with up to two entries in columns of earlier blocks; then its rows
// and columns shuffled. group[r] is the block of shuffled row r.
struct BlockMatrix {
  int32_t n = 0;
  std::vector<Triplet> t;
  std::vector<int32_t> group;
  int32_t blocks = 0;
};

BlockMatrix blockMatrix(const std::vector<int32_t>& sizes, uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  BlockMatrix m;
  m.n = std::accumulate(sizes.begin(), sizes.end(), 0);
  m.blocks = (int32_t)sizes.size();
  std::vector<int32_t> rowPerm((size_t)m.n), colPerm((size_t)m.n);
  std::iota(rowPerm.begin(), rowPerm.end(), 0);
  std::iota(colPerm.begin(), colPerm.end(), 0);
  std::shuffle(rowPerm.begin(), rowPerm.end(), g);
  std::shuffle(colPerm.begin(), colPerm.end(), g);
  m.group.assign((size_t)m.n, -1);
  int32_t start = 0, b = 0;
  for (int32_t nb : sizes) {
    for (int32_t i = start; i < start + nb; ++i) {
      m.group[(size_t)rowPerm[(size_t)i]] = b;
      std::set<int32_t> cols{i};
      if (nb > 1) cols.insert(start + (i - start + 1) % nb);
      for (int32_t j = start; j < start + nb; ++j)
        if (g() % 3 == 0) cols.insert(j);
      if (start > 0)
        for (int k = 0, links = (int)(g() % 3); k < links; ++k) cols.insert((int32_t)(g() % (uint32_t)start));
      for (int32_t j : cols)
        m.t.emplace_back(rowPerm[(size_t)i], colPerm[(size_t)j], j == i ? nb + 1.5 + 0.5 * u(g) : u(g));
    }
    start += nb;
    ++b;
  }
  return m;
}

std::vector<int32_t> randomSizes(int32_t blocks, int32_t largest, uint32_t seed) {
  std::mt19937 g(seed);
  std::vector<int32_t> s;
  for (int32_t k = 0; k < blocks; ++k) s.push_back(1 + (int32_t)(g() % (uint32_t)largest));
  return s;
}

// The pattern by rows.
struct Rows {
  std::vector<int32_t> ptr, col;
  Rows(int32_t n, const std::vector<Triplet>& t) : ptr((size_t)n + 1, 0), col(t.size()) {
    for (const auto& e : t) ++ptr[(size_t)std::get<0>(e) + 1];
    for (int32_t i = 0; i < n; ++i) ptr[(size_t)i + 1] += ptr[(size_t)i];
    std::vector<int32_t> at(ptr.begin(), ptr.end() - 1);
    for (const auto& e : t) col[(size_t)at[(size_t)std::get<0>(e)]++] = std::get<1>(e);
  }
};

bool isPermutation(std::vector<int32_t> p, int32_t n) {
  std::sort(p.begin(), p.end());
  for (int32_t i = 0; i < n; ++i)
    if (p.size() != (size_t)n || p[(size_t)i] != i) return false;
  return true;
}

bool hasEntry(const Rows& r, int32_t i, int32_t j) {
  return std::find(r.col.begin() + r.ptr[(size_t)i], r.col.begin() + r.ptr[(size_t)i + 1], j) !=
         r.col.begin() + r.ptr[(size_t)i + 1];
}

}  // namespace

TEST(BlockTriangularOrder, ShuffledBlockStructuresComeOutBlockUpperTriangular) {
  struct Case {
    int32_t blocks, largest;
  };
  for (const Case c : {Case{1, 1}, Case{1, 9}, Case{6, 1}, Case{12, 5}, Case{40, 24}, Case{150, 12}}) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      const BlockMatrix m = blockMatrix(randomSizes(c.blocks, c.largest, seed * 31 + (uint32_t)c.blocks), seed);
      const Rows r(m.n, m.t);
      std::vector<int32_t> rows, cols, start;
      ASSERT_EQ(btf_order(m.n, r.ptr.data(), r.col.data(), rows, cols, start), m.n);
      ASSERT_TRUE(isPermutation(rows, m.n));
      ASSERT_TRUE(isPermutation(cols, m.n));
      // One block per strongly connected block made, no more, no fewer.
      ASSERT_EQ((int32_t)start.size(), m.blocks + 1) << c.blocks << " " << c.largest << " " << seed;
      ASSERT_EQ(start.front(), 0);
      ASSERT_EQ(start.back(), m.n);
      std::vector<int32_t> blockAt((size_t)m.n), rowPos((size_t)m.n), colPos((size_t)m.n);
      for (size_t b = 0; b + 1 < start.size(); ++b) {
        ASSERT_LT(start[b], start[b + 1]);
        // A block holds the rows of one block made, all of them.
        std::set<int32_t> made;
        for (int32_t k = start[b]; k < start[b + 1]; ++k) {
          blockAt[(size_t)k] = (int32_t)b;
          made.insert(m.group[(size_t)rows[(size_t)k]]);
        }
        EXPECT_EQ(made.size(), 1u);
        const int32_t size = (int32_t)std::count(m.group.begin(), m.group.end(), *made.begin());
        EXPECT_EQ(size, start[b + 1] - start[b]);
      }
      for (int32_t k = 0; k < m.n; ++k) {
        rowPos[(size_t)rows[(size_t)k]] = k;
        colPos[(size_t)cols[(size_t)k]] = k;
        // the transversal: every diagonal entry of the permuted matrix exists
        EXPECT_TRUE(hasEntry(r, rows[(size_t)k], cols[(size_t)k])) << k;
      }
      for (const auto& e : m.t)
        EXPECT_LE(blockAt[(size_t)rowPos[(size_t)std::get<0>(e)]], blockAt[(size_t)colPos[(size_t)std::get<1>(e)]])
            << "entry below the diagonal blocks at (" << std::get<0>(e) << ", " << std::get<1>(e) << ")";
    }
  }
}

// Patterns whose first free column of each row is taken by an earlier row:
// only augmenting paths find the whole transversal. Row lists by row.
TEST(BlockTriangularOrder, AugmentingPathsFindTheWholeTransversal) {
  const std::vector<std::vector<std::vector<int32_t>>> cases = {
      {{0, 1}, {0}},
      {{0, 1, 2}, {0, 1}, {0}},
      {{0, 3}, {0, 1}, {1, 2}, {2}},
      {{1, 0}, {1}, {2, 1, 1}},   // a repeated position
      {{0, 1, 2, 3}, {0, 1, 2}, {0, 1}, {0}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const int32_t n = (int32_t)cases[c].size();
    std::vector<Triplet> t;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j : cases[c][(size_t)i]) t.emplace_back(i, j, 1.0);
    const Rows r(n, t);
    std::vector<int32_t> rows, cols, start;
    ASSERT_EQ(btf_order(n, r.ptr.data(), r.col.data(), rows, cols, start), n) << "case " << c;
    ASSERT_TRUE(isPermutation(rows, n));
    ASSERT_TRUE(isPermutation(cols, n));
    for (int32_t k = 0; k < n; ++k) EXPECT_TRUE(hasEntry(r, rows[(size_t)k], cols[(size_t)k])) << "case " << c;
  }
}

// Structurally singular patterns: the size of the largest transversal comes
// back, below n.
TEST(BlockTriangularOrder, StructurallySingularGivesTheLargestTransversal) {
  struct Case {
    std::vector<std::vector<int32_t>> rows;
    int32_t largest;
  };
  const std::vector<Case> cases = {
      {{{0}, {}}, 1},                       // an empty row
      {{{0}, {0}}, 1},                      // an empty column
      {{{0, 1}, {0}, {0}}, 2},              // three rows over two columns
      {{{0, 1, 2}, {1}, {1}, {1}}, 2},      // three rows share one column
      {{{2}, {2}, {0, 1, 2}}, 2},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    const int32_t n = (int32_t)cases[c].rows.size();
    std::vector<Triplet> t;
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j : cases[c].rows[(size_t)i]) t.emplace_back(i, j, 1.0);
    const Rows r(n, t);
    std::vector<int32_t> rows, cols, start;
    EXPECT_EQ(btf_order(n, r.ptr.data(), r.col.data(), rows, cols, start), cases[c].largest) << "case " << c;
  }
}

namespace {

struct Solver {
  FakeHost host;
  Run run;
  HostPool* pool = host.newPool();
  LinSolver* make(int32_t n, int32_t reuse) {
    LinSolver* s = modlinsol_create(pool, n, 0);
    s->program = &run.program;
    s->reuseOrder = reuse;
    return s;
  }
};

}  // namespace

// Block-structured systems large enough to be factored block by block,
// with new values in later rounds (the kept order refactors them, or the
// solver factors afresh): the solution, log|det| and its sign agree with a
// dense solve with partial pivoting.
TEST(BlockTriangularOrder, BlockFactorsSolveAsADenseSolve) {
  for (int32_t reuse : {0, 1}) {
    for (uint32_t seed : {5u, 6u, 7u}) {
      const BlockMatrix m = blockMatrix(randomSizes(12 + (int32_t)seed * 4, 24, seed), seed * 7);
      ASSERT_GE(m.n, 64);
      Solver sv;
      Pattern p(m.n, m.t);
      LinSolver* s = sv.make(m.n, reuse);
      ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
      const std::vector<double> base = p.vals;
      std::mt19937 g(seed);
      std::uniform_real_distribution<double> u(0.5, 1.5);
      for (int round = 0; round < 4; ++round) {
        for (size_t k = 0; k < p.vals.size(); ++k) {
          p.vals[k] = base[k] * (round == 0 ? 1.0 : u(g));
          if (round == 2 && g() % 5 == 0) p.vals[k] = -p.vals[k];
        }
        std::vector<Triplet> cur;
        for (int32_t k = 0; k < p.nnz(); ++k) cur.emplace_back(p.ri[k], p.ci[k], p.vals[k]);
        std::vector<double> b((size_t)m.n), ref((size_t)m.n), x((size_t)m.n);
        for (int32_t i = 0; i < m.n; ++i) ref[(size_t)i] = b[(size_t)i] = std::cos(0.7 * i + round);
        double sign;
        const double ld = denseSolve(m.n, dense(m.n, cur), &ref, &sign);
        loadValues(s, p);
        s->m.load(s, &p.pat);
        ASSERT_EQ(s->m.factor(s), kFactorOk) << reuse << " " << seed << " round " << round;
        ASSERT_EQ(s->m.solve(s, b.data(), x.data()), 0);
        for (int32_t i = 0; i < m.n; ++i)
          EXPECT_NEAR(x[(size_t)i], ref[(size_t)i], 1e-10 * (1 + std::fabs(ref[(size_t)i]))) << i << " round " << round;
        EXPECT_NEAR(s->m.logdet(s), ld, 1e-9 * (1 + std::fabs(ld))) << round;
        EXPECT_EQ(modlinsol_logdetsign(s), sign) << round;
        // b and x the same array, and the scratch clean for the next solve
        std::vector<double> same = b;
        s->m.solve(s, same.data(), same.data());
        for (int32_t i = 0; i < m.n; ++i) EXPECT_EQ(same[(size_t)i], x[(size_t)i]);
      }
      s->m.release(s);
    }
  }
}

// One diagonal block made singular (two of its rows equal): the system is
// singular, where the same matrix with the rows as made factors.
TEST(BlockTriangularOrder, ASingularBlockMakesTheSystemSingular) {
  const BlockMatrix m = blockMatrix(randomSizes(20, 10, 9), 9);
  ASSERT_GE(m.n, 64);
  // The rows of the block of shuffled row 0, made equal to row 0 in the
  // second row of that block.
  int32_t other = -1;
  for (int32_t r = 1; r < m.n && other < 0; ++r)
    if (m.group[(size_t)r] == m.group[0]) other = r;
  ASSERT_GE(other, 0) << "the block of row 0 has one row; pick another seed";
  std::vector<Triplet> t;
  for (const auto& e : m.t)
    if (std::get<0>(e) != other) t.push_back(e);
  for (const auto& e : m.t)
    if (std::get<0>(e) == 0) t.emplace_back(other, std::get<1>(e), std::get<2>(e));
  Pattern singular(m.n, t), regular(m.n, m.t);
  for (int32_t reuse : {0, 1}) {
    Solver sv;
    LinSolver* s = sv.make(m.n, reuse);
    ASSERT_EQ(s->m.analyse(s, &regular.pat), 0);
    loadValues(s, regular);
    s->m.load(s, &regular.pat);
    ASSERT_EQ(s->m.factor(s), kFactorOk);
    s->m.release(s);
    LinSolver* z = sv.make(m.n, reuse);
    ASSERT_EQ(z->m.analyse(z, &singular.pat), 0);
    loadValues(z, singular);
    z->m.load(z, &singular.pat);
    EXPECT_EQ(z->m.factor(z), kFactorSingular) << reuse;
    z->m.release(z);
  }
}
