// The values of a method's OUTEST= rows from the record of what the method
// found: the equations' estimates, then the variance stage's parameters
// when the stage alternates with the method.
#include <gtest/gtest.h>

#include <vector>

#include "tarvelix/estimate/datasets/results.h"
#include "tarvelix/estimate/fitstate.h"

TEST(MethodResults, OutestValuesTakeTheVarianceStageWhenItAlternates) {
  double cells[2] = {7.0, 8.0};  // the variance parameters' current values
  ParmRecord recs[2]{};
  recs[0].value = &cells[0];
  recs[1].value = &cells[1];
  FitProblem vp{};
  vp.parmRecs = recs;
  const std::vector<double> none, ran = {3.0, 4.0};
  const std::vector<double> est = {1.5, -2.5};
  struct Case {
    const char* what;
    bool stage, alternate;
    const std::vector<double>* vEst;
    std::vector<double> want;
  };
  const Case cases[] = {
      {"no variance stage", false, false, &none, {1.5, -2.5}},
      {"stage not run yet: the current values", true, true, &none, {1.5, -2.5, 7.0, 8.0}},
      {"stage run: its estimates", true, true, &ran, {1.5, -2.5, 3.0, 4.0}},
      {"variance equations as moments: not alternating", true, false, &ran, {1.5, -2.5}},
  };
  for (const Case& c : cases) {
    fitresults::MethodResults r;
    r.np = 2;
    r.vp = c.stage ? &vp : nullptr;
    r.nv = c.stage ? 2 : 0;
    r.varAlternate = c.alternate;
    r.vEst = c.vEst;
    EXPECT_EQ(fitresults::outestValues(r, est.data()), c.want) << c.what;
  }
}
