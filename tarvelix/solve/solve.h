// The simulation as the rest of the module reaches it: the operations that
// the function vector places in its slots.
#pragma once
#include <cstdint>

struct RunContext;

// Not built yet: each reports that and produces nothing (modsim_run
// installs the task's data sets first).
void modsim_run(RunContext* run);
void modsolvobs_solve(RunContext* run, int32_t flag);
void modsolvset_build(RunContext* run);
void modsolvset_symscan(RunContext* run, void* list);

// The per-observation printout of SOLVE (function-vector slot 17) and the
// notes at the end of an observation pass with execution errors (slot 22).
void modout_solvecrpt(RunContext* run);
void modout_obsnotes(RunContext* run);
