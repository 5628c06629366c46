// The FIT's side of its input and output data sets: the estimation
// state's parameters, equations and instruments handed to the readers and
// writers of the observation loop's subsystem.
#include "tarvelix/estimate/datasets/fitdata.h"

#include <algorithm>
#include <vector>

#include "host/program.h"
#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/obsloop/outdata.h"

namespace {

// The equations of the main problem as the OUT= rows read them.
void outEquations(const FitProblem& M, std::vector<OutEquation>& out) {
  // Clearing first lets modoutd_putobs pass the same vector for each observation. A problem
  // without equation records yields an empty list.
  out.clear();
  for (int32_t e = 0; M.eqs && e < M.eqSyms.count; ++e) {
    const EqRecord& q = M.eqs[e];
    OutEquation o;
    o.name = M.nameSyms.items[e];
    o.hasActual = q.hasActual != 0;
    o.likeMode = q.likeMode != 0;
    o.actualSym = q.actualSymValue;
    o.pred = q.predValue;
    o.resid = q.residValue;
    o.var = q.varValue;
    o.actual = q.actualValue;
    out.push_back(o);
  }
}

}  // namespace

std::vector<std::string> zeltest_vdatlabels(RunContext* run) {
  std::vector<std::string> labels;
  FitState* f = run->fit;
  if (!f) return labels;
  // The main problem stands in when the GMM problem has no equation records.
  const FitProblem& G = f->prob[kProbGmm].eqs ? f->prob[kProbGmm] : f->prob[kProbMain];
  const FitProblem& M = f->prob[kProbMain];
  const SymbolList& names = G.nameSyms.count ? G.nameSyms : M.nameSyms;
  const EqRecord* eqs = G.eqs ? G.eqs : M.eqs;
  for (int32_t e = 0; e < names.count && eqs; ++e) {
    const EqRecord& q = eqs[e];
    // An equation's own instrument list replaces the common one, and the count must come from the
    // same source as the list.
    const SymbolList* inst = q.instList ? q.instList : &f->instList;
    const int32_t k = q.instList ? q.nInst : f->nInst;
    // The equation varies slowest: equations A and B with common instruments 1 and X give "A,1",
    // "A,X", "B,1", "B,X". Reordering these loops would put the labels out of step with the weight
    // matrix.
    for (int32_t i = 0; i < k && i < inst->count; ++i)
      labels.push_back(std::string(names.items[e]->name, names.items[e]->nameLen) + "," +
                       std::string(inst->items[i]->name, inst->items[i]->nameLen));
  }
  return labels;
}

// Parameters are matched by symbol record address, not by name. Without a fit or parameter
// records, or when nothing matches, the call does nothing.
void zeltest_eststart(RunContext* run, SymbolRecord* parm, double value) {
  FitProblem* M = run->fit ? &run->fit->prob[kProbMain] : nullptr;
  for (int32_t j = 0; M && M->parmRecs && j < M->parms.count; ++j)
    if (M->parms.items[j] == parm) M->parmRecs[j].start = value;
}

// Needs run->fit to be set. The names are joined in the order that est, cov and state must already
// have: with 3 main and 2 variance parameters, n is 5 and cov is 5 x 5.
void zeltest_putoutest(RunContext* run, int holder, const char* method, bool converged, int32_t nused,
                       const double* est, bool writeCov, const double* cov, const char* state) {
  // The variance stage's parameters follow the equations' parameters.
  const FitState* f = run->fit;
  std::vector<SymbolRecord*> names(f->prob[kProbMain].parms.items,
                                   f->prob[kProbMain].parms.items + f->prob[kProbMain].parms.count);
  // Without varAlternate the variance parameters are left out, so n is the main problem's count
  // alone.
  if (f->varAlternate)
    names.insert(names.end(), f->prob[kProbVar].parms.items, f->prob[kProbVar].parms.items + f->prob[kProbVar].parms.count);
  modoutes_putestrows(run, holder, names.data(), (int32_t)names.size(), method, converged, nused, est, writeCov, cov,
                      state);
}

bool modoutes_putoutv(RunContext* run) {
  const FitState* f = run->fit;
  if (!f) return false;
  // Name variables as long as the longest equation or instrument name.
  const FitProblem& G = f->prob[kProbGmm].nameSyms.count ? f->prob[kProbGmm] : f->prob[kProbMain];
  // Starting at 1 keeps the length positive when there are no names; names of 6 and 8 characters
  // give 8.
  int32_t w = 1;
  for (int32_t e = 0; e < G.nameSyms.count; ++e) w = std::max<int32_t>(w, G.nameSyms.items[e]->nameLen);
  for (int32_t i = 0; i < f->instList.count; ++i) w = std::max<int32_t>(w, f->instList.items[i]->nameLen);
  return modoutes_defoutv(run, w);
}

// False without a fit. companionRows and observationRows write their rows only after this returns
// true.
bool modoutd_defout(RunContext* run) {
  const FitState* f = run->fit;
  if (!f) return false;
  const FitProblem& M = f->prob[kProbMain];
  std::vector<OutEquation> eqs;
  outEquations(M, eqs);
  return modoutd_defoutwith(run, eqs.data(), (int32_t)eqs.size(), M.parms.count);
}

void modoutd_putobs(RunContext* run, const char* method, bool failed) {
  const FitState* f = run->fit;
  if (!f) return;
  // One list per thread, kept between observations.
  thread_local std::vector<OutEquation> eqs;
  // The list is refilled on each call, so the vector keeps its storage but no entries from an
  // earlier observation or run.
  outEquations(f->prob[kProbMain], eqs);
  // The two weights multiply: 2 from the specification and 0.5 from the weight value give 1. A
  // null weightValue counts as 1.
  const double weight = run->ps->spec.weight * (f->weightValue ? *f->weightValue : 1.0);
  modoutd_putobswith(run, method, failed, eqs.data(), (int32_t)eqs.size(), weight);
}
