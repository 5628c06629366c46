// Standard normal deviates by the Box-Muller method on a caller-owned 32-bit
// seed word.
//
// rannor_boxmuller draws u1 and then u2 from ranuni_step on the word
// (advancing it twice) and returns cos(2 pi u2) * sqrt(-2 log u1); the sine
// partner is not kept. The same starting word always gives the same
// sequence. A word of 0 is a fixed point of the uniform generator, so the
// caller starts from a proper seed. Inline: a replicate's observation draws
// one per error.
#pragma once
#include <cmath>
#include <cstdint>

#include "tarvelix/rng/rng.h"

inline double rannor_boxmuller(uint32_t* seed) {
  const double u1 = ranuni_step(seed);
  const double u2 = ranuni_step(seed);
  return std::cos(6.283185307179586 * u2) * std::sqrt(-2.0 * std::log(u1));
}
