#include "tarvelix/estimate/datasets/model_store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/msg.h"
#include "host/tables.h"
#include "tarvelix/estimate/datasets/outputs.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/modstore.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

}  // namespace

CompanionName zeltest_companionname(const char* storeName, const char* prefix) {
  CompanionName n;
  const char* dot = std::strchr(storeName, '.');
  const std::string member = dot ? dot + 1 : storeName;
  n.library = upper(dot ? std::string(storeName, (size_t)(dot - storeName)) : std::string("WORK"));
  // A member name holds at most 32 characters.
  n.member = upper((std::string(prefix) + "_" + member).substr(0, 32));
  n.full = n.library + "." + n.member;
  return n;
}

namespace {

// Opens the companion data set for output into the OUT= holder; false
// when the host cannot open it.
bool openCompanion(RunContext* run, const CompanionName& n) {
  HostMemberRequest req{};
  qzMemberRequestInit(qzLibraries(), &req, 0, 0, kMemberRequestDefaults);
  std::memset(req.library, ' ', sizeof req.library);
  std::memcpy(req.library, n.library.data(), std::min(n.library.size(), sizeof req.library));
  std::memset(req.member, ' ', sizeof req.member);
  req.memberLen = (uint16_t)std::min(n.member.size(), sizeof req.member);
  std::memcpy(req.member, n.member.data(), req.memberLen);
  req.mode = kModeNew;
  HostTable* t = nullptr;
  if (qzTableOpenRead(&t, &req) != 0 || !t) return false;
  DataSetHolder& h = run->ds->holders[kHoldOut];
  h.table = t;
  std::snprintf(h.name, sizeof h.name, "%s",
                n.library == "WORK" ? n.member.c_str() : n.full.c_str());
  return true;
}

// The observations of the stored model, written like the OUT= rows into
// its companion data set; the OUT= holder is set aside meanwhile and put
// back whole, also when the companion cannot be opened. False then.
bool companionRows(RunContext* run, bool open, void (*rows)(RunContext*)) {
  DataSetState* ds = run->ds;
  HeldOutput* kept = modoutdata_setaside(run, kHoldOut);
  if (open) {
    const CompanionName n = zeltest_companionname(run->opts->catName, run->opts->catModName);
    if (!openCompanion(run, n)) {
      qzMsgPut(kDomain, msg235::kDataSetObservationsStoredModel, {MsgArg::S(n.full.c_str())});
      modoutdata_putback(run, kHoldOut, kept);
      return false;
    }
    qzMsgPut(kDomain, msg235::kObservationsStoredModelGoData, {MsgArg::S(n.full.c_str())});
  }
  if (ds->holders[kHoldOut].table && modoutd_defout(run)) {
    // Quietly, with the row kinds of OUT= (residuals when none is asked for).
    PrintSettings& pr = run->ps->print;
    const uint8_t noPrint = pr.noPrint, resid = pr.outResid;
    pr.noPrint = 1;
    if (!pr.outActual && !pr.outPredict) pr.outResid = 1;
    rows(run);
    pr.noPrint = noPrint;
    pr.outResid = resid;
  }
  modoutdata_putback(run, kHoldOut, kept);
  return true;
}

}  // namespace

void zeltest_storemodel(RunContext* run, void (*rows)(RunContext*)) {
  StmtOptions* so = run->opts;
  if (!so || !so->catName[0]) return;
  if (!so->catModName[0]) {
    qzMsgPut(kDomain, msg235::kOutcatNamesNoModnameModel, {MsgArg::S(so->catName)});
    so->catName[0] = 0;
    return;
  }
  // The companion data set is written in the catalog form of storage; the
  // other forms keep their observations with the model description, which
  // the store itself writes.
  const int32_t kind = modstoreio_storagekind();
  const bool outOpen = run->ds && run->ds->holders[kHoldOut].table;
  if (run->ds && !(outOpen && kind != 1)) {
    if (!companionRows(run, kind == 1, rows)) {
      // A companion that cannot be opened ends the store of this FIT: the
      // later BY groups fit without it.
      so->catName[0] = 0;
      return;
    }
  }
  modstore_savestate(run);
  so->catName[0] = 0;
}
