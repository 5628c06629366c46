// Model storage as the estimation and the function vector reach it: the
// storage kind that the CMPMODEL system option selects, the store of a
// fitted model and the operations of the vector's slots.
#pragma once
#include <cstdint>
#include <string>

struct RunContext;

// Where stored models go and are looked for, as the CMPMODEL system option
// selects it: CATALOG when it is exactly CATALOG, XML when exactly XML
// (letter case significant), both forms otherwise (BOTH, the default).
enum StorageKind : int32_t {
  kStoreCatalog = 1,  // the catalog form only
  kStoreXml = 2,      // the model description data set only
  kStoreBoth = 3,     // the data set first, then the catalog
};
StorageKind modstoreio_storagekind();

// The length in bytes of a NUL-terminated text; 0 for a null pointer.
int32_t modstore_strlen(const char* text);

// Slot 21, the model load (host/modvec.h SlotLoadModel): names is an
// array of *count HostModelName pointers (null: the MODEL= name the task
// build kept); every model is read and checked before the run changes, so
// a failed load leaves the run as it was, stops the step and returns
// nonzero with *count 0. On success *count is the number loaded.
int32_t modstore_load(void* names, void* count, void* interval, RunContext* run, void* simulation);
// The fit options of a stored model (or of a request list of the embedded
// interface) become the step's defaults, under what the procedure statement
// and each FIT statement give; the current options take them too, keeping
// their own equation and instrument lists.
struct LoadedFitOptions;
void modstore_applyfitoptions(RunContext* run, const LoadedFitOptions& f);
// A stored interval name becomes the step's default interval and the
// current one.
void modstore_applyinterval(RunContext* run, const std::string& interval);
// Slot 14, the store at the end of a step.
void modstore_save(RunContext* run);

// Slot 39 (host/modvec.h SlotReadDesc): prints the summary of the stored
// model `name` (library.member.model, as for MODEL=) under the output
// manager `output` without loading it: the counts and names of its
// endogenous and exogenous variables, parameters, ID variables and
// equations (modsumry_treerpt, stored form). The model is read and checked
// as the load checks it. 0 printed; -1 the model cannot be read (an ERROR
// says why); 1 another failure (an ERROR).
struct HostModelName;
int32_t modstore_readdesc(const HostModelName* name, void* output);
