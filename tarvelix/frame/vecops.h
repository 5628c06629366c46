// Frame's own operations of the function vector's slots. Every other
// subsystem declares the operations of its slots in its own face header
// (estimate/estimate.h, structure/block.h, results/results.h, solve/solve.h,
// store/modstore.h, montecarlo/errdist.h, copula.h, errdata.h, and entry's
// own embedded interface in entry/modembed.h); the vector (entry/)
// includes them all.
#pragma once
#include <cstdint>

struct RunContext;
struct CompilerInstance;
struct HostPool;

// The slots' operations that frame defines.
void modaction_callback(void* parser, void* parserArg, void* action, void* program);
int32_t modaction_isrunstmt(void* parser, void* parserArg, int32_t count);
void modtask_build(RunContext* run, int32_t force);
void modrun_end(RunContext* run);
void modlist_classify(RunContext* run);
void modrun_memusage(RunContext* run);
// RESET with PURGE or MODEL= (the action callback calls it): clears the run
// state that the next run group rebuilds from the program.
void modpass_resetrun(RunContext* run);
