#include "tarvelix/prob/quadtrap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "host/missing.h"
#include "test/prob/prob2_fixture.h"

namespace {

QuadRecord basic(int kind, QuadIntegrand f, void* ctx = nullptr) {
  QuadRecord q{};
  q.eps = 2e-15;
  q.kind = kind;
  q.step0 = 1.0;
  q.maxHalvings = 10;
  q.convMode = 1;
  q.integrand = f;
  q.ctx = ctx;
  return q;
}

int32_t gauss(double x, void*, double* v) {
  *v = std::exp(-x * x);
  return 0;
}

int32_t gammaKernel(double t, void*, double* v) {
  *v = t * t * std::exp(-t);
  return 0;
}

int32_t invSqrt(double x, void*, double* v) {
  *v = 1.0 / std::sqrt(x);
  return 0;
}

}  // namespace

TEST(QuadTrap, IntegratesOverLineHalfLineAndInterval) {
  double out = 0.0;
  QuadRecord q = basic(1, gauss);
  ASSERT_EQ(quad_trap(&q, &out), 0);
  EXPECT_NEAR(out, std::sqrt(M_PI), 1e-15);

  q = basic(2, gammaKernel);
  q.centre = 2.0;
  ASSERT_EQ(quad_trap(&q, &out), 0);
  EXPECT_NEAR(out, 2.0, 2e-15);

  // End-point singularity of x^(-1/2) on [0, 1].
  q = basic(3, invSqrt);
  q.upper = 1.0;
  q.centre = 0.5;
  ASSERT_EQ(quad_trap(&q, &out), 0);
  EXPECT_NEAR(out, 2.0, 1e-13);
  EXPECT_GE(q.halvings, 1);
  EXPECT_LT(q.relChange, 1e-7);
}

namespace {
// A unit Gaussian with a narrow bump of small mass a at x = 3.
struct Bump {
  double a, w;
};
int32_t gaussWithBump(double x, void* c, double* v) {
  const auto* b = static_cast<const Bump*>(c);
  const double z = (x - 3.0) / b->w;
  *v = std::exp(-x * x) + b->a * std::exp(-z * z);
  return 0;
}
}  // namespace

// The whole settles to nine digits at a step that does not yet resolve a
// narrow part of small mass: a level converges only when its change is
// within the tolerance, so the bump's share is in the result to the last
// digits (a change within the square root of the tolerance stopped two
// levels in, 1e-9 off).
TEST(QuadTrap, ASmallNarrowPartIsResolvedBeforeConverging) {
  for (const Bump b : {Bump{1e-8, 0.05}, Bump{1e-9, 0.05}, Bump{1e-8, 0.02}}) {
    SCOPED_TRACE(std::to_string(b.a) + " " + std::to_string(b.w));
    QuadRecord q = basic(1, gaussWithBump, const_cast<Bump*>(&b));
    double out = 0.0;
    ASSERT_EQ(quad_trap(&q, &out), 0);
    const double exact = std::sqrt(M_PI) * (1.0 + b.a * b.w);
    EXPECT_NEAR(out, exact, 4e-15 * exact);
  }
}

namespace {
struct ExpCtx {
  QuadRecord* q;
  double shape;
};
// t^shape e^-t as a mantissa with the exponent kept in the record.
int32_t bigGamma(double t, void* c, double* v) {
  auto* ctx = static_cast<ExpCtx*>(c);
  const double lv = ctx->shape * std::log(t) - t;
  if (lv > ctx->q->valueExp) ctx->q->valueExp = static_cast<int32_t>(lv) + 1;
  *v = std::exp(lv - ctx->q->valueExp);
  return 0;
}
}  // namespace

TEST(QuadTrap, ExponentModeCarriesValuesBeyondTheDoubleRange) {
  QuadRecord q = basic(2, bigGamma);
  ExpCtx ctx{&q, 500.0};
  q.ctx = &ctx;
  q.centre = 500.0;
  q.step0 = 0.1;
  q.scaled = 1;
  q.expBase = 2.718281828459045;
  q.valueExp = -2147483647;
  double out = 0.0;
  ASSERT_EQ(quad_trap(&q, &out), 0);
  // Gamma(501) is about e^2605; no double holds it.
  EXPECT_NEAR(std::log(out) + q.valueExp, std::lgamma(501.0), 1e-11);
}

