#include "tarvelix/estimate/datasets/model_store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/msg.h"
#include "host/missing.h"
#include "host/program.h"
#include "host/tables.h"
#include "host/textcase.h"
#include "tarvelix/estimate/datasets/fitdata.h"
#include "tarvelix/frame/member.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/storetext.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/xml/writerecords.h"
#include "tarvelix/store/modstore.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

}  // namespace

CompanionName zeltest_companionname(const char* storeName, const char* prefix) {
  CompanionName n;
  const char* dot = std::strchr(storeName, '.');
  const std::string member = dot ? dot + 1 : storeName;
  n.library = asciiUpper(dot ? std::string(storeName, (size_t)(dot - storeName)) : std::string("WORK"));
  // A member name holds at most 32 characters.
  n.member = asciiUpper((std::string(prefix) + "_" + member).substr(0, 32));
  n.full = n.library + "." + n.member;
  return n;
}

namespace {

// Opens the companion data set for output into the OUT= holder; false
// when the host cannot open it.
// The OUT= rows of the fit through `rows`, quietly, with the row kinds of
// OUT= (residuals when none is asked for).
void writeRowsQuietly(RunContext* run, void (*rows)(RunContext*)) {
  PrintSettings& pr = run->ps->print;
  const uint8_t noPrint = pr.noPrint, resid = pr.outResid;
  pr.noPrint = 1;
  if (!pr.outActual && !pr.outPredict) pr.outResid = 1;
  rows(run);
  pr.noPrint = noPrint;
  pr.outResid = resid;
}

// The data-set type of the observations' data set the catalog form
// writes: a data set of that name without it is the user's, never replaced.
constexpr char kObservationsType[] = "KYMOBS";
// The member whose lock the stores of a library take while they choose and
// commit the data set of a model's observations.
constexpr char kObservationsLock[] = "_OBSNAMES";

bool openCompanion(RunContext* run, const CompanionName& n, bool observations = false, const std::string& attrs = "") {
  HostMemberRequest req;
  modmember_request(&req, n.library, n.member);
  req.mode = kModeNew;
  if (observations) {
    std::memset(req.dsType, ' ', sizeof req.dsType);
    std::memcpy(req.dsType, kObservationsType, sizeof kObservationsType - 1);
  }
  HostTable* t = nullptr;
  if (qzTableOpenRead(&t, &req) != 0 || !t) return false;
  // The model whose observations these are (modstore_obsattrs).
  if (observations && !attrs.empty()) {
    std::string text = attrs;
    HostTextBuf buf{text.data(), 0, (int64_t)text.size()};
    qzTableAttrSet(t, kAttrExtended, &buf);
  }
  DataSetHolder& h = run->ds->holders[kHoldOut];
  h.table = t;
  std::snprintf(h.name, sizeof h.name, "%s",
                n.library == "WORK" ? n.member.c_str() : n.full.c_str());
  return true;
}

// What the data set `n` is to the store of the model `owner`
// (LIB.CATALOG.MODEL): kObsFree when it may be written (it does not
// exist, it is the model's own, or an earlier store made it without
// recording its model), kObsOther when a store of another model made it,
// kObsUser when it is another data set, or the host's status when it
// cannot be looked at.
enum : int { kObsFree = 0, kObsUser = 0x7ffffff1, kObsOther = 0x7ffffff2 };
int observationsState(const CompanionName& n, const std::string& owner) {
  // A library that is not assigned is left to the open of the data set,
  // which reports it.
  HostLibAttr lib{};
  std::memset(lib.name, ' ', sizeof lib.name);
  std::memcpy(lib.name, n.library.data(), std::min(n.library.size(), sizeof lib.name));
  if (qzLibAttrGet(qzLibraries(), &lib) != 0) return kObsFree;
  HostMemberRequest req;
  modmember_request(&req, n.library, n.member);
  req.mode = kModeRead;
  HostTable* t = nullptr;
  const int st = qzTableOpenRead(&t, &req);
  if (st == kStatusMemberMissing) return kObsFree;
  if (st != 0 || !t) return st ? st : kObsUser;
  char type[8];
  std::memset(type, ' ', sizeof type);
  qzTableAttr(t, kAttrDsType, type);
  char attrs[512] = {0};
  HostTextBuf buf{attrs, sizeof attrs, 0};
  const bool haveAttrs = qzTableAttr(t, kAttrExtended, &buf) == 0;
  qzTableClose(t, 0);
  std::string kind(type, 8);
  while (!kind.empty() && kind.back() == ' ') kind.pop_back();
  // A model description data set or its companion is a store's too: the
  // name is another model's, the next one is taken.
  if (kind == "KYMMODEL" || kind == "KYMMDATA") return kObsOther;
  if (kind != kObservationsType) return kObsUser;
  const std::string of =
      haveAttrs ? modstore_obsowner(std::string(attrs, (size_t)std::min<int64_t>(buf.len, sizeof attrs - 1))) : "";
  return of.empty() || asciiUpper(of) == asciiUpper(owner) ? kObsFree : kObsOther;
}

// The data set of the model's observations: the stem <model>_<catalog>
// when observationsState finds it free, else the first free
// <first 29 characters of the stem>_NN (NN 01 to 99). False after an
// ERROR (a data set of the stem's name that no store made is the user's,
// never replaced; no free name is left) or the host's failure; the store
// stops.
bool observationsName(RunContext* run, const StoreTarget& target, CompanionName* n) {
  const CompanionName stem = zeltest_companionname(run->opts->catName, run->opts->catModName);
  const std::string owner = target.library + "." + target.member + "." + target.model;
  for (int k = 0; k <= 99; ++k) {
    CompanionName c = stem;
    if (k > 0) {
      char tail[4];
      std::snprintf(tail, sizeof tail, "_%02d", k);
      c.member = stem.member.substr(0, 29) + tail;
      c.full = c.library + "." + c.member;
    }
    const int st = observationsState(c, owner);
    if (st == kObsFree) {
      *n = c;
      return true;
    }
    if (st == kObsOther) continue;
    if (st == kObsUser && k == 0)
      qzMsgPut(kDomain, msg235::kObservationsDataSetNotStoreMade,
               {MsgArg::S(c.full.c_str()), MsgArg::S(asciiUpper(run->opts->catModName).c_str())});
    if (st != kObsUser || k == 0) {
      run->ps->stop = 1;
      return false;
    }
  }
  qzMsgPut(kDomain, msg235::kStoredModelNotWritten,
           {MsgArg::S(asciiUpper(run->opts->catModName).c_str()), MsgArg::S(owner.c_str()),
            MsgArg::S(("every name for the data set of its observations (" + stem.full +
                       " and its numbered forms) holds another model's or another data set")
                          .c_str())});
  run->ps->stop = 1;
  return false;
}

// The observations of the stored model, written like the OUT= rows into
// its companion data set; the OUT= holder is set aside meanwhile and put
// back whole, also when the companion cannot be opened. False then. With
// `keep` the companion is not closed: its table, ended, is handed over in
// *keep (to go in place with the catalog's entries).
bool companionRows(RunContext* run, const CompanionName* open, void (*rows)(RunContext*), HostTable** keep = nullptr,
                   const std::string& attrs = "") {
  DataSetState* ds = run->ds;
  HeldOutput* kept = modoutdata_setaside(run, kHoldOut);
  if (open) {
    const CompanionName& n = *open;
    if (!openCompanion(run, n, keep != nullptr, attrs)) {
      qzMsgPut(kDomain, msg235::kDataSetObservationsStoredModel, {MsgArg::S(n.full.c_str())});
      modoutdata_putback(run, kHoldOut, kept);
      return false;
    }
    qzMsgPut(kDomain, msg235::kObservationsStoredModelGoData, {MsgArg::S(n.full.c_str())});
  }
  if (ds->holders[kHoldOut].table && modoutd_defout(run)) {
    writeRowsQuietly(run, rows);
  }
  if (keep) {
    DataSetHolder& h = ds->holders[kHoldOut];
    *keep = static_cast<HostTable*>(h.table);
    if (*keep) {
      if (h.rw) qzTableWriterEnd(static_cast<HostWriter*>(h.rw));
      qzTableOutputEnd(*keep);
    }
    h.table = nullptr;
    h.rw = nullptr;
  }
  modoutdata_putback(run, kHoldOut, kept);
  return true;
}

}  // namespace

