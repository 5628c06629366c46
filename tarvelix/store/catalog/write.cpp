// The catalog form of a stored model (see write.h).
#include "tarvelix/store/catalog/write.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/catalogs.h"
#include "host/missing.h"
#include "host/msg.h"
#include "host/program.h"
#include "host/tables.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/store/fitoptions.h"
#include "tarvelix/store/modstore.h"
#include "tarvelix/store/catalog/hostlists.h"
#include "tarvelix/store/catalog/listreader.h"
#include "tarvelix/store/catalog/read.h"
#include "tarvelix/store/xml/descsets.h"
#include "tarvelix/store/xml/writerecords.h"
#include "tarvelix/store/storedstatements.h"
#include "tarvelix/store/storedsets.h"
#include "tarvelix/store/storetext.h"
#include "msg_codes.h"

// The extended attribute of the data set of a catalog-form model's
// observations that names its model.
constexpr char kObsOwnerKey[] = "\"storedModel\":\"";

namespace {

// A statement text is kept in pieces of at most this many characters.
constexpr size_t kPieceChars = 200;

using storetext::nameOf;
using storetext::names;
using storetext::trimText;

// Builds a tree; the first failing operation's code is kept and every later
// operation is skipped, so a tree is either whole or refused.
struct Tree {
  HostListSpace* space;
  int32_t status = 0;

