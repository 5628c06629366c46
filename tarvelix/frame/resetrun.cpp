// RESET with PURGE or MODEL=: the run state that the next run group
// rebuilds from the program.
#include "host/program.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"

void modpass_resetrun(RunContext* run) {
  ProcState* ps = run->ps;
  if (!ps) return;
  if (ps->resetFlag) {
    // The model lists go; the host classifies the program again before
    // the next task.
    for (SymbolList& l : ps->modelLists) {
      qzSymListFree(&l);
      l = SymbolList{};
    }
    if (DataSetState* ds = run->ds) {
      qzSymListFree(&ds->idTypeList);
      ds->idTypeList = SymbolList{};
      ds->range = RangeWindow{};
      ds->passCount[0] = ds->passCount[1] = 0;
    }
    ps->stop = 0;
  }
  ps->resetFlag = 0;
}
