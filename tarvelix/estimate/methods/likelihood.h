// The general likelihood and the t error model: what the likelihood family
// keeps of its own while a BY group runs, and its binding, observations
// and passes.
#pragma once
#include <cstdint>
#include <vector>

#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/methods/t_likelihood.h"

namespace fitmethod {

// The two passes of one evaluation of the t likelihood: the start pass
// (the correlation of the normalised residuals), then the main pass.
enum class TStage : char { Start, Main };

struct LikelihoodState : FamilyStateOf<LikelihoodState> {
  // The general likelihood: the objective is the sum of the weighted
  // values of the program's likelihood variable. Its passes give the
  // objective and gradient; the Hessian (finite differences of the
  // gradient) only when likeHess asks for it.
  bool likeHess = false;
  const double* likeCell = nullptr;
  std::vector<const double*> likeCells;
  std::vector<int32_t> likeParm;
  // The t error model (a sub-mode of the family): the FIML system's
  // Jacobian and variance values (the FIML record's view, fiml.h) and the
  // t likelihood's stages.
  bool tOn = false;
  TStage tStage = TStage::Start;
  TLikeCalc tc;
  const double* nuCell = nullptr;
  std::vector<double> gLogJ;
};

// The run's likelihood record.
LikelihoodState& likeState(MethodRun& E);

// Binds the t error model: the FIML system with its variance equations
// and the degrees of freedom (estimated when they are a parameter).
bool tBind(MethodRun& E);

// The t part of an observation in the current stage.
bool tRow(MethodRun& E);

// One evaluation of the t likelihood: the start pass for the correlation
// of the normalised residuals, then the main pass. A point where it
// cannot be formed has a missing objective.
void tPass(MethodRun& E);

// Binds the likelihood variable and its derivative cells; false when the
// set-up found none.
bool likeBind(MethodRun& E);

// The likelihood part of an observation; false when it is not used: a
// missing value, or the value or a derivative beyond the cube root of
// the largest double. Takes the t error model's row when it is on.
bool likeRow(MethodRun& E);

// One objective and gradient evaluation of the general likelihood.
void likePass(MethodRun& E);

// One pass over the observations for the likelihood.
void likeRows(MethodRun& E);

// The quasi-Newton matrix of the likelihood can hold curvature from far
// away (a start with large residuals makes a variance look very stiff),
// so its step may call a point converged well short of the maximum. The
// point is measured again after a restart of the matrix from finite
// differences of the gradient; when that step is not within the
// criterion the iterations go on from the restarted matrix.
int32_t likeConfirm(OptState* o);

}  // namespace fitmethod