  HostList* list(uint32_t* id) {
    HostList* l = nullptr;
    const uint32_t i = status ? 0 : qzListCreate(&l, space, 'T');
    if (!i && !status) status = 1;
    if (id) *id = i;
    return i ? l : nullptr;
  }
  void keep(int rc) {
    if (rc && !status) status = rc;
  }
  static int32_t len(const std::string& s) { return (int32_t)s.size(); }
  // A new sub-list attached under `name`.
  HostList* sub(HostList* parent, const std::string& name) {
    uint32_t id = 0;
    HostList* l = list(&id);
    if (!l) return nullptr;
    keep(qzListAddList(parent, id, -1, name.data(), len(name)));
    return status ? nullptr : l;
  }
  void text(HostList* l, const std::string& name, const std::string& value) {
    if (!status) keep(qzListAddText(l, value.data(), len(value), -1, name.data(), len(name)));
  }
  void flag(HostList* l, const std::string& name, bool on) {
    if (on) text(l, name, "y");
  }
  void letter(HostList* l, const std::string& name, char c) { text(l, name, std::string(1, c)); }
  void integer(HostList* l, const std::string& name, int32_t v) {
    if (!status) keep(qzListAddInt(l, v, -1, name.data(), len(name)));
  }
  void shortInt(HostList* l, const std::string& name, int32_t v) {
    if (!status) keep(qzListAddShort(l, (int16_t)std::clamp<int32_t>(v, -32768, 32767), -1, name.data(), len(name)));
  }
  void number(HostList* l, const std::string& name, double v) {
    if (!status) keep(qzListAddDouble(l, v, -1, name.data(), len(name)));
  }
  // A sub-list of unnamed texts.
  void nameList(HostList* parent, const std::string& name, const std::vector<std::string>& items) {
    HostList* l = sub(parent, name);
    for (const std::string& s : items) text(l, "", s);
  }
  // A sub-list of unnamed numbers, set by position.
  void numberList(HostList* parent, const std::string& name, const std::vector<double>& v) {
    HostList* l = sub(parent, name);
    if (l && !v.empty() && modlisthelp_setnum(l, 1, v.data(), (int32_t)v.size()) != 0) keep(kListBadPosition);
  }
  void intList(HostList* parent, const std::string& name, const int32_t* v, int32_t n) {
    HostList* l = sub(parent, name);
    if (l && n > 0 && v && modlisthelp_setint(l, 1, v, n) != 0) keep(kListBadPosition);
  }
  // The operands of an error model as written: a name is an unnamed text,
  // a constant an unnamed number.
  void operands(HostList* parent, const std::string& name, const SymbolList& ops) {
    HostList* l = sub(parent, name);
    for (int32_t i = 0; l && i < ops.count && !status; ++i) {
      const SymbolRecord* s = ops.items ? ops.items[i] : nullptr;
      if (s && s->kind == 'l') keep(qzListAddDouble(l, s->value ? *s->value : kMissing, -1, "", 0));
      else text(l, "", nameOf(s));
    }
  }
  // A statement's text as "equation1", "equation2", ... of 200 characters.
  void pieces(HostList* parent, const std::string& textValue) {
    HostList* l = sub(parent, "equations");
    for (size_t at = 0, k = 1; at < textValue.size(); at += kPieceChars, ++k)
      text(l, "equation" + std::to_string(k), textValue.substr(at, kPieceChars));
  }
};

using storetext::hypText;
using storetext::codeText;

void statements(Tree& t, HostList* model, RunContext* run) {
  const ProcState* ps = run->ps;
  HostList* restricts = t.sub(model, "Restrict");
  int i = 1;
  for (auto* r = static_cast<const RestrictStmtRecord*>(ps->restricts.head); r && !t.status; r = r->next, ++i) {
    HostList* s = t.sub(restricts, "restrict" + std::to_string(i));
    t.pieces(s, codeText(run, r->code));
  }
  HostList* tests = t.sub(model, "test");
  i = 1;
  for (auto* h = static_cast<const HypStmtRecord*>(ps->tests.head); h && !t.status; h = h->next, ++i) {
    HostList* s = t.sub(tests, "test" + std::to_string(i));
    if (const std::string name = storetext::testName(h); !name.empty()) t.text(s, "name", name);
    t.pieces(s, hypText(run, h));
    t.shortInt(s, "WALD", (h->kinds & kTestWald) ? 1 : 0);
    t.shortInt(s, "LR", (h->kinds & kTestLr) ? 1 : 0);
    t.shortInt(s, "LM", (h->kinds & kTestLm) ? 1 : 0);
    t.nameList(s, "TEST_ANSWER", names(h->results));
  }
  HostList* ests = t.sub(model, "estimate");
  i = 1;
  for (auto* h = static_cast<const HypStmtRecord*>(ps->estimates.head); h && !t.status; h = h->next, ++i) {
    HostList* s = t.sub(ests, "estimate" + std::to_string(i));
    if (h->name && h->nameLen > 0) t.text(s, "name", std::string(h->name, (size_t)h->nameLen));
    // The terms as the statement writes them, each after its label.
    std::string terms;
    for (int32_t k = 0; k < h->results.count; ++k) {
      const SymbolRecord* r = h->results.items[k];
      if (k) terms += ", ";
      if (r && r->info && r->info->label && r->info->labelLen > 0)
        terms += modstore_quoted(std::string(r->info->label, (size_t)r->info->labelLen)) + " ";
      terms += storetext::exprText(run, h->results.items[k]);
    }
    t.pieces(s, terms);
    t.nameList(s, "EST_ANSWER", names(h->results));
  }
  HostList* bounds = t.sub(model, "bounds");
  i = 1;
  for (auto* b = static_cast<const BoundsStmtRecord*>(ps->bounds.head); b && !t.status; b = b->next, ++i) {
    HostList* s = t.sub(bounds, "bound" + std::to_string(i));
    t.nameList(s, "eqbnds1", names(b->lower));
    t.nameList(s, "eqbnds2", names(b->upper));
    t.nameList(s, "strtbnds1", names(b->strictLower));
    t.nameList(s, "strtbnds2", names(b->strictUpper));
    t.nameList(s, "bounds", names(b->operands));
  }
}

// The step's ERRORMODEL statements (the loaded ones with them), oldest
// first, as "cdf" with one "errormodel%i" list each, counted from 0: the
// equations, the distribution with its operands as the statement gave them
// (names as texts, constants as numbers), the CDF= distribution when one
// was given, the tail options and the frequency operands. Nothing when the
// step has none.
void errorModels(Tree& t, HostList* est, RunContext* run) {
  std::vector<const ErrorModelRecord*> recs;
  for (const ErrorModelRecord* r = run->ps->errorModels; r; r = r->next)
    if (r->eqCount > 0 && r->equations) recs.insert(recs.begin(), r);
  if (recs.empty()) return;
  HostList* cdf = t.sub(est, "cdf");
  int i = 0;
  for (const ErrorModelRecord* r : recs) {
    HostList* e = t.sub(cdf, "errormodel" + std::to_string(i++));
    std::vector<std::string> eqs;
    for (int32_t k = 0; k < r->eqCount; ++k) eqs.push_back(nameOf(r->equations[k]));
    t.nameList(e, "eq", eqs);
    t.shortInt(e, "dist", r->distKind);
    const SymbolList& ops = r->operands.count > 0 ? r->operands : r->params;
    if (ops.count > 0) t.operands(e, "parms", ops);
    const std::string dist(r->distName, strnlen(r->distName, sizeof r->distName));
    if (!dist.empty()) t.text(e, "distname", dist);
    if (r->cdfGiven) {
      t.shortInt(e, "cdfdist", r->cdfKind);
      if (r->cdfParams.count > 0) t.operands(e, "cdfparms", r->cdfParams);
    }
    t.shortInt(e, "tails", r->tailKind);
    t.number(e, "df", r->tailDf);
    t.number(e, "percent", r->tailPercent);
    t.flag(e, "discrete", r->discrete != 0);
    t.flag(e, "symtails", r->symmetricTails != 0);
    if (r->freqParams.count > 0) t.operands(e, "lambda", r->freqParams);
  }
}

// The step's MOMENT statements (the loaded ones with them), in the order
// written, as "moment" with one text "moment%i" each, counted from 0: the
// statement as modgen_momenttext writes it. Nothing when the step has none.
void moments(Tree& t, HostList* est, RunContext* run) {
  if (!run->ps->moments) return;
  HostList* l = t.sub(est, "moment");
  int i = 0;
  for (const MomentRecord* m = run->ps->moments; m; m = m->next) t.text(l, "moment" + std::to_string(i++), m->text);
}

// The items of the stored fit options of one sub-list: flags ("y") when
// set, numbers when finite, letters and texts when not empty.
void catalogRows(Tree& t, HostList* l, const char* catList, const RunContext* run) {
  if (!l) return;
  for (const StoredFitOption& o : modstore_fitoptions()) {
    if (std::strcmp(o.catList, catList) != 0) continue;
    if (o.isText()) {
      if (const std::string v = o.getText(run); !v.empty()) t.text(l, o.catItem, v);
      continue;
    }
    const double v = o.get(run) + o.catOffset;
    if (o.kind == 'f') t.flag(l, o.catItem, v != 0);
    else if (o.kind == 'i') t.integer(l, o.catItem, (int32_t)v);
    else if (std::isfinite(v)) t.number(l, o.catItem, v);
  }
}

void fitOptions(Tree& t, HostList* est, RunContext* run, const StoredFit& fit) {
  const StmtOptions* o = run->opts;
  const ProcState* ps = run->ps;
  std::vector<std::string> parms;
  std::vector<double> values;
  for (const StoredParm& p : fit.parms) {
    parms.push_back(p.name);
    values.push_back(p.value);
  }
  t.nameList(est, "parm", parms);
  t.numberList(est, "parmest", values);
  if (!fit.covb.empty()) t.numberList(est, "parmcov", fit.covb);
  t.integer(est, "nobs", fit.nobs);
  t.shortInt(est, "prncmp", modstore_components(run, (int32_t)fit.equations.size()));
  HostList* em = t.sub(est, "est_method");
  t.text(em, "method", fit.method);
  // The options of the table, sub-list by sub-list ("" is the Estimates
  // list itself); the break points and the data sets follow.
  catalogRows(t, em, "est_method", run);
  catalogRows(t, t.sub(est, "inst_options"), "inst_options", run);
  catalogRows(t, est, "", run);
  catalogRows(t, t.sub(est, "min_options"), "min_options", run);
  HostList* po = t.sub(est, "print_options");
  catalogRows(t, po, "print_options", run);
  t.integer(po, "chow", o->chow);
  if (o->chow > 0 && o->chowPoints) t.intList(po, "chowpnts", o->chowPoints, o->chow);
  t.integer(po, "pchow", o->pchow);
  if (o->pchow > 0 && o->pchowPoints) t.intList(po, "pchowpnts", o->pchowPoints, o->pchow);

  HostList* dop = t.sub(est, "data_options");
  if (const DataSetState* ds = run->ds) {
    for (const StoredDataSet& r : kStoredDataSets) {
      const char* n = ds->holders[r.holder].name;
      if (n[0] && n[0] != ' ') t.text(dop, r.catalogItem, trimText(n, std::strlen(n)));
    }
  }
  catalogRows(t, dop, "data_options", run);
}

// ------------------------------------------------------------ program entry
// The program store's records become sub-lists of the "Model Program"
// tree: owner, type, subtype and name texts and the record's elements in
// "value" (lists as sub-lists, strings as texts, numbers as doubles).
struct ProgramTree {
  Tree* t;
  HostList* root;
  std::vector<HostList*> open;  // the record's list, then nested lists
};

const char* orEmpty(const char* s) { return s ? s : ""; }

int progBegin(void* w, const char* owner, const char* type, const char* subtype, const char* name) {
  auto* p = static_cast<ProgramTree*>(w);
  HostList* rec = p->t->sub(p->root, "record");
  p->t->text(rec, "owner", orEmpty(owner));
  p->t->text(rec, "type", orEmpty(type));
  p->t->text(rec, "subtype", orEmpty(subtype));
  p->t->text(rec, "name", orEmpty(name));
  HostList* value = p->t->sub(rec, "value");
  p->open.assign(1, value);
  return p->t->status;
}
int progListBegin(void* w, const char* name) {
  auto* p = static_cast<ProgramTree*>(w);
  if (p->open.empty()) return 1;
  p->open.push_back(p->t->sub(p->open.back(), orEmpty(name)));
  return p->t->status;
}
int progListEnd(void* w) {
  auto* p = static_cast<ProgramTree*>(w);
  if (p->open.size() < 2) return 1;
  p->open.pop_back();
  return 0;
}
int progString(void* w, const char* name, const char* text, int64_t len) {
  auto* p = static_cast<ProgramTree*>(w);
  if (p->open.empty()) return 1;
  const std::string v = !text ? std::string() : len < 0 ? std::string(text) : std::string(text, (size_t)len);
  if (v.size() <= kProgramTextPiece) {
    p->t->text(p->open.back(), orEmpty(name), v);
    return p->t->status;
  }
  // A text longer than a list item holds (a program section of thousands
  // of statements) is kept as an array of its pieces under its name; the
  // reader joins them (modstore_programrecords), so the catalog form keeps
  // what the XML form keeps.
  uint32_t id = 0;
  HostList* pieces = p->t->list(&id);
  if (!pieces) return p->t->status ? p->t->status : 1;
  const std::string shown = orEmpty(name);
  if (const int rc = qzListAddArray(p->open.back(), id, shown.data(), (int32_t)shown.size())) {
    if (HostList* l = qzListFromId(id, p->t->space)) qzListDelete(l, 1, p->t->space);
    p->t->keep(rc);
    return rc;
  }
  for (size_t at = 0; at < v.size() && !p->t->status; at += kProgramTextPiece)
    p->t->text(pieces, "", v.substr(at, kProgramTextPiece));
  return p->t->status;
}
int progNumber(void* w, const char* name, double v) {
  auto* p = static_cast<ProgramTree*>(w);
  if (p->open.empty()) return 1;
  p->t->number(p->open.back(), orEmpty(name), v);
  return p->t->status;
}
int progEnd(void* w) {
  auto* p = static_cast<ProgramTree*>(w);
  if (p->open.size() != 1) return 1;
  p->open.clear();
  return 0;
}

// Deletes a tree when it goes out of scope.
struct TreeGuard {
  HostListSpace* space;
  uint32_t id;
  ~TreeGuard() {
    if (id)
      if (HostList* l = qzListFromId(id, space)) qzListDelete(l, 1, space);
  }
};

// Closes the catalog when it goes out of scope.
struct CatalogGuard {
  HostCatalog* cat = nullptr;
  // A catalog left open here is on a failure path: a grouped one keeps
  // nothing of what it wrote.
  ~CatalogGuard() {
    if (cat) qzCatalogClose(cat, 1);
  }
};

// Opens the catalog of target (library.member) for update, created when
// missing, into cat; the host's status.
int openForUpdate(const StoreTarget& target, CatalogGuard* cat, bool grouped = false) {
  HostCatalogRequest cr{};
  std::memset(cr.library, ' ', sizeof cr.library);
  std::memcpy(cr.library, target.library.data(), std::min(target.library.size(), sizeof cr.library));
  cr.catalogLen = (uint16_t)std::min(target.member.size(), sizeof cr.catalog);
  std::memcpy(cr.catalog, target.member.data(), cr.catalogLen);
  cr.mode = kCatalogUpdate | kCatalogCreate | (grouped ? kCatalogGrouped : 0u);
  return qzCatalogOpen(&cr, &cat->cat);
}

// The request of one entry of an open catalog; the entry name is cut to
// the field, and its length with it.
HostEntryRequest entryRequest(HostCatalog* cat, const std::string& entry, const char* type, int32_t mode) {
  HostEntryRequest er{};
  er.catalog = cat;
  er.entryLen = (uint16_t)std::min(entry.size(), sizeof er.entry);
  std::memcpy(er.entry, entry.data(), er.entryLen);
  std::memset(er.type, ' ', 8);
  std::memcpy(er.type, type, std::min<size_t>(std::strlen(type), 8));
  er.mode = mode;
  er.reserved = -1;
  return er;
}

// Writes one entry: the tree under its name; the entry replaces the earlier
// one only when all of it was written.
int32_t writeEntry(HostCatalog* cat, const std::string& entry, const char* type, const std::string& label,
                   HostListSpace* space, const char* treeName, uint32_t rootId, std::string* why) {
  HostEntryRequest er = entryRequest(cat, entry, type, kEntryWrite);
  er.labelLen = (uint16_t)std::min<size_t>(label.size(), sizeof er.label);
  std::memcpy(er.label, label.data(), er.labelLen);
  HostEntry* e = nullptr;
  if (const int st = qzMemberOpen(&er, &e)) {
    *why = "the entry could not be opened (status " + std::to_string(st) + ")";
    return st;
  }
  if (const int rc = qzListSaveEntry(space, treeName, (int32_t)std::strlen(treeName), rootId, e)) {
    qzEntryClose(e, 1);
    qzMsgPut(kListMsgDomain, rc, {});
    *why = "the list tree could not be written";
    return rc;
  }
  if (const int st = qzEntryClose(e, 0)) {
    *why = "the entry could not be closed (status " + std::to_string(st) + ")";
    return st;
  }
  return 0;
}

}  // namespace

