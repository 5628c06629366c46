// Dependency analysis of the model structure, as other subsystems call it.
//
// moddepa_blockorder runs the dependency analysis on the equations of a
// Jacobian pattern (rows, one item per row, with `equations` the equation
// list used alongside) and its variables (columns) instead of the solve
// state's own lists. When the stop flag of the run's ProcState is still clear
// at the end, order[i] receives the index, in `rows`, of the equation placed
// at row i: a permutation of 0 .. rows->count - 1. A failed analysis sets the
// stop flag and leaves `order` unspecified; callers test the flag right after
// the call. The rows and columns lists are left as they were.
#pragma once
#include <cstdint>

struct RunContext;
struct SymbolList;

void moddepa_blockorder(RunContext* run, SymbolList* equations, SymbolList* rows, SymbolList* columns,
                        int32_t* order);