TEST(QuadTrap, ExponentModeSettlesOnTheScaleOfTheIntegral) {
  // Gamma(1e6) as the integral of t^(1e6 - 1) e^-t: its log is about 1.3e7,
  // so a test relative to the log would stop with a few digits settled.
  QuadRecord q = basic(2, bigGamma);
  ExpCtx ctx{&q, 1e6 - 1.0};
  q.ctx = &ctx;
  q.centre = 1e6;
  q.step0 = 0.1;
  q.maxHalvings = 30;
  q.scaled = 1;
  q.expBase = 2.718281828459045;
  q.valueExp = -2147483647;
  double out = 0.0;
  ASSERT_EQ(quad_trap(&q, &out), 0);
  // Only the part of log Gamma(1e6) below its integer part carries the
  // error: the reference gives that part.
  const auto rows = prob2::tailRowsOf("log_gamma_frac");
  ASSERT_FALSE(rows.empty());
  const prob2::RefRow* ref = nullptr;
  for (const auto& r : rows)
    if (r.a[0] == 1e6) ref = &r;
  ASSERT_NE(ref, nullptr);
  const double got = std::log(out) + (q.valueExp - ref->a[1]);
  EXPECT_NEAR(got, ref->value, 1e-9);
  EXPECT_LT(q.relChange, 1e-7);
}

namespace {
struct CountCtx {
  QuadRecord* q;
  int calls;
};
int32_t lowersExponent(double x, void* c, double* v) {
  auto* ctx = static_cast<CountCtx*>(c);
  *v = std::exp(-x * x);
  // (held - value) ln e = 1000 > 709.78 on the third call.
  if (++ctx->calls == 3) ctx->q->valueExp = ctx->q->heldExp - 1000;
  return 0;
}
}  // namespace

TEST(QuadTrap, RescalingThatWouldOverflowFails) {
  QuadRecord q = basic(1, lowersExponent);
  CountCtx ctx{&q, 0};
  q.ctx = &ctx;
  q.scaled = 1;
  q.expBase = 2.718281828459045;
  double out = 42.0;
  EXPECT_EQ(quad_trap(&q, &out), 1);
  EXPECT_EQ(out, 42.0);
}

namespace {
int32_t missingAway(double x, void*, double* v) {
  // A value the host marks as missing, returned with success status.
  *v = std::fabs(x) > 1.5 ? kMissing : std::exp(-x * x);
  return 0;
}
int32_t missingAwayHalf(double x, void*, double* v) {
  *v = x > 3.0 ? kMissing : std::exp(-x);
  return 0;
}
}  // namespace

TEST(QuadTrap, MissingIntegrandValueFailsTheCall) {
  for (int kind : {1, 2}) {
    QuadRecord q = basic(kind, kind == 1 ? missingAway : missingAwayHalf);
    q.centre = 1.0;
    double out = 7.0;
    EXPECT_EQ(quad_trap(&q, &out), 1) << "kind " << kind;
    EXPECT_EQ(out, 7.0);
    // At once, in the first pass, not after a run of halvings on a NaN sum.
    EXPECT_EQ(q.halvings, 0) << "kind " << kind;
  }
}

namespace {
int32_t spike(double x, void*, double* v) {
  *v = x == 0.0 ? 1.0 : 0.0;
  return 0;
}
int32_t failing(double, void*, double*) { return 3; }
int32_t huge(double, void*, double* v) {
  *v = 1e200;
  return 0;
}
int32_t stopping(double, void* c, double* v) {
  static_cast<QuadRecord*>(c)->stop = 1;
  *v = 1.0;
  return 0;
}
}  // namespace

TEST(QuadTrap, FirstPassCountsAndZeroHalvings) {
  // Zero away from the centre: each sweep stops after three terms.
  QuadRecord q = basic(1, spike);
  q.eps3 = q.eps * 0.33333333333333;
  q.countFwd = q.countBack = 10000;
  q.offset = 1.0;
  ASSERT_EQ(quad_trap_pass(1, &q), 0);
  EXPECT_EQ(q.countFwd, 3);
  EXPECT_EQ(q.countBack, 3);
  EXPECT_EQ(q.estimate, 1.0);

  // Without the stop rule exactly the given counts are taken.
  q.countFwd = 7;
  q.countBack = 5;
  ASSERT_EQ(quad_trap_pass(0, &q), 0);
  EXPECT_EQ(q.countFwd, 7);
  EXPECT_EQ(q.countBack, 5);

  q = basic(1, gauss);
  q.maxHalvings = 0;
  double out = 3.0;
  EXPECT_EQ(quad_trap(&q, &out), 1);
  EXPECT_EQ(out, 3.0);
}

