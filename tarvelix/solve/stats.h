// The statistics and summaries of a SOLVE task: the templates of the
// statistics tables (once per task, with STATS or THEIL), the sums of a BY
// group (cleared at its start, one observation added by the pass callback)
// and the reports at the end of each BY group.
#pragma once

struct RunContext;

void modstats_statdefs(RunContext* run);
void modstats_groupstart(RunContext* run);
void modstats_obsstats(RunContext* run);
void modstats_statrpt(RunContext* run);
void modstats_simsumrpt(RunContext* run);
