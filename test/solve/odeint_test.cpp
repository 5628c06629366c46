// The stiff integrator on systems with known solutions.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvelix/solve/dert.h"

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

struct Integration {
  OdeState s{};
  std::vector<double> work, ymax, out;
  std::vector<int32_t> piv;
  Integration(Linear* q, int blocks, double eps) {
    s.blockDim = q->dim;
    s.blocks = blocks;
    s.n = blocks * q->dim;
    work.assign((size_t)odeint_worksize(s.n, s.blockDim), 0.0);
    ymax.assign((size_t)s.n, 0.0);
    out.assign((size_t)s.n, NAN);
    piv.assign((size_t)s.blockDim, 0);
    s.work = work.data();
    s.pivots = piv.data();
    s.eps = eps;
    s.hMin = 1e-14;
    s.hMax = 1e300;
    s.yFloor = 1.0;
    s.startMode = 2;
    s.owner = q;
    s.derivative = deriv;
    s.jacobian = jac;
  }
  int32_t go(double t0, double t1, double h0, std::vector<double>& y) {
    s.t = t0;
    s.tOut = t1;
    s.hNext = h0;
    return odeint_integrate(&s, y.data(), ymax.data(), out.data());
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
