// The number of records a missing-value store holds; the module only walks
// them.
#pragma once
#include <cstdint>

#include "tarvelix/structure/missdiag.h"

int32_t missstore_count(const MissStore* s);
