// DELETEMODEL and COPYMODEL at the end of a step.
#include "tarvelix/store/modelmanage.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "host/catalogs.h"
#include "host/msg.h"
#include "host/tables.h"
#include "host/textcase.h"
#include "msg_codes.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/strquote.h"
#include "tarvelix/store/catalog/read.h"
#include "tarvelix/store/catalog/write.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/xml/readrecords.h"
#include "tarvelix/store/modstore.h"
#include "tarvelix/store/storetext.h"

namespace {

using storetext::libraryAssigned;
using storetext::splitDots;

// Setting the stop flag does not leave the caller, so each call that must end the work is followed
// by a return. The text goes through "%s" because it carries names from the statement, and a
// percent sign in one must not be read as a format.
void stopWith(RunContext* run, const std::string& text) {
  qzLogPrintf(MsgSeverity::Error, "%s", text.c_str());
  run->ps->stop = 1;
}

// The names and the library are settled before either storage form is touched, so the early
// messages can truthfully say that nothing was deleted. After that each form that kind selects is
// tried on its own, and one closing message covers both.
void deleteOne(RunContext* run, const DeleteRequest& r, StorageKind kind) {
  const std::string given = r.model;
  std::vector<std::string> parts = splitDots(given);
  std::string model = r.second;
  // Three parts carry the model themselves: A.B.M gives the model M and leaves A and B for the
  // store. MODNAME= may repeat M in any letter case, but a different name is refused rather than
  // one of the two being preferred.
  if (parts.size() == 3) {
    if (!model.empty() && asciiUpper(model) != asciiUpper(parts[2])) {
      stopWith(run, "DELETEMODEL " + given + " names the model " + parts[2] + " and MODNAME= names " + model +
                        "; nothing was deleted.");
      return;
    }
    model = parts[2];
    parts.pop_back();
  }
  if (model.empty()) {
    stopWith(run, "DELETEMODEL " + given +
                      " names no model: give library.member.model or MODNAME=; nothing was deleted.");
    return;
  }
  // A single part is a member of WORK: FITS with MODNAME=M looks in WORK.FITS.
  const std::string store = parts.size() == 1 ? "WORK." + parts[0] : parts[0] + "." + parts[1];
  StoreTarget target;
  // An empty return means that target is filled; any other text is the reason for the refusal.
  if (const std::string why = modstore_target(store, model, &target); !why.empty()) {
    stopWith(run, "DELETEMODEL " + given + ": " + why + "; nothing was deleted.");
    return;
  }
  if (!libraryAssigned(target.library)) {
    stopWith(run, "DELETEMODEL " + given + ": the library " + target.library + " is not assigned; nothing was deleted.");
    return;
  }
  int removed = 0;
  bool failed = false;
  if (kind == kStoreCatalog || kind == kStoreBoth) {
    // The catalog form: a catalog that does not exist is not made. An
    // entry that cannot be removed (read-only) is an ERROR of the host's.
    int32_t entries = 0;
    const int32_t st = modstore_deletecatalog(target, &entries);
    // A missing member is no failure, because with both forms selected the model may exist in the
    // XML form alone.
    if (st != 0 && st != kStatusMemberMissing) {
      failed = true;
      run->ps->stop = 1;
    }
    removed += entries;
  }
  if (kind == kStoreXml || kind == kStoreBoth) {
    int64_t companionRows = 0;
    std::string why;
    // A negative result is a failure explained by why, 0 is a removal, and a positive one adds
    // nothing to the count, which leads to the not-found message if the catalog had nothing
    // either.
    const int rc = modstore_dropmodel(target, &companionRows, &why);
    if (rc < 0) {
      failed = true;
      stopWith(run, "The model " + target.model + " could not be deleted from " + target.descName() + ": " + why +
                        ".");
    } else if (rc == 0) {
      // Companion rows count once however many there were: a model with 40 of them adds 2, one
      // without adds 1. Only whether the sum is above zero matters below.
      removed += 1 + (companionRows > 0 ? 1 : 0);
    }
  }
  // A removal that failed said why; the model is there, not missing.
  if (failed && removed == 0) return;
  const std::string shown = target.library + "." + target.member;
  qzMsgPut(msg235::kDomain, removed > 0 ? msg235::kStoredModelDeleted : msg235::kStoredModelNotFoundForDelete,
           {MsgArg::S(target.model.c_str()), MsgArg::S(shown.c_str())});
}

// The length bounds the text, so no terminator is relied on. A null text or a length of zero or
// less gives "", which the copy treats as a side that was not given.
std::string counted(const CountedName& n) {
  return n.text && n.length > 0 ? std::string(n.text, (size_t)n.length) : std::string();
}

}  // namespace

