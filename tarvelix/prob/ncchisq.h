// Noncentral chi-square distribution (df degrees of freedom, noncentrality
// ncp): tails (plain and in logarithms), log density and quantiles.
//
// Tails come from the Poisson mixture of central gamma probabilities or,
// for large ncp or when the series fails, from integrating the density
// (log I_nu from bessel_i) with quad_trap; quantiles from root_solve
// (request 8) or a bracketing search (request 4).
//
// The caller owns and zero-fills the NcChiRecord, sets mode and the
// arguments, calls ncchisq_run and reads the results in place. Status 0
// success, 1 failure (a failed quantile stores the missing value in x);
// results not computed keep their previous contents. ncchisq_series and
// ncchisq_cdf return -1 when 1000 terms do not settle. Reentrant.
#pragma once
#include <cstdint>

struct QuadRecord;
struct RootRecord;

inline constexpr int32_t kNcChiLogTails = 1;
inline constexpr int32_t kNcChiLogDens = 2;
inline constexpr int32_t kNcChiLowerQ = 4;
inline constexpr int32_t kNcChiUpperQ = 8;

struct NcChiRecord {
  double p;          // lower-tail probability (request 4)
  double x;          // argument; result of the quantile requests
  double df;
  double ncp;
  double logP, logQ; // out; request 8 holds log q in logQ as the target
  double logDens;    // out
  double tol;        // relative tolerance
  double q;          // upper-tail probability (request 8)
  int32_t lowerSide; // 1 when the density is integrated over [0, x]
  int32_t mode;      // request bits: 1 tails, 2 density, 4 lower quantile, 8 upper quantile
  double nu;         // Bessel order df/2 - 1
  double halfNu;     // nu / 2
  double rootNcp;    // sqrt(ncp)
  double grow, shrink;  // bracketing factors
  QuadRecord* quad;  // quadrature in use (read by the integrand)
  int32_t momentsSet;
  double mean;       // df + ncp
  double sd;         // sqrt(2 (df + 2 ncp))
  double xFloor;     // floor of the x convergence scale
};

int32_t ncchisq_run(NcChiRecord* rec);
int32_t ncchisq_logcdf(NcChiRecord* rec);
int32_t ncchisq_series(NcChiRecord* rec);
int32_t ncchisq_cdf(double x, double df, double ncp, double* P, double* Q);
int32_t ncchisq_density_cb(double t, void* rec, double* value);
int32_t ncchisq_value_cb(RootRecord* r);
int32_t chisq_start_cb(RootRecord* r);
int32_t ncchisq_start_cb(RootRecord* r);
