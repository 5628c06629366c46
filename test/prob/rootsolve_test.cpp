/*
 * Checks root_solve against distributions whose quantiles have a closed form. A test describes the
 * curve in an Fn and make ties it to a RootRecord through ctx; the solver then calls value, which
 * reads x and writes the result through valuePtr. That same double holds the target on entry in
 * most tests, so it has to be set again before another solve. Results are judged by the return
 * code, errCode, the root left in x and the evaluations counted in the Fn.
 */
#include "tarvelix/prob/rootsolve.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/missing.h"

namespace {

// A family of test distributions selected through the context.
struct Fn {
  int kind;        // 0 logistic cdf, 1 log of exponential lower tail, 2 log upper tail, 3 constant
  double centre;
  int calls;
  int failAt;      // evaluation number that fails (0: never)
};

int32_t value(RootRecord* r) {
  auto* f = static_cast<Fn*>(r->ctx);
  ++f->calls;
  // The counter is raised first, so failAt 2 lets one evaluation through and fails the second. The
  // code 5 should reach the caller only as a return of 1.
  if (f->failAt != 0 && f->calls == f->failAt) return 5;
  const double x = r->x;
  switch (f->kind) {
    case 0: *r->valuePtr = 1.0 / (1.0 + std::exp(-(x - f->centre))); break;
    // expm1 keeps the digits of a tiny x: near 1e-15, 1 - exp(-x) would lose nearly all of them.
    case 1: *r->valuePtr = std::log(-std::expm1(-x)); break;
    case 2: *r->valuePtr = -x; break;
    default: *r->valuePtr = 0.1; break;
  }
  return 0;
}

int32_t startAtOne(RootRecord* r) {
  r->start = 1.0;
  r->grow = 1.5;
  r->shrink = 0.7;
  return 0;
}

RootRecord make(Fn* f, int scale, int interp, double* target) {
  RootRecord r{};
  r.scale = scale;
  r.interp = interp;
  r.tol = 1e-10;
  r.tol2 = 1e-13;
  r.valuePtr = target;
  r.ctx = f;
  r.valueFn = value;
  r.start = 1.0;
  r.grow = 2.0;
  r.shrink = 0.5;
  return r;
}

}  // namespace

TEST(RootSolve, FindsQuantilesOnEachScale) {
  struct Case {
    int kind, scale, interp;
    double target, want;
  } cases[] = {
      {0, 0, 2, 0.9, 3.0 + std::log(9.0)},
      {0, 0, 1, 0.05, 3.0 - std::log(19.0)},
      {1, 1, 2, std::log(1e-15), -std::log1p(-1e-15)},
      {2, 2, 2, -50.0, 50.0},
      {2, 2, 1, -0.25, 0.25},
  };
  for (const Case& c : cases) {
    Fn f{c.kind, 3.0, 0, 0};
    double t = c.target;
    RootRecord r = make(&f, c.scale, c.interp, &t);
    ASSERT_EQ(root_solve(&r), 0) << c.kind << " " << c.scale;
    EXPECT_EQ(r.errCode, 0);
    // The logit tolerance has a floor of about 1e-8.
    EXPECT_NEAR(r.x, c.want, 1e-6 * std::fabs(c.want)) << c.kind << " " << c.scale << " " << c.interp;
    // Bounds the work as well as the result, so a solver that creeps to the right root still
    // fails.
    EXPECT_LT(f.calls, 80);
  }
}

TEST(RootSolve, BisectionSafeguardAlsoConverges) {
  Fn f{0, 3.0, 0, 0};
  double t = 0.999;
  RootRecord r = make(&f, 0, 2, &t);
  r.bisect = 1;
  ASSERT_EQ(root_solve(&r), 0);
  EXPECT_NEAR(r.x, 3.0 + std::log(999.0), 1e-5);
}

