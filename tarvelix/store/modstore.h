// Model storage as the estimation and the function vector reach it: the
// storage kind that the CMPMODEL system option selects, the store of a
// fitted model and the operations of the vector's slots.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct RunContext;
struct HostTable;
struct HostListSpace;
struct StoreTarget;
struct StoredFit;
struct CompanionRow;
struct LoadedDoc;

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

// ---------------------------------------------------------------- the store of a fit
// Stores the model in the catalog form under target (library, catalog,
// entry): the MODPARMS or MODSPEC entry, then the MODEL entry. A failure is
// an ERROR naming the entry; the earlier entries stay as they were. Closes
// what it opened on every path. 0 stored.
// `observations`, when given, is an output table written and ended (the
// data set of the model's observations; 2 when the step had logged an ERROR
// and nothing was stored): it is put in place together with
// the entries, or dropped with them; the call always disposes of it.
int32_t modstore_savecatalog(RunContext* run, const StoreTarget& target, const std::string& label,
                             const StoredFit* fit, HostTable* observations = nullptr);

// The ID and interval notes of a fitted model's store (both forms): a
// model stored with an empty ID list is said by (235, 323) (a FIT that
// stores its model takes the data's DATE variable as its ID when the run
// group is built, with (235, 317): modtask_build); a FIT without INTERVAL=
// is said by (235, 757).
void modstore_idrule(RunContext* run, const char* model);

// The data set of a catalog-form model's observations is named
// <model>_<catalog> (cut to 32 characters) when that name is free or its
// own; two models can share that name (A of the catalog S_B, A_S of B), so
// the data set records its model in its extended attributes
// ({"storedModel":"LIB.CATALOG.MODEL"}) and the model's entry records the
// data set ("obsdata"). modstore_obsattrs gives the attributes of the
// model's data set; modstore_obsowner the model (LIB.CATALOG.MODEL) the
// attributes name, or "" for a data set stored before they were written.
std::string modstore_obsattrs(const StoreTarget& target);
std::string modstore_obsowner(const std::string& attrs);
// The load's check of the data set an entry records: "" when it is the
// model's own, missing, or stored without the label; else why not, naming
// the data set and the model it belongs to.
std::string modstore_obscheck(const StoreTarget& target, const std::string& dataSet);

// Stores a model of a named output (OUTCAT=, OUTSPEC=) in the XML form
// (xml/writerecords.h), and in the catalog form instead when the XML form
// cannot be written there (the data set exists as another type, or a write fails):
// a WARNING says why, then the catalog form's note or ERROR follows. The
// name is checked first. 0 stored in either form.
int32_t modstore_storefallback(RunContext* run, const char* storeName, const char* modelName, const std::string& label,
                               const std::string& group, const StoredFit* fit);

// The store of a fitted model whose equations (residualNames) a loaded
// series holds, with as many observations as *rows: the ID and RESID rows
// of *rows are replaced by the loaded series, observation by observation
// (the fit's ACTUAL and PRED rows stay). True when moved (*from names the
// series); false leaves *rows as it was (nonzero *failed after an ERROR).
bool modstore_residmove(RunContext* run, const std::vector<std::string>& residualNames,
                        std::vector<CompanionRow>* rows, std::string* from, int* failed);

// ---------------------------------------------------------------- the embedded interface's rebuild
// The rebuild of a model from its list tree (modbm, catalog/read.h) in the
// embedded fitting interface's setting: the list is a request list that
// the embedding caller built, read with the checks of a fitted model, except that "Estimates" and its "parmest" may be absent
// (the parameters then enter without start values). Besides the LoadedDoc
// it reads what only the embedded run applies: the BOUNDS relations, the
// OUT= content flags of "data_options" and the data sets that list names
// (which the run does not take: the submission says where it reads and
// writes). Stored restrictions and error models cannot be carried out from
// a request list and refuse it. "" when read, else why not.
struct EmbeddedRebuild {
  struct Bounds {
    std::vector<std::string> lower, upper, strictLower, strictUpper, operands;  // names or numbers
  };
  std::vector<Bounds> bounds;                 // in the order of the list
  std::vector<std::string> dataSets;          // "data=NAME", ... as given
  // OUT= content flags: -1 absent, 0 off, 1 on.
  int8_t outActual = -1, outPred = -1, outResid = -1, outCov = -1, outLags = -1;
};
std::string modbm(HostListSpace* space, uint32_t listId, LoadedDoc* doc, EmbeddedRebuild* embedded);
