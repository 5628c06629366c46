// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "tarvelix/estimate/passes.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"

// The estimation methods are not built yet. The group's data still go
// through a cross-products pass and a statistics pass, so that what the
// data and the program do to a pass (positioning, deletions, STOP, ABORT,
// notes) happens as it will under the methods; nothing is estimated and
// nothing is published.
void zeltrun(RunContext* run) {
  PassState& p = run->ds->pass;
  modpass_run(run, 'c', obsaccum);
  if (!run->ps->stop && !p.methodFailed) modpass_run(run, 's', obsaccum);
  p.methodFailed = 1;
  if (!run->ps->stop) modpending_report(run, "FIT");
}

void modpass_obsreset(RunContext* run) {
  modpending_report(run, "observation passes");
}
