// SOLVE's error groups on a hand-made solve state: which statements give
// groups and which records their members keep, the variance scales, and
// the error step of an evaluation (the base solution's means, the drawn
// uniforms through the quantiles, an equation without a draw slot).
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/program.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/montecarlo/errdist.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/solve/errgroups.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/support/errstmt_records.h"
#include "test/estimate/hosted/fit_run.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"

namespace {

struct Groups : FitRunRecords, errtest::StatementRecords {
  FakeHost host;
  standin::Work work{host, "tvx-errgroups-"};
  progtest::Model m;
  SolveOptions sopts{};
  std::vector<SymbolRecord*> vars, eqs;
  std::vector<double> resid, hval;
  std::vector<double*> eqValue, variance;
  std::vector<int32_t> eqToDraw;
  std::vector<double> errors, scratch;

  SymbolRecord* sym(const std::string& name, double v) { return cell(name, v); }
  // Bound equations of A, B and C (D is a variable of the model whose
  // equation is not bound).
  Groups() {
    EXPECT_EQ(m.compile("a = 1;"), 0);
    wire(host, m);
    ps.mode = RunMode::Solve;
    run.sopts = &sopts;
    sopts.random = 3;
    for (const char* v : {"A", "B", "C"}) {
      vars.push_back(sym(v, 0));
      eqs.push_back(sym(std::string("EQ.") + v, 0));
    }
    resid.assign(3, 0.0);
    hval.assign(3, 1.0);
    for (int j = 0; j < 3; ++j) {
      eqValue.push_back(&resid[(size_t)j]);
      variance.push_back(&hval[(size_t)j]);
    }
    solve.equationVars = SymbolList{3, vars.data(), nullptr};
    solve.equations = SymbolList{3, eqs.data(), nullptr};
    solve.n = solve.m = 3;
    solve.eqValue = eqValue.data();
    solve.varianceValue = variance.data();
    scratch.assign(3, kMissing);
    solve.eqScratch = scratch.data();
  }
  void statement(int code, const std::vector<SymbolRecord*>& terms, const std::vector<SymbolRecord*>& parms) {
    ErrorModelRecord* r = record(code, terms, parms);
    r->next = ps.errorModels;
    ps.errorModels = r;
  }
  const ErrModelEntry* groupOf(const std::string& member) const {
    for (int32_t g = 0; g < solve.groupCount; ++g)
      for (int32_t i = 0; i < solve.groups[g].memberCount; ++i) {
        const CountedName& n = solve.groups[g].members[i];
        if (std::string(n.text, (size_t)n.length) == member) return &solve.groups[g];
      }
    return nullptr;
  }
};

TEST(ErrorGroups, GroupsMembersAndTheirRecords) {
  Groups t;
  SymbolRecord* d = t.sym("D", 0);
  SymbolRecord* hd = t.sym("H.D", 9);
  SymbolRecord* ha = t.sym("H.A", 4);
  SymbolRecord* lo = t.sym("LO", 0);
  SymbolRecord* hi = t.sym("HI", 2);
  t.statement(20, {t.vars[1]}, {lo, hi});        // B ~ uniform(LO, HI)
  t.statement(kDistNormal, {d, t.vars[0]}, {hd, ha});  // D and A ~ normal: only A is bound
  t.statement(kDistNormal, {d}, {hd});            // only D: no group
  solveerr_groups(&t.run);
  ASSERT_EQ(t.ps.stop, 0);
  ASSERT_EQ(t.solve.groupCount, 3);
  const ErrModelEntry* a = t.groupOf("A");
  const ErrModelEntry* b = t.groupOf("B");
  const ErrModelEntry* c = t.groupOf("C");
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
  // A's statement over (D, A): the record kept is A's, with A's scale.
  EXPECT_EQ(a->memberCount, 1);
  EXPECT_EQ(a->termCount, 2);
  EXPECT_EQ(a->eqIndex[0], -1);
  EXPECT_EQ(a->eqIndex[1], 0);
  ASSERT_NE(a->dists, nullptr);
  EXPECT_EQ(a->dists->scale, ha);
  EXPECT_EQ(a->dists->next, nullptr);
  EXPECT_EQ(b->dists->code, 20);
  EXPECT_EQ(b->memberEq[0], 1);
  // C, named by no statement: a normal group without a scale.
  ASSERT_NE(c->dists, nullptr);
  EXPECT_EQ(c->dists->code, kErrDistNoScale);
  EXPECT_EQ(c->memberEq[0], 2);
  // No SDATA=: every scale is 1.
  for (const ErrModelEntry* g : {a, b, c}) EXPECT_EQ(g->scales[0], 1.0);

  // Variance scales: A's parameter, 1 for the uniform, C's own H. stays.
  double hc = 7;
  t.variance[2] = &hc;
  solveerr_variances(&t.run);
  EXPECT_EQ(t.variance[0], ha->value);
  EXPECT_EQ(*t.variance[1], 1.0);
  EXPECT_EQ(t.variance[2], &hc);

  // The base solution: B's residual moves by the uniform's mean, the
  // normal ones do not move.
  t.solve.replicate = 0;
  solveerr_terms(&t.run, 1);
  solveerr_terms(&t.run, 0);
  EXPECT_EQ(t.resid[0], 0);
  // The mean (0 + 2) / 2 at each of the two evaluations (the program
  // recomputes the residual in between in a real solve).
  EXPECT_EQ(t.resid[1], 2.0);
  EXPECT_EQ(t.resid[2], 0);

  // A replicate: A and C drew (slots 0 and 1), B has no slot.
  t.solve.replicate = 1;
  McDraws& dr = t.solve.draws;
  t.eqToDraw = {0, -1, 1};
  t.errors = {0.3, 0.8};
  dr.neq = 3;
  dr.m = 2;
  dr.eqToDraw = t.eqToDraw.data();
  dr.errors = t.errors.data();
  dr.drawn = 1;
  solveerr_terms(&t.run, 0);  // not the first evaluation: nothing changes
  EXPECT_EQ(t.errors[0], 0.3);
  solveerr_terms(&t.run, 1);
  EXPECT_DOUBLE_EQ(t.errors[0], probit(0.3));
  EXPECT_DOUBLE_EQ(t.errors[1], probit(0.8));
  EXPECT_DOUBLE_EQ(t.scratch[1], 1.0);  // the uniform's median
  EXPECT_TRUE(ismissing(t.scratch[0]));
}

TEST(ErrorGroups, WithoutSdataTheDrawsGetATermPerEquation) {
  Groups t;
  SymbolRecord* lo = t.sym("LO", 0);
  SymbolRecord* hi = t.sym("HI", 2);
  t.statement(20, {t.vars[1]}, {lo, hi});
  McDraws& dr = t.solve.draws;
  std::vector<int32_t> index(3, -7), map(3, -7);
  dr.neq = 3;
  dr.eqIndex = index.data();
  dr.eqToDraw = map.data();
  solveerr_groups(&t.run);
  ASSERT_EQ(t.ps.stop, 0);
  EXPECT_EQ(dr.uniforms, 1);
  EXPECT_EQ(dr.m, 3);
  for (int e = 0; e < 3; ++e) {
    EXPECT_EQ(index[(size_t)e], e);
    EXPECT_EQ(map[(size_t)e], e);
  }
  EXPECT_EQ(dr.factor, nullptr);
}

TEST(ErrorGroups, DrawnUniformsAtTheirEndsGiveFiniteErrors) {
  Groups t;
  SymbolRecord* lo = t.sym("LO", -1);
  SymbolRecord* hi = t.sym("HI", 3);
  t.statement(20, {t.vars[1]}, {lo, hi});
  solveerr_groups(&t.run);
  ASSERT_EQ(t.ps.stop, 0);
  const ErrDist* uniform = t.groupOf("B")->dists;
  const struct {
    const ErrDist* d;
    double u, scale, want;
  } cases[] = {
      {nullptr, 0.0, 2.0, 2 * probit(1.110223024625157e-14)},
      {nullptr, 1.0, 1.0, probit(0.9999999999999889)},
      {nullptr, 0.975, 3.0, 3 * probit(0.975)},
      {uniform, 0.0, 5.0, -1 + 4 * 1.110223024625157e-14},
      {uniform, 1.0, 5.0, -1 + 4 * 0.9999999999999889},
      {uniform, 0.25, 5.0, 0.0},  // not scaled: the quantile is the error
  };
  for (const auto& c : cases) {
    const double e = solveerr_error(c.d, c.u, c.scale);
    EXPECT_TRUE(std::isfinite(e)) << c.u;
    EXPECT_NEAR(e, c.want, 1e-12 * (1 + std::fabs(c.want))) << c.u;
  }
}

}  // namespace
