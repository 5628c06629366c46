// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "host/tables.h"
#include "tarvelix/estimate/zeltest.h"
#include "tarvelix/estimate/zeltset.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"

// The setup, then the method sequence for every BY group of DATA=.
void modfit_run(RunContext* run) {
  // Without a compiled model there is nothing to set up.
  if (run->fit && run->program && run->opts) zeltset_build(run);
  if (run->ps->stop) return;
  auto* t = static_cast<HostTable*>(run->ds ? run->ds->inputTable : nullptr);
  if (!t) {
    modpending_report(run, "FIT without DATA=");
    return;
  }
  qzTablePositionSet(t, 'F');
  while (!run->ps->stop && qzTableGroupNext(t)) zeltrun(run);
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
