// The stiff integrator on systems with known solutions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvelix/integrate/dert.h"

namespace {

// y' = A y for every block, blocks of dimension 2 (or 1 with a[0][0] only);
// with `coupled` the second block is the sensitivity of the first by -a00:
// s' = A s - y (for y' = -k y, ds/dk = -k s - y).
struct Linear {
  double a[2][2] = {};
  int dim = 2;
  bool coupled = false;
  double stopAt = INFINITY;
  int calls = 0;
};

void deriv(OdeState* s, double t, const double* y, double* f) {
  auto* q = static_cast<Linear*>(s->owner);
  ++q->calls;
  if (t > q->stopAt) {
    s->status = 4;
    return;
  }
  for (int b = 0; b < s->blocks; ++b)
    for (int r = 0; r < q->dim; ++r) {
      double v = 0;
      for (int c = 0; c < q->dim; ++c) v += q->a[r][c] * y[b * q->dim + c];
      if (q->coupled && b == 1) v -= y[r];
      f[b * q->dim + r] = v;
    }
}

void jac(OdeState* s, double, const double*, double* J) {
  auto* q = static_cast<Linear*>(s->owner);
  for (int r = 0; r < q->dim; ++r)
    for (int c = 0; c < q->dim; ++c) J[r * q->dim + c] = q->a[r][c];
}

// One integration as the drivers run it: block mode, each interval started
// afresh from y at order 1 (y advanced to the end on success).
struct Integration {
  OdeState s{};
  std::vector<double> Y, Yd, work, ymax, out, bw;
  std::vector<int32_t> piv;
  Integration(Linear* q, int blocks, double eps) {
    s.blockDim = q->dim;
    s.blocks = blocks;
    s.n = blocks * q->dim;
    s.jacMode = 2;
    Y.assign(32 * (size_t)s.n, 0.0);
    Yd.assign(4 * (size_t)s.n, 0.0);
    work.assign((size_t)odeint_worksize(s.n, s.blockDim), 0.0);
    ymax.assign((size_t)s.n, 0.0);
    out.assign((size_t)s.n, NAN);
    bw.assign((size_t)s.blockDim, 0.0);
    piv.assign((size_t)s.blockDim, 0);
    s.work = work.data();
    s.pivots = piv.data();
    s.blockWork = bw.data();
    s.eps = eps;
    s.hMin = 1e-14;
    s.hMax = 1e300;
    s.yFloor = 1.0;
    s.owner = q;
    s.derivative = deriv;
    s.jacobian = jac;
  }
  int32_t go(double t0, double t1, double h0, std::vector<double>& y) {
    std::copy(y.begin(), y.end(), Y.begin());
    s.startMode = 2;
    s.status = 0;
    s.t = t0;
    s.tOut = t1;
    s.hNext = h0;
    const int32_t st = odeint_integrate(&s, Y.data(), Yd.data(), ymax.data(), out.data());
    if (st == 0) std::copy(out.begin(), out.end(), y.begin());
    return st;
  }
};

}  // namespace

// Eigenvalues -1 and -1e6: after the fast transient the steps grow with
// the slow mode, far beyond the explicit stability limit 2e-6 (which would
// take five million steps), and the solution keeps its accuracy (the error
// weights have the floor 1, so the error is absolute for small values).
TEST(OdeInt, StiffLinearSystemTakesLargeStepsAndStaysAccurate) {
  Linear q;
  q.a[0][0] = q.a[1][1] = -(1e6 + 1) / 2;
  q.a[0][1] = q.a[1][0] = (1e6 - 1) / 2;
  Integration r(&q, 1, 1e-9);
  std::vector<double> y = {2.0, 0.0};
  ASSERT_EQ(r.go(0, 10, 1e-7, y), 0);
  const double slow = std::exp(-10.0);   // the fast mode is gone
  EXPECT_NEAR(r.out[0], slow, 1e-7);
  EXPECT_NEAR(r.out[1], slow, 1e-7);
  EXPECT_LT(r.s.accepted, 5000);
  EXPECT_DOUBLE_EQ(r.s.t, 10.0);
  // Continuing over a second interval from the state reached.
  ASSERT_EQ(r.go(10, 12, r.s.hNext, y), 0);
  EXPECT_NEAR(r.out[0], std::exp(-12.0), 1e-7);
}

