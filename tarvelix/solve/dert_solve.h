// SOLVE of models with differential equations (dert_solve.cpp): the
// per-observation steps of the solver around the integrator of
// integrate/dert.h.
#pragma once
#include <cstdint>

#include "tarvelix/integrate/dert.h"

// The SOLVE setup's record: null without
// differential equations (run->solve->dert). 0 success, 1 stop.
int32_t dertsolve_build(RunContext* run);
// Once per observation before the start vector: starts a series or sets up
// the interval from the previous observation's time. 1 when the series
// cannot start (time missing, no usable values at the initial point).
int32_t dertinit(DertRecord* d);
// In every evaluation of the solver: integrates the interval with the
// current iterate and puts the states at the observation into the program.
// 1 when the integration failed or a state left its bound.
int32_t moddert_step(DertRecord* d);
// After the observation's solve (solved 1 when it converged).
void dertsolve_done(DertRecord* d, int32_t solved);
// At a start-up row of an n-step-ahead pass (the row whose data a lag of
// the pass's first observation reads): the series starts there, from the
// row's data, so that the first observation integrates the interval from
// it.
void dertsolve_startuprow(DertRecord* d);
// The warning of the last failed integration.
void dertsolve_failnote(const DertRecord* d);
