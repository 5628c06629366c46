// The BLOCK and GRAPH options through the command: the structure notes, the
// block and dependency factoids, and the adjacency graphs.
#include <gtest/gtest.h>

#include <string>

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
