// Matching of a square (or taller) equation system's variables to the
// equations that determine them by a greedy rule on the numbers of entries
// left in each row and column of the incidence pattern; an alternative to
// the maximum matching of the dependency analysis.
//
// eqvarmatch(equations, variables, result, program): result[v] receives the
// position in `equations` of the equation assigned to variable v (at least
// equations->count entries). Returns 0 when every variable has an equation;
// 1 when the rule cannot match the structure (message 614, the offending
// row's variables listed in the log), when it runs out of sweeps, when there
// are more variables than equations, or when memory fails. With fewer
// variables than equations a success also reports the pairs (660, 613).
// Each variable keeps its number in its index field; the listed mark is
// cleared again.
#pragma once
#include <cstdint>

struct SymbolList;
struct ProgramHandle;

int eqvarmatch(const SymbolList* equations, const SymbolList* variables, int32_t* result, ProgramHandle* program);
