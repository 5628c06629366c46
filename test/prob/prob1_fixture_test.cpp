// Accuracy of the normal, log1p, gamma, beta, t, chi-square and F functions
// against reference values computed once with mpmath at 50 digits
// (test/prob/data/make_fixture_prob1.py writes test/prob/data/prob1_ref.csv).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelix/prob/beta.h"
#include "tarvelix/prob/gamma.h"
#include "tarvelix/prob/log1p.h"
#include "tarvelix/prob/normal.h"
#include "tarvelix/prob/offered.h"
#include "tarvelix/prob/tdist.h"

namespace {

struct RefRow {
  std::string func;
  double arg[3];
  double val[3];
  int nval;
  int line;
};

std::vector<RefRow> load_rows() {
  std::vector<RefRow> rows;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/prob/data/prob1_ref.csv");
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty() || line[0] == '#' || line.rfind("func,", 0) == 0) continue;
    std::stringstream ss(line);
    std::string cell;
    std::vector<std::string> cells;
    while (std::getline(ss, cell, ',')) cells.push_back(cell);
    cells.resize(7);
    RefRow r{};
    r.func = cells[0];
    r.line = lineNo;
    for (int i = 0; i < 3; ++i) r.arg[i] = cells[1 + i].empty() ? 0.0 : std::strtod(cells[1 + i].c_str(), nullptr);
    for (int i = 0; i < 3; ++i) {
      if (cells[4 + i].empty()) break;
      r.val[i] = std::strtod(cells[4 + i].c_str(), nullptr);
      r.nval = i + 1;
    }
    rows.push_back(r);
  }
  return rows;
}

// Relative error, or the absolute error when the reference is 0 or below
// the normal range (where the functions underflow to 0 by design).
double rel_err(double got, double want) {
  if (std::isnan(got)) return INFINITY;
  if (std::fabs(want) < 2.2250738585072014e-308) return std::fabs(got - want);
  return std::fabs(got - want) / std::fabs(want);
}

struct Case {
  // Computes the outputs of one row; returns the status (0 success).
  std::function<int(const double* a, double* out)> eval;
  // Allowed relative error of output `which` at these arguments, given the
  // reference value. Where a bound is wider than 1e-14 the comment says which
  // rounding of the algorithm it comes from.
  std::function<double(const double* a, int which, double want)> tol;
};

auto flat(double t) {
  return [t](const double*, int, double) { return t; };
}

// The complement that a function forms as 1 - v is good to an ulp of 1.
double complement_tol(double want) { return 1e-14 + 1e-15 / std::fabs(want); }

bool gamma_lower_side(double x, double a) {
  double as = a < 1.0 ? a + 1.0 : a;
  return x <= as || x <= 1.0;
}

