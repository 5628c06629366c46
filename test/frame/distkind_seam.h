// A walk over the table of error distributions, for the tests that check
// every row: the module itself only looks rows up by code
// (distkind_find), so the walk lives here.
#pragma once
#include <cstdint>

#include "tarvelix/frame/distkind.h"

// The number of rows: the codes run from 0 without a hole.
inline int32_t distkind_count() {
  int32_t n = 0;
  while (distkind_find(n)) ++n;
  return n;
}
inline const DistKindDef& distkind_row(int32_t i) { return *distkind_find(i); }
