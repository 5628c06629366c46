// The stand-in host's copula-simulation extension: the draws are exact
// conditional inversions (checked against the copulas' conditional
// distribution functions written out here), the root search above two
// dimensions agrees with the closed form, Gumbel asks for its values in
// the documented order, and malformed records and values are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "host/copsim.h"
#include "host/ext.h"
#include "minihost/core/host.h"
#include "minihost/ext/copsim.h"

namespace {

// Serves the requests from a queue of prepared value lists, in order, and
// records each request's count.
struct Feeder {
  std::vector<std::vector<double>> queue;
  size_t next = 0;
  std::vector<int64_t> counts;
};

void feed(CopulaRequest* r, void*, void*, void* ctx) {
  auto* f = static_cast<Feeder*>(ctx);
  f->counts.push_back(r->count);
  const std::vector<double>& v = f->queue[f->next++ % f->queue.size()];
  for (int64_t i = 0; i < r->count; ++i) r->buffer[i] = i < (int64_t)v.size() ? v[(size_t)i] : 0.5;
}

struct Ext {
  const CopSimExtension* ext = static_cast<const CopSimExtension*>(minihost::copsimExtension());
  Feeder feeder;
  CopSimInstance* inst = nullptr;
  Ext() {
    inst = ext->create(ext, &feeder, nullptr);
    inst->supply = feed;
  }
  ~Ext() { inst->destroy(inst); }
  // One draw of `kind` with theta in d dimensions: the values the copula
  // asks for come from `values` (for Gumbel: {U}, {W}, then the uniforms).
  int32_t draw(int32_t kind, double theta, std::vector<std::vector<double>> values, std::vector<double>& out) {
    feeder.queue = std::move(values);
    feeder.next = 0;
    feeder.counts.clear();
    CopulaSimBlock b{};
    b.kind = kind;
    b.theta = theta;
    b.dimension = (int32_t)out.size();
    b.uniforms = out.data();
    return inst->draw(inst, &b);
  }
};

// dC/du1 of the bivariate copulas: the conditional distribution of U2.
double claytonCond(double u1, double u2, double t) {
  return std::pow(u1, -t - 1) * std::pow(std::pow(u1, -t) + std::pow(u2, -t) - 1, -1 / t - 1);
}
double frankCond(double u1, double u2, double t) {
  // e^(-t u1) (e^(-t u2) - 1) / ((e^-t - 1) + (e^(-t u1) - 1)(e^(-t u2) - 1)), the
  // denominator multiplied out so that no two terms near 1 cancel.
  const double den = std::exp(-t) - std::exp(-t * u1) - std::exp(-t * u2) + std::exp(-t * (u1 + u2));
  return std::exp(-t * u1) * std::expm1(-t * u2) / den;
}

TEST(CopulaExtension, BivariateDrawsInvertTheConditionalDistribution) {
  Ext x;
  const double grid[] = {0.03, 0.2, 0.5, 0.77, 0.98};
  for (double theta : {0.3, 2.0, 9.0}) {
    for (double u1 : grid)
      for (double v : grid) {
        std::vector<double> out(2);
        ASSERT_EQ(x.draw(kCopSimClayton, theta, {{u1, v}}, out), 0);
        EXPECT_EQ(out[0], u1);
        EXPECT_NEAR(claytonCond(u1, out[1], theta), v, 1e-11) << theta << " " << u1 << " " << v;
      }
  }
  for (double theta : {-4.0, -1.0, 0.5, 5.736, 20.0}) {
    for (double u1 : grid)
      for (double v : grid) {
        std::vector<double> out(2);
        ASSERT_EQ(x.draw(kCopSimFrank, theta, {{u1, v}}, out), 0);
        EXPECT_NEAR(frankCond(u1, out[1], theta), v, 1e-11) << theta << " " << u1 << " " << v;
      }
  }
}

TEST(CopulaExtension, FrankRootSearchAgreesWithTheClosedForm) {
  // Above two dimensions each coordinate is found by bisection; its second
  // coordinate has the closed form of the bivariate draw.
  Ext x;
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> U(0.001, 0.999);
  for (double theta : {0.7, 5.736, 15.0}) {
    for (int rep = 0; rep < 50; ++rep) {
      const std::vector<double> v = {U(g), U(g), U(g), U(g)};
      std::vector<double> four(4), two(2);
      ASSERT_EQ(x.draw(kCopSimFrank, theta, {v}, four), 0);
      ASSERT_EQ(x.draw(kCopSimFrank, theta, {{v[0], v[1]}}, two), 0);
      EXPECT_NEAR(four[1], two[1], 1e-10) << theta;
      for (double u : four) EXPECT_TRUE(u > 0 && u < 1);
    }
  }
}

// The concordance coefficient tau of the pairs (a_i, b_i).
double tau(const std::vector<double>& a, const std::vector<double>& b) {
  double s = 0;
  const size_t n = a.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) s += ((a[i] - a[j]) * (b[i] - b[j]) > 0) ? 1 : -1;
  return s / ((double)n * (double)(n - 1) / 2);
}

