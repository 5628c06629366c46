// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/store/modstore.h"

int32_t modstore_load(void*, void*, void*, RunContext* run, void*) {
  modpending_reportplural(run, "stored models");
  return 1;
}

// The host calls the store at the end of every step. What the step asked
// for is reported as not available, each request once, so that none is
// dropped in silence: a named store (OUTMODEL=, OUTSPEC=), the model
// removals of DELETEMODEL, CONVERT and COPYMODEL. A step that asked for
// none of them stores nothing and says nothing (the default store of the
// model program belongs to the catalog form of storage).
void modstore_save(RunContext* run) {
  ProcState* ps = run ? run->ps : nullptr;
  if (!ps) return;
  if (ps->outModelName || ps->outSpecName[0]) modpending_reportplural(run, "stored models");
  if (ps->deleteList) {
    modpending_report(run, "DELETEMODEL");
    ps->deleteList = nullptr;
  }
  if (ps->convertModel) {
    modpending_report(run, "CONVERT");
    ps->convertModel = nullptr;
  }
  if (ps->copyModel) {
    modpending_report(run, "COPYMODEL");
    ps->copyModel = nullptr;
  }
}

int32_t modstore_readdesc(void*, void*, void*) {
  modpending_reportplural(nullptr, "stored models");
  return 1;
}

int32_t modstore_savestate(RunContext* run) {
  modpending_reportplural(run, "stored models");
  return 1;
}
