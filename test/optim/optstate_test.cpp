// Set-up of the optimiser's records, the cross-products report, the
// convergence measures, the restricted inverse and the iteration history.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/optim/offered.h"
#include "tarvelix/optim/sweep.h"
#include "test/optim/optfixture.h"

namespace {

TEST(OptSetup, DefaultsAndSizesWithoutConstraints) {
  FakeHost host;
  OptState o{};
  o.pool = host.newPool();
  o.nParm = 3;
  ASSERT_EQ(modoptim_allocconstr(0, 0, &o), 0);
  ASSERT_EQ(modoptim_setup(&o), 0);
  EXPECT_EQ(o.constrTol, 1e-10);
  EXPECT_EQ(o.maxIter, 100);
  EXPECT_EQ(o.maxSubIter, 20);
  EXPECT_EQ(o.stepParm, 0.1);
  EXPECT_EQ(o.printWidth, 7);
  EXPECT_EQ(o.printDecimals, 99);
  EXPECT_EQ(std::string(o.estType, 8), "        ");
  EXPECT_EQ(o.xpxBytes, 4 * 5 / 2 * 8);
  EXPECT_EQ(o.workPackedSize, 4 * 5 / 2 * 8);  // k = n + 1
  EXPECT_EQ(o.work2Size, 2 * 4 * 8);
  EXPECT_EQ(o.parmIndex, nullptr);
  EXPECT_EQ(o.step->constrState, nullptr);
  EXPECT_EQ(o.lineSearch.step, 1.0);
  EXPECT_EQ(o.lineSearch.ctx, &o);
  EXPECT_EQ(o.lineSearch.grad, o.grad);
  EXPECT_EQ(o.step->pivotState, o.sweepWork->row_state);
}

TEST(OptSetup, WorkBlocksKeptWhenLargeEnough) {
  FakeHost host;
  OptState o{};
  o.pool = host.newPool();
  o.nParm = 5;
  ASSERT_EQ(modoptim_allocconstr(0, 0, &o), 0);
  ASSERT_EQ(modoptim_setup(&o), 0);
  double* big = o.workPacked;
  o.nParm = 2;
  ASSERT_EQ(modoptim_setup(&o), 0);
  EXPECT_EQ(o.workPacked, big);
  EXPECT_EQ(o.workPackedSize, 3 * 4 / 2 * 8);
  o.nParm = 4;  // larger than the recorded size: a new block
  ASSERT_EQ(modoptim_setup(&o), 0);
  EXPECT_NE(o.workPacked, big);
}

TEST(OptSetup, OrderLimitAndAllocationFailure) {
  FakeHost host;
  // sizes are computed in 64 bits; order 23169 and above is refused
  EXPECT_EQ(modoptim_packedbytes(23168), (int64_t)23168 * 23169 / 2 * 8);
  EXPECT_EQ(modoptim_packedbytes(23169), -1);
  OptState o{};
  o.pool = host.newPool();
  o.nParm = 23167;
  ASSERT_EQ(modoptim_allocconstr(1, 0, &o), 0);
  EXPECT_EQ(modoptim_setup(&o), 1);  // n + m + 1 = 23169
  EXPECT_EQ(host.numbers(235), std::vector<int>{125});
  EXPECT_EQ(o.xpx, nullptr);
  OptState p{};
  p.pool = host.newPool();
  p.nParm = 4;
  ASSERT_EQ(modoptim_allocconstr(1, 1, &p), 0);
  host.failAllocationsAfter(3);
  EXPECT_EQ(modoptim_setup(&p), 1);
}

TEST(OptSetup, ConstraintListsAndPattern) {
  FakeHost host;
  OptState o{};
  o.pool = host.newPool();
  o.nParm = 4;
  ASSERT_EQ(modoptim_allocconstr(1, 1, &o), 0);
  double v = 0, c0 = 0, c1 = 0;
  double* coefs[2] = {&c0, &c1};
  const int32_t cols[2] = {1, 3};
  double h[3] = {};
  double* pats[3] = {&h[0], &h[1], &h[2]};
  const int32_t pr[3] = {0, 3, 1}, pc[3] = {2, 2, 2};  // all in column 2
  EXPECT_EQ(modoptim_addconstr(cols, coefs, 2, &v, 0, pr, pc, pats, 3, "eq", nullptr, &o), 0);
  EXPECT_EQ(modoptim_addconstr(cols, coefs, 2, &v, 1, nullptr, nullptr, nullptr, 0, "in", nullptr, &o), 0);
  EXPECT_EQ(modoptim_addconstr(cols, coefs, 2, &v, 1, nullptr, nullptr, nullptr, 0, "in2", nullptr, &o), 1);
  EXPECT_EQ(modoptim_addconstr(cols, coefs, 2, &v, 0, nullptr, nullptr, nullptr, 0, "eq2", nullptr, &o), 0);
  EXPECT_EQ(modoptim_addconstr(cols, coefs, 2, &v, 0, nullptr, nullptr, nullptr, 0, "eq3", nullptr, &o), 1);
  EXPECT_EQ(o.step->nEq, 2);
  EXPECT_EQ(o.step->nIneq, 1);
  EXPECT_EQ(o.step->nPattern, 1);
  const ConstrPattern* p = o.workList[0]->pattern;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::vector<int32_t>(p->colStart, p->colStart + 5), (std::vector<int32_t>{0, 0, 0, 3, 3}));
  EXPECT_EQ(std::vector<int32_t>(p->rowIndex, p->rowIndex + 3), (std::vector<int32_t>{1, 3, 0}));
  EXPECT_EQ(p->entries[0], &h[2]);
  EXPECT_EQ(o.workList[0]->coef[1], &c1);
  EXPECT_EQ(o.workList[0]->cols[1], 3);
  ASSERT_EQ(modoptim_setup(&o), 0);
  EXPECT_EQ(o.xpxBytes, (int64_t)(4 + 2 + 1) * (4 + 2 + 2) / 2 * 8);
  EXPECT_EQ(std::vector<int32_t>(o.parmIndex, o.parmIndex + 4), (std::vector<int32_t>{0, 1, 2, 3}));
}

