// Missing, NaN and infinite arguments: every function gives the missing
// value or its failure status for a value it cannot take, the limit for an
// infinite argument that has one, and returns (no search may loop on NaN).
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/frame/numkern.h"
#include "tarvelix/prob/beta.h"
#include "tarvelix/prob/digamma.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/gammaeng.h"
#include "tarvelix/prob/igauss.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/ncchisq.h"
#include "tarvelix/prob/nct.h"
#include "tarvelix/prob/nctrec.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/tdist.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Something to compare a result with: a number (exactly), or "missing".
struct Want {
  bool missing;
  // Ignored when missing is set, so the 0.0 in kMiss stands for no expected result.
  double value;
};
const Want kMiss{true, 0.0};
Want is(double v) { return {false, v}; }

// Missing values need their own test because a NaN never compares equal, even to itself. Numbers
// are compared with no tolerance, since the expected ones here are exact limits or fixed failure
// codes.
void expectWant(double got, Want w, const std::string& what) {
  if (w.missing) {
    EXPECT_TRUE(ismissing(got)) << what << " gave " << got;
  } else {
    EXPECT_EQ(got, w.value) << what;
  }
}

// The call is held as a function and made only in the loop, so its result is checked next to the
// label that names it.
struct ValueCase {
  std::string what;
  std::function<double()> eval;
  Want want;
};

// Not every function reports bad input with the missing value: lgamma_series and lbeta give their
// own constants, and f_upper gives -1.0 for infinite degrees of freedom although it gives the
// missing value for NaN ones. Callers must test for the code that belongs to the function they
// use.
TEST(ProbNonFinite, PlainValuesGiveTheMissingValueOrTheLimit) {
  const std::vector<ValueCase> cases = {
      {"probnorm(NaN)", [] { return probnorm(kNaN); }, kMiss},
      {"probnorm(missing)", [] { return probnorm(kMissing); }, kMiss},
      {"probnorm(inf)", [] { return probnorm(kInf); }, is(1.0)},
      {"probnorm(-inf)", [] { return probnorm(-kInf); }, is(0.0)},
      {"erf_cody(NaN)", [] { return erf_cody(kNaN); }, kMiss},
      {"erf_cody(-inf)", [] { return erf_cody(-kInf); }, is(-1.0)},
      {"erfc_cody(NaN)", [] { return erfc_cody(kNaN); }, kMiss},
      {"erfc_cody(-inf)", [] { return erfc_cody(-kInf); }, is(2.0)},
      {"erfc_cody(inf)", [] { return erfc_cody(kInf); }, is(0.0)},
      {"probit(NaN)", [] { return probit(kNaN); }, kMiss},
      {"normdiff_interval(NaN, 0)", [] { return normdiff_interval(kNaN, 0.0, kNaN); }, kMiss},
      {"normdiff_interval(inf, 0)", [] { return normdiff_interval(kInf, 0.0, kInf); }, is(0.5)},
      {"prob_t2(NaN, 5)", [] { return prob_t2(kNaN, 5); }, kMiss},
      {"prob_t2(inf, 5)", [] { return prob_t2(kInf, 5); }, is(0.0)},
      {"chisq_upper(NaN, 3)", [] { return chisq_upper(kNaN, 3); }, kMiss},
      {"chisq_upper(inf, 3)", [] { return chisq_upper(kInf, 3); }, is(0.0)},
      {"f_upper(NaN, 300, 20000)", [] { return f_upper(kNaN, 300.0, 20000.0); }, kMiss},
      {"f_upper(2, NaN, 10)", [] { return f_upper(2.0, kNaN, 10.0); }, kMiss},
      {"f_upper(2, 3, missing)", [] { return f_upper(2.0, 3.0, kMissing); }, kMiss},
      {"f_upper(inf, 3, 10)", [] { return f_upper(kInf, 3.0, 10.0); }, is(0.0)},
      {"f_upper(2, inf, 10)", [] { return f_upper(2.0, kInf, 10.0); }, is(-1.0)},
      {"tbeta_tail(NaN, 5)", [] { return tbeta_tail(kNaN, 5); }, kMiss},
      {"lgamma_series(NaN)", [] { return lgamma_series(kNaN); }, is(kLgammaBad)},
      {"lgamma_series(inf)", [] { return lgamma_series(kInf); }, is(kInf)},
      {"lbeta(NaN, 2)", [] { return lbeta(kNaN, 2.0); }, is(kLbetaBad)},
      {"log1p_series(NaN)", [] { return log1p_series(kNaN); }, kMiss},
      {"expm1_series(NaN)", [] { return expm1_series(kNaN); }, kMiss},
      {"igauss_cdf(NaN, 1)", [] { return igauss_cdf(kNaN, 1.0); }, kMiss},
      {"igauss_cdf(inf, 1)", [] { return igauss_cdf(kInf, 1.0); }, is(1.0)},
  };
  for (const ValueCase& c : cases) expectWant(c.eval(), c.want, c.what);
}

