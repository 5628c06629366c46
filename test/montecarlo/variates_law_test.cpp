// The laws of the variate generators: 10^5 draws of each generator and
// parameter set from a fixed seed, tested against the exact distribution
// (Kolmogorov-Smirnov for continuous laws, Pearson's chi-square for
// discrete ones); a generator with a wrong constant, a wrong branch or a
// uniform drawn out of place fails with a p-value far below 1e-3.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tarvelix/montecarlo/variates.h"
#include "tarvelix/montecarlo/vartable.h"
#include "tarvelix/prob/beta.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/igauss.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/tdist.h"
#include "test/montecarlo/variates_support.h"

using namespace vartest;

namespace {

constexpr size_t kDraws = 100000;
constexpr double kPi = 3.141592653589793;

// Law of a gamma variate of shape a and scale 1; callers with another scale divide x first, as
// chi-square 3 does with x / 2 and shape 1.5. A nonzero status from gammainc is recorded as a
// failure of the running test, but P is still returned.
double gammaCdf(double x, double a) {
  if (x <= 0) return 0;
  double P = 0, Q = 0, d = 0;
  EXPECT_EQ(gammainc(x, a, &P, &Q, &d), 0);
  return P;
}

// The ends are answered here, so betainc sees only x strictly between 0 and 1.
double betaCdf(double x, double a, double b) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  double I = 0, d = 0;
  EXPECT_EQ(betainc(x, a, b, &I, &d), 0);
  return I;
}

// Student t with df degrees of freedom.
double tCdf(double x, double df) {
  // Half the beta probability is the mass beyond |x| on one side. At x = 0 the argument is 1, the
  // tail 0.5, and both branches below agree.
  const double tail = 0.5 * betaCdf(df / (df + x * x), df / 2.0, 0.5);
  return x >= 0 ? 1.0 - tail : tail;
}

// Compound Poisson-gamma law of tweedie_variate: an atom exp(-lambda) at 0
// and a Poisson mixture of gamma laws above it.
double tweedieCdf(double y, double p, double mu, double phi) {
  // Mean of the Poisson count; the formulas here must stay in step with those in tweedie_variate.
  // For p = 1.5, mu = 2, phi = 1 they give lambda = 2.83, alpha = 1 and scale = 0.707, whose
  // product is the mean 2.
  const double lambda = std::pow(mu, 2 - p) / ((2 - p) * phi);
  const double alpha = (2 - p) / (p - 1), scale = phi * (p - 1) * std::pow(mu, p - 1);
  if (y < 0) return 0;
  double F = std::exp(-lambda);
  if (y == 0) return F;
  for (int n = 1; n < 200; ++n) {
    // Weights are formed in logs because lambda^n and n! can each overflow although their quotient
    // is small.
    const double w = std::exp(n * std::log(lambda) - lambda - std::lgamma(n + 1.0));
    F += w * gammaCdf(y / scale, n * alpha);
    // The weights rise until n is near lambda, so a tiny one ends the sum only beyond that point.
    if (n > lambda && w < 1e-18) break;
  }
  return F;
}

// Working in logs lets k run to 3000, where m^k and k! are far outside the double range; m must be
// positive.
double poissonPmf(long k, double m) { return std::exp(k * std::log(m) - m - std::lgamma(k + 1.0)); }
// Needs p strictly inside (0, 1): at p = 0, k = 0 the product 0 * log(0) would be NaN.
double binomialPmf(long k, long n, double p) {
  if (k < 0 || k > n) return 0;
  return std::exp(std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0) + k * std::log(p) +
                  (n - k) * std::log1p(-p));
}
double lchoose(double n, double k) { return std::lgamma(n + 1) - std::lgamma(k + 1) - std::lgamma(n - k + 1); }

