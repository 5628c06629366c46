// SOLVE's source of random values for Monte Carlo replicates (QUASI=,
// PSEUDO=): one row per kind with its word and what it draws. The option
// decoder, the SOLVE set-up and summary, the replicate loop, the threads'
// check and the observation loop's draws ask the row or the kind, never a
// bare letter.
#pragma once
#include <cstdint>

// The kinds, numbered as the grammar's QUASI= and PSEUDO= values give them
// (QUASI=NONE and PSEUDO=DEFAULT give 0, which leaves the kind as it was).
enum class RandomSource : uint8_t {
  Seed = 0,     // Box-Muller on the 32-bit seed word (none chosen)
  Faure = 1,    // QUASI=FAURE
  Sobol = 2,    // QUASI=SOBOL
  Twister = 3,  // PSEUDO=TWISTER
};

struct RandomSourceDef {
  RandomSource kind;
  const char* word;         // the option's word, as messages name the kind
  const char* summaryName;  // "Random source" of the summary; null: the seed is shown there
  // Each replicate takes its normal values as the normal quantiles of the
  // coordinates of one quasi-random point.
  bool quasi;
  // The normal values are variates of one stream (RngStream).
  bool stream;
  // Why the replicates' chunks stay on one thread; null: they may use threads.
  const char* oneThread;
};

// The row of a kind.
const RandomSourceDef& randomsource_def(RandomSource kind);
// The kind of a grammar value of QUASI= or PSEUDO=; Seed for 0 and for any
// value no row has.
RandomSource randomsource_of(int32_t code);