HostListSpace* modfmlink_space() {
  HostListSpace* space = nullptr;
  if (qzListSpaceGet(&space) != 0 || !space || qzListSpaceInit(space) != 0) {
    qzMsgPut(kListMsgDomain, kListNoSpace, {});
    return nullptr;
  }
  return space;
}

int32_t modstore_catalogtree(RunContext* run, HostListSpace* space, const std::string& entry, const std::string& label,
                             const StoredFit* fit, uint32_t* rootId, const std::string& obsData) {
  *rootId = 0;
  Tree t{space};
  uint32_t id = 0;
  HostList* root = t.list(&id);
  if (!root) return t.status;
  TreeGuard guard{space, id};
  const ProcState* ps = run->ps;
  HostList* m = t.sub(root, entry);
  if (!label.empty()) t.text(m, "label", label);
  t.text(m, "modelfile", entry + ".MODEL");
  if (!obsData.empty()) t.text(m, "obsdata", obsData);
  std::vector<std::string> endo = names(ps->modelLists[kModelSub3]);
  if (endo.empty() && fit) endo = fit->equations;
  const SymbolList* inst = &ps->modelLists[kModelInstruments];
  if (fit && run->opts && run->opts->instList.count > 0) inst = &run->opts->instList;
  if (fit) t.integer(m, "nparms", (int32_t)fit->parms.size());
  t.integer(m, "maxlag", ps->maxLag);
  t.nameList(m, "endo", endo);
  t.nameList(m, "exog", names(ps->modelLists[kModelSub2]));
  if (fit) {
    if (!fit->residualNames.empty()) t.nameList(m, "resid", fit->residualNames);
    if (!fit->eqs.empty()) {
      HostList* rese = t.sub(m, "RESE");
      for (const StoredEq& e : fit->eqs) {
        HostList* q = t.sub(rese, e.name);
        t.number(q, "DF", e.df);
        t.number(q, "DFE", e.dfe);
        t.number(q, "SSE", e.sse);
        t.number(q, "MSE", e.mse);
        t.number(q, "RMSE", e.rmse);
        t.number(q, "RSQUARE", e.rsq);
        t.number(q, "ARSQUARE", e.arsq);
        if (e.hasDw) t.number(q, "Durbin", e.dw);
      }
    }
    if (!fit->eqDf.empty()) t.numberList(m, "eqdf", fit->eqDf);
    std::vector<std::string> eqs = fit->equations;
    if (eqs.empty()) eqs = names(ps->modelLists[kModelEqs]);
    t.nameList(m, "equation", eqs);
  } else {
    t.nameList(m, "instr", names(*inst, true));
    t.nameList(m, "parm", names(ps->modelLists[kModelParms], true));
  }
  t.nameList(m, "idvars", names(ps->modelLists[kModelIds]));
  t.nameList(m, "control", names(ps->modelLists[kModelClass30]));
  if (run->ds && run->ds->outVars.count > 0) t.nameList(m, "outvars", names(run->ds->outVars));
  if (fit) {
    t.nameList(m, "fiteqs", run->opts ? names(run->opts->eqList) : std::vector<std::string>{});
    t.nameList(m, "instr", names(*inst, true));
  }
  // The equations' own instrument lists, in the order written: "eqinstr"
  // holds a list per equation, its "name" and its "instr" names.
  {
    std::vector<const InstrumentRecord*> own;
    for (auto* r = static_cast<const InstrumentRecord*>(ps->instrumentChain); r; r = r->next)
      if (r->equation) own.insert(own.begin(), r);
    if (!own.empty()) {
      HostList* all = t.sub(m, "eqinstr");
      int k = 0;
      for (const InstrumentRecord* r : own) {
        HostList* e = t.sub(all, "eq" + std::to_string(++k));
        t.text(e, "name", nameOf(r->equation));
        t.nameList(e, "instr", names(r->instruments));
      }
    }
  }
  statements(t, m, run);
  if (fit) {
    HostList* est = t.sub(m, "Estimates");
    const int64_t n = fit->sDim;
    const size_t packed = (size_t)(n * (n + 1) / 2);
    std::vector<double> s = fit->s;
    if (s.size() != packed) {
      s.assign(packed, 0.0);
      for (int64_t i = 0, k = 0; i < n; ++i, k += i + 1) s[(size_t)k] = 1.0;
    }
    if (modstore_usesmatrix(run)) t.integer(est, "usesmat", 1);
    t.numberList(est, "SMatrix", s);
    if (fit->convergeStatus != 0) t.shortInt(est, "convstat", fit->convergeStatus);
    HostList* iv = t.sub(est, "interval");
    if (iv && run->opts && run->opts->interval.code != 0 &&
        modlisthelp_writetimeid(&run->opts->interval, nullptr, iv) != 0)
      t.keep(kListBadName);
    errorModels(t, est, run);
    moments(t, est, run);
    fitOptions(t, est, run, *fit);
  }
  if (t.status) return t.status;
  guard.id = 0;
  *rootId = id;
  return 0;
}