namespace {

// The observation rows of the stored model: the OUT= rows of the fit
// written into a scratch member of the host's temporary library, then read
// back into companion rows (RESID, ACTUAL, PRED per equation variable and
// observation, ID per ID variable and observation). The scratch member is
// removed whatever happens. False when the rows cannot be made.
bool observationRows(RunContext* run, void (*rows)(RunContext*), StoredFit* fit) {
  const std::string member = "MODELROWS";
  const CompanionName n{kTempLibrary, member, std::string(kTempLibrary) + "." + member};
  DataSetState* ds = run->ds;
  HeldOutput* kept = modoutdata_setaside(run, kHoldOut);
  bool ok = openCompanion(run, n);
  if (ok && ds->holders[kHoldOut].table && modoutd_defout(run)) {
    writeRowsQuietly(run, rows);
  }
  modoutdata_putback(run, kHoldOut, kept);
  if (!ok) return false;
  // Read the scratch member back.
  HostMemberRequest req;
  modmember_request(&req, kTempLibrary, member);
  HostTable* t = nullptr;
  ok = qzTableOpenRead(&t, &req) == 0 && t;
  if (ok) {
    struct Col {
      std::string name;
      const char* type;
      int32_t number;
    };
    std::vector<Col> cols;
    auto find = [&](const std::string& name, const char* type) {
      int32_t num = 0;
      if (qzTableVarFind(t, name.c_str(), (int32_t)name.size(), &num, 0) == 0 && num > 0) cols.push_back({name, type, num});
    };
    const SymbolList& ids = run->ps->modelLists[kModelIds];
    for (int32_t i = 0; i < ids.count; ++i)
      if (const SymbolRecord* s = ids.items[i]; s && s->type == 'n') find(std::string(s->name, s->nameLen), "ID");
    const size_t nIds = cols.size();
    for (const std::string& e : fit->residualNames) find(e, nullptr);
    int32_t typeVar = 0;
    qzTableVarFind(t, "_TYPE_", 6, &typeVar, 0);
    HostVarDesc typeDesc{};
    HostCursor c{};
    c.table = t;
    std::vector<char> row;
    int32_t rowLen = 0;
    qzTableAttr(t, kAttrRowLength, &rowLen);
    row.assign((size_t)std::max(rowLen, 1), ' ');
    c.row = row.data();
    ok = typeVar > 0 && qzTableVarDesc(t, typeVar, &typeDesc) >= 0 && typeDesc.type == kVarCharacter;
    std::string firstType;
    double obs = -1;
    int rc = 0;
    while (ok && (c.request = 2, rc = qzCursorNext(&c)) == 0) {
      std::string type(row.data() + typeDesc.offset, (size_t)typeDesc.length);
      while (!type.empty() && type.back() == ' ') type.pop_back();
      if (firstType.empty()) firstType = type;
      const bool newObs = type == firstType;
      if (newObs) ++obs;
      const char* kind = type == "ACTUAL" ? "ACTUAL" : type == "PREDICT" ? "PRED" : type == "RESIDUAL" ? "RESID" : nullptr;
      for (size_t k = 0; k < cols.size(); ++k) {
        if (k < nIds && !newObs) continue;
        if (k >= nIds && !kind) continue;
        double v = kMissing;
        qzTableValueGet(t, cols[k].number, &v);
        fit->obsRows.push_back({k < nIds ? "ID" : kind, obs, cols[k].name, v});
      }
    }
    ok = ok && rc == kStatusEndOfData;
    qzTableClose(t, 0);
  }
  HostMemberRequest rm = req;
  qzMemberRequestInit(qzLibraries(), &rm, 0, 0, kMemberRequestRemove);
  return ok;
}

// A FIT of BY groups stores the model once, right after the final method
// of the BY group it is in: the NOTE says which, and that the later BY
// groups' estimates are not in the stored model.
void noteByGroup(RunContext* run, const char* model) {
  if (!run->ds || run->ds->byVars.count < 1) return;
  qzLogPrintf(MsgSeverity::Note,
              "The model %s holds the estimates of BY group %d; the estimates of the later BY groups are not "
              "stored with it.",
              asciiUpper(model).c_str(), (int)run->ds->pass.byGroup);
}

}  // namespace

