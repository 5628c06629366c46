// The estimation methods' observation passes: every pass is one run of the
// general observation loop (passes.h) over the current BY group, handing
// each observation to the caller's callback.
#pragma once
#include <cstdint>
#include <vector>

struct RunContext;
struct SymbolRecord;

struct EstRows {
  std::vector<SymbolRecord*> syms;   // the program's data variables
  std::vector<int32_t> cols;         // their column in the input table
  std::vector<double> values;        // row-major: rows x syms
  int32_t nrows = 0;
};

// Finds the program's data variables. 0 on success; without an input table
// or program the stop flag is set. nrows is the count of the last pass.
int32_t estpass_load(RunContext* run, EstRows* rows);

// Runs the program over the rows of the group in order (lags start afresh).
// `fn` sees each row the program ran on cleanly; rows the program deleted
// or failed on are counted in *errors (may be null). Returns 1 when the
// program stopped the pass (ABORT) or cannot run, else 0.
using EstRowFn = void (*)(void* ctx, int32_t row);
int32_t estpass_run(RunContext* run, const EstRows* rows, EstRowFn fn, void* ctx, int32_t* errors);
