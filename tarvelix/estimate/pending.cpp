// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "tarvelix/estimate/zeltset.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"

// The setup runs and shows how the model was understood; the estimation
// itself is not built yet.
void modfit_run(RunContext* run) {
  // Without a compiled model there is nothing to set up.
  if (run->fit && run->program && run->opts) zeltset_build(run);
  if (run->ps->stop) return;
  modpending_report(run, "FIT");
}

// Until the FIT executor exists no fit leaves estimates or work lists
// behind, so the finisher has nothing to copy or release.
void modfit_finish(RunContext*) {}

void initpass(RunContext* run) {
  modpending_report(run, "observation passes");
}

void stopnote(RunContext* run, int32_t) {
  modpending_report(run, "observation passes");
}

void modpass_obsreset(RunContext* run) {
  modpending_report(run, "observation passes");
}
