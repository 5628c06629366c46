// Constraints through the optimiser: bounds that join and leave the working
// set, an equality constraint with curvature, the start evaluation, the
// working-set factorisation and its multiplier estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/montecarlo/rannor.h"
#include "tarvelix/optim/offered.h"
#include "tarvelix/optim/optinternal.h"
#include "test/optim/optfixture.h"

namespace {

// The curved-valley test function in least-squares form: r1 = 10 (x1 - x0^2), r2 = 1 - x0.
void curvedValley(LsqProblem& lp) {
  lp.n = 2;
  lp.nobsAll = 2;
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    r[0] = 10 * (b[1] - b[0] * b[0]);
    r[1] = 1 - b[0];
    J[0] = -20 * b[0];
    J[1] = 10;
    J[2] = -1;
    J[3] = 0;
    return true;
  };
}

// x_p >= lo as an inequality x_p - lo >= 0
LsqProblem::Constr lowerBound(int32_t p, double lo) {
  LsqProblem::Constr c;
  c.ineq = true;
  c.cols = {p};
  c.value = [p, lo](const double* b) { return b[p] - lo; };
  c.grad = [](const double*, double* g) { g[0] = 1; };
  return c;
}

// Nearest point to (2, 1) on the unit circle: residuals x - a.
void circleProblem(LsqProblem& lp, bool withPattern) {
  lp.n = 2;
  lp.nobsAll = 2;
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    r[0] = b[0] - 2;
    r[1] = b[1] - 1;
    J[0] = 1;
    J[3] = 1;
    return true;
  };
  LsqProblem::Constr c;
  c.cols = {0, 1};
  c.value = [](const double* b) { return b[0] * b[0] + b[1] * b[1] - 1; };
  c.grad = [](const double* b, double* g) {
    g[0] = 2 * b[0];
    g[1] = 2 * b[1];
  };
  if (withPattern) {
    c.patRows = {0, 1};
    c.patCols = {0, 1};
    c.second = [](const double*, double* h) { h[0] = h[1] = 2; };
  }
  lp.addConstraint(c);
}

TEST(OptBounds, BoundJoinsWorkingSetAndIsReleased) {
  // The first Gauss step from (-1.2, 1) runs to x1 = -3.84, through the
  // bound x1 >= -1; the bound must hold the iterates back for a while and
  // let go once the path turns towards the optimum (1, 1) inside.
  FakeHost host;
  LsqProblem lp;
  curvedValley(lp);
  lp.addConstraint(lowerBound(1, -1.0));
  int32_t maxActive = 0;
  lp.onObjective = [&](OptState* o) { maxActive = std::max(maxActive, o->step->nActive); };
  lp.build({-1.2, 1.0}, 'G');
  lp.o.converge = 1e-9;
  lp.o.lineSearch.limit = 0;
  lp.o.objFloor = 1e-20;  // a zero-residual problem: R cannot be formed at f = 0
  const int32_t rc = modoptim_iterate(&lp.o);
  EXPECT_EQ(rc, 0) << "status " << lp.o.status;
  EXPECT_EQ(maxActive, 1);
  EXPECT_EQ(lp.o.step->nActive, 0);
  EXPECT_EQ(lp.o.ineqList[0]->status, '0');
  EXPECT_NEAR(lp.o.parms[0], 1.0, 1e-7);
  EXPECT_NEAR(lp.o.parms[1], 1.0, 1e-7);
}

TEST(OptBounds, BindingBoundStaysActiveWithPositiveMultiplier) {
  // Optimum (1, 1) cut off by x0 <= 0.5, written as 0.5 - x0 >= 0.
  FakeHost host;
  LsqProblem lp;
  curvedValley(lp);
  LsqProblem::Constr c;
  c.ineq = true;
  c.cols = {0};
  c.value = [](const double* b) { return 0.5 - b[0]; };
  c.grad = [](const double*, double* g) { g[0] = -1; };
  lp.addConstraint(c);
  lp.build({-1.2, 1.0}, 'G');
  lp.o.converge = 1e-9;
  EXPECT_EQ(modoptim_iterate(&lp.o), 0) << "status " << lp.o.status;
  EXPECT_EQ(lp.o.step->nActive, 1);
  EXPECT_NEAR(lp.o.parms[0], 0.5, 1e-8);
  EXPECT_NEAR(lp.o.parms[1], 0.25, 1e-7);
  // g = J'r at the solution: g0 = -(1 - x0) = -0.5 = lambda * (-1)
  EXPECT_NEAR(lp.o.step->prevMultipliers[0], 0.5, 1e-6);
}