namespace {

// The compiled program's records as a "Model Program" tree in the space;
// "" with *id (the caller deletes the tree), or why it could not be built.
std::string programTree(RunContext* run, HostListSpace* space, const char* kind, const std::string& label,
                        uint32_t* id) {
  *id = 0;
  Tree pt{space};
  uint32_t progId = 0;
  HostList* progRoot = pt.list(&progId);
  if (!progRoot) return "the program's list tree could not be built";
  TreeGuard progGuard{space, progId};
  ProgramTree prog{&pt, progRoot, {}};
  const ProgramRecordSink sink{&prog, progBegin, progListBegin, progListEnd, progString, progNumber, progEnd};
  if (const int st = qzProgramStore(run->program, &sink, kind, label.data(), (int64_t)label.size(), 0, "", 0, 1,
                                    nullptr, nullptr))
    return "the compiled program could not be stored (status " + std::to_string(st) + ")";
  if (pt.status) return "the program's list tree could not be built";
  progGuard.id = 0;
  *id = progId;
  return "";
}

// What the store commits, a load takes: the trees about to be committed
// (stateId 0 for a model program stored alone), read back through the
// load's own checks. "" when a load would take them, else why not.
std::string stagedLoadCheck(HostListSpace* space, uint32_t stateId, uint32_t progId, const std::string& model,
                            bool fitted) {
  LoadedDoc doc;
  std::vector<DescRecord> recs;
  if (std::string why = modstore_readcatalogtrees(space, stateId, progId, model, fitted, &doc, &recs); !why.empty())
    return "a load would refuse it: " + why;
  if (std::string why = modstore_loadcheckdoc(doc, stateId != 0); !why.empty())
    return "a load would refuse it: " + why;
  return "";
}

}  // namespace

