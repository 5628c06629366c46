// The Wald statistic of TEST statements: the covariance R V R' of the
// restriction values and its generalised inverse by sweeping.
#pragma once
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

struct RunContext;
struct HostPool;

// One restriction: its value and its first-derivative entries (value,
// parameter index).
struct WaldRow {
  double value;
  std::vector<std::pair<double, int32_t>> derivs;
};

struct WaldResult {
  int32_t rc;     // 0 computed, 1 cannot be computed (statistic missing)
  double stat, prob, df;
};

// W = g' (R V R')^- g over the rows, V packed over the np parameters;
// states: one character per parameter ('0' not estimated, '*' special,
// '1' estimated). df is the number of pivots swept.
WaldResult hyptest_wald(const std::vector<WaldRow>& rows, const double* vPacked, const char* states, int32_t np,
                        HostPool* pool);

// Sets every result of every TEST record to missing. Each method starts
// from clean records, so a method that stops early (no convergence, no
// covariance) leaves nothing of an earlier method to be read as its own.
void modhtst_clear(RunContext* run);

// Evaluates every TEST statement of the run at the current estimates with
// the method's covariance (packed over the main problem's parameters),
// stores the results in the records and, with `print`, publishes the
// TestResults table. `exec` runs the compiled TEST code once (0 clean).
void modhtst_run(RunContext* run, const double* vPacked, int32_t np, bool print,
                 const std::function<int(void)>& exec);