// A state holding a 2-parameter least-squares problem H = X'X, g = X'e.
struct Small {
  LsqProblem lp;
  explicit Small(double scale = 1.0) {
    lp.n = 2;
    lp.nobsAll = 3;
    lp.model = [scale](const double* b, std::vector<double>& r, std::vector<double>& J) {
      const double X[3][2] = {{1, 0}, {1, 1}, {1, 2}};
      const double y[3] = {1, 2, 2};
      for (int t = 0; t < 3; ++t) {
        r[t] = (X[t][0] * b[0] + X[t][1] * b[1] - y[t]) * scale;
        J[t * 2] = X[t][0] * scale;
        J[t * 2 + 1] = X[t][1] * scale;
      }
      return true;
    };
    lp.build({0.0, 0.0});
    LsqProblem::hessFn(&lp.o);
    LsqProblem::gradFn(&lp.o);
    lp.o.ssq = lp.o.grad[2];
    lp.o.objective = lp.o.ssq;
    std::memcpy(lp.o.step->xpxCopy, lp.o.xpx, (size_t)lp.o.xpxBytes);
    std::memset(lp.o.step->select, '1', 3);
  }
};

TEST(OptReport, SweepGivesGaussStepAndR) {
  FakeHost host;
  Small s;
  OptState& o = s.lp.o;
  ASSERT_EQ(modoptim_xpxrpt(&o, 0), 1);
  EXPECT_EQ(o.rankXpx, 2);
  EXPECT_EQ(o.step->singular, 0);
  // least squares: b = (7/6, 1/2); the step from 0 is -b
  EXPECT_NEAR(o.step->delta[0], -7.0 / 6, 1e-12);
  EXPECT_NEAR(o.step->delta[1], -0.5, 1e-12);
  // R^2 = share of e'e in the span of X: (9 - 1/6) / 9
  EXPECT_NEAR(o.convR, std::sqrt((9 - 1.0 / 6) / 9), 1e-12);
  EXPECT_EQ(o.ppcIndex, 0);
  EXPECT_NEAR(o.ppc, (7.0 / 6) / 1e-6, 1e-3);
  EXPECT_TRUE(host.sent.empty());
}

