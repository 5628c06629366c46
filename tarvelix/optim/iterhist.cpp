// The iteration history table (IterInfo) and the short iteration label of
// matrix titles.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/msg.h"
#include "host/output.h"
#include "tarvelix/frame/hostrc.h"
#include "host/missing.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/optim/optinternal.h"
#include "msg_codes.h"

using namespace optim_detail;

namespace {

// Chooses how a row leaves modoptim_iterinforow: when quiet, rows are just added to the open
// table; otherwise each row is published and delivered at once, so that it falls between the other
// prints of its iteration.
bool quiet(const OptState* o) { return o->printLevel <= 1 && !o->printXpx && !o->printInvXpx; }

// Zero and positive codes pass silently; a negative one goes to hostrc_check.
void check(int32_t rc) {
  if (rc < 0) hostrc_check((uint32_t)rc);
}

// Works in a fixed order: create, dynamics, column definitions, end of template. Cells are handed
// over by address and the later add-row calls send no values, so the bound OptState fields,
// o->step, the parms array and the text buffers must stay in place while the table is in use.
void defineTable(OptState* o, OptFn addColumns) {
  const bool q = quiet(o);
  // The create call hands the new object back in create[2], which is read below by position, so
  // optional attributes go after the four fixed ones. At most seven of the eight slots are filled.
  ObjAttr create[8] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "data", 4), ObjAttr::Obj(kOaNewObject, nullptr),
                       ObjAttr::Int(kOaParentLevel, -1)};
  int32_t na = 4;
  if (q) create[na++] = ObjAttr::Int(kOaQuiet, 1);
  create[na++] = ObjAttr::Str(kOaLabel, qzStringFromMsg(msg235::kDomain, msg235::kIterationHistory));
  create[na++] = ObjAttr::Str(kOaName, qzStringFromC("IterInfo"));
  check(objsend(o->outParent, nullptr, kMsgCreate, na, create));
  void* t = create[2].value.p;
  ObjAttr wrap[] = {ObjAttr::Str(kOaDynamicName, qzStringFromC("Wrap")), ObjAttr::Int13(kOaValue, q ? 1 : 0)};
  objsend(t, nullptr, kMsgDynamic, 2, wrap);
  o->iterTable = t;
  auto col = [&](int32_t msg, const char* name, const char* letter, void* cell) {
    wyrdefcol(t, msg ? qzStringFromMsg(235, msg) : qzStringFromC(""), name, letter, cell);
  };
  col(0, "Esttype", "c", o->estType);
  col(800, "Iteration", "d", &o->iter);
  col(802, "Nobs", "L", &o->nobs);
  col(812, "R", "p", &o->convR);
  col(804, "Objective", "g", &o->objective);
  if (o->printDetail) {
    col(827, "Subiteration", "d", &o->subIter);
    if (modoptim_methoddef(o->method).damped)
      col(828, "lambda", "g", &o->step->lambda);
    else
      col(823, "stepsize", "g", &o->lineSearch.stepTaken);
    col(810, "theta", "g", &o->theta);
    col(809, "RankXPX", "d", &o->rankXpx);
    col(811, "Phi", "g", &o->phi);
    // If either buffer cannot be had, both columns are left out and the table is still defined;
    // the row code tests each pointer before writing through it.
    o->ppcText = static_cast<char*>(qzPoolAlloc(o->pool, 256, kPoolZero));
    o->rpcText = static_cast<char*>(qzPoolAlloc(o->pool, 256, kPoolZero));
    if (o->ppcText && o->rpcText) {
      std::memset(o->ppcText, 0, 256);
      std::memset(o->rpcText, 0, 256);
      col(815, "ppc", "l", o->ppcText);
      col(240, "rpc", "l", o->rpcText);
    }
    if (o->constrCap != 0) col(824, "ActiveConstraints", "d", &o->step->nActive);
  } else {
    col(233, "Nsubit", "d", &o->subIter);
  }
  if (addColumns) addColumns(o);
  // Holds the longest label length plus 8, but at least 9: a longest label of 12 characters sends
  // 20 as maxnaml.
  int32_t w = 9;
  for (int32_t i = 0; i < o->nParm; ++i) {
    const char* l = o->parmLabels ? o->parmLabels[i] : nullptr;
    const int32_t len = l ? (int32_t)std::strlen(l) : 0;
    HostString* s = qzStringFromC(l ? l : "", (size_t)len);
    ObjAttr a[] = {ObjAttr::Int(kOaWidth, 12),     ObjAttr::Int(kOaDecimals, 89),  ObjAttr::Str(kOaName, s),
                   ObjAttr::Str(kOaLabel, s),      ObjAttr::Cell(kOaCell, o->parms + i), ObjAttr::Int(kOaColumnType, 5),
                   ObjAttr::Str(kOaPath, qzStringFromC("parameter"))};
    check(objsend(t, nullptr, kMsgDefColumn, 7, a));
    w = std::max(w, len + 8);
  }
  ObjAttr width[] = {ObjAttr::Str(kOaDynamicName, qzStringFromC("maxnaml")), ObjAttr::Int13(kOaValue, (uint32_t)w)};
  check(objsend(t, nullptr, kMsgDynamic, 2, width));
  check(objsend(t, nullptr, kMsgEndTemplate, 0, nullptr));
}

