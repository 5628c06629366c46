// The stand-in host's graph templates: the statistics they compute from a
// graph's data (checked against definitions computed another way here)
// and the Vega-Lite specifications and HTML report built from the objects.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "minihost/output/charts.h"
#include "minihost/output/document.h"

namespace fs = std::filesystem;
using namespace minihost;

namespace {

// A simple regression y = a + b x: residuals and leverages, and the fitted
// values with observation i left out, for Cook's distance by its definition.
struct Line {
  double a, b;
};
Line fitLine(const std::vector<double>& x, const std::vector<double>& y, int skip = -1) {
  double n = 0, mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if ((int)i != skip) mx += x[i], my += y[i], ++n;
  mx /= n;
  my /= n;
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i)
    if ((int)i != skip) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
  return {my - sxy / sxx * mx, sxy / sxx};
}

TEST(Charts, CooksDistanceAndStudentizedResidualsByTheirDefinitions) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6, 7, 8, 9, 14};
  const std::vector<double> y = {2.1, 3.9, 6.2, 7.8, 10.4, 11.7, 14.5, 15.8, 18.1, 22.0};
  const Line L = fitLine(x, y);
  std::vector<double> r, h;
  double sse = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    r.push_back(y[i] - L.a - L.b * x[i]);
    sse += r.back() * r.back();
  }
  const double mse = sse / (x.size() - 2.0);
  // Leverage from the leave-one-out prediction: h = 1 - r_i / (y_i - yhat_(i)).
  for (size_t i = 0; i < x.size(); ++i) {
    const Line Li = fitLine(x, y, (int)i);
    h.push_back(1 - r[i] / (y[i] - Li.a - Li.b * x[i]));
  }
  const std::vector<double> d = charts::cooksD(r, h, mse, 2);
  const std::vector<double> t = charts::studentized(r, h, mse);
  for (size_t i = 0; i < x.size(); ++i) {
    const Line Li = fitLine(x, y, (int)i);
    double shift = 0;
    for (size_t j = 0; j < x.size(); ++j) {
      const double dj = (L.a + L.b * x[j]) - (Li.a + Li.b * x[j]);
      shift += dj * dj;
    }
    EXPECT_NEAR(d[i], shift / (2 * mse), 1e-9) << i;
    EXPECT_NEAR(t[i] * t[i] * (1 - h[i]) * mse, r[i] * r[i], 1e-9) << i;
  }
  // Missing or unusable inputs stay missing.
  const std::vector<double> miss = charts::cooksD({NAN, 1, 1}, {0.2, NAN, 1.0}, 1, 2);
  for (double v : miss) EXPECT_TRUE(std::isnan(v));
  EXPECT_TRUE(std::isnan(charts::studentized({1}, {0.5}, 0)[0]));
}

TEST(Charts, AutocorrelationsOfAnAutoregression) {
  // A long AR(1) series: the ACF decays as phi^k, the PACF cuts off after
  // lag 1 and the inverse autocorrelation at lag 1 is -phi / (1 + phi^2).
  for (double phi : {0.6, -0.4}) {
    std::mt19937 gen(7);
    std::normal_distribution<double> e(0, 1);
    std::vector<double> x(40000);
    double prev = 0;
    for (double& v : x) prev = v = phi * prev + e(gen);
    const std::vector<double> rho = charts::acf(x, 5);
    EXPECT_DOUBLE_EQ(rho[0], 1.0);
    for (int k = 1; k <= 3; ++k) EXPECT_NEAR(rho[(size_t)k], std::pow(phi, k), 0.03) << phi << " " << k;
    const std::vector<double> pa = charts::pacf(rho, 5);
    EXPECT_NEAR(pa[1], phi, 0.03);
    for (int k = 2; k <= 5; ++k) EXPECT_NEAR(pa[(size_t)k], 0, 0.03) << phi << " " << k;
    const std::vector<double> ia = charts::iacf(x, 5);
    EXPECT_DOUBLE_EQ(ia[0], 1.0);
    EXPECT_NEAR(ia[1], -phi / (1 + phi * phi), 0.03) << phi;
    for (int k = 2; k <= 5; ++k) EXPECT_NEAR(ia[(size_t)k], 0, 0.03) << phi << " " << k;
  }
  // Lags beyond the series and a constant series are missing, not made up.
  const std::vector<double> shortAcf = charts::acf({1, 2, 4}, 5);
  EXPECT_TRUE(std::isnan(shortAcf[4]));
  EXPECT_TRUE(std::isnan(charts::acf({3, 3, 3, 3}, 2)[1]));
  // Missing values are left out before the sums.
  const std::vector<double> a = charts::acf({1, NAN, 2, 4, 3}, 1), b = charts::acf({1, 2, 4, 3}, 1);
  EXPECT_DOUBLE_EQ(a[1], b[1]);
}