TEST(OptReport, SingularMatrixListsRowsAndZeroesTheirStep) {
  FakeHost host;
  LsqProblem lp;
  lp.n = 3;
  lp.nobsAll = 3;
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    for (int t = 0; t < 3; ++t) {
      J[t * 3] = 1;
      J[t * 3 + 1] = t;
      J[t * 3 + 2] = 2 * t;  // a copy of column 1
      r[t] = b[0] + t * b[1] + 2 * t * b[2] - (t == 1 ? 2 : 1);
    }
    return true;
  };
  lp.build({0, 0, 0});
  OptState& o = lp.o;
  o.outParent = host.newOutputObject();
  o.printLevel = 2;
  LsqProblem::hessFn(&o);
  LsqProblem::gradFn(&o);
  o.ssq = o.grad[3];
  std::memset(o.step->select, '1', 4);
  ASSERT_EQ(modoptim_xpxrpt(&o, 0), 1);
  EXPECT_EQ(o.rankXpx, 2);
  EXPECT_EQ(o.step->singular, 1);
  EXPECT_EQ(o.step->delta[2], 0.0);
  ASSERT_FALSE(host.printed.empty());
  EXPECT_EQ(host.printed[0], "msg 235-202   2 3 1");
  bool group = false;
  for (const auto& m : host.sent)
    if (m.id == 446 && !m.texts.empty() && m.texts[0] == "SingularRows") group = true;
  EXPECT_TRUE(group);
  // no matrix or vector prints with the print flag off
  for (const auto& m : host.sent) EXPECT_NE(m.id, 388u);
}

TEST(OptReport, MatrixAndStepPrintsWhenAsked) {
  FakeHost host;
  Small s;
  OptState& o = s.lp.o;
  o.outParent = host.newOutputObject();
  o.printLevel = 2;
  o.printXpx = 1;
  o.printInvXpx = 1;
  ASSERT_EQ(modoptim_xpxrpt(&o, 1), 1);
  std::vector<std::string> names;
  for (const auto& m : host.sent)
    if (m.id == 388)
      for (size_t i = 0; i < m.attrs.size(); ++i)
        if (m.attrs[i].code == 138) names.push_back(m.texts[i]);
  EXPECT_EQ(names, (std::vector<std::string>{"XPXMat", "InvXPXMat", "ParmChange"}));
}