// One law under test. The test takes a case with a cdf as continuous and one without as discrete,
// so a case sets either cdf or pmf and lo..hi.
struct LawCase {
  std::string name;
  std::function<double(RngStream*)> draw;
  // continuous: the distribution function (and the jump at a point, if any)
  std::function<double(double)> cdf;
  // Without the jump, the first Tweedie law would show a KS distance of at least 0.059 at 0, its
  // whole atom, even for perfect draws.
  std::function<double(double)> atom;
  // discrete: the probabilities on lo..hi
  std::function<double(long)> pmf;
  long lo = 0, hi = 0;
};

// The cases are built when the tests are registered and drawn from later, so the closures capture
// their parameters by value.
std::vector<LawCase> lawCases() {
  std::vector<LawCase> c;
  auto cont = [&](std::string name, std::function<double(RngStream*)> d, std::function<double(double)> F,
                  std::function<double(double)> atom = nullptr) {
    LawCase k;
    k.name = std::move(name);
    k.draw = std::move(d);
    k.cdf = std::move(F);
    k.atom = std::move(atom);
    c.push_back(std::move(k));
  };
  auto disc = [&](std::string name, std::function<double(RngStream*)> d, std::function<double(long)> pmf, long lo,
                  long hi) {
    LawCase k;
    k.name = std::move(name);
    k.draw = std::move(d);
    k.pmf = std::move(pmf);
    k.lo = lo;
    k.hi = hi;
    c.push_back(std::move(k));
  };
  // The library generators.
  cont("uniform", [](RngStream* s) { return uniform_variate(s); }, [](double x) { return std::clamp(x, 0.0, 1.0); });
  cont("normal", [](RngStream* s) { return normal_variate(s); }, [](double x) { return probnorm(x); });
  // The three shapes reach the three methods of the gamma generator: below 1, exactly 1 and above
  // 1.
  for (double a : {0.5, 1.0, 3.7})
    cont("gamma " + std::to_string(a), [a](RngStream* s) { return gamma_variate(a, s); },
         [a](double x) { return gammaCdf(x, a); });
  // Covers both parameters below 1, both above 1, one on each side in either order, and the forms
  // with a parameter equal to 1.
  const double betas[][2] = {{0.4, 0.7}, {2.5, 3.5}, {0.6, 3.0}, {5.0, 0.4}, {2.0, 1.0}, {1.0, 3.0}, {1.0, 1.0}};
  for (const auto& ab : betas) {
    const double a = ab[0], b = ab[1];
    cont("beta " + std::to_string(a) + "," + std::to_string(b), [a, b](RngStream* s) { return beta_variate(a, b, s); },
         [a, b](double x) { return betaCdf(x, a, b); });
  }
  cont("cauchy", [](RngStream* s) { return cauchy_variate(s); }, [](double x) { return 0.5 + std::atan(x) / kPi; });
  const double ig[][2] = {{2.0, 1.5}, {0.5, 3.0}};
  for (const auto& lm : ig) {
    const double l = lm[0], m = lm[1];
    // Dividing by the mean m leaves an inverse Gaussian of mean 1 and shape l / m, the form
    // igauss_cdf is given.
    cont("igauss " + std::to_string(l) + "," + std::to_string(m), [l, m](RngStream* s) { return igauss_variate(l, m, s); },
         [l, m](double x) { return x <= 0 ? 0.0 : igauss_cdf(x / m, l / m); });
  }
  // The second law has lambda = 0.625, so more than half its draws (0.535) are exactly 0.
  const double tw[][3] = {{1.5, 2.0, 1.0}, {1.2, 1.0, 2.0}};
  for (const auto& t : tw) {
    const double p = t[0], mu = t[1], phi = t[2];
    cont("tweedie " + std::to_string(p) + "," + std::to_string(mu) + "," + std::to_string(phi),
         [p, mu, phi](RngStream* s) {
           // Starts nonzero, so that the check for 0 shows the generator wrote the status.
           int32_t st = 7;
           const double y = tweedie_variate(p, mu, phi, s, &st);
           EXPECT_EQ(st, 0);
           return y;
         },
         [p, mu, phi](double y) { return tweedieCdf(y, p, mu, phi); },
         [p, mu, phi](double y) { return y == 0 ? std::exp(-std::pow(mu, 2 - p) / ((2 - p) * phi)) : 0.0; });
  }
  // The means reach the search from the mode (3), the search from zero (2.5), mode plus remainder
  // (12.5) and the transformed rejection (85 and up). The bound 3000 lies some 63 standard
  // deviations above the largest mean.
  for (double m : {3.0, 2.5, 12.5, 85.0, 100.0, 1000.0})
    disc("poisson " + std::to_string(m), [m](RngStream* s) { return poisson_variate(m, s); },
         [m](long k) { return poissonPmf(k, m); }, 0, 3000);
  const struct {
    long n;
    double p;
  } binomials[] = {{300, 0.2}, {300, 0.7}, {1000, 0.5}, {301, 0.04}, {2000, 0.995}, {100000, 0.3}};
  for (const auto& b : binomials) {
    const long n = b.n;
    const double p = b.p;
    disc("binomial " + std::to_string(n) + "," + std::to_string(p), [n, p](RngStream* s) { return binomial_variate(n, p, s); },
         [n, p](long k) { return binomialPmf(k, n, p); }, 0, n);
  }
  // Static because the captureless lambdas below read these arrays after this function has
  // returned.
  static const double probs4[] = {0.1, 0.2, 0.3, 0.4}, probs2[] = {0.2, 0.3};
  disc("table 4", [](RngStream* s) { return table_variate(4, probs4, s); },
       [](long k) { return k >= 1 && k <= 4 ? probs4[k - 1] : 0.0; }, 1, 5);
  // The probabilities sum to 0.5; the missing half falls on index n + 1 = 3.
  disc("table short of 1", [](RngStream* s) { return table_variate(2, probs2, s); },
       [](long k) { return k == 1 ? 0.2 : k == 2 ? 0.3 : k == 3 ? 0.5 : 0.0; }, 1, 3);
  // The table's own forms.
  cont("slot chi-square 3", [](RngStream* s) { return randChiSquare(s, 3); },
       [](double x) { return gammaCdf(x / 2, 1.5); });
  cont("slot erlang 3", [](RngStream* s) { return randErlang(s, 3); }, [](double x) { return gammaCdf(x, 3); });
  cont("slot exponential", [](RngStream* s) { return randExponential(s); },
       [](double x) { return x <= 0 ? 0.0 : -std::expm1(-x); });
  // With F on (4, 7) degrees of freedom, 4F / (4F + 7) is beta with half of each, (2, 3.5).
  cont("slot F 4,7", [](RngStream* s) { return randF(s, 4, 7); },
       [](double x) { return x <= 0 ? 0.0 : betaCdf(4 * x / (4 * x + 7), 2, 3.5); });
  cont("slot lognormal", [](RngStream* s) { return randLognormal(s); },
       [](double x) { return x <= 0 ? 0.0 : probnorm(std::log(x)); });
  cont("slot t 5", [](RngStream* s) { return randT(s, 5); }, [](double x) { return tCdf(x, 5); });
  cont("slot t 0.7", [](RngStream* s) { return randT(s, 0.7); }, [](double x) { return tCdf(x, 0.7); });
  // The mode is at 0.3, where both pieces of the distribution function give 0.3.
  cont("slot triangle 0.3", [](RngStream* s) { return randTriangle(s, 0.3); }, [](double x) {
    if (x <= 0) return 0.0;
    if (x >= 1) return 1.0;
    return x <= 0.3 ? x * x / 0.3 : 1 - (1 - x) * (1 - x) / 0.7;
  });
  cont("slot weibull 2,3", [](RngStream* s) { return randWeibull(s, 2, 3); },
       [](double x) { return x <= 0 ? 0.0 : -std::expm1(-(x / 3) * (x / 3)); });
  cont("slot beta BC 0.6,3", [](RngStream* s) { return randBeta(s, 0.6, 3); },
       [](double x) { return betaCdf(x, 0.6, 3); });
  disc("slot bernoulli 0.3", [](RngStream* s) { return randBernoulli(s, 0.3); },
       [](long k) { return k == 0 ? 0.7 : k == 1 ? 0.3 : 0.0; }, 0, 1);
  disc("slot binomial 300,0.2", [](RngStream* s) { return randBinomial(s, 300, 0.2); },
       [](long k) { return binomialPmf(k, 300, 0.2); }, 0, 300);
  disc("slot binomial 5000,0.6", [](RngStream* s) { return randBinomial(s, 5000, 0.6); },
       [](long k) { return binomialPmf(k, 5000, 0.6); }, 0, 5000);
  // Counts trials up to and including the first success, so the least value is 1.
  disc("slot geometric 0.3", [](RngStream* s) { return randGeometric(s, 0.3); },
       [](long k) { return k < 1 ? 0.0 : std::pow(0.7, (double)(k - 1)) * 0.3; }, 1, 200);
  // The chance of a count above 40000 is about e^-32, so cutting the range there loses nothing
  // visible.
  disc("slot geometric 0.0008", [](RngStream* s) { return randGeometric(s, 0.0008); },
       [](long k) { return k < 1 ? 0.0 : std::pow(1 - 0.0008, (double)(k - 1)) * 0.0008; }, 1, 40000);
  disc("slot hypergeometric 50,20,10", [](RngStream* s) { return randHyper(s, 50, 20, 10); },
       [](long k) { return std::exp(lchoose(20, k) + lchoose(30, 10 - k) - lchoose(50, 10)); }, 0, 10);
  // Counts failures before success number 2.5; gamma functions replace factorials because that
  // number need not be whole.
  disc("slot negative binomial 0.4,2.5", [](RngStream* s) { return randNegBinomial(s, 0.4, 2.5); },
       [](long k) {
         return std::exp(std::lgamma(2.5 + k) - std::lgamma(2.5) - std::lgamma(k + 1.0) + 2.5 * std::log(0.4) +
                         k * std::log(0.6));
       },
       0, 400);
  return c;
}

