// Which fit-diagnostic graphs a method requests for an equation: the edits
// of the flag block, the checks of the observation count and the MSE, the
// panel pages, the lags and the object path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tarvelix/estimate/report/plots.h"

namespace {

// The block as a run starts it without a PLOTS= option: every flag set.
PlotFlags initial(bool panel = true) {
  // Value-initialisation leaves only at 0, which marks this block as not being an explicit list;
  // only() starts the same way and sets it to 1.
  PlotFlags f{};
  f.graphics = 1;
  f.panel = panel ? 1 : 0;
  std::memset(f.flag, 1, kPlotFlags);
  return f;
}

// An explicit list (ONLY) of the given flags.
PlotFlags only(std::initializer_list<int> flags, bool panel = true) {
  PlotFlags f{};
  f.graphics = 1;
  f.panel = panel ? 1 : 0;
  f.only = 1;
  // Flags not named stay 0 from the value-initialisation, so a test case lists exactly what the
  // user asked for.
  for (int k : flags) plotFlag(f, k) = 1;
  return f;
}

// The expected lists are compared element by element, so this order is the drawing order. The IACF
// must stay last: TooFewObservations drops the final element to get the list without it.
const std::vector<int> kAllNine = {kGraphResidual, kGraphStudent, kGraphFit, kGraphCooksD, kGraphQq,
                                   kGraphHistogram, kGraphAcf, kGraphPacf, kGraphIacf};

TEST(FitPlots, UnusableMseIsReportedAndDrawsNothing) {
  // A small or missing MSE must not be replaced by a made-up value: the
  // check reports it and no graph, group or page is requested.
  const PlotFlags f = fitplots_methodflags(initial(), true);
  struct Case {
    const char* what;
    double mse;
    bool bad;
  };
  // The floor lies between 1e-17 and 2.3e-16. Comparing with the floor alone would let NaN and
  // infinity through, since mse < floor is false for both, so they have rows of their own.
  const Case cases[] = {
      {"zero (a perfect fit)", 0.0, true},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), true},
      {"infinite", std::numeric_limits<double>::infinity(), true},
      {"below the floor", 1e-17, true},
      {"the made-up value of old", 1.053671212772351e-08, false},
      {"negative", -1.0, true},
      {"just above the floor", 2.3e-16, false},
      {"ordinary", 4.5, false},
  };
  for (const Case& c : cases) {
    // Thirty observations are enough for every graph, so only the MSE decides the outcome here.
    const FitGraphPlan p = fitplots_plan(f, 30, c.mse);
    EXPECT_EQ(p.badMse, c.bad) << c.what;
    EXPECT_EQ(p.groupMade, !c.bad) << c.what;
    if (c.bad) {
      EXPECT_TRUE(p.pages.empty() && p.singles.empty()) << c.what;
    } else {
      EXPECT_EQ(p.pageCount, 2) << c.what;
    }
  }
}

TEST(FitPlots, MethodEditsOfTheBlock) {
  struct Case {
    const char* what;
    PlotFlags user;
    bool leverage;
    std::vector<int> singles;   // with the panel off
  };
  // Without leverage the studentized residuals and Cook's D both drop out, which leaves seven of
  // the nine graphs. If the studentized residuals were the only request, the list ends up empty.
  const Case cases[] = {
      {"initial block, leverage", initial(false), true, kAllNine},
      {"initial block, no leverage", initial(false), false,
       {kGraphResidual, kGraphFit, kGraphQq, kGraphHistogram, kGraphAcf, kGraphPacf, kGraphIacf}},
      {"only the studentized residuals, no leverage", only({kPlotStudentResidual}, false), false, {}},
      {"only the studentized residuals, leverage", only({kPlotStudentResidual}, false), true, {kGraphStudent}},
      {"only the ACF", only({kPlotAcf}, false), true, {kGraphAcf}},
      {"surfaces and white noise are never drawn", only({kPlotWhiteNoise, kPlotResidSurface, kPlotQq}, false), true,
       {kGraphQq}},
  };
  for (const Case& c : cases) {
    const PlotFlags before = c.user;
    const FitGraphPlan p = fitplots_plan(fitplots_methodflags(c.user, c.leverage), 30, 1.0);
    EXPECT_EQ(p.singles, c.singles) << c.what;
    EXPECT_TRUE(p.pages.empty()) << c.what;
    // The group is made even when the edits leave no graph to draw; here the plan withholds it for
    // a bad MSE or a single observation, not for an empty list.
    EXPECT_TRUE(p.groupMade) << c.what;
    // The user's block is left as it was.
    EXPECT_EQ(std::memcmp(&before, &c.user, sizeof before), 0) << c.what;
  }
}

