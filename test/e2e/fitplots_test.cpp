// Fit-diagnostic plot data and graph requests through the command: the
// published GraphData objects (checked against least squares computed here
// from the data), the graphs each method requests, the ID variable's name,
// an unusable MSE, and a user's own member of the temporary data sets'
// name left alone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "test/e2e/run_support.h"
#include "test/support/refmath.h"

namespace fs = std::filesystem;
using json = e2e::Json;
using testsupport::normalQuantile;

namespace {

// One row of the data file, kept in memory so that a test can work out expected values from the
// same numbers the command reads.
struct Obs {
  double x1, x2, y1, y2;
};

// The fixture gives a test its own directory with lib/pts.csv as input library and an empty work
// directory, and fit() runs the command on both. A test may rewrite pts.csv before it calls fit(),
// but obs then no longer describes the file.
class FitPlotsE2E : public ::testing::Test {
 protected:
  std::string dir, work;
  std::vector<Obs> obs;

  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tvx_plots_XXXXXX";
    dir = mkdtemp(tmpl);
    work = dir + "/work";
    fs::create_directories(dir + "/lib");
    fs::create_directories(work);
    std::ofstream f(dir + "/lib/pts.csv");
    f << "x1,x2,y1,y2\n";
    // Both responses are a line plus a wave, so neither fit is perfect and both mean squared
    // errors stay well above zero. For i = 0 the row is x1 = 1, x2 = 5, y1 = 2.5 and y2 = -1 + 7.5
    // + 0.8 cos(0.3), about 7.264.
    for (int i = 0; i < 30; ++i) {
      Obs o;
      o.x1 = i + 1;
      o.x2 = std::cos(0.7 * i) * 5;
      o.y1 = 2 + 0.5 * o.x1 + std::sin(1.3 * i);
      o.y2 = -1 + 1.5 * o.x2 + 0.8 * std::cos(2.1 * i + 0.3);
      obs.push_back(o);
      // Seventeen significant digits carry a double through text and back unchanged. With the
      // stream's default of six, the Actual column could not agree with obs to 1e-12.
      f.precision(17);
      f << o.x1 << "," << o.x2 << "," << o.y1 << "," << o.y2 << "\n";
    }
  }
  void TearDown() override { fs::remove_all(dir); }

  // Puts modelOptions into the MODEL statement and eqs after a PARMS statement that declares the
  // same four parameters whatever the equations use. The args go last on the command line, after
  // the library and work directories. With the default equations Y1 depends on x1 alone and Y2 on
  // x2 alone, which is what lets simple-regression formulas check them.
  e2e::Result fit(const std::string& modelOptions, const std::string& args = "",
                  const std::string& eqs = "y1 = a0 + a1*x1;\n y2 = b0 + b1*x2;\n fit y1 y2 / ols;") {
    const std::string prog = "model data=d.pts " + modelOptions + ";\n parms a0 a1 b0 b1;\n " + eqs + "\nrun;\nquit;\n";
    return e2e::runJson(prog, "", "--lib d=" + dir + "/lib --work " + work + " " + args);
  }
};

// Picks the entries of the top-level "objects" array by kind and, unless path is empty, by path.
// They are copied in document order, and callers rely on that order to tell the equations apart.
// Output that does not parse or has no objects gives an empty vector, so a broken run shows up as
// a failed size check and not as an exception.
std::vector<json> objects(const std::string& text, const std::string& kind, const std::string& path = "") {
  std::vector<json> out;
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return out;
  for (const auto& o : doc["objects"])
    if (o["kind"] == kind && (path.empty() || o["path"] == path)) out.push_back(o);
  return out;
}

// Looks up a numeric dynamic variable of a graph. A missing or non-numeric one gives NAN, which
// equals nothing and is greater than nothing, so the check fails even where the expected value is
// 0.
double dyn(const json& o, const std::string& name) {
  for (const auto& d : o["dynamic"])
    if (d["name"] == name && d["value"].is_number()) return d["value"].get<double>();
  return NAN;
}

