// The printed summaries as the rest of the module reaches them: the
// operations that the function vector places in its slots.
#pragma once
#include <cstdint>

struct RunContext;

void modsumry_rpt(RunContext* run);
// Placed in the vector for the host and other modules; touches nothing of
// its arguments.
void modsumry_treerpt(void* a, int64_t b, int64_t c, int64_t d);
