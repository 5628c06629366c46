// The data and the output of the dependency maps and the block listing:
// block labels and their numbering, places in block order, the maps of
// whole systems and of named symbols, the listing with its row of pruned
// symbols, and the folder, tables and graph sent to the output manager.
#include "tarvelix/structure/depmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/structure/depa.h"
#include "tarvelix/structure/depout.h"
#include "test/structure/dep_program.h"
#include "test/structure/dep_run.h"
#include "test/support/fakehost.h"

namespace {

struct MapFixture : DepRun {
  std::vector<SymbolRecord*> eqs, vars;
  // Equations E0.. over variables V0..; uses[i] are the variables of Ei.
  void system(int nVars, const std::vector<std::vector<int>>& uses) {
    for (int j = 0; j < nVars; ++j) vars.push_back(prog.sym("V" + std::to_string(j)));
    for (size_t i = 0; i < uses.size(); ++i) {
      SymbolRecord* e = prog.sym("E" + std::to_string(i));
      for (int j : uses[i]) prog.deps[e].push_back(j >= 0 ? vars[(size_t)j] : prog.sym("W" + std::to_string(i)));
      eqs.push_back(e);
    }
  }
  DepOutcome analyse() {
    SymbolList E{(int32_t)eqs.size(), eqs.data(), nullptr}, V{(int32_t)vars.size(), vars.data(), nullptr};
    DepOutcome out;
    moddepa_analyse(&run, &E, &E, &V, nullptr, &out);
    return out;
  }
};

SavedText group(const std::string& name, std::vector<SymbolRecord*>& members) {
  SavedText g{};
  std::snprintf(g.text, sizeof g.text, "%s", name.c_str());
  g.symbols = SymbolList{(int32_t)members.size(), members.data(), nullptr};
  return g;
}

}  // namespace

TEST(DependencyMaps, BlockLabelsFromGroupsOrNumberedDefaults) {
  MapFixture f;
  f.system(3, {{0}, {0, 1}, {1, 2}});  // recursive: three blocks of one
  const DepOutcome d = f.analyse();
  ASSERT_EQ(d.nBlocks, 3);
  const BlockLabels plain = depmap_blocklabels(d, nullptr, nullptr);
  EXPECT_EQ(plain.eqLabel, (std::vector<std::string>{"msg 235-845 1", "msg 235-845 2", "msg 235-845 3"}));
  EXPECT_EQ(plain.varLabel, (std::vector<std::string>{"msg 235-846 1", "msg 235-846 2", "msg 235-846 3"}));
  // Each block holds one equation and the variable matched to it.
  std::set<std::string> texts(plain.eqText.begin(), plain.eqText.end());
  EXPECT_EQ(texts, (std::set<std::string>{"E0 ", "E1 ", "E2 "}));
  for (int32_t b = 0; b < 3; ++b) {
    EXPECT_EQ(plain.part[(size_t)b], 0);
    EXPECT_EQ(plain.eqText[(size_t)b].substr(1), plain.varText[(size_t)b].substr(1));
  }
  // A group used by one block keeps its plain name; the rest are numbered
  // in block order.
  std::vector<SymbolRecord*> members{f.eqs[1]};
  const SavedText g = group("INCOME", members);
  const BlockLabels grouped = depmap_blocklabels(d, &g, nullptr);
  int n = 0;
  for (int32_t b = 0; b < 3; ++b) {
    if (grouped.eqText[(size_t)b] == "E1 ") {
      EXPECT_EQ(grouped.eqLabel[(size_t)b], "INCOME");
    } else {
      EXPECT_EQ(grouped.eqLabel[(size_t)b], "msg 235-845 " + std::to_string(++n));
    }
  }
  EXPECT_EQ(n, 2);
}