TEST(CopulaExtension, EveryPairHasTheCopulasConcordance) {
  // 4 dimensions, 3000 draws: every pair's tau within 0.035 of theory
  // (about three standard errors), margins uniform (mean 1/2).
  struct Case {
    int32_t kind;
    double theta, tau;
  };
  const Case cases[] = {{kCopSimClayton, 2.0, 0.5}, {kCopSimFrank, 5.736, 0.4999844439}, {kCopSimGumbel, 2.0, 0.5},
                        {kCopSimGumbel, 1.0, 0.0}};
  for (const Case& c : cases) {
    Ext x;
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> U(0, 1);
    std::exponential_distribution<double> E(1);
    const int n = 3000, d = 4;
    std::vector<std::vector<double>> cols(d);
    for (int r = 0; r < n; ++r) {
      std::vector<double> v(d), out(d);
      for (double& e : v) e = U(g);
      std::vector<std::vector<double>> q = {v};
      if (c.kind == kCopSimGumbel) q = {{U(g)}, {E(g)}, v};
      ASSERT_EQ(x.draw(c.kind, c.theta, q, out), 0);
      for (int k = 0; k < d; ++k) cols[k].push_back(out[(size_t)k]);
    }
    for (int a = 0; a < d; ++a) {
      double m = 0;
      for (double u : cols[a]) m += u;
      EXPECT_NEAR(m / n, 0.5, 0.02) << c.kind << " margin " << a;
      for (int b = a + 1; b < d; ++b) EXPECT_NEAR(tau(cols[a], cols[b]), c.tau, 0.035) << c.kind << " " << a << b;
    }
  }
}

TEST(CopulaExtension, GumbelAsksForAUniformAnExponentialAndTheUniforms) {
  Ext x;
  std::vector<double> out(5);
  ASSERT_EQ(x.draw(kCopSimGumbel, 2.0, {{0.4}, {1.3}, {0.1, 0.2, 0.3, 0.4, 0.5}}, out), 0);
  EXPECT_EQ(x.feeder.counts, (std::vector<int64_t>{1, 1, 5}));
  // With the frailty V fixed, u_i = exp(-(-log v_i / V)^(1/theta)) keeps
  // the order of the v_i.
  for (size_t i = 1; i < out.size(); ++i) EXPECT_GT(out[i], out[i - 1]);
  // Clayton and Frank ask once, for as many values as the draw has.
  ASSERT_EQ(x.draw(kCopSimClayton, 1.0, {{0.1, 0.2, 0.3}}, out), 0);
  EXPECT_EQ(x.feeder.counts, (std::vector<int64_t>{5}));
}

TEST(CopulaExtension, RefusesWhatHasNoLaw) {
  Ext x;
  std::vector<double> two(2), three(3);
  struct Case {
    int32_t kind;
    double theta;
    std::vector<std::vector<double>> values;
    std::vector<double>* out;
    int32_t status;
  };
  const std::vector<double> ok3 = {0.2, 0.5, 0.7};
  const Case cases[] = {
      {kCopSimFrank, -1.0, {ok3}, &three, 2},          // no Frank law above 2 dimensions
      {kCopSimFrank, -1.0, {{0.2, 0.5}}, &two, 0},     // but there is one in 2
      {kCopSimFrank, 0.0, {{0.2, 0.5}}, &two, 2},
      {kCopSimClayton, 0.0, {ok3}, &three, 2},
      {kCopSimGumbel, 0.9, {{0.5}, {1.0}, ok3}, &three, 2},
      {kCopSimClayton, 2.0, {{0.2, 1.0, 0.5}}, &three, 3},  // a uniform at an end
      {kCopSimClayton, 2.0, {{0.2, NAN, 0.5}}, &three, 3},
      {kCopSimGumbel, 2.0, {{0.5}, {-1.0}, ok3}, &three, 3},  // a negative exponential
      {7, 2.0, {ok3}, &three, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x.draw(c.kind, c.theta, c.values, *c.out), c.status) << c.kind << " " << c.theta;
  }
  CopulaSimBlock b{};
  b.kind = kCopSimClayton;
  b.theta = 1;
  b.dimension = 0;
  b.uniforms = three.data();
  EXPECT_EQ(x.inst->draw(x.inst, &b), 1);
  b.dimension = 3;
  b.uniforms = nullptr;
  EXPECT_EQ(x.inst->draw(x.inst, &b), 1);
  b.uniforms = three.data();
  x.inst->supply = nullptr;
  EXPECT_EQ(x.inst->draw(x.inst, &b), 4);
}

TEST(CopulaExtension, LoadedByNameThroughTheHost) {
  const HostExt* e = minihost::context()->ext;
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->load(kCopSimExtName, 8, 0), minihost::copsimExtension());
  EXPECT_EQ(e->load(u"QZCOPSIM", 8, 0), minihost::copsimExtension());
  EXPECT_EQ(e->load(u"qzcopsi", 7, 0), nullptr);
}

}  // namespace
