// The sparse LU engine on its own: set-up failures, pivoting, drops, the
// store's compaction and growth, and both solve modes.
#include "tarvelix/linalg/sparselu.h"

#include <gtest/gtest.h>

#include <cstring>

#include "test/linalg/sparse_fixture.h"

using namespace sparsetest;

namespace {

// An engine state over vectors of its own; grows through a callback that
// can be told to refuse.
struct Engine {
  int32_t n;
  std::vector<SpluElement> store;
  std::vector<int32_t> a[6];
  std::vector<int32_t> links;
  std::vector<double> work;
  SpluState s{};
  bool allowGrow = true;
  int growCalls = 0;
  std::vector<SpluElement> grown;

  static int32_t grow(void* ctx, int64_t* request) {
    auto* e = static_cast<Engine*>(ctx);
    ++e->growCalls;
    if (!e->allowGrow) return 1;
    std::vector<SpluElement> bigger((size_t)e->s.capacity + (size_t)(*request / 16));
    std::memcpy(bigger.data(), e->s.store, sizeof(SpluElement) * (size_t)e->s.capacity);
    e->grown.swap(bigger);
    e->s.store = e->grown.data();
    return 0;
  }

  Engine(int32_t n_, const std::vector<Triplet>& t, int32_t capacity, bool callback = true) : n(n_) {
    store.resize((size_t)capacity);
    for (auto& v : a) v.assign((size_t)n, 0);
    links.assign(4 * (size_t)n, 0);
    work.assign((size_t)n, 0.0);
    s.store = store.data();
    s.n = n;
    s.capacity = capacity;
    s.rowStart = a[0].data();
    s.rowEnd = a[1].data();
    s.colStart = a[2].data();
    s.colEnd = a[3].data();
    s.pivotRows = a[4].data();
    s.pivotCols = a[5].data();
    s.links = links.data();
    s.work = work.data();
    s.threshold = 0.1;
    s.dropTol = 1e-12;
    s.grow = callback ? grow : nullptr;
    s.growContext = this;
    load(t);
  }
  void load(const std::vector<Triplet>& t) {
    int32_t c = 0;
    for (auto [r, col, v] : t) s.store[c++] = {v, r, col};
    s.count = c;
  }
  std::vector<double> solve(std::vector<double> x, int32_t mode) {
    sparselu_solve(&s, x.data(), mode);
    return x;
  }
  bool workIsZero() const {
    for (double w : work) if (w != 0.0) return false;
    return true;
  }
};

}  // namespace

TEST(SparseLu, DiagonalHasNoFillAndReturnsLargestMagnitude) {
  Engine e(3, {{2, 2, -9.0}, {0, 0, 2.0}, {1, 1, 4.0}}, 9);
  EXPECT_EQ(sparselu_factor(&e.s), 9.0);
  EXPECT_EQ(e.s.tailCount, 0);
  EXPECT_EQ(e.solve({2, 4, 9}, ' '), (std::vector<double>{1, 1, -1}));
}

TEST(SparseLu, EmptyRowOrColumnOrCancellingRowsAreSingular) {
  struct Case {
    const char* what;
    std::vector<Triplet> t;
    bool singular;
  } cases[] = {
      {"row and column 2 empty", {{0, 0, 1}, {0, 1, 1}, {1, 1, 1}}, true},
      {"column 2 empty", {{0, 0, 1}, {1, 1, 1}, {2, 0, 1}, {2, 1, 1}}, true},
      {"two identical rows cancel", {{0, 0, 1}, {0, 1, 2}, {1, 0, 1}, {1, 1, 2}, {2, 2, 1}}, true},
      {"lower triangular", {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {1, 1, 1}, {2, 2, 1}}, false},
  };
  for (const Case& c : cases) {
    Engine e(3, c.t, 9);
    const double r = sparselu_factor(&e.s);
    if (c.singular) {
      EXPECT_EQ(r, 0.0) << c.what;
    }
    else EXPECT_GT(r, 0.0) << c.what;
    EXPECT_TRUE(e.workIsZero()) << c.what;
  }
}

TEST(SparseLu, ThresholdRefusesSmallPivotsAndSolvesBothWays) {
  // A tiny (0,0) would be the Markowitz choice; the threshold rejects it.
  const std::vector<Triplet> t = {{0, 0, 1e-8}, {0, 1, 1.0}, {1, 0, 1.0}, {1, 1, 1.0}, {1, 2, 1.0}, {2, 1, 2.0},
                                  {2, 2, 3.0}};
  Engine e(3, t, 9);
  ASSERT_GT(sparselu_factor(&e.s), 0.0);
  EXPECT_NE(e.s.pivotRows[0] * 3 + e.s.pivotCols[0], 0);
  const auto A = dense(3, t);
  for (int32_t mode : {32, (int32_t)'t'}) {
    std::vector<double> b = {1.0, -2.0, 0.5}, ref = b;
    double sign;
    denseSolve(3, mode == 't' ? transpose(3, A) : A, &ref, &sign);
    auto x = e.solve(b, mode);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], ref[i], 1e-12) << mode;
    EXPECT_TRUE(e.workIsZero());
  }
  // Zero right-hand side: zeros, no row left marked.
  EXPECT_EQ(e.solve({0, 0, 0}, ' '), (std::vector<double>{0, 0, 0}));
  for (int i = 0; i < 3; ++i) EXPECT_GE(e.s.rowStart[i], 0);
}

