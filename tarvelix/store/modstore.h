// Model storage as the estimation and the function vector reach it: the
// storage kind that the CMPMODEL system option selects, the store of a
// fitted model and the operations of the vector's slots.
#pragma once
#include <cstdint>

struct RunContext;

// 1 when CMPMODEL is exactly CATALOG, 2 when exactly XML (letter case
// significant), 3 otherwise (BOTH, the default).
int32_t modstoreio_storagekind();

// The length in bytes of a NUL-terminated text; 0 for a null pointer.
int32_t modstore_strlen(const char* text);

// Stores the fitted model of the current FIT under its OUTCAT= names.
// 0 stored; nonzero otherwise (stored models are not available in this
// build: the call reports that and stops the step).
int32_t modstore_savestate(RunContext* run);

// The operations of the vector's slots: load and save a stored model, read
// a model's description. Not built yet: each reports that stored models are
// not available; the two that return a status return nonzero.
int32_t modstore_load(void* a, void* b, void* c, RunContext* run, void* e);
void modstore_save(RunContext* run);
int32_t modstore_readdesc(void* a, void* name, void* list);
