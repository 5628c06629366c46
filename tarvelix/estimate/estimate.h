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
// The start and the end (with its status) of an observation pass.
void initpass(RunContext* run);
void stopnote(RunContext* run, int32_t status);
// Slot 36: before an observation of a SOLVE, the solve variables take their
// data values (missing where DATA= has none) from the current pass.
void modpass_obsreset(RunContext* run);
// The starting values of PARMSDATA=.
void modparmin_readparmsdata(RunContext* run);

// A receiver of the results of every FIT's last method, as the result
// tables print them (the embedded fitting interface installs one around its
// own fits); null: none. The receiver must not keep the record.
struct StoredFit;
using FitResultsReceiver = void (*)(RunContext* run, const StoredFit& fit);
void modfitSetResultsReceiver(FitResultsReceiver receiver);
