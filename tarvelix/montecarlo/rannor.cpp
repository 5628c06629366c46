/*
 * Turns two uniforms from the caller's seed word into one normal deviate, cosine branch.
 */
#include "tarvelix/montecarlo/rannor.h"

#include <cmath>

#include "tarvelix/rng/rng.h"

double rannor_boxmuller(uint32_t* seed) {
  const double u1 = ranuni_step(seed);
  const double u2 = ranuni_step(seed);
  return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
}