TEST(OptConvergence, MeasuresEdgeCases) {
  FakeHost host;
  Small s;
  OptState& o = s.lp.o;
  o.printDetail = 1;
  // a zero step: ppc 0 at index 0, R 0, Phi missing, theta unchanged
  o.theta = 12;
  o.step->delta[0] = o.step->delta[1] = 0;
  o.ppc = 0.5;
  o.ppcIndex = 1;
  EXPECT_EQ(modoptim_convmeasure(&o), 1);
  EXPECT_EQ(o.ppc, 0);
  EXPECT_EQ(o.ppcIndex, 0);
  EXPECT_EQ(o.rpc, 0.5);
  EXPECT_EQ(o.rpcIndex, 1);
  EXPECT_EQ(o.convR, 0);
  EXPECT_TRUE(ismissing(o.phi));
  EXPECT_EQ(o.theta, 12);
  // a step along the gradient: theta 0; ties keep the lower index
  o.step->delta[0] = o.xpx[packed_index(2, 0)] = o.step->xpxCopy[packed_index(2, 0)] = 2;
  o.step->delta[1] = o.xpx[packed_index(2, 1)] = o.step->xpxCopy[packed_index(2, 1)] = 2;
  o.grad[0] = o.grad[1] = 2;
  o.parms[0] = o.parms[1] = 1;
  EXPECT_EQ(modoptim_convmeasure(&o), 1);
  EXPECT_EQ(o.ppcIndex, 0);
  // a cosine of exactly 1 (norms 5 and 5): theta 0
  o.step->delta[0] = o.step->xpxCopy[packed_index(2, 0)] = 3;
  o.step->delta[1] = o.step->xpxCopy[packed_index(2, 1)] = 4;
  EXPECT_EQ(modoptim_convmeasure(&o), 1);
  EXPECT_EQ(o.theta, 0);
  o.step->xpxCopy[packed_index(2, 0)] = o.step->xpxCopy[packed_index(2, 1)] = 2;
  // orthogonal: 90 degrees; d'g < 0 with f > 0 gives R = 1
  o.step->delta[1] = -2;
  o.step->delta[0] = 2;
  EXPECT_EQ(modoptim_convmeasure(&o), 1);
  EXPECT_NEAR(o.theta, 90, 1e-12);
  o.step->delta[0] = -2;
  EXPECT_EQ(modoptim_convmeasure(&o), 1);
  EXPECT_EQ(o.convR, 1);
  // f at zero: R keeps its value
  o.ssq = 0;
  o.convR = 0.25;
  EXPECT_EQ(modoptim_convmeasure(&o), 1);
  EXPECT_EQ(o.convR, 0.25);
  // relative change of a parameter at 0
  o.ssq = 1;
  o.parms[0] = 0;
  o.step->delta[0] = 1e-9;
  o.step->delta[1] = 0;
  EXPECT_EQ(modoptim_convmeasure(&o), 1);
  EXPECT_NEAR(o.ppc, 1e-3, 1e-15);
  // a trial step leaves R and ppc alone
  o.step->trialStep = 1;
  o.step->delta[0] = 5;
  EXPECT_EQ(modoptim_convmeasure(&o), 1);
  EXPECT_NEAR(o.ppc, 1e-3, 1e-15);
  o.step->trialStep = 0;
  // a change beyond the bound is unusable; the check is made for an index
  // above 0 (index 0 also means that no change was found)
  o.step->delta[0] = 0;
  o.step->delta[1] = 1e160;
  EXPECT_EQ(modoptim_convmeasure(&o), 0);
  EXPECT_EQ(o.ppcIndex, 1);
  o.step->delta[0] = 1e160;
  o.step->delta[1] = 0;
  EXPECT_EQ(modoptim_convmeasure(&o), 1);
  EXPECT_EQ(o.ppcIndex, 0);
}