int32_t modstore_saveprogram(RunContext* run, const StoreTarget& target, std::string* why, bool grouped) {
  const StoreCheckScope checked(run);
  HostListSpace* space = modfmlink_space();
  if (!space) {
    *why = "no list space is available";
    return 1;
  }
  uint32_t progId = 0;
  if (std::string w = programTree(run, space, "Spec", "", &progId); !w.empty()) {
    *why = w;
    return 1;
  }
  TreeGuard progGuard{space, progId};
  // Checked before the catalog is opened: an entry that is not grouped
  // goes in place as it is written.
  if (std::string w = stagedLoadCheck(space, 0, progId, target.model, false); !w.empty()) {
    *why = w;
    return kStoreLoadRefused;
  }
  CatalogGuard cat;
  // Grouped: the entry goes in place at the close, and not at all after a
  // step that logged an ERROR (kStatusNotReplaced, the host warned).
  if (const int st = openForUpdate(target, &cat, grouped)) {
    *why = "the catalog " + target.library + "." + target.member + " could not be opened (status " +
           std::to_string(st) + ")";
    return st;
  }
  if (writeEntry(cat.cat, target.model, "MODEL", "", space, "Model Program", progId, why)) return 1;
  HostCatalog* c = cat.cat;
  cat.cat = nullptr;
  if (const int st = qzCatalogClose(c, 0)) {
    *why = "the entry could not be put in place (status " + std::to_string(st) + ")";
    return st;
  }
  return 0;
}

