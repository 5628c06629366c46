// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/solve/solve.h"

void modsim_run(RunContext* run) {
  if (run && run->ps) {
    modtask_installoutputs(run, run->ps->currentTask);
    modtask_installinputs(run, run->ps->currentTask);
  }
  modpending_report(run, "SOLVE");
}

void modsolvset_build(RunContext* run) {
  modpending_report(run, "SOLVE");
}

void modsolvset_symscan(RunContext* run, void*) {
  modpending_report(run, "SOLVE");
}