// A data object as the output service keeps a published GraphData.
OutItem graphData(int n) {
  OutItem d;
  d.kind = "data";
  for (const char* c : {"Residual", "Predict", "Actual", "Leverage", "Weight", "Observation"}) {
    OutColumn col;
    col.name = c;
    col.type = 5;
    if (std::string(c) == "Observation") col.role = "Id";
    d.columns.push_back(col);
  }
  for (int i = 0; i < n; ++i) {
    std::vector<OutCell> row(6);
    const double vals[] = {std::sin(i * 1.7), 10.0 + i, 10 + i + std::sin(i * 1.7), 0.1 + 0.01 * i, 1, (double)i + 1};
    for (int c = 0; c < 6; ++c) row[(size_t)c].raw = OutValue{OutValue::Number, vals[c], 0, ""};
    d.rows.push_back(row);
  }
  return d;
}

OutItem graph(const std::string& name, const OutItem* data, std::vector<std::pair<std::string, double>> dyn) {
  OutItem g;
  g.kind = "graph";
  g.name = name;
  g.path = "KYM.Model.Graphics." + name;
  g.data = data;
  for (const auto& [n, v] : dyn) g.dynamics.push_back({n, OutValue{OutValue::Number, v, 0, ""}});
  g.dynamics.push_back({"_DepLabel", OutValue{OutValue::Text, 0, 0, "Y"}});
  return g;
}

// Axis titles of every layer (or concatenated chart) of a specification.
void titles(const nlohmann::ordered_json& s, std::set<std::string>& out) {
  if (s.contains("encoding"))
    for (const auto& [k, v] : s["encoding"].items())
      if (v.contains("title")) out.insert(v["title"].get<std::string>());
  for (const char* part : {"layer", "concat"})
    if (s.contains(part))
      for (const auto& c : s[part]) titles(c, out);
}

