// The method families: what the shared method drive asks of each kind of
// method. A method of the sequence (OLS, 3SLS, FIML, ...) names its family
// in its definition (methods.h); the drive asks the family, never the
// method's name or a bare code.
#pragma once
#include <cstdint>

#include "tarvelix/optim/optstate.h"

namespace fitmethod {
struct MethodRun;
}

struct MethodFamily {
  const char* name;  // "least squares", "instrumental", "GMM", "FIML", "likelihood"
  // The code the summary table and the residual tests read: 0 least
  // squares, 1 instrumental (GMM included), 3 FIML, 4 likelihood.
  int32_t code;
  // The passes read the instruments; the method needs at least one.
  bool instruments;
  // The objective is a weighted sum of squares of residuals or moments:
  // S weights the equations, a variance stage may follow, a converged fit
  // takes one more Gauss step and linearly dependent parameters are found
  // from the cross-products of the derivatives.
  bool sumOfSquares;
  // A likelihood: FIML or the general likelihood. Its passes give the
  // objective and gradient of the negative log likelihood; its TEST
  // statements have the likelihood ratio.
  bool likelihood;
  // Checks and binds what the family needs of the set-up before the
  // iterations; false, with the message said, when it cannot run.
  bool (*bind)(fitmethod::MethodRun&);
  // The re-check of a converged point the optimiser runs, or null.
  OptFn (*confirm)(const fitmethod::MethodRun&);
};

extern const MethodFamily kLeastSquares, kInstrumental, kGmm, kFiml, kLikelihood;
