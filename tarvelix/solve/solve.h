// The simulation as the rest of the module reaches it: the operations that
// the function vector places in its slots.
#pragma once
#include <cstdint>

struct RunContext;

// One SOLVE task: setup, the BY groups and their passes, the reports.
void modsim_run(RunContext* run);
// The solve of the current observation (the per-observation solver).
void modsolvobs_solve(RunContext* run, int32_t flag);
// The solve state of the current SOLVE task (setup.cpp).
void modsolvset_build(RunContext* run);
// The model's symbols other than parameters, control symbols, solve
// variables and bound equations; `list` is a SymbolList, cleared first.
void modsolvset_symscan(RunContext* run, void* list);

// The per-observation printout of SOLVE (function-vector slot 17) and the
// notes at the end of an observation pass with execution errors (slot 22).
void modout_solvecrpt(RunContext* run);
void modout_obsnotes(RunContext* run);

// Gives the solver of the math-programming methods, its log handler and
// the host's derivative structures back; at the end of the SOLVE task.
// Nothing without a bridge.
void modorsol_release(RunContext* run);