TEST(QuadTrap, IntegrandFailureAndStopFail) {
  double out = 0.0;
  QuadRecord q = basic(1, failing);
  EXPECT_EQ(quad_trap(&q, &out), 1);
  q = basic(1, stopping);
  q.ctx = &q;
  EXPECT_EQ(quad_trap(&q, &out), 1);
  EXPECT_NE(q.stop, 0);
  // A running sum beyond 1.34e154 fails and says so in `stop`.
  q = basic(1, huge);
  EXPECT_EQ(quad_trap(&q, &out), 1);
  EXPECT_EQ(q.stop, 1);
}

TEST(QuadTrap, CentreOnAnEndFailsAndBadCentresAreReplaced) {
  double out = 0.0;
  QuadRecord q = basic(3, invSqrt);
  q.lower = 0.0;
  q.upper = 1.0;
  q.centre = 0.0;  // central abscissa is the end a
  EXPECT_EQ(quad_trap(&q, &out), 1);

  q = basic(2, gammaKernel);
  q.lower = 1e20;
  q.centre = 1e20;  // t0 falls back to the step, 1, which is lost against a
  EXPECT_EQ(quad_trap(&q, &out), 1);

  // Kind 2 with x0 <= a: t0 becomes the step.
  q = basic(2, gammaKernel);
  q.centre = -4.0;
  q.step0 = 0.5;
  ASSERT_EQ(quad_trap(&q, &out), 0);
  EXPECT_EQ(q.centre, 0.5);
  EXPECT_NEAR(out, 2.0, 2e-15);

  // Kind 3 with x0 at b: t0 = 1.
  q = basic(3, invSqrt);
  q.upper = 1.0;
  q.centre = 1.0;
  ASSERT_EQ(quad_trap(&q, &out), 0);
  EXPECT_EQ(q.centre, 1.0);
  EXPECT_NEAR(out, 2.0, 1e-13);
}

TEST(QuadTrap, UnknownConvergenceModeNeverConverges) {
  QuadRecord q = basic(1, gauss);
  q.convMode = 2;
  q.maxHalvings = 4;
  double out = 0.0;
  EXPECT_EQ(quad_trap(&q, &out), 1);
  EXPECT_EQ(q.halvings, 5);
}

namespace {
// exp(-x^2)/sqrt(pi) in exponent mode: the integral is exactly 1, its log 0.
int32_t unitGauss(double x, void*, double* v) {
  *v = std::exp(-x * x) / std::sqrt(M_PI);
  return 0;
}
}  // namespace

TEST(QuadTrap, ConvergenceModesAndTheNearZeroLog) {
  double out = 0.0;
  QuadRecord q = basic(1, gauss);
  q.convMode = 0;
  ASSERT_EQ(quad_trap(&q, &out), 0);
  EXPECT_NEAR(out, std::sqrt(M_PI), 1e-15);

  q = basic(1, gauss);
  q.tightMarker = 1234567;  // eps^(3/4)
  ASSERT_EQ(quad_trap(&q, &out), 0);
  EXPECT_NEAR(out, std::sqrt(M_PI), 1e-15);

  // A log of the integral next to 0 converges like any other: the levels
  // are compared on the scale of the integral, with or without the
  // near-zero acceptance.
  q = basic(1, unitGauss);
  q.scaled = 1;
  q.expBase = 2.718281828459045;
  q.maxHalvings = 6;
  ASSERT_EQ(quad_trap(&q, &out), 0);
  EXPECT_NEAR(out, 1.0, 1e-15);
  q = basic(1, unitGauss);
  q.scaled = 1;
  q.expBase = 2.718281828459045;
  q.maxHalvings = 6;
  q.acceptNearZeroLog = 1;
  ASSERT_EQ(quad_trap(&q, &out), 0);
  EXPECT_NEAR(out, 1.0, 1e-15);
  EXPECT_EQ(q.valueExp, 0);
}
