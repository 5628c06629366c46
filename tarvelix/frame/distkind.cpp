#include "tarvelix/frame/distkind.h"

#include <algorithm>
#include <cstring>

namespace {

using B = DistBuild;
using O = DistOperands;
using S = DistSource;

// In code order: row i holds code i.
constexpr DistKindDef kDistKinds[] = {
    //  code                word              host name         build         operands         source         cdf=   mean
    {kDistNormal,          "normal",         "",               B::Normal,    O::PerTerm,      S::Statement,  true,  false},
    {kDistT,               "t",              "",               B::T,         O::PerTermAndDf, S::Statement,  true,  false},
    {kDistLogLog,          "loglog",         "LOGLOG",         B::Host,      O::PerTerm,      S::Statement,  true,  false},
    {kDistPoisson,         "poisson",        "POISSON",        B::Host,      O::PerTerm,      S::Statement,  true,  true},
    {kDistGeneral,         "general",        "",               B::Empirical, O::Likelihood,   S::Statement,  true,  false},
    {kDistBernoulli,       "bernoulli",      "BERNOULLI",      B::Host,      O::PerTerm,      S::Statement,  false, false},
    {kDistBeta,            "beta",           "BETA",           B::Host,      O::PerTerm,      S::Statement,  true,  false},
    {kDistBinomial,        "binomial",       "BINOMIAL",       B::Host,      O::PerTerm,      S::Statement,  false, false},
    {kDistCauchy,          "cauchy",         "CAUCHY",         B::Host,      O::Any,          S::Statement,  true,  true},
    {kDistChiSquared,      "chisquared",     "CHISQUARED",     B::Host,      O::PerTerm,      S::Statement,  false, true},
    {kDistExponential,     "exponential",    "EXPONENTIAL",    B::Host,      O::PerTerm,      S::Statement,  false, false},
    {kDistF,               "f",              "F",              B::Host,      O::PerTerm,      S::Statement,  false, true},
    {kDistGamma,           "gamma",          "GAMMA",          B::Host,      O::PerTerm,      S::Statement,  true,  false},
    {kDistGeometric,       "geometric",      "GEOMETRIC",      B::Host,      O::PerTerm,      S::Statement,  false, false},
    {kDistHypergeometric,  "hypergeometric", "HYPERGEOMETRIC", B::Host,      O::PerTerm,      S::Statement,  false, false},
    {kDistLaplace,         "laplace",        "LAPLACE",        B::Host,      O::PerTerm,      S::Statement,  true,  false},
    {kDistLogistic,        "logistic",       "LOGISTIC",       B::Host,      O::PerTerm,      S::Statement,  true,  false},
    {kDistLognormal,       "lognormal",      "LOGNORMAL",      B::Host,      O::PerTerm,      S::Statement,  true,  false},
    {kDistNegBinomial,     "negbinomial",    "NEGBINOMIAL",    B::Host,      O::PerTerm,      S::Statement,  false, false},
    {kDistPareto,          "pareto",         "PARETO",         B::Host,      O::PerTerm,      S::Statement,  false, false},
    {kDistUniform,         "uniform",        "UNIFORM",        B::Host,      O::PerTerm,      S::Statement,  true,  true},
    {kDistIGauss,          "igauss",         "IGAUSS",         B::Host,      O::PerTerm,      S::Statement,  false, false},
    {kDistWeibull,         "weibull",        "WEIBULL",        B::Host,      O::PerTerm,      S::Statement,  true,  false},
    {kDistDiscrete,        "discrete",       "DISCRETE",       B::Host,      O::PerTerm,      S::Stored,     false, false},
    {kDistNormalMix,       "normalmix",      "NORMALMIX",      B::Host,      O::PerTerm,      S::CdfOnly,    true,  false},
    {kErrDistNoScale,      "",               "",               B::Standard,  O::PerTerm,      S::RecordOnly, false, false},
};
constexpr int32_t kCount = (int32_t)(sizeof kDistKinds / sizeof kDistKinds[0]);
static_assert(kCount == kErrDistCodes, "one row per code");

constexpr bool inCodeOrder() {
  for (int32_t i = 0; i < kCount; ++i)
    if (kDistKinds[i].code != i) return false;
  return true;
}
static_assert(inCodeOrder(), "the rows are in code order, row i holding code i");

}  // namespace

const DistKindDef* distkind_find(int32_t code) { return code >= 0 && code < kCount ? &kDistKinds[code] : nullptr; }

const char* distkind_hostname(int32_t code) {
  const DistKindDef* d = distkind_find(code);
  return d ? d->hostName : "";
}

int32_t distkind_storedmax(bool cdf) {
  int32_t last = -1;
  for (const DistKindDef& d : kDistKinds)
    if (cdf ? d.storedAsCdf() : d.storedAsDistribution()) last = d.code;
  return last;
}

void distkind_fillname(const DistKindDef& d, char* out, int32_t bytes) {
  if (bytes < 1) return;
  const size_t field = (size_t)bytes - 1;
  const size_t n = std::min(std::strlen(d.word), field);
  std::memset(out, ' ', field);
  std::memcpy(out, d.word, n);
  out[field] = 0;
}