int32_t modstore_savecatalog(RunContext* run, const StoreTarget& target, const std::string& label,
                             const StoredFit* fit, HostTable* observations) {
  using msg235::kDomain;
  const StoreCheckScope checked(run);
  const std::string shownEntry = target.library + "." + target.member + "." + target.model;
  // The observations' data set goes in place with the entries or not at
  // all: on a failure before the commit it is dropped.
  struct TableGuard {
    HostTable* t;
    ~TableGuard() {
      if (t) qzTableClose(t, 2);
    }
  } obsGuard{observations};
  auto failed = [&](const std::string& why) {
    qzMsgPut(kDomain, msg235::kStoredModelNotWritten,
             {MsgArg::S(target.model.c_str()), MsgArg::S(shownEntry.c_str()), MsgArg::S(why.c_str())});
    run->ps->stop = 1;
    return 1;
  };
  HostListSpace* space = modfmlink_space();
  if (!space) return failed("no list space is available");
  // The data set of the observations, as the entry records it.
  std::string obsData;
  if (observations) {
    char name[258] = {0};
    if (qzTableAttr(observations, kAttrName, name) == 0) {
      uint16_t len = 0;
      std::memcpy(&len, name, sizeof len);
      obsData.assign(name + 2, std::min<size_t>(len, 255));
    }
  }
  uint32_t stateId = 0;
  if (const int32_t st = modstore_catalogtree(run, space, target.model, label, fit, &stateId, obsData)) {
    if (st != 1) qzMsgPut(kListMsgDomain, st, {});
    return failed("the model's list tree could not be built");
  }
  TreeGuard stateGuard{space, stateId};

  // The program's records, as the host's program store writes them.
  uint32_t progId = 0;
  if (std::string why = programTree(run, space, fit ? "Model" : "Spec", label, &progId); !why.empty())
    return failed(why);
  TreeGuard progGuard{space, progId};

  // Stores into one catalog take turns, and a load reads the entries of
  // one commit: the catalog's lock is held until the entries are in place.
  std::string why;
  StoreMemberLock lock;
  if (!lock.take(target.library, target.member, false, &why)) return failed(why);
  CatalogGuard cat;
  if (const int st = openForUpdate(target, &cat, true))
    return failed("the catalog " + target.library + "." + target.member + " could not be opened (status " +
                  std::to_string(st) + ")");
  if (writeEntry(cat.cat, target.model, fit ? "MODPARMS" : "MODSPEC", label, space, "Model State", stateId, &why))
    return failed(why);
  if (writeEntry(cat.cat, target.model, "MODEL", label, space, "Model Program", progId, &why)) return failed(why);
  // A model no load would take is not committed (the grouped entries are
  // dropped with the catalog's close).
  if (std::string w = stagedLoadCheck(space, stateId, progId, target.model, fit != nullptr); !w.empty())
    return failed(w);
  HostCatalog* c = cat.cat;
  cat.cat = nullptr;
  // The entries (and the observations' data set) go in place together.
  HostTable* obs = obsGuard.t;
  obsGuard.t = nullptr;
  if (const int st = qzCatalogCommit(c, obs ? &obs : nullptr, obs ? 1 : 0)) {
    // A step that logged an ERROR stores nothing: the host warned.
    if (st == kStatusNotReplaced) return 2;
    return failed("the entries could not be put in place (status " + std::to_string(st) + ")");
  }
  qzMsgPut(kDomain, msg235::kCatalogModelStored,
           {MsgArg::S(target.model.c_str()), MsgArg::S(target.library.c_str()), MsgArg::S(target.member.c_str()),
            MsgArg::S(target.model.c_str()), MsgArg::S(fit ? "MODPARMS" : "MODSPEC")});
  return 0;
}

