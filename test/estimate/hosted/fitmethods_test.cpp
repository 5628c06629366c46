// The rules the estimation methods rely on, checked directly: the method
// sequence, the guarded log start value, the START= grid order, the
// heteroscedasticity-consistent weights and the degrees-of-freedom shares
// of restrictions.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/estimate/methods/methods.h"

namespace {

// Turns a plan into plain strings, so that one vector comparison checks the methods, their order
// and the requested flag together: {"2SLS*", "3SLS"} is a first stage followed by the method asked
// for.
std::vector<std::string> names(const std::vector<EstPlanStep>& plan) {
  std::vector<std::string> v;
  for (const EstPlanStep& s : plan) {
    // The copy loses its trailing blanks, so a name padded to a fixed width still equals the short
    // text in a case; the test for empty keeps back() off an empty string.
    std::string n = estmethod_def(s.method).name;
    while (!n.empty() && n.back() == ' ') n.pop_back();
    if (!s.requested) n += "*";   // a first stage only
    v.push_back(n);
  }
  return v;
}

}  // namespace

TEST(MethodSequence, FirstStagesAndSourcesOfS) {
  struct Case {
    const char* what;
    EstRequests req;
    std::vector<std::string> plan;
    // Expected value of the flag that reports a SUR step with no S to start from: OLS is declined
    // and no SDATA= replaces it.
    bool surNoSource;
  };
  // Each call starts from a zeroed request, so a case names just the flags it turns on. The
  // parameter is auto because every lambda passed in has its own type.
  auto R = [](auto f) {
    EstRequests q{};
    f(q);
    return q;
  };
  // Declining a method does not withdraw its first stage: the 3SLS declined row still expects
  // 2SLS*. For FIML alone, needInst decides between the OLS, SUR chain and the 2SLS, 3SLS chain.
  const Case cases[] = {
      {"3SLS alone runs 2SLS first", R([](EstRequests& q) { q.n3sls = q.needInst = true; }), {"2SLS*", "3SLS"}, false},
      {"SUR alone runs OLS first", R([](EstRequests& q) { q.sur = true; }), {"OLS*", "SUR"}, false},
      {"SUR with SDATA= needs no OLS", R([](EstRequests& q) { q.sur = q.sdata = true; }), {"SUR"}, false},
      {"SUR with OLS declined has no S", R([](EstRequests& q) { q.sur = q.olsOff = true; }), {"SUR"}, true},
      {"every classic method in its order",
       R([](EstRequests& q) { q.ols = q.n2sls = q.sur = q.n3sls = q.needInst = true; }),
       {"OLS", "2SLS", "SUR", "3SLS"}, false},
      {"iterated forms after the plain ones",
       R([](EstRequests& q) { q.itSur = q.it3sls = q.itOls = q.it2sls = true; }),
       {"ITOLS", "IT2SLS", "ITSUR", "IT3SLS"}, false},
      {"FIML alone without instruments", R([](EstRequests& q) { q.fiml = true; }), {"OLS*", "SUR*", "FIML"}, false},
      {"FIML alone with instruments", R([](EstRequests& q) { q.fiml = q.needInst = true; }),
       {"2SLS*", "3SLS*", "FIML"}, false},
      {"GMM without VDATA= starts from 2SLS", R([](EstRequests& q) { q.gmm = q.needInst = true; }),
       {"2SLS*", "GMM"}, false},
      {"GMM with VDATA= skips 2SLS", R([](EstRequests& q) { q.gmm = q.vdata = true; }), {"GMM"}, false},
      {"3SLS declined", R([](EstRequests& q) { q.n3sls = true; q.n3slsOff = true; }), {"2SLS*"}, false},
      {"a general likelihood alone", R([](EstRequests& q) { q.like = true; }), {"Liklhood"}, false},
      {"the t error model starts from OLS", R([](EstRequests& q) { q.like = q.likeFiml = true; }),
       {"OLS*", "Liklhood"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as the opposite of the expected value, so a call that leaves the flag unwritten fails
    // the case.
    bool noSource = !c.surNoSource;
    const auto plan = zeltrun_plan(c.req, &noSource);
    EXPECT_EQ(names(plan), c.plan);
    EXPECT_EQ(noSource, c.surNoSource);
  }
  // SUR takes the OLS S, 3SLS the 2SLS S; the first stages keep theirs.
  bool unused = false;
  EstRequests q{};
  q.sur = q.n3sls = q.needInst = true;
  const auto plan = zeltrun_plan(q, &unused);
  // Stops the test here on a short plan, since the checks below index entries 0 to 3.
  ASSERT_EQ(plan.size(), 4u);
  EXPECT_EQ(plan[0].saveS, SKeptAs::OlsS);
  EXPECT_EQ(plan[1].saveS, SKeptAs::TwoSlsS);
  EXPECT_EQ(plan[2].sSource, kSFromOls);
  EXPECT_EQ(plan[3].sSource, kSFrom2sls);
}

// The start value is log(ss / w), as in 8 / 2 giving log 4. A quotient that is zero, negative, 0 /
// 0 or missing gives -20 instead and raises the flag.
TEST(MethodSequence, LogStartOfAZeroMeanSquareIsGuarded) {
  struct Case {
    double ss, w, want;
    bool noted;
  } cases[] = {
      {4.0, 1.0, std::log(4.0), false},
      {8.0, 2.0, std::log(4.0), false},
      {0.0, 5.0, -20.0, true},
      {0.0, 0.0, -20.0, true},
      {-1.0, 1.0, -20.0, true},
      {kMissing, 1.0, -20.0, true},
  };
  for (const Case& c : cases) {
    bool noted = !c.noted;
    EXPECT_DOUBLE_EQ(zeltrun_logstart(c.ss, c.w, &noted), c.want) << c.ss << " / " << c.w;
    EXPECT_EQ(noted, c.noted) << c.ss << " / " << c.w;
  }
}

TEST(StartGrid, PointsRunWithTheLastParameterFastest) {
  // a (1, 2), c without values, b (10, 20, 30).
  const std::vector<std::vector<double>> v = {{1, 2}, {}, {10, 20, 30}};
  // The size is the product of the value counts, with an empty list counting as 1: 2 * 1 * 3 = 6.
  ASSERT_EQ(zeltstart_gridsize(v), 6);
  // Point k counts like an odometer: for k = 4, b takes index 4 mod 3 = 1 and a takes index 4 / 3
  // = 1, which is {2, 20}.
  const double want[6][2] = {{1, 10}, {1, 20}, {1, 30}, {2, 10}, {2, 20}, {2, 30}};
  for (int k = 0; k < 6; ++k) {
    double out[3] = {0, 7, 0};
    zeltstart_gridpoint(v, k, out);
    EXPECT_EQ(out[0], want[k][0]) << k;
    EXPECT_EQ(out[1], 7) << "a parameter without values keeps its value";
    EXPECT_EQ(out[2], want[k][1]) << k;
  }
  // With no values at all there is still one point, the parameters as they stand.
  EXPECT_EQ(zeltstart_gridsize({{}, {}}), 1);
}

// The result is a zero-based index into the objectives, or -1 when none is finite. Negative
// objectives compete normally: -3 beats -2, and the first -3 is kept.
TEST(StartGrid, TheFirstSmallestObjectiveWins) {
  struct Case {
    std::vector<double> obj;
    int64_t best;
  } cases[] = {
      {{3, 1, 2, 1}, 1},                 // a tie keeps the earlier point
      {{kMissing, 5, NAN, 4}, 3},        // missing values never win
      {{kMissing, INFINITY}, -1},        // nothing usable
      {{}, -1},
      {{-2, -3, -3}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(zeltstart_best(c.obj), c.best);
}

// Every defined form scales r2: code 2 by n / (n - df), code 3 by 1 / (1 - h), code 4 by 1 / (1 -
// h) squared. An undefined weight is -1, which no squared value can produce, while a code outside
// the four gives 0.
TEST(RobustCovariance, WeightsOfTheFourForms) {
  const double r2 = 4.0, h = 0.25;
  struct Case {
    int32_t code;
    double leverage, nobs, df, want;
  } cases[] = {
      {1, h, 10, 3, 4.0},
      {2, h, 10, 3, 4.0 * 10 / 7},
      {2, h, 4, 3, 16.0},                // one spare observation multiplies by n
      {2, h, 3, 3, -1.0},                // no spare observation: not defined
      {2, h, 2, 3, -1.0},
      {3, h, 10, 3, 4.0 / 0.75},
      {4, h, 10, 3, 4.0 / (0.75 * 0.75)},
      {3, 1.0, 10, 3, 4.0 / 1.110223024625157e-16},   // the floor of 1 - h
      {3, kMissing, 10, 3, 4.0 / 1.110223024625157e-16},
      {5, h, 10, 3, 0.0},
  };
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(zeltcov_hcweight(c.code, r2, c.leverage, c.nobs, c.df), c.want) << "HC code " << c.code;
}

// A restriction on k parameters takes 1 / k from each of them. With {0, 1} and {1, 2} the middle
// parameter loses a half twice and ends at 0, so the shares add up to 3 - 2 = 1.
TEST(DegreesOfFreedom, ActiveRestrictionsShareTheirDegree) {
  struct Case {
    const char* what;
    int32_t n;
    // One inner list per restriction, holding the zero-based indexes of the parameters it
    // involves.
    std::vector<std::vector<int32_t>> restr;
    std::vector<double> want;
  } cases[] = {
      {"b1 + b2 = 1 takes half from each", 3, {{0, 1}}, {0.5, 0.5, 1}},
      {"three parameters, a third each", 3, {{0, 1, 2}}, {2.0 / 3, 2.0 / 3, 2.0 / 3}},
      {"two restrictions sharing a parameter", 3, {{0, 1}, {1, 2}}, {0.5, 0, 0.5}},
      {"a bound fixes one parameter", 2, {{1}}, {1, 0}},
      {"none", 2, {}, {1, 1}},
  };
  for (const Case& c : cases) {
    const auto got = zeltdf_parmshares(c.n, c.restr);
    // The loop below runs to the size of got but also indexes want, so unequal sizes have to end
    // the test first.
    ASSERT_EQ(got.size(), c.want.size()) << c.what;
    for (size_t j = 0; j < got.size(); ++j) EXPECT_NEAR(got[j], c.want[j], 1e-15) << c.what << " " << j;
  }
}
