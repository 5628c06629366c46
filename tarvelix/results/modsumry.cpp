// The model summary of a run: the factoid ModSummary with the counts of the
// model's symbols and the tree ModVars of its variables, parameters,
// control variables, equations and exogenous symbols.
#include <cmath>
#include <cstring>

#include "host/missing.h"
#include "host/msg.h"
#include "host/output.h"
#include "host/program.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/results/results.h"
#include "msg_codes.h"

namespace {

using msg235::kDomain;

bool failed(int32_t rc) {
  if (rc >= 0) return false;
  qzMsgPutRc((uint32_t)rc);
  return true;
}

struct TreeRows {
  void* tree;
  bool bad = false;
  void send(int level, ObjAttr value) {
    if (bad) return;
    ObjAttr a[2] = {value, ObjAttr::Int(kOaLevel, level)};
    bad = failed(objsend(tree, nullptr, kMsgAddRow, 2, a));
  }
  void text(int level, const char* t) { send(level, ObjAttr::Str(kOaText, qzStringFromC(t))); }
  void text(int level, int msg) { send(level, ObjAttr::Str(kOaText, qzStringFromMsg(kDomain, msg))); }
  void number(int level, double v) { send(level, ObjAttr::Dbl(kOaText, v)); }
};

bool finite(double v) { return std::isfinite(v); }

// The value of a symbol: its cell (character symbols show a blank), when
// it has one: a variable, or a parameter without a start value, has none
// before the run, and a row of "." under each name would say nothing.
void values(TreeRows& t, const SymbolRecord* s, int level) {
  if (s->type == 'c') t.text(level, " ");
  else if (s->value && !ismissing(*s->value)) t.number(level, *s->value);
}

// What a summary shows: the lists and counts of a run, or of a stored
// model (stored: no program and no values; its endogenous and exogenous
// variables are listed under their own headings).
struct Summary {
  const SymbolList* vars = nullptr;
  const SymbolList* parms = nullptr;
  const SymbolList* ctl = nullptr;
  const SymbolList* ids = nullptr;
  const SymbolList* eqs = nullptr;
  const SymbolList* endo = nullptr;  // stored models
  const SymbolList* exo = nullptr;   // stored models
  int32_t sub3 = 0, sub2 = 0;
  const char* rangeName = nullptr;
  ProgramHandle* prog = nullptr;
  bool detail = false, alt = false, stored = false;
};

int32_t count(const SymbolList* l) { return l && l->items ? l->count : 0; }

void names(TreeRows& t, int heading, const SymbolList* l) {
  if (count(l) <= 0) return;
  t.text(2, heading);
  for (int32_t i = 0; i < l->count; ++i)
    if (l->items[i] && l->items[i]->name) t.text(3, l->items[i]->name);
}

void varlists(TreeRows& t, const Summary& S) {
  const SymbolList* vars = S.vars;
  const SymbolList* parms = S.parms;
  const SymbolList* ctl = S.ctl;
  t.text(1, "");
  if (count(vars) > 0) {
    t.text(2, 269);
    for (int32_t i = 0; i < vars->count; ++i) {
      t.text(3, vars->items[i]->name);
      values(t, vars->items[i], 4);
    }
  }
  if (S.stored) names(t, msg235::kSummaryEndogenousLabel, S.endo);
  if (count(parms) > 0) {
    // The heading says whether estimates (and their t values) exist.
    int heading = 270;
    for (int32_t i = 0; i < parms->count; ++i) {
      const SymbolValue* r = parms->items[i]->result;
      if (r && finite(r->value[0])) heading = finite(r->value[2]) ? 777 : (heading == 777 ? 777 : 776);
    }
    t.text(2, heading);
    for (int32_t i = 0; i < parms->count; ++i) {
      const SymbolRecord* s = parms->items[i];
      t.text(3, s->name);
      const SymbolValue* r = s->result;
      if (r && finite(r->value[0])) {
        t.number(4, r->value[0]);
        if (finite(r->value[2])) t.number(5, r->value[2]);
      } else {
        values(t, s, 4);
      }
    }
  }
  if (count(ctl) > 0) {
    t.text(2, 271);
    for (int32_t i = 0; i < ctl->count; ++i) {
      const SymbolRecord* s = ctl->items[i];
      t.text(3, s->name);
      values(t, s, 4);
    }
  }
  names(t, 272, S.eqs);
  if (S.stored) {
    names(t, msg235::kExogenousSymbols, S.exo);
    return;
  }
  bool heading = false;
  for (SymbolRecord* s = S.prog ? qzSymFirst(S.prog) : nullptr; s; s = s->next) {
    if (!(symFlagB(s) & kSymBExogenous)) continue;
    if (!heading) t.text(2, 407);
    heading = true;
    t.text(3, s->name);
  }
}

// The factoid ModSummary and (unless the model is large and no details
// are asked for) the tree ModVars. A failed creation is the host's status
// message and that status.
int32_t summaryObjects(void* mgr, const Summary& S) {
  const int32_t nVars = count(S.vars), nParms = count(S.parms);
  ObjAttr a[8] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "factoid", 7), ObjAttr::Obj(kOaNewObject, nullptr),
                  ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Text(kOaPath, "kym.model.ModSummary", 20),
                  ObjAttr::Text(kOaName, "ModSummary", 10), ObjAttr::Str(kOaHeading, qzStringFromMsg(kDomain, msg235::kModelSummary)),
                  ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kSymbolsModel))};
  const int32_t rc = objsend(mgr, nullptr, kMsgCreate, 8, a);
  if (failed(rc)) return rc;
  if (!a[2].value.p) return 1;
  void* f = a[2].value.p;
  const bool alt = S.alt;
  // A stored model has no program variables; its endogenous and exogenous
  // counts come from its lists.
  const int32_t counts[] = {nVars, S.stored ? count(S.endo) : S.sub3, S.stored ? count(S.exo) : S.sub2, nParms,
                            count(S.ctl), count(S.ids), count(S.eqs)};
  if (nVars > 0 || S.stored) {
    if (nVars > 0) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kModelVariables), &counts[0], "d");
    if (counts[1]) wyraddfact(f, qzStringFromMsg(kDomain, alt ? msg235::kSummaryDependentLabel : msg235::kSummaryEndogenousLabel), &counts[1], "d");
    if (counts[2]) wyraddfact(f, qzStringFromMsg(kDomain, alt ? msg235::kIndependent : msg235::kExogenous), &counts[2], "d");
  }
  if (counts[3]) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kSummaryParametersLabel), &counts[3], "d");
  if (counts[4]) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kSummaryControlVariablesLabel), &counts[4], "d");
  if (S.rangeName) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kSummaryRangeVariableLabel), S.rangeName, "s");
  if (counts[5]) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kIdVariables), &counts[5], "d");
  if (counts[6]) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kSummaryEquationsLabel), &counts[6], "d");
  int32_t statements = 0, lag = 0;
  if (S.prog) {
    statements = (int32_t)qzProgramInfoGet('s', S.prog);
    lag = (int32_t)qzProgramInfoGet('l', S.prog);
    wyraddfact(f, qzStringFromMsg(kDomain, msg235::kProgramLines), &statements, "d");
    if (lag > 0) {
      wyraddfact(f, qzStringFromMsg(kDomain, msg235::kLagLength), &lag, "d");
      if (S.detail && qzProgramInfoGet('x', S.prog) != 0)
        wyraddfact(f, qzStringFromMsg(kDomain, msg235::kBlockLabel), " ", "s");
    }
  }
  objsend(f, nullptr, kMsgClose, 0, nullptr);
  // A large model gets its tree only with DETAILS.
  if (S.detail || (nVars < 30 && nParms < 30)) {
    ObjAttr c[] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "datatree", 8), ObjAttr::Obj(kOaNewObject, nullptr),
                   ObjAttr::Int(kOaParentLevel, -1), ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kModelVariables)),
                   ObjAttr::Text(kOaName, "ModVars", 7)};
    const int32_t trc = objsend(mgr, nullptr, kMsgCreate, 6, c);
    if (failed(trc)) return trc;
    if (c[2].value.p) {
      TreeRows t{c[2].value.p};
      ObjAttr end[] = {ObjAttr::Int(kOaTreeWidth, 25)};
      objsend(t.tree, nullptr, kMsgEndTemplate, 1, end);
      varlists(t, S);
      ObjAttr p[3] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t.tree), ObjAttr::Text(kOaPath, "kym.model.ModVars", 17)};
      objsend(mgr, nullptr, kMsgPublish, 3, p);
      objsend(t.tree, nullptr, kMsgClose, 0, nullptr);
      if (p[0].value.p) objsend(p[0].value.p, nullptr, kMsgDeliver, 0, nullptr);
      if (t.bad) return 1;
    }
  }
  return 0;
}

}  // namespace