TEST(SparseLu, CancellingEntryIsDroppedFromItsRowAndColumn) {
  // Row 1 - row 0 leaves (1,1) at exactly 0 and (1,2) at 1: the first is
  // dropped. Rows pivot first on column 0 (singleton in row 0? no: counts).
  const std::vector<Triplet> t = {{0, 0, 2.0}, {0, 1, 1.0}, {1, 0, 2.0}, {1, 1, 1.0}, {1, 2, 1.0}, {2, 1, 1.0},
                                  {2, 2, 1.0}};
  Engine e(3, t, 9);
  ASSERT_GT(sparselu_factor(&e.s), 0.0);
  int32_t stored = 0;
  for (int32_t r = 0; r < 3; ++r) stored += e.s.rowEnd[r] - e.s.rowStart[r] + 1;
  EXPECT_EQ(e.s.activeCount, stored);
  std::vector<double> b = {3, 4, 2}, ref = b;
  double sign;
  denseSolve(3, dense(3, t), &ref, &sign);
  auto x = e.solve(b, ' ');
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(x[i], ref[i], 1e-14);
}

// A store just large enough for the matrix: fill needs compaction and then
// growth; the multipliers keep their order at the end of the grown store.
TEST(SparseLu, CompactsThenGrowsThroughTheCallback) {
  const int32_t n = 40;
  auto t = randomSparse(n, 5, 4.0, 9);
  Engine e(n, t, (int32_t)t.size());
  const double g = sparselu_factor(&e.s);
  ASSERT_GT(g, 0.0);
  EXPECT_GT(e.growCalls, 0);
  EXPECT_GT(e.s.compactions, 0);
  EXPECT_GT(e.s.capacity, (int32_t)t.size());
  std::vector<double> b(n), ref;
  for (int32_t i = 0; i < n; ++i) b[i] = std::cos(i);
  ref = b;
  double sign;
  denseSolve(n, dense(n, t), &ref, &sign);
  auto x = e.solve(b, ' ');
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-10 * (1 + std::fabs(ref[i])));
  // The same factorization in a store that never needs to grow.
  Engine roomy(n, t, 40 * n);
  ASSERT_EQ(sparselu_factor(&roomy.s), g);
  EXPECT_EQ(roomy.growCalls, 0);
  ASSERT_EQ(roomy.s.tailCount, e.s.tailCount);
  for (int32_t k = 1; k <= e.s.tailCount; ++k) {
    const SpluElement& a = e.s.store[e.s.capacity - k];
    const SpluElement& b2 = roomy.s.store[roomy.s.capacity - k];
    EXPECT_EQ(a.value, b2.value);
    EXPECT_EQ(a.row, b2.row);
    EXPECT_EQ(a.col, b2.col);
  }
}

TEST(SparseLu, NoRoomAndNoCallbackGivesTheNegatedRequest) {
  const int32_t n = 40;
  auto t = randomSparse(n, 5, 4.0, 9);
  for (bool callback : {false, true}) {
    Engine e(n, t, (int32_t)t.size(), callback);
    e.allowGrow = false;
    const double r = sparselu_factor(&e.s);
    EXPECT_LT(r, 0.0);
    EXPECT_EQ(std::fmod(-r, 16.0), 0.0);
    EXPECT_TRUE(e.workIsZero());
    // Loaded again with room, it factors.
    e.allowGrow = true;
    e.s.grow = Engine::grow;
    e.load(t);
    EXPECT_GT(sparselu_factor(&e.s), 0.0);
  }
}

TEST(SparseLu, GrowMovesTheTailAndFreesTheNewSlots) {
  Engine e(2, {}, 6);
  e.s.tailCount = 2;
  e.s.store[5] = {1.5, 0, 1};
  e.s.store[4] = {2.5, 1, 0};
  EXPECT_LT(sparselu_grow(&e.s, 8, nullptr, nullptr), 0);
  ASSERT_EQ(sparselu_grow(&e.s, 8, Engine::grow, &e), 0);
  EXPECT_EQ(e.s.capacity, 9);
  EXPECT_EQ(e.s.store[8].value, 1.5);
  EXPECT_EQ(e.s.store[7].value, 2.5);
  EXPECT_EQ(e.s.store[7].row, 1);
  for (int32_t q = 4; q < 7; ++q) {
    EXPECT_EQ(e.s.store[q].row, -1);
    EXPECT_EQ(e.s.store[q].col, -1);
  }
}

