// The estimation engine as the rest of the module reaches it: the
// operations that the function vector places in its slots. Everything else
// of estimate/ is private to it.
#pragma once
#include <cstdint>

struct RunContext;
struct FitState;

// A FIT task: every BY group of DATA=, every method of its sequence.
void modfit_run(RunContext* run);
// Publishes the estimates of the last FIT task.
void modfit_finish(RunContext* run);
// Releases what the last FIT setup built (its pool and its host symbol
// lists), at the end of the run.
void zeltset_release(RunContext* run);
// Gives back the derivative blocks of the step's TEST and ESTIMATE
// statements (host storage): before their lists are dropped at the end of
// a task, and by zeltset_release.
void zeltset_hyprelease(RunContext* run);
// The start of an observation pass with the FIT's context (its end,
// stopnote, is the observation loop's: obsloop/obsloop.h).
void initpass(RunContext* run);

// A receiver of the results of every FIT's last method, as the result
// tables print them (the embedded fitting interface installs one around its
// own fits); null: none. The receiver must not keep the record.
struct StoredFit;
using FitResultsReceiver = void (*)(RunContext* run, const StoredFit& fit);
void modfitSetResultsReceiver(FitResultsReceiver receiver);
