// Incomplete gamma record engine: log P(a, x), log Q(a, x) and the log
// density of the unit-scale gamma distribution, kept in logarithms so tails
// far below the smallest double keep their value, and the two quantiles
// (x with P(a, x) = p, x with Q(a, x) = q).
//
// The caller owns and zero-fills the GammaIncRecord, sets mode, x or p/q,
// a and tol, calls gammainc_inv and reads the results in place. Status 0
// success, 1 failure (values computed so far stay in the record; request 8
// stores the missing value in x, request 4 its last iterate). A record
// whose shape is below 1 holds the caller's shape again on every return.
// Reentrant: no state outside the record.
#pragma once
#include <cstdint>

struct QuadRecord;
struct RootRecord;

// Request bits of GammaIncRecord::mode.
inline constexpr uint32_t kGammaLogTails = 1;  // logP, logQ, logDens at x
inline constexpr uint32_t kGammaLogDens = 2;   // logDens at x only
inline constexpr uint32_t kGammaLowerQ = 4;    // x with P(a, x) = p
inline constexpr uint32_t kGammaUpperQ = 8;    // x with Q(a, x) = q

struct GammaIncRecord {
  uint32_t mode;     // request bits; 0 or any bit above 8 is refused
  double p;          // lower-tail probability (request 4)
  double x;          // argument; result of requests 4 and 8
  double a;          // shape
  double logP;       // out
  double logQ;       // out; request 8 stores log q here as the target
  double logDens;    // out
  double tol;        // relative tolerance (at least 8.881784197001256e-16)
  double q;          // upper-tail probability (request 8)
  double aLess1;     // work: a - 1 of the shape in use (caller's a while shifted)
  double ratio;      // work: ratio of the running series or fraction
  int32_t method;    // work: 0 series, 2 normal approximation, 3 fraction Q, 4 fraction P
  double grow;       // work: bracketing expansion factor
  double shrink;     // work: bracketing contraction factor
  QuadRecord* quad;  // work: quadrature record while integrating
  double xFloor;     // absolute floor of the x convergence scale
  double modeInt;    // work: integer part of m log m - m, m = a - 1 (integral)
  double modeFrac;   // work: its fractional part
};

int32_t gammainc_inv(GammaIncRecord* rec);
int32_t gammainc_log(GammaIncRecord* rec);
int32_t gammainc_quad(GammaIncRecord* rec);
int32_t gammainc_integrand(double t, void* ctx, double* value);
int32_t gammainc_q_start(RootRecord* r);
int32_t gammainc_logq_eval(RootRecord* r);
