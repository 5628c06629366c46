// The five method families: what each binds before its iterations, its
// passes and what an observation adds to them, and its final covariance.
#include "tarvelix/estimate/methods/family.h"

#include <cmath>

#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/gmm.h"
#include "tarvelix/estimate/methods/least_squares.h"
#include "tarvelix/estimate/methods/fiml.h"
#include "tarvelix/estimate/methods/likelihood.h"
#include "tarvelix/estimate/report/min_summary.h"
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
void sumsPass(MethodRun& E, PassKind kind) { E.sumsPass(kind); }
void fimlPasses(MethodRun& E, PassKind kind) { fimlRun(E, kind == PassKind::Full); }

// The general likelihood's Hessian comes from finite differences of its
// gradient, on a full pass only when the covariance asks for it. The t
// error model is a sub-mode of this family (likePass chooses its passes):
// its system, passes and start stage are its own, but it shares the
// family's objective, quasi-Newton iterations and covariance.
void likelihoodPasses(MethodRun& E, PassKind kind) {
  likePass(E);
  if (kind == PassKind::Full && likeState(E).likeHess && E.nobs > 0) E.fdHessian();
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
bool formsObjective(PassKind kind) {
  return kind != PassKind::Robust && kind != PassKind::Moment && kind != PassKind::Leverage && kind != PassKind::Rows;
}

// The least-squares sums are the objective, gradient and cross-products.
// A full pass that took its cross-products in blocks adds them into H.
void finishLeastSquares(MethodRun& E, PassKind) { E.stackedFold(); }
void finishInstruments(MethodRun& E, PassKind kind) {
  if (formsObjective(kind)) E.finishIv(kind == PassKind::Full);
}
// A GMM method's passes are those of the instrumental methods until its
// weight is bound: the START= grid runs before it (bindMethod), with the
// gmm flag off.
void finishGmmPass(MethodRun& E, PassKind kind) {
  if (!formsObjective(kind)) return;
  if (!gmmOn(E)) {
    E.finishIv(kind == PassKind::Full);
    return;
  }
  E.symmetricZz();
  finishGmm(E, kind == PassKind::Full);
}

// ---------------------------------------------------------------- covariance
// The sum-of-squares families: a full pass at the estimates unless the
// last one was there with the same weight (a single-equation method of a
// system reweights by its own S).
void finalSums(MethodRun& E, bool atCache, bool diag) {
  if (diag || !atCache) E.runPass(PassKind::Full);
}

void finalFiml(MethodRun& E, bool atCache, bool) {
  // The cached pass holds the Hessian of the iterations' form.
  FimlState& F = fimlState(E);
  if (atCache && F.fimlForm == F.fimlCovForm) return;
  // A cross-products covariance the iterations did not use is that of
  // the observations' scores, also with variance equations.
  F.fimlScores = F.fimlIterForm != F.fimlCovForm;
  F.fimlForm = F.fimlCovForm;
  E.runPass(PassKind::Full);
  F.fimlScores = false;
}

// The iterations' matrix is a quasi-Newton update: the covariance takes
// the Hessian by finite differences at the estimates.
void finalLikelihood(MethodRun& E, bool, bool) {
  LikelihoodState& L = likeState(E);
  L.likeHess = true;
  E.runPass(PassKind::Full);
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


// ---------------------------------------------------------------- the drive's other questions
// FIML iterating on the cross-products form, and the t error model, start
// their variance parameters from the residuals of a first stage.
bool fimlVarianceStart(const FitState& f, const StmtOptions& o) {
  return fiml_forms(o.hessian, o.covbCross, o.covbGls, o.covbFda, f.varEqs.count > 0).iter == kFimlCross;
}
bool likelihoodVarianceStart(const FitState& f, const StmtOptions&) { return f.tDistFlag != 0; }

// An iterated GMM forms every later weight from the data.
bool renewGmmWeight(MethodRun& E, int32_t iter) { return !gmmOn(E) || gmmWeight(E, false, iter); }

// A likelihood is refitted under its own divisor N, with the
// cross-products of its iterations.
void refitFiml(MethodRun& E) {
  std::memcpy(E.run->opts->varDef, "N       ", sizeof E.run->opts->varDef);
  E.run->opts->varDivisor = VarDivisor::N;
  FimlState& F = fimlState(E);
  F.fimlForm = F.fimlIterForm;
}

// FIML's Hessian forms as the method resolved them from the options, and
// its log likelihood (the objective is the negative log likelihood per
// observation).
void summaryFiml(const MethodRun& E, const OptState* o, MinSumReport& m) {
  const StmtOptions* fo = E.run->opts;
  const FimlForms forms = fiml_forms(fo->hessian, fo->covbCross, fo->covbGls, fo->covbFda, E.f->varEqs.count > 0);
  const auto formName = [](FimlForm c) { return c == kFimlGls ? "GLS" : c == kFimlCross ? "Cross" : "FDA"; };
  m.fiml = true;
  m.fimlHessian = formName(forms.iter);
  if (fo->covbGls) m.fimlCov.push_back("GLS");
  if (fo->covbCross) m.fimlCov.push_back("Cross");
  if (fo->covbFda) m.fimlCov.push_back("FDA");
  if (m.fimlCov.empty()) m.fimlCov.push_back(formName(forms.cov));
  m.logLik = E.nobs > 0 && std::isfinite(o->objective) ? -o->objective * E.nobs : kMissing;
}

}  // namespace
}  // namespace fitmethod

