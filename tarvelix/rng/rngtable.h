// The random-number engine's own choices, in one table: the sink level of
// the state listings, the retry bound of the hardware source and the draw
// bound of the 64-bit rejection form. The texts of its codes are the host's
// (host/rngtext.h).
#pragma once
#include <cstdint>
#include "host/rngtext.h"

// Sink level of the state listings' lines (plain output).
inline constexpr int32_t kRngListingLevel = 0;
// Tries of one hardware read before it counts as a failed read (value 0):
// the default seeds then fall back to the clock.
inline constexpr int kRdrandRetryBound = 10;
// Draws of the 64-bit open rejection form before it gives up with 0.0 like
// the 32-bit and 53-bit forms. Above the 1025 consecutive rejections that
// any generator stepping through distinct values can produce.
inline constexpr int kUniform64RejectBound = 2048;
// SYSRANDOM of a stream whose method takes no seed.
inline constexpr const char* kRngNoSeedText = "none";
