// The row arithmetic of the goodness-of-fit table: which values can be
// formed from an equation's sums, and the likelihoods they give.
#include "tarvelix/estimate/report/goodness_of_fit.h"

#include <gtest/gtest.h>

#include <cmath>

#include "host/missing.h"

namespace {

TEST(GofRow, ValuesAndTheCasesThatLeaveThemMissing) {
  // n = 4, SSE = 4: -2 (log 2 pi + 1) = -5.675754132818691.
  const double base = -5.675754132818691;
  const struct {
    const char* what;
    int32_t n;
    double sse;
    GofRecord rec;
    bool jacSum, logLik, logLikJac;
    double wantLogLik;
  } cases[] = {
      {"complete", 4, 4.0, {-2.0, 0.0, 4, 0}, true, true, true, base},
      // Weights add half the sum of their logs.
      {"weighted", 4, 4.0, {-2.0, 3.0, 4, 0}, true, true, true, base + 1.5},
      // An exact fit has no finite likelihood.
      {"exact fit", 4, 0.0, {-2.0, 0.0, 4, 0}, true, false, false, 0},
      // A derivative missing at one observation: the sum is partial.
      {"short sum", 4, 4.0, {-2.0, 0.0, 3, 0}, true, true, false, base},
      // A derivative of 0: log 0.
      {"zero", 4, 4.0, {-HUGE_VAL, 0.0, 4, 1}, false, true, false, base},
      {"no observations", 0, 0.0, {0.0, 0.0, 0, 0}, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const GofRow r = gof_row("EQ", c.n, c.sse, c.rec);
    EXPECT_EQ(r.nobs, c.n);
    EXPECT_EQ(r.nJac, c.rec.nJac);
    EXPECT_EQ(!ismissing(r.logJacSum), c.jacSum);
    EXPECT_EQ(!ismissing(r.logLik), c.logLik);
    EXPECT_EQ(!ismissing(r.logLikJac), c.logLikJac);
    if (c.jacSum) {
      EXPECT_EQ(r.logJacSum, c.rec.logJacSum);
    }
    if (c.logLik) {
      EXPECT_NEAR(r.logLik, c.wantLogLik, 1e-14);
    }
    if (c.logLikJac) {
      EXPECT_NEAR(r.logLikJac, c.wantLogLik + c.rec.logJacSum, 1e-14);
    }
  }
}

}  // namespace
