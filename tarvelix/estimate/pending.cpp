// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include "tarvelix/estimate/estimate.h"
#include "tarvelix/frame/vecops.h"

void modpass_obsreset(RunContext* run) {
  modpending_report(run, "observation passes");
}
