// The estimation state of a run. The FIT setup builds it; the frame reads
// the iteration count and observation counts (special program variables)
// and the covariance results (embedded interface).
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include "host/pool.h"
#include "tarvelix/frame/runctx.h"

struct FitProblem;

struct FitState {
  FitHead head;              // what the frame reads (runctx.h)
  HostPool* pool;
  FitProblem* current;
  int32_t* eqMissing;        // per equation, MISSING=PAIRWISE
  SymbolList parms;
  double* parmCov;           // packed p(p+1)/2
  double* crossEq;           // packed k(k+1)/2
};
static_assert(std::is_standard_layout_v<FitState> && offsetof(FitState, head) == 0);
