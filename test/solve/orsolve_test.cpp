// What the bounded SOLVE methods compute on their own: strict
// bound margins, the smoothing and its derivatives, the solver statuses
// that count as solutions, the Hessian structure, and the routing and
// escaping of the solver's log lines.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/optsolver.h"
#include "tarvelix/solve/orsolve.h"

namespace {

TEST(OrSolve, StrictMarginsPointToTheFeasibleSide) {
  const double eps = 1e-8;
  struct Case {
    double value, upper, lower;   // x < value gives `upper`; value < x gives `lower`
  } cases[] = {
      {-2, -2 - 2e-8, -2 + 2e-8},   // a negative value: the former (b - eps) / (1 + eps) was above -2
      {-1, -1 - 1e-8, -1 + 1e-8},   // the former (a + eps) / (1 - eps) gave -1 itself
      {0, -1e-8, 1e-8},
      {1, 1 - 1e-8, 1 + 1e-8},
      {1e6, 1e6 - 1e-2, 1e6 + 1e-2},   // relative to the size of the value
      {-0.5, -0.5 - 1e-8, -0.5 + 1e-8},
  };
  for (const Case& c : cases) {
    const double u = orstrictupper(c.value, eps), l = orstrictlower(c.value, eps);
    EXPECT_LT(u, c.value) << c.value;
    EXPECT_GT(l, c.value) << c.value;
    EXPECT_NEAR(u, c.upper, 1e-12 * std::max(1.0, std::fabs(c.value))) << c.value;
    EXPECT_NEAR(l, c.lower, 1e-12 * std::max(1.0, std::fabs(c.value))) << c.value;
  }
  // A non-strict pair (margin 0) takes the value; a missing value stays
  // not finite (the caller turns it into no bound).
  EXPECT_EQ(orstrictupper(-2, 0), -2);
  EXPECT_EQ(orstrictlower(-2, 0), -2);
  EXPECT_TRUE(std::isnan(orstrictupper(NAN, eps)));
}

TEST(OrSolve, SmoothingScaleAndDerivatives) {
  EXPECT_EQ(orsmoothscale(0), 1.0);
  EXPECT_EQ(orsmoothscale(-3), 1.0);
  EXPECT_EQ(orsmoothscale(NAN), 1.0);
  EXPECT_EQ(orsmoothscale(2.5), 2.5);
  // Identity: phi = x, phi' = 1, phi'' = 0.
  EXPECT_EQ(orphi(0, 7, 0.3), 0.3);
  EXPECT_EQ(orphi1(0, 7, 0.3), 1.0);
  EXPECT_EQ(orphi2(0, 7, 0.3), 0.0);
  // tanh(c x): the derivatives against central differences.
  for (double c : {0.5, 1.0, 3.0})
    for (double x : {-1.2, -0.1, 0.0, 0.4, 2.0}) {
      const double h = 1e-5;
      const double d1 = (orphi(1, c, x + h) - orphi(1, c, x - h)) / (2 * h);
      const double d2 = (orphi1(1, c, x + h) - orphi1(1, c, x - h)) / (2 * h);
      EXPECT_NEAR(orphi1(1, c, x), d1, 1e-8) << c << " " << x;
      EXPECT_NEAR(orphi2(1, c, x), d2, 1e-7) << c << " " << x;
    }
  // Beyond |c x| = 308 the derivatives are 0 (cosh overflows); at 308 the
  // formulas still apply.
  EXPECT_EQ(orphi1(1, 1, 309), 0.0);
  EXPECT_EQ(orphi2(1, 2, -155), 0.0);
  EXPECT_GT(orphi1(1, 1, 308), 0.0);
  EXPECT_TRUE(std::isfinite(orphi2(1, 1, 308)));
}

TEST(OrSolve, SolverStatusesThatAreSolutions) {
  for (int32_t s : std::initializer_list<int32_t>{kOrStatusOptimal, kOrStatusAcceptable, kOrStatusSmallStep}) EXPECT_TRUE(oraccepted(s)) << s;
  EXPECT_EQ(kOrStatusOptimal, 10);
  EXPECT_EQ(kOrStatusAcceptable, 12);
  EXPECT_EQ(kOrStatusSmallStep, 102);
  for (int32_t s : std::initializer_list<int32_t>{0, 1, 11, kOrStatusIterLimit, kOrStatusInfeasible, kOrStatusNumerical, kOrStatusFailed, 101, 103})
    EXPECT_FALSE(oraccepted(s)) << s;
}

// Three variables: equation 0 depends on x0 and x1, equation 1 on x2 alone,
// equation 2 on x1; a restriction has the mixed second derivative
// (x0, x2), listed under both orders. Upper triangle by columns:
//   column 0: row 0          (equation 0)
//   column 1: rows 0, 1      (equation 0; equations 0 and 2)
//   column 2: rows 0, 2      (the restriction; equation 1)
TEST(OrSolve, HessianStructureOfThreeVariables) {
  const std::vector<int32_t> eq = {0, 0, 1, 2}, var = {0, 1, 2, 1};
  std::vector<int32_t> start, rows;
  orhessstructure(3, eq, var, {{0, 2}, {2, 0}}, start, rows);
  EXPECT_EQ(start, (std::vector<int32_t>{0, 1, 3, 5}));
  EXPECT_EQ(rows, (std::vector<int32_t>{0, 0, 1, 0, 2}));
  // Without the restriction column 2 holds its diagonal only.
  orhessstructure(3, eq, var, {}, start, rows);
  EXPECT_EQ(start, (std::vector<int32_t>{0, 1, 3, 4}));
  EXPECT_EQ(rows, (std::vector<int32_t>{0, 0, 1, 2}));
  // A full equation fills the whole triangle, once each.
  orhessstructure(3, {0, 0, 0}, {2, 0, 1}, {{1, 1}, {0, 1}}, start, rows);
  EXPECT_EQ(start, (std::vector<int32_t>{0, 1, 3, 6}));
  EXPECT_EQ(rows, (std::vector<int32_t>{0, 0, 1, 0, 1, 2}));
}

TEST(OrSolve, LogLinesAreRoutedByKind) {
  struct Case {
    int kind;
    std::string text;
    int stream;            // 1 directive, 0 log
    std::string written;
  } cases[] = {
      {1, "  %3zSome text", 1, "%3zSome text"},      // the blanks before the directive go
      {1, "%-12hHeading", 1, "%-12hHeading"},
      {1, "%+aX", 1, "%+aX"},
      {1, "  %3qSome text", 0, "  %3qSome text"},    // q is no directive letter
      {1, "%", 0, "%"},                              // nothing after the percent sign
      {1, "%12", 0, "%12"},
      {1, "plain", 0, "plain"},
      {0, "%3z kept as text", 0, "%3z kept as text"},
      {5, "Prefix: the rest: more", 0, "the rest: more"},   // up to the first ": "
      {5, "no colon here", 0, "no colon here"},
      {7, "a:b", 0, "a:b"},                           // a colon without a blank is no prefix
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(proclogroute(c.kind, c.text, out), c.stream) << c.text;
    EXPECT_EQ(out, c.written) << c.text;
  }
}

TEST(OrSolve, EscapedMessagesStayWithinTheLineAndDoublePercents) {
  EXPECT_EQ(proclogescape("50% done"), "50%% done");
  EXPECT_EQ(proclogescape(""), "");
  // 1030 units are cut to 1024.
  EXPECT_EQ(proclogescape(std::string(1030, 'a')), std::string(1024, 'a'));
  // 600 percent signs: 512 of them, doubled, fill the 1024 units.
  EXPECT_EQ(proclogescape(std::string(600, '%')), std::string(1024, '%'));
  // A percent sign that would take the doubled text to 1025 is dropped.
  EXPECT_EQ(proclogescape(std::string(1023, 'a') + "%b"), std::string(1023, 'a'));
  EXPECT_EQ(proclogescape(std::string(1022, 'a') + "%b"), std::string(1022, 'a') + "%%");
}

}  // namespace
