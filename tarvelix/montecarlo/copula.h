// Wishart draws and the copula step of the Monte Carlo errors.
//
// modcop_draw turns the standard normal values drawn for one observation
// (McDraws::z, frame/mcdraws.h) into the observation's errors
// (McDraws::errors): optionally multiplied by a Wishart factor A (A A' has
// the identity as its mean), then by the factor of the correlations L, then
// either scaled by the standard deviations (plain normal errors: e = D L z,
// the factor of the covariance applied once) or, for the error
// distributions, mapped to uniforms by the normal CDF (standard normals:
// each distribution applies its own scale). Only the normal copula is
// built; the others stop the setup before anything is drawn.
#pragma once
#include <cstdint>

#include "host/pool.h"

struct RunContext;
struct RngStream;

struct WishartDraw {
  RngStream* stream;   // the draw's own stream
  int32_t seed;        // the seed it was made with
  int32_t dimension;   // order of the factor (set before each draw)
  double df;           // degrees of freedom
};

// A Wishart draw context of the given dimension and degrees of freedom
// from `pool`, its stream seeded with `seed` (the user's SYSRANDOM is left
// as it is). Null without a pool, when an allocation or the stream fails,
// or when df is not above dimension - 1 (no Wishart law exists then).
WishartDraw* moderrd_wishartnew(int32_t dimension, double df, int32_t seed, HostPool* pool, void* allocator);

// A new Bartlett factor into `a` (packed lower triangle of W->dimension
// rows): a_ii = sqrt(2 g_i / df) with g_i a gamma((df - i) / 2) variate,
// a_ij = z / sqrt(df) below the diagonal, all from W's stream in row
// order. A A' is Wishart with df degrees of freedom and mean I.
void modcop_bartlett(double* a, WishartDraw* w);

// The copula step of one observation (see the head of the file). A failure
// sets the stop flag.
void modcop_draw(RunContext* run);

// 1 for the Clayton, Gumbel and Frank copulas (first letter 'C', 'G' or
// 'F'), else 0; null or empty text: 0.
int32_t modcop_isarchimedean(const char* type);

// 1 when the copula named is the normal one or none is named.
int32_t modcop_isnormal(const char* type);

// e <- L e in place for the packed lower-triangular L of order n, from the
// last row up.
void modcop_lowermul(const double* L, double* e, int32_t n);

// The standard normal CDF through erf / erfc.
double modcop_phi(double e);
