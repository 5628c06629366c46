// A minimal observation loop of the estimation: the rows of the current BY
// group of DATA= are read once into memory, and every pass runs the
// compiled model program over them, handing each observation to the
// caller's callback. It serves the estimation methods until the general
// observation passes replace it.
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

// Reads the rows of the current BY group of the input table. 0 on success;
// otherwise the stop flag is set.
int32_t estpass_load(RunContext* run, EstRows* rows);

// Runs the program over every loaded row in order (lags start afresh).
// `fn` sees each row the program ran on cleanly; rows the program deleted
// or failed on are counted in *errors (may be null). Returns 1 when the
// program stopped the pass (ABORT) or cannot run, else 0.
using EstRowFn = void (*)(void* ctx, int32_t row);
int32_t estpass_run(RunContext* run, const EstRows* rows, EstRowFn fn, void* ctx, int32_t* errors);
