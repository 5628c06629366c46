// A named output in the XML form, with the catalog form as its fallback
// (catform.h).
#include <string>
#include <vector>

#include "host/msg.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/catform.h"
#include "tarvelix/store/mdesc.h"
#include "tarvelix/store/modelxml.h"
#include "msg_codes.h"

int32_t modstore_storefallback(RunContext* run, const char* storeName, const char* modelName, const std::string& label,
                               const std::string& group, const StoredFit* fit) {
  using msg235::kDomain;
  StoreTarget target;
  if (!modstore_namecheck(run, storeName, modelName, &target)) return 1;
  std::string failed;
  std::vector<DescRecord> recs;
  if (const int32_t st = modstore_document(run, fit, label, group, &recs)) {
    failed = "the compiled program could not be stored (status " + std::to_string(st) + ")";
  } else {
    std::vector<CompanionRow> comp;
    if (fit) comp = modstore_companion(*fit);
    if (modstore_writemodel(target, recs, fit ? &comp : nullptr, &failed) != 0 && failed.empty())
      failed = "the data set could not be written";
  }
  if (failed.empty()) {
    run->ps->descSaved = 1;
    if (fit)
      qzMsgPut(kDomain, msg235::kStoredModelCompanionWritten,
               {MsgArg::S(target.model.c_str()), MsgArg::S(target.companionName().c_str())});
    qzMsgPut(kDomain, msg235::kStoredModelDescriptionWritten,
             {MsgArg::S(target.model.c_str()), MsgArg::S(target.descName().c_str())});
    return 0;
  }
  qzMsgPut(kDomain, msg235::kStoredModelCatalogFallback,
           {MsgArg::S(target.model.c_str()), MsgArg::S(target.descName().c_str()), MsgArg::S(failed.c_str())});
  return modstore_savecatalog(run, target, label, fit);
}
