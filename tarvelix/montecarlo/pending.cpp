// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "tarvelix/frame/vecops.h"

int32_t modmc_mergesets(RunContext* run) {
  modpending_report(run, "Monte Carlo error data");
  return 1;
}

int32_t modmc_setbufr(RunContext* run) {
  modpending_report(run, "Monte Carlo error data");
  return 1;
}

int32_t modmc_readmatrix(RunContext* run) {
  modpending_report(run, "Monte Carlo error data");
  return 1;
}

int32_t modmc_dsopen(RunContext* run) {
  modpending_report(run, "Monte Carlo error data");
  return 1;
}

int32_t modmc_munge(RunContext* run) {
  modpending_report(run, "Monte Carlo error data");
  return 1;
}

int32_t modmc_indexsort(RunContext* run) {
  modpending_report(run, "Monte Carlo error data");
  return 1;
}

int32_t moderrd_distop(RunContext* run) {
  modpending_report(run, "Monte Carlo error data");
  return 1;
}

int32_t modcop_transform(RunContext* run) {
  modpending_report(run, "Monte Carlo error data");
  return 1;
}