TEST(OptEquality, CircleConstraintAndFirstMultipliers) {
  // A curved constraint brings its second derivatives (the pattern), so
  // that the reduced matrix is the Hessian of the Lagrangian.
  for (bool withPattern : {true}) {
    FakeHost host;
    LsqProblem lp;
    circleProblem(lp, withPattern);
    lp.build({1.5, 0.3}, 'G');
    lp.o.converge = 1e-9;
    EXPECT_EQ(modoptim_iterate(&lp.o), 0) << "status " << lp.o.status << " pattern " << withPattern;
    const double s5 = std::sqrt(5.0);
    EXPECT_NEAR(lp.o.parms[0], 2 / s5, 1e-7) << withPattern;
    EXPECT_NEAR(lp.o.parms[1], 1 / s5, 1e-7) << withPattern;
    // first multipliers: least squares of a' lambda = g with a = 2x
    const double* x = lp.o.parms;
    const double g0 = x[0] - 2, g1 = x[1] - 1, a0 = 2 * x[0], a1 = 2 * x[1];
    const double ls = (a0 * g0 + a1 * g1) / (a0 * a0 + a1 * a1);
    EXPECT_NEAR(lp.o.step->prevMultipliers[0], ls, 1e-9);
    EXPECT_NEAR(ls, (1 - s5) / 2, 1e-6);
    EXPECT_EQ(lp.o.step->nFixed, 1);
  }
}

TEST(OptWorkset, FirstMultipliersAreLeastSquaresAwayFromTheSolution) {
  // Two constraints in three parameters at an arbitrary point: lambda
  // solves min |A' lambda - g|, checked against the normal equations.
  FakeHost host;
  LsqProblem lp;
  lp.n = 3;
  lp.nobsAll = 3;
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    for (int i = 0; i < 3; ++i) {
      r[i] = b[i] * b[i] - (i + 1);
      J[i * 3 + i] = 2 * b[i];
    }
    return true;
  };
  LsqProblem::Constr c1, c2;
  c1.cols = {0, 1, 2};
  c1.value = [](const double* b) { return b[0] + 2 * b[1] - b[2]; };
  c1.grad = [](const double*, double* g) {
    g[0] = 1;
    g[1] = 2;
    g[2] = -1;
  };
  c2.cols = {0, 2};
  c2.value = [](const double* b) { return b[0] * b[2] - 1; };
  c2.grad = [](const double* b, double* g) {
    g[0] = b[2];
    g[1] = b[0];
  };
  lp.addConstraint(c1);
  lp.addConstraint(c2);
  lp.build({0.7, -0.4, 1.9});
  OptState& o = lp.o;
  LsqProblem::gradFn(&o);
  ASSERT_EQ(modoptim_workset(&o), 0);
  EXPECT_EQ(o.step->nFixed, 2);
  const double A[2][3] = {{1, 2, -1}, {1.9, 0, 0.7}};
  double M[2][2] = {}, v[2] = {};
  for (int p = 0; p < 2; ++p) {
    for (int q = 0; q < 2; ++q)
      for (int i = 0; i < 3; ++i) M[p][q] += A[p][i] * A[q][i];
    for (int i = 0; i < 3; ++i) v[p] += A[p][i] * o.grad[i];
  }
  const double det = M[0][0] * M[1][1] - M[0][1] * M[1][0];
  const double l0 = (v[0] * M[1][1] - M[0][1] * v[1]) / det;
  const double l1 = (M[0][0] * v[1] - M[1][0] * v[0]) / det;
  EXPECT_NEAR(o.step->prevMultipliers[0], l0, 1e-12);
  EXPECT_NEAR(o.step->prevMultipliers[1], l1, 1e-12);
  EXPECT_EQ(o.step->multipliers[0], o.step->prevMultipliers[0]);
  // a bound-like row makes the factor diagonal -1 and the multiplier g_p
}