TEST(FitPlots, PanelPagesOfTheDefaultSet) {
  const FitGraphPlan p = fitplots_plan(fitplots_methodflags(initial(), true), 30, 2.0);
  // These two are assertions because the lines below index both pages; a shorter vector has to end
  // the test first.
  ASSERT_EQ(p.pageCount, 2);
  ASSERT_EQ(p.pages.size(), 2u);
  EXPECT_EQ(p.pages[0].rows, 2);
  EXPECT_EQ(p.pages[0].columns, 3);
  // The height is 240 per row: 480 for this page of two rows, 240 for the single row of the last
  // page.
  EXPECT_EQ(p.pages[0].height, 480);
  EXPECT_EQ(p.pages[0].kinds, (std::vector<int>{kGraphResidual, kGraphStudent, kGraphFit, kGraphCooksD, kGraphQq,
                                                kGraphHistogram}));
  // The last page fits into one row.
  EXPECT_EQ(p.pages[1].rows, 1);
  EXPECT_EQ(p.pages[1].columns, 3);
  EXPECT_EQ(p.pages[1].height, 240);
  EXPECT_EQ(p.pages[1].kinds, (std::vector<int>{kGraphAcf, kGraphPacf, kGraphIacf}));
  EXPECT_EQ(p.pages[1].number, 2);
}

TEST(FitPlots, PanelLayouts) {
  struct Case {
    // The arrays behind these lists live as long as cases only because the aggregate initialises
    // the member directly; giving Case a constructor that takes the list would leave it dangling.
    std::initializer_list<int> flags;
    int pages, rows0, cols0, height0;
  };
  // Three graphs alone get a 2 x 2 grid with one cell empty, unlike the three left over on the
  // default set's last page, which shrink to one row. Seven graphs take 2 x 2 as well, so they
  // split into 4 and 3.
  const Case cases[] = {
      {{kPlotAcf}, 1, 1, 1, 240},
      {{kPlotAcf, kPlotPacf}, 1, 1, 2, 240},
      {{kPlotAcf, kPlotPacf, kPlotIacf}, 1, 2, 2, 480},
      {{kPlotResidual, kPlotFit, kPlotQq, kPlotAcf, kPlotPacf}, 1, 2, 3, 480},
      {{kPlotResidual, kPlotFit, kPlotQq, kPlotAcf, kPlotPacf, kPlotIacf, kPlotCooksD}, 2, 2, 2, 480},
  };
  for (const Case& c : cases) {
    const FitGraphPlan p = fitplots_plan(fitplots_methodflags(only(c.flags), true), 30, 1.0);
    ASSERT_EQ(p.pageCount, c.pages) << c.flags.size();
    EXPECT_EQ(p.pages[0].rows, c.rows0) << c.flags.size();
    EXPECT_EQ(p.pages[0].columns, c.cols0) << c.flags.size();
    EXPECT_EQ(p.pages[0].height, c.height0) << c.flags.size();
    // The sum over the pages shows that no graph is lost or drawn twice at a page break.
    size_t drawn = 0;
    for (const FitPanelPage& pg : p.pages) drawn += pg.kinds.size();
    EXPECT_EQ(drawn, c.flags.size());
  }
  // Indexed by n - 1, where n is the total number of graphs and not the number on one page. From
  // seven on the grid is smaller than n and further pages follow: 9 graphs in 2 x 3 give 6 and 3.
  const int want[][2] = {{1, 1}, {1, 2}, {2, 2}, {2, 2}, {2, 3}, {2, 3}, {2, 2}, {2, 2}, {2, 3}, {2, 3}};
  for (int n = 1; n <= 10; ++n) {
    int r = 0, c = 0;
    fitplots_layout(n, &r, &c);
    EXPECT_EQ(r, want[n - 1][0]) << n;
    EXPECT_EQ(c, want[n - 1][1]) << n;
  }
}

