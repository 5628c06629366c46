/*
 * Draws random numbers of several laws from the uniforms of one stream, by inversion, search or
 * rejection. The outer *_variate functions turn a null stream or an unusable parameter into the
 * missing value and then call the *_draw functions, which rely on those checks. Every uniform
 * passes through the clamp in variate_uniform, so the logarithms and quotients of the draws stay
 * finite. Set-up constants of the gamma, Poisson, binomial and beta laws stay in the stream beside
 * the parameters they belong to and are rebuilt when those change. The normal draw also leaves a
 * deviate there, so calls on one stream depend on their order.
 */
#include "tarvelix/montecarlo/variates.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "host/missing.h"
#include "tarvelix/frame/machine.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/prob/gamma.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kLn4 = 1.3862943611198906;
constexpr double kCap = 0.9999999999999999;              // 1 - 2^-53
constexpr double kPoissonTiny = kUnitRoundoff;
// Must lie far below any P(0) the binomial search starts from: n = 300 with p = 0.5 starts at
// 2^-300, about 5e-91, and a bound near the unit roundoff would end that search at once.
constexpr double kBinomialTiny = 2.2250738585072018e-307;
constexpr double kHuge = 1.7976931348623157e308;
// These bounds keep log(u) at or above about -44.4 and 1 - u at or above 2^-53, so u / (1 - u) has
// no zero divisor.
constexpr double kUniformLow = 0x1p-64;
constexpr double kUniformHigh = 1.0 - 0x1p-53;

// The beta group lives in the stream's ten work words.
enum BetaField { kKeyA, kKeyB, kS1, kS2, kAlpha, kBeta, kGammaDelta, kK1, kK2, kGuard, kBetaFields };
// The gamma group: gammaCache[0..8].
enum GammaField { gKey, gC, gB, gQ, gF, gFm1, gInvF, gP, gK };
// The binomial group: binomialCache[0..5] and binomialN.
enum BinomialField { bKeyP, bMean, bSd, bQ0, bR, bT };
// The Poisson group: poissonCache[0..7].
enum PoissonField { pKey, pCap, pP0, pP0Rem, pModeCum, pModePoint, pM, pMethod };

// The work words are integers, so doubles are stored by bit pattern and come back unchanged.
double betaGet(const RngStream* s, int i) { return std::bit_cast<double>(s->varWork[i]); }
void betaSet(RngStream* s, int i, double v) { s->varWork[i] = std::bit_cast<uint64_t>(v); }

double U(RngStream* s) { return variate_uniform(s); }

// The search from zero of a Poisson count with mean mu, started at q = P(0).
double searchFromZero(double mu, double q, double cap, RngStream* s) {
  // Inverts the distribution function with one uniform, using P(j) = P(j-1) mu / j. With mu = 1
  // and u = 0.7 the sum goes from 0.368 to 0.736 and the result is 1. The cap and the tiny-term
  // test end the loop when rounding leaves the sum short of u.
  double j = 0, c = q;
  const double u = U(s);
  while (c < u && c <= cap && q >= kPoissonTiny) {
    j += 1;
    q = q * mu / j;
    c += q;
  }
  return j;
}

bool finitePositive(double x) { return x > 0 && x < std::numeric_limits<double>::infinity(); }

}  // namespace

// Takes exactly one value from the generator; clamping it, rather than drawing again, keeps that
// count fixed.
double variate_uniform(RngStream* s) {
  double u = s->uniform(s->state);
  if (!(u >= kUniformLow)) u = kUniformLow;   // 0, negative or NaN
  else if (u > kUniformHigh) u = kUniformHigh;
  return u;
}

