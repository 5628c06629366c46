// Variate streams and their table of forty generator slots: installation,
// the slots' agreement with the library generators, the fill forms and the
// edge cases of each slot.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/montecarlo/variates.h"
#include "tarvelix/montecarlo/vartable.h"
#include "tarvelix/prob/log1p.h"
#include "test/montecarlo/variates_support.h"

using namespace vartest;

namespace {

bool isMissing(double v) { return std::bit_cast<uint64_t>(v) == kMissingBits; }

// A zero-filled variate stream with the given seed value, installed.
struct Installed {
  std::unique_ptr<VariateStream> vs{new VariateStream};
  int32_t rc;
  explicit Installed(double seedValue) {
    std::memset(static_cast<void*>(vs.get()), 0, sizeof *vs);
    vs->stream.seedValue = seedValue;
    rc = randvar_install(vs.get());
  }
  RngStream* s() { return &vs->stream; }
  RandVarTable& t() { return vs->table; }
};

TEST(RandVarInstall, SeedsTheStreamAndFillsTheTable) {
  rngtest::RngHost h;
  EXPECT_EQ(randvar_install(nullptr), 1);
  EXPECT_TRUE(isMissing(randUniform(nullptr)));
  EXPECT_TRUE(isMissing(randGamma(nullptr, 1)));
  Installed a(1235), b(1236), a2(1235);
  EXPECT_EQ(a.rc, 0);
  EXPECT_EQ(b.rc, 0);
  EXPECT_EQ(a.s()->method, &a.s()->methodStore);
  EXPECT_EQ(a.s()->state, (void*)a.s()->stateStore);
  EXPECT_EQ(a.s()->seed, 1235u);
  // every slot is set
  const void* const* slots = reinterpret_cast<const void* const*>(&a.t());
  for (int i = 0; i < 40; ++i) EXPECT_NE(slots[i], nullptr) << i;
  // the seed plus 1 and plus 2 give different sequences; the same seed the same one
  int same = 0;
  for (int i = 0; i < 20; ++i) {
    const double x = a.t().randUniform(a.s());
    same += x == b.t().randUniform(b.s());
    EXPECT_EQ(x, a2.t().randUniform(a2.s()));
  }
  EXPECT_EQ(same, 0);
}

TEST(RandVarTable, SlotsDrawAsTheLibraryGeneratorsFromTheSameStream) {
  rngtest::RngHost h;
  Installed v(77);
  Seeded lib(77);
  static const double probs[] = {0.1, 0.2, 0.3, 0.4};
  RandVarTable& T = v.t();
  RngStream* s = v.s();
  // interleaved, so that the shared caches and the spare deviate are exercised
  for (int i = 0; i < 300; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(T.randNormalPolar(s), normal_variate(lib.get()));
    ASSERT_EQ(T.randGamma(s, 3.7), gamma_variate(3.7, lib.get()));
    ASSERT_EQ(T.randGamma(s, 0.4), gamma_variate(0.4, lib.get()));
    ASSERT_EQ(T.randBeta(s, 0.4, 0.7), beta_variate(0.4, 0.7, lib.get()));
    ASSERT_EQ(T.randBeta(s, 2.5, 3.5), beta_variate(2.5, 3.5, lib.get()));
    ASSERT_EQ(T.randBeta(s, 0.6, 3), beta_variate(0.6, 3, lib.get()));
    ASSERT_EQ(T.randBeta(s, 1, 3), beta_variate(1, 3, lib.get()));
    ASSERT_EQ(T.randBinomial(s, 300, 0.7), binomial_variate(300, 0.7, lib.get()));
    ASSERT_EQ(T.randBinomial(s, 5000, 0.3), binomial_variate(5000, 0.3, lib.get()));
    ASSERT_EQ(T.randPoisson(s, 150), poisson_variate(150, lib.get()));
    ASSERT_EQ(T.randPoisson(s, 12.5), poisson_variate(12.5, lib.get()));
    ASSERT_EQ(T.randPoisson(s, 2.5), poisson_variate(2.5, lib.get()));
    ASSERT_EQ(T.randCauchy(s), cauchy_variate(lib.get()));
    ASSERT_EQ(T.randTable(s, 4, probs), table_variate(4, probs, lib.get()));
    ASSERT_EQ(T.randUniform(s), uniform_variate(lib.get()));
    ASSERT_EQ(T.randNormalPolar(s), normal_variate(lib.get()));
    ASSERT_EQ(T.randNormalPolar(s), normal_variate(lib.get()));
  }
  // the composite slots are their library parts
  ASSERT_EQ(T.randChiSquare(s, 5), 2 * gamma_variate(2.5, lib.get()));
  ASSERT_EQ(T.randErlang(s, 4), gamma_variate(4, lib.get()));
  ASSERT_EQ(T.randExponential(s), -std::log(uniform_variate(lib.get())));
  ASSERT_EQ(T.randLognormal(s), expchk(normal_variate(lib.get())));
}

TEST(RandVarTable, TheTSlotUsesTheSpareLeftByTheNormalSlot) {
  rngtest::RngHost h;
  Installed v(5);
  Seeded lib(5);
  v.t().randNormalPolar(v.s());
  normal_variate(lib.get());
  const double Z = normal_variate(lib.get());   // the spare
  const double G = gamma_variate(2.5, lib.get());
  EXPECT_EQ(v.t().randT(v.s(), 5), Z / std::sqrt((G + G) / 5));
  EXPECT_EQ(v.s()->uniform(v.s()->state), lib.u());
}

TEST(RandVarTable, FillFormsFillTheBufferOrRefuse) {
  rngtest::RngHost h;
  Installed v(31);
  Seeded lib(31);
  RandVarTable& T = v.t();
  RngStream* s = v.s();
  double buf[4] = {-1, -1, -1, -1};
  // no buffer, a count of 0 or a negative count: 1, nothing drawn
  for (auto [count, buffer] : {std::pair<int64_t, double*>{1, nullptr}, {0, buf}, {-2, buf}}) {
    s->varCount = count;
    s->varBuffer = buffer;
    EXPECT_EQ(T.randUniformFill(s), 1);
    EXPECT_EQ(T.randGammaFill(s, 1), 1);
    EXPECT_EQ(T.randBernoulliFill(s, 0.5), 1);
  }
  EXPECT_EQ(buf[0], -1);
  EXPECT_EQ(s->uniform(s->state), lib.u());   // still in step
  // slot 28 with shape 1 and one element: -log U
  s->varBuffer = buf;
  s->varCount = 1;
  EXPECT_EQ(T.randGammaFill(s, 1), 0);
  EXPECT_EQ(buf[0], -std::log(lib.u()));
  EXPECT_EQ(buf[1], -1);
  // slot 38 with one element: one uniform
  EXPECT_EQ(T.randUniformFill(s), 0);
  EXPECT_EQ(buf[0], lib.u());
  // three elements: three scalar draws
  s->varCount = 3;
  EXPECT_EQ(T.randNormalPolarFill(s), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buf[i], normal_variate(lib.get())) << i;
  EXPECT_EQ(buf[3], -1);
  static const double probs[] = {0.5, 0.5};
  EXPECT_EQ(T.randTableFill(s, 2, probs), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buf[i], table_variate(2, probs, lib.get())) << i;
  // invalid parameters: the buffer is filled with the missing value, status 0
  EXPECT_EQ(T.randBernoulliFill(s, 1.5), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(isMissing(buf[i])) << i;
  EXPECT_EQ(T.randWeibullFill(s, 0, 1), 0);
  EXPECT_TRUE(isMissing(buf[2]));
  EXPECT_EQ(s->uniform(s->state), lib.u());
  EXPECT_EQ(s->varCount, 3);   // the caller's fields are never changed
  EXPECT_EQ(s->varBuffer, buf);
}

// Edge cases of the slots on scripted uniforms: the value and the number of
// uniforms drawn.
TEST(RandVarTable, SlotEdgeCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> u;
    std::function<double(RngStream*)> draw;
    double expected;   // NaN: the missing value
    size_t drawn;
  } cases[] = {
      {"bernoulli 1.5", {}, [](RngStream* s) { return randBernoulli(s, 1.5); }, nan, 0},
      {"bernoulli nan", {}, [](RngStream* s) { return randBernoulli(s, std::nan("")); }, nan, 0},
      {"bernoulli 0.3 at 0.3", {0.3}, [](RngStream* s) { return randBernoulli(s, 0.3); }, 1, 1},
      // F: a beta draw of exactly 1 (case BC overflowing) is beyond the double range
      {"F beta 1", {0.9, 0.1}, [](RngStream* s) { return randF(s, 6, 0.002); }, 1.7976931348623157e308, 2},
      {"F df 0", {}, [](RngStream* s) { return randF(s, 0, 3); }, nan, 0},
      {"geometric 1", {}, [](RngStream* s) { return randGeometric(s, 1); }, 1, 0},
      {"geometric 0.0005", {0.3}, [](RngStream* s) { return randGeometric(s, 0.0005); },
       std::ceil(std::log(0.3) / log1p_series(-0.0005)), 1},
      {"geometric 0.4", {0.9, 0.5, 0.4}, [](RngStream* s) { return randGeometric(s, 0.4); }, 3, 3},
      {"geometric 0", {}, [](RngStream* s) { return randGeometric(s, 0); }, nan, 0},
      {"hyper n 0", {}, [](RngStream* s) { return randHyper(s, 10, 3, 0); }, 0, 0},
      {"hyper N 0", {}, [](RngStream* s) { return randHyper(s, 0, 0, 0); }, nan, 0},
      {"hyper R > N", {}, [](RngStream* s) { return randHyper(s, 5, 6, 2); }, nan, 0},
      // 4 of 10 marked: 0.3 <= 4/10 takes one; 0.5 > 3/9; 0.2 <= 3/8 takes another
      {"hyper 10,4,3", {0.3, 0.5, 0.2}, [](RngStream* s) { return randHyper(s, 10, 4, 3); }, 2, 3},
      {"negbin p 1", {}, [](RngStream* s) { return randNegBinomial(s, 1, 2); }, 0, 0},
      {"negbin k 0", {}, [](RngStream* s) { return randNegBinomial(s, 0.5, 0); }, nan, 0},
      {"t df 0.05", {}, [](RngStream* s) { return randT(s, 0.05); }, nan, 0},
      {"triangle h 0", {0.36}, [](RngStream* s) { return randTriangle(s, 0); }, 1 - std::sqrt(1 - 0.36), 1},
      {"triangle h 1", {0.36}, [](RngStream* s) { return randTriangle(s, 1); }, 0.6, 1},
      {"triangle h 2", {}, [](RngStream* s) { return randTriangle(s, 2); }, nan, 0},
      {"erlang 0", {}, [](RngStream* s) { return randErlang(s, 0); }, 0, 0},
      {"chi-square 0", {}, [](RngStream* s) { return randChiSquare(s, 0); }, nan, 0},
      {"weibull 1,2", {0.5}, [](RngStream* s) { return randWeibull(s, 1, 2); }, 2 * -std::log(0.5), 1},
      // a shape so small that b e^(1/a) overflows: the largest double, not infinity
      {"weibull overflow", {0.01}, [](RngStream* s) { return randWeibull(s, 0.001, 2); }, 1.7976931348623157e308, 1},
      {"beta 0,1", {}, [](RngStream* s) { return randBeta(s, 0, 1); }, nan, 0},
      {"exponential at zero uniform", {0.0}, [](RngStream* s) { return randExponential(s); }, -std::log(0x1p-64), 1},
      {"binomial n -1", {}, [](RngStream* s) { return randBinomial(s, -1, 0.5); }, nan, 0},
  };
  for (const Case& c : cases) {
    Scripted s(c.u);
    const double v = c.draw(s.get());
    if (std::isnan(c.expected))
      EXPECT_TRUE(isMissing(v)) << c.name << " gave " << v;
    else
      EXPECT_NEAR(v, c.expected, 1e-12 * std::fmax(1, std::fabs(c.expected))) << c.name;
    EXPECT_EQ(s.next, c.drawn) << c.name;
  }
  // t with df 0.1 draws
  Scripted t({});
  EXPECT_TRUE(std::isfinite(randT(t.get(), 0.1)));
  EXPECT_GT(t.next, 0u);
}

}  // namespace

