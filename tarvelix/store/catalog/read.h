// Reading the catalog form of a stored model back (see write.h for what
// it holds): its "Model State" list tree becomes a LoadedDoc
// (xml/readrecords.h), the same record the XML form's reader fills, so
// that the load applies either form the same way.
//
// A stored catalog is outside input. The reader refuses the whole model,
// with the item at fault, on: an item of the wrong kind, a name that is not
// a host name, a count or a matrix that does not fit the parameters or the
// equations, a number outside its range, a text longer than its field, and
// a program entry that the program reader refuses. Nothing stored is ever
// handed to the program parser but the model program itself.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/catalogs.h"
#include "host/lists.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/xml/readrecords.h"
#include "tarvelix/store/modstore.h"

struct RunContext;

// An open catalog and, when asked for, one of its entries; closes both when
// it goes out of scope (the entry first), so that no path leaves either
// open.
struct OpenEntry {
  std::string library, catalog, entry, type;  // upper case, without padding
  HostCatalog* cat = nullptr;
  HostEntry* handle = nullptr;
  OpenEntry() = default;
  OpenEntry(const OpenEntry&) = delete;
  OpenEntry& operator=(const OpenEntry&) = delete;
  ~OpenEntry() { close(); }
  // The entry, then the catalog; the catalog's close status (0 when none
  // was open).
  int32_t close();
};

// Opens the catalog named by name, "catalog" (library WORK),
// "library.catalog", "library.catalog.entry" or
// "library.catalog.entry.type" (the type replacing the caller's), and with
// an entry part its entry of that type. Every part must be a host name (a
// library and a type at most 8 characters, the others at most 32); a name
// is never cut. mode: kCatalogRead opens the entry for reading; kCatalogUpdate
// opens the catalog for update (created when missing) and the entry for
// writing anew. 0 opened; kStatusMemberMissing when the catalog or the entry
// does not exist; another host status when an open fails; 1 when the name
// is refused (*why says why in each case).
int32_t modstore_openentry(std::string_view name, const char* type, uint32_t mode, OpenEntry* out, std::string* why);

// The compiled program's records kept in a MODEL entry (the "Model Program"
// tree) as the records of the XML form: each record's elements become its
// XML fragment, item for item. 0, or why the tree is refused.
std::string modstore_programrecords(HostListSpace* space, uint32_t rootId, std::vector<DescRecord>* out);

// The model rebuild from the stored list: the model's list of a "Model
// State" tree (listId, the sub-list named after the model) into *doc, over
// what the program records put there (kind, label, declarations, source).
// fitted: the tree came from a MODPARMS entry. "" when read, else why not.
std::string modbm(HostListSpace* space, uint32_t listId, bool fitted, LoadedDoc* doc);

// The stored error models of a fitted model's "Estimates" list: "cdf"
// holds "errormodel0", "errormodel1", ..., read in that order until the
// next number is missing; each is checked as the XML form's are
// (modstore_checkerrormodel). "" with *out, or why they are refused.
std::string modbm_errormodels(HostListSpace* space, const HostList* estimates, std::vector<LoadedErrorModel>* out);

// The stored MOMENT statements of a fitted model's "Estimates" list:
// "moment" holds the texts "moment0", "moment1", ..., read in that order
// until the next number is missing; each must read as a MOMENT statement
// (modgen_momentparse). "" with *out, or why they are refused.
std::string modbm_moments(HostListSpace* space, const HostList* estimates, std::vector<std::string>* out);

// The rebuild from a request list of the embedded interface:
// modbm(space, listId, doc, embedded) in modstore.h.

// Reads the model of target (library, catalog, model) from its MODPARMS
// entry, or its MODSPEC entry when it has none, and its MODEL entry. 0 read;
// 1 the catalog or the model is not there (nothing is refused); -1 the
// model is refused or cannot be read (*why). Closes and deletes what it
// opened and loaded on every path.
int32_t modstore_readcatalogdoc(const StoreTarget& target, LoadedDoc* doc, std::string* why);

// The same for a caller that needs more of the stored model than the load
// takes: program receives the program entry's records (may be null), and
// more (may be empty) is called with the model's list while the tree is
// still loaded; a nonempty answer refuses the model with that reason.
// type: "MODPARMS" or "MODSPEC" reads only that entry, null either as
// above; *fitted says whether the model came from a MODPARMS entry.
int32_t modstore_readcatalogfull(const StoreTarget& target, const char* type, LoadedDoc* doc, bool* fitted,
                                 std::vector<DescRecord>* program,
                                 const std::function<std::string(HostListSpace*, const HostList*)>& more,
                                 std::string* why);

// The reading of a model's trees already in the space: the program
// entry's "Model Program" tree (progId) and, unless stateId is 0 (a model
// program stored alone), the "Model State" tree whose list named after
// the model is rebuilt, with every check of the load; *recs receives the
// program's records and `more` (may be empty) is called as above. "" when
// read, else why the model is refused. The load reads the entries' trees
// with it, and a store checks the trees it is about to commit with it.
std::string modstore_readcatalogtrees(HostListSpace* space, uint32_t stateId, uint32_t progId, const std::string& model,
                                      bool fitted, LoadedDoc* doc, std::vector<DescRecord>* recs,
                                      const std::function<std::string(HostListSpace*, const HostList*)>& more = {});

// The RESTRICT, TEST, ESTIMATE and BOUNDS statements stored in a model's
// list m, read and checked as the load of a fitted model reads them: ""
// with *out, or why they are refused.
std::string modstore_catalogstatements(HostListSpace* space, const HostList* m, LoadedStatements* out);

// The stored model of target alone, without its program entry, for a
// caller that needs its lists and not its program (the stored-model
// summary): its MODPARMS entry, or its MODSPEC entry when it has none,
// read and checked as the load reads it. 0 read; 1 the catalog or the model
// is not there; -1 refused or unreadable (*why). Closes and deletes what
// it opened and loaded on every path.
int32_t modstore_readcatalogstate(const StoreTarget& target, LoadedDoc* doc, std::string* why);

// The messages of a catalog-form load: the model was loaded, or it was not
// (an ERROR that stops the step).
void modstore_catalogloaded(const StoreTarget& target);
void modstore_catalognotloaded(RunContext* run, const StoreTarget& target, const std::string& why);

// COPYMODEL in the catalog form: the model `from` (its MODPARMS entry, or
// its MODSPEC entry for a specification, and its MODEL entry) is copied to
// `to` under the destination's model name, replacing what that name held;
// the catalog of `to` is made when missing. 0 copied; 1 the source catalog
// does not hold the model (nothing written); -1 failed (*why).
int32_t modstore_copycatalogmodel(const StoreTarget& from, const StoreTarget& to, bool fitted, std::string* why);
