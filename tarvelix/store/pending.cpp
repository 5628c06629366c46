// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "tarvelix/frame/vecops.h"
#include "tarvelix/store/modstore.h"

int32_t modstore_load(void*, void*, void*, RunContext* run, void*) {
  modpending_reportplural(run, "stored models");
  return 1;
}

void modstore_save(RunContext* run) {
  modpending_reportplural(run, "stored models");
}

int32_t modstore_readdesc(void*, void*, void*) {
  modpending_reportplural(nullptr, "stored models");
  return 1;
}

int32_t modstore_savestate(RunContext* run) {
  modpending_reportplural(run, "stored models");
  return 1;
}
