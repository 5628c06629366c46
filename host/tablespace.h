// The room a table's writes have: an attribute that a module asks before
// work whose output it can size, so that a request that cannot fit is
// refused before it starts rather than found out when the disk is full.
#pragma once
#include <cstdint>

#include "host/tables.h"

inline constexpr int kAttrFreeBytes = 212;  // [int64] bytes free where the member (and its spilled rows) is written
