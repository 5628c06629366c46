// The model summary of a run: the factoid ModSummary with the counts of the
// model's symbols and the tree ModVars of its variables, parameters,
// control variables, equations and exogenous symbols.
#include <cmath>
#include <cstring>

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
    ObjAttr a[2] = {value, ObjAttr::Int(440, level)};
    bad = failed(objsend(tree, nullptr, kMsgAddRow, 2, a));
  }
  void text(int level, const char* t) { send(level, ObjAttr::Str(577, qzStringFromC(t))); }
  void text(int level, int msg) { send(level, ObjAttr::Str(577, qzStringFromMsg(kDomain, msg))); }
  void number(int level, double v) { send(level, ObjAttr::Dbl(577, v)); }
};

bool finite(double v) { return std::isfinite(v); }

// The value of a symbol: its cell (character symbols show a blank).
void values(TreeRows& t, const SymbolRecord* s, int level) {
  if (s->type == 'c') t.text(level, " ");
  else if (s->value) t.number(level, *s->value);
}

void varlists(TreeRows& t, const ProcState* ps, ProgramHandle* prog) {
  const SymbolList& vars = ps->modelLists[kModelVars];
  const SymbolList& parms = ps->modelLists[kModelParms];
  const SymbolList& ctl = ps->modelLists[kModelClass30];
  const SymbolList& eqs = ps->modelLists[kModelEqs];
  t.text(1, "");
  if (vars.count > 0) {
    t.text(2, 269);
    for (int32_t i = 0; i < vars.count; ++i) {
      t.text(3, vars.items[i]->name);
      values(t, vars.items[i], 4);
    }
  }
  if (parms.count > 0) {
    // The heading says whether estimates (and their t values) exist.
    int heading = 270;
    for (int32_t i = 0; i < parms.count; ++i) {
      const SymbolValue* r = parms.items[i]->result;
      if (r && finite(r->value[0])) heading = finite(r->value[2]) ? 777 : (heading == 777 ? 777 : 776);
    }
    t.text(2, heading);
    for (int32_t i = 0; i < parms.count; ++i) {
      const SymbolRecord* s = parms.items[i];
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
  if (ctl.count > 0) {
    t.text(2, 271);
    for (int32_t i = 0; i < ctl.count; ++i) {
      const SymbolRecord* s = ctl.items[i];
      t.text(3, s->name);
      values(t, s, 4);
    }
  }
  if (eqs.count > 0) {
    t.text(2, 272);
    for (int32_t i = 0; i < eqs.count; ++i) t.text(3, eqs.items[i]->name);
  }
  bool heading = false;
  for (SymbolRecord* s = qzSymFirst(prog); s; s = s->next) {
    if (!(symFlagB(s) & kSymBExogenous)) continue;
    if (!heading) t.text(2, 407);
    heading = true;
    t.text(3, s->name);
  }
}

}  // namespace

void modsumry_rpt(RunContext* run) {
  ProcState* ps = run->ps;
  ProgramHandle* prog = run->program;
  void* mgr = ps->outputManager;
  if (!mgr) return;
  ObjAttr g[] = {ObjAttr::Obj(144, nullptr), ObjAttr::Str(138, qzStringFromC("ModSum")),
                 ObjAttr::Str(296, qzStringFromMsg(kDomain, msg235::kModelSummary))};
  if (failed(objsend(mgr, nullptr, kMsgOpenGroup, 3, g))) return;
  void* group = g[0].value.p;
  const SymbolList* L = ps->modelLists;
  const int32_t nVars = L[kModelVars].count, nParms = L[kModelParms].count;
  ObjAttr a[8] = {ObjAttr::Text(143, "wyr", 3), ObjAttr::Text(146, "factoid", 7), ObjAttr::Obj(144, nullptr),
                  ObjAttr::Int(148, -1), ObjAttr::Text(339, "kym.model.ModSummary", 20),
                  ObjAttr::Text(138, "ModSummary", 10), ObjAttr::Str(267, qzStringFromMsg(kDomain, msg235::kModelSummary)),
                  ObjAttr::Str(296, qzStringFromMsg(kDomain, msg235::kSymbolsModel))};
  if (failed(objsend(mgr, nullptr, kMsgCreate, 8, a)) || !a[2].value.p) {
    if (group) objsend(group, nullptr, kMsgCloseGroup, 0, nullptr);
    return;
  }
  void* f = a[2].value.p;
  const bool alt = ps->print.roleIsDependent != 0;
  const int32_t counts[] = {nVars, L[kModelSub3].count, L[kModelSub2].count, nParms, L[kModelClass30].count,
                            L[kModelIds].count, L[kModelEqs].count};
  if (nVars > 0) {
    wyraddfact(f, qzStringFromMsg(kDomain, msg235::kModelVariables), &counts[0], "d");
    if (counts[1]) wyraddfact(f, qzStringFromMsg(kDomain, alt ? msg235::kSummaryDependentLabel : msg235::kSummaryEndogenousLabel), &counts[1], "d");
    if (counts[2]) wyraddfact(f, qzStringFromMsg(kDomain, alt ? msg235::kIndependent : msg235::kExogenous), &counts[2], "d");
  }
  if (counts[3]) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kSummaryParametersLabel), &counts[3], "d");
  if (counts[4]) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kSummaryControlVariablesLabel), &counts[4], "d");
  if (run->ds && run->ds->range.var) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kSummaryRangeVariableLabel), run->ds->range.var->name, "s");
  if (counts[5]) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kIdVariables), &counts[5], "d");
  if (counts[6]) wyraddfact(f, qzStringFromMsg(kDomain, msg235::kSummaryEquationsLabel), &counts[6], "d");
  int32_t statements = 0, lag = 0;
  if (prog) {
    statements = (int32_t)qzProgramInfoGet('s', prog);
    lag = (int32_t)qzProgramInfoGet('l', prog);
    wyraddfact(f, qzStringFromMsg(kDomain, msg235::kProgramLines), &statements, "d");
    if (lag > 0) {
      wyraddfact(f, qzStringFromMsg(kDomain, msg235::kLagLength), &lag, "d");
      if (ps->print.printDetails && qzProgramInfoGet('x', prog) != 0)
        wyraddfact(f, qzStringFromMsg(kDomain, msg235::kBlockLabel), " ", "s");
    }
  }
  objsend(f, nullptr, kMsgClose, 0, nullptr);
  // A large model gets its tree only with DETAILS.
  if (ps->print.printDetails || (nVars < 30 && nParms < 30)) {
    ObjAttr c[] = {ObjAttr::Text(143, "wyr", 3), ObjAttr::Text(146, "datatree", 8), ObjAttr::Obj(144, nullptr),
                   ObjAttr::Int(148, -1), ObjAttr::Str(296, qzStringFromMsg(kDomain, msg235::kModelVariables)),
                   ObjAttr::Text(138, "ModVars", 7)};
    if (!failed(objsend(mgr, nullptr, kMsgCreate, 6, c)) && c[2].value.p) {
      TreeRows t{c[2].value.p};
      ObjAttr end[] = {ObjAttr::Int(327, 25)};
      objsend(t.tree, nullptr, kMsgEndTemplate, 1, end);
      varlists(t, ps, prog);
      ObjAttr p[3] = {ObjAttr::Obj(0, nullptr), ObjAttr::Obj(0, t.tree), ObjAttr::Text(339, "kym.model.ModVars", 17)};
      objsend(mgr, nullptr, kMsgPublish, 3, p);
      objsend(t.tree, nullptr, kMsgClose, 0, nullptr);
      if (p[0].value.p) objsend(p[0].value.p, nullptr, kMsgDeliver, 0, nullptr);
    }
  }
  if (group) objsend(group, nullptr, kMsgCloseGroup, 0, nullptr);
}
