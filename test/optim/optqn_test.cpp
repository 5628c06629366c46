// Quasi-Newton update and restart, and the activation of inequalities.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test/optim/optfixture.h"

namespace {

// Linear least squares with X'X = [[3, 3], [3, 5]]: the gradient is linear,
// so differences of it give the matrix up to rounding.
void linear(LsqProblem& lp) {
  lp.n = 2;
  lp.nobsAll = 3;
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    const double X[3][2] = {{1, 0}, {1, 1}, {1, 2}};
    const double y[3] = {1, 2, 2};
    for (int t = 0; t < 3; ++t) {
      r[t] = X[t][0] * b[0] + X[t][1] * b[1] - y[t];
      J[t * 2] = X[t][0];
      J[t * 2 + 1] = X[t][1];
    }
    return true;
  };
}

TEST(QuasiNewton, FirstCallRestartsFromFiniteDifferences) {
  FakeHost host;
  LsqProblem lp;
  linear(lp);
  lp.build({0.0, 1000.0});
  OptState& o = lp.o;
  o.quasiNewton = 1;
  std::vector<double> moved;
  static std::vector<double>* movedp;
  movedp = &moved;
  static const double start[2] = {0.0, 1000.0};
  o.gradFn = [](OptState* s) {
    for (int j = 0; j < 2; ++j)
      if (s->parms[j] != start[j]) movedp->push_back(s->parms[j] - start[j]);
    return LsqProblem::gradFn(s);
  };
  LsqProblem::gradFn(&o);
  o.iter = 0;
  ASSERT_EQ(modoptim_qnupdate(&o), 0);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[0], 1.110223024625157e-12);           // a parameter at 0
  EXPECT_NEAR(moved[1], 1000 * 1.110223024625157e-12, 2e-13);  // one at 1000 (rounded sum)
  // the gradient row and the memory describe the current point
  EXPECT_EQ(o.xpx[packed_index(2, 0)], o.grad[0]);
  EXPECT_EQ(o.qnState->prevParms[1], 1000.0);
  EXPECT_EQ(o.parms[1], 1000.0);
}

TEST(QuasiNewton, RestartMatrixIsTheMeanOfOneSidedDifferences) {
  FakeHost host;
  LsqProblem lp;
  linear(lp);
  lp.build({0.0, 0.5});
  OptState& o = lp.o;
  o.quasiNewton = 1;
  LsqProblem::gradFn(&o);
  o.iter = 0;
  ASSERT_EQ(modoptim_qnupdate(&o), 0);
  // steps of about 1e-12 leave differences good to a few digits
  EXPECT_NEAR(o.xpx[packed_index(0, 0)], 3, 1e-3);
  EXPECT_NEAR(o.xpx[packed_index(1, 1)], 5, 1e-3);
  EXPECT_NEAR(o.xpx[packed_index(1, 0)], 3, 1e-3);
}

TEST(QuasiNewton, BfgsUpdateReproducesTheSecant) {
  // After an update from s and y = H_true s the new matrix maps s to y.
  FakeHost host;
  LsqProblem lp;
  linear(lp);
  lp.build({0.0, 0.0});
  OptState& o = lp.o;
  o.quasiNewton = 1;
  LsqProblem::gradFn(&o);
  o.iter = 0;
  ASSERT_EQ(modoptim_qnupdate(&o), 0);
  // perturb the matrix, then update from a move
  o.xpx[packed_index(0, 0)] = 4;
  o.xpx[packed_index(1, 0)] = 1;
  o.xpx[packed_index(1, 1)] = 6;
  o.iter = 1;
  o.rankXpx = 2;
  o.simpleUpdate = 1;
  std::memset(o.step->select, '1', 3);
  o.parms[0] = 0.3;
  o.parms[1] = -0.2;
  LsqProblem::gradFn(&o);
  ASSERT_EQ(modoptim_qnupdate(&o), 0);
  const double s[2] = {0.3, -0.2};
  const double y[2] = {3 * 0.3 + 3 * -0.2, 3 * 0.3 + 5 * -0.2};
  for (int i = 0; i < 2; ++i) {
    const double hs = o.xpx[packed_index(i, 0)] * s[0] + o.xpx[packed_index(i, 1)] * s[1];
    EXPECT_NEAR(hs, y[i], 1e-12) << i;
  }
}

