// The five method families: what each binds before its iterations, its
// passes and what an observation adds to them, and its final covariance.
#include "tarvelix/estimate/methods/family.h"

#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/gmm.h"
#include "tarvelix/estimate/methods/least_squares.h"
#include "tarvelix/estimate/methods/fiml.h"
#include "tarvelix/estimate/methods/likelihood.h"
#include "msg_codes.h"

namespace fitmethod {
namespace {

bool bindNothing(MethodRun&) { return true; }

// The instrumental methods and GMM need at least one instrument.
bool bindInstruments(MethodRun& E) {
  if (E.k != 0) return true;
  qzLogPrintf(MsgSeverity::Error, "%s needs instruments; none are given.", E.name.c_str());
  E.run->ps->stop = 1;
  return false;
}

// The FIML view of the set-up's system and the Hessian forms of the
// iterations and of the covariance.
bool bindFiml(MethodRun& E) {
  if (!fimlBind(E)) {
    qzMsgPut(kDomain, msg235::kMethodSkippedNoSystem, {MsgArg::S(E.name.c_str())});
    return false;
  }
  const StmtOptions* so = E.run->opts;
  const FimlForms forms = fiml_forms(so->hessian, so->covbCross, so->covbGls, so->covbFda, E.f->varEqs.count > 0);
  FimlState& F = fimlState(E);
  F.fimlForm = F.fimlIterForm = forms.iter;
  F.fimlCovForm = forms.cov;
  return true;
}

// The likelihood variable of the program, or the t error model's system.
bool bindLikelihood(MethodRun& E) {
  LikelihoodState& L = likeState(E);
  L.tOn = E.f->tDistFlag != 0;
  if (L.tOn ? tBind(E) : likeBind(E)) return true;
  qzMsgPut(kDomain, msg235::kMethodSkippedNoSystem, {MsgArg::S(E.name.c_str())});
  return false;
}

// FIML re-checks a converged point unless it iterates on the exact Hessian.
OptFn confirmFiml(const MethodRun& E) {
  const auto* F = static_cast<const FimlState*>(E.states.find(kFiml.makeState));
  return F && F->fimlForm == kFimlHessian ? nullptr : fimlConfirm;
}
OptFn confirmLikelihood(const MethodRun&) { return likeConfirm; }


// ---------------------------------------------------------------- passes
// The sum-of-squares families share the pass of the sums; FIML and the
// general likelihood run passes of their own.
void sumsPass(MethodRun& E, char kind) { E.sumsPass(kind); }
void fimlPasses(MethodRun& E, char kind) { fimlRun(E, kind == kPassFull); }

// The general likelihood's Hessian comes from finite differences of its
// gradient, on a full pass only when the covariance asks for it. The t
// error model is a sub-mode of this family (likePass chooses its passes):
// its system, passes and start stage are its own, but it shares the
// family's objective, quasi-Newton iterations and covariance.
void likelihoodPasses(MethodRun& E, char kind) {
  likePass(E);
  if (kind == kPassFull && likeState(E).likeHess && E.nobs > 0) E.fdHessian();
}

void observeLeastSquares(MethodRun& E) {
  if (E.accumulate()) E.leastSquaresRow();
}
void observeInstruments(MethodRun& E) {
  if (E.accumulate()) E.instrumentRow();
}
void observeFiml(MethodRun& E) {
  if (!fimlRow(E)) return;
  FimlState& F = fimlState(E);
  E.likelihoodSums(F.fimlVar ? F.hv.data() : nullptr);
}
// likeRow takes the t error model's row when it is on.
void observeLikelihood(MethodRun& E) {
  if (!likeRow(E)) return;
  E.likelihoodSums(likeState(E).tOn ? fimlState(E).hv.data() : nullptr);
}

// The robust, moment and leverage passes have no objective of their own.
bool formsObjective(char kind) {
  return kind != kPassRobust && kind != kPassMoment && kind != kPassLeverage && kind != kPassRows;
}

// The least-squares sums are the objective, gradient and cross-products.
// A full pass that took its cross-products in blocks adds them into H.
void finishLeastSquares(MethodRun& E, char) { E.stackedFold(); }
void finishInstruments(MethodRun& E, char kind) {
  if (formsObjective(kind)) E.finishIv(kind == kPassFull);
}
// A GMM method's passes are those of the instrumental methods until its
// weight is bound: the START= grid runs before it (bindMethod), with the
// gmm flag off.
void finishGmmPass(MethodRun& E, char kind) {
  if (!formsObjective(kind)) return;
  if (!gmmOn(E)) {
    E.finishIv(kind == kPassFull);
    return;
  }
  E.symmetricZz();
  finishGmm(E, kind == kPassFull);
}

// ---------------------------------------------------------------- covariance
// The sum-of-squares families: a full pass at the estimates unless the
// last one was there with the same weight (a single-equation method of a
// system reweights by its own S).
void finalSums(MethodRun& E, bool atCache, bool diag) {
  if (diag || !atCache) E.runPass(kPassFull);
}

void finalFiml(MethodRun& E, bool atCache, bool) {
  // The cached pass holds the Hessian of the iterations' form.
  FimlState& F = fimlState(E);
  if (atCache && F.fimlForm == F.fimlCovForm) return;
  // A cross-products covariance the iterations did not use is that of
  // the observations' scores, also with variance equations.
  F.fimlScores = F.fimlIterForm != F.fimlCovForm;
  F.fimlForm = F.fimlCovForm;
  E.runPass(kPassFull);
  F.fimlScores = false;
}

// The iterations' matrix is a quasi-Newton update: the covariance takes
// the Hessian by finite differences at the estimates.
void finalLikelihood(MethodRun& E, bool, bool) {
  LikelihoodState& L = likeState(E);
  L.likeHess = true;
  E.runPass(kPassFull);
  L.likeHess = false;
  E.cacheValid = false;
}

// The heteroscedasticity-consistent form when HCCME= asks for one.
bool covarianceSums(MethodRun& E, const OptState*, bool hcAllowed, std::vector<double>& cov) {
  const int32_t hc = hcAllowed ? (int32_t)E.run->opts->hccme - 1 : -1;  // stored as the kind plus 1
  bool missing = false;
  if (hc >= 0 && hc <= 3) robustCovariance(E, hc, cov, missing);
  return !missing;
}

// The general GMM covariance unless NOGENGMMV or ITGMM is asked for
// (GENGMMV forces it), with the draws' share under ADJSMMV.
bool covarianceGmm(MethodRun& E, const OptState*, bool, std::vector<double>& cov) {
  bool missing = false;
  if (gmmOn(E)) gmmCovariance(E, cov, missing);
  return !missing;
}

// The likelihoods' covariance is the inverse of their Hessian form.
bool covarianceInverse(MethodRun&, const OptState*, bool, std::vector<double>&) { return true; }

}  // namespace
}  // namespace fitmethod

