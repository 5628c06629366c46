// Elementary helpers of the probability library: the guarded exponential
// and power and exact power-of-two scaling of the frame, under short names
// so that every function of the library uses the same ones.
#pragma once
#include <cstdint>

#include "tarvelix/frame/numkern.h"
#include "tarvelix/frame/zmath.h"

namespace prob_detail {

// e^x; exactly 0 below -708.3964185 (the tails rely on it).
inline double pexp(double x) { return expchk(x); }

// x^y for a positive base and a finite exponent.
inline double ppow(double x, double y) { return powchk(x, y); }

// x * 2^e through the exponent field (no subnormal results).
inline double pldexp(double x, int32_t e) { return zldexp(x, e); }

}  // namespace prob_detail
