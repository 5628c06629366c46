// Random-variate generators that draw from a random stream (RngStream).
//
// Conventions of the family:
// - Parameters come first and the stream last; every generator first calls
//   the engine's hook rng_nop(stream, 1).
// - U is one value of the stream's uniform function on its state. The
//   uniforms are drawn exactly in the order of the steps below, so a seeded
//   stream always produces the same sequence. A uniform outside (0, 1), which
//   only a broken generator could give, is pulled inside [2^-64, 1 - 2^-53]
//   so that no logarithm, quotient or power sees 0 or 1; a proper uniform is
//   never changed.
// - Results are doubles; discrete generators return whole numbers. A
//   generator handed parameters outside its domain (a NaN or an infinity
//   included) or a null stream returns the ordinary missing value and draws
//   nothing. None of them allocates or reports.
// - Parameters near the top of the double range: a gamma shape from 2^1023
//   and a Poisson mean above 1e300 give the parameter itself (the deviation
//   lies below its last digit); a beta pair needs both parameters at least
//   the smallest normal double and 2 a b finite; the Tweedie and inverse
//   Gaussian draws give the missing value where their steps would overflow;
//   a beta pair whose switching point rounds to 1 (b/a below about 2^-106)
//   gives 1 without drawing.
//
// The per-parameter set-up of each family is kept in the stream (the
// VariateCache: the beta group in varWork, then gammaCache, binomialCache
// with binomialN, poissonCache, and the spare normal deviate) and recomputed
// only when a parameter differs from the stored key (exact comparison; NaN
// never matches). The engine resets the gamma, binomial and Poisson keys and
// the spare deviate whenever it seeds the stream, so a reseeded stream
// repeats its sequence from the first draw.
//
// Algorithms:
//   normal_variate   the polar method; the second deviate of a pair
//                    is kept as the spare and returned by the next call
//                    without drawing. A pair with s >= 1 or s = 0 is
//                    discarded.
//   gamma_variate    shape > 1: the GB rejection (two uniforms a trial);
//                    shape <= 1: a two-piece rejection with breakpoint 1/2
//                    (three uniforms a trial) when the fractional part f is
//                    not 0, plus -log of the product of floor(shape) further
//                    uniforms (so shape 1 is -log U).
//   poisson_variate  mean >= 85: transformed rejection with
//                    squeeze (PTRS; two uniforms a trial, exact law);
//                    mean >= 8 or integral: a search from the mode
//                    floor(mean), plus a search from zero for the
//                    remainder; otherwise a search from zero.
//   binomial_variate n > 300 with n min(p, 1 - p) > 10: the
//                    transformed rejection with squeeze over the rarer
//                    outcome (BTRS; two uniforms a trial, exact law);
//                    otherwise inversion over the rarer outcome.
//   beta_variate     AW switching (a, b < 1), the BB algorithm (a, b > 1), the
//                    BC (one below 1, one above), and the power forms when a
//                    or b is 1.
//   cauchy_variate   the ratio of the coordinates of a point uniform in the
//                    disc of radius 1/2 (a point with y = 0 is discarded).
//   table_variate    the first index i with p[0] + ... + p[i-1] >= U, or
//                    n + 1 when there is none.
//   tweedie_variate  compound Poisson-gamma: N ~ Poisson(mu^(2-p) /
//                    ((2-p) phi)); 0 when N = 0, else a gamma of shape
//                    N (2-p)/(p-1) times phi (p-1) mu^(p-1).
//   igauss_variate   the transformation method with one normal and one
//                    uniform.
#pragma once
#include <cstdint>

#include "tarvelix/rng/rng.h"

// One uniform of the stream, strictly inside (0, 1) (see above).
double variate_uniform(RngStream* s);

double uniform_variate(RngStream* s);
double normal_variate(RngStream* s);
double gamma_variate(double shape, RngStream* s);
double poisson_variate(double mean, RngStream* s);
double beta_variate(double a, double b, RngStream* s);
double binomial_variate(uint64_t n, double p, RngStream* s);
double cauchy_variate(RngStream* s);
double table_variate(int64_t n, const double* p, RngStream* s);
double tweedie_variate(double power, double mean, double dispersion, RngStream* s, int32_t* status);
double igauss_variate(double lambda, double mu, RngStream* s);

// The shared cores behind the library generators and the generator table
// (vartable.cpp). They skip the hook and the parameter tests of the public
// forms; the caller has made both.
namespace variates_detail {
double gamma_draw(double shape, RngStream* s);
double poisson_draw(double mean, RngStream* s);
double normal_draw(RngStream* s);
// tableForm: in case BC an overflowing w enters the final test as
// log(alpha/(min + w) + 2.225073858507202e-308), as the table's beta slot
// does.
double beta_draw(double a, double b, RngStream* s, bool tableForm);
double binomial_draw(uint64_t n, double p, RngStream* s);
double table_draw(int64_t n, const double* p, RngStream* s);
double cauchy_draw(RngStream* s);
// Whether beta_variate's cases accept (a, b): both at least the smallest
// normal double, 2 a b finite.
bool beta_params_ok(double a, double b);
}  // namespace variates_detail