TEST(QuasiNewton, NegativeCurvatureRestarts) {
  FakeHost host;
  LsqProblem lp;
  linear(lp);
  lp.build({0.0, 0.0});
  OptState& o = lp.o;
  o.quasiNewton = 1;
  LsqProblem::gradFn(&o);
  o.iter = 0;
  ASSERT_EQ(modoptim_qnupdate(&o), 0);
  o.iter = 1;
  o.rankXpx = 2;
  o.simpleUpdate = 1;
  o.parms[0] = 0.5;
  // a gradient that fell along the move: y's < 0
  int calls = 0;
  static int* callsp;
  callsp = &calls;
  o.gradFn = [](OptState* s) {
    ++*callsp;
    LsqProblem::gradFn(s);
    if (*callsp == 1) s->grad[0] = s->qnState->prevGrad[0] - 1.0;
    return 0;
  };
  o.gradFn(&o);
  ASSERT_EQ(modoptim_qnupdate(&o), 0);
  EXPECT_GT(calls, 1);  // the restart evaluated gradients again
  EXPECT_NEAR(o.xpx[packed_index(0, 0)], 3, 1e-3);
}

// The linear fit from b = (3, 0) with the bound b0 >= 2, evaluated once.
void startBoundedAtTwo(LsqProblem& lp, char method) {
  linear(lp);
  LsqProblem::Constr c;
  c.ineq = true;
  c.cols = {0};
  c.value = [](const double* b) { return b[0] - 2; };
  c.grad = [](const double*, double* g) { g[0] = 1; };
  lp.addConstraint(c);
  lp.build({3.0, 0.0}, method);
  OptState& o = lp.o;
  ASSERT_EQ(modoptim_evalstart(&o), 1);
  o.needHessian = 1;
  ASSERT_EQ(modoptim_evalobj(&o), 0);
  o.lineSearch.limit = 20;
}

TEST(Activation, MarquardtBelowUnitLambdaDoesNotActivate) {
  FakeHost host;
  LsqProblem lp;
  ASSERT_NO_FATAL_FAILURE(startBoundedAtTwo(lp, 'M'));
  OptState& o = lp.o;
  o.step->stepFailed = 1;
  o.step->lambda = 0.5;
  modoptim_activate(0, &o);
  EXPECT_EQ(o.step->nActive, 0);
  o.step->lambda = 1.0;
  o.prevObjective = 1e9;  // the activation does not make things worse
  o.prevNobs = o.nobs;
  modoptim_activate(0, &o);
  EXPECT_EQ(o.step->nActive, 1);
  EXPECT_EQ(o.ineqList[0]->status, '1');
  EXPECT_NEAR(o.parms[0], 2.0, 1e-10);  // moved onto the bound
}

TEST(Activation, LinearConstraintThatWorsensIsTakenOutAgain) {
  FakeHost host;
  LsqProblem lp;
  ASSERT_NO_FATAL_FAILURE(startBoundedAtTwo(lp, 'G'));
  OptState& o = lp.o;
  o.lineSearch.step = 1e-4;
  o.step->stepFailed = 1;
  o.prevObjective = 0;  // any point is worse
  o.prevNobs = o.nobs;
  modoptim_activate(0, &o);
  EXPECT_EQ(o.step->nActive, 0);
  EXPECT_EQ(o.ineqList[0]->status, '0');
  EXPECT_EQ(o.parms[0], 3.0);  // restored
  EXPECT_EQ(o.step->offBound, 0);
}

}  // namespace
