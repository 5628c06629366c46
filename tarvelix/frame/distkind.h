// The error distributions: one row per distribution code, the code that
// ErrorModelRecord::distKind and cdfKind (frame/modgen.h), ErrDist::code
// (montecarlo/errdist.h) and the stored error models (the "dist" and
// "cdfdist" items of a catalog, Distribution and CdfDistribution of the
// XML form) hold. The statement generator, the error records, FIT's
// set-up, SOLVE's error groups, both store forms and the load ask the row,
// never a bare range of codes or an array of names of their own; a new
// distribution is a row here plus what its row names (see docs/solve.md).
//
// The codes are written into stored models: a row keeps its code for good,
// and a new distribution takes the next code after the last row.
#pragma once
#include <cstdint>

// Every code, named. The own-formula laws come first as the statement
// numbers them; kErrDistNoScale is no statement's: the record of a normal
// error without a scale, whose residual is already the standard score.
enum DistKind : int32_t {
  kDistNormal = 0,
  kDistT = 1,
  kDistLogLog = 2,
  kDistPoisson = 3,
  kDistGeneral = 4,  // the likelihood of FIT; its CDF= form EMPIRICAL: the residuals' own distribution
  kDistBernoulli = 5,
  kDistBeta = 6,
  kDistBinomial = 7,
  kDistCauchy = 8,
  kDistChiSquared = 9,
  kDistExponential = 10,
  kDistF = 11,
  kDistGamma = 12,
  kDistGeometric = 13,
  kDistHypergeometric = 14,
  kDistLaplace = 15,
  kDistLogistic = 16,
  kDistLognormal = 17,
  kDistNegBinomial = 18,
  kDistPareto = 19,
  kDistUniform = 20,
  kDistIGauss = 21,
  kDistWeibull = 22,
  kDistDiscrete = 23,
  kDistNormalMix = 24,
  kErrDistNoScale = 25,
};
// The number of rows: the codes are 0 .. kErrDistCodes - 1.
inline constexpr int32_t kErrDistCodes = 26;

// What moderrd_setdist builds for a code.
enum class DistBuild : uint8_t {
  Normal,     // own formula, scaled by the term's variance; one record per term
  T,          // own formula, the terms' scales then the degrees of freedom; one record per term
  Empirical,  // the residuals' table, plain or with t tails; one record per term
  Host,       // the host's CDF and QUANTILE bound by the row's host name; one record for the statement
  Standard,   // the residual is the score (an equation without a scale)
};

// The operands an ERRORMODEL statement of n equations gives the
// distribution (the statement and a stored model are refused otherwise).
enum class DistOperands : uint8_t {
  PerTerm,       // at least n: one scale or parameter list per equation
  PerTermAndDf,  // exactly n + 1: one variance per equation, then the degrees of freedom
  Likelihood,    // the likelihood: at least one, the first a name
  Any,           // any number: the host's defaults stand for those left out
};

// Where a code comes from.
enum class DistSource : uint8_t {
  Statement,   // the statement's "~ word" gives it as the distribution (distKind)
  Stored,      // no word gives it; a stored model may hold it as its distribution
  CdfOnly,     // only a CDF distribution: "~ word" and CDF= both give it as cdfKind over a normal distKind
  RecordOnly,  // no statement or stored model: only an error record holds it
};

struct DistKindDef {
  int32_t code;
  const char* word;      // lower case: the statement's word and the name of the law in messages ("" for RecordOnly)
  const char* hostName;  // the name the host's CDF and QUANTILE know (Host rows); "" for the own formulas
  DistBuild build;
  DistOperands operands;
  DistSource source;
  bool cdfWord;          // CDF= can name it
  bool meanKnown;        // moderrd_mean computes its mean from the parameters (SOLVE's base solution)
  // The parameters a host law takes (the host's CDF and QUANTILE after x):
  // the least and the most; -1 when the statement does not count them here
  // (the own formulas, whose operands follow the equations, and NORMALMIX,
  // whose count follows its first value).
  int8_t paramsMin;
  int8_t paramsMax;

  // The law goes through the host by name.
  bool hostBound() const { return build == DistBuild::Host; }
  // A host law the statement names: the record keeps its word as its name,
  // and it takes one equation (a multivariate form is refused).
  bool namedHostLaw() const { return build == DistBuild::Host && source == DistSource::Statement; }
  // A stored model may hold the code as its distribution, or as its CDF
  // distribution.
  bool storedAsDistribution() const { return source == DistSource::Statement || source == DistSource::Stored; }
  bool storedAsCdf() const { return source != DistSource::RecordOnly; }
};

// The row of a code (row i holds code i, the codes run from 0 without a
// hole); null for a code no row has.
const DistKindDef* distkind_find(int32_t code);
// The row's host name, "" for a code no row has or a law of its own formula.
const char* distkind_hostname(int32_t code);
// The highest code a stored model may hold as its distribution (cdf
// false) or its CDF distribution (cdf true): the readers' range, within
// which a code must still be stored...() of its row.
int32_t distkind_storedmax(bool cdf);
// Whether a host law of the row may be given `count` parameters (always
// for a row that does not count them).
bool distkind_paramsfit(const DistKindDef& d, int32_t count);
// The row's word as ErrorModelRecord::distName holds it: blank-padded to
// bytes - 1 characters, then NUL (bytes <= 1 writes nothing but the NUL).
void distkind_fillname(const DistKindDef& d, char* out, int32_t bytes);
