// The stiff integrator of the differential equations (its state, OdeState,
// is in tarvelix/frame/dert.h).
#pragma once
#include <cstdint>

#include "tarvelix/frame/dert.h"

// Work doubles the integrator needs for n components in blocks of blockDim.
int64_t odeint_worksize(int32_t n, int32_t blockDim);

// Integrates y' = f(t, y) from s->t to s->tOut; y holds the start and is
// advanced with t. Returns 0 after writing y(tOut) into out, or the status
// that stopped it (y and t then hold the last accepted point). ymax holds n
// positive weights that only grow.
int32_t odeint_integrate(OdeState* s, double* y, double* ymax, double* out);
