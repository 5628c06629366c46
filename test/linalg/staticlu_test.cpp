// The static-pattern kind: analysis structures, the equation order from the
// dependency analysis, numeric operations and the mended edge cases.
#include "tarvelix/linalg/staticlu.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "host/missing.h"
#include "test/linalg/detsign_seam.h"
#include "test/linalg/sparse_fixture.h"
#include "test/support/fakehost.h"

namespace sparsetest {
OrderDouble g_order;

void orderFromDouble(RunContext* run, SymbolList* equations, SymbolList* rows, SymbolList*, int32_t* order) {
  auto& d = sparsetest::g_order;
  ++d.calls;
  d.lastRows = rows;
  d.lastEquations = equations;
  if (d.fail) {
    run->ps->stop = 1;
    return;
  }
  for (int32_t i = 0; i < rows->count; ++i) order[i] = d.order.empty() ? i : d.order[i];
}
}  // namespace sparsetest

using namespace sparsetest;

namespace {

struct StaticRun {
  FakeHost host;
  Run run;
  HostPool* pool = host.newPool();
  StaticRun() { g_order = OrderDouble{}; }
  LinSolver* make(int32_t n) {
    LinSolver* s = modlinsol_create(pool, n, kLinSolverStatic);
    s->program = &run.program;
    s->blockOrder = orderFromDouble;
    return s;
  }
};

SpPatternState* state(LinSolver* s) { return static_cast<SpPatternState*>(s->impl); }

std::vector<int32_t> range(const int32_t* a, int32_t lo, int32_t hi) { return std::vector<int32_t>(a + lo, a + hi); }

}  // namespace

