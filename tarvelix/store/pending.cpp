// Operations of this subsystem that are not built yet report that they are
// not available and produce nothing; the subsystem replaces them as it is
// built.
#include <cstdint>
#include <string>

#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/frame/vecops.h"
#include "tarvelix/store/modelmanage.h"
#include "tarvelix/store/catconvert.h"
#include "tarvelix/store/catform.h"
#include "tarvelix/store/modelxml.h"
#include "tarvelix/store/modstore.h"

// The store at the end of a step (the host calls it after every step):
// the specification of OUTSPEC= (the catalog form with CMPMODEL=CATALOG,
// else the XML form). What is not built yet is
// reported as not available, each request once, so that none is dropped in
// silence: the model program of OUTMODEL= (the catalog form).
// DELETEMODEL, CONVERT (store/catconvert.h) and COPYMODEL run here (store/modelmanage.h). A step that asked for
// none of them stores nothing and says nothing (the default store of the
// model program belongs to the catalog form of storage).
void modstore_save(RunContext* run) {
  ProcState* ps = run ? run->ps : nullptr;
  if (!ps) return;
  if (ps->outSpecName[0]) {
    if (!ps->stop) {
      if (modstoreio_storagekind() == 1) {
        // The catalog form of the specification (catform.h).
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
  if (ps->outModelName) modpending_reportplural(run, "stored models");
  if (ps->deleteList) modstore_deletemodels(run);
  if (ps->convertModel) modstore_convertstmt(run);
  if (ps->copyModel) {
    modstore_copymodelstmt(run);
    ps->copyModel = nullptr;
  }
}

int32_t modstore_savestate(RunContext* run) {
  modpending_reportplural(run, "stored models");
  return 1;
}