std::map<std::string, Case> cases() {
  std::map<std::string, Case> m;
  // exp(-y*y) carries the rounding of y*y: about y^2 ulps in the far tails.
  m["probnorm"] = {[](const double* a, double* o) { o[0] = probnorm(a[0]); return 0; },
                   [](const double* a, int, double) { return 1e-14 * std::fmax(1.0, a[0] * a[0] / 2.0); }};
  m["erf_cody"] = {[](const double* a, double* o) { o[0] = erf_cody(a[0]); return 0; }, flat(1e-15)};
  m["erfc_cody"] = {[](const double* a, double* o) { o[0] = erfc_cody(a[0]); return 0; },
                    [](const double* a, int, double) { return 1e-14 * std::fmax(1.0, a[0] * a[0]); }};
  // The logs are accurate; the other tail is -exp(L) and inherits |L| ulps.
  m["lognorm_cdf"] = {[](const double* a, double* o) { return (int)lognorm_cdf(a[0], &o[0], &o[1], &o[2]); },
                      [](const double* a, int which, double) {
                        bool smaller = (a[0] <= 0.0) == (which == 0);
                        if (which == 2 || smaller || std::fabs(a[0]) < 1.0) return 1e-14;
                        return 1e-14 * std::fmax(1.0, a[0] * a[0] / 2.0);
                      }};
  m["probit"] = {[](const double* a, double* o) { o[0] = probit(a[0]); return 0; }, flat(1e-14)};
  // Above 1/32 it is log(1 + x) of the library, which rounds 1 + x.
  m["log1p_series"] = {[](const double* a, double* o) { o[0] = log1p_series(a[0]); return 0; },
                       [](const double* a, int, double) {
                         return std::fabs(a[0]) > 0.03125 ? 1e-15 * std::fmax(1.0, 0.125 / std::fabs(a[0])) : 1e-15;
                       }};
  // The fraction from 5 on; below 5 the exponential of x^2/2.
  m["norm_tail"] = {[](const double* a, double* o) { return (int)norm_tail(a[0], &o[0]); },
                    [](const double* a, int, double) {
                      return a[0] >= 5.0 ? 1e-14 : 1e-14 * std::fmax(1.0, a[0] * a[0] / 2.0);
                    }};
  m["normdiff_interval"] = {[](const double* a, double* o) {
                              o[0] = normdiff_interval(a[0], a[1], a[0] - a[1]);
                              return 0;
                            },
                            flat(1e-14)};
  m["lgamma_series"] = {[](const double* a, double* o) { o[0] = lgamma_series(a[0]); return 0; },
                        [](const double*, int, double want) {
                          // exact zeros at 1 and 2; near them an absolute error of 2e-16
                          return want == 0.0 ? 0.0 : 1e-14 + 2e-16 / std::fabs(want);
                        }};
  m["lbeta"] = {[](const double* a, double* o) { o[0] = lbeta(a[0], a[1]); return 0; }, flat(1e-14)};
  m["lmvgamma"] = {[](const double* a, double* o) { return (int)lmvgamma(a[0], (int32_t)a[1], &o[0]); },
                   flat(1e-14)};
  m["gamma_logpdf"] = {[](const double* a, double* o) { return (int)gamma_logpdf(a[0], a[1], &o[0]); },
                       flat(1e-13)};
  // The computed tail is exp(log r + L): |L| ulps. Below shape 1 the upper
  // tail is Q(a + 1, x) - f, which cancels by a factor of about x/a. The
  // other tail is 1 - v. Shapes from 1e9 use a normal approximation.
  m["gammainc"] = {[](const double* a, double* o) { return (int)gammainc(a[0], a[1], &o[0], &o[1], &o[2]); },
                   [](const double* a, int which, double want) {
                     double x = a[0], s = a[1];
                     if (s >= 1e9) return which == 2 ? 1e-14 + 4e-16 * std::fabs(x - s) : 1e-9;
                     double L = std::fabs((s - 1.0) * std::log(x)) + x + std::fabs(std::lgamma(s));
                     if (which == 2) return 1e-14 * (1.0 + L / 30.0);
                     bool lower = gamma_lower_side(x, s);
                     if (lower != (which == 0)) return complement_tol(want);
                     double t = 1e-14 * (1.0 + L / 30.0);
                     if (s < 1.0 && !lower) t *= std::fmax(1.0, x / s);
                     return t;
                   }};
  // The log density is a sum of terms as large as (a - 1) log x, (b - 1)
  // log(1 - x), log Gamma of the smaller shape and log B(a, b): a few ulps of
  // each reach the density and the tail.
  m["betainc"] = {[](const double* a, double* o) { return (int)betainc(a[0], a[1], a[2], &o[0], &o[1]); },
                  [](const double* a, int, double) {
                    double x = a[0], p = a[1], q = a[2];
                    double cond = std::fabs((p - 1.0) * std::log(x)) + std::fabs((q - 1.0) * std::log1p(-x)) +
                                  std::fabs(std::lgamma(std::fmin(p, q))) + std::fabs(lbeta(p, q));
                    return 1e-13 + 4e-16 * cond;
                  }};
  // The log engine: an error e of a tail is an absolute error e of its log;
  // a log near 0 is minus the other tail and shares that tail's relative error.
  m["betainc_log"] = {[](const double* a, double* o) {
                        BetaIncRecord r{};
                        r.x = a[0];
                        r.a = a[1];
                        r.b = a[2];
                        int st = betainc_log(&r);
                        o[0] = r.logP;
                        o[1] = r.logQ;
                        o[2] = r.logDens;
                        return st;
                      },
                      [](const double* a, int, double want) {
                        double x = a[0], p = a[1], q = a[2];
                        double cond = std::fabs((p - 1.0) * std::log(x)) + std::fabs((q - 1.0) * std::log1p(-x)) +
                                      std::fabs(std::lgamma(std::fmin(p, q))) + std::fabs(lbeta(p, q));
                        double e = 1e-13 + 4e-16 * cond;
                        return std::fabs(want) >= 0.5 ? e / std::fabs(want) : 2.0 * e;
                      }};
  m["beta_logpdf"] = {[](const double* a, double* o) { return (int)beta_logpdf(a[0], a[1], a[2], &o[0]); },
                      flat(1e-13)};
  // The Halley steps stop at |I - p| < 1e-7 p and take one more step.
  auto quantile_tol = flat(1e-12);
  m["betainc_inv4"] = {[](const double* a, double* o) {
                         BetaIncRecord r{};
                         r.mode = kBetaLower;
                         r.p = a[0];
                         r.a = a[1];
                         r.b = a[2];
                         int st = betainc_inv(&r);
                         o[0] = r.x;
                         return st;
                       },
                       quantile_tol};
  m["betainc_inv8"] = {[](const double* a, double* o) {
                         BetaIncRecord r{};
                         r.mode = kBetaUpper;
                         r.q = a[0];
                         r.a = a[1];
                         r.b = a[2];
                         int st = betainc_inv(&r);
                         o[0] = r.x;
                         return st;
                       },
                       quantile_tol};
  m["betainc_inv_newton"] = {[](const double* a, double* o) {
                               return (int)betainc_inv_newton(a[0], a[1], a[2], &o[0]);
                             },
                             quantile_tol};
  // x = n/(t2 + n) is rounded: (n/2) log x carries about n/2 ulps, and near
  // t2 = 0 the rounding of 1 - x (relative eps n/t2) reaches 1 - p.
  m["prob_t2"] = {[](const double* a, double* o) { o[0] = prob_t2(a[0], (int32_t)a[1]); return 0; },
                  [](const double* a, int, double want) {
                    double n = a[1];
                    double t = 1e-13 + 3e-16 * n;
                    if (a[0] > 0.0) t += 2e-16 * n / a[0] * std::fmin(1.0, (1.0 - want) / want);
                    return t;
                  }};
  // The gamma tail of shape df/2 at x/2 (see gammainc).
  m["chisq_upper"] = {[](const double* a, double* o) { o[0] = chisq_upper(a[0], (int32_t)a[1]); return 0; },
                      [](const double* a, int, double) {
                        double x = a[0] / 2.0, s = a[1] / 2.0;
                        double L = std::fabs((s - 1.0) * std::log(x)) + x + std::fabs(std::lgamma(s));
                        double t = 1e-14 * (1.0 + L / 30.0);
                        if (s < 1.0 && !gamma_lower_side(x, s)) t *= std::fmax(1.0, x / s);
                        return t;
                      }};
  // Beyond p = 0.5 the Newton steps compare with P = 1 - Q, good to an ulp
  // of 1, that is relative eps/(1 - p) of the distance to the upper end.
  m["chisq_quantile"] = {[](const double* a, double* o) { return (int)chisq_quantile(a[0], a[1], &o[0]); },
                         [](const double* a, int, double) {
                           return 1e-12 + (a[0] > 0.5 ? 1e-18 / (1.0 - a[0]) : 0.0);
                         }};
  // Off the median t = sqrt(df (1 - y)/y) forms 1 - y from y: relative
  // eps df/t^2. Near it the series inversion.
  m["t_quantile"] = {[](const double* a, double* o) { return (int)t_quantile(a[0], a[1], &o[0]); },
                     [](const double* a, int, double want) {
                       if (std::fabs(a[0] - 0.5) < 0.001 && a[1] >= 1.0) return 1e-14;
                       return 1e-12 + 2e-16 * a[1] / (want * want);
                     }};
  m["f_upper"] = {[](const double* a, double* o) { o[0] = f_upper(a[0], a[1], a[2]); return 0; },
                  flat(1e-13)};
  m["tbeta_tail"] = {[](const double* a, double* o) { o[0] = tbeta_tail(a[0], (int32_t)a[1]); return 0; },
                     flat(1e-13)};
  return m;
}

