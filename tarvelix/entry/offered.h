// Entry services offered to callers outside the module that nothing here
// calls. Declared apart from modentry.h, which most of the entry includes.
#pragma once
#include <cstdint>

struct RunContext;

// Runs word 13 of the operation object that the current SolveOptions may
// carry, with the host's messages captured (prefixed); 0 without one.
int32_t modrun_runcaptured(RunContext* run);