// Each row names its columns (family.h says what each answers); a column
// a row leaves out is false or null.
using namespace fitmethod;
const MethodFamily kLeastSquares{.name = "least squares", .kind = MethodKind::LeastSquares,
                                 .instruments = false, .sumOfSquares = true, .likelihood = false, .cheapFullPass = true,
                                 .varianceForm = VarianceForm::Alternating, .wholeObservations = false,
                                 .momentWeight = false, .quasiNewton = false, .exactSums = true,
                                 .unusedParmsWhole = false, .stepNoteLikelihood = false,
                                 .firstStageVarianceStart = nullptr, .renewAfterStep = nullptr, .beforeRefit = nullptr,
                                 .summaryLines = nullptr, .outsnRows = nullptr,
                                 .bind = bindNothing, .confirm = nullptr,
                                 .pass = sumsPass, .observe = observeLeastSquares, .finishPass = finishLeastSquares,
                                 .finalPass = finalSums, .covariance = covarianceSums,
                                 .makeState = LeastSquaresState::make};
const MethodFamily kInstrumental{.name = "instrumental", .kind = MethodKind::Instrumental,
                                 .instruments = true, .sumOfSquares = true, .likelihood = false, .cheapFullPass = true,
                                 .varianceForm = VarianceForm::Alternating, .wholeObservations = false,
                                 .momentWeight = false, .quasiNewton = false, .exactSums = false,
                                 .unusedParmsWhole = false, .stepNoteLikelihood = false,
                                 .firstStageVarianceStart = nullptr, .renewAfterStep = nullptr, .beforeRefit = nullptr,
                                 .summaryLines = nullptr, .outsnRows = nullptr,
                                 .bind = bindInstruments, .confirm = nullptr,
                                 .pass = sumsPass, .observe = observeInstruments, .finishPass = finishInstruments,
                                 .finalPass = finalSums, .covariance = covarianceSums,
                                 .makeState = nullptr};
const MethodFamily kGmm{.name = "GMM", .kind = MethodKind::Instrumental,
                        .instruments = true, .sumOfSquares = true, .likelihood = false, .cheapFullPass = true,
                        .varianceForm = VarianceForm::Moments, .wholeObservations = true,
                        .momentWeight = true, .quasiNewton = false, .exactSums = false,
                        .unusedParmsWhole = false, .stepNoteLikelihood = false,
                        .firstStageVarianceStart = nullptr, .renewAfterStep = renewGmmWeight, .beforeRefit = nullptr,
                        .summaryLines = nullptr, .outsnRows = nullptr,
                        .bind = bindInstruments, .confirm = nullptr,
                        .pass = sumsPass, .observe = observeInstruments, .finishPass = finishGmmPass,
                        .finalPass = finalSums, .covariance = covarianceGmm,
                        .makeState = GmmState::make};
const MethodFamily kFiml{.name = "FIML", .kind = MethodKind::Fiml,
                         .instruments = false, .sumOfSquares = false, .likelihood = true, .cheapFullPass = false,
                         .varianceForm = VarianceForm::SystemLikelihood, .wholeObservations = true,
                         .momentWeight = false, .quasiNewton = false, .exactSums = false,
                         .unusedParmsWhole = false, .stepNoteLikelihood = true,
                         .firstStageVarianceStart = fimlVarianceStart, .renewAfterStep = nullptr,
                         .beforeRefit = refitFiml, .summaryLines = summaryFiml, .outsnRows = nullptr,
                         .bind = bindFiml, .confirm = confirmFiml,
                         .pass = fimlPasses, .observe = observeFiml, .finishPass = nullptr,
                         .finalPass = finalFiml, .covariance = covarianceInverse,
                         .makeState = FimlState::make};
const MethodFamily kLikelihood{.name = "likelihood", .kind = MethodKind::Likelihood,
                               .instruments = false, .sumOfSquares = false, .likelihood = true, .cheapFullPass = true,
                               .varianceForm = VarianceForm::Likelihood, .wholeObservations = true,
                               .momentWeight = false, .quasiNewton = true, .exactSums = false,
                               .unusedParmsWhole = true, .stepNoteLikelihood = false,
                               .firstStageVarianceStart = likelihoodVarianceStart, .renewAfterStep = nullptr,
                               .beforeRefit = nullptr, .summaryLines = nullptr, .outsnRows = likeScores,
                               .bind = bindLikelihood, .confirm = confirmLikelihood,
                               .pass = likelihoodPasses, .observe = observeLikelihood, .finishPass = nullptr,
                               .finalPass = finalLikelihood, .covariance = covarianceInverse,
                               .makeState = LikelihoodState::make};
