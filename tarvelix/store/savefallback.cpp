// A named output in the XML form, with the catalog form as its fallback
// (catalog/write.h).
#include <string>
#include <vector>

#include "host/msg.h"
#include "host/program.h"
#include "host/textcase.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/modstore.h"
#include "tarvelix/store/catalog/write.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/xml/writerecords.h"
#include "msg_codes.h"

int32_t modstore_storefallback(RunContext* run, const char* storeName, const char* modelName, const std::string& label,
                               const std::string& group, const StoredFit* fit) {
  using msg235::kDomain;
  StoreTarget target;
  if (!modstore_namecheck(run, storeName, modelName, &target)) return 1;
  std::string failed;
  const int32_t rc = modstore_writedocument(run, target, label, group, fit, &failed);
  if (rc == 0) return 0;
  // A step that ended with errors stores nothing, in either form.
  if (rc == 2) return 1;
  if (failed.empty()) failed = "the data set could not be written";
  // A model no load would take is stored in neither form.
  if (rc == kStoreLoadRefused) {
    qzMsgPut(kDomain, msg235::kStoredModelNotWritten,
             {MsgArg::S(target.model.c_str()), MsgArg::S(target.descName().c_str()), MsgArg::S(failed.c_str())});
    run->ps->stop = 1;
    return 1;
  }
  // The catalog form stands in for the description only in a step without
  // errors: after an ERROR (the failed write's own, say) nothing is stored.
  const int32_t cat = modstore_savecatalog(run, target, label, fit);
  if (cat == 2) {
    qzMsgPut(kDomain, msg235::kStoredModelNotWritten,
             {MsgArg::S(target.model.c_str()), MsgArg::S(target.descName().c_str()), MsgArg::S(failed.c_str())});
    run->ps->stop = 1;
    return 1;
  }
  if (cat == 0)
    qzMsgPut(kDomain, msg235::kStoredModelCatalogFallback,
             {MsgArg::S(target.model.c_str()), MsgArg::S(target.descName().c_str()), MsgArg::S(failed.c_str())});
  return cat;
}

void modstore_idrule(RunContext* run, const char* model) {
  using msg235::kDomain;
  const std::string name = asciiUpper(model ? model : "");
  // The DATE variable joined the ID list when the run group was built (an
  // ID statement may not come after the FIT): a list still empty stores
  // the model without ID variables.
  if (run->ps->modelLists[kModelIds].count == 0)
    qzMsgPut(kDomain, msg235::kStoredModelWithoutIdVariables, {MsgArg::S(name.c_str())});
  if (!run->opts || run->opts->interval.code == 0)
    qzMsgPut(kDomain, msg235::kStoredModelWithoutInterval, {MsgArg::S(name.c_str())});
}
