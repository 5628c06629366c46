// Block analysis of the endogenous variables (the BLOCK and GRAPH options):
// modblk_run is the module vector's entry. modblk_poolsize is the size of
// the analysis's pool for n variables and a hash of `buckets` buckets,
// computed in 64 bits.
#pragma once
#include <cstdint>

struct RunContext;

void modblk_run(RunContext* run);
uint64_t modblk_poolsize(int64_t n, int64_t buckets);
