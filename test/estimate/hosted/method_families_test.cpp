// Each method family driven on its own over a few hand-made observations,
// through the same binding and passes the method sequence uses: the
// objective, gradient and cross-products of a full pass against the
// formulas computed here.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/tables.h"
#include "minihost/tables/tables.h"
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/family.h"
#include "tarvelix/estimate/methods/gmm.h"
#include "tarvelix/estimate/methods/likelihood.h"
#include "tarvelix/estimate/methods/methods.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/estimate/setup/setup.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/estimate/hosted/fit_run.h"
#include "test/estimate/hosted/pass_run.h"
#include "test/support/standin_tables.h"
#include "test/support/fakehost.h"

using fitmethod::MethodRun;

namespace {

// The data: y on x, with z an instrument.
const char* kCsv = "y,x,z\n1,1,2\n3,2,1\n2,3,4\n5,4,3\n4,5,6\n";
const double kY[] = {1, 3, 2, 5, 4}, kX[] = {1, 2, 3, 4, 5}, kZ[] = {2, 1, 4, 3, 6};
constexpr double kA = 0.5, kB = 0.8;  // the parameters the passes run at

// One FIT step over WORK.D, set up, with one method's run bound to its
// BY group and to the method as the method sequence binds them.
struct FamilyRun : PassRun {
  MethodRun E;

  FamilyRun(const std::string& text, int32_t method, const Options& options)
      : PassRun("tvx-families-", "N", kCsv, text, {{"a", kA}, {"b", kB}}, nullptr, options) {
    EXPECT_TRUE(fitmethod::bindGroup(E, &run));
    MethodRun::current = &E;
    int32_t requested = 1;
    bool varOn = false;
    EXPECT_TRUE(fitmethod::bindMethod(E, method, requested, true, varOn)) << E.name;
    EXPECT_FALSE(varOn);
  }
  ~FamilyRun() { MethodRun::current = nullptr; }
  // The slope of the objective in parameter a at the point at, by central
  // differences of two objective passes.
  double objectiveSlope(const double at[2], int a) {
    const double h = 1e-5;
    double obj[2];
    for (int side = 0; side < 2; ++side) {
      double p[] = {at[0], at[1]};
      p[a] += side ? h : -h;
      E.setParms(p);
      E.cacheValid = false;
      E.runPass(PassKind::Objective);
      obj[side] = E.obj;
    }
    return (obj[1] - obj[0]) / (2 * h);
  }
  // A full pass at the parameters (a, b).
  void fullPass(double a, double b) {
    const double parms[] = {a, b};
    E.cacheValid = false;
    ASSERT_TRUE(E.fullAt(parms)) << E.name;
  }
};

void withInstruments(PassRun& s) {
  s.opts.n2slsRequested = 1;
  qzSymListInit(&s.opts.instList, 2, &s.m.h);
  qzSymListAdd(&s.opts.instList, s.m.sym("z"), &s.m.h);
}

// Sums of a weighted quadratic form over the observations, with P the
// n x n matrix that weights the residuals r and derivatives J = dr/dtheta.
struct Quadratic {
  double obj = 0;
  double g[2] = {0, 0};
  double H[2][2] = {{0, 0}, {0, 0}};
};
Quadratic quadratic(const std::vector<std::vector<double>>& P) {
  const int n = 5;
  std::vector<double> r(n);
  std::vector<std::array<double, 2>> J(n);
  for (int i = 0; i < n; ++i) {
    r[i] = kY[i] - (kA + kB * kX[i]);
    J[i] = {-1.0, -kX[i]};
  }
  Quadratic q;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      q.obj += r[i] * P[i][j] * r[j];
      for (int a = 0; a < 2; ++a) {
        q.g[a] += J[i][a] * P[i][j] * r[j];
        for (int b = 0; b < 2; ++b) q.H[a][b] += J[i][a] * P[i][j] * J[j][b];
      }
    }
  return q;
}

// The projection on the instruments (1, z): Z (Z'Z)^-1 Z'.
std::vector<std::vector<double>> instrumentProjection() {
  double n = 5, sz = 0, szz = 0;
  for (double v : kZ) sz += v, szz += v * v;
  const double det = n * szz - sz * sz;
  std::vector<std::vector<double>> P(5, std::vector<double>(5));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) P[i][j] = (szz - sz * (kZ[i] + kZ[j]) + n * kZ[i] * kZ[j]) / det;
  return P;
}

std::vector<std::vector<double>> identity5() {
  std::vector<std::vector<double>> P(5, std::vector<double>(5, 0.0));
  for (int i = 0; i < 5; ++i) P[i][i] = 1;
  return P;
}

}  // namespace

