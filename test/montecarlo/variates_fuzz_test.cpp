// Parameters of every kind (NaN, infinities, zeros, negatives, subnormals,
// the largest doubles, the values where the algorithms switch, and random
// magnitudes) handed to every library generator and every slot of the
// table: each call ends, and gives either the missing value or a finite
// value inside the law's support.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "host/missing.h"
#include "tarvelix/montecarlo/variates.h"
#include "tarvelix/montecarlo/vartable.h"
#include "test/montecarlo/variates_support.h"

using namespace vartest;

namespace {

// Compares bits, because a NaN never equals itself under ==. A NaN with other bits is not taken as
// missing and fails the finite check.
bool isMissing(double v) { return std::bit_cast<uint64_t>(v) == kMissingBits; }
// Infinity equals its own floor and so counts as whole, which is why the finite check is made
// separately.
bool whole(double v) { return v == std::floor(v); }

struct Fuzz {
  // The fixed seed repeats the same parameters on each run. The draws share this one engine, so
  // adding or removing one changes the parameters after it.
  std::mt19937_64 g{20261215};
  std::vector<double> special = {std::nan(""),
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 0.0,
                                 -0.0,
                                 -1.0,
                                 std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::min(),
                                 1e-300,
                                 1e-10,
                                 1e-6,
                                 0.001,
                                 0.0005,
                                 0.1,
                                 0.5,
                                 0.999999,
                                 1.0,
                                 1.0000001,
                                 1.5,
                                 1.9999999,
                                 2.0,
                                 8.0,
                                 84.99,
                                 85.0,
                                 300.0,
                                 1e6,
                                 1e15,
                                 1e300,
                                 std::numeric_limits<double>::max()};
  // About a quarter of the values come from the special list, a quarter are uniform on 0 to 1, and
  // the remaining half spread evenly over the magnitudes.
  double any() {
    const uint64_t k = g() % 4;
    if (k == 0) return special[g() % special.size()];
    if (k == 1) return std::uniform_real_distribution<double>(0, 1)(g);
    return std::exp(std::uniform_real_distribution<double>(-18, 18)(g));   // 1.5e-8 .. 6.6e7
  }
  // A probability-like argument, or anything.
  double prob() { return g() % 3 ? std::uniform_real_distribution<double>(0, 1)(g) : any(); }
  int32_t count(int32_t max) {
    const int32_t pool[] = {-1, 0, 1, 2, 5, 10, 300, 301, 1000};
    // The 9 has to match the number of entries in the pool; the same holds for counts64 below.
    const int32_t c = pool[g() % 9];
    // The cap works from above only, so -1 and 0 still reach the generators as invalid or empty
    // counts.
    return c <= max ? c : max;
  }
};

TEST(VariateFuzz, EveryGeneratorEndsWithMissingOrAValueOfItsLaw) {
  rngtest::RngHost h;
  std::unique_ptr<VariateStream> vs(new VariateStream);
  std::memset(static_cast<void*>(vs.get()), 0, sizeof *vs);
  // The seed is set after the clearing, which would otherwise wipe it, and the table is installed
  // before its slots are called.
  vs->stream.seedValue = 4242;
  ASSERT_EQ(randvar_install(vs.get()), 0);
  RngStream* s = &vs->stream;
  const RandVarTable& T = vs->table;
  Fuzz f;
  // These add up to 0.6, short of 1, and the calls below accept results up to 4, one more than the
  // number of probabilities given.
  const double probs[] = {0.2, 0.3, 0.1};
  const uint64_t counts64[] = {0, 1, 10, 300, 301, 1000, 1000000, (uint64_t)1 << 40, (uint64_t)1 << 63};
  // A missing value passes whatever the parameters were, so this does not check that valid
  // parameters give a number. Otherwise the bounds are inclusive, and an upper bound of infinity
  // still demands a finite value.
  auto ok = [](double v, double lo, double hi, bool integral, const char* what, double p1, double p2) {
    if (isMissing(v)) return;
    EXPECT_TRUE(std::isfinite(v) && v >= lo && v <= hi && (!integral || whole(v)))
        << what << "(" << p1 << ", " << p2 << ") = " << v;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 20000; ++i) {
    const double a = f.any(), b = f.any(), c = f.any(), p = f.prob();
    ok(gamma_variate(a, s), 0, inf, false, "gamma", a, 0);
    ok(poisson_variate(a, s), 0, inf, true, "poisson", a, 0);
    ok(beta_variate(a, b, s), 0, 1, false, "beta", a, b);
    // The largest count, 2^63, is a power of two and converts to double exactly, so the upper
    // bound is not rounded.
    const uint64_t n = counts64[f.g() % 9];
    ok(binomial_variate(n, p, s), 0, (double)n, true, "binomial", (double)n, p);
    ok(cauchy_variate(s), -inf, inf, false, "cauchy", 0, 0);
    ok(table_variate(3, probs, s), 1, 4, true, "table", 3, 0);
    // Starting from 7 shows that the call itself stores the 0, even when the parameters are bad.
    int32_t st = 7;
    // Adding 1 to p puts this argument mostly between 1 and 2, with the odd values of any() mixed
    // in.
    ok(tweedie_variate(1 + p, a, b, s, &st), 0, inf, false, "tweedie", a, b);
    EXPECT_EQ(st, 0);
    ok(igauss_variate(a, b, s), 0, inf, false, "igauss", a, b);
    ok(normal_variate(s), -inf, inf, false, "normal", 0, 0);
    // the table's slots
    ok(T.randBernoulli(s, p), 0, 1, true, "bernoulli", p, 0);
    ok(T.randBeta(s, a, b), 0, 1, false, "slot beta", a, b);
    const int32_t m = f.count(1 << 30);
    // With m = -1 the range 0 to -1 is empty, so a missing value is the one result that passes;
    // the hypergeometric slot below works the same way with k.
    ok(T.randBinomial(s, m, p), 0, m, true, "slot binomial", m, p);
    ok(T.randChiSquare(s, a), 0, inf, false, "chi-square", a, 0);
    ok(T.randErlang(s, f.count(1000)), 0, inf, false, "erlang", 0, 0);
    ok(T.randExponential(s), 0, inf, false, "exponential", 0, 0);
    ok(T.randF(s, a, b), 0, inf, false, "F", a, b);
    ok(T.randGamma(s, a), 0, inf, false, "slot gamma", a, 0);
    // Zero, negative and subnormal values go through unchanged, while larger ones are raised to at
    // least 1e-4, for a mean count of at most about 10000: 1e-6 becomes 1e-4. A NaN also becomes
    // 1e-4, because fmax returns its other argument, so this slot is not handed one.
    const double gp = p < 1e-300 ? p : std::fmax(p, 1e-4);   // keep the counting loop short
    ok(T.randGeometric(s, gp), 1, inf, true, "geometric", gp, 0);
    const int32_t N = f.count(1000), R = f.count(1000), k = f.count(1000);
    ok(T.randHyper(s, N, R, k), 0, k, true, "hypergeometric", N, R);
    ok(T.randLognormal(s), 0, inf, false, "lognormal", 0, 0);
    ok(T.randNegBinomial(s, p, c), 0, inf, true, "negative binomial", p, c);
    ok(T.randPoisson(s, c), 0, inf, true, "slot poisson", c, 0);
    ok(T.randTable(s, 3, probs), 1, 4, true, "slot table", 3, 0);
    ok(T.randT(s, a), -inf, inf, false, "t", a, 0);
    ok(T.randTriangle(s, p), 0, 1, false, "triangle", p, 0);
    ok(T.randWeibull(s, a, b), 0, inf, false, "weibull", a, b);
  }
}

}  // namespace
