/*
 * Frees one error record with plain delete, so a null pointer does nothing.
 */
#include "test/montecarlo/hosted/mungefree_seam.h"

#include "tarvelix/montecarlo/errdata.h"

void modmc_mungefree(McErrorData* d) { delete d; }
