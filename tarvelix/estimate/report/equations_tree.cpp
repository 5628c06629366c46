// The Equations tree and the setup factoids: how the model was understood.
#include <cstdio>
#include <cstring>

#include "tarvelix/estimate/setup/steps.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/integrate/dertrec.h"
#include "tarvelix/estimate/setup/fiml_system.h"
#include "msg_codes.h"

using namespace zeltset;

namespace {

// '@' followed by RESID., PRED. or EQ. shows as '@' and the rest.
void displayName(const char* name, char* out) {
  // The buffer must hold at least 256 bytes, as both the clearing and the formatting assume;
  // longer names are cut to 255 characters.
  std::memset(out, 0, 256);
  if (name[0] == '@')
    for (const char* w : {"RESID.", "PRED.", "EQ."})
      if (std::strncmp(name + 1, w, std::strlen(w)) == 0) {
        // Skips the '@' and the matched word, so "@RESID.Y" becomes "@Y". A name with '@' but none
        // of the three words falls through and is shown unchanged.
        std::snprintf(out, 256, "@%s", name + 1 + std::strlen(w));
        return;
      }
  std::snprintf(out, 256, "%s", name);
}

// Writes rows to one output tree and remembers the first failure. Once failed is set, further rows
// are dropped, so callers can write a long run of rows and test the outcome once at the end.
struct Tree {
  RunContext* run;
  void* obj = nullptr;
  bool failed = false;