// Least squares and instrumental variables share the shape: objective
// r'Pr, gradient J'Pr and cross-products J'PJ, with P the identity for
// least squares and the projection on the instruments for 2SLS.
TEST(MethodFamilies, QuadraticFamiliesOnAFullPass) {
  struct Case {
    int32_t method;
    const MethodFamily* family;
    bool instruments;
  };
  const Case cases[] = {{kEstOls, &kLeastSquares, false}, {kEst2sls, &kInstrumental, true}};
  for (const Case& c : cases) {
    FamilyRun r("y = a + b * x;", c.method, c.instruments ? withInstruments : nullptr);
    SCOPED_TRACE(r.E.name);
    ASSERT_EQ(r.E.m->family, c.family);
    EXPECT_EQ(r.E.iv(), c.instruments);
    r.fullPass(kA, kB);
    const Quadratic want = quadratic(c.instruments ? instrumentProjection() : identity5());
    EXPECT_EQ(r.E.nobs, 5);
    EXPECT_NEAR(r.E.obj, want.obj, 1e-12);
    for (int a = 0; a < 2; ++a) {
      EXPECT_NEAR(r.E.g[(size_t)a], want.g[a], 1e-12) << "gradient " << a;
      for (int b = 0; b < 2; ++b) EXPECT_NEAR(r.E.H[(size_t)a * 2 + b], want.H[a][b], 1e-12) << "H " << a << b;
    }
  }
}

// FIML: the gradient of a full pass against the slope of the objective its
// own objective passes give, by central differences (the likelihood's
// gradient is the slope of its objective itself, where least squares'
// J'r is half the slope of r'r); its cross-products form is symmetric and
// positive on the diagonal.
TEST(MethodFamilies, FimlGradientIsTheObjectivesSlope) {
  FamilyRun r("y = a + b * x;", kEstFiml, [](PassRun& s) { s.opts.fiml = 1; });
  ASSERT_EQ(r.E.m->family, &kFiml);
  r.fullPass(kA, kB);
  EXPECT_EQ(r.E.nobs, 5);
  const std::vector<double> g = r.E.g, H = r.E.H;
  const double at[] = {kA, kB};
  for (int a = 0; a < 2; ++a) {
    const double slope = r.objectiveSlope(at, a);
    EXPECT_NEAR(g[(size_t)a], slope, 1e-6 * std::max(1.0, std::fabs(slope))) << "parameter " << a;
    EXPECT_GT(H[(size_t)a * 2 + a], 0.0);
  }
  EXPECT_EQ(H[1], H[2]);
}

// GMM: the moments m = Z'r and their derivatives G = Z'J of a full pass,
// weighted by the inverse of the moment covariance the method formed when
// it was bound: objective m'Wm, gradient G'Wm and cross-products G'WG.
TEST(MethodFamilies, GmmWeighsTheMomentsByTheInverseCovariance) {
  FamilyRun r("y = a + b * x;", kEstGmm, [](PassRun& s) {
    withInstruments(s);
    s.opts.gmm = 1;
  });
  ASSERT_EQ(r.E.m->family, &kGmm);
  const fitmethod::GmmState& gs = fitmethod::gmmState(r.E);
  ASSERT_TRUE(gs.gmm);
  ASSERT_EQ(gs.gmmLayout.size(), 2u);
  const std::vector<double>& V = gs.gmmV;
  const std::vector<double>& W = gs.gmmVinv;
  ASSERT_EQ(W.size(), 4u);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(V[i * 2] * W[j] + V[i * 2 + 1] * W[2 + j], i == j ? 1.0 : 0.0, 1e-9) << "V W " << i << j;
  r.fullPass(kA, kB);
  // The instruments in the order of the set-up's list: the constant first.
  const bool oneFirst = r.fit.instList.items[0] == r.m.sym("z") ? false : true;
  double m[2] = {0, 0}, G[2][2] = {{0, 0}, {0, 0}};
  for (int i = 0; i < 5; ++i) {
    const double zi[2] = {oneFirst ? 1.0 : kZ[i], oneFirst ? kZ[i] : 1.0};
    const double ri = kY[i] - (kA + kB * kX[i]);
    const double Ji[2] = {-1.0, -kX[i]};
    for (int a = 0; a < 2; ++a) {
      m[a] += zi[a] * ri;
      for (int b = 0; b < 2; ++b) G[a][b] += zi[a] * Ji[b];
    }
  }
  double Wm[2], WG[2][2], obj = 0;
  for (int i = 0; i < 2; ++i) {
    Wm[i] = W[i * 2] * m[0] + W[i * 2 + 1] * m[1];
    for (int b = 0; b < 2; ++b) WG[i][b] = W[i * 2] * G[0][b] + W[i * 2 + 1] * G[1][b];
    obj += m[i] * Wm[i];
  }
  EXPECT_NEAR(r.E.obj, obj, 1e-9 * std::max(1.0, obj));
  for (int a = 0; a < 2; ++a) {
    const double g = G[0][a] * Wm[0] + G[1][a] * Wm[1];
    EXPECT_NEAR(r.E.g[(size_t)a], g, 1e-9 * std::max(1.0, std::fabs(g))) << "gradient " << a;
    for (int b = 0; b < 2; ++b) {
      const double h = G[0][a] * WG[0][b] + G[1][a] * WG[1][b];
      EXPECT_NEAR(r.E.H[(size_t)a * 2 + b], h, 1e-9 * std::max(1.0, std::fabs(h))) << "H " << a << b;
    }
  }
}

