// The variate generators draw exactly the uniforms their algorithms name, in
// order: the first draws are recomputed by hand from a twin stream's own
// uniforms. Also the set-up caches, reseeding, the edge cases of each
// generator and the guards against zero divisors and zero uniforms.
#include <cmath>
#include <limits>
#include <vector>

#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/montecarlo/variates.h"
#include "test/montecarlo/variates_support.h"

using namespace vartest;

namespace {

bool isMissing(double v) { return std::bit_cast<uint64_t>(v) == kMissingBits; }

// The next uniforms of both twins agree: the generator drew exactly as many
// uniforms as the hand recomputation.
void expectInStep(Seeded& a, Seeded& b) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.u(), b.u());
}

TEST(NormalVariate, PolarPairsFromTheStreamsOwnUniforms) {
  rngtest::RngHost h;
  for (const char* method : {"MTHYBRID", "RANUNI", "XOR64"}) {
    SCOPED_TRACE(method);
    Seeded gen(4711, method), twin(4711, method);
    for (int pair = 0; pair < 6; ++pair) {
      double d1, d2, q;
      do {
        const double u1 = twin.u();
        d1 = (u1 - 1) + u1;
        const double u2 = twin.u();
        d2 = (u2 - 1) + u2;
        q = d1 * d1 + d2 * d2;
      } while (q >= 1);
      const double f = std::sqrt((std::log(q) * -2) / q);
      EXPECT_EQ(normal_variate(gen.get()), d1 * f);
      EXPECT_EQ(gen->normalHeld, 1);
      EXPECT_EQ(normal_variate(gen.get()), d2 * f);   // the spare: nothing drawn
      EXPECT_EQ(gen->normalHeld, 0);
    }
    expectInStep(gen, twin);
  }
}

TEST(GammaVariate, GbAndTwoPieceRejectionFromTheStreamsOwnUniforms) {
  rngtest::RngHost h;
  // shape > 1
  for (double a : {3.7, 1.5, 40.0}) {
    Seeded gen(17, nullptr), twin(17, nullptr);
    const double c = 1 / std::sqrt((a - 1) + a), b = a - 1.3862943611198906, q = 1 / c + a;
    for (int i = 0; i < 5; ++i) {
      double y;
      for (;;) {
        const double u1 = twin.u(), u2 = twin.u();
        const double v = c * std::log(u1 / (1 - u1));
        y = a * expchk(v);
        if (b - y + q * v >= std::log(u1 * u1 * u2)) break;
      }
      EXPECT_EQ(gamma_variate(a, gen.get()), y) << a;
    }
    expectInStep(gen, twin);
  }
  // shape < 1: three uniforms a trial
  for (double a : {0.5, 0.05, 0.93}) {
    Seeded gen(23, nullptr), twin(23, nullptr);
    const double p = 0.5 / (0.606530659712633 * a + 0.5);
    for (int i = 0; i < 5; ++i) {
      double x, w;
      do {
        const double u1 = twin.u(), u2 = twin.u(), u3 = twin.u();
        if (u1 <= p) {
          x = 0.5 * powchk(u2, 1 / a);
          w = expchk(-x);
        } else {
          x = 0.5 - std::log(u2);
          w = powchk(x + x, a - 1);
        }
        if (w >= u3) break;
      } while (true);
      EXPECT_EQ(gamma_variate(a, gen.get()), x) << a;
    }
    expectInStep(gen, twin);
  }
  // shape 1: -log of one uniform
  Seeded gen(5, nullptr), twin(5, nullptr);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(gamma_variate(1.0, gen.get()), -std::log(twin.u()));
  expectInStep(gen, twin);
}

TEST(GammaVariate, SetUpIsKeptUntilTheShapeChanges) {
  rngtest::RngHost h;
  Seeded s(3);
  gamma_variate(3.7, s.get());
  EXPECT_EQ(s->gammaCache[0], 3.7);
  const double c = s->gammaCache[1];
  EXPECT_EQ(c, 1 / std::sqrt(6.4));
  s->gammaCache[1] = c / 2;   // poisoned: a call with the same shape must not rebuild it
  gamma_variate(3.7, s.get());
  EXPECT_EQ(s->gammaCache[1], c / 2);
  gamma_variate(0.25, s.get());
  EXPECT_EQ(s->gammaCache[0], 0.25);
  EXPECT_EQ(s->gammaCache[4], 0.25);   // fractional part
  gamma_variate(3.7, s.get());
  EXPECT_EQ(s->gammaCache[1], c);   // a new shape, then the old one: rebuilt
}

