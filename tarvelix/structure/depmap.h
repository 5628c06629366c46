// The data of the dependency output: labels and member texts of the blocks,
// the place of every equation and variable in block order with the coded
// incidences, the maps that dependency-analysis requests ask for, and the
// rows of the block listing. Built from one analysis (DepOutcome).
//
// Cell and row codes (messages of domain 235): 832 under-determined, 833
// well-determined, 834 over-determined (equation and variable in the same
// part), 835 equation and variable in different parts, 853 the row of the
// pruned symbols.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct DepOutcome;
struct DepAnalysisRequest;
struct SavedText;

// Code of an incidence or block pair from the parts of its equation and variable.
int32_t depmap_label(int32_t eqPart, int32_t varPart);

struct BlockLabels {
  int32_t nB = 0;
  std::vector<int32_t> part;                   // -1, 0, 1 per global block
  std::vector<std::string> eqLabel, varLabel;  // group name or default, numbered when repeated
  std::vector<std::string> eqText, varText;    // member names, each followed by a blank
};
// eqGroups, varGroups: the EQGROUP and VARGROUP chains (null: none).
BlockLabels depmap_blocklabels(const DepOutcome& d, const SavedText* eqGroups, const SavedText* varGroups);

struct DepTriple {
  int32_t eq, var, label;
};
struct DepSummary {
  std::vector<std::string> eqNames, varNames;
  std::vector<int32_t> eqPos, varPos;  // place in block order
  std::vector<DepTriple> triples;      // every incidence, by equation
};
DepSummary depmap_summary(const DepOutcome& d);

struct DepMapData {
  std::vector<std::string> rowNames, colNames, rowTips, colTips;  // tips empty for equation-level maps
  std::vector<int32_t> rowPos, colPos;
  std::vector<DepTriple> cells;  // row, column, code
  std::string title, subtitle;
  int32_t xLabel = 0, yLabel = 0, graphLabel = 0;
};
// Block-level map: of the whole system (req null or naming no lists) or of
// the blocks of the named equations and variables.
DepMapData depmap_blockmap(const DepOutcome& d, const BlockLabels& b, const DepAnalysisRequest* req);
// Equation-level map of all or of the named equations and variables.
DepMapData depmap_varmap(const DepOutcome& d, const DepSummary& s, const DepAnalysisRequest* req);

struct BlockRow {
  std::string eqLabel, varLabel;
  int32_t type = 0;
  std::string eqText, varText;
};
std::vector<BlockRow> depmap_blockrows(const DepOutcome& d, const BlockLabels& b);
