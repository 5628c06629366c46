// Shared inside the interval library: opening a custom interval's data set
// and the first and last boundary of its periods.
#pragma once
#include "host/tables.h"
#include "tarvelix/intervals/intervals.h"

int32_t cint_openmember(const IntervalDsEntry& e, HostTable** table);
// First and last usable boundary of the loaded periods: 0, or -1.
int32_t cint_ends(IntervalWork* work, double* first, double* last);