TEST(OptWorkset, DependentRowsAndBound) {
  FakeHost host;
  LsqProblem lp;
  curvedValley(lp);
  lp.n = 3;
  lp.nobsAll = 2;
  auto model = lp.model;
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    r[0] = 10 * (b[1] - b[0] * b[0]) + b[2];
    r[1] = 1 - b[0];
    J[0] = -20 * b[0];
    J[1] = 10;
    J[2] = 1;
    J[3] = -1;
    return true;
  };
  LsqProblem::Constr e1, e2;
  e1.cols = {1};
  e1.value = [](const double* b) { return b[1] - 0.5; };
  e1.grad = [](const double*, double* g) { g[0] = 1; };
  e2 = e1;  // the same row twice: the second is dependent
  lp.addConstraint(e1);
  lp.addConstraint(e2);
  lp.build({0.3, 0.2, 0.1});
  OptState& o = lp.o;
  o.singularTol = 1e-10;
  LsqProblem::gradFn(&o);
  ASSERT_EQ(modoptim_workset(&o), 0);
  EXPECT_EQ(o.step->nFixed, 1);
  EXPECT_EQ(o.step->constrState[0], '1');
  EXPECT_EQ(o.step->constrState[1], '0');
  EXPECT_DOUBLE_EQ(o.step->workMatrixCopy[0][0], -1.0);
  EXPECT_NEAR(o.step->prevMultipliers[0], o.grad[1], 1e-14);
  EXPECT_EQ(o.step->prevMultipliers[1], 0.0);
}

TEST(OptStart, DegenerateGradientsMovedReproduciblyFromSeed123) {
  // x0^2 + x1^2 = 1 has a zero gradient at the origin: both parameters are
  // moved by the first two deviates of the sequence that starts at 123 and
  // then projected radially onto the circle.
  uint32_t seed = 123;
  const double z0 = rannor_boxmuller(&seed), z1 = rannor_boxmuller(&seed);
  const double r = std::hypot(z0, z1);
  std::vector<double> first;
  for (int run = 0; run < 2; ++run) {
    FakeHost host;
    LsqProblem lp;
    circleProblem(lp, false);
    lp.build({0.0, 0.0});
    lp.o.constrTol = 1e-12;
    ASSERT_EQ(modoptim_evalstart(&lp.o), 1);
    EXPECT_NEAR(lp.o.parms[0], z0 / r, 1e-9);
    EXPECT_NEAR(lp.o.parms[1], z1 / r, 1e-9);
    EXPECT_EQ(lp.o.prevParms[0], lp.o.parms[0]);
    if (run == 0)
      first = {lp.o.parms[0], lp.o.parms[1]};
    else
      EXPECT_EQ(first, (std::vector<double>{lp.o.parms[0], lp.o.parms[1]}));
  }
}

TEST(OptStart, ViolatedBoundActiveFromTheStartAndOthersNot) {
  FakeHost host;
  LsqProblem lp;
  curvedValley(lp);
  lp.addConstraint(lowerBound(0, 0.5));   // violated at the start
  lp.addConstraint(lowerBound(1, -10.0));  // satisfied
  lp.build({-1.2, 1.0});
  ASSERT_EQ(modoptim_evalstart(&lp.o), 1);
  EXPECT_EQ(lp.o.step->nActive, 1);
  EXPECT_EQ(lp.o.workList[0], lp.o.ineqList[0]);
  EXPECT_EQ(lp.o.ineqList[0]->status, '1');
  EXPECT_EQ(lp.o.ineqList[1]->status, '0');
  EXPECT_NEAR(lp.o.parms[0], 0.5, 1e-10);
  EXPECT_EQ(lp.o.parms[1], 1.0);
}

TEST(OptStart, NoConstraintsAndUnevaluableConstraints) {
  FakeHost host;
  {
    LsqProblem lp;
    curvedValley(lp);
    lp.build({-1.2, 1.0});
    EXPECT_EQ(modoptim_evalstart(&lp.o), 1);
    EXPECT_EQ(lp.o.prevParms[0], -1.2);
  }
  {
    LsqProblem lp;
    curvedValley(lp);
    LsqProblem::Constr c = lowerBound(0, 0);
    c.value = [](const double*) { return std::nan(""); };
    lp.addConstraint(c);
    lp.build({-1.2, 1.0});
    EXPECT_EQ(modoptim_evalstart(&lp.o), 0);
    EXPECT_EQ(modoptim_iterate(&lp.o), 1);
    EXPECT_EQ(lp.o.status, 1);
    EXPECT_EQ(lp.objCalls, 0);
  }
}

