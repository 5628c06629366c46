// The five method families and what each binds before its iterations.
#include "tarvelix/estimate/methods/family.h"

#include "tarvelix/estimate/methods/engine.h"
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
  if (!E.fimlBind()) {
    qzMsgPut(kDomain, msg235::kNotAvailableYetBuildMethod, {MsgArg::S(E.name.c_str())});
    return false;
  }
  const StmtOptions* so = E.run->opts;
  const FimlForms forms = fiml_forms(so->hessian, so->covbCross, so->covbGls, so->covbFda, E.f->varEqs.count > 0);
  E.fimlForm = E.fimlIterForm = forms.iter;
  E.fimlCovForm = forms.cov;
  return true;
}

// The likelihood variable of the program, or the t error model's system.
bool bindLikelihood(MethodRun& E) {
  if (E.tOn ? E.tBind() : E.likeBind()) return true;
  qzMsgPut(kDomain, msg235::kNotAvailableYetBuildMethod, {MsgArg::S(E.name.c_str())});
  return false;
}

// FIML re-checks a converged point unless it iterates on the exact Hessian.
OptFn confirmFiml(const MethodRun& E) { return E.fimlForm != 'h' ? MethodRun::fimlConfirm : nullptr; }
OptFn confirmLikelihood(const MethodRun&) { return MethodRun::likeConfirm; }

}  // namespace
}  // namespace fitmethod

//                                 name            code instruments sumOfSquares likelihood
const MethodFamily kLeastSquares{"least squares", 0, false, true, false, fitmethod::bindNothing, nullptr};
const MethodFamily kInstrumental{"instrumental", 1, true, true, false, fitmethod::bindInstruments, nullptr};
const MethodFamily kGmm{"GMM", 1, true, true, false, fitmethod::bindInstruments, nullptr};
const MethodFamily kFiml{"FIML", 3, false, false, true, fitmethod::bindFiml, fitmethod::confirmFiml};
const MethodFamily kLikelihood{"likelihood", 4, false, false, true, fitmethod::bindLikelihood,
                               fitmethod::confirmLikelihood};
