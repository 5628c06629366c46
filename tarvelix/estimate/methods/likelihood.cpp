// The general likelihood and the t error model: binding the likelihood
// variable, one observation, the objective and gradient passes.
//
// The estimator. The program names a variable l_t(b) that holds each
// observation's negative log likelihood (ERRORMODEL ... ~ GENERAL(l)); with
// w_t the observation weight the method minimises
//
//     objective  L(b) = sum_t w_t l_t(b)             (printed as L / n)
//     gradient   g    = sum_t w_t dl_t/db            (the program's derivatives)
//
// There is no sum of squares, so no Gauss-Newton matrix: the iterations
// take quasi-Newton updates of g (OptState::quasiNewton), and the
// covariance of the estimates is the inverse of the Hessian formed by
// forward differences of g at the estimates,
//
//     H_ij ~ (g_j(b + h_i e_i) - g_j(b)) / h_i, symmetrised,
//
// which costs np + 1 gradient passes and is run only when the covariance
// asks for it (likeHess). An observation whose l_t or a derivative is
// missing or beyond the cube root of the largest double is not used: the
// sums and the later products of the finite differences stay finite.
//
// The t error model is a sub-mode of this family: its objective (see
// t_likelihood.h) needs R, the correlation of the normalised residuals,
// before any observation's term can be formed, so one evaluation is two
// passes over the data (tPass: a start pass for R, then the main pass), and
// each row also takes FIML's system view for log|det J_t|.
#include "tarvelix/estimate/methods/likelihood.h"

#include "tarvelix/estimate/methods/fiml.h"

#include <cmath>
#include "tarvelix/estimate/datasets/normal_scores.h"
#include "tarvelix/obsloop/outdata.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/machine.h"

namespace fitmethod {

LikelihoodState& likeState(MethodRun& E) { return static_cast<LikelihoodState&>(E.stateOf(kLikelihood)); }

bool tBind(MethodRun& E) {
  LikelihoodState& L = likeState(E);
  const FitState* f = E.f;
  if (!f->dfSym || !f->dfSym->value || !fimlBind(E) || !fimlState(E).fimlVar) return false;
  L.nuCell = f->dfSym->value;
  int32_t df = -1;
  for (int32_t j = 0; j < E.np; ++j)
    if (E.p->parms.items[j] == f->dfSym) df = j;
  L.tc.init(E.neq, E.np, df);
  L.gLogJ.assign((size_t)E.np, 0.0);
  return true;
}

bool tRow(MethodRun& E) {
  if (!systemRow(E)) return false;
  LikelihoodState& L = likeState(E);
  FimlState& F = fimlState(E);
  if (L.tStage == TStage::Start) return L.tc.observeStart(E.r.data(), E.J.data(), F.hv.data(), F.dhv.data(), E.w);
  double logDet = 0;
  const int32_t before = F.fc.singular;
  if (!F.fc.logJacobian(F.fsys, F.jv.data(), F.d2v.data(), &logDet, L.gLogJ)) {
    singularNote(E, before);
    return false;
  }
  return L.tc.observeMain(E.r.data(), E.J.data(), F.hv.data(), F.dhv.data(), E.w, logDet, L.gLogJ.data());
}

void tPass(MethodRun& E) {
  LikelihoodState& L = likeState(E);
  const double nu = *L.nuCell;
  L.tStage = TStage::Start;
  L.tc.beginStart();
  likeRows(E);
  bool ok = E.nobs > 0 && L.tc.finishStart();
  if (ok) {
    L.tStage = TStage::Main;
    L.tc.beginMain(nu);
    likeRows(E);
    ok = E.nobs > 0 && L.tc.finishMain();
  }
  E.obj = ok ? L.tc.objective : kMissing;
  if (ok) E.g = L.tc.grad;
}

bool likeBind(MethodRun& E) {
  LikelihoodState& L = likeState(E);
  const FitState* f = E.f;
  if (!f->likeSym || !f->likeSym->value) return false;
  L.likeCell = f->likeSym->value;
  L.likeCells.clear();
  L.likeParm.clear();
  for (int32_t t = 0; t < f->nLikeDerivs; ++t) {
    const DerivEntry& d = f->likeDerivs[t];
    if (d.parmIndex < 0 || d.parmIndex >= E.np || !d.derivValue) continue;
    L.likeCells.push_back(d.derivValue);
    L.likeParm.push_back(d.parmIndex);
  }
  return true;
}

bool likeRow(MethodRun& E) {
  LikelihoodState& L = likeState(E);
  if (L.tOn) return tRow(E);
  // Values are checked before anything is added, so a row that is not
  // used leaves no part of itself in the sums.
  const double v = *L.likeCell;
  if (notfinite(v) || std::fabs(v) > kCbrtMaxDouble) return false;
  for (const double* c : L.likeCells)
    if (notfinite(*c) || std::fabs(*c) > kCbrtMaxDouble) return false;
  E.obj += E.w * v;
  for (size_t k = 0; k < L.likeCells.size(); ++k) E.g[(size_t)L.likeParm[k]] += E.w * *L.likeCells[k];
  return true;
}

void likePass(MethodRun& E) {
  if (likeState(E).tOn) tPass(E);
  else likeRows(E);
}

void likeRows(MethodRun& E) {
  const int32_t neq = E.neq;
  E.fullPassBegin();
  E.obj = 0;
  E.rangeFirst = E.rangeLast = kMissing;
  std::fill(E.g.begin(), E.g.end(), 0.0);
  modpass_run(E.run, PassLetter::Cross, MethodRun::onPassRow);
  E.errors = E.run->ds->pass.obsWithErrors;
  // The residual cross-products were summed in one triangle; the rest of
  // the code reads a full matrix.
  for (int32_t e = 0; e < neq; ++e)
    for (int32_t c = 0; c < e; ++c) E.rr[(size_t)c * neq + e] = E.rr[(size_t)e * neq + c];
  E.f->head.nused = E.nobs;
}

int32_t likeConfirm(OptState* o) {
  std::memcpy(o->xpx, o->step->xpxCopy, (size_t)o->xpxBytes);
  if (MethodRun::gradFn(o) != 0) return 1;
  o->rankXpx = 0;
  if (modoptim_qnupdate(o) != 0) return 1;
  return MethodRun::withinCriterion(o);
}

void likeScores(MethodRun& E, const std::vector<double>& est) {
  if (!modoutdata_defined(E.run, kHoldOutSN)) return;
  E.setParms(est.data());
  E.cacheValid = false;
  zeltest_scoresout(E.run, E.name.c_str(), *E.p, E.neq);
}

}  // namespace fitmethod