TEST(StaticKind, DiagonalTwoFour) {
  StaticRun r;
  Pattern p(2, {{0, 0, 2.0}, {1, 1, 4.0}});
  LinSolver* s = r.make(2);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  loadValues(s, p);
  s->m.load(s, &p.pat);
  EXPECT_EQ(s->rowScales[0], 0.5);
  EXPECT_EQ(s->rowScales[1], 0.25);
  ASSERT_EQ(s->m.factor(s), kFactorOk);
  EXPECT_EQ(state(s)->recip[0], 1.0);
  EXPECT_EQ(state(s)->recip[1], 1.0);
  double b[2] = {2, 4}, x[2];
  s->m.solve(s, b, x);
  EXPECT_EQ(x[0], 1.0);
  EXPECT_EQ(x[1], 1.0);
  EXPECT_NEAR(s->m.logdet(s), std::log(8.0), 1e-15);
  EXPECT_EQ(modlinsol_logdetsign(s), 1.0);
  // No upper or lower lists, no fill, identity elimination order, empty U, L.
  SpPatternState* st = state(s);
  EXPECT_EQ(st->total, 3);
  EXPECT_EQ(st->fillEdges, 0);
  EXPECT_EQ(range(st->elimOrder, 0, 2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(st->ustart[2], 0);
  EXPECT_EQ(st->lstart[2], 0);
}

TEST(StaticKind, OneByOne) {
  for (double a : {3.0, -0.25}) {
    StaticRun r;
    Pattern p(1, {{0, 0, a}});
    LinSolver* s = r.make(1);
    s->singularTol = 0.999;
    ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
    loadValues(s, p);
    s->m.load(s, &p.pat);
    EXPECT_EQ(s->rowScales[0], 1.0 / std::fabs(a));
    ASSERT_EQ(s->m.factor(s), kFactorOk);
    EXPECT_EQ(state(s)->recip[0], a > 0 ? 1.0 : -1.0);
    // A negative pivot: log|a| with the sign kept apart, never NaN.
    EXPECT_NEAR(s->m.logdet(s), std::log(std::fabs(a)), 1e-15);
    EXPECT_EQ(modlinsol_logdetsign(s), a > 0 ? 1.0 : -1.0);
    s->singularTol = 1.0;
    EXPECT_EQ(s->m.factor(s), kFactorSingular);
  }
}

TEST(StaticKind, FullTwoByTwo) {
  StaticRun r;
  // Nonzeros listed in another order map to the same slots.
  std::vector<Triplet> a = {{0, 0, 4}, {0, 1, 1}, {1, 0, 2}, {1, 1, 3}};
  std::vector<Triplet> b = {{1, 1, 3}, {1, 0, 2}, {0, 1, 1}, {0, 0, 4}};
  Pattern pa(2, a), pb(2, b);
  LinSolver* sa = r.make(2);
  LinSolver* sb = r.make(2);
  ASSERT_EQ(sa->m.analyse(sa, &pa.pat), 0);
  ASSERT_EQ(sb->m.analyse(sb, &pb.pat), 0);
  SpPatternState* st = state(sa);
  EXPECT_EQ(range(st->elimOrder, 0, 2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(st->fillEdges, 0);
  EXPECT_EQ(range(st->ucols, st->ustart[0], st->ustart[1]), std::vector<int32_t>{1});
  EXPECT_EQ(range(st->lrows, st->lstart[0], st->lstart[1]), std::vector<int32_t>{1});
  for (int32_t k = 0; k < 4; ++k) {
    const int32_t kb = 3 - k;
    EXPECT_EQ(st->nzSlot[k], state(sb)->nzSlot[kb]);
  }
  for (LinSolver* s : {sa, sb}) {
    Pattern& p = s == sa ? pa : pb;
    loadValues(s, p);
    s->m.load(s, &p.pat);
    ASSERT_EQ(s->m.factor(s), kFactorOk);
    double rhs[2] = {5, 5}, x[2];
    s->m.solve(s, rhs, x);
    EXPECT_NEAR(x[0], 1.0, 1e-15);
    EXPECT_NEAR(x[1], 1.0, 1e-15);
    EXPECT_NEAR(s->m.logdet(s), std::log(10.0), 1e-14);
  }
}

TEST(StaticKind, ArrowWithHubFirstEliminatesHubLastWithoutFill) {
  StaticRun r;
  const int32_t n = 6;
  std::vector<Triplet> t;
  for (int32_t i = 0; i < n; ++i) t.emplace_back(i, i, 10.0 + i);
  for (int32_t i = 1; i < n; ++i) {
    t.emplace_back(0, i, 1.0);
    t.emplace_back(i, 0, 1.0);
  }
  Pattern p(n, t);
  LinSolver* s = r.make(n);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  SpPatternState* st = state(s);
  EXPECT_EQ(st->elimOrder[0], n - 1);
  EXPECT_EQ(st->fillEdges, 0);
  EXPECT_EQ(st->ustart[n] + st->lstart[n], 2 * (n - 1));
  loadValues(s, p);
  s->m.load(s, &p.pat);
  ASSERT_EQ(s->m.factor(s), kFactorOk);
  std::vector<double> b(n, 1.0), ref(n, 1.0), x(n);
  double sign;
  const double ld = denseSolve(n, dense(n, t), &ref, &sign);
  s->m.solve(s, b.data(), x.data());
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-14);
  EXPECT_NEAR(s->m.logdet(s), ld, 1e-13);
}

// The equation order permutes the rows: the solve still answers A x = b for
// the caller's rows and columns, and the determinant keeps its sign.
TEST(StaticKind, EquationOrderFromTheDependencyAnalysis) {
  StaticRun r;
  // Rows in the pattern: 0: x2 = ..., 1: x0, 2: x1 (a permuted diagonal plus
  // coupling); the order puts each equation on its variable's row.
  std::vector<Triplet> t = {{0, 2, 5.0}, {0, 0, 1.0}, {1, 0, 4.0}, {1, 1, 0.5}, {2, 1, 3.0}, {2, 2, -1.0}};
  g_order.order = {1, 2, 0};
  SymbolList equations{};
  Pattern p(3, t);
  LinSolver* s = r.make(3);
  s->equations = &equations;  // the caller's equation list goes to the analysis
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  EXPECT_EQ(g_order.calls, 1);
  EXPECT_EQ(g_order.lastRows, &p.pat.rows);
  EXPECT_EQ(g_order.lastEquations, &equations);
  EXPECT_EQ(range(state(s)->eqOrder, 0, 3), (std::vector<int32_t>{1, 2, 0}));
  loadValues(s, p);
  s->m.load(s, &p.pat);
  ASSERT_EQ(s->m.factor(s), kFactorOk);
  std::vector<double> b = {1, 2, 3}, ref = b, x(3);
  double sign;
  const double ld = denseSolve(3, dense(3, t), &ref, &sign);
  s->m.solve(s, b.data(), x.data());
  for (int32_t i = 0; i < 3; ++i) EXPECT_NEAR(x[i], ref[i], 1e-14);
  EXPECT_NEAR(s->m.logdet(s), ld, 1e-14);
  EXPECT_EQ(modlinsol_logdetsign(s), sign);
  // entry reads the caller's unscaled values back in the caller's numbering.
  int32_t row, col;
  EXPECT_EQ(s->m.entry(s, 4, &row, &col), 3.0);
  EXPECT_EQ(row, 2);
  EXPECT_EQ(col, 1);
  row = col = -3;
  EXPECT_TRUE(ismissing(s->m.entry(s, 6, &row, &col)));
  EXPECT_TRUE(ismissing(s->m.entry(s, -1, &row, &col)));
  EXPECT_EQ(row, -3);
}

TEST(StaticKind, AnalyseRefusals) {
  struct Case {
    const char* what;
    bool fail;
    std::vector<int32_t> order;
    int32_t transpose;
    bool expectInternal;
    bool noOrder = false;
  } cases[] = {
      {"no equation order given", false, {}, 0, true, true},
      {"dependency analysis fails", true, {}, 0, false},
      {"order is not a permutation", false, {0, 0, 2}, 0, true},
      {"transposed orientation", false, {}, 1, true},
  };
  for (const Case& c : cases) {
    StaticRun r;
    g_order.fail = c.fail;
    g_order.order = c.order;
    Pattern p(3, {{0, 0, 1}, {1, 1, 1}, {2, 2, 1}, {0, 2, 1}});
    LinSolver* s = r.make(3);
    if (c.noOrder) s->blockOrder = nullptr;
    s->transpose = c.transpose;
    EXPECT_EQ(s->m.analyse(s, &p.pat), 1) << c.what;
    EXPECT_EQ(r.host.internalErrors.size(), c.expectInternal ? 1u : 0u) << c.what;
    s->m.release(s);
  }
}

// A pattern without nonzeros: no ordering call, nothing read from a pattern
// that was never built; the all-zero matrix is singular, order 0 is not.
TEST(StaticKind, EmptyPattern) {
  for (int32_t n : {0, 3}) {
    StaticRun r;
    Pattern p(n, {});
    LinSolver* s = r.make(n);
    ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
    EXPECT_EQ(g_order.calls, 0);
    s->m.load(s, &p.pat);
    EXPECT_EQ(s->m.factor(s), n == 0 ? kFactorOk : kFactorSingular);
    if (n == 0) {
      EXPECT_EQ(s->m.logdet(s), 0.0);
    }
  }
}

TEST(StaticKind, SameArrayForRightHandSideAndSolution) {
  StaticRun r;
  const int32_t n = 50;
  std::vector<int32_t> ord(n);
  for (int32_t i = 0; i < n; ++i) ord[i] = (i * 7 + 3) % n;  // a real permutation of the rows
  g_order.order = ord;
  // The pattern's row ord[i] is row i of a banded matrix: the order restores it.
  auto t = randomBanded(n, 3, 3, 6.0, 3);
  for (auto& e : t) std::get<0>(e) = ord[std::get<0>(e)];
  Pattern p(n, t);
  LinSolver* s = r.make(n);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  loadValues(s, p);
  s->m.load(s, &p.pat);
  ASSERT_EQ(s->m.factor(s), kFactorOk);
  std::vector<double> b(n), x(n);
  for (int32_t i = 0; i < n; ++i) b[i] = 1.0 + i;
  s->m.solve(s, b.data(), x.data());
  std::vector<double> ref = b;
  double sign;
  denseSolve(n, dense(n, t), &ref, &sign);
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-11 * (1 + std::fabs(ref[i])));
  s->m.solve(s, b.data(), b.data());
  for (int32_t i = 0; i < n; ++i) EXPECT_EQ(b[i], x[i]);
}

TEST(StaticKind, FillIsRecordedAndUsed) {
  StaticRun r;
  // Each row i couples to i+1 and the last row to the first: elimination in
  // the order 0, 1, ... fills the last row and column.
  const int32_t n = 8;
  std::vector<Triplet> t;
  for (int32_t i = 0; i < n; ++i) {
    t.emplace_back(i, i, 4.0);
    t.emplace_back(i, (i + 1) % n, 1.0);
    t.emplace_back((i + 1) % n, i, -1.0);
  }
  Pattern p(n, t);
  LinSolver* s = r.make(n);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  EXPECT_GT(state(s)->fillEdges, 0);
  loadValues(s, p);
  s->m.load(s, &p.pat);
  ASSERT_EQ(s->m.factor(s), kFactorOk);
  std::vector<double> b(n), ref, x(n);
  for (int32_t i = 0; i < n; ++i) b[i] = i % 2 ? 1.0 : -2.0;
  ref = b;
  double sign;
  const double ld = denseSolve(n, dense(n, t), &ref, &sign);
  s->m.solve(s, b.data(), x.data());
  for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], ref[i], 1e-13);
  EXPECT_NEAR(s->m.logdet(s), ld, 1e-13);
  // Residual of the loaded (scaled, ordered) matrix at the solution of S A.
  std::vector<double> sb(n), res(n);
  for (int32_t i = 0; i < n; ++i) sb[i] = s->rowScales[i] * b[i];
  EXPECT_LT(modlinsol_spresidual(n, state(s), res.data(), x.data(), sb.data()), 1e-14);
}

