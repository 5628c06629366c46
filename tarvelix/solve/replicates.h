// Monte Carlo replicates of SOLVE: the set-up of the draws (seed, SDATA=
// and ESTDATA= covariances, Wishart draws), their binding for each BY
// group, the seed partitions and the per-replicate sources of the draws.
#pragma once
#include <cstdint>

#include "tarvelix/frame/randomsource.h"

struct RunContext;

// Set-up of a task with RANDOM= (a no-op without): resolves the seed
// (SYSRANDOM), reads the SDATA= covariance over the bound equations and
// the ESTDATA= estimates with their covariance, allocates the draw
// vectors, the saved residuals and the Wishart draw. Failures set the stop
// flag with a message.
void modsolvmc_setup(RunContext* run);

// The draws of the current BY group: the error terms, factor and standard
// deviations of the covariance read, the parameters and their factor. Run
// after the BY group's SDATA= and ESTDATA= reads.
void modsolvmc_bind(RunContext* run);

// Hands the copula of the draws its skew values (ASYM) from the SDATA=
// read of the current BY group; nothing without a copula.
void modsolvmc_copulaskew(RunContext* run);

// true when some source of random errors exists: drawn error terms,
// parameters drawn per replicate, or an Archimedean copula.
bool modsolvmc_hassource(RunContext* run);

// The sizes of the seed-partition table: the product over the exponents x
// of ceil(n^x / max(w0 + w1, 1e-8)), w0 and w1 the first two weights.
int32_t modsim_partcount(int32_t n, int32_t nWeights, const double* weights, int32_t nExponents, ...);

// Seed word i of a table that starts at `seed`: seed + i reduced into the
// generator's range 1 .. 2^31 - 2 (never its fixed point 0 / 2^31 - 1).
int32_t modsim_partseed(int32_t seed, int64_t i);

// The partition of replicate r (0-based) among R1 replicates in b chunks:
// the first R1 mod b chunks hold one replicate more. *first is set when r
// starts its chunk.
int32_t modsim_partchunk(int32_t r, int32_t R1, int32_t b, bool* first);

// The quasi-random generator ('f' Faure, 's' Sobol) of dimension d from
// the solve pool, or null when it cannot be made; the next point into out
// (d doubles in (0, 1)): 0, or nonzero when the generator has none left.
void* modsolvmc_quasinew(RunContext* run, RandomSource source, int32_t d);
int32_t modsolvmc_quasinext(RunContext* run, RandomSource source, void* gen, double* out);
