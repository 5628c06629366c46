// The table of the optimiser's step methods.
#include "tarvelix/optim/optmethod.h"

namespace {

// In OptMethod order.
const OptMethodDef kOptMethods[] = {
    {OptMethod::Gauss, "GAUSS", 'G', false, OptMethod::Marquardt},
    {OptMethod::Marquardt, "MARQUARDT", 'M', true, OptMethod::Marquardt},
};

}  // namespace

const OptMethodDef& modoptim_methoddef(OptMethod kind) { return kOptMethods[static_cast<int32_t>(kind)]; }

OptMethod modoptim_methodof(char letter) {
  for (const OptMethodDef& d : kOptMethods)
    if (d.letter == letter) return d.kind;
  return OptMethod::Gauss;
}