TEST(OptRestricted, LinearRestrictionInverseAndProjection) {
  // b0 + b1 = 1 on the small problem: the restricted inverse of X'X is
  // Z (Z' X'X Z)^-1 Z' with Z = (1, -1)/sqrt 2.
  FakeHost host;
  Small s;
  LsqProblem lp;
  lp.n = 2;
  lp.nobsAll = 3;
  lp.model = s.lp.model;
  LsqProblem::Constr c;
  c.cols = {0, 1};
  c.value = [](const double* b) { return b[0] + b[1] - 1; };
  c.grad = [](const double*, double* g) { g[0] = g[1] = 1; };
  lp.addConstraint(c);
  lp.build({0.5, 0.5});
  OptState& o = lp.o;
  o.singularTol = 1e-10;
  LsqProblem::hessFn(&o);
  std::memcpy(o.step->xpxCopy, o.xpx, (size_t)o.xpxBytes);
  ASSERT_EQ(modoptim_evalconstr(&o), 0);
  ASSERT_EQ(modoptim_workset(&o), 0);
  o.ssq = 1;
  LsqProblem::gradFn(&o);
  ASSERT_EQ(modoptim_reducehess(&o), 1);
  std::memcpy(o.xpx, o.step->xpxCopy, (size_t)o.xpxBytes);
  EXPECT_EQ(modoptim_linrestr(&o), 0);
  // X'X = [3 3; 3 5]; z'Hz with z = (1,-1)/sqrt2: (3 - 6 + 5)/2 = 1
  const double want[2][2] = {{0.5, -0.5}, {-0.5, 0.5}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(o.xpx[packed_index(i, j)], want[i][j], 1e-12) << i << j;
  double x[2] = {3, 1};
  modoptim_projactive(&o, x, 2);
  EXPECT_NEAR(x[0], 1, 1e-14);
  EXPECT_NEAR(x[1], -1, 1e-14);
}

TEST(OptHistory, TableColumnsAndRows) {
  FakeHost host;
  LsqProblem lp;
  Small s;
  lp.n = 2;
  lp.nobsAll = 3;
  lp.model = s.lp.model;
  lp.build({0, 0});
  OptState& o = lp.o;
  o.outParent = host.newOutputObject();
  o.printLevel = 1;
  o.historyFn = modoptim_iterinforow;
  host.sent.clear();
  modoptim_iterinfodef(&o, nullptr);
  ASSERT_NE(o.iterTable, nullptr);
  std::vector<std::string> cols;
  for (const auto& m : host.sent)
    if (m.id == 338 && m.object == o.iterTable)
      for (size_t i = 0; i < m.attrs.size(); ++i)
        if (m.attrs[i].code == 138) cols.push_back(m.texts[i]);
  EXPECT_EQ(cols, (std::vector<std::string>{"Esttype", "Iteration", "Nobs", "R", "Objective", "Nsubit", "b1", "b2"}));
  host.sent.clear();
  o.converge = 1e-9;
  ASSERT_EQ(modoptim_iterate(&o), 0);
  int rows = 0;
  for (const auto& m : host.sent)
    if (m.id == 329 && m.object == o.iterTable) ++rows;
  EXPECT_EQ(rows, o.iter + 1);  // iteration 0 and one per step
}

TEST(OptHistory, DetailColumnsAndEsterrGroup) {
  FakeHost host;
  Small s;
  OptState& o = s.lp.o;
  o.outParent = host.newOutputObject();
  o.printDetail = 1;
  o.method = OptMethod::Marquardt;
  host.sent.clear();
  // no table defined: the row creates one under "esterr" and closes it
  o.ppcIndex = -1;
  EXPECT_EQ(modoptim_iterinforow(&o), 0);
  std::vector<std::string> cols;
  bool esterr = false;
  for (const auto& m : host.sent) {
    for (size_t i = 0; i < m.attrs.size(); ++i) {
      if (m.id == 338 && m.attrs[i].code == 138) cols.push_back(m.texts[i]);
      if (m.id == 300 && m.attrs[i].code == 138 && m.texts[i] == "esterr") esterr = true;
    }
  }
  EXPECT_TRUE(esterr);
  EXPECT_EQ(cols, (std::vector<std::string>{"Esttype", "Iteration", "Nobs", "R", "Objective", "Subiteration",
                                            "lambda", "theta", "RankXPX", "Phi", "ppc", "rpc", "b1", "b2"}));
  EXPECT_EQ(o.iterTable, nullptr);
  EXPECT_EQ(o.iterGroup, nullptr);
  EXPECT_STREQ(o.ppcText, "");
}

TEST(OptHistory, NumericLabel) {
  FakeHost host;
  host.catalogue[{235, 282}] = "%1 iteration ";
  host.catalogue[{235, 283}] = "(start)";
  char rec[60];
  char name[8] = {'O', 'L', 'S', ' ', ' ', ' ', ' ', ' '};
  modoptim_numlabel(12.0, name, rec);
  EXPECT_NE(std::string(rec).find("12"), std::string::npos) << rec;
  modoptim_numlabel(kMissing, name, rec);
  EXPECT_NE(std::string(rec).find("(start)"), std::string::npos) << rec;
}

}  // namespace

// The step table: each kind's row is its own (the table is read by the
// kind's position), its letter leads back to it and is its word's first,
// and the kind a failed step turns to is a damped one or the kind itself.
TEST(OptMethods, EachRowIsItsKindsAndItsLetterLeadsBack) {
  for (const OptMethod kind : {OptMethod::Gauss, OptMethod::Marquardt}) {
    const OptMethodDef& d = modoptim_methoddef(kind);
    EXPECT_EQ(d.kind, kind) << d.word;
    EXPECT_EQ(modoptim_methodof(d.letter), kind) << d.word;
    EXPECT_EQ(d.word[0], d.letter) << d.word;
    EXPECT_TRUE(d.afterFailedStep == kind || modoptim_methoddef(d.afterFailedStep).damped) << d.word;
  }
  EXPECT_FALSE(modoptim_methoddef(OptMethod::Gauss).damped);
  EXPECT_TRUE(modoptim_methoddef(OptMethod::Marquardt).damped);
  EXPECT_EQ(modoptim_methoddef(OptMethod::Gauss).afterFailedStep, OptMethod::Marquardt);
}
