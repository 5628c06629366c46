// Dependency analysis of the model structure, as other subsystems call it.
//
// moddepa_analyse decides from dependency list 0 of the equations alone
// whether the equations E can be solved for the variables V: equations that
// use none of V and variables that no equation uses are pruned (messages
// 851, 852), equations and variables are paired by a maximum matching, and
// what cannot be paired is reported as under-determined (847) or
// over-determined (848, with 849 when no dependency request was given).
// Each of these sets the run's stop flag. L names the equations (parallel
// to E; an entry may be missing, then E's symbol names it). Null lists take
// the solve state's lists 0, 1 and 2. Returns 1 when it stopped the run.
//
// With `result`, and the stop flag left clear, result[j] receives the index
// in E of the equation matched to variable j. `outcome`, when given,
// receives the analysed structure. Without `result` the dependency output
// (maps per request, block listing) follows when the run asks for it.
//
// moddepa_blockorder is the static sparse solver's entry: equations = L,
// rows = E, columns = V; on a clear stop flag order[j] is the row placed at
// position j, a permutation of 0 .. rows->count - 1.
#pragma once
#include <cstdint>
#include <vector>

#include "tarvelix/structure/depgraph.h"

struct RunContext;
struct SymbolList;
struct SymbolRecord;

struct DepOutcome {
  int32_t nE = 0, nV = 0, nBlocks = 0;
  std::vector<SymbolRecord*> equations;   // pruned, by their names
  std::vector<SymbolRecord*> variables;   // pruned
  std::vector<int32_t> eqMark, varMark;   // -1 under-, 0 well-, 1 over-determined
  std::vector<int32_t> eqBlock, varBlock; // global block numbers
  std::vector<int32_t> varToEq;
  std::vector<SymbolRecord*> droppedNames, droppedVars;
  DepGraph graph;  // the matched, decomposed and blocked incidence pattern
};

int moddepa_analyse(RunContext* run, SymbolList* L, SymbolList* E, SymbolList* V, int32_t* result,
                    DepOutcome* outcome);
void moddepa_blockorder(RunContext* run, SymbolList* equations, SymbolList* rows, SymbolList* columns,
                        int32_t* order);