// ------------------------------------------------------------ removing
int32_t modstore_deletecatalog(const StoreTarget& target, int32_t* removed) {
  *removed = 0;
  HostCatalogRequest cr{};
  std::memset(cr.library, ' ', sizeof cr.library);
  std::memcpy(cr.library, target.library.data(), std::min(target.library.size(), sizeof cr.library));
  cr.catalogLen = (uint16_t)std::min(target.member.size(), sizeof cr.catalog);
  std::memcpy(cr.catalog, target.member.data(), cr.catalogLen);
  // Opened for reading first: an update open would create a missing catalog.
  cr.mode = kCatalogRead;
  HostCatalog* cat = nullptr;
  if (const int st = qzCatalogOpen(&cr, &cat); st != 0 || !cat) return st ? st : kStatusMemberMissing;
  qzCatalogClose(cat, 0);
  cat = nullptr;
  cr.mode = kCatalogUpdate;
  if (const int st = qzCatalogOpen(&cr, &cat); st != 0 || !cat) {
    qzMsgPutRc((uint32_t)st);
    return st ? st : kStatusMemberMissing;
  }
  // The entries in turn, the program last; the first failure other than a
  // missing entry (a read-only entry, which the host keeps) ends the
  // removal, so that a model whose entry stays keeps its program.
  int32_t failed = 0;
  for (const char* type : {"MODSPEC", "MODPARMS", "MODEL"}) {
    HostEntryRequest er = entryRequest(cat, target.model, type, 0);
    const int st = qzEntryDelete(&er, 0);
    if (st == 0) ++*removed;
    else if (st != kStatusMemberMissing) {
      failed = st;
      break;
    }
  }
  qzCatalogClose(cat, 0);
  if (failed) return failed;
  return *removed ? 0 : kStatusMemberMissing;
}

std::string modstore_obsattrs(const StoreTarget& target) {
  return std::string("{") + kObsOwnerKey + target.library + "." + target.member + "." + target.model + "\"}";
}

std::string modstore_obsowner(const std::string& attrs) {
  const size_t at = attrs.find(kObsOwnerKey);
  if (at == std::string::npos) return "";
  const size_t from = at + sizeof kObsOwnerKey - 1, to = attrs.find('"', from);
  return to == std::string::npos ? std::string() : attrs.substr(from, to - from);
}
