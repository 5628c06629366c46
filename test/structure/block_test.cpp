// The block analysis's failure paths that the command cannot reach: a
// failed scratch copy, graphs too large to draw, and the pool size of very
// large systems.
#include "tarvelix/structure/block.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "host/program.h"
#include "tarvelix/frame/hashtab.h"
#include "tarvelix/frame/runctx.h"
#include "test/structure/dep_program.h"
#include "test/support/fakehost.h"

// The size, in 64 bits, that a pool holding the dense n x n byte matrix of
// the uses and a hash of buckets buckets would take: the module no longer
// computes it (its analysis needs far less), and these cases keep it as a
// seam.
namespace {

uint64_t modblk_poolsize(int64_t n, int64_t buckets) {
  // In 64 bits: n * n alone passes 2^31 from n = 46341.
  return (uint64_t)n * (uint64_t)n + 68u * (uint64_t)n + 8u * (uint64_t)buckets + 200u;
}

}  // namespace

namespace {

struct BlockProgram : DepProgram {
  std::vector<SymbolRecord*> vars;
  using DepProgram::DepProgram;
  // Variables V0.. with equations; uses[k] are the variables equation k uses.
  void system(const std::vector<std::vector<int>>& uses) {
    for (size_t k = 0; k < uses.size(); ++k) vars.push_back(sym("V" + std::to_string(k)));
    for (size_t k = 0; k < uses.size(); ++k) {
      SymbolRecord* pred = sym("PRED.V" + std::to_string(k));
      for (int j : uses[k]) deps[pred].push_back(vars[(size_t)j]);
    }
  }
};

struct BlockFixture {
  FakeHost host;
  BlockProgram prog{host};
  ProcState ps{};
  ProgramHandle handle{};
  RunContext run{};
  BlockFixture() {
    run.ps = &ps;
    run.program = &handle;
    ps.outputManager = host.newOutputObject();
  }
  void start(bool graphs) {
    ps.modelLists[kModelVars] = SymbolList{(int32_t)prog.vars.size(), prog.vars.data(), nullptr};
    ps.print.blockAnalysis = 1;
    ps.print.blockGraph = graphs ? 1 : 0;
    modblk_run(&run);
  }
  // Texts of every note, and the names of every object created.
  std::vector<std::string> notes() const {
    std::vector<std::string> v;
    for (const auto& m : host.sent)
      if (m.id == 358)
        for (const auto& t : m.texts)
          if (!t.empty()) v.push_back(t);
    return v;
  }
  bool created(const std::string& name) const {
    for (const auto& m : host.sent)
      if (m.id == 147 && std::find(m.texts.begin(), m.texts.end(), name) != m.texts.end()) return true;
    return false;
  }
};

}  // namespace

TEST(BlockAnalysisFailures, FailedScratchCopyDropsGraphsButFinishesTheAnalysis) {
  BlockFixture f;
  f.prog.system({{1}, {0}, {1}});  // V0 and V1 simultaneous, V2 after them
  f.host.failUtilWritesAfter(0);
  f.start(true);
  const auto nums = f.host.numbers(235);
  EXPECT_NE(std::find(nums.begin(), nums.end(), 112), nums.end());
  EXPECT_EQ(f.notes(), (std::vector<std::string>{"msg 235-138"}));
  EXPECT_TRUE(f.created("BlockStructure"));
  EXPECT_TRUE(f.created("DepStructure"));
  EXPECT_TRUE(f.created("AdjacencyMatrix"));  // drawn before the copy failed
  EXPECT_FALSE(f.created("TransitiveClosure"));
  EXPECT_FALSE(f.created("SortAdjacencyMatrix"));
  EXPECT_EQ(f.host.utilFilesOpen, 0);
  EXPECT_EQ(f.ps.print.blockAnalysis, 0);  // the request is consumed
}

TEST(BlockAnalysisFailures, TooManyVariablesForAGraphStillGiveTheFactoids) {
  BlockFixture f;
  f.prog.system(std::vector<std::vector<int>>(501));
  f.start(true);
  const auto nums = f.host.numbers(235);
  EXPECT_EQ(std::count(nums.begin(), nums.end(), 111), 1);
  EXPECT_EQ(f.notes(), (std::vector<std::string>{"msg 235-135"}));
  EXPECT_TRUE(f.created("BlockAnalysis"));
  EXPECT_FALSE(f.created("AdjacencyMatrix"));
}

TEST(BlockAnalysisFailures, TooFewVariablesOrNoEquations) {
  BlockFixture one;
  one.prog.system({{}});
  one.start(false);
  EXPECT_EQ(one.host.numbers(235), (std::vector<int>{109}));
  BlockFixture none;
  none.prog.vars = {none.prog.sym("A"), none.prog.sym("B")};
  none.start(false);
  EXPECT_EQ(none.host.numbers(235), (std::vector<int>{126}));
  EXPECT_FALSE(none.created("BlockAnalysis"));
}

TEST(BlockAnalysisFailures, PoolSizeOfLargeSystemsDoesNotWrap) {
  for (int64_t n : {int64_t{10}, int64_t{46340}, int64_t{46341}, int64_t{100000}}) {
    const int64_t b = hashprimesize(n);
    const __int128 exact = (__int128)n * n + 68 * (__int128)n + 8 * (__int128)b + 200;
    EXPECT_EQ((__int128)modblk_poolsize(n, b), exact) << n;
  }
  EXPECT_GT(modblk_poolsize(46341, hashprimesize(46341)), (uint64_t)INT32_MAX);
}

TEST(BlockAnalysisFailures, AClosureTooLargeToHoldIsRefusedWithItsSizeBeforeAnyOutput) {
  // 140,000 variables that use none of each other: 140,000 components of
  // 140,000 bits each would take 2.45 GB.
  const int n = 140000;
  BlockFixture big;
  big.prog.system(std::vector<std::vector<int>>((size_t)n));
  big.start(false);
  const auto nums = big.host.numbers(235);
  ASSERT_EQ(nums, (std::vector<int>{113}));
  const uint64_t words = (n + 63) / 64;
  EXPECT_EQ(big.host.messages.back().args,
            (std::vector<std::string>{std::to_string(n), std::to_string((uint64_t)n * words * 8), "2147483647"}));
  EXPECT_FALSE(big.created("BlockAnalysis"));
  // The same number of variables in one cycle is one component: a few
  // kilobytes of closure, and a search path as long as the cycle.
  BlockFixture ring;
  std::vector<std::vector<int>> uses((size_t)n);
  for (int k = 0; k < n; ++k) uses[(size_t)k] = {(k + 1) % n};
  ring.prog.system(uses);
  ring.start(false);
  EXPECT_TRUE(ring.host.numbers(235).empty());
  EXPECT_EQ(ring.notes(), (std::vector<std::string>{"msg 235-136"}));
}
