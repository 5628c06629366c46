// The Monte Carlo operations that the function vector places in its slots,
// for the host and other modules. Until they are built each reports that it
// is not available and touches nothing of its argument.
#pragma once
#include <cstdint>

int32_t modcop_transform(void* a);
