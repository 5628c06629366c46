// The observation summary: the factoid that identifies one observation of
// a pass (its number and iteration counters, the RANGE value, the ID
// variables and the weight).
#pragma once
#include <cstdint>
#include <string>

struct RunContext;
struct SymbolRecord;

// Width of an integer fact: its digits (1 to 5), 7 from 100000 on, 2 for a
// negative value.
int32_t obssum_width(int32_t v);

// One FIT observation. mode 0 shows the observation number alone, 1 also
// the iteration, 2 also the sub-iteration.
struct ObsSumFit {
  int32_t mode = 0;
  int32_t iteration = 0, subIteration = 0, obs = 0;
  double weight = 1;
};
void obssum_fitrpt(RunContext* run, const ObsSumFit& o);

// One SOLVE observation. mode 0 shows the observation alone, 1 also its
// convergence with the iterations, 2 the iteration in place of the count.
struct ObsSumSolve {
  int32_t mode = 0;
  int32_t obs = 0, iteration = 0;
  int32_t replicate = -1;      // shown when 0 or more (replications requested)
  int32_t step = 0;            // step within the horizon, shown from 1 on
  int32_t missing = 0;         // equations whose value is missing, shown when nonzero
  double criterion = 0;        // convergence measure
  std::string worstName;       // the variable with the largest error, empty when none
  double worstValue = 0;
};
void obssum_solverpt(RunContext* run, const ObsSumSolve& o);
