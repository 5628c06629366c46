#include "tarvelix/optim/linesearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace {

// A one-dimensional search on x in R^1 with base 0 and direction -1: the
// trial at step t is x = t, so the objective can be written in t.
struct Line {
  std::function<double(double)> f;
  std::function<double(double)> slope;  // df/dt, for 'C' and 'Q'
  double x[1] = {0};
  double x0[1] = {0};
  double d[1] = {-1};
  double g[1] = {0};
  std::vector<double> trials;
  LineSearchCtl c{};

  static double obj(void* ctx) {
    auto* l = static_cast<Line*>(ctx);
    const double t = l->x[0];
    l->trials.push_back(t);
    // the gradient at x: -grad.d is the slope along t, with d = -1
    l->g[0] = l->slope ? l->slope(t) : 0.0;
    return l->f(t);
  }
  Line(char method, int32_t limit, double f0) {
    c.method = method;
    c.limit = limit;
    c.f0 = f0;
    c.ctx = this;
    c.objective = obj;
    c.grad = g;
    c.step = 1.0;
    c.stepTaken = 1.0;
  }
  int32_t run() {
    x[0] = 1.0;  // current point: its norm scales the negligible-step test
    g[0] = slope ? slope(0.0) : 0.0;  // gradient at the base point
    return zlnsrch(d, x, x0, 1, &c);
  }
};

// (t - 0.3)^2 - 0.09: f0 = 0 at t = 0, minimum at 0.3
Line parabola(char m, int32_t limit) {
  Line l(m, limit, 0.0);
  l.f = [](double t) { return (t - 0.3) * (t - 0.3) - 0.09 + 1.0; };
  l.slope = [](double t) { return 2 * (t - 0.3); };
  l.c.f0 = 1.0;
  return l;
}

TEST(LineSearchHalving, LimitZeroOneTrialAlwaysSucceeds) {
  Line l('H', 0, 1.0);
  l.f = [](double) { return 5.0; };
  l.c.step = 0.7;
  l.c.stepTaken = 0.2;
  EXPECT_EQ(l.run(), 1);
  EXPECT_EQ(l.trials.size(), 1u);
  EXPECT_EQ(l.trials[0], 0.7);
  EXPECT_EQ(l.c.step, 0.7);
  EXPECT_EQ(l.c.stepTaken, 0.2);
}

TEST(LineSearchHalving, FirstTrialAcceptedWithSuggestedStep) {
  Line l('H', 5, 1.0);
  l.f = [](double) { return 0.5; };
  l.c.step = 0.5;
  EXPECT_EQ(l.run(), 1);
  EXPECT_EQ(l.c.count, 0);
  EXPECT_EQ(l.c.stepTaken, 0.5);
  // |t / ((1 - t) f / (5 f0) + t)| = 0.5 / 0.55
  EXPECT_DOUBLE_EQ(l.c.step, 0.5 / (0.5 * 0.5 / 5.0 + 0.5));
  // t = 1 suggests 1; f0 = 0 keeps the accepted step
  Line u('H', 5, 1.0);
  u.f = [](double) { return 0.25; };
  EXPECT_EQ(u.run(), 1);
  EXPECT_EQ(u.c.step, 1.0);
  Line z('H', 5, 0.0);
  z.f = [](double t) { return t > 0.3 ? 1.0 : -1.0; };
  EXPECT_EQ(z.run(), 1);
  EXPECT_EQ(z.c.step, 0.25);
}

TEST(LineSearchHalving, NoDecreaseFailsAfterLimit) {
  Line l('H', 4, 1.0);
  l.f = [](double) { return 2.0; };
  EXPECT_EQ(l.run(), 0);
  EXPECT_EQ(l.c.count, 4);
  EXPECT_EQ(l.trials, (std::vector<double>{1, 0.5, 0.25, 0.125, 0.0625}));
  EXPECT_EQ(l.x[0], 0.0625);  // the last point stays
}

TEST(LineSearchHalving, NegligibleStepEndsEarly) {
  Line l('H', 1000, 1.0);
  l.f = [](double) { return 2.0; };
  EXPECT_EQ(l.run(), 0);
  // 1.110223024625157e-16 lies just above 2^-53, so t = 2^-53 is negligible
  EXPECT_EQ(l.c.count, 53);
}

