// The Monte Carlo draws of a SOLVE replicate, shared by the layers that
// take part in them. The record lives in the solve state (SolveState::draws;
// each thread's chunk of seed partitions has its own copy): SOLVE's setup
// and replicate loop fill it (solve/setup.cpp, solve/replicates.cpp), and the
// copula set-up (modcop_setup) makes its copula record. The observation loop
// draws the normal values (obsloop/passdraws.cpp: drawerrs for the errors of
// an observation, modpass_drawcorrerrs for the parameters of a replicate),
// the copula step of the Monte Carlo subsystem correlates them
// (modcop_draw), the SDATA= reader (obsloop/readers.cpp) gives the copula's
// skew values, and the per-observation solver (solve/obs.cpp) adds the
// errors to the equations. The data-set state points at it while a SOLVE
// task runs (DataSetState::mcDraws).
//
// Source of the normal values (`source`, frame/randomsource.h): Seed,
// Box-Muller on the 32-bit seed word `seed`; Twister, normal variates of
// `stream`; Faure or Sobol, the normal quantile of the next coordinate of
// the replicate's quasi-random point.
#pragma once
#include <cstdint>

#include "tarvelix/frame/randomsource.h"

struct RngStream;
struct SymbolRecord;
struct WishartDraw;
struct CopulaSpec;

struct McDraws {
  RandomSource source;       // Seed, Twister, Faure or Sobol
  uint8_t pad0[3];
  int32_t replicate;         // 0: the base solution (nothing is drawn)
  uint32_t seed;             // the seed word of Box-Muller
  int32_t pad1;
  RngStream* stream;         // Twister
  double* point;             // Faure, Sobol: the replicate's point in (0, 1)^pointCount
  int32_t pointCount;        // coordinates of the point
  int32_t pointIndex;        // the next coordinate to take

  // Errors of an observation. m drawn terms, term k belonging to equation
  // eqIndex[k]. drawerrs fills z with standard normals and modcop_draw
  // turns them into `errors`: the correlated errors (factor x z scaled by
  // sd) on the plain path, or, when `uniforms` is set (error-distribution
  // groups), the normal CDF of the correlated standard normals, which the
  // solver maps through each equation's distribution.
  int32_t m;
  int32_t uniforms;
  int32_t* eqIndex;          // [m]
  double* z;                 // [m]
  double* errors;            // [m]
  const double* factor;      // packed lower factor of the correlations, order m; null: identity
  const double* sd;          // [m] standard deviations; null: 1
  int32_t* eqToDraw;         // [neq] each equation's term, -1 none
  int32_t neq;
  int32_t drawn;             // the current observation's errors were drawn
  // The square of the factor by which the t and normal-mixture copulas
  // scaled the current observation's correlated normals (1 for every other
  // draw; OUT= variable W with DETAILS).
  double mixing;
  double* covWork;           // [m(m+1)/2] Wishart: the drawn covariance factor
  WishartDraw* wishart;      // Wishart draws of the covariance, or null

  // Parameters drawn per replicate: q parameters with the packed lower
  // factor of their covariance (null: every draw is 0); each gets its
  // stored estimate plus its draw.
  int32_t q;
  int32_t pad2;
  const double* parmFactor;  // [q(q+1)/2]
  double* parmDraw;          // [q]
  SymbolRecord** parms;      // [q]

  // Copulas other than the normal one (COPULA=): their record, made by
  // modcop_setup when SOLVE sets up its replicates; null for the normal
  // copula or none.
  CopulaSpec* copula;
  // Skew values of the copula's errors (ASYM): the SOLVE setup asks for
  // them (wantSkew) before SDATA= is read; the SDATA= reader
  // (obsloop/readers.cpp) points skewValues at
  // one value per covariance row (skewRows), in the rows' order, when the
  // data set has a row whose _TYPE_ is ASYM, else leaves it null.
  int32_t wantSkew;
  int32_t skewRows;
  const double* skewValues;
};
