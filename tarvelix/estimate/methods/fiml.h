// Full-information maximum likelihood: what the family keeps of its own
// while a BY group runs, and its binding, observations and passes.
#pragma once
#include <cstdint>
#include <vector>

#include "tarvelix/estimate/methods/engine.h"
#include "tarvelix/estimate/setup/fiml_system.h"

namespace fitmethod {

// FIML: the system's view with the engine's parameter indexes, the
// Jacobian values of the observation and the Hessian forms of the
// iterations and of the covariance. The t error model of the likelihood
// family binds the same view (tBind).
struct FimlState : FamilyStateOf<FimlState> {
  FimlSystem fsys;
  std::vector<double*> jCells, d2Cells;
  std::vector<double> jv, d2v;
  FimlReduce reduce;                    // the identities' part of the system
  std::vector<double> jWhole, d2Whole;  // the system's cell values with identities
  FimlCalc fc;
  FimlPassKind fimlSub = kFimlObjective;  // the kind of the pass running
  FimlForm fimlForm = kFimlGls;
  FimlForm fimlCovForm = kFimlCross;
  FimlForm fimlIterForm = kFimlGls;  // the form of the iterations (fimlForm turns to the covariance's at the end)
  int32_t singularNotes = 0;
  // Variance equations under FIML: the H. value cell of each equation (null
  // without), the derivative cells with their equation and parameter, and
  // the observation's values. With them the iterations' cross-products form
  // is the kFimlVarPass pass, a final cross-products covariance the
  // scores' (kFimlScoresPass).
  bool fimlVar = false, fimlScores = false;
  std::vector<double*> hCells, dhCells;
  std::vector<int32_t> dhEq, dhParm;
  std::vector<double> hv, dhv;
  // The inputs of the last objective pass whose sums fc holds (the
  // parameters, and the fit's counters that the program's _ITER_, _NUSED_
  // and _NMISS_ showed it), kept when that pass used observations and
  // wrote nothing to the log. The optimiser asks for the Hessian form
  // where its last objective was (the step it took, or the point it
  // evaluated just before): that objective pass is not run again (fimlRun).
  std::vector<double> objAt;
  int32_t objNobs = 0;
  bool objKept = false;
};

// The run's FIML record.
FimlState& fimlState(MethodRun& E);

// Binds the FIML view of the set-up's system; false when there is none.
bool fimlBind(MethodRun& E);

// The observation's Jacobian values, their parameter derivatives and,
// with variance equations, the variances and theirs; false when a
// variance derivative is missing or the identities cannot be solved.
bool systemRow(MethodRun& E);

// A singular Jacobian is noted for the first two observations.
void singularNote(MethodRun& E, int32_t before);

// The FIML part of an observation; false when it is not used.
bool fimlRow(MethodRun& E);

// One FIML pass of the given kind (FimlPassKind).
void fimlPass(MethodRun& E, FimlPassKind k);

// Objective and gradient; with `full` also the Hessian of the form in fimlForm.
void fimlRun(MethodRun& E, bool full);

// The GLS and cross-products forms only approximate the Hessian of the
// likelihood, so their step measures the distance to the maximum short
// (by far on small samples: the iterations converge linearly). A point
// they call converged is measured again with the Hessian by finite
// differences of the gradient; when its step is not within the criterion
// that Hessian takes the remaining iterations.
int32_t fimlConfirm(OptState* o);

}  // namespace fitmethod
