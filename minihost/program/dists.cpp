// Distribution functions of the program library. Continuous laws go
// through Boost.Math with a bounded root search; the discrete laws have
// their own quantile, the smallest support point k with CDF(k) >= u, found by
// bisection on the CDF. Size parameters (degrees of freedom, shapes, means,
// counts) are capped where the library's series stop being reliable, so that
// every call ends quickly with a value or with a reason.
#include "minihost/program/dists.h"

#include <algorithm>
#include <boost/math/distributions.hpp>
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "host/missing.h"

namespace minihost::program::dists {

const char* const kNames[dCount] = {"NORMAL",    "T",         "CHISQUARE", "F",       "GAMMA",   "BETA",
                                    "EXPONENTIAL", "LOGNORMAL", "UNIFORM", "POISSON", "BINOMIAL", "CAUCHY",
                                    "LOGISTIC",  "WEIBULL",   "LAPLACE",   "LOGLOG",  "BERNOULLI", "GEOMETRIC",
                                    "HYPERGEOMETRIC", "NEGBINOMIAL", "PARETO", "IGAUSS", "DISCRETE"};

namespace {

using Pol = boost::math::policies::policy<boost::math::policies::max_root_iterations<400>>;
constexpr double kInf = std::numeric_limits<double>::infinity();
// Degrees of freedom, shapes, Poisson means and counts above this are valid
// but beyond what the series of the library evaluate in bounded time (and
// accurately): such calls give no value.
constexpr double kSizeCap = 1e12;
// The incomplete gamma function's series give up on shapes (Poisson means)
// much above this near the centre of the law.
constexpr double kGammaCap = 1e10;
// The population of the hypergeometric law, whose probabilities are summed.
constexpr double kPopulationCap = 1e9;

const int kArity[dCount][2] = {{0, 2}, {1, 1}, {1, 2}, {2, 3}, {1, 2}, {2, 2}, {0, 1}, {0, 2},
                               {0, 2}, {1, 1}, {2, 2}, {0, 2}, {0, 2}, {1, 2}, {0, 2}, {1, 2},
                               {1, 1}, {1, 1}, {3, 3}, {2, 2}, {1, 2}, {1, 2}, {2, 10}};

bool positive(double v) { return v > 0 && v < kInf; }
bool probability(double v) { return v >= 0 && v <= 1; }
bool whole(double v) { return std::isfinite(v) && v == std::floor(v); }

struct Args {
  const double* a;
  int n;
  double operator()(int i, double def) const { return i < n ? a[i] : def; }
};

Fail check(int d, const Args& p) {
  for (int i = 1; i < p.n; ++i)
    if (!std::isfinite(p.a[i])) return Fail::Parameters;
  auto sized = [](bool ok, double size, double cap = kSizeCap) {
    return !ok ? Fail::Parameters : size > cap ? Fail::Range : Fail::None;
  };
  switch (d) {
    case dNormal:
    case dLognormal:
    case dCauchy:
    case dLogistic:
    case dLaplace: return positive(p(2, 1)) ? Fail::None : Fail::Parameters;
    case dT: return positive(p(1, 1)) ? Fail::None : Fail::Parameters;
    // The optional last parameter of CHISQUARE and F is the noncentrality.
    case dChisq: return sized(positive(p(1, 1)) && p(2, 0) >= 0, std::max(p(1, 1) / 2, p(2, 0)), kGammaCap);
    case dF: return sized(positive(p(1, 1)) && positive(p(2, 1)) && p(3, 0) >= 0, std::max({p(1, 1), p(2, 1), p(3, 0)}));
    case dGamma: return sized(positive(p(1, 1)) && positive(p(2, 1)), p(1, 1), kGammaCap);
    case dBeta: return sized(positive(p(1, 1)) && positive(p(2, 1)), std::max(p(1, 1), p(2, 1)));
    case dExpo: return positive(p(1, 1)) ? Fail::None : Fail::Parameters;
    case dUniform: return p(1, 0) < p(2, 1) ? Fail::None : Fail::Parameters;
    case dPoisson: return sized(positive(p(1, 1)), p(1, 1), kGammaCap);
    case dBinomial: return sized(probability(p(1, 0.5)) && whole(p(2, 1)) && p(2, 1) >= 0, p(2, 1));
    case dWeibull:
    case dLoglog:
    case dPareto:
    case dIgauss: return positive(p(1, 1)) && positive(p(2, 1)) ? Fail::None : Fail::Parameters;
    case dBernoulli: return probability(p(1, 0.5)) ? Fail::None : Fail::Parameters;
    case dGeometric: return p(1, 0.5) > 0 && p(1, 0.5) <= 1 ? Fail::None : Fail::Parameters;
    case dHypergeometric: {
      const double N = p(1, 1), R = p(2, 0), m = p(3, 0);
      if (!whole(N) || !whole(R) || !whole(m) || N < 1 || R < 0 || R > N || m < 0 || m > N) return Fail::Parameters;
      return N > kPopulationCap ? Fail::Range : Fail::None;
    }
    case dNegbinomial:  // the size and the mean count
      return sized(p(1, 0.5) > 0 && p(1, 0.5) <= 1 && positive(p(2, 1)),
                   std::max(p(2, 1), p(2, 1) * (1 - p(1, 0.5)) / p(1, 0.5)));
    case dDiscrete: {
      // Pairs of a value and its probability; the values distinct, the
      // probabilities summing to 1.
      if (p.n < 3 || (p.n - 1) % 2 != 0) return Fail::Parameters;
      double sum = 0;
      for (int i = 1; i < p.n; i += 2) {
        if (!(p.a[i + 1] >= 0)) return Fail::Parameters;
        for (int j = 1; j < i; j += 2)
          if (p.a[j] == p.a[i]) return Fail::Parameters;
        sum += p.a[i + 1];
      }
      return std::fabs(sum - 1) <= 1e-9 ? Fail::None : Fail::Parameters;
    }
    default: return Fail::Parameters;
  }
}

// ------------------------------------------------------------ continuous laws
template <class D>
double apply(const D& d, int form, double x) {
  using boost::math::cdf;
  using boost::math::pdf;
  using boost::math::quantile;
  switch (form) {
    case fCdf: return cdf(d, x);
    case fPdf: return pdf(d, x);
    case fLogpdf: return std::log(pdf(d, x));
    default: return quantile(d, x);
  }
}

// The log-logistic law of shape c and scale s: F(x) = 1 / (1 + (x/s)^-c).
double loglog(int form, double x, double c, double s) {
  switch (form) {
    case fCdf: return x <= 0 ? 0.0 : 1.0 / (1.0 + std::pow(x / s, -c));
    case fPdf:
    case fLogpdf: {
      double f = 0;
      if (x > 0) {
        double w = std::pow(x / s, c);
        if (w > 1) w = 1 / w;  // the density is symmetric in w and 1/w
        f = c / x * w / ((1 + w) * (1 + w));
      } else if (x == 0) {
        f = c < 1 ? kInf : c == 1 ? 1 / s : 0.0;
      }
      return form == fPdf ? f : std::log(f);
    }
    default:
      if (x == 0) return 0.0;
      if (x == 1) return kMissing;
      return s * std::pow(x / (1 - x), 1 / c);
  }
}

// The Pareto law of shape a above the scale k: F(x) = 1 - (k/x)^a, in
// closed form throughout (log-space, so that no power overflows).
double pareto(int form, double x, double a, double k) {
  switch (form) {
    case fCdf: return x <= k ? 0.0 : -std::expm1(a * std::log1p((k - x) / x));
    case fPdf: return x < k ? 0.0 : a / x * std::exp(a * std::log(k / x));
    case fLogpdf: return x < k ? -kInf : std::log(a / x) + a * std::log(k / x);
    default: return x == 1 ? kMissing : k * std::exp(-std::log1p(-x) / a);
  }
}

// The support [lo, hi] of a continuous law; outside it the CDF is 0 or 1
// and the density 0.
void support(int d, const Args& p, double& lo, double& hi) {
  lo = -kInf;
  hi = kInf;
  switch (d) {
    case dChisq: case dF: case dGamma: case dExpo: case dLognormal: case dWeibull: case dLoglog: case dIgauss:
      lo = 0;
      break;
    case dBeta: lo = 0; hi = 1; break;
    case dUniform: lo = p(1, 0); hi = p(2, 1); break;
    case dPareto: lo = p(2, 1); break;
    default: break;
  }
}

double continuous(int d, int form, const Args& p) {
  using namespace boost::math;
  const double x = p.a[0];
  if (form != fQuantile) {
    double lo = 0, hi = 0;
    support(d, p, lo, hi);
    if (x < lo || x > hi) {
      const double v = form == fCdf ? (x < lo ? 0.0 : 1.0) : 0.0;
      return form == fLogpdf ? std::log(v) : v;
    }
  }
  switch (d) {
    case dNormal: return apply(normal_distribution<double, Pol>(p(1, 0), p(2, 1)), form, x);
    case dT: return apply(students_t_distribution<double, Pol>(p(1, 1)), form, x);
    case dChisq:
      if (p(2, 0) > 0) return apply(non_central_chi_squared_distribution<double, Pol>(p(1, 1), p(2, 0)), form, x);
      return apply(chi_squared_distribution<double, Pol>(p(1, 1)), form, x);
    case dF:
      if (p(3, 0) > 0) return apply(non_central_f_distribution<double, Pol>(p(1, 1), p(2, 1), p(3, 0)), form, x);
      return apply(fisher_f_distribution<double, Pol>(p(1, 1), p(2, 1)), form, x);
    case dGamma: return apply(gamma_distribution<double, Pol>(p(1, 1), p(2, 1)), form, x);
    case dBeta: return apply(beta_distribution<double, Pol>(p(1, 1), p(2, 1)), form, x);
    case dExpo: return apply(exponential_distribution<double, Pol>(1.0 / p(1, 1)), form, x);
    case dLognormal: return apply(lognormal_distribution<double, Pol>(p(1, 0), p(2, 1)), form, x);
    case dUniform: return apply(uniform_distribution<double, Pol>(p(1, 0), p(2, 1)), form, x);
    case dCauchy: return apply(cauchy_distribution<double, Pol>(p(1, 0), p(2, 1)), form, x);
    case dLogistic: return apply(logistic_distribution<double, Pol>(p(1, 0), p(2, 1)), form, x);
    case dWeibull: return apply(weibull_distribution<double, Pol>(p(1, 1), p(2, 1)), form, x);
    case dLaplace: return apply(laplace_distribution<double, Pol>(p(1, 0), p(2, 1)), form, x);
    case dLoglog: return loglog(form, x, p(1, 1), p(2, 1));
    case dPareto: return pareto(form, x, p(1, 1), p(2, 1));
    case dIgauss: return apply(inverse_gaussian_distribution<double, Pol>(p(1, 1), p(2, 1)), form, x);
    default: return kMissing;
  }
}

// ------------------------------------------------------------ discrete laws
bool isDiscrete(int d) {
  return d == dPoisson || d == dBinomial || d == dBernoulli || d == dGeometric || d == dHypergeometric ||
         d == dNegbinomial || d == dDiscrete;
}

struct Hyper {
  double N, R, m, lo, hi;
  explicit Hyper(const Args& p)
      : N(p(1, 1)), R(p(2, 0)), m(p(3, 0)), lo(std::max(0.0, p(3, 0) + p(2, 0) - p(1, 1))),
        hi(std::min(p(3, 0), p(2, 0))) {}
  double pmf(double k) const {
    return boost::math::pdf(boost::math::hypergeometric_distribution<double, Pol>((unsigned)R, (unsigned)m, (unsigned)N),
                            (unsigned)k);
  }
  // P(X <= k) for lo <= k < hi: the tail away from the mode is summed from
  // k outwards, where the terms only fall, until they no longer count.
  double cdf(double k) const {
    const double mode = std::floor((m + 1) * (R + 1) / (N + 2));
    double sum = 0;
    if (k < mode) {
      double t = pmf(k);
      for (double j = k; t > 0; --j) {
        sum += t;
        if (j <= lo || t < sum * 1e-17) break;
        t *= j * (N - R - m + j) / ((R - j + 1) * (m - j + 1));
      }
      return std::min(1.0, sum);
    }
    double t = pmf(k + 1);
    for (double j = k + 1; t > 0; ++j) {
      sum += t;
      if (j >= hi || t < sum * 1e-17) break;
      t *= (R - j) * (m - j) / ((j + 1) * (N - R - m + j + 1));
    }
    return std::max(0.0, 1 - sum);
  }
};

// The smallest and largest support points (the largest infinite when
// unbounded).
void dsupport(int d, const Args& p, double& lo, double& hi) {
  lo = 0;
  hi = kInf;
  switch (d) {
    case dBinomial: hi = p(2, 1); break;
    case dBernoulli: hi = 1; break;
    case dGeometric: lo = 1; break;
    case dHypergeometric: {
      const Hyper h(p);
      lo = h.lo;
      hi = h.hi;
      break;
    }
    case dDiscrete:
      lo = kInf;
      hi = -kInf;
      for (int i = 1; i < p.n; i += 2)
        if (p.a[i + 1] > 0) {
          lo = std::min(lo, p.a[i]);
          hi = std::max(hi, p.a[i]);
        }
      break;
    default: break;
  }
}

// P(X <= x).
double dcdf(int d, const Args& p, double x) {
  using namespace boost::math;
  if (d == dDiscrete) {
    double s = 0;
    for (int i = 1; i < p.n; i += 2)
      if (p.a[i] <= x) s += p.a[i + 1];
    return std::min(1.0, s);
  }
  double lo = 0, hi = 0;
  dsupport(d, p, lo, hi);
  const double k = std::floor(x);
  if (k < lo) return 0.0;
  if (k >= hi) return 1.0;
  switch (d) {
    case dPoisson: return gamma_q(k + 1, p(1, 1), Pol());
    case dBinomial: {
      const double q = p(1, 0.5);
      if (q == 0) return 1.0;
      if (q == 1) return 0.0;
      return ibetac(k + 1, p(2, 1) - k, q, Pol());
    }
    case dBernoulli: return 1 - p(1, 0.5);
    case dGeometric: {
      const double q = p(1, 0.5);
      return q == 1 ? 1.0 : -std::expm1(k * std::log1p(-q));
    }
    case dHypergeometric: return Hyper(p).cdf(k);
    case dNegbinomial: {
      const double q = p(1, 0.5);
      return q == 1 ? 1.0 : ibeta(p(2, 1), k + 1, q, Pol());
    }
    default: return kMissing;
  }
}

// P(X = x).
double dpmf(int d, const Args& p, double x) {
  using namespace boost::math;
  if (d == dDiscrete) {
    double s = 0;
    for (int i = 1; i < p.n; i += 2)
      if (p.a[i] == x) s += p.a[i + 1];
    return s;
  }
  double lo = 0, hi = 0;
  dsupport(d, p, lo, hi);
  if (x != std::floor(x) || x < lo || x > hi) return 0.0;
  switch (d) {
    case dPoisson: return pdf(poisson_distribution<double, Pol>(p(1, 1)), x);
    case dBinomial: return pdf(binomial_distribution<double, Pol>(p(2, 1), p(1, 0.5)), x);
    case dBernoulli: return x == 1 ? p(1, 0.5) : 1 - p(1, 0.5);
    case dGeometric: {
      const double q = p(1, 0.5);
      return q == 1 ? (x == 1 ? 1.0 : 0.0) : q * std::exp((x - 1) * std::log1p(-q));
    }
    case dHypergeometric: return Hyper(p).pmf(x);
    case dNegbinomial: return pdf(negative_binomial_distribution<double, Pol>(p(2, 1), p(1, 0.5)), x);
    default: return kMissing;
  }
}

// The smallest support point k with P(X <= k) >= u.
double dquantile(int d, const Args& p, double u, Fail& fail) {
  double lo = 0, hi = 0;
  dsupport(d, p, lo, hi);
  if (u == 0) return lo;
  if (d == dDiscrete) {
    std::vector<std::pair<double, double>> v;
    for (int i = 1; i < p.n; i += 2)
      if (p.a[i + 1] > 0) v.emplace_back(p.a[i], p.a[i + 1]);
    std::sort(v.begin(), v.end());
    double s = 0;
    for (const auto& [value, prob] : v)
      if ((s += prob) >= u) return value;
    return v.back().first;  // the sum of the probabilities rounded below u
  }
  if (d == dBernoulli) return u <= 1 - p(1, 0.5) ? 0.0 : 1.0;
  if (std::isinf(hi) && u == 1) {
    fail = Fail::Domain;  // the law has no largest value
    return kMissing;
  }
  if (d == dGeometric) {
    const double q = p(1, 0.5);
    if (q == 1) return 1.0;
    double k = std::max(1.0, std::ceil(std::log1p(-u) / std::log1p(-q)));
    // The closed form may be one off after rounding.
    if (k > 1 && dcdf(d, p, k - 1) >= u) k -= 1;
    else if (dcdf(d, p, k) < u && k < 9e15) k += 1;
    return k;
  }
  // Bracket CDF(a) < u <= CDF(b) around a Cornish-Fisher guess (within a
  // few points of the answer even for large means), then halve.
  double mean = 0, var = 0, skew = 0;
  const double q = p(1, 0.5);
  switch (d) {
    case dPoisson: mean = var = p(1, 1); skew = 1 / std::sqrt(mean); break;
    case dBinomial: mean = p(2, 1) * q; var = mean * (1 - q); skew = (1 - 2 * q) / std::sqrt(var); break;
    case dNegbinomial: mean = p(2, 1) * (1 - q) / q; var = mean / q; skew = (2 - q) / std::sqrt(p(2, 1) * (1 - q)); break;
    default: {
      const Hyper h(p);
      mean = h.m * h.R / h.N;
      var = h.N > 1 ? mean * (1 - h.R / h.N) * (h.N - h.m) / (h.N - 1) : 0;
      break;
    }
  }
  double a = lo - 1, b = hi;
  const double z = u < 1 ? boost::math::quantile(boost::math::normal_distribution<double, Pol>(), u) : kInf;
  const double guess = std::floor(mean + std::sqrt(var) * (z + (z * z - 1) * (std::isfinite(skew) ? skew : 0) / 6) + 0.5);
  if (std::isfinite(guess) && var > 0) {
    const double g = std::min(hi, std::max(lo, guess));
    if (dcdf(d, p, g) >= u) {
      b = g;
      for (double step = 1;; step *= 2) {
        const double t = g - step;
        if (t < lo) break;  // a stays below the support
        if (dcdf(d, p, t) < u) {
          a = t;
          break;
        }
        b = t;
      }
    } else {
      a = g;
      for (double step = 1;; step *= 2) {
        const double t = g + step;
        if (t >= hi || !(t < 1e300)) {
          if (std::isinf(hi)) {
            fail = Fail::Range;
            return kMissing;
          }
          break;  // b stays at the top of the support
        }
        if (dcdf(d, p, t) >= u) {
          b = t;
          break;
        }
        a = t;
      }
    }
  } else if (std::isinf(b)) {
    b = std::floor(mean + 10 * std::sqrt(var)) + 10;
    while (!(dcdf(d, p, b) >= u)) {
      a = b;
      b = 2 * b + 1;
      if (!(b < 1e300)) {
        fail = Fail::Range;
        return kMissing;
      }
    }
  }
  while (b - a > 1) {
    const double mid = std::floor(a + (b - a) / 2);
    if (mid <= a || mid >= b) break;  // beyond the integers a double holds
    if (dcdf(d, p, mid) >= u) b = mid;
    else a = mid;
  }
  return b;
}

double discrete(int d, int form, const Args& p, Fail& fail) {
  const double x = p.a[0];
  switch (form) {
    case fCdf: return dcdf(d, p, x);
    case fPdf: return dpmf(d, p, x);
    case fLogpdf: return std::log(dpmf(d, p, x));
    default: return dquantile(d, p, x, fail);
  }
}

}  // namespace

void arity(int dist, int& lo, int& hi) {
  lo = kArity[dist][0];
  hi = kArity[dist][1];
}

int find(const char* name) {
  const std::string n = name ? name : "";
  for (int d = 0; d < dCount; ++d)
    if (n == kNames[d]) return d;
  if (n == "CHISQ" || n == "CHISQUARED") return dChisq;
  if (n == "EXPO") return dExpo;
  if (n == "GAUSS") return dNormal;
  return -1;
}

double eval(int dist, int form, const double* a, int n, Fail& fail) {
  fail = Fail::None;
  if (dist < 0 || dist >= dCount || form < fCdf || form > fQuantile || n < 1) {
    fail = Fail::Parameters;
    return kMissing;
  }
  const Args p{a, n};
  if (const Fail f = check(dist, p); f != Fail::None) {
    fail = f;
    return kMissing;
  }
  const double x = a[0];
  if (std::isnan(x) || (form == fQuantile && !(x >= 0 && x <= 1))) {
    fail = Fail::Domain;
    return kMissing;
  }
  try {
    const double r = isDiscrete(dist) ? discrete(dist, form, p, fail) : continuous(dist, form, p);
    if (fail != Fail::None) return kMissing;
    if (std::isnan(r) || ismissing(r) || (form == fQuantile && std::isinf(r))) {
      fail = Fail::Domain;
      return kMissing;
    }
    return r;
  } catch (const std::exception&) {
    // a series or root search that did not settle, an overflow
    fail = Fail::Range;
    return kMissing;
  }
}

}  // namespace minihost::program::dists
