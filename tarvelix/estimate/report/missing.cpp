// The FIT side of the missing-value diagnostics: what one observation of a
// FIT offers the collection (weights, instruments, residuals, variance
// equations), and the report after each estimation method.
#include "tarvelix/estimate/report/missing.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/program.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/structure/missdiag.h"

// Feeds the missing-value store of a FIT and prints it when a method ends. modmiss_collect sends
// an observation by run mode either to collectFit or to the SOLVE side. collectFit gathers
// pointers to the weights, instruments, residuals and variance equations of the current problem
// and passes them to missfit_collect. modmiss_reportfit creates the store if there is none, calls
// the pass hook, reports and destroys the store. collectFit does nothing without a store, so it
// has to exist before the pass runs.
int (*modmiss_fitpass)(RunContext* run) = nullptr;

namespace {

// The variance equation of an equation: "H." and its name.
SymbolRecord* varEqOf(const FitState* f, const SymbolRecord* eq) {
  if (!eq) return nullptr;
  for (int32_t k = 0; k < f->varEqs.count; ++k) {
    SymbolRecord* h = f->varEqs.items[k];
    // For an equation Y of length 1 only the 3 character name H.Y fits. The length test comes
    // first and keeps both compares inside the name.
    if (h->nameLen == eq->nameLen + 2 && std::memcmp(h->name, "H.", 2) == 0 &&
        std::memcmp(h->name + 2, eq->name, eq->nameLen) == 0)
      return h;
  }
  return nullptr;
}

void collectFit(RunContext* run) {
  FitState* f = run->fit;
  if (!f || !f->missStore || !f->current) return;
  const FitProblem* p = f->current;
  MissFitObs o;
  o.obs = (int32_t)run->ps->spec.obs;
  o.id = miss_idvalue(run);
  o.specWeight = run->ps->spec.weight;
  o.specWeightSym = run->program ? qzSymFind("_WEIGHT_", 8, run->program) : nullptr;
  if (f->weightValue) {
    o.stmtWeight = f->weightValue;
    o.stmtWeightSym = run->opts ? run->opts->weightVar : nullptr;
  }
  // The first value rows of the problem are the instruments.
  const int32_t nInst = p->rowValues ? std::min({f->nInst, f->instList.count, p->rowCount}) : 0;
  o.nInst = nInst;
  o.instSyms = f->instList.items;
  o.instValues = p->rowValues;
  const int32_t m = p->eqSyms.count;
  std::vector<SymbolRecord*> named((size_t)m), vars((size_t)m, nullptr);
  std::vector<const double*> resid((size_t)m), varVal((size_t)m, nullptr);
  static const double kAbsent = 0;
  bool anyVar = false;
  for (int32_t j = 0; j < m; ++j) {
    SymbolRecord* e = p->eqSyms.items[j];
    named[(size_t)j] = j < p->nameSyms.count ? p->nameSyms.items[j] : e;
    // Takes the problem's value row if there is one, else the symbol's own value, else a static
    // zero, so no entry of the array is null.
    resid[(size_t)j] = p->rowValues && p->residBase + j < p->rowCount ? p->rowValues[p->residBase + j]
                       : e->value                                      ? e->value
                                                                       : &kAbsent;
    if ((vars[(size_t)j] = varEqOf(f, named[(size_t)j]))) {
      varVal[(size_t)j] = vars[(size_t)j]->value ? vars[(size_t)j]->value : &kAbsent;
      anyVar = true;
    }
  }
  o.nEq = m;
  o.eqSyms = named.data();
  o.residSyms = p->eqSyms.items;
  o.residValues = resid.data();
  if (anyVar) {
    o.varSyms = vars.data();
    o.varValues = varVal.data();
  }
  // o points into the local vectors above, so its contents are valid only until this function
  // returns.
  missfit_collect(f->missStore, o, run->program ? run->program->deps : nullptr, run);
}

}  // namespace

void modmiss_collect(RunContext* run) {
  if (!run || !run->ps) return;
  if (run->ps->mode == RunMode::Fit)
    collectFit(run);
  else
    modmiss_collectsolve(run);
}

void modmiss_reportfit(RunContext* run) {
  if (!run || !run->ps || !run->ps->print.reportMissings || !run->fit) return;
  FitState* f = run->fit;
  if (!f->missStore && !(f->missStore = missstore_create())) return;
  if (modmiss_fitpass) modmiss_fitpass(run);
  miss_reportall(run, f->missStore);
  missstore_destroy(f->missStore);
  // Cleared so that the next method gets a new store and collectFit sees none until then.
  f->missStore = nullptr;
}
