// Noncentral t record engine on the logarithmic scale: log P(T <= x),
// log P(T > x), the log density, and quantiles of a lower tail p (bracketing
// and secant) or of an upper tail q (root solver), as the mode word asks.
//
// The caller owns and zero-fills the NctRecord, sets mode, x (or p / q),
// df, delta and tol, and calls nct_record_eval. Bit 8 takes precedence over
// bit 4 and either ends the call; otherwise bit 1 then bit 2 are served.
// When the tail integral fails the status is 1 (no approximate value).
// Status 0 success, 1 failure (outputs as far as written; bit 8 stores the
// missing value in x). x, delta and mode are as the caller left them on
// return (except the quantile result in x). Reentrant.
#pragma once
#include <cstdint>

struct QuadRecord;
struct RootRecord;

inline constexpr int32_t kNctLogTails = 1;
inline constexpr int32_t kNctLogDens = 2;
inline constexpr int32_t kNctLowerQ = 4;
inline constexpr int32_t kNctUpperQ = 8;

struct NctRecord {
  int32_t mode;       // request bits; 0 or above 15 refused
  double x;           // in (bits 1, 2); out (bits 4, 8)
  double df;          // nu
  double delta;
  double logP;        // out: log P(T <= x)
  double logQ;        // out: log P(T > x); bit 8 holds log q on entry to the solver
  double logDens;     // out (bit 2)
  double p;           // in (bit 4)
  double tol;         // quadrature and logit tolerance (at least 8.881784197001256e-16)
  double q;           // in (bit 8)
  int32_t lowerTail, reflected;  // work
  double absX, xSq, xSqOverDf, c, h, hm1, lgh;  // work
  double growth, shrink;  // work: bracketing factors
  QuadRecord* quad;   // work: quadrature in use
  int32_t maxCount;   // in: limit handed to the quadrature
  int32_t momentsReady;  // work
  double meanT, sdT;  // work/out: moments of T, or the missing value
  double xFloor;      // in: floor of |x| in the step test (at least 1.053671212772351e-08)
  double xTol;        // in: relative step tolerance (at least 1.053671212772351e-08)
  int32_t allowSmallDf;  // in: nonzero admits 0.01 < nu < 0.5 for the tails
};

int32_t nct_record_eval(NctRecord* rec);
int32_t nct_logcdf(NctRecord* rec);
int32_t nct_logpdf(double x, double nu, double delta, double* out);
int32_t nct_tail_integrand(double u, void* rec, double* value);
int32_t nct_dens_integrand(double u, void* ctx, double* value);
int32_t nct_q_start(RootRecord* r);
int32_t nct_logq_eval(RootRecord* r);
