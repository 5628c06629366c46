// The kind of an estimation method as the summary table and the residual
// tests read it: which sums its fit weighs and which tests fit it.
#pragma once
#include <cstdint>

enum class MethodKind : int32_t {
  LeastSquares = 0,
  Instrumental = 1,  // GMM included
  Fiml = 3,
  Likelihood = 4,    // the general likelihood
};