TEST(OptConstrEval, StatusesAndWorstViolation) {
  FakeHost host;
  LsqProblem lp;
  curvedValley(lp);
  lp.addConstraint(lowerBound(0, 0.0));
  lp.addConstraint(lowerBound(1, 0.0));
  lp.addConstraint(lowerBound(1, 2.0));
  lp.build({-0.5, -1e-10});
  OptState& o = lp.o;
  o.constrTol = 1e-10;
  ASSERT_EQ(modoptim_evalconstr(&o), 0);
  EXPECT_EQ(o.ineqList[0]->status, 'v');
  EXPECT_EQ(o.ineqList[1]->status, '0');  // exactly -tol is not a violation
  EXPECT_EQ(o.ineqList[2]->status, 'v');
  EXPECT_EQ(o.step->worstIneq, 2);
  EXPECT_EQ(o.step->infeasible, 1);
  EXPECT_EQ(modoptim_feasmeasure(&o), kMaxDouble);
  o.parms[0] = 1;
  o.parms[1] = 3;
  ASSERT_EQ(modoptim_evalconstr(&o), 0);
  EXPECT_EQ(o.ineqList[0]->status, '0');
  EXPECT_EQ(o.step->infeasible, 0);
  EXPECT_EQ(o.step->worstIneq, 2);  // kept
  EXPECT_EQ(modoptim_feasmeasure(&o), 0.0);
}

TEST(OptReduce, FailedRefactorisationDoesNotReduce) {
  // A refactorisation that fails must not leave a reduction built on the
  // reflectors of the previous point.
  FakeHost host;
  LsqProblem lp;
  circleProblem(lp, false);
  lp.build({0.8, 0.6});
  OptState& o = lp.o;
  LsqProblem::hessFn(&o);
  LsqProblem::gradFn(&o);
  ASSERT_EQ(modoptim_evalconstr(&o), 0);
  ASSERT_EQ(modoptim_workset(&o), 0);
  ASSERT_EQ(o.step->nFixed, 1);
  std::vector<double> before(o.xpx, o.xpx + 6);
  o.restrJacFn = [](OptState*) { return 5; };
  EXPECT_EQ(modoptim_reducehess(&o), -1);
  EXPECT_EQ(std::vector<double>(o.xpx, o.xpx + 6), before);
  // and the loop's refresh reports it as a failed evaluation
  EXPECT_EQ(modoptim_refresh(&o), 2);
  EXPECT_EQ(o.needHessian, 1);
}

TEST(OptReduce, BoundReducesToOtherCoordinates) {
  FakeHost host;
  LsqProblem lp;
  lp.n = 3;
  lp.nobsAll = 3;
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    const double M[3][3] = {{2, 1, 0}, {1, 3, 1}, {0, 1, 4}};
    for (int t = 0; t < 3; ++t) {
      r[t] = -(t + 1);
      for (int i = 0; i < 3; ++i) {
        J[t * 3 + i] = M[t][i];
        r[t] += M[t][i] * b[i];
      }
    }
    return true;
  };
  lp.addConstraint(lowerBound(1, 0.0));
  lp.build({0.1, 0.0, 0.2});
  OptState& o = lp.o;
  LsqProblem::hessFn(&o);
  LsqProblem::gradFn(&o);
  std::vector<double> H(o.xpx, o.xpx + 10);
  ASSERT_EQ(modoptim_evalstart(&o), 1);
  // make the bound active
  o.ineqList[0]->status = '1';
  o.workList[0] = o.ineqList[0];
  o.step->nActive = 1;
  o.step->factValid = 0;
  ASSERT_EQ(modoptim_evalconstr(&o), 0);
  ASSERT_EQ(modoptim_workset(&o), 0);
  o.ssq = o.grad[3];
  std::memcpy(o.step->xpxCopy, o.xpx, (size_t)o.xpxBytes);
  ASSERT_EQ(modoptim_reducehess(&o), 1);
  // basis vectors are +-unit vectors of coordinates 0 and 2
  for (int j = 0; j < 2; ++j) {
    EXPECT_NEAR(std::fabs(o.step->nullBasis[j][0]) + std::fabs(o.step->nullBasis[j][2]), 1.0, 1e-15);
    EXPECT_EQ(o.step->nullBasis[j][1], 0.0);
  }
  // reduced block holds H00, H22 (order and sign up to the basis)
  EXPECT_NEAR(o.xpx[0] + o.xpx[2], H[0] + H[5], 1e-12);
  EXPECT_NEAR(std::fabs(o.xpx[1]), std::fabs(H[packed_index(2, 0)]), 1e-12);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(o.step->offset[i], 0.0);
  EXPECT_EQ(o.xpx[packed_index(2, 2)], o.ssq);

  // The projection alone, over the basis the refactorisation left: the same
  // reduced cross-products, gradient row and sum of squares; nothing to
  // reduce without an active restriction.
  const std::vector<double> reduced(o.xpx, o.xpx + 6);
  std::memcpy(o.xpx, H.data(), H.size() * sizeof(double));
  ASSERT_EQ(modoptim_projreduce(&o), 1);
  for (int e = 0; e < 6; ++e) EXPECT_NEAR(o.xpx[e], reduced[e], 1e-14) << e;
  const int32_t active = o.step->nFixed;
  o.step->nFixed = 0;
  EXPECT_EQ(modoptim_projreduce(&o), 0);
  o.step->nFixed = active;
}

