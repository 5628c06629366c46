// The variance stage of the least-squares and instrumental methods: the
// variance problem's parameters are estimated with the equations'
// parameters held, by the normal likelihood of the residuals with the
// variances the H. equations give; afterwards the passes divide each
// equation's residual and derivatives by its standard deviation
// (MethodRun::varModels). What the stage binds and what it leaves (vp,
// nv, hOf, vEst, vCov, vDf, vNobs) are the run's, read by the passes and
// the results; its iterations' own state is the record below.
#pragma once
#include <cstdint>
#include <vector>

#include "tarvelix/estimate/methods/engine.h"

namespace fitmethod {

// Kept for the BY group beside the families' records, under its own maker.
struct VarianceStage : FamilyStateOf<VarianceStage> {
  std::vector<double> vg, vH;  // the variance pass's gradient and matrix (sums)
  double vObj = 0;
  int32_t vBest = 0;           // the most observations a variance pass used
  std::vector<double> vCacheParms;
  bool vCacheValid = false;
  OptState* varOpt = nullptr;
  bool startsSet = false;      // the residual mean-square starts were taken
};

// The run's record of the stage.
VarianceStage& varianceStage(MethodRun& E);

// Binds the variance problem of the set-up (none without one).
void varBind(MethodRun& E);

// One observation of the variance stage; false when it is not used.
// The weights decide only whether an observation is used.
bool varRow(MethodRun& E);

// The variance pass at b; false when it used no observation, fewer than
// the best pass of the stage, or its objective is not finite.
bool varAt(MethodRun& E, const double* b);

int32_t varObjFn(OptState* o);

int32_t varGradFn(OptState* o);

// The stage iterates on quasi-Newton updates; this matrix serves an
// optimiser that asks for one.
int32_t varHessFn(OptState* o);

// The convergence the variance stage asks at least, whatever CONVERGE= is.
inline constexpr double kVarConverge = 1e-7;

// One variance stage at the equations' current parameters; 0, or the
// optimiser's status when it failed (-1: no optimiser).
int32_t varStage(MethodRun& E);

}  // namespace fitmethod