TEST(Charts, EachTemplateBecomesASpecificationWithItsAxes) {
  const OutItem d = graphData(20);
  struct Case {
    const char* name;
    std::set<std::string> axes;
  };
  const Case cases[] = {
      {"ResidualPlot", {"Observation", "Residual"}},
      {"StudentResidualPlot", {"Observation", "Studentized Residual"}},
      {"FitPlot", {"Predicted", "Actual"}},
      {"CooksD", {"Observation", "Cook's D"}},
      {"QQPlot", {"Quantile", "Residual"}},
      {"ResidualHistogram", {"Residual", "Percent"}},
      {"ACFPlot", {"Lag", "ACF"}},
      {"PACFPlot", {"Lag", "PACF"}},
      {"IACFPlot", {"Lag", "IACF"}},
  };
  for (const Case& c : cases) {
    const OutItem g = graph(c.name, &d, {{"MSE", 0.5}, {"df", 2}, {"NLags", 8}, {"tVal", 2.1}});
    const auto spec = charts::chartSpec(g);
    ASSERT_FALSE(spec.is_null()) << c.name;
    std::set<std::string> got;
    titles(spec, got);
    EXPECT_EQ(got, c.axes) << c.name;
    EXPECT_NE(spec["title"].get<std::string>().find("for Y"), std::string::npos) << c.name;
  }
  // The lag charts have one bar per lag 1..NLags.
  const auto acf = charts::chartSpec(graph("ACFPlot", &d, {{"NLags", 8}}));
  EXPECT_EQ(acf["data"]["values"].size(), 8u);
  // A panel page concatenates the graphs switched on, in its columns.
  OutItem page = graph("DiagnosticsPanel", &d, {{"MSE", 0.5}, {"df", 2}, {"nlags", 5}, {"_rows", 1}, {"_columns", 3},
                                                {"_height", 240}, {"_ACFPlot", 1}, {"_PACFPlot", 1}, {"_IACFPlot", 1},
                                                {"_FitPlot", 0}});
  const auto spec = charts::chartSpec(page);
  ASSERT_FALSE(spec.is_null());
  EXPECT_EQ(spec["columns"], 3);
  ASSERT_EQ(spec["concat"].size(), 3u);
  EXPECT_EQ(spec["concat"][0]["title"], "Residual Autocorrelation");
  // No data, or a template this host does not have: nothing to draw.
  EXPECT_TRUE(charts::chartSpec(graph("ACFPlot", nullptr, {})).is_null());
  EXPECT_TRUE(charts::chartSpec(graph("ResidualSurface", &d, {})).is_null());
}

// Q-Q points: the missing values dropped, the rest ascending, each against
// the normal quantile of (i - 3/8) / (n + 1/4); the points are symmetric
// about 0 and the median of an odd count sits at quantile 0.
TEST(Charts, QqPointsAreTheSortedValuesAgainstNormalQuantiles) {
  const std::vector<double> x = {0.4, NAN, -2.0, 1.5, -0.1, INFINITY, 0.0};
  const auto pts = charts::qqPoints(x);
  ASSERT_EQ(pts.size(), 5u);
  const double sorted[] = {-2.0, -0.1, 0.0, 0.4, 1.5};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(pts[i].second, sorted[i]) << i;
    const double p = (i + 1 - 0.375) / 5.25;
    EXPECT_NEAR(0.5 * std::erfc(-pts[i].first / std::sqrt(2.0)), p, 1e-14) << i;
  }
  EXPECT_EQ(pts[2].first, 0.0);
  EXPECT_NEAR(pts[0].first, -pts[4].first, 1e-14);
  EXPECT_TRUE(charts::qqPoints({}).empty());
}

TEST(Charts, HtmlReportHoldsObjectsInOrderAndInlinesTheLibraries) {
  char tmpl[] = "/tmp/tvx_html_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  for (const char* l : {"vega/build/vega.min.js", "vega-lite/build/vega-lite.min.js", "vega-embed/build/vega-embed.min.js"}) {
    fs::create_directories(fs::path(dir) / fs::path(l).parent_path());
    std::ofstream(fs::path(dir) / l) << "var lib = '" << l << "'; /* </script> inside */ var lt = 3</2/1;";
  }
  outputReset();
  OutDocument& doc = outputDocument();
  OutItem* t = doc.add("table");
  t->title = "Parameter <Estimates>";
  OutColumn c;
  c.name = "Estimate";
  c.type = 5;
  t->columns.push_back(c);
  t->rows.push_back({OutCell{OutValue{OutValue::Number, 1.5, 0, ""}, "1.50000"}});
  outputLogged(false, "a warning & more");
  OutItem* d = doc.add("data");
  *d = graphData(12);
  d->hidden = true;
  OutItem* g = doc.add("graph");
  *g = graph("ResidualPlot", d, {{"MSE", 1}});
  g->label = "Residuals for Y";
  OutItem* n = doc.add("note");
  n->text = "The end.";
  std::string err;
  const std::string html = outputHtml(dir, err);
  ASSERT_FALSE(html.empty()) << err;
  const size_t table = html.find("Parameter &lt;Estimates&gt;"), cell = html.find("1.50000"),
               warn = html.find("WARNING: a warning &amp; more"), chart = html.find("data-graph=\"ResidualPlot\""),
               note = html.find("The end.");
  ASSERT_NE(table, std::string::npos);
  ASSERT_NE(chart, std::string::npos);
  EXPECT_LT(table, cell);
  EXPECT_LT(cell, warn);
  EXPECT_LT(warn, chart);
  EXPECT_LT(chart, note);
  // The libraries are inlined, and no text of theirs ends a script early.
  EXPECT_NE(html.find("var lib = 'vega-embed/build/vega-embed.min.js'"), std::string::npos);
  EXPECT_EQ(html.find("/* </script> inside"), std::string::npos);
  EXPECT_NE(html.find("/* <\\/script> inside */ var lt = 3</2/1;"), std::string::npos);  // only that sequence changes
  EXPECT_NE(html.find("renderer: 'svg'"), std::string::npos);
  // The hidden data object is not shown as a table.
  EXPECT_EQ(html.find("<th>Leverage</th>"), std::string::npos);
  // Without the libraries no report is made, and the reason is given.
  fs::remove_all(fs::path(dir) / "vega");
  err.clear();
  EXPECT_TRUE(outputHtml(dir, err).empty());
  EXPECT_NE(err.find("setup"), std::string::npos) << err;
  outputReset();
  fs::remove_all(dir);
}

}  // namespace