TEST(OptMultipliers, SecondEstimatesNeedCurrentFactorisation) {
  FakeHost host;
  LsqProblem lp;
  circleProblem(lp, false);
  lp.build({0.8, 0.6});
  OptState& o = lp.o;
  LsqProblem::hessFn(&o);
  LsqProblem::gradFn(&o);
  std::memcpy(o.step->xpxCopy, o.xpx, (size_t)o.xpxBytes);
  ASSERT_EQ(modoptim_evalconstr(&o), 0);
  ASSERT_EQ(modoptim_workset(&o), 0);
  // alpha = 0: second estimates equal the first
  o.lineSearch.stepTaken = 0;
  o.step->delta[0] = 0.3;
  o.step->delta[1] = -0.2;
  EXPECT_EQ(modoptim_secondmult(&o), 1);
  EXPECT_DOUBLE_EQ(o.step->multipliers[0], o.step->prevMultipliers[0]);
  // a stale factorisation is not used
  o.lineSearch.stepTaken = 1;
  o.step->factValid = 0;
  o.step->multipliers[0] = 42;
  EXPECT_EQ(modoptim_secondmult(&o), 0);
  EXPECT_EQ(o.step->multipliers[0], 42);
  EXPECT_EQ(modoptim_firstmult(&o), 0);
}

TEST(OptRelease, MostNegativeAgreeingMultiplierLeaves) {
  FakeHost host;
  LsqProblem lp;
  curvedValley(lp);
  lp.addConstraint(lowerBound(0, -5));
  lp.addConstraint(lowerBound(1, -5));
  lp.build({0, 0});
  OptState& o = lp.o;
  for (int k = 0; k < 2; ++k) {
    o.ineqList[k]->status = '1';
    o.workList[k] = o.ineqList[k];
  }
  o.step->nActive = 2;
  o.step->factValid = 0;  // keep the estimates set below
  o.step->prevMultipliers[0] = -2;
  o.step->multipliers[0] = -1;
  o.step->prevMultipliers[1] = -0.5;
  o.step->multipliers[1] = -3;
  o.convR = 0;
  o.converge = 1;  // converged: agreement not required
  o.restrJacFn = nullptr;  // the release's refactorisation has nothing to do
  modoptim_release(&o);
  EXPECT_EQ(o.step->nActive, 1);
  EXPECT_EQ(o.workList[0], o.ineqList[0]);
  EXPECT_EQ(o.ineqList[1]->status, '0');
  EXPECT_EQ(o.step->restoreLenient, 1);
}

}  // namespace

namespace {

TEST(OptTrace, WorkingSetRowsPrintedWithLabels) {
  FakeHost host;
  LsqProblem lp;
  circleProblem(lp, false);
  lp.build({1.5, 0.3});
  const char* aux[3] = {"b1", "b2", "circle"};
  lp.o.auxLabels = aux;
  lp.o.printLevel = 1;
  lp.o.trace = 1;
  lp.o.outParent = host.newOutputObject();  // the trace also sends the multiplier vectors
  ASSERT_EQ(modoptim_evalstart(&lp.o), 1);
  // the recording host keeps only line ends of the matrix prints: lines
  // appear with the trace and none without it
  EXPECT_FALSE(host.printed.empty());
  // nothing of it without the trace setting
  FakeHost quiet;
  LsqProblem lq;
  circleProblem(lq, false);
  lq.build({1.5, 0.3});
  lq.o.auxLabels = aux;
  lq.o.printLevel = 1;
  ASSERT_EQ(modoptim_evalstart(&lq.o), 1);
  EXPECT_TRUE(quiet.printed.empty());
}

}  // namespace