// name, kind, instruments, sumOfSquares, likelihood, cheapFullPass, varianceForm; bind,
// confirm; pass, observe, finishPass; finalPass, covariance; the maker of its own record.
const MethodFamily kLeastSquares{"least squares", MethodKind::LeastSquares, false, true, false, true, 0,
                                 fitmethod::bindNothing, nullptr,
                                 fitmethod::sumsPass, fitmethod::observeLeastSquares, fitmethod::finishLeastSquares,
                                 fitmethod::finalSums, fitmethod::covarianceSums,
                                 fitmethod::LeastSquaresState::make};
const MethodFamily kInstrumental{"instrumental", MethodKind::Instrumental, true, true, false, true, 0,
                                 fitmethod::bindInstruments, nullptr,
                                 fitmethod::sumsPass, fitmethod::observeInstruments, fitmethod::finishInstruments,
                                 fitmethod::finalSums, fitmethod::covarianceSums, nullptr};
const MethodFamily kGmm{"GMM", MethodKind::Instrumental, true, true, false, true, 1,
                        fitmethod::bindInstruments, nullptr,
                        fitmethod::sumsPass, fitmethod::observeInstruments, fitmethod::finishGmmPass,
                        fitmethod::finalSums, fitmethod::covarianceGmm,
                        fitmethod::GmmState::make};
const MethodFamily kFiml{"FIML", MethodKind::Fiml, false, false, true, false, 2,
                         fitmethod::bindFiml, fitmethod::confirmFiml,
                         fitmethod::fimlPasses, fitmethod::observeFiml, nullptr,
                         fitmethod::finalFiml, fitmethod::covarianceInverse,
                         fitmethod::FimlState::make};
const MethodFamily kLikelihood{"likelihood", MethodKind::Likelihood, false, false, true, true, 3,
                               fitmethod::bindLikelihood, fitmethod::confirmLikelihood,
                               fitmethod::likelihoodPasses, fitmethod::observeLikelihood, nullptr,
                               fitmethod::finalLikelihood, fitmethod::covarianceInverse,
                               fitmethod::LikelihoodState::make};