namespace {

// The binomial slot draws the law itself. A rounded normal deviate, truncated
// toward zero so that a value between -1 and 0 counts as 0, would put about
// 8.6e-4 of the mass at 0 for n = 1001, p = 0.0105 (the normal values in
// (-1, 1)), where the law has (1 - p)^n = 2.6e-5: some 170 zeros
// in 200000 draws instead of about 5.
TEST(RandVarTable, TheBinomialSlotKeepsTheLawsMassAtZero) {
  rngtest::RngHost h;
  Installed v(4321);
  const int32_t n = 1001;
  const double p = 0.0105;
  const int draws = 200000;
  int zeros = 0;
  double sum = 0;
  for (int k = 0; k < draws; ++k) {
    const double x = v.t().randBinomial(v.s(), n, p);
    ASSERT_TRUE(x >= 0 && x <= n && x == std::floor(x)) << x;
    zeros += x == 0;
    sum += x;
  }
  const double expectZeros = draws * std::pow(1 - p, n);
  EXPECT_LT(expectZeros, 6.0);
  // Poisson(5.2) exceeds 20 with probability below 1e-5.
  EXPECT_LE(zeros, 20) << "expected about " << expectZeros;
  // The mean n p = 10.51 within five standard errors.
  EXPECT_NEAR(sum / draws, n * p, 5 * std::sqrt(n * p * (1 - p) / draws));
}

}  // namespace
