// The Marquardt and Gauss steps and the outcomes of the iteration loop.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/missing.h"
#include "test/optim/optfixture.h"

namespace {

// The state as the loop leaves it before a step: evaluated, refreshed,
// previous values recorded.
void prepare(LsqProblem& lp, double lambda) {
  OptState& o = lp.o;
  ASSERT_EQ(modoptim_evalstart(&o), 1);
  o.needHessian = 1;
  ASSERT_EQ(modoptim_evalobj(&o), 0);
  ASSERT_EQ(modoptim_refresh(&o), 0);
  o.step->lambda = lambda;
  o.prevObjective = o.objective;
  o.prevNobs = o.nobs;
  o.step->prevConstrNorm = o.step->constrNorm;
  o.subIter = 0;
}

struct Recorder {
  std::vector<double> lambdas;
  std::vector<int> tried;
  int reject = 0;  // evaluations to reject (objective made huge)
};

void record(LsqProblem& lp, Recorder& rec) {
  lp.onObjective = [&rec](OptState* o) {
    rec.lambdas.push_back(o->step->lambda);
    rec.tried.push_back(o->marqTried);
    if (rec.reject > 0) {
      --rec.reject;
      o->objective = 1e300;
    }
  };
}

TEST(MarquardtStep, UndampedStepFirstFromTheStartLambda) {
  FakeHost host;
  LsqProblem lp;
  decay(lp);
  lp.build({1.5, 0.3}, 'M');
  prepare(lp, 1e-7);
  Recorder rec;
  record(lp, rec);
  const std::vector<double> x0(lp.o.prevParms, lp.o.prevParms + 2);
  const std::vector<double> d(lp.o.step->delta, lp.o.step->delta + 2);
  EXPECT_EQ(stepctl(&lp.o), 0);
  ASSERT_EQ(rec.lambdas.size(), 1u);
  EXPECT_EQ(rec.tried[0], 0);
  EXPECT_EQ(lp.o.step->lambda, 1e-7);
  EXPECT_EQ(lp.o.parms[0], x0[0] - d[0]);
  EXPECT_EQ(lp.o.parms[1], x0[1] - d[1]);
  EXPECT_EQ(lp.o.subIter, 0);
  EXPECT_EQ(lp.o.step->select[0], '1');
}

TEST(MarquardtStep, LambdaScheduleAfterRejections) {
  FakeHost host;
  LsqProblem lp;
  decay(lp);
  lp.build({1.5, 0.3}, 'M');
  prepare(lp, 1e-7);
  Recorder rec;
  record(lp, rec);
  rec.reject = 3;
  EXPECT_EQ(stepctl(&lp.o), 0);
  // undamped, then trials with 1e-7, 8e-7, 6.4e-6 (lambda is raised x8 after each sweep)
  ASSERT_EQ(rec.lambdas.size(), 4u);
  const double want[4] = {1e-7, 8e-7, 6.4e-6, 5.12e-5};
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(rec.lambdas[i], want[i], 1e-20) << i;
  EXPECT_EQ(lp.o.subIter, 3);
  EXPECT_NEAR(lp.o.step->lambda, 5.12e-5, 1e-20);
  // next step: max(0.1 * 5.12e-5, 1e-7) = 5.12e-6 > 1e-6, first trial at 0.125 of it
  rec.lambdas.clear();
  lp.o.prevObjective = lp.o.objective * 2;
  lp.o.subIter = 0;
  EXPECT_EQ(stepctl(&lp.o), 0);
  ASSERT_EQ(rec.lambdas.size(), 1u);
  EXPECT_NEAR(rec.lambdas[0], 8 * 0.125 * 5.12e-6, 1e-20);
  EXPECT_EQ(rec.tried[4], 1);
}

TEST(MarquardtStep, EntryLambdaEdges) {
  // (0.1 * 1e-5 lies just above 1e-6 in doubles and would take a damped
  // trial; 5e-6 shows the undamped case.)
  struct Case {
    double entry;
    double seen;  // lambda at the first evaluation
    int tried;
  } cases[] = {{5e-6, 5e-7, 0}, {1e10, 80.0, 1}, {1e-3, 8 * 0.125 * 1e-4, 1}};
  for (const Case& c : cases) {
    FakeHost host;
    LsqProblem lp;
    decay(lp);
    lp.build({1.5, 0.3}, 'M');
    prepare(lp, c.entry);
    Recorder rec;
    record(lp, rec);
    EXPECT_EQ(stepctl(&lp.o), 0);
    ASSERT_FALSE(rec.lambdas.empty());
    EXPECT_NEAR(rec.lambdas[0], c.seen, 1e-12 * c.seen) << c.entry;
    EXPECT_EQ(rec.tried[0], c.tried) << c.entry;
  }
}

TEST(MarquardtStep, TrialLimitEndsTheStep) {
  for (int notes : {0, 1}) {
    FakeHost host;
    LsqProblem lp;
    decay(lp);
    lp.build({1.5, 0.3}, 'M');
    lp.o.notes = (uint8_t)notes;
    prepare(lp, 1e-7);
    Recorder rec;
    record(lp, rec);
    rec.reject = 1000;
    EXPECT_EQ(stepctl(&lp.o), 1);
    EXPECT_EQ(lp.o.step->stepFailed, 1);
    EXPECT_EQ(rec.lambdas.size(), 21u);  // the undamped trial and 20 in the loop
    const double last = rec.lambdas.back() * 8;  // after the failing trial's raise
    (void)last;
    if (notes) {
      EXPECT_EQ(lp.o.subIter, 20);
      ASSERT_EQ(host.printed.size(), 1u);
      EXPECT_EQ(host.printed[0].rfind("msg 235-64 20 ", 0), 0u) << host.printed[0];
    } else {
      EXPECT_EQ(lp.o.subIter, 21);
      EXPECT_TRUE(host.printed.empty());
    }
  }
}

TEST(MarquardtStep, StepThatChangesNothingFails) {
  // A linear problem started at its solution: the step is zero.
  FakeHost host;
  LsqProblem lp;
  lp.n = 1;
  lp.nobsAll = 2;
  lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
    r[0] = b[0] - 1;
    r[1] = b[0] - 3;
    J[0] = J[1] = 1;
    return true;
  };
  lp.build({2.0}, 'M');
  prepare(lp, 1e-5);
  Recorder rec;
  record(lp, rec);
  EXPECT_EQ(stepctl(&lp.o), 1);
  EXPECT_EQ(rec.lambdas.size(), 1u);
}