  // A negative code is posted as a message and stops the step. The result reflects any earlier
  // failure too, so a good code after a bad one still gives false.
  bool check(int32_t rc) {
    if (rc < 0) {
      qzMsgPutRc((uint32_t)rc);
      run->ps->stop = 1;
      failed = true;
    }
    return !failed;
  }
  // The nesting is carried by the level number alone: a row belongs under the nearest earlier row
  // of a lower level, so the order of calls shapes the tree.
  void row(int level, const char* text) {
    if (failed) return;
    ObjAttr a[2] = {ObjAttr::Str(kOaText, qzStringFromC(text)), ObjAttr::Int(kOaLevel, level)};
    check(objsend(obj, nullptr, kMsgAddRow, 2, a));
  }
  // The parameter goes in at level 4 and its derivative beneath it at level 5. A derivative symbol
  // of kind 'd' has no row of its own, and only the parameter shows.
  void entry(const SymbolRecord* parm, const SymbolRecord* deriv) {
    row(4, parm->name);
    if (deriv->kind == 'd') return;
    char shown[256];
    displayName(deriv->name, shown);
    row(5, shown);
  }
  void entries(const EqRecord& r) {
    for (int32_t k = 0; k < r.nDerivs; ++k) entry(r.derivs[k].parmSym, r.derivs[k].derivSym);
  }
};

// The Equations tree: each equation with its parameters and variables, the
// variance equations, the equations FIML drops, the differential equations
// and the instruments. False when the tree could not be written.
bool publishEquations(RunContext* run) {
  ProcState* ps = run->ps;
  FitState* f = run->fit;
  void* mgr = ps->outputManager;
  // False here also keeps fitrpt_eqtree from writing any of the factoids.
  if (!mgr) return false;
  const FitProblem& M = f->prob[kProbMain];
  const int32_t m = M.eqSyms.count;
  HostString* title = m == 1 ? qzStringFromMsg(kDomain, msg235::kEquationEstimate) : qzStringFromMsgFmt(kDomain, msg235::kEquationsEstimate, {MsgArg::I(m)});
  ObjAttr c[6] = {ObjAttr::Text(kOaSystem, "wyr", 3), ObjAttr::Text(kOaObjectKind, "datatree", 8), ObjAttr::Obj(kOaNewObject, nullptr),
                  ObjAttr::Int(kOaParentLevel, -1),        ObjAttr::Str(kOaLabel, title),          ObjAttr::Text(kOaName, "Equations", 9)};
  Tree t{run};
  if (!t.check(objsend(mgr, nullptr, kMsgCreate, 6, c))) return false;
  // The create call hands the new object back through the third attribute, so obj can be set only
  // after the call has succeeded and before the first row.
  t.obj = c[2].value.p;
  ObjAttr e[1] = {ObjAttr::Int(kOaTreeWidth, 25)};
  if (!t.check(objsend(t.obj, nullptr, kMsgEndTemplate, 1, e))) return false;
  char text[256], shown[256];
  qzMsgFormat(kDomain, m == 1 ? msg235::kEquationEstimate : msg235::kEquationsEstimate, {MsgArg::I(m)}, text, sizeof text);
  t.row(1, text);
  for (int32_t i = 0; i < m; ++i) {
    std::snprintf(text, sizeof text, "%s =", M.nameSyms.items[i]->name);
    t.row(2, text);
    t.row(3, "F");
    t.entries(M.eqs[i]);
  }
  // The variance equations: the variance problem's records where the
  // fit has a stage of their own; under FIML and the t error model the
  // likelihood carries them through the square system's variance pattern.
  const FitProblem& V = f->prob[kProbVar];
  const SparsePattern* hPat = f->fiml && f->fiml->hasVar ? &f->fiml->hPat : nullptr;
  // The variance problem's own records come first; without them the count comes from varEqs, and
  // only if the FIML pattern exists. With neither, the section is left out.
  const int32_t nVar = V.eqs ? V.eqSyms.count : hPat ? f->varEqs.count : 0;
  for (int32_t i = 0; i < nVar; ++i) {
    // An index outside the main equations gives an empty name, shown as "VAR() = ", and avoids
    // reading past nameSyms.
    const int32_t src = V.eqs ? V.eqs[i].srcIndex : f->varEqs.items[i]->index;
    std::snprintf(text, sizeof text, "VAR(%s) = ", src >= 0 && src < m ? M.nameSyms.items[src]->name : "");
    t.row(2, text);
    t.row(3, "H");
    if (V.eqs) {
      t.entries(V.eqs[i]);
      continue;
    }
    // The pattern's cells are scanned in full for each variance equation, keeping those whose row
    // is i. The column index finds the parameter and the cell itself is the derivative.
    for (int32_t k = 0; k < hPat->cells.count; ++k)
      if (hPat->rowIndex[k] == i) t.entry(hPat->columns.items[hPat->colIndex[k]], hPat->cells.items[k]);
  }
  if (f->droppedEqs.count > 0 && fimlRequested(run)) {
    qzMsgFormat(kDomain, msg235::kEquationsDroppedFiml, {}, text, sizeof text);
    t.row(2, text);
    for (int32_t i = 0; i < f->droppedEqs.count; ++i) {
      displayName(f->droppedEqs.items[i]->name, shown);
      t.row(3, shown);
    }
  }
  if (const DertRecord* d = f->dert) {
    const struct {
      int msg;
      const SymbolList* list;
    } parts[2] = {{msg235::kDifferentialEquations, &d->dertSyms}, {msg235::kVariablesComputedDifferentialVariables, &d->algVars}};
    // An empty list gets no heading, so a model may show one of the two parts, both or neither.
    for (const auto& part : parts) {
      if (part.list->count == 0) continue;
      qzMsgFormat(kDomain, part.msg, {}, text, sizeof text);
      t.row(2, text);
      for (int32_t i = 0; i < part.list->count; ++i) {
        displayName(part.list->items[i]->name, shown);
        t.row(3, shown);
      }
    }
  }
  if (f->nInst > 0) {
    qzMsgFormat(kDomain, msg235::kSetupInstrumentsLabel, {}, text, sizeof text);
    t.row(2, text);
    if (ps->instrumentChain) {
      // Lists of single equations: each equation with the list it uses.
      for (int32_t e = 0; e < m; ++e) {
        std::snprintf(text, sizeof text, "%s ->", M.nameSyms.items[e]->name);
        t.row(3, text);
        const EqRecord& r = M.eqs[e];
        // An equation without a list of its own shows just its heading.
        for (int32_t k = 0; r.instList && k < r.nInst; ++k) {
          displayName(r.instList->items[k]->name, shown);
          // The instruments share level 3 with the "->" row of their equation, so only their order
          // ties them to it.
          t.row(3, shown);
        }
      }
    } else {
      for (int32_t i = 0; i < f->nInst; ++i) {
        displayName(f->instList.items[i]->name, shown);
        t.row(3, shown);
      }
    }
  }
  // Catches a failure in any of the rows above before the tree is published.
  if (t.failed) return false;
  // The first slot is empty on the way in and is read back after the publish call; the second
  // passes the finished tree. Delivery follows the close and is skipped when the first slot is
  // still null.
  ObjAttr p[3] = {ObjAttr::Obj(kOaUncoded, nullptr), ObjAttr::Obj(kOaUncoded, t.obj), ObjAttr::Text(kOaPath, "kym.model.Equations", 19)};
  objsend(mgr, nullptr, kMsgPublish, 3, p);
  if (!t.check(objsend(t.obj, nullptr, kMsgClose, 0, nullptr))) return false;
  if (p[0].value.p) objsend(p[0].value.p, nullptr, kMsgDeliver, 0, nullptr);
  return true;
}

// The weight variable, and the program's own when both weigh.
bool weightFactoid(RunContext* run) {
  // run->opts is read without a test here, so it must be set.
  SymbolRecord* w = run->opts->weightVar;
  SymbolRecord* ws = programWeight(run);
  if (w || ws) {
    void* fw = wyrfactoid(run, "WgtVar", "kym.model.WgtVar", qzStringFromC(""), nullptr);
    if (!fw) return false;
    // A single weight, whichever source it has, goes under the general label. Only when both exist
    // does the program's weight get a second line.
    wyraddfact(fw, qzStringFromMsg(kDomain, msg235::kWeightVariable), (w ? w : ws)->name, "s");
    if (w && ws) wyraddfact(fw, qzStringFromMsg(kDomain, msg235::kProgramWeightVariable), ws->name, "s");
    objsend(fw, nullptr, kMsgClose, 0, nullptr);
  }
  return true;
}

// The program's largest lag.
bool lagFactoid(RunContext* run) {
  const ProcState* ps = run->ps;
  // A lag of zero is left out unless debugDeriv asks for it.
  if (ps->maxLag != 0 || ps->print.debugDeriv) {
    void* fl = wyrfactoid(run, "LagLength", "kym.model.LagLength", qzStringFromC(""), qzStringFromMsg(kDomain, msg235::kLagLength));
    if (!fl) return false;
    const int32_t lagKind = (int32_t)qzProgramInfoGet('x', run->program);
    wyraddfact(fl, qzStringFromMsg(kDomain, lagKind == 0 ? msg235::kMaximumLag : msg235::kMaximumLagProgram), &ps->maxLag, "d");
    objsend(fl, nullptr, kMsgClose, 0, nullptr);
  }
  return true;
}

// The sizes of the problem, with DETAILS.
bool sizeFactoid(RunContext* run, int32_t newRows) {
  const FitState* f = run->fit;
  if (run->ps->print.printDetails) {
    const FitProblem& M = f->prob[kProbMain];
    void* fs = wyrfactoid(run, "SizeInfo", "kym.model.SizeInfo", qzStringFromMsg(kDomain, msg235::kSizeProblem), nullptr);
    if (!fs) return false;
    // The count takes in both problems plus one: 5 main and 2 variance parameters give 8.
    const int32_t parms = M.parms.count + 1 + f->prob[kProbVar].parms.count, eqs = M.eqSyms.count;
    // fsrsq doubles the reported storage: a 20-row packed triangle of doubles takes 1680 bytes,
    // reported as 3360.
    const int32_t u = run->opts->fsrsq ? 2 : 1;
    // The work-area checks keep both products within 32 bits.
    const int32_t memory = (int32_t)(f->crossMatBytes * u);
    wyraddfact(fs, qzStringFromMsg(kDomain, msg235::kParametersObjective), &parms, "d");
    if (eqs > 1) wyraddfact(fs, qzStringFromMsg(kDomain, msg235::kSetupEquationsLabel), &eqs, "d");
    wyraddfact(fs, qzStringFromMsg(kDomain, msg235::kRowsCrossProductsMatrix), &M.rowCount, "i");
    wyraddfact(fs, qzStringFromMsg(kDomain, msg235::kDerivatives), &f->fullEntries, "d");
    wyraddfact(fs, qzStringFromMsg(kDomain, msg235::kDerivativeRowsGmmProblem), &newRows, "d");
    wyraddfact(fs, u == 1 ? qzStringFromMsg(kDomain, msg235::kBytesCrossProductsMatrix) : qzStringFromMsgFmt(kDomain, msg235::kBytesCrossProductsMatrices, {MsgArg::I(u)}), &memory,
               "d");
    objsend(fs, nullptr, kMsgClose, 0, nullptr);
  }
  return true;
}

}  // namespace

// The parts are written in order and the first failure ends the report. The size factoid comes
// last, so its result decides nothing further.
void fitrpt_eqtree(RunContext* run, const SparsePattern*, int32_t newRows) {
  if (!publishEquations(run) || !weightFactoid(run) || !lagFactoid(run)) return;
  sizeFactoid(run, newRows);
}
