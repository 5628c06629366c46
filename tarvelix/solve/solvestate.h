// The solve part of a run. The SOLVE setup builds it; the frame reads the
// observation and replicate numbers and the forecast flag (special program
// variables) and releases its solvers at the end of a SOLVE task.
#pragma once
#include <cstdint>
#include "host/pool.h"
#include "tarvelix/frame/runctx.h"

struct LinSolver;

struct SolveState {
  HostPool* pool;
  SymbolList lists[3];
  void* newtonCode;
  int32_t obs;               // current observation number
  int32_t rep;               // replicate number
  int32_t forecast;          // forecast flag
  void* dert;                // differential-equation record
  LinSolver* solver;
  SymbolList lagActual;
  int32_t counters[2];
};
