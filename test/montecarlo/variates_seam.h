// The generators of the variate library that nothing in the module calls,
// with the stream last: beta, binomial, Cauchy, table, compound
// Poisson-gamma and inverse Gaussian (algorithms and conventions in
// tarvelix/montecarlo/variates.h). Each calls the engine's hook, tests its
// parameters and then runs the core the generator table shares.
#pragma once
#include <cstdint>

#include "tarvelix/rng/rng.h"

double beta_variate(double a, double b, RngStream* s);
double binomial_variate(uint64_t n, double p, RngStream* s);
double cauchy_variate(RngStream* s);
double table_variate(int64_t n, const double* p, RngStream* s);
double tweedie_variate(double power, double mean, double dispersion, RngStream* s, int32_t* status);
double igauss_variate(double lambda, double mu, RngStream* s);
