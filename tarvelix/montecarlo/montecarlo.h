// The Monte Carlo operations that the function vector places in its slots,
// for the host and other modules. Until they are built each reports that it
// is not available and touches nothing of its argument.
#pragma once
#include <cstdint>

int32_t modmc_mergesets(void* a);
int32_t modmc_setbufr(void* a);
int32_t modmc_readmatrix(void* a);
int32_t modmc_munge(void* a);
int32_t modmc_indexsort(void* a);
