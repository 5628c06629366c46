// The BLOCK and GRAPH options through the command: the structure notes, the
// block and dependency factoids, and the adjacency graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

using e2e::Result;

Result runOn(const std::string& program) { return e2e::run(program); }

bool has(const Result& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// The line of the output that contains `text` (empty when none).
std::string lineWith(const std::string& out, const std::string& text) {
  const size_t at = out.find(text);
  if (at == std::string::npos) return {};
  const size_t begin = out.rfind('\n', at) + 1;
  const size_t end = out.find('\n', at);
  return out.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Words of a line, blanks squeezed.
std::string squeeze(const std::string& l) {
  std::string s;
  for (char c : l)
    if (c != ' ' || (!s.empty() && s.back() != ' ')) s.push_back(c);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The first line at or after `from` whose words begin with `first`, squeezed.
std::string rowAfter(const std::string& out, size_t from, const std::string& first) {
  size_t at = out.find('\n', from);
  while (at != std::string::npos && at + 1 < out.size()) {
    const size_t end = out.find('\n', at + 1);
    const std::string l = squeeze(out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1));
    const std::string w = l.substr(l[0] == ' ' ? 1 : 0);
    if (w.rfind(first + " ", 0) == 0) return w;
    at = end;
  }
  return {};
}

// Klein's model I with its identities: consumption, investment, private
// wages, output and profits are simultaneous; the capital stock follows.
const char* const kKlein =
    "model data=data.klein block;\n"
    "   endogenous consump invest privWage gnp corpProf capital;\n"
    "   exogenous govWage govExp taxes trend capitalLag;\n"
    "   parms c0-c3 i0-i3 w0-w3;\n"
    "   consump = c0 + c1 * corpProf + c2 * lag(corpProf) + c3 * (privWage + govWage);\n"
    "   invest = i0 + i1 * corpProf + i2 * lag(corpProf) + i3 * capitalLag;\n"
    "   privWage = w0 + w1 * (gnp + taxes - govWage) + w2 * lag(gnp + taxes - govWage) + w3 * trend;\n"
    "   gnp = consump + invest + govExp;\n"
    "   corpProf = gnp - taxes - privWage;\n"
    "   capital = capitalLag + invest;\n"
    "run;\n";

}  // namespace

TEST(BlockAnalysis, NotesTellTheShapeOfTheSystem) {
  struct Case {
    const char* what;
    std::string program;
    std::string note;
    bool blocks;  // the block factoid appears
    bool deps;    // the dependency factoid appears
  };
  const std::string head = "model data=data.klein block;\n  endogenous y1 y2 y3;\n  exogenous gnp;\n  parms a b c;\n";
  const Case cases[] = {
      {"recursive", head + "  y1 = a * gnp;\n  y2 = b * y1;\n  y3 = c * y2;\nrun;\n",
       "The system is recursive: no two endogenous variables depend on each other.", false, true},
      {"no links", head + "  y1 = a * gnp;\n  y2 = b * gnp;\n  y3 = c * gnp;\nrun;\n",
       "No equation uses another endogenous variable: every equation can be solved on its own.", false, false},
      {"one simultaneous block", head + "  y1 = a * y3;\n  y2 = b * y1;\n  y3 = c * y2;\nrun;\n",
       "All endogenous variables with an equation form one simultaneous block.", false, false},
      {"Klein's model I", kKlein,
       "The system has 1 endogenous variables outside blocks and 1 simultaneous blocks.", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result r = runOn(c.program);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(has(r, c.note)) << r.out;
    EXPECT_EQ(has(r, "Blocks of simultaneous variables"), c.blocks) << r.out;
    EXPECT_EQ(has(r, "What each variable or block depends on"), c.deps) << r.out;
    EXPECT_TRUE(has(r, "Block analysis")) << r.out;
  }
}

TEST(BlockAnalysis, RecursiveChainListsWhatEachVariableUses) {
  Result r = runOn(
      "model data=data.klein block;\n  endogenous y1 y2 y3;\n  exogenous gnp;\n  parms a b c;\n"
      "  y1 = a * gnp;\n  y2 = b * y1;\n  y3 = c * y2;\nrun;\n");
  // Sorted by how many variables each reaches: y1, then y2, then y3.
  const size_t y1 = r.out.find("Y1     Uses:"), y2 = r.out.find("Y2     Uses:"), y3 = r.out.find("Y3     Uses:");
  ASSERT_NE(y1, std::string::npos) << r.out;
  ASSERT_NE(y2, std::string::npos) << r.out;
  ASSERT_NE(y3, std::string::npos) << r.out;
  EXPECT_LT(y1, y2);
  EXPECT_LT(y2, y3);
  EXPECT_EQ(squeeze(lineWith(r.out, "Y3     Uses:")), "Y3 Uses: Y1 Y2 (the exogenous variables)") << r.out;
  EXPECT_EQ(squeeze(lineWith(r.out, "Y1     Uses:")), "Y1 Uses: (the exogenous variables)") << r.out;
}

TEST(BlockAnalysis, KleinModelOneHasOneBlockAndARecursiveTail) {
  Result r = runOn(kKlein);
  EXPECT_EQ(squeeze(lineWith(r.out, "Block 1     CONSUMP")), "Block 1 CONSUMP CORPPROF PRIVWAGE INVEST GNP") << r.out;
  EXPECT_EQ(squeeze(lineWith(r.out, "CAPITAL     Uses:")), "CAPITAL Uses: Block 1 (the exogenous variables)")
      << r.out;
  // Declared exogenous variables are not analysed.
  EXPECT_EQ(squeeze(lineWith(r.out, "Endogenous variables with an equation")),
            "Endogenous variables with an equation CONSUMP CORPPROF PRIVWAGE INVEST GNP CAPITAL")
      << r.out;
}

TEST(BlockAnalysis, GraphShowsAdjacencyAndClosureInBlockOrder) {
  Result r = runOn(
      "model data=data.klein graph;\n  endogenous y1 y2 y3 y4;\n  exogenous gnp;\n  parms a b c d;\n"
      "  y1 = a * y2;\n  y2 = b * y1;\n  y3 = c * gnp;\n  y4 = d * y3;\nrun;\n");
  ASSERT_TRUE(has(r, "Adjacency matrix of the equations")) << r.out;
  ASSERT_TRUE(has(r, "Transitive closure of the adjacency matrix")) << r.out;
  ASSERT_TRUE(has(r, "Adjacency matrix in block order")) << r.out;
  EXPECT_TRUE(has(r, "The system has 2 endogenous variables outside blocks and 1 simultaneous blocks.")) << r.out;
  // In list order Y1 uses itself and Y2.
  const size_t adj = r.out.find("Adjacency matrix of the equations");
  EXPECT_EQ(squeeze(lineWith(r.out.substr(adj), "Variable")), "Variable Exogenous Y1 Y2 Y3 Y4") << r.out;
  EXPECT_EQ(rowAfter(r.out, adj, "Y1"), "Y1 X X . .") << r.out;
  // Sorted by the number of variables reached, then by closure row: Y3
  // (reaches one), then the block of Y1 and Y2 before Y4 (both reach two).
  const size_t closure = r.out.find("Transitive closure of the adjacency matrix");
  EXPECT_EQ(squeeze(lineWith(r.out.substr(closure), "Variable")), "Block Variable Exogenous Y3 Y1 Y2 Y4") << r.out;
  EXPECT_EQ(rowAfter(r.out, closure, "1 Y2"), "1 Y2 . X X .") << r.out;
  EXPECT_EQ(rowAfter(r.out, closure, "Y4"), "Y4 X . . X") << r.out;
  const size_t sorted = r.out.find("Adjacency matrix in block order");
  EXPECT_EQ(rowAfter(r.out, sorted, "Y4"), "Y4 X . . X") << r.out;
  // Without GRAPH there are no graph tables.
  Result plain = runOn(
      "model data=data.klein block;\n  endogenous y1 y2;\n  parms a b;\n  y1 = a * y2;\n  y2 = b * y1;\nrun;\n");
  EXPECT_FALSE(has(plain, "Adjacency matrix")) << plain.out;
}

TEST(BlockAnalysis, LaggedUsesAreDrawnAsL) {
  // Y1 uses Y2 only through a lag; Y2 uses Y1 now and lagged.
  Result r = runOn(
      "model data=data.klein graph;\n  endogenous y1 y2 y3;\n  exogenous gnp;\n  parms a b c d;\n"
      "  y1 = a * lag(y2);\n  y2 = b * y1 + c * lag(y1);\n  y3 = d * y2 + gnp;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  // Without lags Y1 uses nothing: the system is recursive.
  EXPECT_TRUE(has(r, "The system is recursive")) << r.out;
  const size_t adj = r.out.find("Adjacency matrix of the equations");
  const size_t lagged = r.out.find("Adjacency matrix, lagged uses included");
  ASSERT_NE(adj, std::string::npos) << r.out;
  ASSERT_NE(lagged, std::string::npos) << r.out;
  EXPECT_EQ(rowAfter(r.out, adj, "Y1"), "Y1 X . .") << r.out;
  EXPECT_EQ(rowAfter(r.out, lagged, "Variable"), "Variable Exogenous Y1 Y2 Y3") << r.out;
  EXPECT_EQ(rowAfter(r.out, lagged, "Y1"), "Y1 X L .") << r.out;
  EXPECT_EQ(rowAfter(r.out, lagged, "Y2"), "Y2 L X .") << r.out;
  EXPECT_EQ(rowAfter(r.out, lagged, "Y3"), "Y3 . X X") << r.out;
  // Only same-observation uses: no lagged redraw.
  Result plain = runOn(
      "model data=data.klein graph;\n  endogenous y1 y2;\n  parms a b;\n  y1 = a * y2;\n  y2 = b * y1;\nrun;\n");
  EXPECT_FALSE(has(plain, "lagged uses included")) << plain.out;
}

TEST(BlockAnalysis, UsesThroughProgramVariablesCount) {
  // Y2 uses Y1 only through the program variable T.
  Result r = runOn(
      "model data=data.klein block;\n  endogenous y1 y2;\n  exogenous gnp;\n  parms a b;\n"
      "  y1 = a * gnp;\n  t = b * y1;\n  y2 = t + gnp;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r, "The system is recursive")) << r.out;
  EXPECT_EQ(squeeze(lineWith(r.out, "Y2     Uses:")), "Y2 Uses: Y1 (the exogenous variables)") << r.out;
}

TEST(BlockAnalysis, LaggedRedrawKeepsEachVariableInItsOwnBlock) {
  // Y1 and Y2 form a block; Y3 uses Y1 only lagged; Y5 has no equation.
  // The redraw lists the variables in list order, so the block numbers
  // must follow the variables, not the positions of the sorted order.
  Result r = runOn(
      "model data=data.klein graph;\n  endogenous y1 y2 y3 y4 y5;\n  exogenous gnp;\n  parms a b c d e f;\n"
      "  y1 = a * y2;\n  y2 = b * y1;\n  y3 = c * gnp + d * lag(y1);\n  y4 = e * y3 + f * y5;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  const size_t sorted = r.out.find("Adjacency matrix in block order");
  const size_t lagged = r.out.find("Adjacency matrix, lagged uses included");
  ASSERT_NE(sorted, std::string::npos) << r.out;
  ASSERT_NE(lagged, std::string::npos) << r.out;
  EXPECT_EQ(rowAfter(r.out, sorted, "1 Y1"), "1 Y1 . X X . .") << r.out;
  EXPECT_EQ(rowAfter(r.out, sorted, "Y3"), "Y3 X . . . .") << r.out;
  struct Row {
    const char* first;
    const char* line;
  };
  const Row rows[] = {{"1 Y1", "1 Y1 X X . . ."}, {"1 Y2", "1 Y2 X X . . ."}, {"Y3", "Y3 L . X . ."},
                      {"Y4", "Y4 . . X X X"},     {"Y5", "Y5 * . . . . X"}};
  for (const Row& w : rows) EXPECT_EQ(rowAfter(r.out, lagged, w.first), w.line) << r.out;
}

namespace {

// The analysis by its definition on a dense matrix, for comparison: the
// uses with the diagonal, Warshall's closure, an exchange sort by count,
// closure row (the greater first) and list order, and blocks of equal rows.
struct DenseBlocks {
  int n = 0, nSorted = 0, nBlocks = 0;
  std::vector<std::vector<char>> m;
  std::vector<int> order, blockOf, counts;
  DenseBlocks(const std::vector<std::vector<int>>& uses, const std::vector<bool>& eq) : n((int)uses.size()) {
    m.assign((size_t)n, std::vector<char>((size_t)n, 0));
    for (int k = 0; k < n; ++k) {
      m[k][k] = 1;
      if (eq[k])
        for (int j : uses[k]) m[k][j] = 1;
    }
    for (int k = 0; k < n; ++k)
      for (int i = 0; i < n; ++i)
        if (m[i][k])
          for (int j = 0; j < n; ++j)
            if (m[k][j]) m[i][j] = 1;
    for (int k = 0; k < n; ++k)
      if (eq[k]) order.push_back(k);
    nSorted = (int)order.size();
    for (int k = 0; k < n; ++k)
      if (!eq[k]) order.push_back(k);
    counts.assign((size_t)n, 0);
    for (int p = 0; p < nSorted; ++p)
      for (int q = 0; q < nSorted; ++q) counts[p] += m[order[p]][order[q]];
    for (int p = 0; p < nSorted; ++p)
      for (int q = p + 1; q < nSorted; ++q) {
        const int c = std::memcmp(m[order[q]].data(), m[order[p]].data(), (size_t)n);
        if (counts[q] < counts[p] || (counts[q] == counts[p] && (c > 0 || (c == 0 && order[q] < order[p])))) {
          std::swap(order[p], order[q]);
          std::swap(counts[p], counts[q]);
        }
      }
    blockOf.assign((size_t)n, -1);
    for (int p = 0; p < nSorted;) {
      int e = p + 1;
      while (e < nSorted && m[order[e]] == m[order[p]]) ++e;
      if (e - p >= 2) {
        for (int q = p; q < e; ++q) blockOf[q] = nBlocks;
        ++nBlocks;
      }
      p = e;
    }
  }
  std::string label(int blk) const {
    char b[32];
    std::snprintf(b, sizeof b, "Block %*d", nBlocks < 10 ? 1 : nBlocks < 100 ? 2 : 3, blk + 1);
    return b;
  }
  // What each variable or block depends on, by entry label.
  std::map<std::string, std::string> deps() const {
    std::map<std::string, std::string> d;
    const int nMissing = n - nSorted;
    for (int p = 0; p < nSorted; ++p) {
      const int blk = blockOf[p];
      if (blk >= 0 && p > 0 && blockOf[p - 1] == blk) continue;
      const int k = order[p];
      std::string v = "Uses:";
      int last = -1;
      for (int q = 0; q < nSorted; ++q) {
        if (!m[k][order[q]]) continue;
        if (blockOf[q] < 0) {
          if (q != p) v += " Y" + std::to_string(order[q]);
        } else if (blockOf[q] != blk && blockOf[q] != last) {
          v += " " + label(blockOf[q]);
          last = blockOf[q];
        }
      }
      std::string missing;
      int reached = 0;
      for (int q = nSorted; q < n; ++q)
        if (m[k][order[q]]) {
          missing += " Y" + std::to_string(order[q]);
          ++reached;
        }
      v += nMissing == 0 || reached == nMissing ? " (the exogenous variables)" : missing;
      d[blk >= 0 ? label(blk) : "Y" + std::to_string(k)] = v;
    }
    return d;
  }
};

std::string trimmed(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

TEST(BlockAnalysis, RandomSystemsMatchTheDenseDefinition) {
  std::mt19937 g(45);
  for (int trial = 0; trial < 24; ++trial) {
    const int n = 2 + (int)(g() % 30);
    const double density = 0.5 + (double)(g() % 300) / 100.0;   // uses per equation
    std::vector<std::vector<int>> uses((size_t)n);
    std::vector<bool> eq((size_t)n, true);
    for (int k = 0; k < n; ++k) {
      eq[k] = g() % 9 != 0;
      for (int j = 0; j < n; ++j)
        if (j != k && (double)(g() % 1000) < 1000.0 * density / n) uses[k].push_back(j);
    }
    if (std::none_of(eq.begin(), eq.end(), [](bool b) { return b; })) eq[0] = true;
    std::string prog = "model data=data.klein graph;\n  parms a;\n  endogenous";
    for (int k = 0; k < n; ++k) prog += " y" + std::to_string(k);
    prog += ";\n";
    for (int k = 0; k < n; ++k) {
      if (!eq[k]) continue;
      prog += "  y" + std::to_string(k) + " = a * gnp";
      for (int j : uses[k]) prog += " + a * y" + std::to_string(j);
      prog += ";\n";
    }
    prog += "run;\n";
    SCOPED_TRACE(prog);
    const e2e::Result r = e2e::runJson(prog);
    const DenseBlocks d(uses, eq);
    const auto got = e2e::facts(r.json, "DepStructure");
    const auto want = d.deps();
    bool linked = false;
    for (int k = 0; k < n; ++k)
      for (int j : uses[k]) linked = linked || (eq[k] && eq[j]);
    if (!linked || (d.nBlocks == 1 && d.nSorted == (int)std::count(d.blockOf.begin(), d.blockOf.end(), 0))) {
      EXPECT_TRUE(got.empty()) << r.out;   // the notes alone say it all
      continue;
    }
    ASSERT_EQ(got.size(), want.size()) << r.out;
    for (const auto& [label, value] : want) {
      ASSERT_EQ(got.count(label), 1u) << label << "\n" << r.out;
      EXPECT_EQ(trimmed(got.at(label).get<std::string>()), value) << label;
    }
    // The closure graph lists the sorted variables in their order, with
    // their blocks and rows.
    if (d.nSorted <= 500) {
      const e2e::Table t = e2e::table(r.json, "TransitiveClosure");
      ASSERT_TRUE(t.found) << r.out;
      ASSERT_EQ(t.rows.size(), (size_t)d.nSorted);
      for (int p = 0; p < d.nSorted; ++p) {
        const e2e::TableRow& row = t.rows[(size_t)p];
        EXPECT_EQ(trimmed(row.text.at("Variable")), "Y" + std::to_string(d.order[p])) << p;
        for (int q = 0; q < d.nSorted; ++q)
          EXPECT_EQ(row.text.at("Y" + std::to_string(d.order[q])), d.m[d.order[p]][d.order[q]] ? "X" : ".") << p << " " << q;
      }
    }
  }
}
