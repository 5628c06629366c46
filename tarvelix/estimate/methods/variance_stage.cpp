// The variance stage of the least-squares and instrumental methods and the
// start values of the variance parameters of a FIML system.
//
// The stage. With the equations' parameters held, r_ti the residual of
// equation i at observation t and h_ti(v) the value of its H. equation,
// the variance parameters v minimise the normal negative log likelihood of
// the residuals (constants and the factor 1/2 dropped)
//
//     objective  V(v) = sum_t sum_i [ u_ti + log h_ti ],   u = r^2 / h
//     gradient   dV/dv = sum (1 - u) / h * dh/dv
//     matrix     sum (2u - 1) / h^2 * dh/dv dh/dv'
//
// The matrix is the second derivative without the terms in d2h/dv2 (the
// program gives first derivatives only); its expectation at the true
// variances, where E u = 1, is sum dh dh' / h^2, positive semi-definite,
// so Newton-like steps head downhill near the solution. The observation
// weights only decide which observations are used. Each equation's terms
// are summed on their own: the H. equations share no residual, so products
// of two equations' derivatives are not formed.
#include "tarvelix/estimate/methods/variance_stage.h"

#include <algorithm>
#include <cmath>
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/estimate/setup/fiml_system.h"
#include "tarvelix/estimate/setup/optimiser.h"
#include "tarvelix/linalg/packed.h"
#include "tarvelix/frame/machine.h"
#include "msg_codes.h"

