// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "tarvelix/frame/vecops.h"

int32_t modembed_create(CompilerInstance*) {
  modpending_report(nullptr, "the embedded fitting interface");
  return 1;
}

int32_t modembed_reset(CompilerInstance*) {
  modpending_report(nullptr, "the embedded fitting interface");
  return 1;
}

void modembed_close(CompilerInstance*) {
  modpending_report(nullptr, "the embedded fitting interface");
}

int32_t modembed_run(int32_t, void*, CompilerInstance*, void*, int32_t) {
  modpending_report(nullptr, "the embedded fitting interface");
  return 1;
}

int32_t modembed_init(RunContext* run, CompilerInstance*) {
  modpending_report(run, "the embedded fitting interface");
  return 1;
}

int32_t modembed_fitstats(CompilerInstance*, void*, void*) {
  modpending_report(nullptr, "the embedded fit statistics");
  return 1;
}
