// The store at the end of a step (slot 14, modstore_save in modstore.h):
// the specification of OUTSPEC=, the model program of the step (OUTMODEL=,
// MODEL= with STORE, or the default _MODEL_), then the step's DELETEMODEL,
// CONVERT and COPYMODEL requests.
#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "host/msg.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/store/xml/readrecords.h"
#include "tarvelix/store/modelmanage.h"
#include "tarvelix/store/catalog/convert.h"
#include "tarvelix/store/catalog/write.h"
#include "tarvelix/store/xml/writerecords.h"
#include "tarvelix/store/modstore.h"
#include "tarvelix/store/xml/descsets.h"
#include "msg_codes.h"

namespace {

// A model program that was not stored: an ERROR that stops the step, or
// for the default store (which nobody asked for) a NOTE that says why and
// leaves the step's status as it was.
void programNotStored(RunContext* run, const StoreTarget& target, const std::string& where, const std::string& why,
                      bool byDefault) {
  if (byDefault) {
    qzLogPrintf(MsgSeverity::Note, "The model program of the step was not kept as %s: %s.", where.c_str(),
                why.c_str());
    return;
  }
  qzMsgPut(msg235::kDomain, msg235::kStoredModelNotWritten,
           {MsgArg::S(target.model.c_str()), MsgArg::S(where.c_str()), MsgArg::S(why.c_str())});
  run->ps->stop = 1;
}

// The model program of the step (OUTMODEL=, MODEL= with STORE, or the
// default _MODEL_) under name. The catalog form keeps it as the entry
// ENTRY.MODEL; with CMPMODEL=XML or the default it goes first to the model
// description data set as a specification, and with the default also to
// the catalog entry (not the default store _MODEL_: one form is enough). A
// program that cannot be stored in the description data set goes to the
// catalog entry (a WARNING says why); one that cannot be stored at all is
// an ERROR. The default store lives in WORK and says
// only what goes wrong (not that it was done, nor that it was left out
// after a description data set of the step, nor that the step's ERRORMODEL
// statements are not in the entry: nobody asked for it).
void storeProgram(RunContext* run, const char* name, bool byDefault) {
  using msg235::kDomain;
  ProcState* ps = run->ps;
  StoreTarget target;
  if (!modstore_namecheck(run, name, "", &target)) return;
  const std::string entry = target.library + "." + target.member + "." + target.model;
  const StorageKind kind = modstoreio_storagekind();
  if (kind != kStoreCatalog) {
    if (ps->descSaved) {
      if (kind == kStoreXml) {
        if (!byDefault) qzMsgPut(kDomain, msg235::kModelProgramNotStored, {MsgArg::S(entry.c_str())});
        return;
      }
    } else {
      std::string failed;
      std::vector<DescRecord> recs;
      const StoreCheckScope checked(run);
      if (const int32_t st = modstore_document(run, nullptr, "", "", &recs))
        failed = "the compiled program could not be stored (status " + std::to_string(st) + ")";
      else if (const int rc = modstore_writemodel(target, recs, nullptr, &failed)) {
        // A step that ended with errors stores nothing, in either form (the
        // host warned that the data set was not replaced).
        if (rc == 2) return;
        // A program no load would take is stored in neither form.
        if (rc == kStoreLoadRefused) {
          programNotStored(run, target, target.descName(), failed, byDefault);
          return;
        }
        if (failed.empty()) failed = "the data set could not be written";
      }
      if (failed.empty()) {
        if (!byDefault)
          qzMsgPut(kDomain, msg235::kStoredModelDescriptionWritten,
                   {MsgArg::S(target.model.c_str()), MsgArg::S(target.descName().c_str())});
        // The default store keeps one form only: the description data
        // set is enough for the load to find it.
        if (kind == kStoreXml || byDefault) return;
      } else {
        qzMsgPut(kDomain, msg235::kStoredModelCatalogFallback,
                 {MsgArg::S(target.model.c_str()), MsgArg::S(target.descName().c_str()), MsgArg::S(failed.c_str())});
      }
    }
  }
  std::string why;
  if (const int32_t st = modstore_saveprogram(run, target, &why, !byDefault)) {
    if (st == kStatusNotReplaced) return;   // the step ended with errors: the host warned
    programNotStored(run, target, entry + ".MODEL", why, byDefault);
    return;
  }
  if (kind == kStoreBoth && !byDefault)
    qzMsgPut(kDomain, msg235::kModelProgramStored,
             {MsgArg::S(target.library.c_str()), MsgArg::S(target.member.c_str()), MsgArg::S(target.model.c_str())});
  // The FIT setup adds a record of no equations (the normal default) to
  // the chain; only records of ERRORMODEL statements name equations.
  bool errorModels = false;
  for (const ErrorModelRecord* e = ps->errorModels; e && !errorModels; e = e->next) errorModels = e->eqCount > 0;
  if (errorModels && !byDefault)
    qzMsgPut(kDomain, msg235::kModelProgramErrorModelsNotStored,
             {MsgArg::S(target.library.c_str()), MsgArg::S(target.member.c_str()), MsgArg::S(target.model.c_str())});
}

}  // namespace

