// The operations that the function vector places in its 44 slots, as the
// module defines them. Each subsystem defines its own; an operation whose
// subsystem is not built yet reports that through modpending_report and
// produces nothing.
#pragma once
#include <cstdint>

struct RunContext;
struct CompilerInstance;
struct HostPool;

// frame
void modaction_callback(void* parser, void* parserArg, void* action, void* program);
int32_t modaction_isrunstmt(void* parser, void* parserArg, int32_t count);
void modtask_build(RunContext* run, int32_t force);
void modrun_end(RunContext* run);
void modlist_classify(RunContext* run);
void modrun_memusage(RunContext* run);
int32_t modembed_create(CompilerInstance* ci);
int32_t modembed_reset(CompilerInstance* ci);
void modembed_close(CompilerInstance* ci);
int32_t modembed_run(int32_t listId, void* listSpace, CompilerInstance* ci, void* diag, int32_t flags);
int32_t modembed_init(RunContext* run, CompilerInstance* ci);
int32_t modembed_fitstats(CompilerInstance* ci, void* listSpace, void* list);

// structure
void modblk_run(RunContext* run);
// results
void modparmin_readparmsdata(RunContext* run);
void modsumry_rpt(RunContext* run);
void modout_solvecrpt(RunContext* run);
void modout_obsnotes(RunContext* run);
void modsumry_treerpt(void* a, int64_t b, int64_t c, int64_t d);
// estimate
void modfit_run(RunContext* run);
void modfit_finish(RunContext* run);
void initpass(RunContext* run);
void stopnote(RunContext* run, int32_t code);
void modpass_obsreset(RunContext* run);
void modpass_resetrun(RunContext* run);
// solve
void modsim_run(RunContext* run);
void modsolvobs_solve(RunContext* run, int32_t flag);
void modsolvset_build(RunContext* run);
void modsolvset_symscan(RunContext* run, void* list);
// store
int32_t modstore_load(void* a, void* b, void* c, RunContext* run, void* e);
void modstore_save(RunContext* run);
int32_t modstore_readdesc(void* a, void* name, void* list);
// montecarlo (and modsumry_treerpt, modstore_readdesc): placed in the
// vector for the host and other modules; until their subsystems are built
// they report that and touch nothing of their arguments.
int32_t modmc_mergesets(void* a);
int32_t modmc_setbufr(void* a);
int32_t modmc_readmatrix(void* a);
int32_t modmc_dsopen(void* a);
int32_t modmc_munge(void* a);
int32_t modmc_indexsort(void* a);
int32_t moderrd_distop(void* a);
int32_t modcop_transform(void* a);

// Reports that an operation is not available in this build: an ERROR line
// naming it, and the stop flag when the run has its state.
void modpending_report(RunContext* run, const char* what);
// The same for what is named in the plural ("stored models are ...").
void modpending_reportplural(RunContext* run, const char* what);
// The same for a printout that nothing later depends on: a NOTE, and the
// step goes on.
void modpending_note(RunContext* run, const char* what);
