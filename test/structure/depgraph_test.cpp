// The graph side of the dependency analysis: blocks against an independent
// component computation on random graphs, the decomposition on small
// patterns, and chains far deeper than any call stack would allow.
#include "tarvelix/structure/depgraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "test/structure/sccvec_seam.h"

namespace {

DepGraph fromRows(int32_t nV, const std::vector<std::vector<int32_t>>& rows) {
  DepGraph g;
  g.nE = (int32_t)rows.size();
  g.nV = nV;
  g.rowStart.assign(1, 0);
  for (const auto& r : rows) {
    g.rowAdj.insert(g.rowAdj.end(), r.begin(), r.end());
    g.rowStart.push_back((int32_t)g.rowAdj.size());
  }
  depgraph_analyse(g);
  return g;
}

// Mutual reachability by a breadth-first closure from every node: slow and
// plainly right.
std::vector<std::vector<char>> reach(int32_t n, const std::vector<std::vector<int32_t>>& adj) {
  std::vector<std::vector<char>> r((size_t)n, std::vector<char>((size_t)n, 0));
  for (int32_t s = 0; s < n; ++s) {
    std::vector<int32_t> q{s};
    r[(size_t)s][(size_t)s] = 1;
    for (size_t h = 0; h < q.size(); ++h)
      for (int32_t w : adj[(size_t)q[h]])
        if (!r[(size_t)s][(size_t)w]) {
          r[(size_t)s][(size_t)w] = 1;
          q.push_back(w);
        }
  }
  return r;
}

}  // namespace

TEST(DependencyGraph, ComponentsMatchMutualReachabilityOnRandomGraphs) {
  std::mt19937 rng(20261214);
  for (int trial = 0; trial < 200; ++trial) {
    const int32_t n = 1 + (int32_t)(rng() % 40);
    const double p = (rng() % 100) / 100.0 * 4.0 / n;
    std::vector<std::vector<int32_t>> adj((size_t)n);
    std::vector<int32_t> start{0}, succ;
    for (int32_t v = 0; v < n; ++v) {
      for (int32_t w = 0; w < n; ++w)
        if (std::uniform_real_distribution<double>(0, 1)(rng) < p) adj[(size_t)v].push_back(w);
      succ.insert(succ.end(), adj[(size_t)v].begin(), adj[(size_t)v].end());
      start.push_back((int32_t)succ.size());
    }
    std::vector<int32_t> comp;
    const int32_t nc = depgraph_scc(n, start, succ, comp);
    const auto r = reach(n, adj);
    std::set<int32_t> seen;
    for (int32_t a = 0; a < n; ++a) {
      ASSERT_GE(comp[(size_t)a], 0);
      ASSERT_LT(comp[(size_t)a], nc);
      seen.insert(comp[(size_t)a]);
      for (int32_t b = 0; b < n; ++b) {
        const bool same = r[(size_t)a][(size_t)b] && r[(size_t)b][(size_t)a];
        ASSERT_EQ(same, comp[(size_t)a] == comp[(size_t)b]) << "trial " << trial << " nodes " << a << ", " << b;
        // A component is numbered only after every component reachable from it.
        if (r[(size_t)a][(size_t)b] && !same) {
          ASSERT_GT(comp[(size_t)a], comp[(size_t)b]);
        }
      }
    }
    EXPECT_EQ((int32_t)seen.size(), nc);
  }
}

TEST(DependencyGraph, MatchingIsMaximumOnRandomPatterns) {
  // The size of a maximum matching found by brute force over small
  // patterns (bitmask dynamic programming over the variables).
  std::mt19937 rng(7);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t nE = 1 + (int32_t)(rng() % 7), nV = 1 + (int32_t)(rng() % 7);
    std::vector<std::vector<int32_t>> rows((size_t)nE);
    for (auto& r : rows)
      for (int32_t j = 0; j < nV; ++j)
        if (rng() % 3 == 0) r.push_back(j);
    const DepGraph g = fromRows(nV, rows);
    std::vector<int32_t> best((size_t)1 << nV, -1);
    best[0] = 0;
    int32_t maxSize = 0;
    for (int32_t i = 0; i < nE; ++i) {
      std::vector<int32_t> next = best;
      for (size_t m = 0; m < best.size(); ++m) {
        if (best[m] < 0) continue;
        for (int32_t j : rows[(size_t)i])
          if (!(m & (1u << j))) next[m | (1u << j)] = std::max(next[m | (1u << j)], best[m] + 1);
      }
      best.swap(next);
    }
    for (int32_t b : best) maxSize = std::max(maxSize, b);
    ASSERT_EQ(g.matched, maxSize) << "trial " << trial;
    for (int32_t i = 0; i < nE; ++i) {
      const int32_t j = g.eqToVar[(size_t)i];
      if (j < 0) continue;
      ASSERT_NE(std::find(rows[(size_t)i].begin(), rows[(size_t)i].end(), j), rows[(size_t)i].end());
      ASSERT_EQ(g.varToEq[(size_t)j], i);
    }
  }
}

