// Standard normal deviates by the Box-Muller method on a caller-owned 32-bit
// seed state.
//
// rannor_boxmuller draws two uniforms from the state (advancing it) and
// returns sqrt(-2 ln u1) * cos(2 pi u2). The same starting state always gives
// the same sequence; nothing is kept between calls besides the state.
#pragma once
#include <cstdint>

// One uniform on (0, 1) from the state; the state advances. A state of 0
// is replaced by a fixed nonzero value.
double ranuni_state(uint32_t* seed);

double rannor_boxmuller(uint32_t* seed);
