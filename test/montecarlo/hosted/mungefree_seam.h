// The release of the error data that slot 28 hands back, as another module
// would write it: the answer is the caller's to delete.
#pragma once

struct McErrorData;

void modmc_mungefree(McErrorData* d);
