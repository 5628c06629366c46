// Relative accuracy at the hard inputs: far tails, tiny and huge shapes and
// degrees of freedom, and p-values next to 1 (reference values of
// data/prob_tails_reference.csv, made in multiple precision by
// data/make_fixture_prob_tails.py). No absolute floor: a tail of 1e-60 is
// held to the same relative error as a probability of one half.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "tarvelix/prob/beta.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/gammaeng.h"
#include "tarvelix/prob/nct.h"
#include "tarvelix/prob/nctrec.h"
#include "tarvelix/prob/tdist.h"
#include "test/prob/prob2_fixture.h"

namespace {

// One function of the reference file: how to evaluate it at a row's
// arguments (status and value) and the relative error it must meet.
struct TailCase {
  std::function<int32_t(const double* a, double* v)> eval;
  double tol;
};

NctRecord nctRecord(int32_t mode, double x, double nu, double delta) {
  NctRecord r{};
  r.mode = mode;
  r.x = x;
  r.df = nu;
  r.delta = delta;
  return r;
}

std::map<std::string, TailCase> tailCases() {
  std::map<std::string, TailCase> m;
  // The log-scale engine integrates to about 1e-12 of the tail.
  m["nct_cdf"] = {[](const double* a, double* v) { return nct_cdf(a[0], a[1], a[2], v); }, 1e-11};
  m["nct_logq"] = {[](const double* a, double* v) {
                     NctRecord r = nctRecord(kNctLogTails, a[0], a[1], a[2]);
                     const int32_t rc = nct_record_eval(&r);
                     *v = r.logQ;
                     return rc;
                   },
                   1e-11};
  m["nct_logp"] = {[](const double* a, double* v) {
                     NctRecord r = nctRecord(kNctLogTails, a[0], a[1], a[2]);
                     const int32_t rc = nct_record_eval(&r);
                     *v = r.logP;
                     return rc;
                   },
                   1e-11};
  m["nct_quantile_p"] = {[](const double* a, double* v) {
                           NctRecord r = nctRecord(kNctLowerQ, 0.0, a[1], a[2]);
                           r.p = a[0];
                           const int32_t rc = nct_record_eval(&r);
                           *v = r.x;
                           return rc;
                         },
                         1e-9};
  // Both shapes near 1e9: the density's parts are each of that size.
  m["betainc_logp"] = {[](const double* a, double* v) {
                         BetaIncRecord b{};
                         b.x = a[0];
                         b.a = a[1];
                         b.b = a[2];
                         const int32_t rc = betainc_log(&b);
                         *v = b.logP;
                         return rc;
                       },
                       1e-11};
  m["f_upper"] = {[](const double* a, double* v) {
                    *v = f_upper(a[0], a[1], a[2]);
                    return *v < 0.0 ? int32_t{1} : int32_t{0};
                  },
                  1e-13};
  m["prob_t2"] = {[](const double* a, double* v) {
                    *v = prob_t2(a[0], static_cast<int32_t>(a[1]));
                    return *v < 0.0 ? int32_t{1} : int32_t{0};
                  },
                  1e-13};
  m["gamma_q"] = {[](const double* a, double* v) {
                    double P, d;
                    return gammainc(a[0], a[1], &P, v, &d);
                  },
                  1e-13};
  m["gamma_logp"] = {[](const double* a, double* v) {
                       GammaIncRecord g{};
                       g.mode = kGammaLogTails;
                       g.x = a[0];
                       g.a = a[1];
                       const int32_t rc = gammainc_inv(&g);
                       *v = g.logP;
                       return rc;
                     },
                     1e-11};
  m["t_quantile"] = {[](const double* a, double* v) { return t_quantile(a[0], a[1], v); }, 1e-10};
  m["chisq_quantile"] = {[](const double* a, double* v) { return chisq_quantile(a[0], a[1], v); }, 1e-10};
  return m;
}

TEST(ProbTails, EveryHardInputMatchesItsReference) {
  const auto cases = tailCases();
  std::map<std::string, prob2::Worst> worst;
  std::map<std::string, int> seen;
  for (const prob2::RefRow& r : prob2::tailRows()) {
    if (r.func == "log_gamma_frac") continue;  // read by the quadrature test
    auto it = cases.find(r.func);
    ASSERT_NE(it, cases.end()) << "no case for " << r.func;
    double v = 0.0;
    const int32_t rc = it->second.eval(r.a, &v);
    std::ostringstream os;
    os.precision(17);
    os << r.func << "(" << r.a[0] << ", " << r.a[1] << ", " << r.a[2] << ")";
    const std::string at = os.str();
    ASSERT_EQ(rc, 0) << at;
    const double e = prob2::relErr(v, r.value);
    EXPECT_LE(e, it->second.tol) << at << " = " << v << ", reference " << r.value;
    worst.try_emplace(r.func, r.func).first->second.add(e, r);
    ++seen[r.func];
  }
  EXPECT_EQ(seen.size(), cases.size()) << "a function has no reference rows";
}

}  // namespace