namespace variates_detail {

// Polar method: a point uniform in the unit disc gives two independent deviates, one returned and
// one held, so the next call uses no uniform. For u1 = 0.75 and u2 = 0.5, d1 = 0.5, d2 = 0 and q =
// 0.25, which returns about 1.665 and holds 0.
double normal_draw(RngStream* s) {
  if (s->normalHeld) {
    s->normalHeld = 0;
    return s->normalSecond;
  }
  double d1, d2, q;
  do {
    const double u1 = U(s);
    d1 = (u1 - 1.0) + u1;
    const double u2 = U(s);
    d2 = (u2 - 1.0) + u2;
    q = d1 * d1 + d2 * d2;
  } while (q >= 1.0 || q == 0.0);   // s = 0 would divide by zero
  const double f = std::sqrt((std::log(q) * -2.0) / q);
  s->normalSecond = d2 * f;
  s->normalHeld = 1;
  return d1 * f;
}

// Gives a gamma deviate of scale 1. Shapes above 1 use rejection from a log-logistic hat; for the
// others the fractional part is drawn by rejection and the integer part, 0 or 1, as an
// exponential. Shape 1 thus reduces to -log(U).
double gamma_draw(double a, RngStream* s) {
  double* g = s->gammaCache;
  if (!(g[gKey] == a)) {
    // The cap keeps the conversion to int32_t in range for huge shapes.
    const double k = a >= 2147483647.0 ? 2147483647.0 : std::floor(a);
    g[gK] = (double)(int32_t)k;
    g[gF] = a - k;
    g[gKey] = a;
    if (a > 1) {
      g[gC] = 1.0 / std::sqrt((a - 1.0) + a);
      g[gB] = a - kLn4;
      g[gQ] = 1.0 / g[gC] + a;
    } else {
      if (g[gF] != 0) g[gInvF] = 1.0 / g[gF];
      g[gFm1] = g[gF] - 1.0;
      // Share of the hat that lies below x = 0.5. Without their common factor the power piece
      // weighs 0.5 / f and the exponential piece e^-0.5; for f = 0.5 the share is about 0.622.
      g[gP] = 0.5 / (0.606530659712633 * g[gF] + 0.5);
    }
  }
  if (a > 1) {
    // From 2^1023 on, 2a - 1 overflows and the trials could never end; the
    // standard deviation sqrt(a) is then below a's last digit, so a itself
    // is the draw.
    if (!(g[gC] > 0)) return a;
    const double c = g[gC], b = g[gB], q = g[gQ];
    for (;;) {
      // With u1 = 0.5, v is 0 and y is a; the left side is then -log 4, which is not below
      // log(0.25 u2), so the mode-like centre is accepted whatever u2 is.
      const double u1 = U(s), u2 = U(s);
      const double v = c * std::log(u1 / (1.0 - u1));
      const double y = a * expchk(v);
      const double z = u1 * u1 * u2;   // at least 2^-192: the logarithm is finite
      if (b - y + q * v >= std::log(z)) return y;
    }
  }
  double x = 0;
  if (g[gF] != 0) {
    const double p = g[gP], f = g[gF];
    for (;;) {
      const double u1 = U(s), u2 = U(s), u3 = U(s);
      double w;
      // Below 0.5 the hat is x^(f-1) and the acceptance ratio e^-x; above it the hat is
      // exponential and the ratio (2x)^(f-1).
      if (u1 <= p) {
        x = 0.5 * powchk(u2, g[gInvF]);
        w = expchk(-x);
      } else {
        x = 0.5 - std::log(u2);
        w = powchk(x + x, f - 1.0);
      }
      if (w >= u3) break;
    }
  }
  double P = 1;
  for (int32_t i = 0; i < (int32_t)g[gK]; ++i) P *= U(s);
  return x - std::log(P);
}

double poisson_draw(double lambda, RngStream* s) {
  double* c = s->poissonCache;
  if (!(c[pKey] == lambda)) {
    c[pKey] = lambda;
    // Slots 1 to 5 have two meanings: constants of the rejection from 85 up, the PoissonField
    // values below. pMethod tells the draw which one holds.
    if (lambda >= 85) {
      c[pMethod] = 2;
      // The constants of the transformed rejection with squeeze.
      const double slam = std::sqrt(lambda), b = 0.931 + 2.53 * slam;
      // A mean of 85 already makes b about 24.3, which keeps the divisors b - 3.4 and b - 2 well
      // above zero.
      c[1] = std::log(lambda);
      c[2] = b;
      c[3] = -0.059 + 0.02483 * b;
      c[4] = std::log(1.1239 + 1.1328 / (b - 3.4));
      c[5] = 0.9277 - 3.6224 / (b - 2.0);
    } else {
      c[pCap] = kCap;
      const double m = std::floor(lambda);
      c[pM] = m;
      c[pP0Rem] = expchk(m - lambda);
      c[pP0] = expchk(-lambda);
      // Method 0 searches from zero, for a fractional mean below 8. Method 1 splits the mean into
      // its integer part and a remainder, such as 10.3 into 10 and 0.3, and adds two independent
      // counts.
      c[pMethod] = (lambda >= 8 || m == lambda) ? 1 : 0;
      // Builds P(m) and P(X <= m) for the integer mean m; m = 3 gives about 0.224 and 0.647.
      double point = expchk(-m), cum = point;
      for (int32_t i = 1; i <= (int32_t)m; ++i) {
        point *= m / i;
        cum += point;
      }
      c[pModePoint] = point;
      c[pModeCum] = cum;
    }
  }
  if (c[pMethod] == 2) {
    // transformed rejection with squeeze: exact for every mean
    // (a rounded normal deviate would miss the law's skewness, which a
    // sample of 10^5 shows plainly at a mean of 100). Two uniforms a trial.
    const double loglam = c[1], b = c[2], a = c[3], logInvAlpha = c[4], vr = c[5];
    for (;;) {
      const double u = U(s) - 0.5, v = U(s);
      // Beyond 1e300 the deviation sqrt(lambda) lies far below lambda's last
      // digit: the count is lambda itself.
      if (lambda > 1e300) return lambda;
      const double us = 0.5 - std::fabs(u);
      if (!(us > 0)) continue;   // U within 2^-54 of 0: the hat is not defined there
      const double k = std::floor((2.0 * a / us + b) * u + lambda + 0.43);
      // The squeeze accepts most of the centre without a logarithm; the last test compares with
      // the exact log probability, k log(lambda) - lambda - log(k!).
      if (us >= 0.07 && v <= vr) return k;
      if (k < 0 || (us < 0.013 && v > us)) continue;
      if (std::log(v) + logInvAlpha - std::log(a / (us * us) + b) <= -lambda + k * loglam - lgamma_series(k + 1.0))
        return k;
    }
  }
  if (c[pMethod] == 0) return searchFromZero(lambda, c[pP0], c[pCap], s);
  const double m = c[pM];
  // One uniform is searched outwards from the mode, which is shorter than starting at zero. For m
  // = 3, u = 0.3 lies below 0.647; taking off P(3) leaves 0.423, taking off P(2) leaves 0.199, so
  // k is 2.
  double k = m, cum = c[pModeCum], q = c[pModePoint];
  const double u = U(s);
  if (u <= cum) {
    for (;;) {
      cum -= q;
      if (u > cum) break;
      q = q * k / m;
      k -= 1;
      // Ends the downward search at zero even if rounding has left cum slightly above u.
      if (k <= 0) break;
    }
  } else {
    for (;;) {
      k += 1;
      q = q * m / k;
      cum += q;
      if (cum >= u || cum >= c[pCap] || q <= kPoissonTiny) break;
    }
  }
  if (m == lambda) return k;
  // Sums of independent Poisson counts are Poisson, so the remainder's count, from a second
  // uniform, completes the mean lambda.
  return k + searchFromZero(lambda - m, c[pP0Rem], c[pCap], s);
}

double binomial_draw(uint64_t n, double p, RngStream* s) {
  double* c = s->binomialCache;
  const double dn = (double)n;
  const bool keyN = n <= 2147483647u && s->binomialN == (int32_t)n;
  const bool fresh = !(keyN && c[bKeyP] == p);
  // Both methods count the rarer outcome and mirror the result at the end: for n = 10 and p = 0.9,
  // two failures return 8.
  const double pp = p <= 0.5 ? p : 1.0 - p;   // the rarer outcome
  if (n > 300 && dn * pp > 10) {
    // transformed rejection with squeeze over the rarer outcome:
    // exact (a rounded normal deviate would miss the law's skewness). Two
    // uniforms a trial.
    const double q = 1.0 - pp;
    if (fresh) {
      c[bKeyP] = p;
      s->binomialN = (int32_t)n;
      const double spq = std::sqrt(dn * pp * q), b = 1.15 + 2.53 * spq;
      // In this branch the slots hold b, a, the centre, the squeeze bound and alpha, whatever
      // their names say. The search branch uses bQ0, bR and bT for P(0), the odds and n + 1 times
      // the odds.
      c[bMean] = b;
      c[bSd] = -0.0873 + 0.0248 * b + 0.01 * pp;
      c[bQ0] = dn * pp + 0.5;
      c[bR] = 0.92 - 4.2 / b;
      c[bT] = (2.83 + 5.1 / b) * spq;
    }
    const double b = c[bMean], a = c[bSd], cc = c[bQ0], vr = c[bR], alpha = c[bT];
    for (;;) {
      const double u = U(s) - 0.5, v = U(s);
      const double us = 0.5 - std::fabs(u);
      if (!(us > 0)) continue;
      const double k = std::floor((2.0 * a / us + b) * u + cc);
      // Must precede the exact test, whose log-gamma arguments k + 1 and n - k + 1 have to stay
      // positive.
      if (k < 0 || k > dn) continue;
      if (us >= 0.07 && v <= vr) return p > 0.5 ? dn - k : k;
      // The exact test compares k with the mode m, so the binomial coefficients enter as a ratio
      // and P(m) itself is not needed.
      const double m = std::floor((dn + 1.0) * pp);
      const double h = lgamma_series(m + 1.0) + lgamma_series(dn - m + 1.0);
      const double lhs = std::log(v * alpha / (a / (us * us) + b));
      const double rhs = h - lgamma_series(k + 1.0) - lgamma_series(dn - k + 1.0) + (k - m) * std::log(pp / q);
      if (lhs <= rhs) return p > 0.5 ? dn - k : k;
    }
  }
  if (fresh) {
    c[bKeyP] = p;
    s->binomialN = (int32_t)n;
    c[bQ0] = p <= 0.5 ? expchk(dn * std::log(1.0 - p)) : expchk(dn * std::log(p));
    c[bR] = pp / (1.0 - pp);
    c[bT] = (dn + 1.0) * c[bR];
  }
  const double r = c[bR], t = c[bT];
  double k = 0, q = c[bQ0], cum = c[bQ0];
  const double u = U(s);
  // Uses P(k) = P(k-1) (t / k - r). For n = 2 and p = 0.5, r = 1 and t = 3, so the terms are 0.25,
  // 0.5 and 0.25. At p = 0 or 1, P(0) is 1 and k stays 0.
  while (cum < u && cum <= kCap && q >= kBinomialTiny) {
    k += 1;
    q *= t / k - r;
    cum += q;
  }
  if (k > dn) k = dn;   // rounding can run the search one past n; never a count above n
  return p > 0.5 ? dn - k : k;
}

// Both parameters at least the smallest normal double (their reciprocals
// stay finite) and 2 a b finite (so are a + b and the set-up of case BB).
bool beta_params_ok(double a, double b) {
  // A NaN or infinite parameter fails these comparisons too.
  const double tiny = std::numeric_limits<double>::min();
  return a >= tiny && b >= tiny && a * b < kHuge / 2;
}

// The pair a, b alone selects the case, so a matching key also means the work words were written
// by the case that now reads them.
double beta_draw(double a, double b, RngStream* s, bool tableForm) {
  const bool fresh = !(betaGet(s, kKeyA) == a && betaGet(s, kKeyB) == b);
  if (fresh) {
    betaSet(s, kKeyA, a);
    betaSet(s, kKeyB, b);
  }
  if (a < 1 && b < 1) {   // AW
    if (fresh) {
      // t splits (0, 1) into two power-law pieces and kS2 is the chance of the lower one; a = b =
      // 0.5 gives 0.5 for both.
      const double t = 1.0 / (std::sqrt(((1.0 - b) * b / a) / (1.0 - a)) + 1.0);
      betaSet(s, kS1, t);
      betaSet(s, kS2, b * t / ((1.0 - t) * a + b * t));
    }
    const double t = betaGet(s, kS1), p = betaGet(s, kS2);
    // b/a below about 2^-106 rounds t to 1, where the tests below would
    // divide by 1 - t = 0 and never accept; the law's mass then lies within
    // one rounding of 1.
    if (t == 1.0) return 1.0;
    for (;;) {
      const double u1 = U(s), u2 = U(s);
      const double e = -std::log(u2);
      double x;
      if (u1 <= p) {
        x = t * powchk(u1 / p, 1.0 / a);
        // Because log(1 + y) <= y, passing this test implies passing the exact one below; it just
        // saves a logarithm.
        if (e >= (1.0 - b) * (t - x) / (1.0 - t)) return x;
        if (e >= (1.0 - b) * std::log((1.0 - x) / (1.0 - t))) return x;
      } else {
        x = 1.0 - (1.0 - t) * powchk((1.0 - u1) / (1.0 - p), 1.0 / b);
        if (e >= (1.0 - a) * (x / t - 1.0)) return x;
        if (e >= (1.0 - a) * std::log(x / t)) return x;
      }
    }
  }
  if (a > 1 && b > 1) {   // BB
    if (fresh) {
      const double mn = std::fmin(a, b), mx = std::fmax(a, b), alpha = a + b;
      // With both parameters above 1, 2ab - a - b is positive, so the root is real: a = 2 and b =
      // 3 give sqrt(3/7), about 0.655.
      const double beta = std::sqrt((alpha - 2.0) / (2.0 * mx * mn - alpha));
      betaSet(s, kS1, mn);
      betaSet(s, kS2, mx);
      betaSet(s, kAlpha, alpha);
      betaSet(s, kBeta, beta);
      betaSet(s, kGammaDelta, mn + 1.0 / beta);
    }
    const double mn = betaGet(s, kS1), mx = betaGet(s, kS2), alpha = betaGet(s, kAlpha);
    const double beta = betaGet(s, kBeta), gamma = betaGet(s, kGammaDelta);
    double w;
    for (;;) {
      const double u1 = U(s), u2 = U(s);
      const double v = beta * std::log(u1 / (1.0 - u1));
      w = mn * expchk(v);
      const double z = u1 * u1 * u2;
      const double r = gamma * v - 1.38629436;
      const double q = mn + r - w;
      if (q + 2.60943791 > 5.0 * z) break;
      const double L = std::log(z);
      if (q >= L) break;
      if (r + alpha * std::log(alpha / (mx + w)) >= L) break;
    }
    // The ratio was built for the smaller parameter, so the result is its share or the complement,
    // depending on which one a is.
    return mn == a ? w / (mx + w) : mx / (mx + w);
  }
  if ((a < 1 && b > 1) || (a > 1 && b < 1)) {   // BC
    if (fresh) {
      const double mx = std::fmax(a, b), mn = std::fmin(a, b), alpha = a + b;
      const double beta = 1.0 / mn, delta = 1.0 + mx - mn;
      betaSet(s, kS1, mx);
      betaSet(s, kS2, mn);
      betaSet(s, kAlpha, alpha);
      betaSet(s, kBeta, beta);
      betaSet(s, kGammaDelta, delta);
      betaSet(s, kK1, delta * (0.0138888889 + 0.0416666667 * mn) / (mx * beta - 0.777777778));
      betaSet(s, kK2, 0.25 + (0.5 + 0.25 / delta) * mn);
      // Largest v for which mx * e^v still fits a double. A small mn makes v large: mn = 0.001 and
      // u1 = 0.7 give about 847, and w is then capped at kHuge.
      betaSet(s, kGuard, 709.782712893384 - std::log(mx));
    }
    const double mx = betaGet(s, kS1), mn = betaGet(s, kS2), alpha = betaGet(s, kAlpha);
    const double beta = betaGet(s, kBeta), k1 = betaGet(s, kK1), k2 = betaGet(s, kK2);
    const double guard = betaGet(s, kGuard);
    auto vw = [&](double u1, double& w) {
      const double v = beta * std::log(u1 / (1.0 - u1));
      w = v > guard ? kHuge : mx * expchk(v);
      return v;
    };
    double w;
    for (;;) {
      const double u1 = U(s), u2 = U(s);
      double z;
      // Both halves try bounds on z before the exact test. The early accept must still compute w,
      // which the return needs.
      if (u1 < 0.5) {
        const double y = u1 * u2;
        z = u1 * y;
        if (0.25 * u2 + z - y >= k1) continue;
      } else {
        z = u1 * u1 * u2;
        if (z <= 0.25) {
          vw(u1, w);
          break;
        }
        if (z >= k2) continue;
      }
      const double v = vw(u1, w);
      // The two forms differ just where w was capped.
      const double ratio = (tableForm && w == kHuge) ? alpha / (mn + w) + 2.225073858507202e-308 : alpha / (mn + w);
      if (alpha * (v + std::log(ratio)) - 1.38629436 < std::log(z)) continue;
      break;
    }
    // A capped w stands for its limit, so the result is exactly 1 or 0.
    if (mx == a) return w == kHuge ? 1.0 : w / (mn + w);
    return w == kHuge ? 0.0 : mn / (mn + w);
  }
  // Power case: a = 1 or b = 1.
  const double u = U(s);
  // Direct inversion: for b = 1 the distribution function is x^a, so a = 0.5 and u = 0.3 give
  // 0.09.
  if (b == 1 && a != 1) {
    if (fresh) betaSet(s, kS1, 1.0 / a);
    return powchk(u, betaGet(s, kS1));
  }
  if (a == 1 && b != 1) {
    if (fresh) betaSet(s, kS2, 1.0 / b);
    return 1.0 - powchk(u, betaGet(s, kS2));
  }
  return u;
}

// Returns a one-based index, and n + 1 for the probability the table leaves over. With p = {0.2,
// 0.5}, u = 0.6 gives 2 and u = 0.9 gives 3.
double table_draw(int64_t n, const double* p, RngStream* s) {
  const double u = U(s);
  double c = 0;
  for (int64_t i = 1; i <= n; ++i) {
    c += p[i - 1];
    if (c >= u) return (double)i;
  }
  return n > 0 ? (double)n + 1.0 : 1.0;
}

// The quotient of the coordinates of a point uniform in a disc is Cauchy; about 79 percent of the
// pairs fall inside.
double cauchy_draw(RngStream* s) {
  for (;;) {
    const double x = U(s) - 0.5, y = U(s) - 0.5;
    if (x * x + y * y <= 0.25 && y != 0) return x / y;   // y = 0 would divide by zero
  }
}

}  // namespace variates_detail