namespace {

OutCell textCell(const std::string& t) { return OutCell{OutValue{OutValue::Text, 0, 0, t}, t}; }

}  // namespace

TEST(Charts, DependencyGraphTablesBecomeGridsAndOtherTablesDoNot) {
  OutItem t;
  t.kind = "table";
  t.path = "kym.model.Graph";
  t.title = "Adjacency";
  for (const char* n : {"Block", "Variable", "Exogenous", "A", "B", "C"}) {
    OutColumn c;
    c.name = n;
    if (std::string(n).size() == 1) c.role = "Var";
    t.columns.push_back(c);
  }
  auto row = [&](std::vector<std::string> cells) {
    std::vector<OutCell> r;
    for (const std::string& s : cells) r.push_back(textCell(s));
    t.rows.push_back(r);
  };
  row({"", "", "", " ", " ", "*"});  // C has no equation
  row({"  1", "A", " ", "X", "L", "."});
  row({"  1", "B", " ", "X", "X", "X"});
  row({"", "C", "*", ".", ".", "X"});
  const auto spec = charts::matrixGraphSpec(t);
  ASSERT_FALSE(spec.is_null());
  EXPECT_EQ(spec["title"], "Adjacency");
  const auto& enc = spec["layer"][0]["encoding"];
  EXPECT_EQ(enc["y"]["sort"], nlohmann::ordered_json::array({"A", "B", "C *"}));
  EXPECT_EQ(enc["x"]["sort"], nlohmann::ordered_json::array({"A", "B", "C *"}));
  ASSERT_EQ(spec["data"]["values"].size(), 9u);
  std::map<std::string, int> byMeaning;
  for (const auto& v : spec["data"]["values"]) ++byMeaning[v["dep"].get<std::string>()];
  EXPECT_EQ(byMeaning, (std::map<std::string, int>{{"Depends", 5}, {"Lagged only", 1}, {"None", 3}}));
  EXPECT_EQ(spec["data"]["values"][1]["block"], "1");
  // Only the letters of a dependency are written on the cells.
  EXPECT_EQ(spec["layer"][1]["transform"][0]["filter"], "datum.mark != '.'");
  // Another path, or no variable columns: an ordinary table.
  OutItem other = t;
  other.path = "kym.model.ParameterEstimates";
  EXPECT_TRUE(charts::matrixGraphSpec(other).is_null());
  OutItem noVars = t;
  for (OutColumn& c : noVars.columns) c.role.clear();
  EXPECT_TRUE(charts::matrixGraphSpec(noVars).is_null());
}
