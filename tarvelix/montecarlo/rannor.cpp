#include "tarvelix/montecarlo/rannor.h"

#include <cmath>

double ranuni_state(uint32_t* seed) {
  // xorshift32: full period over the nonzero states.
  uint32_t x = *seed ? *seed : 0x9E3779B9u;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  *seed = x;
  // (x + 0.5) / 2^32 keeps the result strictly inside (0, 1).
  return ((double)x + 0.5) * 2.3283064365386963e-10;
}

double rannor_boxmuller(uint32_t* seed) {
  const double u1 = ranuni_state(seed);
  const double u2 = ranuni_state(seed);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}