namespace {

// The general likelihood's program: a Poisson regression of y on x, its
// negative log likelihood (without the constant lgamma(y + 1)) written in
// the program, as ERRORMODEL y ~ GENERAL(ll) writes it.
const char* kPoisson =
    "lambda = exp(a + b * x);\n"
    "ll = lambda - y * log(lambda);\n"
    "y = lambda;\n"
    "like.y = ll;\n";

void generalErrorModel(PassRun& s) {
  static ErrorModelRecord em{};
  em.distKind = kDistGeneral;
  s.ps.errorModels = &em;
}

// The Poisson sums at (a, b) by the formulas: objective sum(lambda - y eta),
// gradient sum((lambda - y) (1, x)), Hessian sum(lambda (1, x)'(1, x)).
struct PoissonSums {
  double obj = 0, g[2] = {0, 0}, H[2][2] = {{0, 0}, {0, 0}};
};
PoissonSums poisson(double a, double b) {
  PoissonSums s;
  for (int i = 0; i < 5; ++i) {
    const double eta = a + b * kX[i], lambda = std::exp(eta), d[2] = {1.0, kX[i]};
    s.obj += lambda - kY[i] * eta;
    for (int p = 0; p < 2; ++p) {
      s.g[p] += (lambda - kY[i]) * d[p];
      for (int q = 0; q < 2; ++q) s.H[p][q] += lambda * d[p] * d[q];
    }
  }
  return s;
}

}  // namespace

// The general likelihood: a full pass gives the sum of the program's
// likelihood variable and of its derivatives; the gradient is also the
// slope of the objective its objective passes give (central differences),
// and the Hessian the covariance asks for (finite differences of the
// gradient) is that of the formula. Every observation is used.
TEST(MethodFamilies, GeneralLikelihoodSumsTheProgramsLikelihood) {
  FamilyRun r(kPoisson, kEstLike, generalErrorModel);
  ASSERT_EQ(r.E.m->family, &kLikelihood);
  ASSERT_FALSE(fitmethod::likeState(r.E).tOn);
  r.fullPass(kA, kB);
  const PoissonSums want = poisson(kA, kB);
  EXPECT_EQ(r.E.nobs, 5);
  EXPECT_NEAR(r.E.obj, want.obj, 1e-10 * std::fabs(want.obj));
  const std::vector<double> g = r.E.g;
  const double at[] = {kA, kB};
  for (int a = 0; a < 2; ++a) {
    EXPECT_NEAR(g[(size_t)a], want.g[a], 1e-10 * std::max(1.0, std::fabs(want.g[a]))) << "gradient " << a;
    const double slope = r.objectiveSlope(at, a);
    EXPECT_NEAR(g[(size_t)a], slope, 1e-6 * std::max(1.0, std::fabs(slope))) << "parameter " << a;
  }
  // The covariance's pass: the Hessian by differences of the gradient,
  // then the sums at the parameters again.
  r.E.setParms(at);
  fitmethod::likeState(r.E).likeHess = true;
  r.E.runPass(PassKind::Full);
  fitmethod::likeState(r.E).likeHess = false;
  EXPECT_NEAR(r.E.obj, want.obj, 1e-10 * std::fabs(want.obj));
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      EXPECT_NEAR(r.E.H[(size_t)a * 2 + b], want.H[a][b], 1e-4 * std::fabs(want.H[a][b])) << "H " << a << b;
}

