// Wishart draws and the copula step of the Monte Carlo errors.
//
// modcop_draw turns the standard normal values drawn for one observation
// (McDraws::z, frame/mcdraws.h) into the observation's errors
// (McDraws::errors): optionally multiplied by a Wishart factor A (A A' has
// the identity as its mean), then by the factor of the correlations L, then
// either scaled by the standard deviations (plain normal errors: e = D L z,
// the factor of the covariance applied once) or, for the error
// distributions, mapped to uniforms by the normal CDF (standard normals:
// each distribution applies its own scale).
//
// The other copulas always hand uniforms to the error groups, whose
// distributions (normal by default) make the margins:
//   - t(df): the correlated normals times sqrt(df / w), w a chi-square(df)
//     draw of the host's RAND, through the host's CDF of the t law;
//   - normal mixture (k, p, v): times sqrt(v_c), c a draw of RAND('TABLE',
//     p) (1 beyond k), through the host's CDF of the mixture;
//   - Clayton, Gumbel, Frank: the normal CDF of the independent normals,
//     handed to the host's copula-simulation extension (host/copsim.h),
//     which asks for its random values through modcop_supply.
// With ASYM the t and mixture copulas add skew values (one per error) to
// the scaled errors: skew times s for t, times s^2 for the mixture.
#pragma once
#include <cstdint>

#include "host/pool.h"
#include "host/program.h"

struct RunContext;
struct McDraws;
struct RngStream;
struct ProcState;
struct CopulaSim;
struct CopulaRequest;
struct VariateStream;

// The copula of a SOLVE task (from the COPULA= option) and what its draws
// need: the bound host functions with their argument frames and slots, and
// the extension state of an Archimedean copula.
struct CopulaSpec {
  char type[16];            // "Normal", "NormalMix", "t", "Clayton", "Gumbel", "Frank"; "" none
  int32_t count;            // k of the mixture
  double* probabilities;    // [k]
  double* variances;        // [k]
  double theta;             // df of t; the Archimedean parameter
  int32_t skewed;           // skew values are added (ASYM)
  // How the Monte Carlo error-data driver (errdata.h) estimates the error
  // correlation for this copula: Spearman's or Kendall's rank correlation
  // (Spearman wins when both are set), and normal scores of the error data
  // first.
  int32_t spearman;
  int32_t kendall;
  int32_t normalScores;
  HostRoutineEntry rand;
  HostRoutineEntry streaminit;
  HostCallFrame* randFrame;
  HostCallFrame* streaminitFrame;
  HostRoutineEntry cdf;
  HostCallFrame* cdfFrame;
  double* sds;              // [k] sqrt(v_j)
  double* means;            // [k] skew_i v_j when skewed, else 0
  double* xSlot;            // the value the CDF is evaluated at
  double* countSlot;        // k
  double* ncSlot;           // t: the noncentrality
  double* thetaSlot;        // t: the degrees of freedom
  double seedValue;         // the seed given to STREAMINIT
  double lastScale;         // s^2 of the last draw
  double* skew;             // [errors] when skewed
  int32_t skewCount;
  CopulaSim* copulaSim;     // Archimedean: the extension state; else null
  // Gumbel: the two variate streams (a uniform and an exponential per
  // draw) and the two request slots of modcop_supply.
  VariateStream* streams[2];
  CopulaRequest* slots[2];
};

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

// The usual draws of one observation in one step: when the draws take the
// seed word's Box-Muller normals and modcop_draw would take its usual
// path (no copula, no Wishart factor, no uniforms), the normals into z and
// e = D (L z), exactly as drawing them and then modcop_draw would, and
// true; otherwise nothing is drawn and false.
bool modcop_drawusual(RunContext* run);

// The copula step alone on a caller's vector of n standard normals and the
// packed factor L of their correlations (null: identity): no Wishart step.
// The normal copula maps to uniforms only when `ps` holds error models;
// every other copula always does. 0, or 1 on failure (the vector is then
// partly transformed). Slot 42 of the module vector.
int32_t modcop_transform(ProcState* ps, CopulaSpec* cop, double* e, int32_t n, const double* L);

// The copula of the SOLVE task of `run` (its options' COPULA=), for draws of
// `dimension` errors: the cop from the run pool, the extension loaded and
// the host functions bound; stored in the run's McDraws. Null when no
// copula other than the normal one is asked for; on failure the stop flag
// is set (and null returned).
CopulaSpec* modcop_setup(RunContext* run, int32_t dimension);

// Checks the copula against the number of errors of the draws (each BY
// group may bind another count): false, with the stop flag set and a
// message, when the copula has no law of that dimension (Frank with a
// negative parameter above two errors).
bool modcop_bind(RunContext* run, int32_t dimension);

// The skew values (ASYM) of the draws' n errors, or null when the SDATA=
// data set gives none (the errors then carry no skew: said once).
void modcop_setskew(RunContext* run, const double* values, int32_t n);

// Gives back the extension instance of the draws' copula (after every
// SOLVE task, however it ended); nothing without one.
void modcop_release(McDraws* draws);

// Binds and prepares the host functions (STREAMINIT, RAND, CDF) of the t
// and mixture copulas; the Archimedean copulas bind them too (their frames
// are empty). 0, or 1 on failure (an internal error is reported).
int32_t moderrd_bindrand(CopulaSpec* cop, RunContext* run);

// Archimedean copulas: the CopulaSim of `dimension` errors, the extension
// loaded and its instance created. Failures set the stop flag.
void modcop_loadext(RunContext* run, CopulaSpec* cop, int32_t dimension);

// The extension's random-value callback: `context` is the CopulaSpec the
// instance was created with.
void modcop_supply(CopulaRequest* request, void*, void*, void* context);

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