TEST(FitPlots, TooFewObservations) {
  const PlotFlags f = fitplots_methodflags(initial(false), true);
  // One observation: the message and nothing else.
  FitGraphPlan p = fitplots_plan(f, 1, 1.0);
  EXPECT_TRUE(p.tooFew);
  EXPECT_FALSE(p.groupMade);
  EXPECT_TRUE(p.singles.empty());
  // Two with the IACF asked: the message, and every other graph.
  p = fitplots_plan(f, 2, 1.0);
  // tooFew does not by itself mean that nothing is drawn: with two observations it is set for the
  // IACF alone and the group is still made.
  EXPECT_TRUE(p.tooFew);
  EXPECT_TRUE(p.groupMade);
  std::vector<int> noIacf(kAllNine.begin(), kAllNine.end() - 1);
  EXPECT_EQ(p.singles, noIacf);
  // Two without the IACF: no message.
  EXPECT_FALSE(fitplots_plan(fitplots_methodflags(only({kPlotAcf}, false), true), 2, 1.0).tooFew);
  // Three observations are the smallest count at which the IACF is drawn and the message
  // disappears.
  p = fitplots_plan(f, 3, 1.0);
  EXPECT_FALSE(p.tooFew);
  EXPECT_EQ(p.singles, kAllNine);
}

TEST(FitPlots, LagsPathsAndIdNames) {
  // The lags are the smaller of 25 and m - 1: 26 observations just reach 25, while 10 give 9.
  for (const auto& [m, lags] : std::vector<std::pair<int, int>>{{30, 25}, {27, 25}, {26, 25}, {10, 9}, {2, 1}})
    EXPECT_EQ(fitplots_nlags(m), lags) << m;
  struct Path {
    const char* method;
    const char* want;
  };
  // Method names come padded with blanks to eight characters, and the path drops the padding. A
  // leading digit is spelled out, so 3SLS becomes ThreeSLS, but the digit inside IT3SLS stays.
  for (const Path& c : {Path{"3SLS    ", "model.ThreeSLS.Y"}, Path{"2SLS    ", "model.TwoSLS.Y"},
                        Path{"IT3SLS  ", "model.IT3SLS.Y"}, Path{"OLS     ", "model.OLS.Y"},
                        Path{"ITSUR   ", "model.ITSUR.Y"}})
    EXPECT_EQ(fitplots_objectpath(c.method, "Y", 1), c.want) << c.method;
  EXPECT_EQ(fitplots_objectpath("OLS     ", "CONSUMP", -1), "model.OLS.CONSUMP");
  // The match with V6 ignores case; any other name tried here, the empty one included, gives the
  // long form.
  EXPECT_STREQ(fitplots_obsname("V6"), "Obs");
  EXPECT_STREQ(fitplots_obsname("v6"), "Obs");
  EXPECT_STREQ(fitplots_obsname("V7"), "Observation");
  EXPECT_STREQ(fitplots_obsname("ANY"), "Observation");
  EXPECT_STREQ(fitplots_obsname(""), "Observation");
}

}  // namespace