TEST(MarquardtAccept, RulesInOrder) {
  FakeHost host;
  LsqProblem lp;
  decay(lp);
  lp.build({1.5, 0.3});
  OptState& o = lp.o;
  struct Case {
    double f, fp, floor;
    int nobs, prevNobs, subIter;
    double norm, prevNorm;
    int want;
  } cases[] = {
      {5, 1, 6, 3, 3, 0, 0, 0, 1},       // below the floor
      {5, 1, 0, 4, 3, 0, 0, 0, 1},       // more observations
      {0.5, 1, 0, 2, 3, 0, 0, 0, 0},     // fewer observations
      {0.9, 1, 0, 3, 3, 0, 0, 0, 1},     // decrease
      {1.05, 1, 0, 3, 3, 2, 0.1, 0.2, 1},  // constraint norm fell, within 0.9
      {1.05, 1, 0, 3, 3, 1, 0.1, 0.2, 0},  // ... but only after two trials
      {1.2, 1, 0, 3, 3, 2, 0.1, 0.2, 0},   // too much worse
      {1.0, 1, 0, 3, 3, 0, 0, 0, 0},     // no decrease
  };
  for (const Case& c : cases) {
    o.objective = c.f;
    o.prevObjective = c.fp;
    o.objFloor = c.floor;
    o.nobs = c.nobs;
    o.prevNobs = c.prevNobs;
    o.subIter = c.subIter;
    o.step->constrNorm = c.norm;
    o.step->prevConstrNorm = c.prevNorm;
    EXPECT_EQ(modoptim_accept(&o), c.want) << c.f << " " << c.nobs << " " << c.subIter;
  }
}