TEST(SparseLu, CompactRowAreaKeepsListsAndOtherFields) {
  // Two row lists with free slots between them; row fields are another
  // system's and must stay.
  SpluElement st[6] = {{9, 7, -1}, {1, 8, 0}, {2, 9, 1}, {0, 5, -1}, {3, 6, 2}, {0, 4, -1}};
  int32_t start[2] = {1, 4}, end[2] = {2, 4}, freePos = 6;
  sparselu_compact(st, 2, start, end, 't', &freePos);
  EXPECT_EQ(freePos, 3);
  EXPECT_EQ(start[0], 0);
  EXPECT_EQ(end[0], 1);
  EXPECT_EQ(start[1], 2);
  EXPECT_EQ(end[1], 2);
  EXPECT_EQ(st[0].value, 1);
  EXPECT_EQ(st[0].col, 0);
  EXPECT_EQ(st[1].col, 1);
  EXPECT_EQ(st[2].value, 3);
  EXPECT_EQ(st[2].col, 2);
  EXPECT_EQ(st[0].row, 7);
  EXPECT_EQ(st[2].row, 9);
}

// Many random matrices, from a store that must be compacted and grown, and
// a roomy one: the same solutions as a dense LU, in both modes, and a clean
// work vector afterwards.
TEST(SparseLu, RandomMatricesInTightAndRoomyStores) {
  int checked = 0;
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    const int32_t n = 3 + (int32_t)(seed * 7 % 45);
    const int32_t perRow = 1 + (int32_t)(seed % 5);
    auto t = randomSparse(n, perRow, seed % 3 == 0 ? 0.0 : 2.0, seed);
    double sign;
    const auto A = dense(n, t);
    if (std::isinf(denseSolve(n, A, nullptr, &sign))) continue;
    for (int32_t cap : {(int32_t)t.size(), 4 * n * n}) {
      Engine e(n, t, cap);
      const double g = sparselu_factor(&e.s);
      if (g == 0.0) continue;  // structurally or numerically singular after drops
      ASSERT_GT(g, 0.0) << seed;
      EXPECT_TRUE(e.workIsZero());
      for (int32_t mode : {32, (int32_t)'t'}) {
        std::vector<double> b(n), ref;
        for (int32_t i = 0; i < n; ++i) b[i] = std::sin(seed + 0.5 * i);
        ref = b;
        denseSolve(n, mode == 't' ? transpose(n, A) : A, &ref, &sign);
        const auto x = e.solve(b, mode);
        double scale = 1.0;
        for (double v : ref) scale = std::max(scale, std::fabs(v));
        for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(x[i], ref[i], 1e-8 * scale) << seed << " " << mode << " " << i;
        EXPECT_TRUE(e.workIsZero());
        for (int32_t i = 0; i < n; ++i) ASSERT_GE(e.s.rowStart[i], 0);
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 150);
}

// A ring y_i - c y_(i+1) = 1 (the last row reads y_0): every candidate
// pivot has the same Markowitz cost, and a coupling of 0.1 sits exactly at
// the threshold. Taking the couplings as pivots would grow the factors by
// 1/c a step (10^n); among equal costs the entry largest in its row wins,
// so the elimination meets nothing above 1 and solves to the rounding.
TEST(SparseLu, EqualCostPivotsOnARingTakeTheLargestInTheirRow) {
  for (const int32_t n : {5, 150, 300}) {
    for (const double c : {0.1, 0.11, 0.3}) {
      std::vector<Triplet> t;
      for (int32_t i = 0; i < n; ++i) {
        t.emplace_back(i, i, 1.0);
        t.emplace_back(i, (i + 1) % n, -c);
      }
      Engine e(n, t, 8 * n);
      e.s.dropTol = 0.0;
      const double g = sparselu_factor(&e.s);
      EXPECT_GT(g, 0.0) << n << " " << c;
      EXPECT_LE(g, 1.0) << n << " " << c;
      const auto x = e.solve(std::vector<double>((size_t)n, 1.0), ' ');
      for (int32_t i = 0; i < n; ++i) ASSERT_NEAR(x[(size_t)i], 1.0 / (1.0 - c), 1e-14) << n << " " << c << " " << i;
      // Every pivot is a diagonal one.
      for (int32_t k = 0; k < n; ++k) EXPECT_EQ(e.s.pivotRows[k], e.s.pivotCols[k]) << n << " " << c;
    }
  }
}