namespace {

TEST(OptMarquardtConstrained, CircleAndBindingBoundWithMarquardtSteps) {
  {
    FakeHost host;
    LsqProblem lp;
    circleProblem(lp, true);
    lp.build({1.5, 0.3}, 'M');
    lp.o.converge = 1e-9;
    EXPECT_EQ(modoptim_iterate(&lp.o), 0) << "status " << lp.o.status;
    EXPECT_NEAR(lp.o.parms[0], 2 / std::sqrt(5.0), 1e-7);
    EXPECT_NEAR(lp.o.parms[1], 1 / std::sqrt(5.0), 1e-7);
  }
  {
    FakeHost host;
    LsqProblem lp;
    curvedValley(lp);
    LsqProblem::Constr c;
    c.ineq = true;
    c.cols = {0};
    c.value = [](const double* b) { return 0.5 - b[0]; };
    c.grad = [](const double*, double* g) { g[0] = -1; };
    lp.addConstraint(c);
    lp.build({-1.2, 1.0}, 'M');
    lp.o.converge = 1e-9;
    EXPECT_EQ(modoptim_iterate(&lp.o), 0) << "status " << lp.o.status;
    EXPECT_NEAR(lp.o.parms[0], 0.5, 1e-8);
    EXPECT_NEAR(lp.o.parms[1], 0.25, 1e-7);
  }
}

}  // namespace

// The basis of the free directions: orthonormal, annihilated by the rows,
// and a parameter that no row names keeps its own unit vector, for rows
// that share parameters (so that the second reflection works on what the
// first left, after the pivots moved) and rows of very different sizes.
TEST(OptNullSpace, PivotedBasisIsOrthonormalAndKeepsUnnamedParameters) {
  const int32_t n = 6;
  const struct {
    const char* name;
    std::vector<double> rows;  // m rows of n
    std::vector<int32_t> unnamed;
  } cases[] = {
      {"one equality", {0, 0, 0, 1, -1, 0}, {0, 1, 2, 5}},
      {"shared parameters", {0, 1, 0, 1, -1, 0, 0, 0, 0, 1, 0, 2}, {0, 2}},
      {"three rows, mixed sizes", {0, 1e3, 0, 0, 1, 0, 0, 1, 0, 0, 0, -1, 0, 0, 0, 5, 1e-3, 0}, {0, 2}},
      {"a bound and a sum", {0, 0, 0, 0, 0, -1, 1, 1, 0, 0, 0, 1}, {2, 3, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t m = (int32_t)c.rows.size() / n;
    std::vector<double> Z;
    ASSERT_EQ(modoptim_nullspace(c.rows, m, n, Z), n - m);
    const int32_t r = n - m;
    for (int32_t i = 0; i < m; ++i)
      for (int32_t j = 0; j < r; ++j) {
        double d = 0, size = 0;
        for (int32_t a = 0; a < n; ++a) {
          d += c.rows[(size_t)i * n + a] * Z[(size_t)j * n + a];
          size += std::fabs(c.rows[(size_t)i * n + a]);
        }
        EXPECT_NEAR(d, 0.0, 1e-14 * size) << i << " " << j;
      }
    for (int32_t i = 0; i < r; ++i)
      for (int32_t j = 0; j < r; ++j) {
        double d = 0;
        for (int32_t a = 0; a < n; ++a) d += Z[(size_t)i * n + a] * Z[(size_t)j * n + a];
        EXPECT_NEAR(d, i == j ? 1.0 : 0.0, 1e-14) << i << " " << j;
      }
    // Each unnamed parameter: exactly one basis vector is its unit vector,
    // and no other vector touches it.
    for (int32_t p : c.unnamed) {
      int32_t touching = 0;
      for (int32_t j = 0; j < r; ++j) {
        const double* z = &Z[(size_t)j * n];
        if (z[p] == 0) continue;
        ++touching;
        EXPECT_EQ(std::fabs(z[p]), 1.0) << p;
      }
      EXPECT_EQ(touching, 1) << p;
    }
  }
  // Dependent rows are refused.
  std::vector<double> Z;
  EXPECT_EQ(modoptim_nullspace({1, 1, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0}, 2, n, Z), -1);
}