TEST(ProbReference, EveryFunctionMatchesTheReferenceValues) {
  std::vector<RefRow> rows = load_rows();
  ASSERT_GT(rows.size(), 800u) << "reference fixture missing or truncated";
  std::map<std::string, Case> table = cases();
  std::map<std::string, std::pair<double, int>> worst;  // error, line
  std::map<std::string, int> count;
  for (const RefRow& r : rows) {
    auto it = table.find(r.func);
    ASSERT_NE(it, table.end()) << "no case for " << r.func << " (line " << r.line << ")";
    double out[3] = {NAN, NAN, NAN};
    int st = it->second.eval(r.arg, out);
    EXPECT_EQ(st, 0) << r.func << " line " << r.line;
    ++count[r.func];
    for (int i = 0; i < r.nval; ++i) {
      double e = rel_err(out[i], r.val[i]);
      double tol = it->second.tol(r.arg, i, r.val[i]);
      EXPECT_LE(e, tol) << r.func << "(" << r.arg[0] << ", " << r.arg[1] << ", " << r.arg[2]
                        << ") output " << i << " = " << out[i] << ", reference " << r.val[i]
                        << " (line " << r.line << ")";
      auto& w = worst[r.func];
      if (e > w.first) w = {e, r.line};
    }
  }
  EXPECT_EQ(count.size(), table.size()) << "a function has no reference rows";
  for (auto& [f, w] : worst)
    std::printf("  %-20s %4d rows  worst relative error %.3g (line %d)\n", f.c_str(), count[f],
                w.first, w.second);
}

}  // namespace
