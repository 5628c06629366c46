// Accuracy of the normal, log1p, gamma, beta, t, chi-square and F functions
// against reference values computed once with mpmath at 50 digits
// (test/prob/data/make_fixture_prob1.py writes test/prob/data/prob1_ref.csv).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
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
    for (int i = 0; i < 3; ++i) r.arg[i] = cells[1 + i].empty() ? 0.0 : std::stod(cells[1 + i]);
    for (int i = 0; i < 3; ++i) {
      if (cells[4 + i].empty()) break;
      r.val[i] = std::stod(cells[4 + i]);
      r.nval = i + 1;
    }
    rows.push_back(r);
  }
  return rows;
}

// Relative error, or the absolute error when the reference is 0.
double rel_err(double got, double want) {
  if (std::isnan(got)) return INFINITY;
  if (want == 0.0) return std::fabs(got);
  return std::fabs(got - want) / std::fabs(want);
}

struct Case {
  // Computes the outputs of one row; returns the status (0 success).
  std::function<int(const double* a, double* out)> eval;
  // Allowed relative error of one output at these arguments.
  std::function<double(const double* a, int which)> tol;
};

double flat(double t) { return t; }

std::map<std::string, Case> cases() {
  std::map<std::string, Case> m;
  // exp(-y*y) of the kernel carries the rounding of y*y, about y^2 ulps.
  m["probnorm"] = {[](const double* a, double* o) { o[0] = probnorm(a[0]); return 0; },
                   [](const double* a, int) { return 1e-14 * std::fmax(1.0, a[0] * a[0] / 2.0); }};
  m["erf_cody"] = {[](const double* a, double* o) { o[0] = erf_cody(a[0]); return 0; },
                   [](const double*, int) { return flat(1e-15); }};
  m["erfc_cody"] = {[](const double* a, double* o) { o[0] = erfc_cody(a[0]); return 0; },
                    [](const double* a, int) { return 1e-14 * std::fmax(1.0, a[0] * a[0]); }};
  m["lognorm_cdf"] = {[](const double* a, double* o) { return (int)lognorm_cdf(a[0], &o[0], &o[1], &o[2]); },
                      [](const double*, int) { return flat(1e-14); }};
  m["probit"] = {[](const double* a, double* o) { o[0] = probit(a[0]); return 0; },
                 [](const double* a, int) { return a[0] < 1e-16 ? 1e-13 : 1e-14; }};
  m["log1p_series"] = {[](const double* a, double* o) { o[0] = log1p_series(a[0]); return 0; },
                       [](const double*, int) { return flat(1e-15); }};
  m["norm_tail"] = {[](const double* a, double* o) { return (int)norm_tail(a[0], &o[0]); },
                    [](const double* a, int) { return 1e-14 * std::fmax(1.0, a[0] * a[0] / 2.0); }};
  m["normdiff_interval"] = {[](const double* a, double* o) {
                              o[0] = normdiff_interval(a[0], a[1], a[0] - a[1]);
                              return 0;
                            },
                            [](const double*, int) { return flat(1e-12); }};
  m["lgamma_series"] = {[](const double* a, double* o) { o[0] = lgamma_series(a[0]); return 0; },
                        [](const double*, int) { return flat(1e-14); }};
  m["lbeta"] = {[](const double* a, double* o) { o[0] = lbeta(a[0], a[1]); return 0; },
                [](const double*, int) { return flat(1e-13); }};
  m["lmvgamma"] = {[](const double* a, double* o) { return (int)lmvgamma(a[0], (int32_t)a[1], &o[0]); },
                   [](const double*, int) { return flat(1e-14); }};
  m["gamma_logpdf"] = {[](const double* a, double* o) { return (int)gamma_logpdf(a[0], a[1], &o[0]); },
                       [](const double*, int) { return flat(1e-13); }};
  m["gammainc"] = {[](const double* a, double* o) { return (int)gammainc(a[0], a[1], &o[0], &o[1], &o[2]); },
                   [](const double* a, int) { return a[1] >= 1e9 ? 1e-6 : 1e-12; }};
  m["betainc"] = {[](const double* a, double* o) { return (int)betainc(a[0], a[1], a[2], &o[0], &o[1]); },
                  [](const double*, int) { return flat(1e-12); }};
  m["beta_logpdf"] = {[](const double* a, double* o) { return (int)beta_logpdf(a[0], a[1], a[2], &o[0]); },
                      [](const double*, int) { return flat(1e-13); }};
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
                       [](const double*, int) { return flat(1e-9); }};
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
                       [](const double*, int) { return flat(1e-9); }};
  m["betainc_inv_newton"] = {[](const double* a, double* o) {
                               return (int)betainc_inv_newton(a[0], a[1], a[2], &o[0]);
                             },
                             [](const double*, int) { return flat(1e-9); }};
  m["prob_t2"] = {[](const double* a, double* o) { o[0] = prob_t2(a[0], (int32_t)a[1]); return 0; },
                  [](const double*, int) { return flat(1e-12); }};
  m["chisq_upper"] = {[](const double* a, double* o) { o[0] = chisq_upper(a[0], (int32_t)a[1]); return 0; },
                      [](const double*, int) { return flat(1e-12); }};
  m["chisq_quantile"] = {[](const double* a, double* o) { return (int)chisq_quantile(a[0], a[1], &o[0]); },
                         [](const double*, int) { return flat(1e-9); }};
  m["t_quantile"] = {[](const double* a, double* o) { return (int)t_quantile(a[0], a[1], &o[0]); },
                     [](const double*, int) { return flat(1e-9); }};
  m["f_upper"] = {[](const double* a, double* o) { o[0] = f_upper(a[0], a[1], a[2]); return 0; },
                  [](const double*, int) { return flat(1e-12); }};
  m["tbeta_tail"] = {[](const double* a, double* o) { o[0] = tbeta_tail(a[0], (int32_t)a[1]); return 0; },
                     [](const double*, int) { return flat(1e-12); }};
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
      double tol = it->second.tol(r.arg, i);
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
