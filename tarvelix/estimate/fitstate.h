// The estimation state of a run. The FIT setup builds it; the frame reads
// the iteration count and observation counts (special program variables)
// and the covariance results (embedded interface).
#pragma once
#include <cstdint>
#include "host/pool.h"
#include "tarvelix/frame/runctx.h"

struct FitProblem;

struct FitState {
  HostPool* pool;
  FitProblem* current;
  int32_t iteration;
  int32_t nused;
  int32_t nmiss;
  int32_t* eqMissing;        // per equation, MISSING=PAIRWISE
  SymbolList parms;
  double* parmCov;           // packed p(p+1)/2
  double* crossEq;           // packed k(k+1)/2
};
