// Slot 39: the summary of a stored model, printed from where it is kept
// without loading it: its description data set (the XML form) or its
// catalog entry (the catalog form), as CMPMODEL selects. The model is read
// and checked whole as the load reads it (xml/readrecords.h, catalog/read.h):
// a damaged or hostile model prints nothing and is one ERROR.
#include <cstring>
#include <string>
#include <vector>

#include "host/modvec.h"
#include "host/msg.h"
#include "host/program.h"
#include "host/shown.h"
#include "tarvelix/results/results.h"
#include "tarvelix/store/catalog/read.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/xml/readrecords.h"
#include "tarvelix/store/modstore.h"

namespace {

void refused(const std::string& name, const std::string& why) {
  qzLogPrintf(MsgSeverity::Error, "No summary of the stored model %s: %s.", qzShownText(name).c_str(), why.c_str());
}

// A name list shaped as the summary takes it: entries with a name only.
struct NameList {
  std::vector<SymbolRecord> records;
  std::vector<SymbolRecord*> items;
  SymbolList list{};
  explicit NameList(const LoadedList* from) {
    if (!from) return;
    records.resize(from->names.size());
    for (size_t i = 0; i < records.size(); ++i) {
      std::memset(&records[i], 0, sizeof records[i]);
      records[i].name = from->names[i].c_str();
      records[i].nameLen = (uint16_t)from->names[i].size();
      records[i].type = 'n';
      items.push_back(&records[i]);
    }
    list.count = (int32_t)items.size();
    list.items = items.data();
  }
};

}  // namespace

int32_t modstore_readdesc(const HostModelName* name, void* output) {
  if (!name || !name->text || name->length < 0) {
    refused("(none)", "no model name was given");
    return 1;
  }
  if (name->length > 4096) {
    // It is shown cut, with its full length: no name is that long.
    refused(std::string(name->text, (size_t)name->length), "the name is longer than 4096 characters");
    return 1;
  }
  const std::string given(name->text, (size_t)name->length);
  if (!output) {
    refused(given, "there is no output to print it to");
    return 1;
  }
  StoreTarget target;
  if (const std::string why = modstore_target(given, "", &target); !why.empty()) {
    refused(given, why);
    return 1;
  }
  // CMPMODEL selects where the model is looked for: the description data
  // set (XML), the catalog (CATALOG), or the data set first and then the
  // catalog when the data set does not hold the model (both).
  const StorageKind kind = modstoreio_storagekind();
  LoadedDoc doc;
  std::string why;
  bool fromCatalog = kind == kStoreCatalog;
  if (kind != kStoreCatalog) {
    std::vector<DescRow> rows;
    std::vector<CompanionRow> comp;
    int64_t unknown = 0;
    const int st = modstore_readmodel(target, &rows, &comp, &why, &unknown, kLoadMaxUnknownRows);
    const bool absent = st == 1 || (st == 0 && rows.empty());
    if (st == 2)
      why = "the model is damaged: it holds " + std::to_string(unknown) +
            " rows of record types that no store writes, more than " + std::to_string(kLoadMaxUnknownRows);
    else if (st == 1) why = "the model description data set " + target.descName() + " does not exist";
    else if (st == 0 && rows.empty()) why = "the data set " + target.descName() + " holds no model " + target.model;
    if (absent && kind == kStoreBoth) {
      fromCatalog = true;
    } else {
      if (why.empty()) why = modstore_readdoc(rows, &comp, &doc);
      if (!why.empty()) {
        refused(target.model + " in " + target.descName(), why);
        return -1;
      }
    }
  }
  if (fromCatalog) {
    std::string catWhy;
    const int32_t st = modstore_readcatalogstate(target, &doc, &catWhy);
    if (st != 0) {
      // With both forms, a model neither holds is said for both.
      refused(target.model + " in " + target.descName(),
              st == 1 && kind == kStoreBoth ? why + ", and " + catWhy : catWhy);
      return st == 1 ? -1 : 1;
    }
  }
  const NameList endo(doc.list("Endogenous")), exo(doc.list("Exogenous")), eqs(doc.list("Equations")),
      ids(doc.list("IdVars")), parms(doc.list("Parameters")), none(nullptr);
  qzLogPrintf(MsgSeverity::Note, "The summary of the model %s stored in %s%s%s follows.", target.model.c_str(),
              target.descName().c_str(), doc.label.empty() ? "" : " - ", doc.label.c_str());
  const int32_t rc = modsumry_treerpt(&none.list, &endo.list, &exo.list, &parms.list, &none.list, &none.list,
                                      &ids.list, &eqs.list, nullptr, nullptr, 1, 1, output);
  if (rc != 0) {
    refused(target.model + " in " + target.descName(), "its summary could not be printed");
    return 1;
  }
  return 0;
}
