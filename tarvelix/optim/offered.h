// Optimizer services offered to callers outside the module that the
// module's own estimation reaches another way: the generalized inverse of
// the linear restrictions, the projection onto the active set and the
// reduction of the cross-products to the free directions. Declared apart
// from optstate.h, which most of the module includes.
#pragma once
#include <cstdint>

struct OptState;

// The generalized inverse of the cross-products bordered by the active
// restrictions (swept over the parameters the null-space basis uses; the
// others are zeroed), with each restriction's sweep state kept; 0 (also
// with no restriction active).
int32_t modoptim_linrestr(OptState* o);
// Projects x (n values) onto the span of the active set's null-space basis;
// nothing with no restriction active.
void modoptim_projactive(OptState* o, double* x, int32_t n);
// Reduces the packed cross-products and the gradient to the free
// directions of the null-space basis: 1 reduced, 0 nothing to reduce.
int32_t modoptim_projreduce(OptState* o);