namespace fitmethod {

VarianceStage& varianceStage(MethodRun& E) { return static_cast<VarianceStage&>(E.states.of(VarianceStage::make)); }

void varBind(MethodRun& E) {
  FitProblem& V = E.f->prob[kProbVar];
  E.hOf.assign((size_t)E.neq, nullptr);
  if (!E.f->varAlternate || V.parms.count <= 0 || !V.eqs) return;
  E.vp = &V;
  E.nv = V.parms.count;
  for (int32_t i = 0; i < V.eqSyms.count; ++i)
    if (const int32_t e = V.eqs[i].srcIndex; e >= 0 && e < E.neq) E.hOf[(size_t)e] = V.eqs[i].actualValue;
  VarianceStage& VS = varianceStage(E);
  VS.vg.assign((size_t)E.nv, 0.0);
  VS.vH.assign((size_t)E.nv * E.nv, 0.0);
}

bool varRow(MethodRun& E) {
  VarianceStage& VS = varianceStage(E);
  if (!(zeltobs_weight(E.run) > 0)) return false;
  for (int32_t i = 0; i < E.vp->eqSyms.count; ++i) {
    const EqRecord& q = E.vp->eqs[i];
    if (!q.residValue || !q.actualValue) return false;
    const double r = *q.residValue, h = *q.actualValue;
    if (notfinite(r) || notfinite(h) || std::fabs(r) > E.kResidLimit || h < E.kVarFloor) return false;
    for (int32_t t = 0; t < q.nDerivs; ++t) {
      const double d = *q.derivs[t].derivValue;
      if (notfinite(d) || std::fabs(d) >= E.kValueLimit) return false;
    }
  }
  // Each variance equation's terms; the products of two equations'
  // derivatives are not formed.
  for (int32_t i = 0; i < E.vp->eqSyms.count; ++i) {
    const EqRecord& q = E.vp->eqs[i];
    const double r = *q.residValue, h = *q.actualValue, u = r * r / h;
    VS.vObj += u + std::log(h);
    const double a = (1 - u) / h, b = (2 * u - 1) / (h * h);
    for (int32_t t = 0; t < q.nDerivs; ++t) {
      const int32_t j = q.derivs[t].parmIndex;
      const double dj = *q.derivs[t].derivValue;
      VS.vg[(size_t)j] += a * dj;
      for (int32_t t2 = 0; t2 < q.nDerivs; ++t2)
        VS.vH[(size_t)j * E.nv + q.derivs[t2].parmIndex] += b * dj * *q.derivs[t2].derivValue;
    }
  }
  ++E.nobs;
  return true;
}

bool varAt(MethodRun& E, const double* b) {
  VarianceStage& VS = varianceStage(E);
  for (int32_t j = 0; j < E.nv; ++j) *E.vp->parmRecs[j].value = b[j];
  if (!(VS.vCacheValid && std::equal(b, b + E.nv, VS.vCacheParms.begin()))) {
    E.varPass = true;
    E.rowsSeen = 0;
    E.nobs = 0;
    VS.vObj = 0;
    std::fill(VS.vg.begin(), VS.vg.end(), 0.0);
    std::fill(VS.vH.begin(), VS.vH.end(), 0.0);
    modpass_run(E.run, PassLetter::Cross, MethodRun::onPassRow);
    E.varPass = false;
    E.errors = E.run->ds->pass.obsWithErrors;
    VS.vCacheParms.assign(b, b + E.nv);
    VS.vCacheValid = true;
  }
  if (E.nobs <= 0 || E.nobs < VS.vBest || notfinite(VS.vObj)) return false;
  VS.vBest = E.nobs;
  return true;
}

int32_t varObjFn(OptState* o) {
  MethodRun* E = MethodRun::of(o);
  VarianceStage& VS = varianceStage(*E);
  const bool ok = varAt(*E, o->parms);
  o->nobs = E->nobs;
  if (!ok) return 1;
  o->objective = VS.vObj / E->nobs;
  return 0;
}

int32_t varGradFn(OptState* o) {
  MethodRun* E = MethodRun::of(o);
  VarianceStage& VS = varianceStage(*E);
  if (!varAt(*E, o->parms)) {
    o->nobs = 0;
    return 1;
  }
  const double sc = 1.0 / E->nobs;
  for (int32_t a = 0; a < E->nv; ++a) o->grad[a] = VS.vg[(size_t)a] * sc;
  o->grad[E->nv] = std::fabs(VS.vObj) * sc;
  o->nobs = E->nobs;
  return 0;
}

int32_t varHessFn(OptState* o) {
  MethodRun* E = MethodRun::of(o);
  VarianceStage& VS = varianceStage(*E);
  if (!varAt(*E, o->parms)) {
    o->nobs = 0;
    return 1;
  }
  const int32_t n = E->nv;
  const double sc = 1.0 / E->nobs;
  for (int32_t a = 0; a < n; ++a) {
    for (int32_t b = 0; b <= a; ++b) o->xpx[packed_index(a, b)] = VS.vH[(size_t)a * n + b] * sc;
    o->xpx[packed_index(n, a)] = VS.vg[(size_t)a] * sc;
  }
  o->xpx[packed_index(n, n)] = std::fabs(VS.vObj) * sc;
  o->nobs = E->nobs;
  return 0;
}

// Start values of the variance parameters from the residuals of the
// equations' minimisation, taken once for the BY group: a parameter with
// no start of its own that is its variance equation's only parameter
// starts where the stage would end for a constant variance: at the
// equation's mean squared residual ms when the equation is the parameter
// itself (H.y = s, the scale of NORMAL(s)), at log(ms) when it is its
// exponential. From the placeholder start a variance far from the data's
// scale (data in small units: ms of 1e-12 against 1e-4) takes a first
// step across zero.
void varStarts(MethodRun& E) {
  VarianceStage& VS = varianceStage(E);
  if (VS.startsSet) return;
  VS.startsSet = true;
  if (!(E.sumw > 0) || E.rr.size() != (size_t)E.neq * E.neq) return;
  std::vector<char> own((size_t)E.nv, 0);
  for (int32_t j = 0; j < E.nv; ++j) own[(size_t)j] = !notfinite(modparmin_ownstart(E.vp->parms.items[j]));
  std::vector<double> ms((size_t)E.neq);
  for (int32_t e = 0; e < E.neq; ++e) ms[(size_t)e] = E.rr[(size_t)e * E.neq + e] / E.sumw;
  std::vector<double> b((size_t)E.nv);
  for (int32_t j = 0; j < E.nv; ++j) b[(size_t)j] = *E.vp->parmRecs[j].value;
  // The derivatives' values at the starts.
  if (!varAt(E, b.data())) return;
  bool changed = false;
  for (int32_t i = 0; i < E.vp->eqSyms.count; ++i) {
    const EqRecord& q = E.vp->eqs[i];
    const int32_t e = q.srcIndex;
    if (q.nDerivs != 1 || e < 0 || e >= E.neq || !q.derivs[0].derivValue) continue;
    const int32_t j = q.derivs[0].parmIndex;
    if (j < 0 || j >= E.nv || own[(size_t)j]) continue;
    const double m = ms[(size_t)e], d = *q.derivs[0].derivValue, v = b[(size_t)j];
    if (!(m > 0) || !std::isfinite(m)) continue;
    if (d == 1.0) {
      *E.vp->parmRecs[j].value = m;
      changed = true;
    } else if (!notfinite(v) && v < 709.782712893384 && d == std::exp(v)) {
      *E.vp->parmRecs[j].value = std::log(m);
      changed = true;
    }
  }
  if (changed) VS.vCacheValid = false;
}

int32_t varStage(MethodRun& E) {
  VarianceStage& VS = varianceStage(E);
  // The equations' residuals of the pass before the stage give the starts.
  varStarts(E);
  if (!VS.varOpt) {
    auto* o = static_cast<OptState*>(qzPoolAlloc(E.f->pool, sizeof(OptState), 0));
    if (!o) return -1;
    std::memset(o, 0, sizeof *o);
    o->pool = E.f->pool;
    o->nParm = E.nv;
    o->callerCtx = E.run;
    o->parmLabels = E.vp->parmNames;
    o->singularTol = 1e-12;
    o->outParent = E.run->ps->outputManager;
    if (modoptim_allocconstr(0, 0, o) != 0 || modoptim_setup(o) != 0) return -1;
    fitopt_optstate(E.run->opts, o);
    // The variances are the stage's whole result, not a step toward the
    // equations' estimates: at the CONVERGE= of the equations' method
    // (0.001 by default) a variance would stop in its fourth digit. The
    // stage converges to kVarConverge at least (R^2 is the relative change
    // of its objective, so a variance to about 1e-7).
    o->converge = std::min(o->converge, kVarConverge);
    o->lineSearch.limit = o->maxSubIter;
    o->objFn = varObjFn;
    o->gradFn = varGradFn;
    o->hessFn = varHessFn;
    VS.varOpt = o;
  }
  OptState* o = VS.varOpt;
  std::memcpy(o->estType, E.m->name, 8);
  if (E.run->opts->itPrint || E.run->opts->itAll) qzMsgPut(kDomain, msg235::kParametersVarianceEquationsEstimatedEquations, {}, MsgSeverity::Note);
  for (int32_t j = 0; j < E.nv; ++j) {
    double v = *E.vp->parmRecs[j].value;
    if (notfinite(v)) v = 0.0001;
    o->parms[j] = o->prevParms[j] = v;
  }
  o->quasiNewton = 1;
  o->auxCount = 10;
  o->iter = 0;
  VS.vBest = 0;
  VS.vCacheValid = false;
  if (modoptim_iterate(o) != 0) return o->status > 0 ? o->status : kOptStatusFirstEvalFailed;
  // The covariance: the inverse of the information, half the matrix of
  // the objective's second derivatives (the objective is twice the
  // negative log likelihood).
  VS.vCacheValid = false;
  VS.vBest = 0;
  if (!varAt(E, o->parms)) return 5;
  E.vEst.assign(o->parms, o->parms + E.nv);
  E.vCov = VS.vH;
  invertSym(E.vCov, E.nv, E.f->pool);
  for (double& c : E.vCov) c *= 2;
  E.vNobs = E.nobs;
  E.vDf.assign((size_t)E.nv, (double)E.nobs);
  for (int32_t i = 0; i < E.vp->eqSyms.count; ++i)
    for (int32_t t = 0; t < E.vp->eqs[i].nDerivs; ++t) {
      const int32_t j = E.vp->eqs[i].derivs[t].parmIndex;
      E.vDf[(size_t)j] = std::min(E.vDf[(size_t)j], (double)E.nobs - E.vp->eqs[i].parmDf);
    }
  return 0;
}

// Start values of the variance parameters of the FIML system (the t error
// model, FIML with cross-products iterations) from the residuals of the
// method before: per equation, with ss/w its weighted mean squared
// residual, a parameter that its variance equation takes as it is (a
// literal derivative) and that has no value (none when the group began: a
// first stage that does not estimate it leaves it at the placeholder
// start) starts at ss/w. Without one, a parameter with a derivative of 1
// and no value (or with the results of an earlier fit) starts at ss/w, and
// one whose derivative is exp of its value (h = exp(c)) at log(ss/w). When
// either rule set a start, the equation's other variance parameters still
// at 1e-4 start at 1e-6. Parameters with a saved start keep it; a zero
// mean square sets no ss/w start, and an exp-form parameter then starts at
// -20 with a note.
void varStart(MethodRun& E) {
  const FimlSystem* s = E.f->fiml;
  if (!s || !s->hasVar) return;
  E.runPass(PassKind::Objective);
  if (E.nobs <= 0 || std::fabs(E.sumw) < kSqrtMinNormal) return;
  auto saved = [](const SymbolRecord* q) { return q->nSaved > 0 && q->info && q->info->saved; };
  auto noValue = [&E](const SymbolRecord* q) {
    return notfinite(*q->value) || std::find(E.noStart.begin(), E.noStart.end(), q) != E.noStart.end();
  };
  for (int32_t e = 0; e < E.neq; ++e) {
    const double ms = E.rr[(size_t)e * E.neq + e] / E.sumw;
    if (!(ms >= 0)) continue;
    std::vector<size_t> entries;
    for (size_t k = 0; k < s->hCellEq.size(); ++k)
      if (s->hCellEq[k] == e && s->hCellParm[k] && s->hCellParm[k]->value && !saved(s->hCellParm[k]))
        entries.push_back(k);
    bool set = false;
    for (size_t k : entries) {
      SymbolRecord* q = s->hCellParm[k];
      if (ms > 0 && s->hPat.cells.items[k]->kind == 'l' && noValue(q)) {
        *q->value = ms;
        set = true;
      }
    }
    for (size_t k : entries) {
      if (set) break;
      const SymbolRecord* d = s->hPat.cells.items[k];
      SymbolRecord* q = s->hCellParm[k];
      const double dv = d->value ? *d->value : kMissing, v = *q->value;
      if (notfinite(dv)) continue;
      if (dv == 1.0 && (noValue(q) || modparmin_resultdf(q) != 0)) {
        if (!(ms > 0)) continue;
        *q->value = ms;
        set = true;
      } else if (dv != 1.0 && !notfinite(v) && v < 709.782712893384 && dv == std::exp(v)) {
        // A residual-free equation has no log of its mean square: start far
        // down instead and say so.
        bool zero = false;
        *q->value = zeltrun_logstart(ms, 1.0, &zero);
        if (zero) {
          const SymbolRecord* nm = e < E.p->nameSyms.count ? E.p->nameSyms.items[e] : E.p->eqSyms.items[e];
          note(E.run, msg235::kResidualsAllZeroVarianceParameter, {MsgArg::S(nm->name), MsgArg::S(q->name)});
        }
        set = true;
      }
    }
    if (set)
      for (size_t k : entries)
        if (*s->hCellParm[k]->value == 1e-4) *s->hCellParm[k]->value = 1e-6;
  }
  E.cacheValid = false;
}

}  // namespace fitmethod
