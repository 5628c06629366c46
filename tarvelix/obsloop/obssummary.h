// The observation summary: the factoid that identifies one observation of
// a pass (its number and iteration counters, the RANGE value, the ID
// variables and the weight).
#pragma once
#include <cstdint>

struct RunContext;
struct SymbolRecord;
struct HostString;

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

// The factoid's pieces, shared by the FIT and SOLVE summaries. open
// creates and publishes "ObsSummary": null when nothing is printed
// (NOPRINT, no output manager) or, with the host's message given and the
// stop flag set, when the output service refuses it. The facts return false
// after a refusal (message given, stop flag set); width 0 takes
// obssum_width. idfacts adds the RANGE value and the first four ID
// variables. close ends the factoid.
void* obssum_open(RunContext* run);
bool obssum_intfact(RunContext* run, void* f, int32_t column, HostString* label, int32_t v, int32_t width = 0);
bool obssum_numfact(RunContext* run, void* f, int32_t column, HostString* label, double v, const char* format);
bool obssum_idfacts(RunContext* run, void* f);
void obssum_close(void* f);