using namespace variates_detail;

double uniform_variate(RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  return U(s);
}

double normal_variate(RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  return normal_draw(s);
}

double gamma_variate(double shape, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!finitePositive(shape)) return kMissing;
  return gamma_draw(shape, s);
}

double poisson_variate(double mean, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  // Zero is a valid mean here and yields the count 0.
  if (!(mean >= 0 && mean < std::numeric_limits<double>::infinity())) return kMissing;
  return poisson_draw(mean, s);
}

double beta_variate(double a, double b, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!beta_params_ok(a, b)) return kMissing;
  return beta_draw(a, b, s, false);
}

double binomial_variate(uint64_t n, double p, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!(p >= 0 && p <= 1)) return kMissing;
  return binomial_draw(n, p, s);
}

double cauchy_variate(RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  return cauchy_draw(s);
}

double table_variate(int64_t n, const double* p, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  // An empty table needs no array and gives 1.
  if (n > 0 && !p) return kMissing;
  return table_draw(n, p, s);
}

double tweedie_variate(double power, double mean, double dispersion, RngStream* s, int32_t* status) {
  if (status) *status = 0;
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!(power > 1 && power < 2) || !finitePositive(mean) || !finitePositive(dispersion)) return kMissing;
  // The variate is a Poisson number of gamma jumps. Power 1.5, mean 4 and dispersion 1 give lambda
  // 4, shape 1 a jump and scale 1, hence the mean 4 again.
  const double lambda = powchk(mean, 2.0 - power) / ((2.0 - power) * dispersion);
  if (!(lambda < std::numeric_limits<double>::infinity())) return kMissing;
  const double N = poisson_draw(lambda, s);
  // No jumps means exactly zero; gamma_draw needs a positive shape.
  if (N == 0) return 0.0;
  // N jumps of equal scale add up to one gamma variate with N times the shape, so a single draw is
  // enough.
  const double shape = N * (2.0 - power) / (power - 1.0);
  if (!(shape < std::numeric_limits<double>::infinity())) return kMissing;   // beyond the double range
  const double G = gamma_draw(shape, s);
  const double y = G * dispersion * (power - 1.0) * powchk(mean, power - 1.0);
  return y < std::numeric_limits<double>::infinity() ? y : kMissing;
}

double igauss_variate(double lambda, double mu, RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!finitePositive(lambda) || !finitePositive(mu)) return kMissing;
  const double nu = normal_draw(s);
  const double y = nu * nu;
  double x;
  if (y == 0) {
    x = mu;   // the root of the transformation at y = 0 (both forms would divide by zero)
  } else if (lambda / mu < 0.000001) {
    x = lambda / y;
  } else {
    // Smaller root of the quadratic linking x to the squared normal; the two roots multiply to mu
    // squared.
    x = mu + (mu / (2.0 * lambda)) * (mu * y - std::sqrt((4.0 * lambda + mu * y) * mu * y));
    if (!(x > 0)) x = lambda / y;   // cancellation: the smaller root's leading term
  }
  const double u = U(s);
  // Picks between the roots with chance mu / (mu + x) for the smaller. For lambda = mu = y = 1
  // they are 0.382 and 2.618, and the smaller is taken with chance 0.724.
  const double r = u <= mu / (mu + x) ? x : mu * mu / x;
  // Parameters near the top of the double range overflow the steps above.
  return std::isfinite(r) && r >= 0 ? r : kMissing;
}