TEST(DependencyGraph, SmallSystemsTable) {
  struct Case {
    const char* what;
    int32_t nV;
    std::vector<std::vector<int32_t>> rows;
    std::vector<int32_t> eqMark, varMark;
    int32_t nBlocks;
  };
  const Case cases[] = {
      {"recursive: one block per equation", 3, {{0}, {0, 1}, {1, 2}}, {0, 0, 0}, {0, 0, 0}, 3},
      {"simultaneous pair: one block of two", 2, {{0, 1}, {1, 0}}, {0, 0}, {0, 0}, 1},
      {"two equations on one variable: one over-determined", 1, {{0}, {0}}, {1, 1}, {1}, 1},
      {"a variable left over is under-determined", 2, {{0, 1}}, {-1}, {-1, -1}, 1},
      {"square part beside an over-determined pair", 2, {{0}, {1}, {1}}, {0, 1, 1}, {0, 1}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DepGraph g = fromRows(c.nV, c.rows);
    EXPECT_EQ(g.eqMark, c.eqMark);
    EXPECT_EQ(g.varMark, c.varMark);
    EXPECT_EQ(g.nBlocks, c.nBlocks);
  }
}

// The under- and over-determined marks against a fresh alternating search
// from every unmatched node on random non-square graphs (many unmatched
// nodes, so searches from different roots meet).
TEST(DependencyGraph, DecompositionMarksMatchSearchesFromEachRoot) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    const int32_t nE = 2 + (int32_t)(rng() % 12), nV = 2 + (int32_t)(rng() % 12);
    std::vector<std::vector<int32_t>> rows((size_t)nE);
    for (auto& r : rows)
      for (int32_t j = 0; j < nV; ++j)
        if (rng() % 4 == 0) r.push_back(j);
    const DepGraph g = fromRows(nV, rows);
    std::vector<int32_t> eqMark((size_t)nE, 0), varMark((size_t)nV, 0);
    // Variable side: unmatched variable -> any equation using it -> that
    // equation's matched variable, and so on.
    for (int32_t j0 = 0; j0 < nV; ++j0) {
      if (g.varToEq[(size_t)j0] >= 0) continue;
      std::vector<char> seen((size_t)nE, 0);
      std::vector<int32_t> q{j0};
      varMark[(size_t)j0] = -1;
      for (size_t h = 0; h < q.size(); ++h)
        for (int32_t i = 0; i < nE; ++i)
          if (!seen[(size_t)i] && std::count(rows[(size_t)i].begin(), rows[(size_t)i].end(), q[h])) {
            seen[(size_t)i] = 1;
            const int32_t v = g.eqToVar[(size_t)i];
            if (v < 0) continue;
            eqMark[(size_t)i] = varMark[(size_t)v] = -1;
            q.push_back(v);
          }
    }
    for (int32_t i0 = 0; i0 < nE; ++i0) {
      if (g.eqToVar[(size_t)i0] >= 0) continue;
      std::vector<char> seen((size_t)nV, 0);
      std::vector<int32_t> q{i0};
      eqMark[(size_t)i0] = 1;
      for (size_t h = 0; h < q.size(); ++h)
        for (int32_t v : rows[(size_t)q[h]]) {
          if (seen[(size_t)v]) continue;
          seen[(size_t)v] = 1;
          const int32_t e = g.varToEq[(size_t)v];
          if (e < 0) continue;
          varMark[(size_t)v] = eqMark[(size_t)e] = 1;
          q.push_back(e);
        }
    }
    ASSERT_EQ(g.eqMark, eqMark) << "trial " << trial;
    ASSERT_EQ(g.varMark, varMark) << "trial " << trial;
  }
}

TEST(DependencyGraph, RecursiveAndSimultaneousBlocksInOrder) {
  // x0 = f(), x1 = f(x0), x2 = f(x1, x3), x3 = f(x2): blocks {x0}, {x1},
  // {x2, x3}; a block comes after the blocks whose equations use it.
  const DepGraph g = fromRows(4, {{0}, {0, 1}, {1, 2, 3}, {2, 3}});
  EXPECT_EQ(g.nBlocks, 3);
  EXPECT_EQ(g.varBlock[2], g.varBlock[3]);
  EXPECT_NE(g.varBlock[0], g.varBlock[1]);
  EXPECT_GT(g.varBlock[0], g.varBlock[1]);
  EXPECT_GT(g.varBlock[1], g.varBlock[2]);
  for (int32_t j = 0; j < 4; ++j) EXPECT_EQ(g.eqBlock[(size_t)g.varToEq[(size_t)j]], g.varBlock[(size_t)j]);
}

