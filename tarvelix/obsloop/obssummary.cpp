// The observation summary of a FIT observation.
#include "tarvelix/obsloop/obssummary.h"

#include <cmath>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/runctx.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

// Sends one fact; false (the host's message given and the stop flag set)
// when the output service refuses it.
bool fact(RunContext* run, void* f, ObjAttr* a, int32_t n) {
  const int32_t rc = objsend(f, nullptr, kMsgAddFact, n, a);
  // Zero and positive statuses count as success. Only a negative one is reported to the host and
  // raises the stop flag, and the false result keeps the callers from sending further facts.
  if (rc >= 0) return true;
  qzMsgPutRc((uint32_t)rc);
  run->ps->stop = 1;
  return false;
}

// The name is cut to nameLen characters first, and the std::string supplies the terminating zero
// that c_str() hands on.
HostString* nameOf(const SymbolRecord* s) { return qzStringFromC(std::string(s->name, s->nameLen).c_str()); }

}  // namespace

int32_t obssum_width(int32_t v) {
  // Negative values must be caught first: -5 would otherwise pass the v < 10 test and get width 1,
  // leaving no room for its sign.
  if (v < 0) return 2;
  if (v < 10) return 1;
  if (v < 100) return 2;
  if (v < 1000) return 3;
  if (v < 10000) return 4;
  if (v < 100000) return 5;
  return 7;
}

bool obssum_intfact(RunContext* run, void* f, int32_t column, HostString* label, int32_t v, int32_t width) {
  ObjAttr a[] = {ObjAttr::Int(kOaFactColumn, column), ObjAttr::Str(kOaLabel, label), ObjAttr::Int(kOaValue, v),
                 ObjAttr::Int(kOaWidth, width > 0 ? width : obssum_width(v)), ObjAttr::Int(kOaDecimals, 0)};
  return fact(run, f, a, 5);
}

bool obssum_numfact(RunContext* run, void* f, int32_t column, HostString* label, double v, const char* format) {
  ObjAttr a[] = {ObjAttr::Int(kOaFactColumn, column), ObjAttr::Str(kOaLabel, label), ObjAttr::Dbl(kOaValue, v), ObjAttr::Int(kOaWidth, 9),
                 ObjAttr::Text(kOaFormat, format, (int64_t)std::strlen(format))};
  return fact(run, f, a, 5);
}

void* obssum_open(RunContext* run) {
  ProcState* ps = run->ps;
  void* mgr = ps->outputManager;
  if (!mgr || ps->print.noPrint) return nullptr;
  ObjAttr c[] = {ObjAttr::Text(kOaSystem, "wyr", 3),  ObjAttr::Text(kOaObjectKind, "factoid", 7),
                 ObjAttr::Obj(kOaNewObject, nullptr),    ObjAttr::Int(kOaParentLevel, -1),
                 ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kObservationSummary)), ObjAttr::Text(kOaName, "ObsSummary", 10),
                 ObjAttr::Text(kOaHeading, "", 0)};
  const int32_t rc = objsend(mgr, nullptr, kMsgCreate, 7, c);
  // The new object comes back in the kOaNewObject entry, which went in as null. Index 2 is that
  // entry's position in c, so the two must change together.
  void* f = rc < 0 ? nullptr : c[2].value.p;
  if (!f) {
    // A null object with a non-negative status has no error code to report, so only the stop flag
    // is set.
    if (rc < 0) qzMsgPutRc((uint32_t)rc);
    ps->stop = 1;
    return nullptr;
  }
  ObjAttr pub[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, f), ObjAttr::Text(kOaPath, "kym.model.ObsSummary", 20)};
  objsend(mgr, nullptr, kMsgPublish, 3, pub);
  return f;
}

bool obssum_idfacts(RunContext* run, void* f) {
  const SymbolRecord* rv = run->ds ? run->ds->range.var : nullptr;
  bool ok = true;
  // The RANGE value goes to column 2; the ID variables below take columns 2 to 5, the fourth (i =
  // 3) landing in column 5.
  if (rv && rv->value) ok = obssum_numfact(run, f, 2, nameOf(rv), *rv->value, "BEST9.");
  const SymbolList& ids = run->ps->modelLists[kModelIds];
  for (int32_t i = 0; ok && i < ids.count && i < 4; ++i) {
    const SymbolRecord* s = ids.items[i];
    if (s->type == 'c') {
      // A null text or a negative length yields an empty string. The attribute points into this
      // local copy, which must live until fact returns.
      const std::string text = s->text ? std::string(s->text, (size_t)std::max(s->length, 0)) : std::string();
      ObjAttr a[] = {ObjAttr::Int(kOaFactColumn, i + 2), ObjAttr::Str(kOaLabel, nameOf(s)),
                     ObjAttr::Text(kOaValue, text.c_str(), (int64_t)text.size()), ObjAttr::Int(kOaWidth, 10)};
      ok = fact(run, f, a, 4);
    } else {
      // An ID variable without a value cell is still sent, as the missing value, so its label and
      // column stay in the summary.
      ok = obssum_numfact(run, f, i + 2, nameOf(s), s->value ? *s->value : kMissing, "BEST8.");
    }
  }
  return ok;
}

void obssum_close(void* f) { objsend(f, nullptr, kMsgClose, 0, nullptr); }

void obssum_fitrpt(RunContext* run, const ObsSumFit& o) {
  void* f = obssum_open(run);
  if (!f) return;
  auto label = [](int n) { return qzStringFromMsg(kDomain, n); };
  bool ok = true;
  if (o.mode >= 1) ok = obssum_intfact(run, f, 1, label(msg235::kObsSummaryIterationLabel), o.iteration);
  if (ok && o.mode > 1) ok = obssum_intfact(run, f, 2, label(msg235::kObsSummarySubiterationLabel), o.subIteration);
  // The observation number follows the counters shown before it: column 1 in mode 0, column 2
  // after the iteration in mode 1, column 3 after the sub-iteration in mode 2.
  if (ok) ok = obssum_intfact(run, f, o.mode == 0 ? 1 : o.mode + 1, label(msg235::kObsSummaryObservationLabel), o.obs);
  if (ok) ok = obssum_idfacts(run, f);
  // A weight other than 1.
  if (ok && !(std::isfinite(o.weight) && o.weight == 1))
    ok = obssum_numfact(run, f, 2, label(msg235::kObsSummaryWeightLabel), o.weight, "BEST9.");
  // The close message is sent only when each fact was accepted; after a refusal the stop flag is
  // already set.
  if (ok) obssum_close(f);
}