TEST(Reseeding, ReproducesTheSequenceFromTheFirstDrawAndDropsTheSpare) {
  rngtest::RngHost h;
  Seeded s(808);
  static const double probs[] = {0.25, 0.25, 0.5};
  auto run = [&] {
    std::vector<double> v;
    v.push_back(igauss_variate(1, 2, s.get()));   // leaves a spare
    v.push_back(gamma_variate(2.5, s.get()));
    v.push_back(poisson_variate(12.5, s.get()));
    v.push_back(binomial_variate(40, 0.3, s.get()));
    v.push_back(beta_variate(0.5, 0.5, s.get()));
    v.push_back(table_variate(3, probs, s.get()));
    v.push_back(normal_variate(s.get()));   // the spare
    v.push_back(normal_variate(s.get()));   // a new pair: leaves a spare
    return v;
  };
  const std::vector<double> first = run();
  EXPECT_EQ(s->normalHeld, 1);
  rng_stream_reseed(s.get());
  EXPECT_EQ(s->normalHeld, 0);
  EXPECT_EQ(run(), first);
}

// Edge cases on scripted uniforms: the result and the number of uniforms.
TEST(VariateEdges, ScriptedUniforms) {
  struct Case {
    const char* name;
    std::vector<double> u;
    double (*draw)(RngStream*);
    double expected;
    size_t drawn;
  } cases[] = {
      // beta (1, 1) is the uniform; (2, 1) its square root; (1, 2) 1 - sqrt(1 - u)
      {"beta 1,1", {0.3}, [](RngStream* s) { return beta_variate(1, 1, s); }, 0.3, 1},
      {"beta 2,1", {0.25}, [](RngStream* s) { return beta_variate(2, 1, s); }, 0.5, 1},
      {"beta 1,2", {0.25}, [](RngStream* s) { return beta_variate(1, 2, s); }, 0.5, 1},
      // case BC with exp overflowing: exactly 1 when the large parameter is a, else 0
      {"beta BC 3,0.001", {0.9, 0.1}, [](RngStream* s) { return beta_variate(3, 0.001, s); }, 1.0, 2},
      {"beta BC 0.001,3", {0.9, 0.1}, [](RngStream* s) { return beta_variate(0.001, 3, s); }, 0.0, 2},
      // a zero parameter: missing, nothing drawn (checked below)
      {"table past the sum", {0.9}, [](RngStream* s) {
         static const double p[] = {0.2, 0.3};
         return table_variate(2, p, s);
       }, 3, 1},
      {"table n 0", {0.1}, [](RngStream* s) { return table_variate(0, nullptr, s); }, 1, 1},
      {"table at the boundary", {0.5}, [](RngStream* s) {
         static const double p[] = {0.25, 0.25, 0.5};
         return table_variate(3, p, s);
       }, 2, 1},
      // Poisson 3 searches from the mode: P(X <= 1) < 0.3 <= P(X <= 2)
      {"poisson 3 down", {0.3}, [](RngStream* s) { return poisson_variate(3, s); }, 2, 1},
      {"poisson 3 up", {0.9}, [](RngStream* s) { return poisson_variate(3, s); }, 5, 1},
      // Poisson 2.5 from zero: P(0) = 0.0821, P(<= 1) = 0.2873
      {"poisson 2.5", {0.2}, [](RngStream* s) { return poisson_variate(2.5, s); }, 1, 1},
      // Poisson 12.5: mode 12 (P(X <= 12) = 0.576) plus a remainder of mean 0.5 (P(0) = 0.607)
      {"poisson 12.5", {0.5, 0.7}, [](RngStream* s) { return poisson_variate(12.5, s); }, 12 + 1, 2},
      // from 85 the transformed rejection: a first uniform at the edge (no
      // width under the hat) is passed over; (0.25, 0.25) lies in the
      // squeeze and gives floor((2a/us + b) u + 85.43) at u = -0.25, us = 0.25
      {"poisson 85 squeeze", {1e-300, 0.5}, [](RngStream* s) { return poisson_variate(85, s); },
       [] {
         const double b = 0.931 + 2.53 * std::sqrt(85.0), a = -0.059 + 0.02483 * b;
         return std::floor((2 * a / 0.25 + b) * -0.25 + 85 + 0.43);
       }(), 4},
      // binomial 300 x 0.9 searches the failures (P(no failure) = 0.9^300 ~ 2e-14)
      {"binomial 300,0.9", {1e-15}, [](RngStream* s) { return binomial_variate(300, 0.9, s); }, 300, 1},
      {"binomial 300,0.1", {1e-15}, [](RngStream* s) { return binomial_variate(300, 0.1, s); }, 0, 1},
      // guards: the polar pair (0.5, 0.5) has s = 0 and is discarded
      {"polar s = 0", {0.5, 0.5, 0.75, 0.5}, [](RngStream* s) { return normal_variate(s); },
       0.5 * std::sqrt(-2 * std::log(0.25) / 0.25), 4},
      // Cauchy: y = 0 is discarded
      {"cauchy y = 0", {0.6, 0.5, 0.6, 0.75}, [](RngStream* s) { return cauchy_variate(s); }, 0.4, 4},
      // a zero uniform is pulled inside (0, 1): -log stays finite
      {"zero uniform", {0.0}, [](RngStream* s) { return gamma_variate(1, s); }, -std::log(0x1p-64), 1},
      {"unit uniform", {1.0}, [](RngStream* s) { return gamma_variate(1, s); }, -std::log(1 - 0x1p-53), 1},
      // extremes that once never ended: the switching point of case AW
      // rounding to 1, a shape whose 2a - 1 overflows, a mean above 1e300
      {"beta AW t = 1", {}, [](RngStream* s) { return beta_variate(0.5, 1e-300, s); }, 1.0, 0},
      {"gamma top shape", {}, [](RngStream* s) { return gamma_variate(1.7976931348623157e308, s); },
       1.7976931348623157e308, 0},
      {"poisson 1e301", {0.3, 0.6}, [](RngStream* s) { return poisson_variate(1e301, s); }, 1e301, 2},
      // inverse Gaussian with a zero normal and a tiny lambda/mu: x = mu, not lambda/0
      {"igauss y = 0", {0.5, 0.75, 0.1}, [](RngStream* s) { return igauss_variate(1e-9, 2, s); }, 2, 3},
  };
  for (const Case& c : cases) {
    Scripted s(c.u);
    const double v = c.draw(s.get());
    EXPECT_NEAR(v, c.expected, 1e-12 * std::fmax(1, std::fabs(c.expected))) << c.name;
    EXPECT_TRUE(std::isfinite(v)) << c.name;
    EXPECT_EQ(s.next, c.drawn) << c.name;
  }
}