// A second block integrated beside the state with the same factored matrix:
// the sensitivity of y0 exp(-k t) by k is -t y0 exp(-k t).
TEST(OdeInt, SensitivityBlockFollowsTheDerivativeOfTheSolution) {
  Linear q;
  q.dim = 1;
  q.a[0][0] = -0.7;
  q.coupled = true;
  Integration r(&q, 2, 1e-10);
  std::vector<double> y = {3.0, 0.0};
  ASSERT_EQ(r.go(0, 4, 1e-3, y), 0);
  const double sol = 3.0 * std::exp(-0.7 * 4);
  EXPECT_NEAR(r.out[0], sol, 1e-6);
  EXPECT_NEAR(r.out[1], -4.0 * sol, 1e-6);
}

// Edge cases: nothing to do, no tolerance, a callback that stops.
TEST(OdeInt, EdgeCases) {
  struct Case {
    const char* what;
    double t0, t1, eps, stopAt;
    int32_t status;
  };
  const Case cases[] = {
      {"already at the output time", 2.0, 2.0, 1e-9, INFINITY, 0},
      {"zero tolerance", 0.0, 1.0, 0.0, INFINITY, 1},
      {"callback stops", 0.0, 1.0, 1e-9, 0.5, 4},
  };
  for (const Case& c : cases) {
    Linear q;
    q.dim = 1;
    q.a[0][0] = -1.0;
    q.stopAt = c.stopAt;
    Integration r(&q, 1, c.eps);
    std::vector<double> y = {1.0};
    EXPECT_EQ(r.go(c.t0, c.t1, 0.01, y), c.status) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(r.out[0], 1.0) << c.what;
      EXPECT_EQ(q.calls, 0) << c.what;
    } else {
      // Stopped before the output time, with no result written.
      EXPECT_TRUE(std::isnan(r.out[0])) << c.what;
      EXPECT_LE(r.s.t, std::min(c.stopAt, c.t1)) << c.what;
    }
  }
}

// ------------------------------------------------------------ the full form
namespace {

// The three-species kinetics: y1' = -0.04 y1 + 1e4 y2 y3, y2' = 0.04 y1 - 1e4 y2 y3
// - 3e7 y2^2, with y3 = 1 - y1 - y2 either an algebraic component of the
// block (residual y3 + y1 + y2 - 1) or a third differential component
// y3' = 3e7 y2^2.
struct Kinetics {
  bool algebraic = true;
};

void robDeriv(OdeState* s, double, const double* y, double* f) {
  auto* r = static_cast<Kinetics*>(s->owner);
  ++s->derivEvals;
  const double y3 = r->algebraic ? s->algValue[0] : y[2];
  f[0] = -0.04 * y[0] + 1e4 * y[1] * y3;
  f[1] = 0.04 * y[0] - 1e4 * y[1] * y3 - 3e7 * y[1] * y[1];
  if (r->algebraic) s->algResid[0] = y3 + y[0] + y[1] - 1.0;
  else f[2] = 3e7 * y[1] * y[1];
}

void robJac(OdeState* s, double, const double* y, double* J) {
  auto* r = static_cast<Kinetics*>(s->owner);
  const double y3 = r->algebraic ? s->algValue[0] : y[2];
  const double last[3] = {r->algebraic ? 1.0 : 0.0, r->algebraic ? 1.0 : 6e7 * y[1], r->algebraic ? 1.0 : 0.0};
  const double rows[3][3] = {{-0.04, 1e4 * y3, 1e4 * y[1]},
                             {0.04, -1e4 * y3 - 6e7 * y[1], -1e4 * y[1]},
                             {last[0], last[1], last[2]}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) J[i * 3 + j] = rows[i][j];
}

// The state and every array of one integration in the full form.
struct Full {
  OdeState s{};
  std::vector<double> Y, Yd, work, ymax, out, alg, resid, bw;
  std::vector<int32_t> piv;
  Full(int32_t n, int32_t blockDim, int32_t algCount, int32_t jacMode, double eps) {
    s.n = n;
    s.blocks = 1;
    s.blockDim = blockDim;
    s.algCount = algCount;
    s.jacMode = jacMode;
    const int32_t nm = jacMode == 2 ? blockDim : n;
    Y.assign(32 * (size_t)n, 0.0);
    Yd.assign(4 * (size_t)n, 0.0);
    work.assign(13 * (size_t)n + 2 * (size_t)nm * nm, 0.0);
    ymax.assign((size_t)n, 0.0);
    out.assign((size_t)n, NAN);
    alg.assign((size_t)std::max(algCount, 1), 0.0);
    resid.assign(alg.size(), 0.0);
    bw.assign((size_t)blockDim, 0.0);
    piv.assign((size_t)nm, 0);
    s.work = work.data();
    s.pivots = piv.data();
    s.algValue = alg.data();
    s.algResid = resid.data();
    s.blockWork = bw.data();
    s.eps = eps;
    s.hMin = 1e-14;
    s.hMax = 1.7976931348623157e308;
    s.yFloor = 1.0;
    s.startMode = 2;
  }
  int32_t go(double tOut) {
    s.tOut = tOut;
    return odeint_integrate(&s, Y.data(), Yd.data(), ymax.data(), out.data());
  }
};

}  // namespace

