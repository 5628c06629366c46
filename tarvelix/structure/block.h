// Block analysis of the endogenous variables (the BLOCK and GRAPH options):
// modblk_run is the module vector's entry. modblk_poolsize is the size, in
// 64 bits, that a pool holding the dense n x n byte matrix of the uses and
// a hash of `buckets` buckets would take; the analysis keeps the uses as
// lists and its closure as bit sets, and needs far less.
#pragma once
#include <cstdint>

struct RunContext;

void modblk_run(RunContext* run);
uint64_t modblk_poolsize(int64_t n, int64_t buckets);