TEST(LineSearchHalving, MostNegativeDoubleAcceptsAtOnce) {
  Line l('X', 10, 1.0);  // any other letter halves
  l.f = [](double t) { return t < 0.3 ? -1.7976931348623157e308 : 3.0; };
  EXPECT_EQ(l.run(), 1);
  EXPECT_EQ(l.trials.size(), 3u);
  EXPECT_EQ(l.c.step, 0.25);  // f beyond HUGE: no suggestion formed
}

TEST(LineSearchCubic, HugeFirstValueRetriesUnitStepByHalving) {
  Line l('C', 5, 1.0);
  int calls = 0;
  l.f = [&](double t) { return ++calls == 1 ? 1e300 : (t < 0.6 ? 0.1 : 2.0); };
  l.slope = [](double) { return -1.0; };
  EXPECT_EQ(l.run(), 1);
  ASSERT_GE(l.trials.size(), 2u);
  EXPECT_EQ(l.trials[0], 1.0);
  EXPECT_EQ(l.trials[1], 1.0);
  EXPECT_EQ(l.trials[2], 0.5);
}

TEST(LineSearchCubic, LimitZeroAlwaysSucceeds) {
  Line l('C', 0, 1.0);
  l.f = [](double) { return 3.0; };
  l.slope = [](double) { return 1.0; };
  EXPECT_EQ(l.run(), 1);
  EXPECT_EQ(l.trials.size(), 2u);  // the unit step, then the halving phase's one trial
}

TEST(LineSearchCubic, InterpolatesToTheMinimumOfACubic) {
  // f = 1 + t^3 - 0.75 t: the interpolating cubic is f itself, minimum at 0.5
  Line l('C', 10, 1.0);
  l.f = [](double t) { return 1 + t * t * t - 0.75 * t; };
  l.slope = [](double t) { return 3 * t * t - 0.75; };
  EXPECT_EQ(l.run(), 1);
  ASSERT_EQ(l.trials.size(), 2u);
  EXPECT_DOUBLE_EQ(l.trials[1], 0.5);
  EXPECT_DOUBLE_EQ(l.c.stepTaken, 0.5);
}

TEST(LineSearchCubic, AcceptsAnyDecreaseFromTheFourthPass) {
  // slopes that never meet the curvature test; f falls only slightly
  Line l('C', 10, 1.0);
  l.f = [](double t) { return 1.0 - 1e-6 * t; };
  l.slope = [](double) { return -1000.0; };
  EXPECT_EQ(l.run(), 1);
  EXPECT_EQ(l.c.count, 3);
}

TEST(LineSearchQuadratic, LimitZeroAlwaysFails) {
  Line l = parabola('Q', 0);
  EXPECT_EQ(l.run(), 0);
  EXPECT_EQ(l.trials.size(), 1u);
}

TEST(LineSearchQuadratic, InterpolatesAndNeverBelowATenth) {
  Line l = parabola('Q', 10);
  EXPECT_EQ(l.run(), 1);
  ASSERT_EQ(l.trials.size(), 2u);
  EXPECT_NEAR(l.trials[1], 0.3, 1e-12);  // the parabola's minimiser
  Line s('Q', 10, 1.0);
  s.f = [](double t) { return t > 0.5 ? 1e6 : 1.0 - t; };
  s.slope = [](double) { return -1.0; };
  EXPECT_EQ(s.run(), 1);
  EXPECT_EQ(s.trials[1], 0.1);  // u would be tiny: one tenth of the step
}

TEST(LineSearchGolden, LimitZeroTwoTrials) {
  Line l('G', 0, 1.0);
  l.f = [](double t) { return (t - 1.5) * (t - 1.5); };
  EXPECT_EQ(l.run(), 1);  // f(b) = 0.125 < 1; f(a) is equal, not better
  ASSERT_EQ(l.trials.size(), 3u);
  EXPECT_DOUBLE_EQ(l.trials[0], 1.8541019662496843);
  EXPECT_DOUBLE_EQ(l.trials[1], 1.1458980337503157);
  EXPECT_EQ(l.trials[2], l.trials[0]);  // the best trial, evaluated again
  EXPECT_EQ(l.x[0], l.trials[0]);
  Line m('G', 0, 0.0);
  m.f = [](double t) { return (t - 1.5) * (t - 1.5); };
  EXPECT_EQ(m.run(), 0);
}

