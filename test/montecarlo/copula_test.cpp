// Wishart draws and the copula step: the Bartlett factor's law, the
// in-place lower-triangular multiply, the normal CDF, the copula
// classification, the scale of the t and mixture copulas and their skew
// values, and the random values the copula extension is served.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host/copsim.h"
#include "host/missing.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/montecarlo/vartable.h"
#include "tarvelix/montecarlo/copula.h"
#include "tarvelix/prob/normal.h"
#include "test/montecarlo/variates_support.h"

namespace {

// A A' over many Bartlett factors has the identity as its mean: each
// element within 3 standard errors (Var (A A')_ij = (1 + [i = j]) / df).
TEST(Copula, BartlettFactorHasIdentityMean) {
  struct Case {
    int32_t dim;
    double df;
  } cases[] = {{1, 3}, {3, 5}, {4, 4}, {3, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dimension " << c.dim << " df " << c.df);
    vartest::Seeded s(20240101u + (uint64_t)c.dim);
    WishartDraw w{s.get(), 0, c.dim, c.df};
    const int n = 20000;
    const int32_t k = c.dim;
    std::vector<double> a((size_t)(k * (k + 1) / 2)), sum((size_t)(k * k), 0.0);
    for (int it = 0; it < n; ++it) {
      modcop_bartlett(a.data(), &w);
      for (int32_t i = 0; i < k; ++i)
        for (int32_t j = 0; j < k; ++j) {
          double p = 0;
          for (int32_t l = 0; l <= std::min(i, j); ++l) p += a[(size_t)packed_index(i, l)] * a[(size_t)packed_index(j, l)];
          sum[(size_t)(i * k + j)] += p;
        }
    }
    for (int32_t i = 0; i < k; ++i)
      for (int32_t j = 0; j < k; ++j) {
        const double mean = sum[(size_t)(i * k + j)] / n, want = i == j ? 1.0 : 0.0;
        const double se = std::sqrt((i == j ? 2.0 : 1.0) / c.df / n);
        EXPECT_LT(std::fabs(mean - want), 3 * se) << "element " << i << "," << j;
      }
  }
}

// The factor is lower triangular with a positive diagonal, and the draws
// go on from the stream: two factors differ.
TEST(Copula, BartlettFactorShape) {
  vartest::Seeded s(77);
  WishartDraw w{s.get(), 0, 3, 6};
  std::vector<double> a(6), b(6);
  modcop_bartlett(a.data(), &w);
  modcop_bartlett(b.data(), &w);
  for (int32_t i = 0; i < 3; ++i) EXPECT_GT(a[(size_t)packed_index(i, i)], 0);
  EXPECT_NE(a, b);
}

// No Wishart law for df <= dimension - 1, and nothing without a pool.
TEST(Copula, WishartContextRefusesTooFewDegreesOfFreedom) {
  EXPECT_EQ(moderrd_wishartnew(3, 2.0, 111239751, nullptr, nullptr), nullptr);
  EXPECT_EQ(moderrd_wishartnew(3, 1.5, 111239751, nullptr, nullptr), nullptr);
  EXPECT_EQ(moderrd_wishartnew(3, 3.0, 111239751, nullptr, nullptr), nullptr);  // no pool
}

TEST(Copula, LowerMultiplyInPlace) {
  // L = [[2], [0.6, 0.8], [1, -1, 3]] times (1, 2, 3).
  const double L[] = {2, 0.6, 0.8, 1, -1, 3};
  double e[] = {1, 2, 3};
  modcop_lowermul(L, e, 3);
  EXPECT_DOUBLE_EQ(e[0], 2.0);
  EXPECT_DOUBLE_EQ(e[1], 0.6 + 1.6);
  EXPECT_DOUBLE_EQ(e[2], 1 - 2 + 9);
}

TEST(Copula, NormalCdfAgreesWithProbit) {
  for (double p : {1e-12, 0.001, 0.025, 0.3, 0.5, 0.7, 0.975, 0.999}) {
    EXPECT_NEAR(modcop_phi(probit(p)), p, 1e-14 + 1e-12 * p) << p;
  }
  EXPECT_EQ(modcop_phi(0.0), 0.5);
}

TEST(Copula, Classification) {
  struct Case {
    const char* type;
    int32_t archimedean, normal;
  } cases[] = {{"", 0, 1},        {"Normal", 0, 1}, {"NormalMix", 0, 0}, {"t", 0, 0},
               {"Clayton", 1, 0}, {"Gumbel", 1, 0}, {"Frank", 1, 0}};
  for (const Case& c : cases) {
    char text[16] = {};
    std::snprintf(text, sizeof text, "%s", c.type);
    EXPECT_EQ(modcop_isarchimedean(text), c.archimedean) << c.type;
    EXPECT_EQ(modcop_isnormal(text), c.normal) << c.type;
  }
  EXPECT_EQ(modcop_isarchimedean(nullptr), 0);
}

// The host functions of the t and mixture copulas, replaced by fakes: RAND
// returns a fixed value, CDF returns the value it is evaluated at (so the
// scaled errors come back) or, for the check of what it was handed, the
// noncentrality or the first component mean.
double gRand = 0;
int32_t gCdfMode = 0;  // 0 x, 1 the t noncentrality, 2 the first mean
CopulaSpec* gCop = nullptr;
int32_t fakeRand(HostCallFrame*, double* r) {
  *r = gRand;
  return 0;
}
int32_t fakeCdf(HostCallFrame*, double* r) {
  *r = gCdfMode == 0 ? *gCop->xSlot : gCdfMode == 1 ? *gCop->ncSlot : gCop->means[0];
  return 0;
}
int32_t failing(HostCallFrame*, double* r) {
  *r = kMissing;
  return 1;
}

struct ScaleCop {
  CopulaSpec cop{};
  double x = 0, nc = 0, count = 0;
  double probs[2] = {0.5, 0.5}, vars[2] = {1, 4}, sds[2] = {}, means[2] = {};
  HostCallFrame frame{};
  explicit ScaleCop(const char* type, double theta = 5) {
    std::snprintf(cop.type, sizeof cop.type, "%s", type);
    cop.theta = theta;
    cop.count = type[0] == 't' ? 0 : 2;
    cop.probabilities = probs;
    cop.variances = vars;
    cop.sds = sds;
    cop.means = means;
    cop.xSlot = &x;
    cop.countSlot = &count;
    cop.ncSlot = type[0] == 't' ? &nc : nullptr;
    cop.rand = fakeRand;
    cop.cdf = fakeCdf;
    cop.randFrame = cop.cdfFrame = &frame;
    gCop = &cop;
    gCdfMode = 0;
  }
};

TEST(CopulaScale, MixtureComponentAndTScale) {
  struct Case {
    const char* type;
    double w, scale;
  } cases[] = {
      {"NormalMix", 2, 2.0},  // component 2: variance 4
      {"NormalMix", 1, 1.0},
      {"NormalMix", 3, 1.0},  // beyond k: scale 1
      {"t", 5, 1.0},          // df 5, chi-square 5
      {"t", 20, 0.5},
  };
  for (const Case& c : cases) {
    ScaleCop s(c.type);
    gRand = c.w;
    double e[3] = {1.0, -2.0, 0.5};
    ASSERT_EQ(modcop_transform(nullptr, &s.cop, e, 3, nullptr), 0) << c.type << c.w;
    EXPECT_DOUBLE_EQ(e[0], c.scale) << c.type << c.w;
    EXPECT_DOUBLE_EQ(e[1], -2.0 * c.scale) << c.type << c.w;
    EXPECT_DOUBLE_EQ(s.cop.lastScale, c.scale * c.scale);
  }
  // The factor multiplies first: L = [[1, 0], [0.5, 2]].
  ScaleCop s("NormalMix");
  gRand = 2;
  const double L[3] = {1, 0.5, 2};
  double e[2] = {1, 1};
  ASSERT_EQ(modcop_transform(nullptr, &s.cop, e, 2, L), 0);
  EXPECT_DOUBLE_EQ(e[1], 2.0 * 2.5);
}

TEST(CopulaScale, SkewValuesAndWhatTheCdfIsHanded) {
  double skew[2] = {0.5, -1.0};
  {
    ScaleCop s("t");
    s.cop.skewed = 1;
    s.cop.skew = skew;
    s.cop.skewCount = 2;
    gRand = 20;  // s = 0.5
    double e[2] = {1, 1};
    ASSERT_EQ(modcop_transform(nullptr, &s.cop, e, 2, nullptr), 0);
    EXPECT_DOUBLE_EQ(e[0], 0.5 + 0.5 * 0.5);  // e s + skew s
    EXPECT_DOUBLE_EQ(e[1], 0.5 - 1.0 * 0.5);
    gCdfMode = 1;  // the noncentrality is each error's skew value
    double f[2] = {1, 1};
    ASSERT_EQ(modcop_transform(nullptr, &s.cop, f, 2, nullptr), 0);
    EXPECT_EQ(f[0], 0.5);
    EXPECT_EQ(f[1], -1.0);
  }
  {
    ScaleCop s("NormalMix");
    s.cop.skewed = 1;
    s.cop.skew = skew;
    s.cop.skewCount = 2;
    gRand = 2;  // s^2 = 4
    double e[2] = {1, 1};
    ASSERT_EQ(modcop_transform(nullptr, &s.cop, e, 2, nullptr), 0);
    EXPECT_DOUBLE_EQ(e[0], 2 + 0.5 * 4);  // e s + skew s^2
    EXPECT_DOUBLE_EQ(e[1], 2 - 1.0 * 4);
    gCdfMode = 2;  // component means skew v_j
    double f[2] = {1, 1};
    ASSERT_EQ(modcop_transform(nullptr, &s.cop, f, 2, nullptr), 0);
    EXPECT_EQ(f[0], 0.5 * 1);
    EXPECT_EQ(f[1], -1.0 * 1);
    EXPECT_EQ(s.means[1], -1.0 * 4);
  }
}

TEST(CopulaScale, FailuresOfTheHostFunctionsAreFailures) {
  ScaleCop a("t");
  a.cop.rand = failing;
  double e[2] = {1, 1};
  EXPECT_EQ(modcop_transform(nullptr, &a.cop, e, 2, nullptr), 1);
  ScaleCop b("t");
  gRand = kMissing;  // a missing draw
  EXPECT_EQ(modcop_transform(nullptr, &b.cop, e, 2, nullptr), 1);
  ScaleCop c("NormalMix");
  gRand = 1;
  c.cop.cdf = failing;
  EXPECT_EQ(modcop_transform(nullptr, &c.cop, e, 2, nullptr), 1);
  ScaleCop d("t");
  gRand = 0;  // no scale from a zero chi-square
  EXPECT_EQ(modcop_transform(nullptr, &d.cop, e, 2, nullptr), 1);
}

TEST(CopulaScale, NormalCopulaMapsToUniformsOnlyWithErrorModels) {
  const double L[3] = {1, 0.6, 0.8};
  ProcState ps{};
  double plain[2] = {1, 1};
  ASSERT_EQ(modcop_transform(&ps, nullptr, plain, 2, L), 0);
  EXPECT_DOUBLE_EQ(plain[1], 1.4);
  // A record that names no equation (a FIT's default) leaves them alone.
  ErrorModelRecord statement{};
  ps.errorModels = &statement;
  double none[2] = {1, 1};
  ASSERT_EQ(modcop_transform(&ps, nullptr, none, 2, L), 0);
  EXPECT_DOUBLE_EQ(none[1], 1.4);
  // An ERRORMODEL statement naming an equation maps them to uniforms.
  SymbolRecord eq{};
  SymbolRecord* eqs[1] = {&eq};
  statement.eqCount = 1;
  statement.equations = eqs;
  double u[2] = {1, 1};
  ASSERT_EQ(modcop_transform(&ps, nullptr, u, 2, L), 0);
  EXPECT_DOUBLE_EQ(u[0], modcop_phi(1.0));
  EXPECT_DOUBLE_EQ(u[1], modcop_phi(1.4));
}

// A CopulaSim over the uniforms `u` for the supply callback.
struct SupplyCop {
  CopulaSpec cop{};
  CopulaSim sim{};
  explicit SupplyCop(int32_t kind, std::vector<double>& u) {
    cop.copulaSim = &sim;
    sim.block.kind = kind;
    sim.block.uniforms = u.data();
    sim.block.dimension = (int32_t)u.size();
  }
};

TEST(CopulaSupply, ClaytonReceivesTheFirstUniforms) {
  std::vector<double> u = {0.1, 0.2, 0.3, 0.4, 0.5};
  SupplyCop s(kCopSimClayton, u);
  CopulaRequest r{};
  double buf[3] = {};
  r.count = 3;
  r.buffer = buf;
  modcop_supply(&r, nullptr, nullptr, &s.cop);
  EXPECT_EQ(buf[0], 0.1);
  EXPECT_EQ(buf[2], 0.3);
  // Asking for more than the draw has gives missing values beyond it.
  double big[6] = {};
  r.count = 6;
  r.buffer = big;
  modcop_supply(&r, nullptr, nullptr, &s.cop);
  EXPECT_EQ(big[4], 0.5);
  EXPECT_TRUE(ismissing(big[5]));
}

TEST(CopulaSupply, GumbelRequestsRegisterAsUniformThenExponential) {
  rngtest::RngHost h;
  std::vector<double> u = {0.25, 0.75};
  SupplyCop s(kCopSimGumbel, u);
  VariateStream vs[2] = {};
  double store[2] = {};
  for (int k = 0; k < 2; ++k) {
    std::memset(static_cast<void*>(&vs[k]), 0, sizeof vs[k]);
    vs[k].stream.seedValue = 100 + k;
    vs[k].stream.varCount = 1;
    vs[k].stream.varBuffer = &store[k];
    ASSERT_EQ(randvar_install(&vs[k]), 0);
    s.cop.streams[k] = &vs[k];
  }
  // The same draws from twin streams, to know what A and B must receive.
  VariateStream twin[2] = {};
  double tstore[2] = {};
  for (int k = 0; k < 2; ++k) {
    std::memset(static_cast<void*>(&twin[k]), 0, sizeof twin[k]);
    twin[k].stream.seedValue = 100 + k;
    twin[k].stream.varCount = 1;
    twin[k].stream.varBuffer = &tstore[k];
    ASSERT_EQ(randvar_install(&twin[k]), 0);
  }
  CopulaRequest A{}, B{}, C{};
  double a = 0, b = 0, c[2] = {};
  A.count = B.count = 1;
  A.buffer = &a;
  B.buffer = &b;
  C.count = 2;
  C.buffer = c;
  for (int round = 0; round < 2; ++round) {
    modcop_supply(&A, nullptr, nullptr, &s.cop);
    modcop_supply(&B, nullptr, nullptr, &s.cop);
    modcop_supply(&C, nullptr, nullptr, &s.cop);
    ASSERT_EQ(twin[0].table.randUniformFill(&twin[0].stream), 0);
    ASSERT_EQ(twin[1].table.randGammaFill(&twin[1].stream, 1.0), 0);
    EXPECT_EQ(a, tstore[0]) << round;
    EXPECT_EQ(b, tstore[1]) << round;
    EXPECT_TRUE(a > 0 && a < 1);
    EXPECT_GT(b, 0);
    EXPECT_EQ(c[0], 0.25);
    EXPECT_EQ(c[1], 0.75);
    // C emptied both slots: the next request registers as slot 0 again.
    EXPECT_EQ(s.cop.slots[0], nullptr);
    EXPECT_EQ(s.cop.slots[1], nullptr);
  }
}

}  // namespace
