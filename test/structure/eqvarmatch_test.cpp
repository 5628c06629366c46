// Matching by degree: the identity shortcut, degree-one sweeps, the
// failures with their listing, and the refusal of more variables than
// equations.
#include "tarvelix/structure/eqvarmatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/program.h"
#include "test/structure/dep_program.h"
#include "test/support/fakehost.h"

namespace {

// Builds one small equation system and runs the matcher on it. The host is declared before the
// program because the program is constructed from it. run appends to eqs and vars, so a second
// system needs a fresh Match.
struct Match {
  FakeHost host;
  DepProgram prog{host};
  ProgramHandle handle{};
  std::vector<SymbolRecord*> eqs, vars;
  std::vector<int32_t> result;
  // Equation k is "E<k>" and uses the variables X<j> listed.
  int run(int nVar, const std::vector<std::vector<int>>& uses) {
    for (int j = 0; j < nVar; ++j) vars.push_back(prog.sym("X" + std::to_string(j)));
    for (size_t k = 0; k < uses.size(); ++k) {
      eqs.push_back(prog.sym("E" + std::to_string(k)));
      for (int j : uses[k]) prog.deps[eqs.back()].push_back(vars[(size_t)j]);
    }
    SymbolList E{(int32_t)eqs.size(), eqs.data(), nullptr}, V{(int32_t)vars.size(), vars.data(), nullptr};
    // One entry more than the larger count covers the size the matcher asks for. The fill of -7
    // cannot be an equation position, so an entry left unwritten shows up in the comparison.
    result.assign(std::max(eqs.size(), vars.size()) + 1, -7);
    return eqvarmatch(&E, &V, result.data(), &handle);
  }
};

}  // namespace

TEST(DegreeMatching, OutcomesTable) {
  struct Case {
    const char* what;
    int nVar;
    std::vector<std::vector<int>> uses;
    int rc;
    std::vector<int32_t> match;  // result[0..nVar-1] on success
    std::vector<int> messages;
  };
  // In the triangular case E3 uses only X0, so X0 gets equation 3; that leaves E2 with X1 alone,
  // then E1 with X2 and E0 with X3, giving {3, 2, 1, 0}.
  const Case cases[] = {
      {"each equation uses its own variable: the identity", 3, {{0, 2}, {1}, {2, 0}}, 0, {0, 1, 2}, {}},
      {"triangular listed in reverse: degree-one sweeps", 4, {{0, 1, 2, 3}, {0, 1, 2}, {0, 1}, {0}}, 0,
       {3, 2, 1, 0}, {}},
      {"a variable only one equation has", 2, {{0, 1}, {0}}, 0, {1, 0}, {}},
      {"two equations with only the same variable", 2, {{0}, {0}}, 1, {}, {614}},
      {"fewer variables than equations", 2, {{0}, {1}, {0, 1}}, 0, {0, 1}, {660, 613, 613}},
      {"more variables than equations: refused", 3, {{0, 1, 2}, {1, 2}}, 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Match m;
    EXPECT_EQ(m.run(c.nVar, c.uses), c.rc);
    EXPECT_EQ(m.host.numbers(235), c.messages);
    // A failed match promises nothing about the result, so its contents are compared on success
    // only.
    if (c.rc == 0) {
      EXPECT_EQ(std::vector<int32_t>(m.result.begin(), m.result.begin() + c.nVar), c.match);
    }
    for (SymbolRecord* v : m.vars) EXPECT_EQ(v->flags[kSymFlagD] & 1, 0) << "mark left on " << v->name;
  }
}

TEST(DegreeMatching, CompetingEquationsListTheSecondRow) {
  Match m;
  // E1 and E2 both have X0 as their sole variable; whichever is served first, the other row is
  // left without one.
  EXPECT_EQ(m.run(2, {{1}, {0}, {0}}), 1);
  EXPECT_EQ(m.host.numbers(235), (std::vector<int>{614}));
  EXPECT_EQ(m.host.logLines, (std::vector<std::string>{"NOTE: X0"}));
}

TEST(DegreeMatching, PairsAreNamedWhenVariablesAreFewer) {
  Match m;
  ASSERT_EQ(m.run(1, {{}, {0}}), 0);
  ASSERT_EQ(m.host.messages.size(), 2u);
  EXPECT_EQ(m.host.messages[1].number, 613);
  EXPECT_EQ(m.host.messages[1].args, (std::vector<std::string>{"E1", "X0"}));
  EXPECT_EQ(m.vars[0]->index, 0);  // keeps its number
}

TEST(DegreeMatching, AllocationFailureReturnsOne) {
  Match m;
  // The system itself would match as the identity, so the return of 1 can come only from the
  // failed allocation.
  m.host.failAllocationsAfter(1);
  EXPECT_EQ(m.run(2, {{0}, {1}}), 1);
  for (SymbolRecord* v : m.vars) EXPECT_EQ(v->flags[kSymFlagD] & 1, 0);
}