TEST(VariateEdges, ParametersOutsideTheDomainGiveMissingWithoutDrawing) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  int32_t st = 5;
  const std::vector<std::pair<const char*, double (*)(RngStream*)>> cases = {
      {"beta 0,1", [](RngStream* s) { return beta_variate(0, 1, s); }},
      {"beta 2,-1", [](RngStream* s) { return beta_variate(2, -1, s); }},
      {"beta nan", [](RngStream* s) { return beta_variate(std::nan(""), 2, s); }},
      {"gamma 0", [](RngStream* s) { return gamma_variate(0, s); }},
      {"gamma -1", [](RngStream* s) { return gamma_variate(-1, s); }},
      {"gamma inf", [](RngStream* s) { return gamma_variate(std::numeric_limits<double>::infinity(), s); }},
      {"poisson -1", [](RngStream* s) { return poisson_variate(-1, s); }},
      {"poisson nan", [](RngStream* s) { return poisson_variate(std::nan(""), s); }},
      {"binomial p 1.5", [](RngStream* s) { return binomial_variate(10, 1.5, s); }},
      {"tweedie power 2", [](RngStream* s) {
         int32_t x;
         return tweedie_variate(2, 1, 1, s, &x);
       }},
      {"tweedie mean 0", [](RngStream* s) {
         int32_t x;
         return tweedie_variate(1.5, 0, 1, s, &x);
       }},
      {"igauss lambda 0", [](RngStream* s) { return igauss_variate(0, 1, s); }},
  };
  for (const auto& [name, draw] : cases) {
    Scripted s({});
    EXPECT_TRUE(isMissing(draw(s.get()))) << name;
    EXPECT_EQ(s.next, 0u) << name;
  }
  Scripted s({});
  EXPECT_TRUE(isMissing(tweedie_variate(1.5, 1, nan, s.get(), &st)));
  EXPECT_EQ(st, 0);
  EXPECT_TRUE(isMissing(igauss_variate(1, inf, s.get())));
  EXPECT_TRUE(isMissing(normal_variate(nullptr)));
  EXPECT_EQ(s.next, 0u);
}

TEST(TweedieVariate, ZeroCountGivesExactlyZeroAndTheStatusIsZero) {
  // lambda = 2^0.5 / 0.5; P(N = 0) = exp(-2.83) = 0.059: u = 0.01 gives N = 0
  Scripted s({0.01});
  int32_t st = 9;
  EXPECT_EQ(tweedie_variate(1.5, 2, 1, s.get(), &st), 0.0);
  EXPECT_EQ(st, 0);
  EXPECT_EQ(s.next, 1u);
}

TEST(BinomialVariate, LargeCountsStayInRangeAndTheCountKeyIsCompared) {
  rngtest::RngHost h;
  Seeded s(61);
  for (double p : {0.5, 0.02, 0.995}) {
    double sum = 0;
    for (int i = 0; i < 20000; ++i) {
      const double x = binomial_variate(1000, p, s.get());
      ASSERT_TRUE(x >= 0 && x <= 1000 && x == std::floor(x)) << p << " " << x;
      sum += x;
    }
    EXPECT_NEAR(sum / 20000, 1000 * p, 5 * std::sqrt(1000 * p * (1 - p) / 20000)) << p;
    EXPECT_EQ(s->binomialN, 1000);
    EXPECT_EQ(s->binomialCache[0], p);
  }
  // a count beyond 32 bits never matches the key, and still draws
  for (double p : {1e-12, 0.5}) {
    const uint64_t n = (uint64_t)1 << 40;
    const double big = binomial_variate(n, p, s.get());
    EXPECT_TRUE(big >= 0 && big <= (double)n && std::isfinite(big)) << p;
    if (p == 0.5) {
      EXPECT_NEAR(big, 0.5 * (double)n, 10 * std::sqrt(0.25 * (double)n));
    }
  }
}

}  // namespace
