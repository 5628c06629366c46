// The method families: what the shared method drive asks of each kind of
// method. A method of the sequence (OLS, 3SLS, FIML, ...) names its family
// in its definition (methods.h); the drive asks the family, never the
// method's name or a bare code.
#pragma once
#include <cstdint>
#include <vector>

#include "tarvelix/estimate/method_kind.h"
#include "tarvelix/optim/optstate.h"

namespace fitmethod {
struct MethodRun;
}

struct MethodFamily {
  const char* name;  // "least squares", "instrumental", "GMM", "FIML", "likelihood"
  // What the summary table and the residual tests read of the method.
  MethodKind kind;
  // The passes read the instruments; the method needs at least one.
  bool instruments;
  // The objective is a weighted sum of squares of residuals or moments:
  // S weights the equations, a variance stage may follow, a converged fit
  // takes one more Gauss step and linearly dependent parameters are found
  // from the cross-products of the derivatives.
  bool sumOfSquares;
  // A likelihood: FIML or the general likelihood. Its passes give the
  // objective and gradient of the negative log likelihood; its TEST
  // statements have the likelihood ratio.
  bool likelihood;
  // A full pass costs little more than an objective pass (its
  // cross-products come with the sums), so the objective callback may run
  // one that a cross-products request at the same point then reuses.
  // FIML's Hessian forms cost passes of their own.
  bool cheapFullPass;
  // The form its variance (H.) equations take: 0 alternating with a stage
  // of the variance parameters (least squares, instrumental), 1 GMM's
  // moment conditions, 2 FIML's likelihood, 3 the general likelihood. A FIT
  // with variance equations whose methods span forms runs each form on a
  // set-up of its own (fit.cpp).
  int32_t varianceForm;
  // Checks and binds what the family needs of the set-up before the
  // iterations; false, with the message said, when it cannot run.
  bool (*bind)(fitmethod::MethodRun&);
  // The re-check of a converged point the optimiser runs, or null.
  OptFn (*confirm)(const fitmethod::MethodRun&);
  // A pass of the given kind (PassKind) at the current parameter cells.
  // The sum-of-squares families share one pass that calls observe on each
  // used observation and finishPass at its end; the likelihoods run passes
  // of their own (objective and gradient, on a full pass also their
  // Hessian form), which call observe on each used observation.
  void (*pass)(fitmethod::MethodRun&, char kind);
  // One observation that the shared checks (MethodRun::readObs) kept:
  // its contribution to the pass's sums.
  void (*observe)(fitmethod::MethodRun&);
  // The sums of a shared pass turned into the objective, gradient and
  // cross-products; null where the family's own pass finishes its sums.
  void (*finishPass)(fitmethod::MethodRun&, char kind);
  // The pass at the estimates whose cross-products (or Hessian) the final
  // covariance inverts; atCache: the last full pass was at the estimates.
  void (*finalPass)(fitmethod::MethodRun&, bool atCache, bool diag);
  // The family's form of the final covariance from the inverted (and
  // restricted) cross-products in cov; false when it cannot be formed.
  // hcAllowed: the heteroscedasticity-consistent form may be asked for.
  bool (*covariance)(fitmethod::MethodRun&, const OptState*, bool hcAllowed, std::vector<double>& cov);
};

extern const MethodFamily kLeastSquares, kInstrumental, kGmm, kFiml, kLikelihood;
