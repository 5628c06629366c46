// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "host/msg.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"

void modblk_run(RunContext* run) {
  modpending_report(run, "the BLOCK analysis");
}

