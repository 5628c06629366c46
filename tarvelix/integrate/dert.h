// The differential-equation operations that FIT and SOLVE share: the
// record's builders, the integration from one observation to the next and
// the consistent solve of the algebraic variables (types in
// tarvelix/integrate/dertrec.h; SOLVE's own steps are solve/dert_solve.h).
#pragma once
#include <cstdint>

#include "tarvelix/integrate/dertrec.h"
#include "tarvelix/integrate/odeint.h"

// Null when the program has no differential equation or on failure (the
// stop flag then set with its message).
DertRecord* moddert_create(RunContext* run, HostPool* pool);
// Binds the sensitivity cells and asks the host for the derivatives of the
// DERT. symbols by the states and parameters. sensParms: the parameters the
// sensitivities are taken by (FIT's estimated ones; null: none, as in a
// simulation, whose solve variables come in extraVars). 0 success, 1
// failure (stop).
int32_t moddert_bind(RunContext* run, HostPool* pool, SymbolList* extraVars, int32_t derivKind, DertRecord* d,
                     const SymbolList* sensParms);
// The linear solver of the consistent solve (the implicit equations by
// their variables, the kind with dynamic fill-in) into d->linSolver,
// analysed on d->algPattern; 1 with the stop flag set when it fails.
int32_t moddert_consistentsolver(RunContext* run, HostPool* pool, DertRecord* d);
// Sizes the integrator and takes the run's integration settings.
void moddert_outinit(RunContext* run, DertRecord* d, int32_t solveMode);
// At one observation: starts a series or integrates from the previous
// observation's time, then runs the program once at the observation with
// the states set (its status in execStatus). 0 success, 2 integration
// failed or state out of bounds, 3 time missing.
int32_t moddert_integrate(DertRecord* d);
// Marks the record to start a new series at the next observation.
void moddert_passinit(DertRecord* d);

// The consistent solve (consistent.cpp).
// The line-search objective of the consistent solve: the program at the
// interval's start (tStart, the states of yStart, the algebraic values of
// algYStart); the largest implicit-equation residual relative to its
// variable. The largest double when the program fails there, the square
// root of the largest double for a residual missing or beyond it.
double moddert_initnorm(DertRecord* d);
// Solves the algebraic values (algYStart) for the states of yStart by
// Newton's method with a halving line search. 0 success, 1 failure. The
// program's cells are left at the last point evaluated.
int32_t moddert_consistent(DertRecord* d);

// Pieces of the differential-equation driver (dert.cpp) that SOLVE's side
// (solve/dert_solve.cpp) and the consistent solve share.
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
