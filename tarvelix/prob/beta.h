// Regularised incomplete beta I_x(a, b) with the beta density, its log-space
// record engine, the beta log density, the beta quantile, and the Newton
// inverse used by the t quantile.
//
// Pure computation: no state, no allocation, no messages. Log B(a, b) comes
// from lbeta, log(1 - x) from log1p_series(-x).
//
// betainc: 0 success; 1 when a or b exceeds 2147483647 (outputs untouched);
//   -1 for x outside [0, 1], a <= 0, b <= 0, NaN or no convergence (I = -1,
//   dens = 0). The second output is the density, not 1 - I.
// betainc_log: 0, or 1 for bad arguments and when the continued fraction
//   does not settle (its step limit grows with sqrt(a b / (a + b))).
// BetaIncRecord: owned by the caller, zero-filled before use, then x, a, b
//   (and p or q, mode) set; one call at a time. The engine writes its results
//   and work fields in place.
// betainc_inv_newton: 0 with *x stored; 1 on failure with *x left as the
//   caller set it.
#pragma once
#include <cstdint>

// Request bits of BetaIncRecord::mode.
inline constexpr uint32_t kBetaLogTails = 1;  // logP, logQ, logDens at x
inline constexpr uint32_t kBetaLogDens = 2;   // logDens at x only
inline constexpr uint32_t kBetaLower = 4;     // x with I_x(a, b) = p
inline constexpr uint32_t kBetaUpper = 8;     // x with 1 - I_x(a, b) = q

struct BetaIncRecord {
  uint32_t mode;     // request bits; 0 is taken as kBetaLogTails and written back
  double x;          // argument; result of the quantile requests
  double a, b;       // shapes
  double logP;       // out: log I_x(a, b)
  double logQ;       // out: log(1 - I_x(a, b))
  double logDens;    // out: log density at x
  double tol;        // relative tolerance of betainc_log (at least 2^-54)
  double logTail;    // work: log of the tail that betainc_log computed
  double xc;         // work: 1 - working argument
  double aLess1;     // work: working first shape (unshifted while shifted)
  double aPlusB;     // work: a + b
  double savedX, savedA, savedB;  // work: caller's x, a, b
  double p;          // lower-tail probability (kBetaUpper stores 1 - q here)
  int32_t shifted, swapped;       // work flags of betainc_log
  int32_t halley;    // 1 when the start came from the both-shapes-above-1 form
  double wTol;       // tolerance of the search in w = -log(-log x)
  double x0;         // start value of the inversion
  double q;          // upper-tail probability
  uint8_t clamp;     // 0 inside [xLo, xHi]; 1 raised to xLo; 2 lowered to xHi
  uint8_t flip;      // 1 when the Halley steps run with exchanged shapes
  double xLo, xHi;   // ends of the search
  double logTarget;  // log p, target of the inversion
};

int32_t betainc(double x, double a, double b, double* I, double* dens);
int32_t betainc_log(BetaIncRecord* rec);
int32_t betainc_inv(BetaIncRecord* rec);
int32_t betainc_inv_search(BetaIncRecord* rec);
int32_t beta_logpdf(double x, double a, double b, double* out);

// x with I_x(a, b) = p by Newton (Halley when a, b > 1) steps from a
// closed-form start.
int32_t betainc_inv_newton(double p, double a, double b, double* x);
