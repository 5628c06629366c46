// The table of the optimiser's step methods.
#include "tarvelix/optim/optmethod.h"

namespace {

// In OptMethod order: row i holds kind i.
constexpr OptMethodDef kOptMethods[] = {
    {OptMethod::Gauss, "GAUSS", 'G', false, OptMethod::Marquardt},
    {OptMethod::Marquardt, "MARQUARDT", 'M', true, OptMethod::Marquardt},
};
constexpr int32_t kCount = (int32_t)(sizeof kOptMethods / sizeof kOptMethods[0]);
// A table with too few or too many rows stops the build, because the lookup by kind has no range
// check of its own.
static_assert(kCount == static_cast<int32_t>(OptMethod::Marquardt) + 1, "one row per kind");

// Evaluated at compile time; it catches two swapped rows, which the count alone would let through.
constexpr bool inKindOrder() {
  for (int32_t i = 0; i < kCount; ++i)
    if (static_cast<int32_t>(kOptMethods[i].kind) != i) return false;
  return true;
}
static_assert(inKindOrder(), "the rows are in OptMethod order, row i holding kind i");

}  // namespace

const OptMethodDef& modoptim_methoddef(OptMethod kind) { return kOptMethods[static_cast<int32_t>(kind)]; }

// The match is exact: 'M' gives Marquardt, while 'm' matches no row and gives Gauss.
OptMethod modoptim_methodof(char letter) {
  for (const OptMethodDef& d : kOptMethods)
    if (d.letter == letter) return d.kind;
  return OptMethod::Gauss;
}
