// Cutting a pattern out of a larger one.
#include "tarvelix/linalg/sparsepat.h"

#include <gtest/gtest.h>

#include "test/linalg/sparse_fixture.h"
#include "test/support/fakehost.h"

using namespace sparsetest;

namespace {

// Holds the row and column symbol lists of one cut together with the destination pattern that
// refers to them. The pattern has raw pointers into these vectors, so a copied Cut would still
// point at the original's storage, and resizing a list would leave its count and pointer stale.
struct Cut {
  std::vector<SymbolRecord*> rows, cols;
  SparsePattern dst{};
  Cut(std::vector<SymbolRecord*> r, std::vector<SymbolRecord*> c) : rows(std::move(r)), cols(std::move(c)) {
    dst.rows = {(int32_t)rows.size(), rows.data(), nullptr};
    dst.columns = {(int32_t)cols.size(), cols.data(), nullptr};
  }
  // Lists the cut's nonzeros in stored order as (row, column, source index), so one comparison
  // checks placement, order and origin. The third field is an index here, not a matrix value.
  std::vector<Triplet> nonzeros(const Pattern& src) const {
    std::vector<Triplet> t;
    // Matched by pointer identity, so the source's cell items must be distinct; -1 stays when none
    // matches.
    for (int32_t k = 0; k < dst.cells.count; ++k) {
      // the cell identifies the source nonzero
      int32_t from = -1;
      for (int32_t j = 0; j < src.nnz(); ++j)
        if (src.cellItems[j] == dst.cells.items[k]) from = j;
      t.emplace_back(dst.rowIndex[k], dst.colIndex[k], from);
    }
    return t;
  }
};

// Source: 3 equations (rows 0..2 = sym 0..2) over 3 variables (sym 1000..).
const std::vector<Triplet> kSource = {{0, 0, 1}, {1, 2, 1}, {0, 2, 1}, {2, 1, 1}, {1, 0, 1}, {2, 2, 1}};

}  // namespace

TEST(SubPattern, PermutedRowsRegroupNonzerosInSourceOrder) {
  FakeHost host;
  HostPool* pool = host.newPool();
  Pattern src(3, kSource);
  Cut cut({sym(2), sym(0), sym(1)}, {sym(1000), sym(1001), sym(1002)});
  int32_t stop = 0;
  ASSERT_EQ(modlinsol_subpattern(&src.pat, &cut.dst, pool, &stop, nullptr), 0);
  // row 0 = equation 2: source k 3, 5; row 1 = equation 0: k 0, 2; row 2 = equation 1: k 1, 4
  EXPECT_EQ(cut.nonzeros(src), (std::vector<Triplet>{{0, 1, 3}, {0, 2, 5}, {1, 0, 0}, {1, 2, 2}, {2, 2, 1}, {2, 0, 4}}));
  EXPECT_EQ(std::vector<int32_t>(cut.dst.rowCounts, cut.dst.rowCounts + 3), (std::vector<int32_t>{2, 2, 2}));
  // Per variable: 1000 has source k 0 and 4, 1001 only k 3, 1002 has k 1, 2 and 5.
  EXPECT_EQ(std::vector<int32_t>(cut.dst.colCounts, cut.dst.colCounts + 3), (std::vector<int32_t>{2, 1, 3}));
}

TEST(SubPattern, MissingEquationsVariablesAndRepeatedRows) {
  FakeHost host;
  HostPool* pool = host.newPool();
  Pattern src(3, kSource);
  // Equation 99 is not in the source; variable 1001 is left out; variable
  // 1002 comes first; equation 1 is listed twice.
  Cut cut({sym(99), sym(1), sym(0), sym(1)}, {sym(1002), sym(1000)});
  int32_t stop = 0;
  ASSERT_EQ(modlinsol_subpattern(&src.pat, &cut.dst, pool, &stop, nullptr), 0);
  // Columns follow the cut's list, so 1002 is column 0 and 1000 column 1. Equation 1 (k 1 and 4)
  // appears in full in both row 1 and row 3.
  EXPECT_EQ(cut.nonzeros(src),
            (std::vector<Triplet>{{1, 0, 1}, {1, 1, 4}, {2, 1, 0}, {2, 0, 2}, {3, 0, 1}, {3, 1, 4}}));
  // An equation the source lacks keeps its row, with a count of zero, and the call still succeeds.
  EXPECT_EQ(cut.dst.rowCounts[0], 0);
  EXPECT_EQ(cut.dst.colCounts[0], 3);
  EXPECT_EQ(cut.dst.colCounts[1], 3);
}

TEST(SubPattern, StopFlagOrExhaustedPoolGivesOne) {
  FakeHost host;
  HostPool* pool = host.newPool();
  Pattern src(3, kSource);
  Cut a({sym(0)}, {sym(1000)});
  int32_t stop = 1;
  EXPECT_EQ(modlinsol_subpattern(&src.pat, &a.dst, pool, &stop, nullptr), 1);
  for (long allowed : {0L, 3L, 7L}) {
    Cut b({sym(0)}, {sym(1000)});
    // Cleared so that a result of 1 can only come from the refused allocation, not from the flag
    // set above.
    stop = 0;
    host.failAllocationsAfter(allowed);
    EXPECT_EQ(modlinsol_subpattern(&src.pat, &b.dst, pool, &stop, nullptr), 1) << allowed;
    host.failAllocationsAfter(-1);
  }
}
