// The Monte Carlo draws of a pass: the source of the normal values, the
// correlation and scaling of an observation's errors, and the parameters
// drawn per replicate.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "host/program.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/mcdraws.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/montecarlo/rannor.h"
#include "tarvelix/prob/normal.h"

namespace {

struct Fixture {
  ProcState ps{};
  std::unique_ptr<DataSetState> ds = std::make_unique<DataSetState>();
  McDraws d{};
  RunContext run{};
  Fixture() {
    run.ps = &ps;
    run.ds = ds.get();
    ds->mcDraws = &d;
  }
  // The quasi-random point of `count` coordinates of the kind `source`.
  void quasiPoint(RandomSource source, double* point, int32_t count) {
    d.source = source;
    d.point = point;
    d.pointCount = count;
  }
  // The m errors of an observation of replicate 1: the equations' indices,
  // the standard normals and the errors drawn.
  void errorSlots(int32_t m, int32_t* eqIndex, double* z, double* errors) {
    d.m = m;
    d.eqIndex = eqIndex;
    d.z = z;
    d.errors = errors;
    d.replicate = 1;
  }
};

// Parameters: the draws are the factor's rows times the normal values,
// from the last row up; each parameter gets its estimate plus its draw.
TEST(McDraws, ParametersOfAReplicate) {
  Fixture f;
  SymbolRecord a{}, b{};
  double va = 0, vb = 0;
  SymbolValue ra{}, rb{};
  ra.value[0] = 10;
  rb.value[0] = 20;
  a.value = &va, a.result = &ra;
  b.value = &vb, b.result = &rb;
  SymbolRecord* parms[] = {&a, &b};
  const double factor[] = {2, 1, 3};
  double draw[2];
  double point[] = {probnorm(0.5), probnorm(-1.0), 0.9};
  f.quasiPoint(RandomSource::Faure, point, 3);
  f.d.q = 2;
  f.d.parms = parms;
  f.d.parmFactor = factor;
  f.d.parmDraw = draw;
  f.d.replicate = 1;
  modpass_drawcorrerrs(&f.run);
  EXPECT_NEAR(va, 10 + 1.0, 1e-12);
  EXPECT_NEAR(vb, 20 - 2.5, 1e-12);
  EXPECT_EQ(f.d.pointIndex, 2);
  // The base solution restores the estimates and draws nothing.
  f.d.replicate = 0;
  modpass_drawcorrerrs(&f.run);
  EXPECT_EQ(va, 10.0);
  EXPECT_EQ(vb, 20.0);
  EXPECT_EQ(f.d.pointIndex, 2);
  // Without a factor every draw is 0.
  f.d.replicate = 2;
  f.d.parmFactor = nullptr;
  f.d.pointIndex = 0;
  modpass_drawcorrerrs(&f.run);
  EXPECT_EQ(va, 10.0);
  EXPECT_EQ(vb, 20.0);
}

// A quasi-random point of 10 coordinates and 4 errors an observation:
// points 1-4, then 5-8, then only 9 and 10 (the rest keep their values).
TEST(McDraws, QuasiPointRunsOut) {
  Fixture f;
  std::vector<double> point;
  for (int i = 1; i <= 10; ++i) point.push_back(i / 11.0);
  int32_t eq[4] = {0, 1, 2, 3};
  double z[4], e[4];
  f.quasiPoint(RandomSource::Sobol, point.data(), 10);
  f.errorSlots(4, eq, z, e);
  drawerrs(&f.run);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[i], probit(point[(size_t)i]));
  drawerrs(&f.run);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(e[i], probit(point[(size_t)i + 4]));
  drawerrs(&f.run);
  EXPECT_EQ(e[0], probit(point[8]));
  EXPECT_EQ(e[1], probit(point[9]));
  EXPECT_EQ(e[2], probit(point[6]));
  EXPECT_EQ(e[3], probit(point[7]));
  EXPECT_EQ(f.d.drawn, 1);
}