class VariateLaw : public ::testing::TestWithParam<LawCase> {};

TEST_P(VariateLaw, DrawsFollowTheExactLaw) {
  const LawCase& c = GetParam();
  rngtest::RngHost h;
  Seeded s(20261215);
  std::vector<double> x(kDraws);
  for (double& v : x) v = c.draw(s.get());
  // Must come before the statistics: a NaN is not equal to itself, so the tie scan in ksDistance
  // would never advance past it.
  for (double v : x) ASSERT_TRUE(std::isfinite(v)) << c.name;
  double p;
  if (c.cdf) {
    const double D = ksDistance(x, c.cdf, c.atom);
    p = ksPValue(D, x.size());
    EXPECT_GT(p, 1e-3) << c.name << ": KS distance " << D;
  } else {
    // A fractional draw or too few cells gives -1, which fails the same comparison.
    p = chiSquareTest(x, c.lo, c.hi, c.pmf);
    EXPECT_GT(p, 1e-3) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Generators, VariateLaw, ::testing::ValuesIn(lawCases()),
                         [](const ::testing::TestParamInfo<LawCase>& i) {
                           // Test names may hold only letters, digits and underscores and must be
                           // unique, so case names have to differ in more than punctuation.
                           std::string n;
                           for (char ch : i.param.name) n += std::isalnum((unsigned char)ch) ? ch : '_';
                           return n;
                         });

// The statistics themselves: a law shifted by a little is found out.
TEST(VariateLaw, TestsRejectAWrongLaw) {
  rngtest::RngHost h;
  Seeded s(99);
  std::vector<double> x(kDraws);
  for (double& v : x) v = gamma_variate(3.7, s.get());
  // The mean is off by 0.1, about 16 standard errors of the sample mean.
  EXPECT_LT(ksPValue(ksDistance(x, [](double v) { return gammaCdf(v, 3.6); }), x.size()), 1e-6);
  for (double& v : x) v = poisson_variate(3, s.get());
  EXPECT_LT(chiSquareTest(x, 0, 200, [](long k) { return poissonPmf(k, 3.1); }), 1e-6);
}

}  // namespace