// The three-species kinetics over t = 0 to 4e5, continuing from one output time to
// the next, against the reference of test/integrate/data/make_kinetics_reference.py
// (two stiff solvers agreeing to 1e-9). With the algebraic component in
// block mode (Jacobian from the callback), and with three differential
// components and a Jacobian by difference quotients or from the callback. The accepted steps
// (cycles) at 1e-10 stay within 1.5 times the 1,123 steps a classic
// variable-order backward-differentiation code takes on the same problem.
TEST(OdeIntFull, ThreeSpeciesKineticsMatchTheReference) {
  const double times[] = {0.4, 4, 40, 400, 4000, 40000, 400000};
  const double y1[] = {0.98517211386098835, 0.90551867858425583, 0.71582706871940316, 0.45051866847110217,
                       0.18320225777670851, 0.038983377085483661, 0.0049382745209828232};
  const double y2[] = {3.3863953789749042e-05, 2.2404756875602327e-05, 9.1855347645576372e-06,
                       3.2229014416746039e-06, 8.9423712527758672e-07, 1.6217683159097169e-07,
                       1.9849940879555498e-08};
  struct Case {
    const char* what;
    bool algebraic;
    int32_t jacMode;
  };
  for (const Case& c : {Case{"algebraic y3, block mode", true, 2}, Case{"three equations, difference Jacobian", false, 1},
                        Case{"three equations, Jacobian from the callback", false, 0}}) {
    Kinetics rob{c.algebraic};
    Full f(c.algebraic ? 2 : 3, 3, c.algebraic ? 1 : 0, c.jacMode, 1e-10);
    f.s.owner = &rob;
    f.s.derivative = robDeriv;
    f.s.jacobian = robJac;
    f.s.yFloor = 1.0;
    f.Y[0] = 1.0;
    f.alg[0] = 0.0;
    f.s.t = 0;
    f.s.hNext = 1e-6;
    for (size_t k = 0; k < std::size(times); ++k) {
      ASSERT_EQ(f.go(times[k]), 0) << c.what << " at " << times[k];
      EXPECT_EQ(f.s.t, times[k]) << c.what;
      EXPECT_NEAR(f.out[0], y1[k], 1e-6 * y1[k]) << c.what << " y1 at " << times[k];
      // The weights have the floor 1: y2 is held to the tolerance as an
      // absolute error, which is 1e-6 relative while y2 is near its largest.
      EXPECT_NEAR(f.out[1], y2[k], times[k] <= 40 ? 1e-6 * y2[k] : 1e-10) << c.what << " y2 at " << times[k];
      const double y3 = c.algebraic ? f.alg[0] : f.out[2];
      EXPECT_NEAR(y3, 1.0 - y1[k] - y2[k], 1e-6) << c.what << " y3 at " << times[k];
    }
    std::printf("[ kinetics ] %s: %d accepted substeps in %d cycles, %d derivative evaluations, %d factorizations, "
                "%d Jacobians, %d error-test and %d corrector failures\n",
                c.what, f.s.acceptedSteps, f.s.accepted, f.s.derivEvals, f.s.factorizations, f.s.jacEvals, f.s.rejected,
                f.s.corrFailures);
    EXPECT_LE(f.s.accepted, 1.5 * 1123) << c.what;
  }
}

