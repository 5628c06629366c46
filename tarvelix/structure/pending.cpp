// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "tarvelix/frame/vecops.h"
#include "tarvelix/structure/depa.h"

void modblk_run(RunContext* run) {
  modpending_report(run, "the BLOCK analysis");
}

// Sets the stop flag: callers read it right after the call and never use
// the order.
void moddepa_blockorder(RunContext* run, SymbolList*, SymbolList*, SymbolList*, int32_t*) {
  modpending_report(run, "the dependency analysis");
}
