// The stiff integrator of the differential equations (its state, OdeState,
// is in tarvelix/integrate/dertrec.h): a variable-order (1 to 7), variable-step
// cyclic composite multistep method in backward-difference form.
//
// One step is a cycle of m equal substeps (m = 3 at orders 1 to 4, 4 at
// orders 5 to 7). Orders 1 and 2 use the backward differentiation formula
// at every substep; at higher orders the first substeps of a cycle use it
// and the later ones modified formulas that also take the scaled
// derivatives of earlier substeps, so that the cycle as a whole is stable
// where a plain formula of that order is not. Each substep is a predictor
// and a corrector iterated with an LU-factored iteration matrix
// reused while it serves; the local error comes from the (q+1)-th backward
// difference, and step and order are chosen after accepted cycles.
//
// Block mode (jacMode 2): the components form `blocks` blocks of blockDim,
// each blockDim - algCount differential components followed by algCount
// algebraic ones (held in algValue, their residuals in algResid); one
// factored blockDim matrix serves every block. The differential vector
// holds the blocks' differential groups one after the other.
#pragma once
#include <cstdint>

#include "tarvelix/integrate/dertrec.h"

// Work doubles odeint_integrate needs for n differential components and
// blocks of blockDim (n outside block mode): 13n + 2 blockDim^2.
int64_t odeint_worksize(int32_t n, int32_t blockDim);

// Integrates from s->t to s->tOut. Y holds 4 x 8 x n doubles: block b, row
// k (the k-th backward difference at the b-th point of a cycle), component
// i at (8b + k) n + i; row 0 of block 0 is the solution at s->t between
// calls. Ydot holds 4 x n scaled derivatives h y'. ymax holds n positive
// weights, raised after each accepted cycle. Before a fresh interval the
// caller sets t, tOut, hNext and startMode 2 (row 0 of block 0 the start,
// algValue consistent with it in block mode). Returns 0 after writing
// y(tOut) into out, or the nonzero status that stopped it (out unwritten;
// t the time of a singular matrix, else back at the start of the cycle that
// stopped).
int32_t odeint_integrate(OdeState* s, double* Y, double* Ydot, double* ymax, double* out);

// The cycles one call may try before it gives up with kOdeStatusStepLimit
// (t left at the start of the last cycle taken).
constexpr int64_t kOdeMaxCycles = 200000;
constexpr int32_t kOdeStatusStepLimit = 7;