TEST(GaussStep, LineSearchObjectiveRules) {
  FakeHost host;
  LsqProblem lp;
  decay(lp);
  lp.build({1.5, 0.3});
  OptState& o = lp.o;
  int nobs = 6;
  lp.onObjective = [&](OptState* s) { s->nobs = nobs; };
  o.prevNobs = 6;
  o.prevObjective = 100;
  EXPECT_GT(modoptim_lsobjective(&o), 0.0);
  EXPECT_LT(modoptim_lsobjective(&o), 1e300);
  nobs = 7;
  EXPECT_EQ(modoptim_lsobjective(&o), -kMaxDouble);
  nobs = 5;
  EXPECT_EQ(modoptim_lsobjective(&o), kMaxDouble);
  nobs = 6;
  o.objFloor = 1e9;
  EXPECT_EQ(modoptim_lsobjective(&o), -kMaxDouble);
  o.objFloor = 0;
  // the constraint-norm rule needs three completed evaluations
  o.step->prevConstrNorm = 1;
  o.step->constrNorm = 0;
  o.prevObjective = 0.95 * 2.5;  // f is about 2.5 at the start values
  o.lineSearch.count = 2;
  EXPECT_NE(modoptim_lsobjective(&o), -kMaxDouble);
  o.lineSearch.count = 3;
  EXPECT_EQ(modoptim_lsobjective(&o), -kMaxDouble);
  EXPECT_EQ(o.subIter, 3);
  // a failed evaluation is rejected
  lp.model = [](const double*, std::vector<double>&, std::vector<double>&) { return false; };
  EXPECT_EQ(modoptim_lsobjective(&o), kMaxDouble);
}

TEST(GaussStep, FailedSearchReportsWithNotes) {
  FakeHost host;
  LsqProblem lp;
  decay(lp);
  lp.build({1.5, 0.3});
  lp.o.notes = 1;
  prepare(lp, 1e-7);
  lp.onObjective = [](OptState* o) { o->objective = 1e10; };
  lp.o.lineSearch.limit = 3;
  EXPECT_EQ(modoptim_gaussstep(&lp.o), 1);
  EXPECT_EQ(lp.o.step->stepFailed, 1);
  EXPECT_EQ(host.printed, std::vector<std::string>{"msg 235-68 20"});
}

TEST(IterateOutcome, StatusCodes) {
  // 0: converged at the start; one history row; iter 0
  {
    FakeHost host;
    LsqProblem lp;
    lp.n = 1;
    lp.nobsAll = 2;
    lp.model = [](const double* b, std::vector<double>& r, std::vector<double>& J) {
      r[0] = b[0] - 1;
      r[1] = b[0] - 3;
      J[0] = J[1] = 1;
      return true;
    };
    lp.build({2.0});
    int rows = 0;
    static int* rowsp;
    rowsp = &rows;
    lp.o.printLevel = 1;
    lp.o.historyFn = [](OptState*) {
      ++*rowsp;
      return 0;
    };
    EXPECT_EQ(modoptim_iterate(&lp.o), 0);
    EXPECT_EQ(lp.o.status, 0);
    EXPECT_EQ(lp.o.iter, 0);
    EXPECT_EQ(rows, 1);
    EXPECT_EQ(lp.o.convR, 0.0);
  }
  // 5: the objective fails at the start; its own code comes back
  {
    FakeHost host;
    LsqProblem lp;
    decay(lp);
    lp.build({1.5, 0.3});
    lp.model = [](const double*, std::vector<double>&, std::vector<double>&) { return false; };
    EXPECT_EQ(modoptim_iterate(&lp.o), 7);
    EXPECT_EQ(lp.o.status, 5);
  }
  // 4: iteration limit; iter = maxIter + 1
  {
    FakeHost host;
    LsqProblem lp;
    decay(lp);
    lp.build({1.5, 0.3});
    lp.o.maxIter = 2;
    EXPECT_EQ(modoptim_iterate(&lp.o), 1);
    EXPECT_EQ(lp.o.status, 4);
    EXPECT_EQ(lp.o.iter, 3);
  }
  // converges in its last allowed iteration
  {
    FakeHost host;
    LsqProblem lp;
    decay(lp);
    lp.build({1.5, 0.3});
    lp.o.converge = 1e-7;
    ASSERT_EQ(modoptim_iterate(&lp.o), 0);
    const int32_t needed = lp.o.iter;
    LsqProblem again;
    decay(again);
    again.build({1.5, 0.3});
    again.o.converge = 1e-7;
    again.o.maxIter = needed;
    EXPECT_EQ(modoptim_iterate(&again.o), 0);
    EXPECT_EQ(again.o.iter, needed);
  }
}