void modsumry_rpt(RunContext* run) {
  ProcState* ps = run->ps;
  void* mgr = ps->outputManager;
  if (!mgr) return;
  ObjAttr g[] = {ObjAttr::Obj(kOaNewObject, nullptr), ObjAttr::Str(kOaName, qzStringFromC("ModSum")),
                 ObjAttr::Str(kOaLabel, qzStringFromMsg(kDomain, msg235::kModelSummary))};
  if (failed(objsend(mgr, nullptr, kMsgOpenGroup, 3, g))) return;
  void* group = g[0].value.p;
  const SymbolList* L = ps->modelLists;
  Summary S;
  S.vars = &L[kModelVars];
  S.parms = &L[kModelParms];
  S.ctl = &L[kModelClass30];
  S.ids = &L[kModelIds];
  S.eqs = &L[kModelEqs];
  S.sub3 = L[kModelSub3].count;
  S.sub2 = L[kModelSub2].count;
  S.rangeName = run->ds && run->ds->range.var ? run->ds->range.var->name : nullptr;
  S.prog = run->program;
  S.detail = ps->print.printDetails != 0;
  S.alt = ps->print.roleIsDependent != 0;
  summaryObjects(mgr, S);
  if (group) objsend(group, nullptr, kMsgCloseGroup, 0, nullptr);
}

int32_t modsumry_treerpt(const SymbolList* vars, const SymbolList* endo, const SymbolList* exo,
                         const SymbolList* parms, const SymbolList* control, const SymbolList* /*list6*/,
                         const SymbolList* ids, const SymbolList* eqs, const void* /*further*/, ProgramHandle* program,
                         int32_t detail, int32_t stored, void* output) {
  if (!output) return 1;
  Summary S;
  S.vars = vars;
  S.parms = parms;
  S.ctl = control;
  S.ids = ids;
  S.eqs = eqs;
  S.endo = endo;
  S.exo = exo;
  S.sub3 = count(endo);
  S.sub2 = count(exo);
  S.prog = program;
  S.detail = detail != 0;
  S.stored = stored != 0;
  return summaryObjects(output, S);
}
