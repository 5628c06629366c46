// Model storage as the estimation reaches it: the storage kind that the
// CMPMODEL system option selects and the store of a fitted model.
#pragma once
#include <cstdint>

struct RunContext;

// 1 when CMPMODEL is CATALOG, 2 when XML, 3 otherwise (BOTH, the default).
int32_t modstoreio_storagekind();

// Stores the fitted model of the current FIT under its OUTCAT= names.
// 0 stored; nonzero otherwise (stored models are not available in this
// build: the call reports that and stops the step).
int32_t modstore_savestate(RunContext* run);