void zeltest_storemodel(RunContext* run, void (*rows)(RunContext*), const StoredFit* fit) {
  StmtOptions* so = run->opts;
  if (!so || !so->catName[0]) return;
  if (!so->catModName[0]) {
    qzMsgPut(kDomain, msg235::kOutcatNamesNoModnameModel, {MsgArg::S(so->catName)});
    so->catName[0] = 0;
    return;
  }
  // The caller hands over the record of the last method, with the data
  // sets open: without them there is nothing to store.
  if (!fit || !run->ds) {
    so->catName[0] = 0;
    return;
  }
  const StorageKind kind = modstoreio_storagekind();
  if (kind != kStoreCatalog) {
    // The XML form: the model description data set and its companion. The
    // name is checked before any member is opened.
    StoreTarget target;
    if (!modstore_namecheck(run, so->catName, so->catModName, &target)) {
      so->catName[0] = 0;
      return;
    }
    modstore_idrule(run, so->catModName);
    StoredFit full = *fit;
    // A model loaded in this step keeps the residual series it was loaded
    // with (store/load/residseries.h).
    std::string from;
    int moveFailed = 0;
    const bool gathered = observationRows(run, rows, &full);
    const bool moved = gathered && modstore_residmove(run, full.residualNames, &full.obsRows, &from, &moveFailed);
    if (!gathered || moveFailed) {
      qzMsgPut(kDomain, msg235::kStoredModelNotWritten,
               {MsgArg::S(so->catModName), MsgArg::S(so->catName),
                MsgArg::S(gathered ? "the residual series of the loaded model could not be read"
                                   : "the observations of the model could not be gathered")});
      run->ps->stop = 1;
    } else {
      if (moved)
        qzLogPrintf(MsgSeverity::Note, "The residual series of the loaded model in %s are stored with the model %s.",
                    from.c_str(), asciiUpper(so->catModName).c_str());
      if (modstore_storefallback(run, so->catName, so->catModName, so->catLabel, so->catGroup, &full) == 0)
        noteByGroup(run, so->catModName);
    }
    so->catName[0] = 0;
    return;
  }
  // The catalog form of the fitted model (store/catalog/write.h): the data set
  // of the model's observations and the catalog's entries go in place
  // together or not at all, and a data set of that name that a store did
  // not make is the user's: it stops the store.
  StoreTarget target;
  if (!modstore_namecheck(run, so->catName, so->catModName, &target)) {
    so->catName[0] = 0;
    return;
  }
  modstore_idrule(run, so->catModName);
  // Stores of two models may come to one name for their observations (A
  // of the catalog S_B and A_S of B): the name is chosen and its data set
  // put in place under one lock of the library, so that the later store
  // sees the earlier one's data set and takes the next name. A library
  // that is not assigned is left to the open of the data set, which says
  // so; one that cannot be locked (read-only) is said by the host, and the
  // store stops.
  StoreMemberLock names;
  std::string why;
  if (storetext::libraryAssigned(target.library) && !names.take(target.library, kObservationsLock, false, &why)) {
    run->ps->stop = 1;
    so->catName[0] = 0;
    return;
  }
  CompanionName n;
  if (!observationsName(run, target, &n)) {
    so->catName[0] = 0;
    return;
  }
  HostTable* obs = nullptr;
  if (!companionRows(run, &n, rows, &obs, modstore_obsattrs(target))) {
    so->catName[0] = 0;
    return;
  }
  if (modstore_savecatalog(run, target, so->catLabel, fit, obs) == 0) noteByGroup(run, so->catModName);
  so->catName[0] = 0;
}