namespace {

// y' = a y + b sin(t): smooth, so a long run climbs through the orders.
struct Forced {
  double a = -1.0, b = 0.0;
  std::vector<double> hs;
  std::vector<int32_t> orders;
  std::vector<double> ts;
  std::vector<int32_t> failures;  // failures of any kind so far
};

void forcedDeriv(OdeState* s, double t, const double* y, double* f) {
  auto* p = static_cast<Forced*>(s->owner);
  ++s->derivEvals;
  f[0] = p->a * y[0] + p->b * std::sin(t);
}

void forcedJac(OdeState* s, double, const double*, double* J) { J[0] = static_cast<Forced*>(s->owner)->a; }

void forcedCycle(OdeState* s, double t) {
  auto* p = static_cast<Forced*>(s->owner);
  p->hs.push_back(s->h);
  p->orders.push_back(s->order);
  p->ts.push_back(t);
  p->failures.push_back(s->rejected + s->corrFailures);
}

}  // namespace

// The rules of the integration loop, each on y' = a y + b sin t: the status
// of a zero tolerance and of a singular iteration matrix, no cycle when the
// end time is within rounding of the start, the orders 1 to 7, no step
// change by less than a factor 1.1, and a shortened last cycle that ends
// exactly on the end time.
TEST(OdeIntFull, LoopRules) {
  struct Case {
    const char* what;
    double a, b, eps, t0, t1, h0, hMin;
    int32_t status;
  };
  const Case cases[] = {
      {"zero tolerance", -1, 0, 0.0, 0, 1, 0.01, 1e-14, 1},
      // The first matrix 1 - h a is zero.
      {"singular iteration matrix", 2, 0, 1e-8, 0, 10, 0.5, 1e-14, 1},
      {"end within rounding of the start", -1, 0, 1e-8, 1e6, 1e6 + 5e-10, 0.01, 1e-14, 0},
      {"step floor above what the accuracy needs", -1e4, 1, 1e-12, 0, 1, 0.3, 0.2, 3},
      {"long smooth run", -0.5, 1, 1e-11, 0, 200.0 / 3, 1e-4, 1e-14, 0},
      {"short run", -2, 1, 1e-7, 0.1, 0.7, 0.5, 1e-14, 0},
      {"one third", -1, 0, 1e-9, 0, 1.0 / 3, 1e-3, 1e-14, 0},
  };
  for (const Case& c : cases) {
    Forced p;
    p.a = c.a;
    p.b = c.b;
    Full f(1, 1, 0, 2, c.eps);
    f.s.owner = &p;
    f.s.derivative = forcedDeriv;
    f.s.jacobian = forcedJac;
    f.s.onCycle = forcedCycle;
    f.s.hMin = c.hMin;
    f.Y[0] = 1.0;
    f.s.t = c.t0;
    f.s.hNext = c.h0;
    const int32_t st = f.go(c.t1);
    EXPECT_EQ(st, c.status) << c.what;
    if (st != 0) {
      EXPECT_TRUE(std::isnan(f.out[0])) << c.what;
      continue;
    }
    if (c.t1 - c.t0 < 1e-8) {
      EXPECT_EQ(f.s.derivEvals, 0) << c.what;
      EXPECT_EQ(f.out[0], 1.0) << c.what;
      continue;
    }
    EXPECT_EQ(f.s.t, c.t1) << c.what;
    EXPECT_EQ(p.ts.back(), c.t1) << c.what;
    // The closed form of y' = a y + b sin t from y(t0) = 1.
    const double k = c.b / (c.a * c.a + 1);
    auto part = [&](double t) { return k * (-c.a * std::sin(t) - std::cos(t)); };
    const double exact = part(c.t1) + (1.0 - part(c.t0)) * std::exp(c.a * (c.t1 - c.t0));
    EXPECT_NEAR(f.out[0], exact, 1e3 * c.eps) << c.what;
    int32_t lo = 8, hi = 0;
    for (size_t i = 0; i < p.orders.size(); ++i) {
      lo = std::min(lo, p.orders[i]);
      hi = std::max(hi, p.orders[i]);
      // Steps that follow a failure or end the run may change by any factor.
      if (i == 0 || i + 1 == p.hs.size() || p.failures[i] != p.failures[i - 1]) continue;
      const double r = p.hs[i] / p.hs[i - 1];
      EXPECT_FALSE(r > 1 && r < 1.1) << c.what << ": step ratio " << r << " at cycle " << i;
    }
    EXPECT_GE(lo, 1) << c.what;
    EXPECT_LE(hi, 7) << c.what;
    // The cycle callback sees accepted cycles only: each at a later time.
    for (size_t i = 1; i < p.ts.size(); ++i) EXPECT_GT(p.ts[i], p.ts[i - 1]) << c.what << " cycle " << i;
    if (std::string(c.what) == "long smooth run") {
      EXPECT_GE(hi, 5) << "the orders above 4 are reached";
    }
  }
}

