// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces them
// as they are built.
#include <cstdint>

#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/solve/outrows.h"
#include "tarvelix/solve/solve.h"
#include "tarvelix/solve/stats.h"

void modstats_statdefs(RunContext* run) { modpending_report(run, "The statistics of SOLVE"); }
// Called at every BY group and observation: until the statistics exist
// there is nothing to clear or add, and the report below says so.
void modstats_groupstart(RunContext*) {}
void modstats_obsstats(RunContext*) {}
void modstats_statrpt(RunContext* run) { modpending_report(run, "The statistics of SOLVE"); }
// A note: the summary is missing from the output, the solution is not.
void modstats_simsumrpt(RunContext* run) { modpending_note(run, "The simulation summary of SOLVE"); }

