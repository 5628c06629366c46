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

// The matching's working state: n equations and m variables, each row's
// entries (a variable's number, -1 once eliminated) from rowStart[e], the
// degrees left (INT32_MAX once finished), the smallest of them, and each
// variable's equation so far.
struct MatchState {
  int32_t n = 0, m = 0;
  int32_t minRow = 0, minCol = 0;
  int32_t* rowStart = nullptr;
  int32_t* rowDeg = nullptr;
  int32_t* colDeg = nullptr;
  int32_t* entries = nullptr;
  int32_t* built = nullptr;  // entries as built, for the failure listing
  int32_t* match = nullptr;
  int32_t status = 0;        // -1 after a failure
  const SymbolList* vars = nullptr;
};

// The elimination step after each sweep: every row of degree 0 is
// finished, and its matched variable's entries leave the other rows (a
// variable matched twice is a failure, message 614 and status -1).
void eqvarelim(MatchState& s);

int eqvarmatch(const SymbolList* equations, const SymbolList* variables, int32_t* result, ProgramHandle* program);