// Block mode with two blocks sharing the factored matrix: the state of
// y' = -k y and its sensitivity by k, s' = -k s - y, whose solution is
// -t y0 exp(-k t); the sensitivity block enters the error control too.
TEST(OdeIntFull, SensitivityBlockSharesTheMatrix) {
  Linear q;
  q.dim = 1;
  q.a[0][0] = -0.7;
  q.coupled = true;
  Full f(2, 1, 0, 2, 1e-10);
  f.s.blocks = 2;
  f.s.owner = &q;
  f.s.derivative = deriv;
  f.s.jacobian = jac;
  f.Y[0] = 3.0;
  f.s.t = 0;
  f.s.hNext = 1e-3;
  for (double t : {1.0, 4.0}) {
    ASSERT_EQ(f.go(t), 0);
    const double sol = 3.0 * std::exp(-0.7 * t);
    EXPECT_NEAR(f.out[0], sol, 1e-7) << t;
    EXPECT_NEAR(f.out[1], -t * sol, 1e-7) << t;
  }
}

// The cost at tight bounds, with the Jacobian taken afresh at every cycle as
// FIT and SOLVE take it: the three-species kinetics over t = 0 to 4e5 with
// three differential equations. The counts of the reference are those of a
// variable-order backward-differentiation code with a dense direct solver
// and the analytic Jacobian on the same problem and weights
// (bench/ode_bench.cpp prints both sides in one run). The matrix factored
// at the first substep of a cycle serves the modified substeps, whose
// corrector coefficient is up to 1.3 times larger: the correction is scaled
// for it, and without that the iterations of those substeps run out (a
// corrector failure cuts the step by 0.3) and the cost at 1e-12 passes
// twice the reference's.
TEST(OdeIntFull, KineticsCostAtTightBounds) {
  const double times[] = {0.4, 4, 40, 400, 4000, 40000, 400000};
  const double y1[] = {0.98517211386098835, 0.90551867858425583, 0.71582706871940316, 0.45051866847110217,
                       0.18320225777670851, 0.038983377085483661, 0.0049382745209828232};
  struct Case {
    double eps;
    int32_t referenceDerivs;   // derivative evaluations of the reference code
    double relY1;              // accuracy asked of y1 at every output time
  };
  const Case cases[] = {{1e-8, 1193, 1e-5}, {1e-10, 1795, 1e-6}, {1e-12, 2571, 1e-7}};
  for (const Case& c : cases) {
    Kinetics rob{false};
    Full f(3, 3, 0, 0, c.eps);
    f.s.jacFresh = 1;
    f.s.owner = &rob;
    f.s.derivative = robDeriv;
    f.s.jacobian = robJac;
    f.Y[0] = 1.0;
    f.s.t = 0;
    f.s.hNext = 1e-6;
    for (size_t k = 0; k < std::size(times); ++k) {
      ASSERT_EQ(f.go(times[k]), 0) << c.eps << " at " << times[k];
      EXPECT_NEAR(f.out[0], y1[k], c.relY1 * y1[k]) << c.eps << " y1 at " << times[k];
      EXPECT_NEAR(f.out[0] + f.out[1] + f.out[2], 1.0, 1e3 * c.eps) << c.eps << " mass at " << times[k];
    }
    std::printf("[ kinetics ] %g: %d derivative evaluations (reference %d, ratio %.2f), %d cycles, %d error-test "
                "and %d corrector failures\n",
                c.eps, f.s.derivEvals, c.referenceDerivs, (double)f.s.derivEvals / c.referenceDerivs, f.s.accepted,
                f.s.rejected, f.s.corrFailures);
    EXPECT_LE(f.s.derivEvals, 1.8 * c.referenceDerivs) << c.eps;
  }
}
