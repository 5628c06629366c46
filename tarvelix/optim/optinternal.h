// Helpers shared by the optimiser's source files (not a public interface).
#pragma once
#include <bit>
#include <cstdint>

#include "tarvelix/optim/optstate.h"

namespace optim_detail {

// Exponent bits all set: infinity, NaN or a host missing value.
inline bool nonfinite(double x) { return ((std::bit_cast<uint64_t>(x) >> 48) & 0x7ff0u) == 0x7ff0u; }

inline int32_t activeCount(const OptState* o) { return o->step ? o->step->nEq + o->step->nActive : 0; }

inline int32_t colOf(const OptState* o, int32_t c) { return o->parmIndex ? o->parmIndex[c] : c; }

// Householder vector k in the packed trapezoid.
inline double* hhVector(const OptState* o, int32_t k) {
  const int64_t n = o->nParm;
  return o->step->qrFactor + (int64_t)k * n - (int64_t)k * (k - 1) / 2;
}

// One labelled vector object under outParent; a failed send ends the step.
void emitVector(OptState* o, const char* path, const char* name, int32_t labelMsg, const double* values,
                int32_t count, const char* const* labels);

// Range-space step of the current factorisation into offset (y with
// A_I y = c_I, smallest norm).
void rangeStep(OptState* o);

// Evaluation wrapped in inStep = 1.
int32_t trialEval(OptState* o);

}  // namespace optim_detail
