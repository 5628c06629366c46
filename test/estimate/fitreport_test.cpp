// The rows of the result tables of a method: the residual summary of one
// equation, the t test of a parameter row and the width of the name column.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "host/missing.h"
#include "tarvelix/estimate/report/result_tables.h"
#include "tarvelix/frame/numcheck.h"
#include "tarvelix/prob/tdist.h"

namespace {

// An equation's rows straight from a VARDEF= text. The module decodes the
// text once, in the option decoder, and divides by the kind; the cases
// write the texts a program would.
std::vector<ResidRow> fitrpt_residrows(const ResidEqSums& q, const char* vardef, double tol, bool dw, double* mean) {
  return fitrpt_residrows(q, vardef_kind(vardef), tol, dw, mean);
}

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
const uint64_t kA = missingLetterBits('A'), kB = missingLetterBits('B');

// The t value and probability of a row as the parameter table prints them:
// the row's t from fitrpt_parmrow, its probability from fitrpt_tprob.
void rowTTest(double est, double se, double df, char status, bool isParm, double* t, double* p) {
  const ParmRow r = fitrpt_parmrow("A", "", est, se, df, status);
  fitrpt_tprob(r.tValue, r.df, r.status, isParm, t, p);
}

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
      {"small units",
       [](ResidEqSums& q) {
         q.sse = q.ssePred = 3.6e-16;
         q.sumActual = 1.5e-7;
         q.sumActual2 = 5.5e-15;
       },
       1, false, false, false, false, 3},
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
    } else if (!c.msMissing) {
      // A sum of squares above the rounding level of the data is shown.
      EXPECT_EQ(r.ss, q.ssePred);
      EXPECT_GT(r.ms, 0);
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
  rowTTest(0.8, 0.346410161513775, 3, '1', true, &t, &p);
  EXPECT_NEAR(t, 2.309401076758504, 1e-12);
  EXPECT_NEAR(p, 0.104088038661828, 1e-12);
  // df 2.5 uses 2 degrees of freedom.
  rowTTest(0.8, 0.346410161513775, 2.5, '1', true, &t, &p);
  EXPECT_EQ(p, prob_t2(t * t, 2));
  // Restriction labels take the beta tail.
  rowTTest(0.8, 0.346410161513775, 3, '1', false, &t, &p);
  EXPECT_EQ(p, tbeta_tail(t, 3));
  // A held parameter shows .B in both columns.
  rowTTest(0.8, 0.346410161513775, 3, '0', true, &t, &p);
  EXPECT_EQ(bits(t), kB);
  EXPECT_EQ(bits(p), kB);
  // No standard error: missing t and p.
  rowTTest(0.8, kMissing, 3, '1', true, &t, &p);
  EXPECT_EQ(bits(t), kMissingBits);
  EXPECT_EQ(bits(p), kMissingBits);
  rowTTest(0.8, 0, 3, '1', true, &t, &p);
  EXPECT_EQ(bits(t), kMissingBits);
}

TEST(FitReportParms, NameColumnWidth) {
  EXPECT_EQ(fitrpt_maxnaml(3, 0), 12);
  EXPECT_EQ(fitrpt_maxnaml(8, 6), 14);
  EXPECT_EQ(fitrpt_maxnaml(20, 0), 20);
}

}  // namespace