TEST(StaticKind, FillBeyondItsStorageFailsWithLogLine) {
  StaticRun r;
  // A dense last row and column with the hub of least degree... a random
  // pattern whose fill outgrows (5 nnz + n) / 2 edges.
  const int32_t n = 300;
  auto t = randomSparse(n, 4, 8.0, 21);
  Pattern p(n, t);
  LinSolver* s = r.make(n);
  EXPECT_EQ(s->m.analyse(s, &p.pat), 1);
  ASSERT_EQ(r.host.logLines.size(), 1u);
  EXPECT_EQ(r.host.logLines[0].rfind("ERROR: Problem Creating Minimum degree ordering -", 0), 0u);
}

TEST(StaticKind, PrintShowsStructuralZeros) {
  StaticRun r;
  Pattern p(2, {{0, 0, 2.0}, {0, 1, -1.0}, {1, 1, 4.0}});
  LinSolver* s = r.make(2);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  loadValues(s, p);
  s->m.load(s, &p.pat);
  EXPECT_EQ(s->m.print(s), 0);
  ASSERT_EQ(r.host.printed.size(), 3u);
  EXPECT_EQ(r.host.printed[0], " 1.00e+00 -5.00e-01 ");
  EXPECT_EQ(r.host.printed[1], "0.0        1.00e+00 ");
  EXPECT_EQ(r.host.printed[2], "");
}

