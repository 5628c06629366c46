// Variate streams: a random stream followed by its table of 40 generators
// (RandVarTable), so that a component handed the stream can draw variates of
// twenty distributions through the table alone.
//
// Slot k (0..19) holds the scalar generator of distribution k: it takes the
// stream first, then the distribution's parameters, and returns the variate,
// or the ordinary missing value without drawing when the parameters are
// outside the distribution's domain (a NaN included). Slot k + 20 holds the
// fill form: same arguments; it stores stream->varCount draws of the scalar
// form in stream->varBuffer and returns 0, or returns 1 and draws nothing
// when the buffer is null or the count is not positive. Invalid parameters
// fill the buffer with the missing value (status 0).
//
// The slots draw with the algorithms of variates.h and share the stream's
// set-up caches and spare normal deviate with them and with each other (the
// t, chi-square, Erlang and negative binomial slots use the gamma group, F
// the beta group, the negative binomial slot the Poisson group), so the
// table and the library generators give the same draws from the same seeded
// stream. Every generator first calls the hook rng_nop(stream, 1).
//
// Where the table differs from the library generators:
//   beta (1)      in case BC an overflowing w enters the final test as
//                 log(alpha/(min + w) + 2.225073858507202e-308);
//   binomial (2)  the normal approximation truncates toward zero, so a value
//                 between -1 and 0 gives 0 instead of a new draw;
//   F (7)         a beta draw of exactly 1 (the F variate beyond the double
//                 range) gives the largest double.
#pragma once
#include <cstdint>

#include "tarvelix/rng/rng.h"

struct RandVarTable {
  // scalar forms, slots 0..19
  double (*randBernoulli)(RngStream*, double p);
  double (*randBeta)(RngStream*, double a, double b);
  double (*randBinomial)(RngStream*, int32_t n, double p);
  double (*randCauchy)(RngStream*);
  double (*randChiSquare)(RngStream*, double df);
  double (*randErlang)(RngStream*, int32_t n);
  double (*randExponential)(RngStream*);
  double (*randF)(RngStream*, double df1, double df2);
  double (*randGamma)(RngStream*, double shape);
  double (*randGeometric)(RngStream*, double p);
  double (*randHyper)(RngStream*, int32_t N, int32_t R, int32_t n);
  double (*randLognormal)(RngStream*);
  double (*randNegBinomial)(RngStream*, double p, double k);
  double (*randNormalPolar)(RngStream*);
  double (*randPoisson)(RngStream*, double mean);
  double (*randTable)(RngStream*, int32_t n, const double* p);
  double (*randT)(RngStream*, double df);
  double (*randTriangle)(RngStream*, double h);
  double (*randUniform)(RngStream*);
  double (*randWeibull)(RngStream*, double a, double b);
  // fill forms, slots 20..39
  int32_t (*randBernoulliFill)(RngStream*, double p);
  int32_t (*randBetaFill)(RngStream*, double a, double b);
  int32_t (*randBinomialFill)(RngStream*, int32_t n, double p);
  int32_t (*randCauchyFill)(RngStream*);
  int32_t (*randChiSquareFill)(RngStream*, double df);
  int32_t (*randErlangFill)(RngStream*, int32_t n);
  int32_t (*randExponentialFill)(RngStream*);
  int32_t (*randFFill)(RngStream*, double df1, double df2);
  int32_t (*randGammaFill)(RngStream*, double shape);
  int32_t (*randGeometricFill)(RngStream*, double p);
  int32_t (*randHyperFill)(RngStream*, int32_t N, int32_t R, int32_t n);
  int32_t (*randLognormalFill)(RngStream*);
  int32_t (*randNegBinomialFill)(RngStream*, double p, double k);
  int32_t (*randNormalPolarFill)(RngStream*);
  int32_t (*randPoissonFill)(RngStream*, double mean);
  int32_t (*randTableFill)(RngStream*, int32_t n, const double* p);
  int32_t (*randTFill)(RngStream*, double df);
  int32_t (*randTriangleFill)(RngStream*, double h);
  int32_t (*randUniformFill)(RngStream*);
  int32_t (*randWeibullFill)(RngStream*, double a, double b);
};
static_assert(sizeof(RandVarTable) == 40 * sizeof(void*), "the table holds 40 slots");

// A variate stream: the stream, directly followed by its table.
struct VariateStream {
  RngStream stream;
  RandVarTable table;
};

// Turns a zero-filled record whose seed value (and, for the fill forms,
// varCount and varBuffer) the caller has set into a variate stream: points
// the stream's descriptor and state pointers at its own stores, initialises
// and seeds it with rng_stream_init2 (the default method) and fills the
// table. Returns 0 when the stream is seeded, 1 for a null record or a
// failed seeding (the table is filled all the same).
int32_t randvar_install(VariateStream* vs);

// The scalar forms, by name (the table's entries).
double randBernoulli(RngStream* s, double p);
double randBeta(RngStream* s, double a, double b);
double randBinomial(RngStream* s, int32_t n, double p);
double randCauchy(RngStream* s);
double randChiSquare(RngStream* s, double df);
double randErlang(RngStream* s, int32_t n);
double randExponential(RngStream* s);
double randF(RngStream* s, double df1, double df2);
double randGamma(RngStream* s, double shape);
double randGeometric(RngStream* s, double p);
double randHyper(RngStream* s, int32_t N, int32_t R, int32_t n);
double randLognormal(RngStream* s);
double randNegBinomial(RngStream* s, double p, double k);
double randNormalPolar(RngStream* s);
double randPoisson(RngStream* s, double mean);
double randTable(RngStream* s, int32_t n, const double* p);
double randT(RngStream* s, double df);
double randTriangle(RngStream* s, double h);
double randUniform(RngStream* s);
double randWeibull(RngStream* s, double a, double b);