// The store at the end of a step (the host calls it after every step), in
// this order: the specification of OUTSPEC= (the catalog form with
// CMPMODEL=CATALOG, else the XML form with the catalog form as fallback);
// the model program (storeProgram), with CMPMODEL=CATALOG always, else only
// when OUTSPEC= stored nothing; then DELETEMODEL, CONVERT
// (catalog/convert.h) and COPYMODEL (modelmanage.h).
void modstore_save(RunContext* run) {
  ProcState* ps = run ? run->ps : nullptr;
  if (!ps) return;
  const StorageKind kind = modstoreio_storagekind();
  bool namedStore = false;
  if (ps->outSpecName[0]) {
    if (!ps->stop) {
      namedStore = true;
      // A step without FIT or SOLVE classified nothing: its lists are made
      // now, as a task would have them, so that the specification holds the
      // whole model.
      if (!ps->modelLists[kModelVars].items) modlist_classify(run);
      // A specification whose endogenous variables are not one per
      // equation is stored as it is; a warning says that a fit or a solve
      // of it must give the missing equations.
      const int32_t eqs = ps->modelLists[kModelEqs].count, endo = ps->modelLists[kModelSub3].count;
      if (endo > 0 && eqs != endo) {
        std::string model = ps->outSpecModName[0] ? ps->outSpecModName : ps->outSpecName;
        for (char& c : model) c = (char)std::toupper((unsigned char)c);
        qzMsgPut(msg235::kDomain, msg235::kSpecEquationsEndogenousDiffer,
                 {MsgArg::S(model.c_str()), MsgArg::I(eqs), MsgArg::I(endo)});
      }
      if (kind == kStoreCatalog) {
        // The catalog form of the specification (catalog/write.h).
        const std::string label = ps->outSpecLabel[0] == ' ' ? std::string() : std::string(ps->outSpecLabel);
        StoreTarget target;
        if (modstore_namecheck(run, ps->outSpecName, ps->outSpecModName, &target))
          modstore_savecatalog(run, target, label, nullptr);
      } else {
        // OUTSPEC= fills the label with blanks when none is given.
        const std::string label = ps->outSpecLabel[0] == ' ' ? std::string() : std::string(ps->outSpecLabel);
        modstore_storefallback(run, ps->outSpecName, ps->outSpecModName, label, ps->outSpecGroup, nullptr);
      }
    }
    ps->outSpecName[0] = 0;
  }
  // The model program: the OUTMODEL= name (or the MODEL= name with STORE),
  // else _MODEL_ (in WORK) for a step of the procedure statement under its
  // own name without NOSTORE and without MODEL= (a step that loads a model
  // keeps nothing by default, so that a _MODEL_ of an earlier step stays).
  if (kind == kStoreCatalog || !namedStore) {
    const char* name = ps->outModelName;
    const bool byDefault = !name && ps->procKind == ProcKind::Procedure && !ps->print.noStore && !ps->modelInputGiven &&
                           !ps->modelToLoad;
    if (byDefault) name = "_MODEL_";
    // A step that reported an ERROR (a failed FIT) replaces no data set:
    // the default store keeps nothing of it and says nothing.
    if (byDefault && qzTablesOutputHeld()) name = nullptr;
    if (name && !ps->stop && run->program && qzProgramInfoGet('s', run->program) >= 1)
      storeProgram(run, name, byDefault);
  }
  ps->outModelName = nullptr;
  ps->descSaved = 0;
  if (ps->deleteList) modstore_deletemodels(run);
  if (ps->convertModel) modstore_convertstmt(run);
  if (ps->copyModel) {
    modstore_copymodelstmt(run);
    ps->copyModel = nullptr;
  }
}
