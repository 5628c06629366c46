// The dependency output of an analysis without result array: a folder
// "DependencyAnalysis" with one map per dependency-analysis request of the
// run (a data table and a graph) and, when asked for, the listing of the
// blocks with their equations and variables.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct RunContext;
struct DepOutcome;
struct DepMapData;
struct BlockRow;

// The whole stage: nothing without requests or a block listing asked for.
void moddepa_output(RunContext* run, const DepOutcome& d);
void* moddepa_folder(RunContext* run, bool listing, bool maps);
void moddepa_close(void* folder);
// printValue: the explicit print value (2 draws cell borders at any size; 0 not given).
void moddepa_mapout(RunContext* run, const DepMapData& m, int32_t printValue);
void moddepa_blocksout(RunContext* run, const std::vector<BlockRow>& rows);
// Cell borders "all" for a print value of 2, or none given and fewer than 50 cells.
bool moddepa_cellborders(int32_t printValue, size_t cells);
