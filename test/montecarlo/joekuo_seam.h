// The FNV-1a hash of the 20 * kSobolMaxDim integers of the unpacked
// direction-number table (each as 4 little-endian bytes), read record by
// record; 0 when the table fails its checks and gives no records.
#pragma once
#include <cstdint>

uint64_t sobol_joekuo_hash();