// Box-Muller from the seed word, two values in equation order, then the
// covariance factor applied once: e = D (L z), L the correlations' factor,
// D the standard deviations.
TEST(McDraws, PlainErrorsUseTheCovarianceFactorOnce) {
  Fixture f;
  int32_t eq[2] = {0, 1};
  double z[2], e[2];
  const double corr[] = {1, 0.6, 0.8};  // correlation 0.6
  const double sd[] = {2, 1};
  f.d.seed = 123;
  f.errorSlots(2, eq, z, e);
  f.d.factor = corr;
  f.d.sd = sd;
  uint32_t word = 123;
  for (int obs = 0; obs < 3; ++obs) {
    drawerrs(&f.run);
    const double z1 = rannor_boxmuller(&word), z2 = rannor_boxmuller(&word);
    EXPECT_EQ(z[0], z1);
    EXPECT_EQ(z[1], z2);
    // The Cholesky factor of [[4, 1.2], [1.2, 1]] is [[2, 0], [0.6, 0.8]].
    EXPECT_NEAR(e[0], 2 * z1, 1e-15);
    EXPECT_NEAR(e[1], 0.6 * z1 + 0.8 * z2, 1e-15);
  }
  EXPECT_EQ(f.d.seed, word);
  // Error-distribution groups take uniforms of the correlated standard
  // normals: no scaling.
  f.d.uniforms = 1;
  drawerrs(&f.run);
  const double z1 = rannor_boxmuller(&word), z2 = rannor_boxmuller(&word);
  EXPECT_NEAR(e[0], probnorm(z1), 1e-15);
  EXPECT_NEAR(e[1], probnorm(0.6 * z1 + 0.8 * z2), 1e-15);
  // The base solution draws nothing and leaves the seed.
  f.d.replicate = 0;
  drawerrs(&f.run);
  EXPECT_EQ(f.d.drawn, 0);
  EXPECT_EQ(f.d.seed, word);
}

// The usual draws (Box-Muller, no copula, no Wishart factor, errors not
// handed on as uniforms) take e = D (L z) in one step: bit for bit what
// the general steps give (the errors a copy of z, L applied in place by
// modcop_lowermul, then each scaled), with and without L and D, and with
// the errors in z's own buffer.
TEST(McDraws, UsualDrawsMatchTheGeneralStepsBitForBit) {
  struct Case {
    int32_t m;
    bool factor, sd, sameBuffer;
  };
  const Case cases[] = {{1, true, true, false},  {3, true, true, false},  {5, true, true, false},
                        {5, true, false, false}, {4, false, true, false}, {4, false, false, false},
                        {5, true, true, true},   {3, false, true, true}};
  // A lower factor whose rows mix magnitudes, so that another summation
  // order rounds differently.
  std::vector<double> L;
  for (int32_t i = 0; i < 5; ++i)
    for (int32_t j = 0; j <= i; ++j) L.push_back(j == i ? 0.3 + i : std::ldexp(1.0 + 0.37 * j, 10 - 9 * (i + j) % 23) / 3);
  const double sd[] = {1.7, 0.013, 2.9e3, 0.61, 1.0 / 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.m << ' ' << c.factor << ' ' << c.sd << ' ' << c.sameBuffer);
    Fixture f;
    int32_t eq[5] = {0, 1, 2, 3, 4};
    double z[5] = {}, e[5] = {};
    f.errorSlots(c.m, eq, z, c.sameBuffer ? z : e);
    f.d.seed = 987654321;
    f.d.factor = c.factor ? L.data() : nullptr;
    f.d.sd = c.sd ? sd : nullptr;
    uint32_t word = 987654321;
    for (int obs = 0; obs < 4; ++obs) {
      drawerrs(&f.run);
      double want[5];
      for (int32_t i = 0; i < c.m; ++i) want[i] = rannor_boxmuller(&word);
      if (c.factor) modcop_lowermul(L.data(), want, c.m);
      if (c.sd)
        for (int32_t i = 0; i < c.m; ++i) want[i] *= sd[i];
      const double* got = c.sameBuffer ? z : e;
      for (int32_t i = 0; i < c.m; ++i) EXPECT_EQ(std::bit_cast<uint64_t>(got[i]), std::bit_cast<uint64_t>(want[i])) << i;
      EXPECT_EQ(f.d.seed, word);
      EXPECT_EQ(f.d.drawn, 1);
    }
  }
}

// A copula other than the normal one named without its set-up leaves the
// usual path: nothing can be drawn, and the run stops.
TEST(McDraws, UnpreparedCopulaStopsTheDraws) {
  Fixture f;
  SolveOptions so{};
  std::snprintf(so.copulaName, sizeof so.copulaName, "%s", "Clayton");
  f.run.sopts = &so;
  int32_t eq[2] = {0, 1};
  double z[2], e[2] = {-7, -7};
  f.d.seed = 123;
  f.errorSlots(2, eq, z, e);
  drawerrs(&f.run);
  EXPECT_EQ(f.ps.stop, 1);
  // The errors hold the normals unchanged: no scaling, no factor applied.
  EXPECT_EQ(e[0], z[0]);
  EXPECT_EQ(e[1], z[1]);
}

}  // namespace
