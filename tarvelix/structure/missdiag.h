// Missing-value diagnostics: which observations of a FIT or SOLVE pass were
// unusable and why. The collection records, per observation, every mean
// equation, variance equation, instrument and weight whose value failed,
// with each program variable it depends on whose value is missing; the
// reports index the records by observation, by symbol and by missing
// variable and print one table from each.
//
// Sets keyed by a symbol use the symbol's sequence number in the store (in
// the order the collection first met it, 0 for "no dependency"), so two
// symbols never share a key and the order is fixed within a run.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "tarvelix/structure/avl.h"
#include "tarvelix/frame/machine.h"

struct RunContext;
struct SymbolRecord;
struct ProgramDeps;
struct HostPool;

enum : int32_t { kMissMean = 0, kMissVarEq = 1, kMissInst = 2, kMissWeight = 3, kMissDeps = 4 };

// Bounds of the collection.
inline constexpr double kMissWeightBound = kSqrtMaxDoubleOver100;  // largest usable weight
inline constexpr double kMissResidScale = kCbrtMaxDoubleOver1e4;   // cube root of 1e-4 x the largest double
inline constexpr double kMissVarFloor = kCbrtMinNormalX1000;     // smallest usable variance
inline constexpr double kMissResidCap = kCbrtMaxDouble;      // cube root of the largest double
inline constexpr double kMissSolveBound = kSqrtMaxDouble;
inline constexpr int32_t kMissRowLimit = 50;

struct MissObsRecord {
  int32_t obs;
  double id;                // value of the first ID variable, or the ordinary missing value
  int32_t kind;             // kMissMean .. kMissWeight
  SymbolRecord* symbol;     // what failed
  SymbolRecord* dep;        // a missing variable it depends on, or null
  MissObsRecord* next;
  int32_t symbolSeq, depSeq;  // sequence numbers in the store (depSeq 0 for null)
};

// The records of one FIT or SOLVE run, from a pool of their own.
struct MissStore;
MissStore* missstore_create();
void missstore_destroy(MissStore* s);
// The first record, in the order they were added (null for none or no store).
const MissObsRecord* missstore_first(const MissStore* s);

// One observation of a FIT pass as the collection sees it. Per equation j:
// the symbol named in the tables, the residual symbol whose dependencies
// are searched, the residual value and, when it has one, its variance
// equation's symbol and value (null otherwise).
struct MissFitObs {
  int32_t obs = 0;
  double id = 0;
  double specWeight = 1;             // _WEIGHT_
  SymbolRecord* specWeightSym = nullptr;
  const double* stmtWeight = nullptr;  // the WEIGHT statement's variable; null without one
  SymbolRecord* stmtWeightSym = nullptr;
  int32_t nInst = 0;
  SymbolRecord* const* instSyms = nullptr;
  const double* const* instValues = nullptr;
  int32_t nEq = 0;
  SymbolRecord* const* eqSyms = nullptr;
  SymbolRecord* const* residSyms = nullptr;
  const double* const* residValues = nullptr;
  SymbolRecord* const* varSyms = nullptr;         // may be null: no variance equations
  const double* const* varValues = nullptr;
};

// One observation of a SOLVE pass: equations (named by `named`, their
// dependencies searched on `eqSyms`) and variance equations.
struct MissSolveObs {
  int32_t obs = 0;
  double id = 0;
  int32_t rep = 0;
  int32_t nEq = 0;
  SymbolRecord* const* named = nullptr;
  SymbolRecord* const* eqSyms = nullptr;
  const double* const* values = nullptr;
  int32_t nVar = 0;
  SymbolRecord* const* varSyms = nullptr;
  const double* const* varValues = nullptr;
  int32_t* largeCount = nullptr;  // counts values above the bound
};

// Adds the records of one observation. A failed allocation reports message
// 125, sets the stop flag and adds nothing further.
void missfit_collect(MissStore* s, const MissFitObs& o, ProgramDeps* deps, RunContext* run);
void missolve_collect(MissStore* s, const MissSolveObs& o, ProgramDeps* deps, RunContext* run);
// The records of one failing symbol: one per missing dependency of `searched`,
// or one without a dependency.
void miss_addsymbol(MissStore* s, int32_t obs, double id, int32_t kind, SymbolRecord* symbol,
                    SymbolRecord* searched, ProgramDeps* deps, RunContext* run);

// The three indexes. Nodes carry two link words and the key at offset 16.
struct MissObsNode {
  uintptr_t link[2];
  int32_t obs;
  double id;
  void* set[5];             // symbols of kinds 0-3 by sequence number; 4: dependencies
  int32_t count[5];
};
struct MissSymNode {
  uintptr_t link[2];
  AvlNameKey key;           // symbol and kind: by kind, then name
  void* obsSet;
  int32_t obsCount;
  void* depSet;
  int32_t depCount;
};
struct MissDepNode {
  uintptr_t link[2];
  int32_t seq;              // 0 for the records without a dependency
  SymbolRecord* dep;
  void* obsSet;
  int32_t obsCount;
  void* symSet;
  int32_t symCount;
};
// Set members: an integer key (an observation number, or a sequence number
// with its symbol) or a name key.
struct MissIntLeaf {
  uintptr_t link[2];
  int32_t key;
  SymbolRecord* sym;
};
struct MissNameLeaf {
  uintptr_t link[2];
  AvlNameKey key;
};

struct MissIndex {
  AvlTreeHeader tree{nullptr, 16, nullptr};
  int32_t nodes = 0;
};
// Build an index from the store's records; nodes come from the store's pool.
void misstree(MissStore* s, MissIndex& ix, RunContext* run);
void misssymtree(MissStore* s, MissIndex& ix, RunContext* run);
void missdeptree(MissStore* s, MissIndex& ix, RunContext* run);

// A table as the report writes it: its columns and the rows with their
// cell texts (numeric cells in `obs` and `id`).
struct MissColumn {
  std::string name;
  int label;       // message number of domain 235; 0: the ID column
  char letter;     // ColumnKind
};
struct MissRow {
  int32_t obs = 0;
  double id = 0;
  std::vector<std::string> cells;  // one per text column, in column order
};
struct MissTable {
  std::string name, path;
  int title = 0, foot = 0, publish = 0;
  std::vector<MissColumn> columns;
  std::vector<MissRow> rows;
  int32_t nodes = 0, rowLimit = kMissRowLimit;
  std::string idName;  // label of the ID column (empty: no ID column)
};
// The rows of each table from its index (an empty index gives no columns
// and no rows).
MissTable missobs_table(const MissIndex& ix, int32_t rowLimit, const std::string& idName);
MissTable misssym_table(const MissIndex& ix, int32_t rowLimit);
MissTable missdep_table(const MissIndex& ix, int32_t rowLimit);
// Sends a table to the run's output manager (nothing without one or
// without rows).
void misstable_publish(RunContext* run, const MissTable& t);

// The three reports from a store: build each index, print its table,
// empty it.
void miss_reportall(RunContext* run, MissStore* s);
// The first ID variable's name (empty without one) and current value (the
// ordinary missing value without one).
std::string miss_idname(RunContext* run);
double miss_idvalue(RunContext* run);

// The SOLVE side: the store lives in the solve head from modmiss_initsolve
// to modmiss_reportsolve (both only with REPORTMISSINGS); the observation
// pass calls modmiss_collectsolve for every observation. The FIT side is
// the estimation engine's (tarvelix/estimate/report/missing.h).
void modmiss_collectsolve(RunContext* run);
void modmiss_initsolve(RunContext* run);
void modmiss_reportsolve(RunContext* run);
