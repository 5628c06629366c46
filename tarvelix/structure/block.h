// Block analysis of the endogenous variables (the BLOCK and GRAPH options):
// modblk_run is the module vector's entry. The analysis keeps the uses as
// lists and its closure as bit sets.
#pragma once
#include <cstdint>

struct RunContext;

void modblk_run(RunContext* run);
