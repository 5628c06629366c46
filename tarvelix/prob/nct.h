// Noncentral Student t distribution (nu degrees of freedom, noncentrality
// delta): distribution function and quantile on the plain probability
// scale.
//
// nct_cdf chooses among a closed form at x = 0, the central t at delta = 0,
// a two-sided Poisson-weighted series of incomplete beta values and a
// numerical integral over the chi-square mixture; where the integral fails
// or the series leaves a tail by cancellation it takes the log-scale
// record engine (nctrec.h). nct_quantile searches on
// the logit scale from the central t quantile.
// Status 0 success, 1 failure (NaN or an infinite nu or delta; an infinite x
// gives the limit 0 or 1). nct_cdf stores the ordinary missing value in
// *out first and leaves it there on failure; nct_quantile leaves the
// central t quantile in *out when it fails after that first step.
// Pure functions; reentrant.
#pragma once
#include <cstdint>

// Context of nct_integrand (built by nct_cdf on its stack).
struct NctIntegrandCtx {
  double delta;
  double c;    // sqrt(2) x / sqrt(nu)
  double h;    // nu / 2
  double hm1;  // h - 1
  double lg;   // log Gamma(h)
};

int32_t nct_cdf(double x, double nu, double delta, double* out);
int32_t nct_quantile(double p, double nu, double delta, double* out);
// One parity of the series (k even: integer Poisson indices, k odd: half
// integers), started at index k/2: *S the sum of the weighted differences
// from the central beta value, *R the central value times the parity's
// total weight, both halved.
int32_t nct_series(int32_t k, double x, double nu, double delta, double* S, double* R);
// Phi(c sqrt(u) - delta) times the gamma(h) density at u; always 0.
int32_t nct_integrand(double u, void* ctx, double* value);
