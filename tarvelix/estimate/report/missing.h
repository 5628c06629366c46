// The FIT side of the missing-value diagnostics (REPORTMISSINGS): the
// per-observation hook of the observation pass and the report at the end
// of every estimation method.
//
// modmiss_collect: called by the pass for every observation of a pass of
// mode 's' while the report is asked for; in a FIT (mode 'f') it adds the
// findings of the observation to the FIT's store, otherwise to the
// SOLVE's. modmiss_reportfit: called when an estimation method ends, on
// every path; reruns an observation pass through modmiss_fitpass (set by
// whoever owns the pass; without one the store stays empty), prints the
// three tables and drops the store.
#pragma once

struct RunContext;

extern int (*modmiss_fitpass)(RunContext* run);
void modmiss_collect(RunContext* run);
void modmiss_reportfit(RunContext* run);
