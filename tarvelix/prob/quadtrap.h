// Trapezoidal quadrature with exponential substitution over the whole line
// (kind 1), a half line [a, inf) (kind 2) or an interval [a, b] (kind 3).
//
// The caller owns the QuadRecord (normally on its stack), zero-fills it,
// sets the input fields and passes it with the address of the result.
// quad_trap returns 0 and stores the converged estimate, or 1 with the
// result untouched; the record then tells why (stop, endHit, counts).
// In exponent mode (scaled != 0) the integrand returns v standing for
// v * expBase^valueExp and raises valueExp as its values grow; the result
// is then a mantissa and the integral is result * expBase^valueExp.
// Successive levels are compared through their logarithms, whose difference
// is the relative change of the integral (not relative to the logarithm),
// and converge when it is below the square root of eps (eps^(3/4) with the
// tight marker). Otherwise the change between the last two levels must be
// within eps itself (at least 16 units of rounding): it bounds the error of
// the level before, and the new level is better still.
// An integrand value that is a missing value fails the call.
// Reentrant: all state is in the record.
#pragma once
#include <cstdint>

using QuadIntegrand = int32_t (*)(double x, void* ctx, double* value);

struct QuadRecord {
  double sum;          // work/out: running sum; after a level its midpoint part
  double eps;          // in: requested tolerance
  double eps3;         // work: eps / 3
  double lastTerm;     // work: latest weighted term
  double refMag;       // work: reference magnitude of the end-point rule
  double lower;        // in: a (kinds 2, 3)
  double upper;        // in: b (kind 3)
  double width;        // work: b - a
  double estimate;     // work/out: current estimate
  int32_t countBack;   // work/out: backward terms / running count
  int32_t countFwd;    // work/out: forward terms / running count
  int32_t stop;        // in/out: set by the integrand to abort; 1 on overflow
  int32_t strictEnds;  // in: hitting an end with significant terms fails
  double centre;       // in: x0; replaced by the scale t0 for kinds 2, 3
  double step0;        // in: initial step in the substituted variable
  double step;         // work/out: current step
  double offset;       // work: current half step
  int32_t maxHalvings; // in
  int32_t halvings;    // out
  int32_t kind;        // in: 1 whole line, 2 half line, 3 interval
  int32_t convMode;    // in: 0 or 1; other values never converge
  double relChange;    // out: relative change at the last level (of the integral in exponent mode)
  double expBase;      // in: exponent mode base
  double invLogBase;   // work: 1 / ln(expBase)
  int32_t heldExp;     // work: exponent at which sums are held
  int32_t valueExp;    // in/out: exponent of the integrand's latest value
  int32_t scaled;      // in: nonzero switches the exponent mode on
  void* ctx;           // in: handed to the integrand
  QuadIntegrand integrand;  // in
  double logBase;      // work: ln(expBase)
  int32_t maxCount;    // in: limit on running counts (at least 32767)
  int32_t acceptNearZeroLog;  // in: exponent mode, convMode 1: accept |log| < eps
  int32_t tightMarker; // in: 1234567 tightens the tolerance to eps^(3/4)
  int32_t endHit;      // out: 1 when an abscissa fell on an end
  double endX;         // out: that abscissa
  double endPrevTerm;  // out: lastTerm when the end was hit
};

// Integrates; 0 with *result set, 1 on any failure (result untouched).
int32_t quad_trap(QuadRecord* rec, double* result);
// One trapezoid pass at step `offset`. first != 0: converts the centre to
// t0 and applies the stop rule; first == 0: takes centre as t0 and runs
// exactly countFwd and countBack terms. The caller must have set eps3, the
// counts and (exponent mode) logBase. 0 with the estimate in `estimate`.
int32_t quad_trap_pass(int32_t first, QuadRecord* rec);
