// The observation summary: the factoid that identifies one observation of
// a pass (its number and iteration counters, the RANGE value, the ID
// variables and the weight).
#pragma once
#include <cstdint>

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