void modstore_deletemodels(RunContext* run) {
  if (!run || !run->ps) return;
  ProcState* ps = run->ps;
  // The requests were kept newest first; they run in the order written.
  std::vector<const DeleteRequest*> order;
  for (const DeleteRequest* r = ps->deleteList; r; r = r->next) order.push_back(r);
  std::reverse(order.begin(), order.end());
  // The storage kind is read once, so all requests of the step work on the same forms. A request
  // that fails does not keep the later ones from running.
  const StorageKind kind = modstoreio_storagekind();
  for (const DeleteRequest* r : order) deleteOne(run, *r, kind);
  // Only the head is cleared and no request is freed here; a second call then finds nothing to do.
  ps->deleteList = nullptr;
}

// The kind of the source member picks the route: no data set leads to the catalog copy, a
// description data set to the checked XML copy. The request is left in place here; modstore_save
// clears it after the call.
void modstore_copymodelstmt(RunContext* run) {
  if (!run || !run->ps || !run->ps->copyModel) return;
  ProcState* ps = run->ps;
  const ModelRequest& req = *ps->copyModel;
  // The comparison covers eight bytes including the trailing blank, so a type that is not null
  // must have that many readable. A null or any other type is handled as a fitted model.
  const bool spec = req.type && std::memcmp(req.type, "MODSPEC ", 8) == 0;
  const char* label = spec ? "SPEC" : "MODEL";
  const std::string source = counted(req.source), dest = counted(req.target);
  auto error = [&](const std::string& text) { stopWith(run, text); };
  // A request with one side only does nothing, and says so.
  if (source.empty() || dest.empty()) {
    error("The COPYMODEL statement needs a source and a destination (MODEL= and OUTMODEL=, or SPEC= and "
          "OUTSPEC=); nothing was copied.");
    return;
  }
  const std::string both = std::string(label) + " '" + source + "' to '" + dest + "'";
  StoreTarget from, to;
  if (splitDots(source).size() != 3 || !modstore_target(source, "", &from).empty()) {
    error(std::string("The ") + (spec ? "SPEC" : "MODEL") +
          " option of the COPYMODEL statement must be a 3-part name: libname.dataset.modelname.");
    return;
  }
  if (splitDots(dest).size() != 3 || !modstore_target(dest, "", &to).empty()) {
    error(std::string("The ") + (spec ? "OUTSPEC" : "OUTMODEL") +
          " option of the COPYMODEL statement must be a 3-part name: libname.dataset.modelname.");
    return;
  }
  // The resolved parts are compared, not the texts as written. This is only a warning, and the
  // stop flag stays as it was.
  if (from.library == to.library && from.member == to.member && from.model == to.model) {
    qzLogPrintf(MsgSeverity::Warning, "Ignoring request to copy %s '%s' to itself.", label, source.c_str());
    return;
  }
  for (const std::string& lib : {from.library, to.library})
    if (!libraryAssigned(lib)) {
      error("Cannot copy " + both + " because the library " + lib + " is not assigned.");
      return;
    }
  switch (modstore_memberkind(from.library, from.member)) {
    case 0: {
      // No description data set: the model may be in the catalog form.
      std::string why;
      // A model of the destination's name is replaced: said in a NOTE.
      bool replaces = false;
      {
        OpenEntry dst;
        std::string ignored;
        // This has to be asked before the copy, since afterwards the entry would exist either way.
        // An entry that cannot be opened only costs the replacement note, so its reason is
        // dropped.
        replaces = modstore_openentry(to.library + "." + to.member + "." + to.model, spec ? "MODSPEC" : "MODPARMS",
                                      kCatalogRead, &dst, &ignored) == 0;
      }
      // A step that logged an ERROR stores nothing (the description data
      // sets' close refuses it); the catalog's entries are written as they
      // go, so the copy is not begun.
      if (qzTablesOutputHeld()) {
        qzLogPrintf(MsgSeverity::Warning, "Nothing was copied of %s: the step ended with errors.", both.c_str());
        return;
      }
      const int rc = modstore_copycatalogmodel(from, to, !spec, &why);
      if (rc == 0) {
        if (replaces)
          qzLogPrintf(MsgSeverity::Note, "The %s %s of the catalog %s.%s was replaced by the copy.", label,
                      to.model.c_str(), to.library.c_str(), to.member.c_str());
        qzLogPrintf(MsgSeverity::Note, "Copied %s.", both.c_str());
      } else if (rc < 0) {
        error("Unable to copy " + both + ": " + why + ".");
      } else {
        error("Cannot copy " + both + " because the source dataset does not exist.");
      }
      return;
    }
    case 2: error("Cannot copy " + both + " because the source dataset does not contain KYM models."); return;
    case 3: error("Cannot copy " + both + " because the source dataset could not be opened for read access."); return;
    default: break;
  }
  // Kind 0, a destination that does not exist yet, passes, as does an existing description data
  // set.
  const int destKind = modstore_memberkind(to.library, to.member);
  if (destKind == 2 || destKind == 3) {
    error("Cannot copy " + both +
          (destKind == 2 ? " because the destination dataset already exists as a different type of dataset."
                         : " because the destination dataset could not be opened for write access."));
    error("Unable to copy " + both + ".");
    return;
  }
  // What is copied is read as a load would read it: a model that could not
  // be loaded is not copied.
  {
    std::vector<DescRow> rows;
    std::vector<CompanionRow> companion;
    std::string why;
    int64_t unknown = 0;
    const int st = modstore_readmodel(from, &rows, &companion, &why, &unknown, kLoadMaxUnknownRows);
    if (st < 0) {
      error("Unable to copy " + both + ": " + why + ".");
      return;
    }
    if (st == 2) {
      error("Unable to copy " + both + ": the " + label + " cannot be loaded (it holds " + std::to_string(unknown) +
            " rows of record types that no store writes, more than " + std::to_string(kLoadMaxUnknownRows) + ").");
      return;
    }
    LoadedDoc doc;
    // No rows means that no such model was found. That is not reported here but left to
    // modstore_copymodel, whose result 1 gives the message.
    if (!rows.empty()) {
      // The document is built only as a test and then dropped; the copy below works from the two
      // targets, not from these rows.
      if (const std::string bad = modstore_readdoc(rows, &companion, &doc); !bad.empty()) {
        error("Unable to copy " + both + ": the " + label + " cannot be loaded (" + bad + ").");
        return;
      }
    }
  }
  // A model of the destination's name is replaced: said in a NOTE.
  bool replaces = false;
  // As on the catalog route, the question comes before the copy. A failed read leaves replaces
  // false and does not stop the copy.
  if (destKind == 1) {
    std::vector<DescRow> rows;
    std::string why;
    replaces = modstore_readmodel(to, &rows, nullptr, &why) == 0 && !rows.empty();
  }
  std::string why;
  const int rc = modstore_copymodel(from, to, !spec, &why);
  if (rc == 1) {
    error("Cannot copy " + both + " because the source dataset does not contain a " + label + " of that name.");
    return;
  }
  if (rc != 0) {
    error("Unable to copy " + both + ": " + why + ".");
    return;
  }
  if (replaces)
    qzLogPrintf(MsgSeverity::Note, "The %s %s of %s.%s was replaced by the copy.", label, to.model.c_str(),
                to.library.c_str(), to.member.c_str());
  qzLogPrintf(MsgSeverity::Note, "Copied %s.", both.c_str());
}