TEST(IterateOutcome, FailedGaussStepSwitchesToMarquardtOnce) {
  // A gradient of the wrong sign points every step uphill: the Gauss step
  // fails, the note goes out once, the run goes on with Marquardt steps and
  // ends with a failed step at the start point.
  FakeHost host;
  LsqProblem lp;
  decay(lp);
  lp.build({1.5, 0.3}, 'G');
  auto flip = [](OptState* o) {
    for (int i = 0; i <= 1; ++i) o->xpx[packed_index(2, i)] = -o->xpx[packed_index(2, i)];
  };
  static decltype(flip)* flipp;
  flipp = &flip;
  lp.o.hessFn = [](OptState* o) {
    const int32_t r = LsqProblem::hessFn(o);
    (*flipp)(o);
    return r;
  };
  lp.o.gradFn = [](OptState* o) {
    const int32_t r = LsqProblem::gradFn(o);
    o->grad[0] = -o->grad[0];
    o->grad[1] = -o->grad[1];
    return r;
  };
  lp.o.maxSubIter = 5;
  lp.o.lineSearch.limit = 5;
  lp.o.outParent = host.newOutputObject();
  EXPECT_EQ(modoptim_iterate(&lp.o), 1);
  EXPECT_EQ(lp.o.status, 2);
  EXPECT_EQ(lp.o.method, OptMethod::Marquardt);
  int notes = 0;
  for (const auto& m : host.sent)
    if (m.id == 358) ++notes;
  EXPECT_EQ(notes, 1);
  EXPECT_EQ(lp.o.parms[0], 1.5);
  EXPECT_EQ(lp.o.parms[1], 0.3);
}

TEST(IterateOutcome, ObjectiveRowFilledFromGradientWhenLeftEmpty) {
  FakeHost host;
  LsqProblem a, b;
  decay(a);
  decay(b);
  b.fillObjectiveRow = false;
  a.build({1.5, 0.3});
  b.build({1.5, 0.3});
  a.o.converge = b.o.converge = 1e-7;
  EXPECT_EQ(modoptim_iterate(&a.o), 0);
  EXPECT_EQ(modoptim_iterate(&b.o), 0);
  EXPECT_NEAR(a.o.parms[0], b.o.parms[0], 1e-9);
  EXPECT_NEAR(a.o.parms[1], b.o.parms[1], 1e-9);
  EXPECT_EQ(a.o.iter, b.o.iter);
}

}  // namespace

