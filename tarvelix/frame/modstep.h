// The frame's services around one step (vector slots 4, 5, 11, 12, 13).
//
// modrun_create (the frame's part of slot 13) turns a zeroed RunContext into
//   a procedure instance: the run pool, the ProcState and the frame's blocks
//   of the run with their defaults (the subsystems' records are the entry's), the output root and manager, the compiled program (from
//   the kernel's long-lived pool, its first word pointing back to the run),
//   the special variables, the statement-option handler and, unless
//   noPlotState is set, the PLOTS= state. Pools, a pending status and a
//   failed program start abort with 1016; the output root and manager abort
//   with their own status. Without a program handle or program service the
//   run has no program.
// modrun_taskpool: the task pool of the run, made when absent (the step end
//   destroys it, so every run group gets a fresh one); aborts with 1016 when
//   it cannot be made.
// modlist_classify (slot 5): the program's symbols into the model lists of
//   the ProcState, with the declaration messages; errors set the stop flag.
// modrun_end (slot 4): folds the host status into the step, notes each
//   data column the program assigns that a FIT read but no FIT or SOLVE of
//   the step used as an equation, releases the task pool and list and ends
//   the reader of the input data set.
// modrun_columnread / modrun_columnequation: a FIT read an assigned data
//   column without fitting it; a FIT or SOLVE used a column as equation.
//   modrun_columnsdrop releases both lists, with those notes first when
//   asked (the step's end) and without them otherwise (a run that ends
//   without its step's end).
// modrun_memusage (slots 11, 12): the memory-usage factoid
//   "kym.model.MemUsage"; the procedure's counters are zeroed afterwards. A
//   failed factoid stops the step without a table.
#pragma once
#include <cstdint>

#include "host/pool.h"

struct RunContext;

void modrun_create(RunContext* run);
// Empties the run's SolveState for a FIT task's observation passes; the
// pool SOLVE made stays with it.
void modrun_clearsolve(RunContext* run);
HostPool* modrun_taskpool(RunContext* run);
void modlist_classify(RunContext* run);
void modrun_end(RunContext* run);
void modrun_columnread(RunContext* run, const char* name, int32_t len);
void modrun_columnequation(RunContext* run, const char* name, int32_t len);
void modrun_columnsdrop(RunContext* run, bool note = false);
void modrun_memusage(RunContext* run);