namespace {

TEST(FitReportCorr, CorrelationsFromAPackedCovariance) {
  struct Case {
    const char* what;
    std::vector<double> cov, want;  // packed lower triangles, 3 x 3
  } cases[] = {
      {"ordinary", {4, 2, 9, -1, 3, 1}, {1, 2.0 / 6, 1, -1.0 / 2, 3.0 / 3, 1}},
      {"zero variance", {4, 2, 0, -1, 3, 1}, {1, 0, 0, -1.0 / 2, 0, 1}},
      {"negative variance", {4, 2, -9, -1, 3, 1}, {1, 0, 0, -1.0 / 2, 0, 1}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    fitrpt_corrpacked(c.cov.data(), 3, 1e-12);
    for (size_t k = 0; k < c.want.size(); ++k) EXPECT_NEAR(c.cov[k], c.want[k], 1e-15) << k;
  }
}

// The determinant and inverse of a residual covariance: a matrix that
// needs a row exchange, one with a negative determinant, and singular
// ones (exactly, and within the tolerance of the largest diagonal).
TEST(FitReportDetInverse, DeterminantAndInverseOrSingular) {
  struct Case {
    const char* what;
    std::vector<double> a;
    double det;  // 0: singular
  } cases[] = {
      {"symmetric 3x3", {4, 2, 0, 2, 3, 1, 0, 1, 2}, 4 * (3 * 2 - 1) - 2 * (2 * 2 - 0)},
      {"zero first pivot", {0, 1, 0, 1, 0, 0, 0, 0, 5}, -5},
      {"exactly singular", {1, 2, 0, 2, 4, 0, 0, 0, 1}, 0},
      {"singular within the tolerance", {1, 1, 0, 1, 1 + 1e-15, 0, 0, 0, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<double> inv = {42};
    const double det = fitrpt_detinverse(c.a, 3, 1e-12, &inv);
    EXPECT_NEAR(det, c.det, 1e-12 * (1 + std::fabs(c.det)));
    if (c.det == 0) {
      EXPECT_TRUE(inv.empty());
      continue;
    }
    ASSERT_EQ(inv.size(), 9u);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        double v = 0;
        for (int k = 0; k < 3; ++k) v += c.a[(size_t)i * 3 + k] * inv[(size_t)k * 3 + j];
        EXPECT_NEAR(v, i == j ? 1.0 : 0.0, 1e-14) << i << j;
      }
  }
}

}  // namespace

namespace {

TEST(FitReportTerms, DegreesOfFreedomAreAveragedInIntegers) {
  const struct {
    std::vector<double> dfs;
    int32_t want;
  } cases[] = {
      {{10, 11}, 10},         // 21 / 2
      {{2.5, 2.6}, 2},        // trunc(2.5) = 2, trunc(2 + 2.6) = 4, 4 / 2
      {{3.9, 3.9, 3.9}, 3},   // 3, 6, 9: the fractions are lost at each step
      {{0.3}, 0},
      {{}, 0},
      {{17}, 17},
  };
  for (const auto& c : cases) EXPECT_EQ(fitrpt_meandf(c.dfs), c.want) << ::testing::PrintToString(c.dfs);
}

// Covariance of three estimates, packed: var 4, 9, 1; cov(0,1) 2, cov(0,2) -1, cov(1,2) 3.
const std::vector<double> kV = {4, 2, 9, -1, 3, 1};

TEST(FitReportTerms, StandardErrorsFromTheDerivatives) {
  // t0 = 2 b0 - b1 (value 1.5), t1 = b2 * 3 (value 6), t2 a constant.
  const std::vector<TermInput> terms = {
      {"_EST0", "lin", 1.5, {{2, 0}, {-1, 1}}},
      {"_EST1", "", 6, {{3, 2}}},
      {"_EST2", "", 7, {}},
  };
  const std::vector<double> df = {10, 11, 20};
  const TermResult r = fitrpt_terms(terms, kV.data(), "111", 3, df);
  ASSERT_EQ(r.rows.size(), 3u);
  // Var(2 b0 - b1) = 4*4 + 9 - 4*2 = 17; Var(3 b2) = 9; Cov = 6*(-1) - 3*3 = -15.
  EXPECT_NEAR(r.cov[0], 17, 1e-12);
  EXPECT_NEAR(r.cov[1], -15, 1e-12);
  EXPECT_NEAR(r.cov[2], 9, 1e-12);
  EXPECT_NEAR(r.rows[0].stdErr, std::sqrt(17.0), 1e-12);
  EXPECT_NEAR(r.rows[0].tValue, 1.5 / std::sqrt(17.0), 1e-12);
  EXPECT_EQ(r.rows[0].df, 10);  // (10 + 11) / 2 in integers
  EXPECT_EQ(r.rows[1].df, 20);
  EXPECT_EQ(r.rows[0].status, '1');
  // A constant: no parameters, df 0, no t value.
  EXPECT_EQ(r.rows[2].df, 0);
  EXPECT_EQ(r.rows[2].stdErr, 0);
  EXPECT_EQ(bits(r.rows[2].tValue), kMissingBits);
  for (const ParmRow& p : r.rows) EXPECT_FALSE(p.isParm);
}

TEST(FitReportTerms, TermsThroughParametersThatWereNotEstimated) {
  const struct {
    const char* what;
    const char* states;
    double deriv;
    char want;
  } cases[] = {
      {"held parameter", "101", 2, '0'},
      {"special parameter", "1*1", 2, '*'},
      {"missing derivative", "111", kMissing, '0'},
      {"zero derivative of a held parameter", "101", 0, '1'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<TermInput> terms = {{"_EST0", "", 1, {{1, 0}, {c.deriv, 1}}}};
    const TermResult r = fitrpt_terms(terms, kV.data(), c.states, 3, {5, 5, 5});
    EXPECT_EQ(r.rows[0].status, c.want);
  }
  // A missing value: standard error 0 and no t value.
  const TermResult m = fitrpt_terms({{"_EST0", "", kMissing, {{1, 0}}}}, kV.data(), "111", 3, {5, 5, 5});
  EXPECT_EQ(m.rows[0].stdErr, 0);
  EXPECT_EQ(bits(m.rows[0].tValue), kMissingBits);
}

TEST(FitReportRestrict, RowsOfTheRestrictions) {
  const std::vector<double> df = {10, 11, 0.5};
  bool neg = false;
  const auto rows = fitrpt_restrrows({{"RESTRICT0", "B + C = 1", -0.5, 0.04, '1', {0, 1}},
                                      {"RESTRICT1", "", 0.3, -0.01, '1', {0}},
                                      {"RESTRICT2", "", 0.3, 0.09, '0', {0}},
                                      {"RESTRICT3", "", 0.3, 0.09, '1', {2}}},
                                     df, &neg);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_NEAR(rows[0].stdErr, 0.2, 1e-15);
  EXPECT_NEAR(rows[0].tValue, -2.5, 1e-14);
  EXPECT_EQ(rows[0].df, 10);
  EXPECT_FALSE(rows[0].isParm);
  // A negative variance: missing standard error and the note.
  EXPECT_TRUE(neg);
  EXPECT_EQ(bits(rows[1].stdErr), kMissingBits);
  EXPECT_EQ(bits(rows[1].tValue), kMissingBits);
  // A dependent restriction: standard error 0.
  EXPECT_EQ(rows[2].stdErr, 0);
  EXPECT_EQ(rows[2].status, '0');
  // DF 0 leaves the t value missing.
  EXPECT_EQ(rows[3].df, 0);
  EXPECT_EQ(bits(rows[3].tValue), kMissingBits);
  bool none = false;
  fitrpt_restrrows({{"RESTRICT0", "", 1, 1, '1', {0}}}, df, &none);
  EXPECT_FALSE(none);
}

}  // namespace

namespace {

TEST(FitReportPairwise, AnEquationsOwnMissingObservationsSetItsDivisor) {
  // Five observations of which the equation lost one under MISSING=PAIRWISE:
  // the divisor and a general-form equation's error df use the four.
  struct Case {
    const char* what;
    int32_t nUsed;
    bool hasActual;
    double ms0, ms1, errorDf;
  } cases[] = {
      {"all observations", -1, true, 3.6 / 3, 7.2 / 3, 3},
      {"one lost, actual values", 4, true, 3.6 / 2, 7.2 / 2, 3},
      {"one lost, general form", 4, false, 7.2 / 2, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResidEqSums q = fiveObs();
    q.eqName = "RESID.Y";
    q.sse = 7.2;
    q.nUsed = c.nUsed;
    q.hasActual = c.hasActual;
    const auto rows = fitrpt_residrows(q, "DF      ", 1e-14, false, nullptr);
    ASSERT_EQ(rows.size(), c.hasActual ? 2u : 1u);
    EXPECT_NEAR(rows[0].ms, c.ms0, 1e-14);
    EXPECT_EQ(rows[0].errorDf, c.errorDf);
    if (c.hasActual) {
      EXPECT_NEAR(rows[1].ms, c.ms1, 1e-14);
      EXPECT_EQ(rows[1].errorDf, c.errorDf);
    }
  }
}

TEST(FitReportPairwise, AverageObservationsOfTheEquations) {
  const struct {
    int32_t nused;
    std::vector<int32_t> missing;
    double want;
  } cases[] = {{10, {1, 2}, 8.5}, {10, {}, 10}, {7, {3}, 4}, {6, {0, 0, 0}, 6}};
  for (const auto& c : cases) EXPECT_EQ(fitrpt_pairwiseobs(c.nused, c.missing), c.want);
}

}  // namespace