// The flag set after analysis: factor refuses with an internal error rather
// than solving the untransposed system.
TEST(StaticKind, TransposeSetAfterAnalyseIsRefused) {
  StaticRun r;
  Pattern p(2, {{0, 0, 2.0}, {0, 1, 1.0}, {1, 1, 4.0}});
  LinSolver* s = r.make(2);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  s->transpose = 1;
  loadValues(s, p);
  s->m.load(s, &p.pat);
  EXPECT_NE(s->m.factor(s), kFactorOk);
  EXPECT_EQ(r.host.internalErrors.size(), 1u);
  EXPECT_TRUE(ismissing(s->m.logdet(s)));
}

// The structure building again on an analysed state, for the same nonzeros
// listed in reverse: each lands in the slot it had.
TEST(StaticKind, StructureRebuiltForReorderedNonzeros) {
  StaticRun r;
  const int32_t n = 20;
  auto t = randomBanded(n, 2, 2, 5.0, 8);
  Pattern p(n, t);
  std::vector<Triplet> rev(t.rbegin(), t.rend());
  Pattern q(n, rev);
  LinSolver* s = r.make(n);
  ASSERT_EQ(s->m.analyse(s, &p.pat), 0);
  const std::vector<int32_t> before(state(s)->nzSlot, state(s)->nzSlot + p.nnz());
  const int32_t total = state(s)->total;
  ASSERT_EQ(modlinsol_spstructure(&q.pat, n, s), 0);
  EXPECT_EQ(state(s)->total, total);
  for (int32_t k = 0; k < p.nnz(); ++k) EXPECT_EQ(state(s)->nzSlot[p.nnz() - 1 - k], before[k]);
  EXPECT_EQ(modlinsol_spstructure(&q.pat, n + 1, s), 1);
}
