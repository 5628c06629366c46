/*
 * Holds one constant table of the error distributions and answers questions about a distribution
 * code from its row. Lookup is plain indexing, which works only because compile-time checks tie
 * each row's position to its code and the number of rows to kErrDistCodes. The remaining functions
 * read a row's fields: the host name, the parameter limits, the word, and whether a stored model
 * may hold the code. Nothing here changes at run time, so the row pointers handed out stay valid
 * for the whole program.
 */
#include "tarvelix/frame/distkind.h"

#include <algorithm>
#include <cstring>

namespace {

using B = DistBuild;
using O = DistOperands;
using S = DistSource;

// In code order: row i holds code i.
constexpr DistKindDef kDistKinds[] = {
    //  code                word              host name         build         operands         source         cdf=   mean   parameters
    {kDistNormal,          "normal",         "",               B::Normal,    O::PerTerm,      S::Statement,  true,  false, -1, -1},
    {kDistT,               "t",              "",               B::T,         O::PerTermAndDf, S::Statement,  true,  false, -1, -1},
    {kDistLogLog,          "loglog",         "LOGLOG",         B::Host,      O::PerTerm,      S::Statement,  true,  false,  1,  2},
    {kDistPoisson,         "poisson",        "POISSON",        B::Host,      O::PerTerm,      S::Statement,  true,  true,   1,  1},
    {kDistGeneral,         "general",        "",               B::Empirical, O::Likelihood,   S::Statement,  true,  false, -1, -1},
    {kDistBernoulli,       "bernoulli",      "BERNOULLI",      B::Host,      O::PerTerm,      S::Statement,  false, false,  1,  1},
    {kDistBeta,            "beta",           "BETA",           B::Host,      O::PerTerm,      S::Statement,  true,  false,  2,  2},
    {kDistBinomial,        "binomial",       "BINOMIAL",       B::Host,      O::PerTerm,      S::Statement,  false, false,  2,  2},
    {kDistCauchy,          "cauchy",         "CAUCHY",         B::Host,      O::Any,          S::Statement,  true,  true,   0,  2},
    {kDistChiSquared,      "chisquared",     "CHISQUARED",     B::Host,      O::PerTerm,      S::Statement,  false, true,   1,  2},
    {kDistExponential,     "exponential",    "EXPONENTIAL",    B::Host,      O::PerTerm,      S::Statement,  false, false,  0,  1},
    {kDistF,               "f",              "F",              B::Host,      O::PerTerm,      S::Statement,  false, true,   2,  3},
    {kDistGamma,           "gamma",          "GAMMA",          B::Host,      O::PerTerm,      S::Statement,  true,  false,  1,  2},
    {kDistGeometric,       "geometric",      "GEOMETRIC",      B::Host,      O::PerTerm,      S::Statement,  false, false,  1,  1},
    {kDistHypergeometric,  "hypergeometric", "HYPERGEOMETRIC", B::Host,      O::PerTerm,      S::Statement,  false, false,  3,  3},
    {kDistLaplace,         "laplace",        "LAPLACE",        B::Host,      O::PerTerm,      S::Statement,  true,  false,  0,  2},
    {kDistLogistic,        "logistic",       "LOGISTIC",       B::Host,      O::PerTerm,      S::Statement,  true,  false,  0,  2},
    {kDistLognormal,       "lognormal",      "LOGNORMAL",      B::Host,      O::PerTerm,      S::Statement,  true,  false,  0,  2},
    {kDistNegBinomial,     "negbinomial",    "NEGBINOMIAL",    B::Host,      O::PerTerm,      S::Statement,  false, false,  2,  2},
    {kDistPareto,          "pareto",         "PARETO",         B::Host,      O::PerTerm,      S::Statement,  false, false,  1,  2},
    {kDistUniform,         "uniform",        "UNIFORM",        B::Host,      O::PerTerm,      S::Statement,  true,  true,   0,  2},
    {kDistIGauss,          "igauss",         "IGAUSS",         B::Host,      O::PerTerm,      S::Statement,  false, false,  1,  2},
    {kDistWeibull,         "weibull",        "WEIBULL",        B::Host,      O::PerTerm,      S::Statement,  true,  false,  1,  2},
    {kDistDiscrete,        "discrete",       "DISCRETE",       B::Host,      O::PerTerm,      S::Stored,     false, false, -1, -1},
    {kDistNormalMix,       "normalmix",      "NORMALMIX",      B::Host,      O::PerTerm,      S::CdfOnly,    true,  false, -1, -1},
    {kErrDistNoScale,      "",               "",               B::Standard,  O::PerTerm,      S::RecordOnly, false, false, -1, -1},
};
constexpr int32_t kCount = (int32_t)(sizeof kDistKinds / sizeof kDistKinds[0]);
// kCount follows the table by itself, so a new row stops the build here until kErrDistCodes is
// raised with it.
static_assert(kCount == kErrDistCodes, "one row per code");

constexpr bool inCodeOrder() {
  for (int32_t i = 0; i < kCount; ++i)
    if (kDistKinds[i].code != i) return false;
  return true;
}
// distkind_find indexes without comparing codes. A row inserted in the middle or swapped would
// make it return another law's row, so the build fails instead.
static_assert(inCodeOrder(), "the rows are in code order, row i holding code i");

}  // namespace

// The range test accepts 0 to 25. Codes such as -1 or 26 give null, which callers must test before
// they use the row.
const DistKindDef* distkind_find(int32_t code) { return code >= 0 && code < kCount ? &kDistKinds[code] : nullptr; }

const char* distkind_hostname(int32_t code) {
  const DistKindDef* d = distkind_find(code);
  return d ? d->hostName : "";
}

// Keeps the last row that passes, which is the highest code because the rows are in code order. As
// a distribution the result is 23 (discrete), since normalmix is CdfOnly; as a CDF distribution it
// is 24 (normalmix), since the last row is RecordOnly.
int32_t distkind_storedmax(bool cdf) {
  int32_t last = -1;
  for (const DistKindDef& d : kDistKinds)
    if (cdf ? d.storedAsCdf() : d.storedAsDistribution()) last = d.code;
  return last;
}

// A negative paramsMin accepts whatever count is given. Otherwise both limits are inclusive:
// gamma, with 1 and 2, takes one or two parameters, and beta takes exactly two.
bool distkind_paramsfit(const DistKindDef& d, int32_t count) {
  return d.paramsMin < 0 || (count >= d.paramsMin && count <= d.paramsMax);
}

void distkind_fillname(const DistKindDef& d, char* out, int32_t bytes) {
  // Without this test, bytes of 0 would make the unsigned field length below wrap to a huge value.
  if (bytes < 1) return;
  const size_t field = (size_t)bytes - 1;
  // A word longer than the field is cut: "hypergeometric" in 9 bytes becomes "hypergeo" and the
  // NUL, while "t" in 5 bytes becomes "t", three blanks and the NUL.
  const size_t n = std::min(std::strlen(d.word), field);
  std::memset(out, ' ', field);
  std::memcpy(out, d.word, n);
  out[field] = 0;
}
