// The rows of the result tables of a method: the residual summary of one
// equation, the t test of a parameter row and the width of the name column.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "host/missing.h"
#include "tarvelix/estimate/fitreport.h"
#include "tarvelix/prob/tdist.h"

namespace {

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
const uint64_t kA = missingLetterBits('A'), kB = missingLetterBits('B');

// OLS of y = (1,3,2,5,4) on x = 1..5 with an intercept: residuals
// -0.4 0.8 -1 1.2 -0.6, so SSE 3.6, mean 3, SST 10.
ResidEqSums fiveObs() {
  ResidEqSums q;
  q.name = q.eqName = "Y";
  q.modelDf = 2;
  q.nobs = 5;
  q.sumW = 5;
  q.sse = q.ssePred = 3.6;
  q.sumActual = 15;
  q.sumActual2 = 55;
  q.dwNum = 12.76;
  q.dwDen = 3.6;
  q.hasActual = true;
  return q;
}

TEST(FitReportResid, FiveObservationLine) {
  double mean = -1;
  const auto rows = fitrpt_residrows(fiveObs(), "DF      ", 1e-14, true, &mean);
  ASSERT_EQ(rows.size(), 1u);
  const ResidRow& r = rows[0];
  EXPECT_EQ(r.modelDf, 2);
  EXPECT_EQ(r.errorDf, 3);
  EXPECT_NEAR(r.ss, 3.6, 1e-15);
  EXPECT_NEAR(r.ms, 1.2, 1e-15);
  EXPECT_NEAR(r.rmse, std::sqrt(1.2), 1e-15);
  EXPECT_NEAR(r.rsq, 0.64, 1e-14);
  EXPECT_NEAR(r.adjRsq, 0.52, 1e-14);
  EXPECT_NEAR(r.durbin, 12.76 / 3.6, 1e-15);
  EXPECT_EQ(mean, 3);
}

TEST(FitReportResid, EdgeCases) {
  struct Case {
    const char* what;
    void (*edit)(ResidEqSums&);
    size_t rows;
    bool msMissing, rsqMissing, rsqNotApplicable, ssZero;
    double errorDf;
  } cases[] = {
      {"fewer observations than parameters", [](ResidEqSums& q) { q.nobs = 2; }, 1, true, true, false, false, 0},
      {"perfect fit", [](ResidEqSums& q) { q.sse = q.ssePred = 1e-30; }, 1, false, false, false, true, 3},
      {"general form", [](ResidEqSums& q) { q.hasActual = false; }, 1, false, true, true, false, 3},
      {"constant actual", [](ResidEqSums& q) { q.sumActual2 = 45; }, 1, false, true, false, false, 3},
      {"scaled residual", [](ResidEqSums& q) { q.sse = 7.2; }, 2, false, false, false, false, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResidEqSums q = fiveObs();
    c.edit(q);
    const auto rows = fitrpt_residrows(q, "DF      ", 1e-14, true, nullptr);
    ASSERT_EQ(rows.size(), c.rows);
    const ResidRow& r = rows[0];
    EXPECT_EQ(r.errorDf, c.errorDf);
    EXPECT_EQ(ismissing(r.ms), c.msMissing);
    EXPECT_EQ(ismissing(r.rmse), c.msMissing);
    EXPECT_EQ(ismissing(r.rsq), c.rsqMissing);
    EXPECT_EQ(ismissing(r.adjRsq), c.rsqMissing);
    EXPECT_EQ(bits(r.rsq) == kA, c.rsqNotApplicable);
    if (c.ssZero) {
      EXPECT_EQ(r.ss, 0);
      EXPECT_EQ(r.ms, 0);
      EXPECT_EQ(r.rmse, 0);
      EXPECT_EQ(r.rsq, 1);
    }
  }
}

TEST(FitReportResid, ScaledResidualGetsASecondRowWithItsOwnDurbinWatson) {
  ResidEqSums q = fiveObs();
  q.eqName = "RESID.Y";
  q.sse = 7.2;
  const auto rows = fitrpt_residrows(q, "DF      ", 1e-14, true, nullptr);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].equation, "Y");
  EXPECT_EQ(bits(rows[0].durbin), kA);
  EXPECT_EQ(rows[1].equation, "RESID.Y");
  EXPECT_EQ(rows[1].ss, 7.2);
  EXPECT_NEAR(rows[1].ms, 2.4, 1e-15);
  EXPECT_EQ(bits(rows[1].modelDf), kA);
  EXPECT_EQ(bits(rows[1].rsq), kA);
  EXPECT_NEAR(rows[1].durbin, 12.76 / 3.6, 1e-15);
  EXPECT_EQ(rows[1].errorDf, 3);
}

TEST(FitReportParms, DegreesOfFreedomOfTheTDistribution) {
  const struct {
    double df;
    int32_t v;
  } cases[] = {{2.5, 2}, {2.6, 3}, {0.3, 1}, {0, 1}, {-4, 1}, {17, 17}, {16.5000000000001, 17}};
  for (const auto& c : cases) EXPECT_EQ(fitrpt_tdf(c.df), c.v) << c.df;
}

TEST(FitReportParms, TTestOfARow) {
  double t, p;
  fitrpt_ttest(0.8, 0.346410161513775, 3, '1', true, &t, &p);
  EXPECT_NEAR(t, 2.309401076758504, 1e-12);
  EXPECT_NEAR(p, 0.104088038661828, 1e-12);
  // df 2.5 uses 2 degrees of freedom.
  fitrpt_ttest(0.8, 0.346410161513775, 2.5, '1', true, &t, &p);
  EXPECT_EQ(p, prob_t2(t * t, 2));
  // Restriction labels take the beta tail.
  fitrpt_ttest(0.8, 0.346410161513775, 3, '1', false, &t, &p);
  EXPECT_EQ(p, tbeta_tail(t, 3));
  // A held parameter shows .B in both columns.
  fitrpt_ttest(0.8, 0.346410161513775, 3, '0', true, &t, &p);
  EXPECT_EQ(bits(t), kB);
  EXPECT_EQ(bits(p), kB);
  // No standard error: missing t and p.
  fitrpt_ttest(0.8, kMissing, 3, '1', true, &t, &p);
  EXPECT_EQ(bits(t), kMissingBits);
  EXPECT_EQ(bits(p), kMissingBits);
  fitrpt_ttest(0.8, 0, 3, '1', true, &t, &p);
  EXPECT_EQ(bits(t), kMissingBits);
}

TEST(FitReportParms, NameColumnWidth) {
  EXPECT_EQ(fitrpt_maxnaml(3, 0), 12);
  EXPECT_EQ(fitrpt_maxnaml(8, 6), 14);
  EXPECT_EQ(fitrpt_maxnaml(20, 0), 20);
}

}  // namespace
