// Pieces of the differential-equation driver (dert.cpp) that the SOLVE
// side (dert_solve.cpp) shares.
#pragma once
#include <cstdint>

#include "tarvelix/integrate/dertrec.h"

// Starts a series at time t from the states' current values, the INITIAL=
// values and unit sensitivities of states started from a parameter.
void dert_initialise(DertRecord* d, double t);
// One interval: integrates from yStart at tStart to tEnd and adopts the
// result into y. 0 success; 2 the integration failed (lastStatus holds its
// status, failed is set) or a state left the bound (y kept).
int32_t dert_interval(DertRecord* d);
// Runs the program once at the current states and inputs; its status.
int32_t dert_evaluate(DertRecord* d);
// The inputs' cells at time t of the current interval (linear between its
// start and end values).
void dert_putinputs(DertRecord* d, double t);
