#include "tarvelix/montecarlo/vartable.h"

#include <cmath>
#include <limits>

#include "host/missing.h"
#include "tarvelix/frame/zmath.h"
#include "tarvelix/montecarlo/variates.h"
#include "tarvelix/prob/log1p.h"

using namespace variates_detail;

namespace {

constexpr double kHuge = 1.7976931348623157e308;
constexpr double kInf = std::numeric_limits<double>::infinity();

bool finitePositive(double x) { return x > 0 && x < kInf; }
bool probability(double p) { return p >= 0 && p <= 1; }

double U(RngStream* s) { return variate_uniform(s); }

// A gamma draw that is not exactly 0 (a draw of a tiny shape can underflow
// to 0; the t slot divides by it). A proper stream ends the loop at once.
double positiveGamma(double shape, RngStream* s) {
  double g = gamma_draw(shape, s);
  for (int i = 0; g == 0 && i < 1000; ++i) g = gamma_draw(shape, s);
  return g > 0 ? g : std::numeric_limits<double>::min();
}

// The fill form of a scalar slot.
template <auto F>
struct FillOf;
template <typename... A, double (*F)(RngStream*, A...)>
struct FillOf<F> {
  static int32_t run(RngStream* s, A... a) {
    if (!s) return 1;
    rng_nop(s, 1);
    if (!s->varBuffer || s->varCount <= 0) return 1;
    for (int64_t i = 0; i < s->varCount; ++i) s->varBuffer[i] = F(s, a...);
    return 0;
  }
};

}  // namespace

double randBernoulli(RngStream* s, double p) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!probability(p)) return kMissing;
  return U(s) <= p ? 1.0 : 0.0;
}

double randBeta(RngStream* s, double a, double b) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!beta_params_ok(a, b)) return kMissing;
  return beta_draw(a, b, s, true);
}

// The binomial slot draws exactly (binomial_draw: inversion, or transformed
// rejection for large counts); there is no rounded normal deviate whose
// truncation toward zero could turn a value between -1 and 0 into a 0,
// which would add mass at 0 that the law does not have.
double randBinomial(RngStream* s, int32_t n, double p) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (n < 0 || !probability(p)) return kMissing;
  return binomial_draw((uint64_t)n, p, s);
}

double randCauchy(RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  return cauchy_draw(s);
}

double randChiSquare(RngStream* s, double df) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!finitePositive(df)) return kMissing;
  const double g = gamma_draw(df / 2.0, s);
  return g + g;
}

double randErlang(RngStream* s, int32_t n) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (n <= 0) return 0.0;
  return gamma_draw((double)n, s);
}

double randExponential(RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  return -std::log(U(s));
}

double randF(RngStream* s, double df1, double df2) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!finitePositive(df1) || !finitePositive(df2) || !beta_params_ok(df1 / 2.0, df2 / 2.0)) return kMissing;
  const double B = beta_draw(df1 / 2.0, df2 / 2.0, s, true);
  // B rounded to 1 is an F beyond the double range: the largest double,
  // the end the variate tends to (0 would be the other end of the support).
  if (B == 1.0) return kHuge;
  const double f = (df2 * B / df1) / (1.0 - B);
  return f < kInf ? f : kHuge;
}

double randGamma(RngStream* s, double shape) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!finitePositive(shape)) return kMissing;
  return gamma_draw(shape, s);
}

double randGeometric(RngStream* s, double p) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!(p > 0 && p <= 1)) return kMissing;
  if (p == 1) return 1.0;
  if (p < 0.001) {
    // A count beyond the double range (p far below 2^-1022) saturates.
    const double n = std::ceil(std::log(U(s)) / log1p_series(-p));
    return n < kInf ? n : kHuge;
  }
  double n = 1;
  while (U(s) > p) n += 1;
  return n;
}

double randHyper(RngStream* s, int32_t N, int32_t R, int32_t n) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (N <= 0 || R > N || n > N || R < 0 || n < 0) return kMissing;
  double x = 0, r = R, m = N;
  for (int32_t i = 0; i < n; ++i) {
    if (U(s) <= r / m) {
      x += 1;
      r -= 1;
    }
    m -= 1;
  }
  return x;
}

double randLognormal(RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  return expchk(normal_draw(s));
}

double randNegBinomial(RngStream* s, double p, double k) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!(p > 0 && p <= 1) || !finitePositive(k)) return kMissing;
  if (p == 1) return 0.0;
  const double G = gamma_draw(k, s);
  const double mean = (1.0 - p) * G / p;
  if (!(mean < kInf)) return kMissing;
  return poisson_draw(mean, s);
}

double randNormalPolar(RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  return normal_draw(s);
}

double randPoisson(RngStream* s, double mean) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!(mean >= 0 && mean < kInf)) return kMissing;
  return poisson_draw(mean, s);
}

double randTable(RngStream* s, int32_t n, const double* p) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (n > 0 && !p) return kMissing;
  return table_draw(n, p, s);
}

double randT(RngStream* s, double df) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!(df >= 0.1 && df < kInf)) return kMissing;
  const double Z = normal_draw(s);
  const double G = positiveGamma(df / 2.0, s);
  return Z / std::sqrt((G + G) / df);
}

double randTriangle(RngStream* s, double h) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!probability(h)) return kMissing;
  const double u = U(s);
  if (u <= h) return std::sqrt(h * u);
  return 1.0 - std::sqrt((1.0 - h) - u * (1.0 - h));
}

double randUniform(RngStream* s) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  return U(s);
}

double randWeibull(RngStream* s, double a, double b) {
  if (!s) return kMissing;
  rng_nop(s, 1);
  if (!finitePositive(a) || !finitePositive(b)) return kMissing;
  const double e = -std::log(U(s));
  // b e^(1/a) beyond the double range saturates at the largest double.
  const double logw = std::log(e) / a;
  if (logw + std::log(b) >= 709.782712893384) return kHuge;
  if (logw >= 709.782712893384) return expchk(logw + std::log(b));   // e^(1/a) alone overflows
  return b * powchk(e, 1.0 / a);
}

int32_t randvar_install(VariateStream* vs) {
  if (!vs) return 1;
  RngStream* s = &vs->stream;
  s->method = &s->methodStore;
  s->state = s->stateAux1 = s->stateAux2 = s->stateStore;
  rng_stream_init2(s);
  vs->table = RandVarTable{
      randBernoulli, randBeta, randBinomial, randCauchy, randChiSquare, randErlang, randExponential,
      randF, randGamma, randGeometric, randHyper, randLognormal, randNegBinomial, randNormalPolar,
      randPoisson, randTable, randT, randTriangle, randUniform, randWeibull,
      FillOf<randBernoulli>::run, FillOf<randBeta>::run, FillOf<randBinomial>::run, FillOf<randCauchy>::run,
      FillOf<randChiSquare>::run, FillOf<randErlang>::run, FillOf<randExponential>::run, FillOf<randF>::run,
      FillOf<randGamma>::run, FillOf<randGeometric>::run, FillOf<randHyper>::run, FillOf<randLognormal>::run,
      FillOf<randNegBinomial>::run, FillOf<randNormalPolar>::run, FillOf<randPoisson>::run,
      FillOf<randTable>::run, FillOf<randT>::run, FillOf<randTriangle>::run, FillOf<randUniform>::run,
      FillOf<randWeibull>::run,
  };
  return (s->ready && s->uniform) ? 0 : 1;
}
