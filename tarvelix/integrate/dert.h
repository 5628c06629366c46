// The differential-equation operations of the simulation subsystem: the
// stiff integrator and the record's builders and FIT driver (types in
// tarvelix/integrate/dertrec.h).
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

// SOLVE (dert_solve.cpp). The SOLVE setup's record: null without
// differential equations (run->solve->dert). 0 success, 1 stop.
int32_t moddert_solvebuild(RunContext* run);
// Once per observation before the start vector: starts a series or sets up
// the interval from the previous observation's time. 1 when the series
// cannot start (time missing, no usable values at the initial point).
int32_t dertinit(DertRecord* d);
// In every evaluation of the solver: integrates the interval with the
// current iterate and puts the states at the observation into the program.
// 1 when the integration failed or a state left its bound.
int32_t moddert_step(DertRecord* d);
// After the observation's solve (solved 1 when it converged).
void moddert_solvedone(DertRecord* d, int32_t solved);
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
// The warning of the last failed integration.
void moddert_failnote(const DertRecord* d);

