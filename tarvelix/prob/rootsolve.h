// Safeguarded root solver on a probability scale: finds x where a monotone
// distribution function reaches a target, by geometric bracketing from a
// start value and false-position steps on the logit of the probability,
// with an optional bisection safeguard.
//
// The caller owns and zero-fills the RootRecord, sets the fields marked in,
// and supplies valueFn (and optionally startFn); both receive the record and
// return 0 or a failure status. valuePtr holds the target on entry; valueFn
// writes each value there. root_solve returns 0 with the root in x, or 1
// (errCode 1: bracket or iteration limit; 12345677: unusable start or
// missing target; 0: a callback failed or the scale is invalid). x then
// holds the last argument tried. Reentrant.
#pragma once
#include <cstdint>

inline constexpr int32_t kRootErrLimit = 1;
inline constexpr int32_t kRootErrStart = 12345677;

struct RootRecord;
using RootFn = int32_t (*)(RootRecord* r);

struct RootRecord {
  int32_t scale;        // in: 0 probability, 1 log lower tail, 2 log upper tail
  int32_t interp;       // in: 1 linear in x, 2 linear in log x
  int32_t errCode;      // out
  int32_t bracketGiven; // in: xLo, xHi and the target in `value` supplied
  double tol;           // in: relative logit tolerance (at least 1.053671212772351e-8)
  double tol2;          // in: final relative comparison with the target
  double* valuePtr;     // in: target on entry; receives each value
  double value;         // latest value, clamped
  double valueLo, valueHi;
  double logit;
  double logitLo, logitHi;
  double targetLogit;
  double target;
  double grow, shrink;  // bracketing factors (set by startFn)
  double xLo;           // end whose value is at or below the target
  double x;             // evaluation point; the root on success
  double xHi;           // end whose value is above the target
  double start;         // start value (set by startFn)
  double xMin;          // lower limit of the start value
  void* ctx;
  uint8_t done;         // 1 once an evaluation met the tolerance
  RootFn startFn;
  RootFn valueFn;
  uint8_t bisect;       // nonzero: also evaluate the bracket midpoint
};

int32_t root_solve(RootRecord* r);
