// The dependency analysis over program symbols: pruning, the structural
// messages and the stop flag, the result for the sparse solver, and the
// variables' marks left as they were.
#include "tarvelix/structure/depa.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/program.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "test/structure/dep_program.h"
#include "test/structure/dep_run.h"
#include "test/support/fakehost.h"

TEST(DependencyAnalysis, StructuralFindingsTable) {
  struct Case {
    const char* what;
    int nVar;
    std::vector<std::vector<int>> uses;  // -1: a symbol that is not solved for
    std::vector<int> messages;
    bool withRequest;
  };
  const Case cases[] = {
      {"square and solvable", 2, {{0, 1}, {1}}, {}, false},
      {"two equations using only the same variable", 1, {{0}, {0}}, {848, 849}, false},
      {"the same with a dependency request", 1, {{0}, {0}}, {848}, true},
      {"a variable without an equation", 2, {{0, 1}}, {847, 849}, false},
      {"an equation using no listed variable", 1, {{0}, {-1}}, {851}, false},
      {"a listed variable that no equation uses", 2, {{0}}, {852}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DepRun r;
    AnalysisRequest req{};
    if (c.withRequest) r.sopts.analysisList = &req;
    Lists l = r.system(c.nVar, c.uses);
    SymbolList E = l.E(), V = l.V();
    DepOutcome out;
    const int rc = moddepa_analyse(&r.run, nullptr, &E, &V, nullptr, &out);
    EXPECT_EQ(r.host.numbers(235), c.messages);
    EXPECT_EQ(r.ps.stop, c.messages.empty() ? 0 : 1);
    EXPECT_EQ(rc, r.ps.stop);
    for (SymbolRecord* v : l.v) EXPECT_EQ(v->flags[kSymFlagD] & 1, 0) << "mark left on " << v->name;
  }
}

TEST(DependencyAnalysis, PrunedNamesStopBeforeTheTextOverflows) {
  DepRun r;
  // Twenty equations with 20-byte names use nothing solved for; one uses X0.
  Lists l = r.system(1, {{0}});
  std::vector<std::string> expect;
  for (int k = 0; k < 20; ++k) {
    SymbolRecord* e = r.prog.sym(std::string(19, (char)('A' + k)) + "Q");
    r.prog.deps[e].push_back(r.prog.sym("OTHER"));
    l.e.push_back(e);
  }
  SymbolList E = l.E(), V = l.V();
  moddepa_analyse(&r.run, nullptr, &E, &V, nullptr, nullptr);
  ASSERT_EQ(r.host.messages.size(), 1u);
  EXPECT_EQ(r.host.messages[0].number, 851);
  const std::string& t = r.host.messages[0].args.at(0);
  EXPECT_LE(t.size(), 254u);
  EXPECT_EQ(t.size(), 12u * 21u);  // twelve names of 20 bytes and a blank; the thirteenth would pass 254
  EXPECT_EQ(t.substr(0, 21), std::string(19, 'A') + "Q ");
}

TEST(DependencyAnalysis, ArrayElementsCountAsUses) {
  DepRun r;
  Lists l = r.system(2, {});
  SymbolRecord* arr = r.prog.sym("A");
  arr->kind = 'a';
  arr->nElements = 2;
  SymbolRecord* elems[2] = {l.v[0], l.v[1]};
  arr->elements = elems;
  SymbolRecord* e0 = r.prog.sym("EQ0");
  SymbolRecord* e1 = r.prog.sym("EQ1");
  r.prog.deps[e0] = {arr};
  r.prog.deps[e1] = {l.v[1]};
  l.e = {e0, e1};
  SymbolList E = l.E(), V = l.V();
  DepOutcome out;
  moddepa_analyse(&r.run, nullptr, &E, &V, nullptr, &out);
  EXPECT_EQ(r.ps.stop, 0);
  EXPECT_EQ(out.varToEq, (std::vector<int32_t>{0, 1}));
}

TEST(DependencyAnalysis, BlockOrderGivesARowForEveryColumn) {
  DepRun r;
  // Rows listed so that row k determines column (k + 1) mod 4.
  Lists l = r.system(4, {{1}, {2, 1}, {3, 0}, {0}});
  SymbolList E = l.E(), V = l.V();
  int32_t order[4] = {-9, -9, -9, -9};
  moddepa_blockorder(&r.run, nullptr, &E, &V, order);
  EXPECT_EQ(r.ps.stop, 0);
  EXPECT_EQ(std::vector<int32_t>(order, order + 4), (std::vector<int32_t>{3, 0, 1, 2}));

  // A structurally singular pattern stops and leaves the order alone.
  DepRun s;
  Lists m = s.system(2, {{0}, {0}});
  SymbolList E2 = m.E(), V2 = m.V();
  int32_t order2[2] = {-9, -9};
  moddepa_blockorder(&s.run, nullptr, &E2, &V2, order2);
  EXPECT_EQ(s.ps.stop, 1);
  EXPECT_EQ(order2[0], -9);
}

// A variable listed twice is solved for by its first listing; the second
// is pruned as one that no equation uses. A symbol outside the list that
// happens to carry the list's mark is not a column.
TEST(DependencyAnalysis, SecondListingOfAVariableIsPruned) {
  DepRun r;
  Lists l = r.system(2, {{0, 1}, {1}});
  SymbolRecord* stray = r.prog.sym("STRAY");
  stray->flags[kSymFlagD] |= 0x80;
  r.prog.deps[l.e[1]].push_back(stray);
  l.v.push_back(l.v[0]);  // X0, X1, X0
  SymbolList E = l.E(), V = l.V();
  DepOutcome out;
  moddepa_analyse(&r.run, nullptr, &E, &V, nullptr, &out);
  EXPECT_EQ(r.host.numbers(235), (std::vector<int>{852}));
  ASSERT_EQ(out.variables.size(), 2u);
  EXPECT_EQ(out.variables[0], l.v[0]);
  EXPECT_EQ(out.variables[1], l.v[1]);
  EXPECT_EQ(out.droppedVars, (std::vector<SymbolRecord*>{l.v[0]}));
  EXPECT_EQ(out.graph.rowStart, (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(out.graph.rowAdj, (std::vector<int32_t>{0, 1, 1}));
  EXPECT_EQ(l.v[0]->index, 0);
  EXPECT_EQ(l.v[1]->index, 1);
  EXPECT_EQ(out.nBlocks, 2);
}
