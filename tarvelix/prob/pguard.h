// Elementary helpers of the probability library: the guarded exponential
// and power and exact power-of-two scaling, in one place so that every
// function of the library uses the same ones.
#pragma once
#include <cmath>
#include <cstdint>

namespace prob_detail {

// e^x with an exact 0 below the underflow bound (the tails rely on it).
inline double pexp(double x) {
  if (x < -708.3964185) return 0.0;
  return std::exp(x);
}

// x^y for a positive base and a finite exponent.
inline double ppow(double x, double y) { return std::pow(x, y); }

// x * 2^e, exact.
inline double pldexp(double x, int32_t e) { return std::ldexp(x, e); }

}  // namespace prob_detail