// A NaN or infinity must come through with its kind and sign intact, and the missing value must
// still be recognised as missing after scaling. The finite case, 3 times 2^-1 = 1.5, shows that
// ordinary scaling still happens.
TEST(ProbNonFinite, PowerOfTwoScalingKeepsNaNAndInfinity) {
  EXPECT_TRUE(std::isnan(zldexp(kNaN, -1)));
  EXPECT_TRUE(std::isnan(zldexp(kNaN, 5)));
  EXPECT_TRUE(ismissing(zldexp(kMissing, -1)));
  EXPECT_EQ(zldexp(kInf, -1), kInf);
  EXPECT_EQ(zldexp(-kInf, -3), -kInf);
  EXPECT_EQ(zldexp(3.0, -1), 1.5);
}

struct StatusCase {
  std::string what;
  // Runs the function; returns its status and leaves its main output in *v.
  std::function<int32_t(double* v)> eval;
  // Any nonzero status counts as failure; the exact code is not compared.
  bool fails;
  Want want;  // the output (on failure: what it must hold, if checked)
  // False where only the status is tested. For instance, nct_quantile may leave a central quantile
  // behind when it fails, so its output is not expected to be missing.
  bool checkOutput;
};

TEST(ProbNonFinite, StatusFunctionsFailOrGiveTheLimit) {
  const std::vector<StatusCase> cases = {
      {"nct_cdf(1, 5, NaN)", [](double* v) { return nct_cdf(1.0, 5.0, kNaN, v); }, true, kMiss, true},
      {"nct_cdf(NaN, 5, 1)", [](double* v) { return nct_cdf(kNaN, 5.0, 1.0, v); }, true, kMiss, true},
      {"nct_cdf(1, NaN, 1)", [](double* v) { return nct_cdf(1.0, kNaN, 1.0, v); }, true, kMiss, true},
      {"nct_cdf(1, 5, inf)", [](double* v) { return nct_cdf(1.0, 5.0, kInf, v); }, true, kMiss, true},
      {"nct_cdf(inf, 5, 1)", [](double* v) { return nct_cdf(kInf, 5.0, 1.0, v); }, false, is(1.0), true},
      {"nct_cdf(-inf, 5, 1)", [](double* v) { return nct_cdf(-kInf, 5.0, 1.0, v); }, false, is(0.0), true},
      {"nct_quantile(0.3, 5, NaN)", [](double* v) { return nct_quantile(0.3, 5.0, kNaN, v); }, true, kMiss, false},
      {"nct_quantile(NaN, 5, 1)", [](double* v) { return nct_quantile(kNaN, 5.0, 1.0, v); }, true, kMiss, false},
      {"nct_series(0, 1, 5, NaN)",
       [](double* v) {
         // Receives the second output, which this case does not look at.
         double R;
         return nct_series(0, 1.0, 5.0, kNaN, v, &R);
       },
       true, kMiss, false},
      {"betainc(NaN, 1e4, 300)",
       [](double* v) {
         // betainc needs a place for this output too, but the case checks only the first one,
         // which must be -1.0 after a failure.
         double d;
         return betainc(kNaN, 1e4, 300.0, v, &d);
       },
       true, is(-1.0), true},
      {"betainc(0.3, NaN, 3)",
       [](double* v) {
         double d;
         return betainc(0.3, kNaN, 3.0, v, &d);
       },
       true, is(-1.0), true},
      {"betainc_log(0.5, NaN, 2)",
       [](double* v) {
         // The answers stay inside the record, so v gets a plain 0.0 that is not checked; what
         // counts is that a NaN shape parameter gives a nonzero status.
         BetaIncRecord b{};
         b.x = 0.5;
         b.a = kNaN;
         b.b = 2.0;
         *v = 0.0;
         return betainc_log(&b);
       },
       true, kMiss, false},
      {"beta_logpdf(NaN, 2, 2)", [](double* v) { return beta_logpdf(kNaN, 2.0, 2.0, v); }, true, kMiss, false},
      {"gammainc(NaN, 2)",
       [](double* v) {
         // v is passed in the slot after P, so the checks see the second output, which is -2.0
         // after a failure.
         double P, d;
         return gammainc(kNaN, 2.0, &P, v, &d);
       },
       true, is(-2.0), true},
      {"gammainc(2, NaN)",
       [](double* v) {
         double P, d;
         return gammainc(2.0, kNaN, &P, v, &d);
       },
       true, is(-2.0), true},
      {"gammainc(inf, 2)",
       [](double* v) {
         // Infinity is a legal argument here: the call succeeds and the second output, the upper
         // tail, is exactly 0.
         double P, d;
         return gammainc(kInf, 2.0, &P, v, &d);
       },
       false, is(0.0), true},
      {"gamma_logpdf(NaN, 2)", [](double* v) { return gamma_logpdf(kNaN, 2.0, v); }, true, kMiss, false},
      {"digamma(NaN)", [](double* v) { return digamma(kNaN, v); }, true, kMiss, true},
      {"digamma_diff(2, NaN)", [](double* v) { return digamma_diff(2.0, kNaN, v); }, true, kMiss, true},
      {"ncchisq_cdf(inf, 3, 1)",
       [](double* v) {
         double Q;
         const int32_t rc = ncchisq_cdf(kInf, 3.0, 1.0, v, &Q);
         // The table compares a single output, so the check of Q is folded into the status: a
         // wrong upper tail turns success into 99, and the case then fails on its status.
         if (rc == 0 && Q != 0.0) return int32_t{99};
         return rc;
       },
       false, is(1.0), true},
      {"ncchisq_cdf(NaN, 3, 1)",
       [](double* v) {
         // Only P is compared here, through v; Q just has to have somewhere to go.
         double Q;
         return ncchisq_cdf(kNaN, 3.0, 1.0, v, &Q);
       },
       true, kMiss, true},
      {"ncchisq_cdf(2, 3, NaN)",
       [](double* v) {
         double Q;
         return ncchisq_cdf(2.0, 3.0, kNaN, v, &Q);
       },
       true, kMiss, true},
      {"chisq_quantile(NaN, 3)", [](double* v) { return chisq_quantile(kNaN, 3.0, v); }, true, kMiss, false},
      {"chisq_quantile(0.5, NaN)", [](double* v) { return chisq_quantile(0.5, kNaN, v); }, true, kMiss, false},
      {"t_quantile(0.3, NaN)", [](double* v) { return t_quantile(0.3, kNaN, v); }, true, kMiss, false},
      {"nct record tails at x = NaN",
       [](double* v) {
         NctRecord r{};
         r.mode = kNctLogTails;
         r.x = kNaN;
         r.df = 5.0;
         r.delta = 1.0;
         *v = 0.0;
         return nct_record_eval(&r);
       },
       true, kMiss, false},
      {"nct record lower quantile at delta = NaN",
       [](double* v) {
         // The record starts zeroed, so x is 0.0 before the call and the missing value can be
         // found there only if the failing search stores it.
         NctRecord r{};
         r.mode = kNctLowerQ;
         r.p = 0.3;
         r.df = 5.0;
         r.delta = kNaN;
         // The status is kept first because x must be copied out after the evaluation has run and
         // before the record goes out of scope.
         const int32_t rc = nct_record_eval(&r);
         *v = r.x;
         return rc;
       },
       true, kMiss, true},
      {"gamma record tails at a = NaN",
       [](double* v) {
         // tol stays at its zeroed value, so the NaN shape has to be refused with no tolerance
         // supplied.
         GammaIncRecord g{};
         g.mode = kGammaLogTails;
         g.x = 2.0;
         g.a = kNaN;
         *v = 0.0;
         return gammainc_inv(&g);
       },
       true, kMiss, false},
      {"noncentral chi-square record tails at x = NaN",
       [](double* v) {
         NcChiRecord r{};
         r.mode = kNcChiLogTails;
         r.x = kNaN;
         r.df = 3.0;
         r.ncp = 1.0;
         *v = 0.0;
         return ncchisq_run(&r);
       },
       true, kMiss, false},
  };
  for (const StatusCase& c : cases) {
    // A value that no case expects, so a function that returns without writing its output fails
    // the comparison instead of passing by luck.
    double v = 12345.0;
    const int32_t rc = c.eval(&v);
    if (c.fails) {
      EXPECT_NE(rc, 0) << c.what;
    } else {
      EXPECT_EQ(rc, 0) << c.what;
    }
    // Runs after failures as well as successes, because several functions promise a particular
    // output along with a bad status.
    if (c.checkOutput) expectWant(v, c.want, c.what);
  }
}

TEST(ProbNonFinite, LogNormalTailsAtInfinityAndNaN) {
  // Starting at 1.0, which no log probability can reach, lets the NaN call show that it leaves the
  // lower and upper results untouched. The same variables then serve the infinite cases, which
  // must overwrite them.
  double lo = 1.0, up = 1.0, ld = 1.0;
  EXPECT_NE(lognorm_cdf(kNaN, &lo, &up, &ld), 0);
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(up, 1.0);
  ASSERT_EQ(lognorm_cdf(kInf, &lo, &up, &ld), 0);
  EXPECT_EQ(lo, 0.0);
  // The log of a tail that has vanished has no finite limit, so the test asks only for something
  // hugely negative; a large finite number and minus infinity both pass. The opposite tail is one,
  // whose log is exactly 0.
  EXPECT_LT(up, -1e150);
  ASSERT_EQ(lognorm_cdf(-kInf, &lo, &up, &ld), 0);
  EXPECT_EQ(up, 0.0);
  EXPECT_LT(lo, -1e150);
}

}  // namespace