// The search ends at its best trial, which need not be the last one, and
// succeeds only when that trial is below f0.
TEST(LineSearchGolden, EndsAtTheBestTrialAndFailsWithoutDecrease) {
  struct Case {
    const char* name;
    std::function<double(double)> f;
    int32_t limit;
    double f0;
    int32_t result;
  } cases[] = {
      // trials 1.854 (0.729), 1.146 (0.0213), 0.708 (0.085): the last is worse
      {"last trial above f0", [](double t) { return (t - 1) * (t - 1); }, 1, 0.05, 1},
      {"last trial better than f0, not best", [](double t) { return (t - 1) * (t - 1); }, 1, 0.5, 1},
      {"best trial is the last", [](double t) { return (t - 0.5) * (t - 0.5); }, 1, 0.5, 1},
      {"converged bracket", [](double t) { return (t - 2.2) * (t - 2.2); }, 1000, 0.1, 1},
      {"limit reached without decrease", [](double t) { return (t - 1) * (t - 1); }, 1, 0.01, 0},
      {"bracket closed without decrease", [](double t) { return 1.0 + (t - 2.0) * (t - 2.0); }, 1000, 0.5, 0},
  };
  for (const Case& c : cases) {
    Line l('G', c.limit, c.f0);
    l.f = c.f;
    l.c.f = -123.0;
    l.c.stepTaken = -5.0;
    const int32_t r = l.run();
    EXPECT_EQ(r, c.result) << c.name;
    ASSERT_GE(l.trials.size(), 2u);
    // the best of the trials of the search proper (a re-evaluation adds none)
    double bestT = l.trials[0], bestF = c.f(l.trials[0]);
    for (double t : l.trials)
      if (c.f(t) < bestF) {
        bestT = t;
        bestF = c.f(t);
      }
    if (c.result == 1) {
      EXPECT_EQ(l.x[0], bestT) << c.name;
      EXPECT_EQ(l.trials.back(), bestT) << c.name;  // the callback last saw the best point
      EXPECT_EQ(l.c.f, bestF) << c.name;
      EXPECT_LT(l.c.f, c.f0) << c.name;
      EXPECT_EQ(l.c.stepTaken, bestT) << c.name;
      const size_t searched = 2 + (size_t)l.c.count;
      EXPECT_EQ(l.trials.size(), searched + (l.trials[searched - 1] == bestT ? 0 : 1)) << c.name;
    } else {
      EXPECT_GE(bestF, c.f0) << c.name;
      EXPECT_EQ(l.c.f, -123.0) << c.name;  // nothing reported on failure
      EXPECT_EQ(l.c.stepTaken, -5.0) << c.name;
    }
  }
}

TEST(LineSearchGolden, BracketClosedWithoutDecreaseIsFailure) {
  // Every trial is above f0: narrowing the bracket is no success.
  Line l('G', 1000, 0.0);
  l.f = [](double t) { return 1.0 + (t - 2.0) * (t - 2.0); };
  EXPECT_EQ(l.run(), 0);
  EXPECT_LT(l.c.count, 1000);  // stopped by the bracket width
  // with a decrease somewhere it succeeds
  Line m('G', 1000, 0.5);
  m.f = [](double t) { return (t - 2.0) * (t - 2.0); };
  EXPECT_EQ(m.run(), 1);
  EXPECT_NEAR(m.x[0], 2.0, 5e-3);
}

}  // namespace

// The negligible-step test compares the norms of the point before the first
// trial and of the direction, whatever the length of the vectors: with the
// point s times a vector of ones, the direction minus ones and a base of
// zeros, a halving search that never improves stops at the first step
// t <= 2^-53 s (the unit roundoff lies just above 2^-53). A base of zeros
// would never stop before the limit.
TEST(LineSearchHalving, NegligibleStepScalesWithThePointBeforeTheSearch) {
  struct Case {
    int32_t n;
    double scale;
    int32_t count;
  } cases[] = {{1, 1.0, 53}, {6, 8.0, 50}, {32, 0.25, 55}, {33, 8.0, 50}, {100, 0.25, 55}, {33, 0.0, 200}};
  for (const Case& k : cases) {
    std::vector<double> x(k.n, k.scale), x0(k.n, 0.0), d(k.n, -1.0);
    LineSearchCtl c{};
    c.method = 'H';
    c.limit = 200;
    c.f0 = 1.0;
    c.step = 1.0;
    c.ctx = nullptr;
    c.objective = [](void*) { return 2.0; };
    EXPECT_EQ(zlnsrch(d.data(), x.data(), x0.data(), k.n, &c), 0) << k.n << " " << k.scale;
    EXPECT_EQ(c.count, k.count) << k.n << " " << k.scale;
  }
}
