// The solve part of a run. The SOLVE setup builds it; the frame reads the
// observation and replicate numbers and the forecast flag (special program
// variables) and releases its solvers at the end of a SOLVE task.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include "host/pool.h"
#include "tarvelix/frame/runctx.h"

struct LinSolver;

struct SolveState {
  SolveHead head;            // what the frame reads (runctx.h)
  void* newtonCode;
  void* dert;                // differential-equation record
  LinSolver* solver;
  SymbolList lagActual;
  int32_t counters[2];
};
static_assert(std::is_standard_layout_v<SolveState> && offsetof(SolveState, head) == 0);