TEST(RootSolve, TargetMetAtTheStartTakesOneEvaluation) {
  Fn f{2, 0.0, 0, 0};
  double t = -1.0;  // upper log tail -x equals -1 at the start x = 1
  RootRecord r = make(&f, 2, 2, &t);
  ASSERT_EQ(root_solve(&r), 0);
  EXPECT_EQ(f.calls, 1);
  EXPECT_EQ(r.done, 1);
  EXPECT_EQ(r.x, 1.0);
}

TEST(RootSolve, TargetOfOneWorksOnTheClampedProbability) {
  Fn f{0, 3.0, 0, 0};
  double t = 1.0;
  RootRecord r = make(&f, 0, 2, &t);
  ASSERT_EQ(root_solve(&r), 0);
  // The logistic curve reaches 1 only at infinity, so the root itself is not fixed; the test asks
  // only that the curve there is within 1.1e-8 of 1.
  EXPECT_GE(1.0 / (1.0 + std::exp(-(r.x - 3.0))), 1.0 - 1.1e-8);
}

TEST(RootSolve, UnusableStartAndMissingTarget) {
  Fn f{0, 3.0, 0, 0};
  double t = 0.5;
  RootRecord r = make(&f, 0, 2, &t);
  r.xMin = 2.0;  // start 1 lies below it
  EXPECT_EQ(root_solve(&r), 1);
  EXPECT_EQ(r.errCode, kRootErrStart);
  EXPECT_EQ(f.calls, 0);

  t = kMissing;
  r = make(&f, 0, 2, &t);
  EXPECT_EQ(root_solve(&r), 1);
  EXPECT_EQ(r.errCode, kRootErrStart);
}

TEST(RootSolve, LinearModeWithANegativeRoot) {
  // The value at 0 is above the target, so the start turns negative; that
  // is refused unless xMin allows it.
  Fn f{0, -5.0, 0, 0};
  double t = 0.3;
  RootRecord r = make(&f, 0, 1, &t);
  r.startFn = startAtOne;
  EXPECT_EQ(root_solve(&r), 1);
  EXPECT_EQ(r.errCode, kRootErrStart);

  // The refused solve wrote function values into t, so the target must be restored before the
  // record is rebuilt.
  t = 0.3;
  r = make(&f, 0, 1, &t);
  r.startFn = startAtOne;
  r.xMin = -1.7976931348623157e308;
  ASSERT_EQ(root_solve(&r), 0);
  EXPECT_NEAR(r.x, -5.0 + std::log(0.3 / 0.7), 1e-6);
}

TEST(RootSolve, NoCrossingExhaustsTheMoves) {
  Fn f{3, 0.0, 0, 0};
  double t = 0.5;
  RootRecord r = make(&f, 0, 2, &t);
  EXPECT_EQ(root_solve(&r), 1);
  EXPECT_EQ(r.errCode, kRootErrLimit);
  EXPECT_EQ(f.calls, 71);  // the start and 70 moves
}

TEST(RootSolve, CallbackFailureBadScaleAndGivenBracket) {
  Fn f{0, 3.0, 0, 2};
  double t = 0.9;
  RootRecord r = make(&f, 0, 2, &t);
  EXPECT_EQ(root_solve(&r), 1);
  EXPECT_EQ(r.errCode, 0);

  // Puts calls back to 0, so the zero count below shows that scale 7 is refused before any
  // evaluation.
  f = {0, 3.0, 0, 0};
  r = make(&f, 7, 2, &t);
  EXPECT_EQ(root_solve(&r), 1);
  EXPECT_EQ(f.calls, 0);

  // Bracket supplied, target in `value`.
  double slot = 0.0;
  r = make(&f, 0, 1, &slot);
  r.bracketGiven = 1;
  r.value = 0.25;
  r.xLo = 0.0;
  r.xHi = 10.0;
  ASSERT_EQ(root_solve(&r), 0);
  // The logit of 0.25 is log(0.25 / 0.75) = -log 3, taken from the centre 3.
  EXPECT_NEAR(r.x, 3.0 - std::log(3.0), 1e-6);
}