namespace {

TEST(IterateHooks, ConvergenceCallbackAndAfterStep) {
  // convTestFn converged at the start: no step; afterStepFn runs once after
  // the loop; iter is not taken back and relObjChange is not touched
  FakeHost host;
  LsqProblem lp;
  decay(lp);
  lp.build({1.5, 0.3});
  static int after;
  after = 0;
  lp.o.convTestFn = [](OptState*) { return 1; };
  lp.o.afterStepFn = [](OptState*) {
    ++after;
    return 0;
  };
  lp.o.relObjChange = 7;
  EXPECT_EQ(modoptim_iterate(&lp.o), 0);
  EXPECT_EQ(lp.o.iter, 1);
  EXPECT_EQ(after, 1);
  EXPECT_TRUE(ismissing(lp.o.relObjChange));  // set missing at the start of the iterations, not by the test
  // afterStepFn after every accepted step
  LsqProblem lq;
  decay(lq);
  lq.build({1.5, 0.3});
  lq.o.converge = 1e-7;
  after = 0;
  lq.o.afterStepFn = lp.o.afterStepFn;
  EXPECT_EQ(modoptim_iterate(&lq.o), 0);
  EXPECT_EQ(after, lq.o.iter);  // one per step: a converged return counts the steps
}

TEST(IterateHooks, MissingHessianIsAnInternalError) {
  FakeHost host;
  LsqProblem lp;
  decay(lp);
  lp.build({1.5, 0.3});
  lp.o.hessFn = nullptr;
  lp.o.needHessian = 1;
  EXPECT_EQ(modoptim_evalobj(&lp.o), 0);
  EXPECT_EQ(modoptim_evalhess(&lp.o), 1);
  ASSERT_EQ(host.internalErrors.size(), 2u);
  EXPECT_EQ(host.internalErrors[0], "No hessian function defined -------");
}

TEST(IterateHooks, IterationGroupsAtPrintLevelTwo) {
  FakeHost host;
  LsqProblem lp;
  decay(lp);
  lp.build({1.5, 0.3});
  lp.o.converge = 1e-7;
  lp.o.outParent = host.newOutputObject();
  lp.o.printLevel = 2;
  lp.o.historyFn = [](OptState*) { return 0; };
  ASSERT_EQ(modoptim_iterate(&lp.o), 0);
  std::vector<std::string> groups;
  int closes = 0;
  for (const auto& m : host.sent) {
    if (m.id == 300 && m.object == lp.o.outParent)
      for (size_t i = 0; i < m.attrs.size(); ++i)
        if (m.attrs[i].code == 138) groups.push_back(m.texts[i]);
    if (m.id == 4) ++closes;
  }
  ASSERT_GE(groups.size(), 2u);
  EXPECT_EQ(groups[0], "estiter0");
  EXPECT_EQ(groups[1], "estiter1");
  EXPECT_EQ((int)groups.size(), lp.o.iter + 1);
  EXPECT_EQ(closes, (int)groups.size());
}

}  // namespace

namespace {

// f = exp(x) - 2x + (y - 1)^2 + 1 with its exact Hessian: Newton steps.
int32_t newtonObj(OptState* o) {
  const double x = o->parms[0], y = o->parms[1];
  o->objective = std::exp(x) - 2 * x + (y - 1) * (y - 1) + 1;
  o->nobs = 1;
  return 0;
}
int32_t newtonGrad(OptState* o) {
  const double x = o->parms[0], y = o->parms[1];
  o->grad[0] = std::exp(x) - 2;
  o->grad[1] = 2 * (y - 1);
  o->grad[2] = std::exp(x) - 2 * x + (y - 1) * (y - 1) + 1;
  o->nobs = 1;
  return 0;
}
int32_t newtonHess(OptState* o) {
  for (int i = 0; i < 6; ++i) o->xpx[i] = 0;  // the objective row is filled by the refresh
  o->xpx[packed_index(0, 0)] = std::exp(o->parms[0]);
  o->xpx[packed_index(1, 1)] = 2;
  o->nobs = 1;
  return 0;
}

TEST(NewtonSteps, ExactHessianConvergesQuadratically) {
  FakeHost host;
  OptState o{};
  o.pool = host.newPool();
  o.nParm = 2;
  ASSERT_EQ(modoptim_allocconstr(0, 0, &o), 0);
  ASSERT_EQ(modoptim_setup(&o), 0);
  o.objFn = newtonObj;
  o.gradFn = newtonGrad;
  o.hessFn = newtonHess;
  o.method = OptMethod::Gauss;
  o.converge = 1e-12;
  o.lineSearch.limit = 20;
  o.parms[0] = o.prevParms[0] = 1.5;
  o.parms[1] = o.prevParms[1] = -3;
  std::vector<double> errors;
  static std::vector<double>* ep;
  ep = &errors;
  o.printLevel = 1;
  o.historyFn = [](OptState* s) {
    ep->push_back(std::fabs(s->parms[0] - std::log(2.0)));
    return 0;
  };
  ASSERT_EQ(modoptim_iterate(&o), 0) << o.status;
  EXPECT_NEAR(o.parms[0], std::log(2.0), 1e-12);
  EXPECT_NEAR(o.parms[1], 1.0, 1e-12);
  // y is quadratic: exact after the first full step; x converges quadratically
  ASSERT_GE(errors.size(), 4u);
  for (size_t k = 2; k + 1 < errors.size() && errors[k] > 1e-10; ++k)
    EXPECT_LT(errors[k + 1], 2 * errors[k] * errors[k]) << k;
  EXPECT_LE(o.iter, 7);
}

}  // namespace
