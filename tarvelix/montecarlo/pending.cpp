// Operations of this subsystem that are not built yet. Each reports that
// it is not available and produces nothing; the subsystem replaces this
// file as it is built.
#include <cstdint>

#include "tarvelix/frame/vecops.h"
#include "tarvelix/montecarlo/montecarlo.h"

int32_t modmc_mergesets(void*) {
  modpending_report(nullptr, "Monte Carlo error data");
  return 1;
}

int32_t modmc_setbufr(void*) {
  modpending_report(nullptr, "Monte Carlo error data");
  return 1;
}

int32_t modmc_readmatrix(void*) {
  modpending_report(nullptr, "Monte Carlo error data");
  return 1;
}

int32_t modmc_munge(void*) {
  modpending_report(nullptr, "Monte Carlo error data");
  return 1;
}

int32_t modmc_indexsort(void*) {
  modpending_report(nullptr, "Monte Carlo error data");
  return 1;
}