// The Gauss-Newton cross-products of a single weighted equation as the
// engine forms them on a full pass: J'WJ, the gradient J'Wr and the
// objective r'Wr, against the sums formed here at every observation's
// weight of 2.
TEST(SystemCross, FormCrossOfOneEquation) {
  FamilyRun r("_weight_ = 2; y = a + b * x;", kEstOls, nullptr);
  const double a = 0.5, b = 0.75;
  r.fullPass(a, b);
  double sx = 0, sxx = 0, sr = 0, sxr = 0, srr = 0;
  for (int i = 0; i < 5; ++i) {
    const double u = kY[i] - (a + b * kX[i]);
    sx += kX[i];
    sxx += kX[i] * kX[i];
    sr += u;
    sxr += kX[i] * u;
    srr += u * u;
  }
  EXPECT_EQ(r.E.nobs, 5);
  EXPECT_DOUBLE_EQ(r.E.sumw, 2 * 5);
  // The derivatives of r = y - a - b x are -1 and -x.
  EXPECT_DOUBLE_EQ(r.E.H[0], 2 * 5);
  EXPECT_DOUBLE_EQ(r.E.H[1], 2 * sx);
  EXPECT_DOUBLE_EQ(r.E.H[2], 2 * sx);
  EXPECT_DOUBLE_EQ(r.E.H[3], 2 * sxx);
  EXPECT_DOUBLE_EQ(r.E.g[0], -2 * sr);
  EXPECT_DOUBLE_EQ(r.E.g[1], -2 * sxr);
  EXPECT_DOUBLE_EQ(r.E.obj, 2 * srr);
}

// Standard errors and df of the estimates as the engine forms them from the
// covariance, and the t value it stores: an unusable variance gives a
// missing error and no t; a held parameter's error is 0; a missing
// covariance leaves every error missing. A parameter without degrees of
// freedom keeps its error and its t value est / se.
TEST(ParmStats, StandardErrorsAndTValues) {
  FamilyRun r("y = a + b * x;", kEstOls, nullptr);
  r.fullPass(kA, kB);
  ASSERT_EQ(r.E.np, 2);
  struct Case {
    const char* what;
    double va, vb;
    bool covMissing;
    std::vector<char> held;
    double seA, seB;  // NaN: missing
  };
  const double kNa = std::nan("");
  const Case cases[] = {
      {"usable and negative variance", 0.25, -1, false, {0, 0}, 0.5, kNa},
      {"zero variance", 0.25, 0, false, {0, 0}, 0.5, kNa},
      {"held parameter", 0.25, 4, false, {0, 1}, 0.5, 0},
      {"covariance missing", 0.25, 4, true, {0, 0}, kNa, kNa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> cov = {c.va, 0.1, 0.1, c.vb};
    std::vector<double> se, df;
    fitmethod::parmStdErrDf(r.E, cov, c.covMissing, c.held, se, df);
    ASSERT_EQ(se.size(), 2u);
    ASSERT_EQ(df.size(), 2u);
    const double want[2] = {c.seA, c.seB};
    for (int j = 0; j < 2; ++j) {
      if (std::isnan(want[j])) EXPECT_TRUE(std::isnan(se[(size_t)j])) << j;
      else EXPECT_DOUBLE_EQ(se[(size_t)j], want[j]) << j;
      // Five observations less the two parameters of the one equation.
      EXPECT_DOUBLE_EQ(df[(size_t)j], 3) << j;
    }
  }
  ParmRecord& pa = r.E.p->parmRecs[0];
  ParmRecord& pb = r.E.p->parmRecs[1];
  fitresults::storeResult(r.E.name.c_str(), pa, r.E.p->parms.items[0], 2, 0.5, 3, 5);
  EXPECT_EQ(pa.parmNobs, 5);
  EXPECT_DOUBLE_EQ(pa.df, 3);
  EXPECT_DOUBLE_EQ(pa.stdErr, 0.5);
  EXPECT_DOUBLE_EQ(pa.tValue, 4);
  // The stored probability of |t| = 4 on 3 degrees of freedom.
  EXPECT_NEAR(r.E.p->parms.items[0]->result->extra[0], 0.0280, 5e-5);
  fitresults::storeResult(r.E.name.c_str(), pb, r.E.p->parms.items[1], -3, kNa, 3, 5);
  EXPECT_TRUE(std::isnan(pb.stdErr));
  EXPECT_TRUE(std::isnan(pb.tValue));
  // No degrees of freedom: the error and t remain.
  fitresults::storeResult(r.E.name.c_str(), pa, r.E.p->parms.items[0], 2, 0.5, 0, 5);
  EXPECT_DOUBLE_EQ(pa.stdErr, 0.5);
  EXPECT_DOUBLE_EQ(pa.tValue, 4);
  // ... but a probability needs degrees of freedom: it is missing, never
  // the t distribution's failure code.
  EXPECT_TRUE(std::isnan(r.E.p->parms.items[0]->result->extra[0]));
}
