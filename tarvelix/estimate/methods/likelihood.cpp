// The general likelihood and the t error model: binding the likelihood
// variable, one observation, the objective and gradient passes.
#include "tarvelix/estimate/methods/engine.h"

#include <cmath>
#include "tarvelix/estimate/datasets/normal_scores.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/machine.h"

namespace fitmethod {

bool MethodRun::tBind() {
  if (!f->dfSym || !f->dfSym->value || !fimlBind() || !fimlVar) return false;
  nuCell = f->dfSym->value;
  int32_t df = -1;
  for (int32_t j = 0; j < np; ++j)
    if (p->parms.items[j] == f->dfSym) df = j;
  tc.init(neq, np, df);
  gLogJ.assign((size_t)np, 0.0);
  return true;
}

bool MethodRun::tRow() {
  if (!systemRow()) return false;
  if (tStage == 's') return tc.observeStart(r.data(), J.data(), hv.data(), dhv.data(), w);
  double logDet = 0;
  const int32_t before = fc.singular;
  if (!fc.logJacobian(fsys, jv.data(), d2v.data(), &logDet, gLogJ)) {
    singularNote(before);
    return false;
  }
  return tc.observeMain(r.data(), J.data(), hv.data(), dhv.data(), w, logDet, gLogJ.data());
}

void MethodRun::tPass() {
  const double nu = *nuCell;
  tStage = 's';
  tc.beginStart();
  likeRows();
  bool ok = nobs > 0 && tc.finishStart();
  if (ok) {
    tStage = 'm';
    tc.beginMain(nu);
    likeRows();
    ok = nobs > 0 && tc.finishMain();
  }
  obj = ok ? tc.objective : kMissing;
  if (ok) g = tc.grad;
}

bool MethodRun::likeBind() {
  if (!f->likeSym || !f->likeSym->value) return false;
  likeCell = f->likeSym->value;
  likeCells.clear();
  likeParm.clear();
  for (int32_t t = 0; t < f->nLikeDerivs; ++t) {
    const DerivEntry& d = f->likeDerivs[t];
    if (d.parmIndex < 0 || d.parmIndex >= np || !d.derivValue) continue;
    likeCells.push_back(d.derivValue);
    likeParm.push_back(d.parmIndex);
  }
  return true;
}

bool MethodRun::likeRow() {
  if (tOn) return tRow();
  const double L = *likeCell;
  if (notfinite(L) || std::fabs(L) > kCbrtMaxDouble) return false;
  for (const double* c : likeCells)
    if (notfinite(*c) || std::fabs(*c) > kCbrtMaxDouble) return false;
  obj += w * L;
  for (size_t k = 0; k < likeCells.size(); ++k) g[(size_t)likeParm[k]] += w * *likeCells[k];
  return true;
}

void MethodRun::likePass() {
  if (tOn) tPass();
  else likeRows();
}

void MethodRun::likeRows() {
  fullPassBegin();
  obj = 0;
  rangeFirst = rangeLast = kMissing;
  std::fill(g.begin(), g.end(), 0.0);
  modpass_run(run, PassLetter::Cross, onPassRow);
  errors = run->ds->pass.obsWithErrors;
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c < e; ++c) rr[(size_t)c * neq + e] = rr[(size_t)e * neq + c];
  f->head.nused = nobs;
}

int32_t MethodRun::likeConfirm(OptState* o) {
  std::memcpy(o->xpx, o->step->xpxCopy, (size_t)o->xpxBytes);
  if (gradFn(o) != 0) return 1;
  o->rankXpx = 0;
  if (modoptim_qnupdate(o) != 0) return 1;
  return withinCriterion(o);
}

void likeScores(MethodRun& E, const std::vector<double>& est) {
  if (!modoutdata_defined(E.run, kHoldOutSN)) return;
  E.setParms(est.data());
  E.cacheValid = false;
  moderrd_scoresout(E.run, E.name.c_str(), *E.p, E.neq);
}

}  // namespace fitmethod