TEST(DependencyMaps, PlacesFollowBlockOrder) {
  MapFixture f;
  // Listed in reverse: E0 uses everything, E2 only V2; plus a pair E3, E4
  // over V3, V4 that is simultaneous.
  f.system(5, {{0, 1, 2}, {1, 2}, {2}, {3, 4, 2}, {4, 3}});
  const DepOutcome d = f.analyse();
  EXPECT_EQ(f.ps.stop, 0);
  const DepSummary s = depmap_summary(d);
  // Permutations, with each variable placed with the equation matched to it.
  std::vector<int32_t> e = s.eqPos, v = s.varPos;
  std::sort(e.begin(), e.end());
  std::sort(v.begin(), v.end());
  EXPECT_EQ(e, (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(v, e);
  for (int32_t j = 0; j < 5; ++j) {
    EXPECT_EQ(s.eqPos[(size_t)d.varToEq[(size_t)j]], s.varPos[(size_t)j]);
    for (int32_t k = 0; k < 5; ++k)
      if (d.varBlock[(size_t)j] < d.varBlock[(size_t)k]) {
        EXPECT_LT(s.varPos[(size_t)j], s.varPos[(size_t)k]);
      }
  }
  // Every incidence once, by equation, all well-determined.
  EXPECT_EQ(s.triples.size(), 11u);
  for (const DepTriple& t : s.triples) EXPECT_EQ(t.label, 833);
  // The equation-level map of the whole system: every equation a row, its
  // axis place its rank in block order.
  const DepMapData m = depmap_varmap(d, s, nullptr);
  EXPECT_EQ(m.rowNames.size(), 5u);
  EXPECT_EQ(m.graphLabel, 859);
  EXPECT_TRUE(m.rowTips.empty());
  for (size_t r = 0; r < 5; ++r) EXPECT_EQ(m.rowPos[r], s.eqPos[r]);
  EXPECT_EQ(m.cells.size(), 11u);
  // The whole-system block map: the simultaneous pair is one block; one
  // cell per block pair.
  EXPECT_EQ(d.nBlocks, 4);
  const BlockLabels b = depmap_blocklabels(d, nullptr, nullptr);
  const DepMapData bm = depmap_blockmap(d, b, nullptr);
  EXPECT_EQ(bm.graphLabel, 858);
  EXPECT_EQ(bm.rowNames, b.eqLabel);
  std::set<std::pair<int32_t, int32_t>> pairs, want;
  for (const DepTriple& c : bm.cells) EXPECT_TRUE(pairs.insert({c.eq, c.var}).second);
  for (const DepTriple& t : s.triples) want.insert({d.eqBlock[(size_t)t.eq], d.varBlock[(size_t)t.var]});
  EXPECT_EQ(pairs, want);
}

TEST(DependencyMaps, NamedMapsIgnoreNamesNotAnalysed) {
  MapFixture f;
  f.system(3, {{0}, {0, 1}, {1, 2}});
  const DepOutcome d = f.analyse();
  SymbolRecord* stranger = f.prog.sym("NOT_ANALYSED");
  std::vector<SymbolRecord*> eqNames{f.eqs[2], stranger, f.eqs[0]}, varNames{f.vars[1], stranger};
  DepAnalysisRequest req{};
  req.kind = 1;
  req.hasLists = 1;
  req.equations = SymbolList{3, eqNames.data(), nullptr};
  req.variables = SymbolList{2, varNames.data(), nullptr};
  char title[] = "Dependencies";
  req.label = title;
  const DepSummary s = depmap_summary(d);
  const DepMapData m = depmap_varmap(d, s, &req);
  EXPECT_EQ(m.rowNames, (std::vector<std::string>{"E2", "E0"}));
  EXPECT_EQ(m.colNames, (std::vector<std::string>{"V1"}));
  EXPECT_EQ(m.graphLabel, 855);
  EXPECT_EQ(m.title, "Dependencies");
  ASSERT_EQ(m.cells.size(), 1u);  // only E2 uses V1
  EXPECT_EQ(m.cells[0].eq, 0);
  EXPECT_EQ(m.cells[0].var, 0);
  req.kind = 0;
  const BlockLabels b = depmap_blocklabels(d, nullptr, nullptr);
  const DepMapData bm = depmap_blockmap(d, b, &req);
  EXPECT_EQ(bm.graphLabel, 854);
  EXPECT_EQ(bm.rowNames.size(), 2u);
  EXPECT_EQ(bm.colNames.size(), 1u);
  for (const DepTriple& c : bm.cells) EXPECT_EQ(bm.colTips[(size_t)c.var], "V1 ");
}

TEST(DependencyMaps, ListingRowsByPartAndThePrunedRow) {
  struct Case {
    const char* what;
    int nVars;
    std::vector<std::vector<int>> uses;  // -1: a symbol that is not solved for
    std::vector<int32_t> types;
    std::string prunedEqs, prunedVars;
  };
  const Case cases[] = {
      {"well-determined pair", 2, {{0, 1}, {1, 0}}, {833}, "", ""},
      {"two equations for one variable", 1, {{0}, {0}}, {834}, "", ""},
      {"pruned equation and variable", 3, {{0}, {-1}, {0, 1}}, {833, 833, 853}, "E1 ", "V2 "},
      {"one equation for two variables", 2, {{0, 1}}, {832}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MapFixture f;
    f.system(c.nVars, c.uses);
    const DepOutcome d = f.analyse();
    const BlockLabels b = depmap_blocklabels(d, nullptr, nullptr);
    const std::vector<BlockRow> rows = depmap_blockrows(d, b);
    std::vector<int32_t> types;
    for (const BlockRow& r : rows) types.push_back(r.type);
    EXPECT_EQ(types, c.types);
    if (!c.prunedEqs.empty() || !c.prunedVars.empty()) {
      EXPECT_EQ(rows.back().eqText, c.prunedEqs);
      EXPECT_EQ(rows.back().varText, c.prunedVars);
      EXPECT_EQ(rows.back().eqLabel, "msg 235-836");
    }
  }
  EXPECT_EQ(depmap_label(-1, 0), 835);
  EXPECT_EQ(depmap_label(0, 1), 835);
}

TEST(DependencyOutput, FolderMapsAndListingThroughTheManager) {
  struct Case {
    const char* what;
    int nVars;
    std::vector<std::vector<int>> uses;
    const char* blankdups;
  };
  const Case cases[] = {
      {"three blocks", 3, {{0}, {0, 1}, {1, 2}}, "off"},
      {"four blocks", 4, {{0}, {0, 1}, {1, 2}, {2, 3}}, "on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MapFixture f;
    f.ps.outputManager = f.host.newOutputObject();
    f.sopts.analyzeDep = 1;
    DepAnalysisRequest req{};
    req.kind = 1;
    char title[] = "Details";
    req.label = title;
    f.ps.depCount = 1;
    f.ps.depRequests = &req;
    f.system(c.nVars, c.uses);
    f.analyse();  // no result array: the output stage runs
    std::vector<uint32_t> ids;
    std::vector<std::string> vars;
    int rows = 0;
    for (const auto& m : f.host.sent) {
      if (m.id == 300 || m.id == 147 || m.id == 2826 || m.id == 4) ids.push_back(m.id);
      if (m.id == 316) vars.push_back(m.texts.at(0) + "=" + m.texts.at(1));
      rows += m.id == 329;
    }
    // The folder, the map's table and graph, the listing, the folder closed.
    EXPECT_EQ(ids, (std::vector<uint32_t>{300, 147, 2826, 147, 4}));
    EXPECT_EQ(vars, (std::vector<std::string>{"CellBorder=all", std::string("blankdups=") + c.blankdups}));
    // Map: an axis row per equation, one legend row, a row per incidence;
    // listing: a row per block.
    const int incidences = 2 * c.nVars - 1;
    EXPECT_EQ(rows, c.nVars + 1 + incidences + c.nVars);
  }
  EXPECT_TRUE(moddepa_cellborders(0, 49));
  EXPECT_FALSE(moddepa_cellborders(0, 50));
  EXPECT_TRUE(moddepa_cellborders(2, 5000));
  EXPECT_FALSE(moddepa_cellborders(1, 3));
}

TEST(DependencyOutput, NothingWithoutRequestsOrListing) {
  MapFixture f;
  f.ps.outputManager = f.host.newOutputObject();
  f.system(2, {{0, 1}, {1}});
  f.analyse();
  EXPECT_TRUE(f.host.sent.empty());
}
