// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "host/msg.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/structure/depa.h"

void modblk_run(RunContext* run) {
  modpending_report(run, "the BLOCK analysis");
}

// The static sparse solver is its only caller: say what the user asked for
// that cannot be done, then set the stop flag. The order is left alone;
// callers test the flag right after the call.
void moddepa_blockorder(RunContext* run, SymbolList*, SymbolList*, SymbolList*, int32_t*) {
  qzLogPrintf(MsgSeverity::Error,
              "The static sparse solver cannot order its equations: the dependency analysis is not available yet "
              "in this build of tarvelix.");
  if (run && run->ps) run->ps->stop = 1;
}