// Leverage of a simple regression: 1/n + (x - mean)^2 / Sxx.
std::vector<double> hat(const std::vector<double>& x) {
  // The x values must not all be equal, or sxx is zero. For x = 1..30 the mean is 15.5 and sxx is
  // 2247.5, so the first leverage is 1/30 + 210.25/2247.5, about 0.127.
  double m = 0, sxx = 0;
  for (double v : x) m += v;
  m /= (double)x.size();
  for (double v : x) sxx += (v - m) * (v - m);
  std::vector<double> h;
  for (double v : x) h.push_back(1.0 / (double)x.size() + (v - m) * (v - m) / sxx);
  return h;
}

// Residuals of the simple least-squares line.
std::vector<double> residuals(const std::vector<double>& x, const std::vector<double>& y) {
  // The means need a pass of their own before the cross-products can be summed. The intercept is
  // then chosen so that the line goes through the point of means, and the residuals come back in
  // the order of the input.
  double mx = 0, my = 0, sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  mx /= (double)x.size();
  my /= (double)y.size();
  for (size_t i = 0; i < x.size(); ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
  const double b = sxy / sxx, a = my - b * mx;
  std::vector<double> r;
  for (size_t i = 0; i < x.size(); ++i) r.push_back(y[i] - a - b * x[i]);
  return r;
}

TEST_F(FitPlotsE2E, GraphDataOfEachEquationHoldsResidualsLeveragesAndIds) {
  const e2e::Result r = fit("", "--option GRAPHICS=1");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<json> data = objects(r.json, "data", "kym.model.GraphData");
  ASSERT_EQ(data.size(), 2u) << r.out;
  std::vector<double> x1, x2, y1, y2;
  for (const Obs& o : obs) x1.push_back(o.x1), x2.push_back(o.x2), y1.push_back(o.y1), y2.push_back(o.y2);
  // Index 0 is Y1 on x1 and index 1 is Y2 on x2, the same order in which the FIT statement names
  // the equations and data[e] is read below.
  const std::vector<std::vector<double>> wantH = {hat(x1), hat(x2)};
  const std::vector<std::vector<double>> wantR = {residuals(x1, y1), residuals(x2, y2)};
  for (size_t e = 0; e < 2; ++e) {
    const json& d = data[e];
    std::vector<std::string> names;
    for (const auto& c : d["columns"]) names.push_back(c["name"].get<std::string>());
    // The order matters as well as the names: the row checks below address the cells by position,
    // 0 for Residual up to 5 for Observation.
    EXPECT_EQ(names, (std::vector<std::string>{"Residual", "Predict", "Actual", "Leverage", "Weight", "Observation"}));
    EXPECT_EQ(d["columns"][5]["role"], "Id");
    EXPECT_TRUE(d["hidden"].get<bool>());
    // This has to stop the test on a mismatch, because the loop below indexes 30 rows without
    // checking.
    ASSERT_EQ(d["rows"].size(), 30u);
    double sumH = 0;
    for (size_t i = 0; i < 30; ++i) {
      const auto& row = d["rows"][i];
      const double res = row[0]["raw"].get<double>(), pred = row[1]["raw"].get<double>(), act = row[2]["raw"].get<double>(),
                   lev = row[3]["raw"].get<double>();
      // This fixes the sign convention, actual minus predicted, apart from the comparison with the
      // separately computed line.
      EXPECT_NEAR(res, act - pred, 1e-9) << e << " " << i;
      EXPECT_NEAR(res, wantR[e][i], 1e-7) << e << " " << i;
      EXPECT_NEAR(act, e == 0 ? obs[i].y1 : obs[i].y2, 1e-12);
      EXPECT_NEAR(lev, wantH[e][i], 1e-9) << e << " " << i;
      // The program sets no weight, so the weight is 1 in these rows. Without an ID statement the
      // last column counts observations from 1.
      EXPECT_EQ(row[4]["raw"], 1.0);
      EXPECT_EQ(row[5]["raw"], (double)(i + 1));
      sumH += lev;
    }
    // An intercept and a slope make two parameters, and the leverages of a least-squares fit sum
    // to the number of parameters.
    EXPECT_NEAR(sumH, 2.0, 1e-9);  // the trace of the hat matrix
  }
  // The temporary data sets are gone, and never were in WORK.
  for (const auto& f : fs::directory_iterator(work)) EXPECT_EQ(f.path().filename().string().find("tmp_pl"), std::string::npos);
}

TEST_F(FitPlotsE2E, IdVariableNameFollowsValidVarName) {
  // The option changes the name of the ID column but not its position, so index 5 serves both
  // cases.
  for (const auto& [opt, want] : std::vector<std::pair<std::string, std::string>>{{"V6", "Obs"}, {"V7", "Observation"}}) {
    const e2e::Result r = fit("", "--option GRAPHICS=1 --option VALIDVARNAME=" + opt);
    const std::vector<json> data = objects(r.json, "data", "kym.model.GraphData");
    ASSERT_FALSE(data.empty()) << r.out;
    EXPECT_EQ(data[0]["columns"][5]["name"], want) << opt;
  }
}

TEST_F(FitPlotsE2E, IdStatementGivesTheIdVariableAndItsDOrFFormat) {
  struct Case {
    const char* format;
    const char* want;
  };
  // An F format is carried over to the ID column, while COMMA8.1 and an empty format both end up
  // as BEST8.
  for (const Case& c : {Case{"F8.1", "F8.1"}, Case{"COMMA8.1", "BEST8."}, Case{"", "BEST8."}}) {
    {
      // Opening the file truncates what the previous case wrote. The enclosing block closes the
      // stream, so the metadata is complete on disk before fit() starts the command.
      std::ofstream meta(dir + "/lib/pts.meta.json");
      meta << "{\"variables\": [{\"name\": \"x1\", \"format\": \"" << c.format
           << "\"}, {\"name\": \"x2\"}, {\"name\": \"y1\"}, {\"name\": \"y2\"}]}";
    }
    // Here y1 is regressed on x2, so x1 serves purely as the ID variable. With one equation
    // fitted, one data object is expected.
    const e2e::Result r = fit("", "--option GRAPHICS=1", "id x1;\n y1 = a0 + a1*x2;\n fit y1 / ols;");
    const std::vector<json> data = objects(r.json, "data", "kym.model.GraphData");
    ASSERT_EQ(data.size(), 1u) << r.out;
    const json& id = data[0]["columns"][5];
    // The metadata says x1 in lower case and gives no label: the name comes out in upper case and
    // the label repeats it.
    EXPECT_EQ(id["name"], "X1") << c.format;
    EXPECT_EQ(id["label"], "X1") << c.format;
    EXPECT_EQ(id["role"], "Id") << c.format;
    EXPECT_EQ(id["format"], c.want) << c.format;
    // Exact equality is fine because x1 holds the whole numbers 1 to 30.
    for (size_t i = 0; i < data[0]["rows"].size(); ++i) EXPECT_EQ(data[0]["rows"][i][5]["raw"], obs[i].x1);
  }
}

TEST_F(FitPlotsE2E, DefaultGraphsArePanelPagesPerEquation) {
  const e2e::Result r = fit("", "--option GRAPHICS=1");
  const std::vector<json> graphs = objects(r.json, "graph");
  ASSERT_EQ(graphs.size(), 4u) << r.out;   // two pages for each of two equations
  EXPECT_NE(r.out.find("Graph Fit Diagnostics, Page 2 (drawn in the --html report)"), std::string::npos) << r.out;
  const std::vector<json> groups = objects(r.json, "group");
  std::vector<std::string> paths;
  for (const json& g : groups)
    if (g["name"] == "FitDiagnosticsPlots") paths.push_back(g["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"model.OLS.Y1", "model.OLS.Y2"}));
  // The pages alternate within an equation, so even indexes are first pages: 0 and 1 belong to Y1,
  // 2 and 3 to Y2.
  for (size_t i = 0; i < graphs.size(); ++i) {
    const json& g = graphs[i];
    EXPECT_EQ(g["name"], "DiagnosticsPanel");
    EXPECT_EQ(g["path"], "KYM.Model.Graphics.DiagnosticsPanel");
    const bool first = i % 2 == 0;
    // The first page has two rows of three cells and the second has one, and the height follows at
    // 240 per row. The residual plot is switched on for the first page and the ACF plot for the
    // second.
    EXPECT_EQ(dyn(g, "_rows"), first ? 2 : 1);
    EXPECT_EQ(dyn(g, "_columns"), 3);
    EXPECT_EQ(dyn(g, "_height"), first ? 480 : 240);
    EXPECT_EQ(dyn(g, "_residualplot"), first ? 1 : 0);
    EXPECT_EQ(dyn(g, "_ACFPlot"), first ? 0 : 1);
    EXPECT_EQ(dyn(g, "nlags"), 25);
    EXPECT_EQ(dyn(g, "Nobs"), 30);
    // This matches the two parameters of an equation, not the error degrees of freedom, which
    // would be 30 - 2 = 28.
    EXPECT_EQ(dyn(g, "df"), 2);
    // The waves added to the lines have mean squares near 0.5 for y1 and 0.32 for y2, so 0.1 is a
    // loose lower bound that still rules out a zero or missing MSE.
    EXPECT_GT(dyn(g, "MSE"), 0.1);
  }
}

TEST_F(FitPlotsE2E, SingleGraphsOfAnExplicitListInOrder) {
  // The list is written in the reverse of the order expected below, which shows that the graphs of
  // an equation do not follow the order of the request.
  const e2e::Result r = fit("plots(only unpack)=(acf qq residual)", "--option GRAPHICS=1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> names;
  for (const json& g : objects(r.json, "graph")) names.push_back(g["name"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"ResidualPlot", "QQPlot", "ACFPlot", "ResidualPlot", "QQPlot", "ACFPlot"}));
  // View graphs go through a view of the data; direct ones name it.
  EXPECT_EQ(objects(r.json, "view").size(), 4u);
}

TEST_F(FitPlotsE2E, DebugPublishesTheGraphDataVisible) {
  for (const auto& [opt, hidden] : std::vector<std::pair<std::string, bool>>{{"debug", false}, {"", true}}) {
    const e2e::Result r = fit(opt, "--option GRAPHICS=1");
    const std::vector<json> data = objects(r.json, "data", "kym.model.GraphData");
    ASSERT_EQ(data.size(), 2u) << r.out;
    for (const json& d : data) {
      // With DEBUG the "hidden" member is left out altogether, so its presence is tested and not
      // its value.
      EXPECT_EQ(d.contains("hidden"), hidden) << opt;
      EXPECT_EQ(d["rows"].size(), 30u) << opt;
    }
  }
}

TEST_F(FitPlotsE2E, NoGraphicsNoPlotData) {
  const e2e::Result r = fit("");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(objects(r.json, "data", "kym.model.GraphData").empty());
  EXPECT_TRUE(objects(r.json, "graph").empty());
}

TEST_F(FitPlotsE2E, PerfectFitReportsTheMseAndDrawsNoGraphs) {
  // y3 is exactly linear in x1: the MSE is zero, which must be reported and
  // not replaced by a small made-up value.
  {
    // Replaces the 30 rows from SetUp, so obs must not be used in this test.
    std::ofstream f(dir + "/lib/pts.csv");
    f << "x1,x2,y1,y2\n";
    // The y1 column is 3 + 2 * x1 in whole numbers: the first rows hold x1 = 1 with y1 = 5 and x1
    // = 2 with y1 = 7. The y2 column is not linear in x2, so the second equation keeps a usable
    // MSE.
    for (int i = 0; i < 12; ++i) f << i + 1 << "," << std::cos(i) << "," << 3 + 2 * (i + 1) << "," << std::sin(i) + i << "\n";
  }
  const e2e::Result r = fit("", "--option GRAPHICS=1");
  EXPECT_NE(r.out.find("The mean squared error of equation Y1 is not usable"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("The mean squared error of equation Y2"), std::string::npos) << r.out;
  std::vector<std::string> eqs;
  for (const json& g : objects(r.json, "group"))
    if (g["name"] == "FitDiagnosticsPlots") eqs.push_back(g["path"].get<std::string>());
  // The unusable MSE takes away the graphs of its own equation and leaves those of Y2.
  EXPECT_EQ(eqs, std::vector<std::string>{"model.OLS.Y2"});
}

TEST_F(FitPlotsE2E, AUsersMemberOfTheSameNameIsKept) {
  // The file lies in the directory passed as --work and has the name pattern that the first test
  // looks for there.
  const std::string mine = work + "/tmp_pl0.csv";
  {
    std::ofstream f(mine);
    f << "keep\n1\n2\n";
  }
  const e2e::Result r = fit("", "--option GRAPHICS=1");
  ASSERT_EQ(r.status, 0) << r.out;
  // The name clash must not cost the plot data either: both equations still publish theirs, and
  // the user's file keeps its exact content.
  ASSERT_EQ(objects(r.json, "data", "kym.model.GraphData").size(), 2u);
  EXPECT_EQ(e2e::readFile(mine), "keep\n1\n2\n");
}

TEST_F(FitPlotsE2E, EachMethodHasItsObjectPath) {
  // The INSTRUMENTS statement is there for 2SLS and 3SLS. The six groups come method by method,
  // with the equations in FIT order inside a method.
  const e2e::Result r = fit("", "--option GRAPHICS=1", "y1 = a0 + a1*x1;\n y2 = b0 + b1*x2;\n instruments x1 x2;\n fit y1 y2 / ols 2sls 3sls;");
  ASSERT_EQ(r.status, 0) << r.out;
  std::vector<std::string> paths;
  for (const json& g : objects(r.json, "group"))
    if (g["name"] == "FitDiagnosticsPlots") paths.push_back(g["path"].get<std::string>());
  EXPECT_EQ(paths, (std::vector<std::string>{"model.OLS.Y1", "model.OLS.Y2", "model.TwoSLS.Y1", "model.TwoSLS.Y2",
                                             "model.ThreeSLS.Y1", "model.ThreeSLS.Y2"}));
}

// The Q-Q plot of the HTML report draws each residual of the published
// GraphData, sorted, against the normal quantile of its plotting position
// (i - 3/8) / (n + 1/4): its lowest point is the smallest residual itself,
// not a quantile interpolated between residuals.
TEST(FitPlotsQq, KleinPointsAreTheSortedResidualsAgainstNormalQuantiles) {
  const e2e::TempReport tmp;
  // A reference into tmp, which therefore has to stay alive for as long as report is used.
  const std::string& report = tmp.path;
  const e2e::Result r = e2e::runJson(
      "model data=data.klein plots(only unpack)=qq;\n parms a0-a3;\n"
      " consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n fit consump / ols;\nrun;\nquit;\n",
      "", "--option GRAPHICS=1 --html " + report);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<json> data = objects(r.json, "data", "kym.model.GraphData");
  ASSERT_EQ(data.size(), 1u) << r.out;
  std::vector<double> resid;
  // Rows without a numeric residual are skipped, which leaves 21 values. That count is also the n
  // of the plotting positions below.
  for (const auto& row : data[0]["rows"])
    if (row[0]["raw"].is_number()) resid.push_back(row[0]["raw"].get<double>());
  ASSERT_EQ(resid.size(), 21u);
  std::sort(resid.begin(), resid.end());
  const std::string html = e2e::readFile(report);
  const std::string open = "id=\"tvx-specs\">";
  const size_t at = html.find(open);
  ASSERT_NE(at, std::string::npos);
  const size_t end = html.find("</script>", at);
  // The chart specifications are the JSON text between the end of the marked opening tag and the
  // next closing script tag.
  const json specs = json::parse(html.substr(at + open.size(), end - at - open.size()));
  const size_t fig = html.find("data-graph=\"QQPlot\"");
  ASSERT_NE(fig, std::string::npos);
  // Searches backwards from the graph's name to the nearest chart id before it. Skipping the four
  // characters of id=" makes the value start at "chart-", and it runs to the next quote; this is
  // the key of the chart in specs.
  const size_t idAt = html.rfind("id=\"chart-", fig);
  const std::string id = html.substr(idAt + 4, html.find('"', idAt + 4) - idAt - 4);
  const json& points = specs.at(id).at("data").at("values");
  ASSERT_EQ(points.size(), resid.size());
  const double n = (double)resid.size();
  for (size_t i = 0; i < points.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(points[i].at("value").get<double>(), resid[i]);
    // With n = 21 the lowest point has position 0.625 / 21.25, about 0.0294, and a quantile near
    // -1.89. The eleventh point has 10.625 / 21.25 = 0.5 and so sits at quantile 0.
    EXPECT_NEAR(points[i].at("q").get<double>(), normalQuantile((i + 1 - 0.375) / (n + 0.25)), 1e-12);
  }
  // The lowest point is Klein's smallest consumption residual.
  EXPECT_NEAR(points[0].at("value").get<double>(), -2.173, 5e-4);
}

// An equation in general form has no actual values: its R-squares are .A
// with a footnote that says why, and its "Predicted vs. Actual" graph, which
// has no points, carries a caption that says why, in a panel and alone. The
// same equation written with its variable has neither.
TEST(FitPlotsGeneralForm, RSquareFootnoteAndFitPlotCaptionSayWhyNothingIsShown) {
  const std::string footnote = "R-Square and Adj R-Sq are .A (not applicable) for an equation in general form";
  const std::string caption = "The equation is in general form: it has no actual or predicted values to plot.";
  const struct {
    const char* what;
    const char* equation;
    const char* fit;
    bool general;
  } cases[] = {
      {"general form", "eq.cf = consump - a0 - a1*wages;", "cf", true},
      {"normalised form", "consump = a0 + a1*wages;", "consump", false},
  };
  // Both forms are run with a panel and with a single graph, and the general flag alone decides
  // whether footnote and caption are expected.
  for (const auto& c : cases)
    for (const char* plots : {"plots(only)=(fitplot residual)", "plots(only unpack)=fitplot"}) {
      SCOPED_TRACE(std::string(c.what) + " " + plots);
      const e2e::TempReport tmp;
      const e2e::Result r = e2e::runJson(std::string("model data=data.klein ") + plots + ";\n parms a0 a1;\n " +
                                             c.equation + "\n fit " + c.fit + " / ols;\nrun;\nquit;\n",
                                         "", "--option GRAPHICS=1 --html " + tmp.path);
      ASSERT_EQ(r.status, 0) << r.out;
      // The footnote follows the residual summary in the listing.
      const size_t summary = r.out.find("Nonlinear OLS Summary of Residual Errors");
      ASSERT_NE(summary, std::string::npos) << r.out;
      const size_t note = r.out.find(footnote);
      // Checks both directions: the footnote must be there for the general form and absent for the
      // normalised one.
      EXPECT_EQ(note != std::string::npos, c.general) << r.out;
      if (c.general) {
        EXPECT_GT(note, summary);
        EXPECT_LT(note, r.out.find("Nonlinear OLS Parameter Estimates")) << r.out;
      }
      // The chart of the fit plot: a cell of the panel, or the graph alone.
      const std::string html = e2e::readFile(tmp.path);
      const std::string open = "id=\"tvx-specs\">";
      const size_t at = html.find(open);
      ASSERT_NE(at, std::string::npos);
      const json specs = json::parse(html.substr(at + open.size(), html.find("</script>", at) - at - open.size()));
      // Stays null until a matching chart is found, which keeps "no such chart" apart from "chart
      // without a caption" in the checks below.
      json title;
      for (const auto& item : specs.items()) {
        const std::string& id = item.key();
        const json& spec = item.value();
        // A panel holds its cells in "concat", where the fit plot is recognised by its title. A
        // graph on its own is recognised by the data-graph attribute that follows its id in the
        // HTML.
        if (spec.contains("concat")) {
          // A cell's title is either an object with a text member or a plain string, so the form
          // is tested before the comparison.
          for (const auto& cell : spec["concat"])
            if (cell["title"].is_object() ? cell["title"]["text"] == "Predicted vs. Actual"
                                          : cell["title"] == "Predicted vs. Actual")
              title = cell["title"];
        } else if (html.find("id=\"" + id + "\" data-graph=\"FitPlot\"") != std::string::npos) {
          title = spec["title"];
        }
      }
      ASSERT_FALSE(title.is_null()) << specs.dump();
      // The caption travels as the subtitle of an object title. A title that is a plain string has
      // no place for one, so the normalised form must give a string.
      EXPECT_EQ(title.is_object(), c.general) << title.dump();
      if (c.general) EXPECT_EQ(title["subtitle"], caption) << title.dump();
    }
}

}  // namespace
