// Run creation (slot 13): the frame's part, then the run records of the
// subsystems, which only the entry knows in full.
#include "tarvelix/entry/modentry.h"

#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/solvestate.h"

void modentry_runcreate(RunContext* run) {
  modrun_create(run);
  run->fit = static_cast<FitState*>(modmem_alloc(sizeof(FitState), run));
  run->solve = static_cast<SolveState*>(modmem_alloc(sizeof(SolveState), run));
  run->solveBytes = (int32_t)sizeof(SolveState);
}