// One row sent out at once, between the prints of its iteration.
int32_t interleavedRow(OptState* o, bool closeAfter) {
  if (!o->rowAttr) o->rowAttr = qzStringFromC("kym.model.IterHistory");
  ObjAttr a[] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, o->iterTable), ObjAttr::Str(kOaPath, o->rowAttr)};
  int32_t rc = objsend(o->outParent, nullptr, kMsgPublish, 3, a);
  if (rc < 0) {
    qzMsgPutRc((uint32_t)rc);
    return 1;
  }
  // The publish call returns the row object in its first attribute; it is kept because the deliver
  // call needs it after the table has been closed.
  o->iterRow = a[0].value.p;
  rc = objsend(o->iterTable, nullptr, kMsgAddRow, 0, nullptr);
  if (rc < 0) {
    qzMsgPutRc((uint32_t)rc);
    return 1;
  }
  // With the row-part attribute the close leaves iterTable in use for later rows; the plain close
  // is for a one-row table that the caller then drops.
  ObjAttr one[] = {ObjAttr::Int(kOaRowPart, 1)};
  rc = closeAfter ? objsend(o->iterTable, nullptr, kMsgClose, 0, nullptr) : objsend(o->iterTable, nullptr, kMsgClose, 1, one);
  if (rc < 0) {
    qzMsgPutRc((uint32_t)rc);
    return 1;
  }
  ObjAttr row[] = {ObjAttr::Obj(kOaUncoded, o->iterRow)};
  rc = objsend(o->outParent, nullptr, kMsgDeliver, 1, row);
  if (rc < 0) {
    // A failed delivery ends the call with 1 for a one-row table; for a continuing table the code
    // goes to hostrc_check instead, and if that returns, the row counts as sent.
    if (closeAfter) {
      qzMsgPutRc((uint32_t)rc);
      return 1;
    }
    hostrc_check((uint32_t)rc);
  }
  o->iterRow = nullptr;
  return 0;
}

}  // namespace

void modoptim_iterinfodef(OptState* o, OptFn addColumns) { defineTable(o, addColumns); }

// Needs no prior modoptim_iterinfodef: without a table it opens an "esterr" group, defines a table
// for this single row, sends it and closes both, even when quiet. Returns 0, or 1 after reporting
// a failed row.
int32_t modoptim_iterinforow(OptState* o) {
  bool created = false;
  if (!o->iterTable) {
    if (o->iterGroup) {
      objsend(o->iterGroup, nullptr, kMsgCloseGroup, 0, nullptr);
      o->iterGroup = nullptr;
    }
    ObjAttr g[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, qzStringFromC("esterr")),
                   ObjAttr::Str(kOaLabel, qzStringFromMsg(msg235::kDomain, msg235::kIterationReport))};
    objsend(o->outParent, nullptr, kMsgOpenGroup, 3, g);
    o->iterGroup = g[0].value.p;
    defineTable(o, nullptr);
    created = true;
  }
  if (o->printDetail) {
    if (o->ppcText) {
      o->ppcText[0] = 0;
      // The text is emptied first, so a negative index or a nonfinite value shows a blank cell
      // instead of the previous row's text. A value of 0.00123 for label b1 becomes "0.00123(b1)".
      // The rpc text below is blank at iteration 0 as well.
      if (o->ppcIndex >= 0 && !nonfinite(o->ppc))
        std::snprintf(o->ppcText, 256, "%6.8g(%s)", o->ppc,
                      o->parmLabels && o->parmLabels[o->ppcIndex] ? o->parmLabels[o->ppcIndex] : "");
    }
    if (o->rpcText) {
      o->rpcText[0] = 0;
      if (o->iter != 0 && o->rpcIndex >= 0 && !nonfinite(o->rpc))
        std::snprintf(o->rpcText, 256, "%6.8g(%s)", o->rpc,
                      o->parmLabels && o->parmLabels[o->rpcIndex] ? o->parmLabels[o->rpcIndex] : "");
    }
  }
  if (quiet(o) && !created) {
    const int32_t rc = objsend(o->iterTable, nullptr, kMsgAddRow, 0, nullptr);
    if (rc < 0) {
      qzMsgPutRc((uint32_t)rc);
      return 1;
    }
  } else if (!created) {
    if (interleavedRow(o, false)) return 1;
  }
  if (created) {
    if (interleavedRow(o, true)) return 1;
    // Clearing the pointer makes the next call build a fresh one-row table instead of adding to
    // the closed one.
    o->iterTable = nullptr;
    o->iterRow = nullptr;
    if (o->iterGroup) objsend(o->iterGroup, nullptr, kMsgCloseGroup, 0, nullptr);
    o->iterGroup = nullptr;
  }
  return 0;
}

// Needs 60 writable bytes at record and 8 readable bytes at name, which may lack a terminator.
// Returns record.
char* modoptim_numlabel(double value, const char* name, char* record) {
  std::memset(record, 0, 60);
  char nm[9];
  std::memcpy(nm, name, 8);
  nm[8] = 0;
  int len = qzMsgFormat(msg235::kDomain, msg235::kNamedIterationRecordLabel, {MsgArg::S(nm)}, record, 60);
  if (len < 0) len = 0;
  // Measured in the record itself and capped at 59, so the appended text has at least one byte for
  // its terminator.
  len = (int)strnlen(record, 59);
  if (!nonfinite(value)) {
    // The cast drops the fraction, so 3.9 is shown as 3; a nonfinite value takes the start text
    // instead.
    std::snprintf(record + len, (size_t)(60 - len), "%d", (int)value);
  } else {
    const char* t = nullptr;
    int32_t tl = 0;
    if (qzMsgTextGet(msg235::kDomain, msg235::kStart, &t, &tl) == 0 && t)
      std::snprintf(record + len, (size_t)(60 - len), "%.*s", (int)tl, t);
  }
  record[59] = 0;
  return record;
}