TEST(DependencyGraph, LongChainsNeedNoDeepStack) {
  // Equation i uses variables i and i - 1; the greedy pass matches the
  // reversed listing badly so that one augmenting path runs the whole chain.
  const int32_t n = 50000;
  std::vector<std::vector<int32_t>> rows((size_t)n);
  for (int32_t i = 0; i < n; ++i) rows[(size_t)i] = i ? std::vector<int32_t>{i - 1, i} : std::vector<int32_t>{0};
  const DepGraph chain = fromRows(n, rows);
  EXPECT_EQ(chain.matched, n);
  EXPECT_EQ(chain.nBlocks, n);

  // Equation i uses i and i + 1, the last only its own: greedy matching
  // gives variable j equation j - 1 and leaves the last variable to one
  // augmenting path through all 50,000 equations.
  for (int32_t i = 0; i < n; ++i) rows[(size_t)i] = i + 1 < n ? std::vector<int32_t>{i + 1, i} : std::vector<int32_t>{i};
  std::rotate(rows.begin(), rows.end() - 1, rows.end());
  const DepGraph path = fromRows(n, rows);
  EXPECT_EQ(path.matched, n);

  // One cycle through every variable: a single block of 50,000.
  for (int32_t i = 0; i < n; ++i) rows[(size_t)i] = {i, (i + 1) % n};
  const DepGraph ring = fromRows(n, rows);
  EXPECT_EQ(ring.matched, n);
  EXPECT_EQ(ring.nBlocks, 1);

  // An over-determined chain: alternating reach over all of it.
  rows.assign((size_t)n + 1, {});
  for (int32_t i = 0; i <= n; ++i) rows[(size_t)i] = i == 0 ? std::vector<int32_t>{0} : std::vector<int32_t>{i - 1, std::min(i, n - 1)};
  const DepGraph over = fromRows(n, rows);
  EXPECT_EQ(over.matched, n);
  EXPECT_EQ(std::count(over.eqMark.begin(), over.eqMark.end(), 1), n + 1);
}

// The analysis keeps its scratch per thread and never clears it: a pattern
// analysed after a larger, denser one (whose leftovers fill the scratch)
// must come out exactly as in a thread that never analysed anything.
TEST(DependencyGraph, LeftoversOfALargerAnalysisChangeNothing) {
  std::mt19937 rng(404);
  std::vector<std::vector<std::vector<int32_t>>> patterns;
  std::vector<int32_t> widths;
  for (int trial = 0; trial < 60; ++trial) {
    const int32_t nE = 1 + (int32_t)(rng() % 30), nV = 1 + (int32_t)(rng() % 30);
    std::vector<std::vector<int32_t>> rows((size_t)nE);
    for (auto& r : rows)
      for (int32_t j = 0; j < nV; ++j)
        if (rng() % 5 == 0) r.push_back(j);
    patterns.push_back(rows);
    widths.push_back(nV);
  }
  std::vector<DepGraph> fresh;
  std::thread([&] {
    for (size_t k = 0; k < patterns.size(); ++k) fresh.push_back(fromRows(widths[k], patterns[k]));
  }).join();
  // Dense and over-determined: every part and every scratch array in use.
  std::vector<std::vector<int32_t>> big(3000);
  for (size_t i = 0; i < big.size(); ++i)
    for (int32_t j = 0; j < 6; ++j) big[i].push_back((int32_t)((i * 7 + (size_t)j * 131) % 2000));
  for (size_t k = 0; k < patterns.size(); ++k) {
    SCOPED_TRACE(k);
    (void)fromRows(2000, big);
    const DepGraph g = fromRows(widths[k], patterns[k]);
    const DepGraph& f = fresh[k];
    ASSERT_EQ(g.eqToVar, f.eqToVar);
    ASSERT_EQ(g.eqMark, f.eqMark);
    ASSERT_EQ(g.varMark, f.varMark);
    ASSERT_EQ(g.eqBlock, f.eqBlock);
    ASSERT_EQ(g.varBlock, f.varBlock);
    for (int part = 0; part < 3; ++part) {
      ASSERT_EQ(g.parts[part].toGlobal, f.parts[part].toGlobal);
      ASSERT_EQ(g.parts[part].order, f.parts[part].order);
      ASSERT_EQ(g.parts[part].nEqNodes, f.parts[part].nEqNodes);
    }
  }
}
