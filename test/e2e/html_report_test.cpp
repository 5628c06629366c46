// The HTML report of the Klein example opened in a headless browser: every
// chart renders as SVG with its marks and axis titles, the result tables are
// there, and the page logged no error. A machine without the browser fails
// this test (the README's test command installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test/e2e/json_support.h"
#include "test/e2e/run_support.h"

namespace {

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 65536> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    pclose(p);
  }
  return out;
}

// The rendered chart elements: id -> its inner markup.
std::map<std::string, std::string> charts(const std::string& dom) {
  std::map<std::string, std::string> out;
  const std::regex open("<div class=\"chart[^\"]*\" id=\"(chart-[0-9]+)\"");
  auto it = std::sregex_iterator(dom.begin(), dom.end(), open);
  std::vector<std::pair<std::string, size_t>> starts;
  for (; it != std::sregex_iterator(); ++it) starts.push_back({(*it)[1].str(), (size_t)it->position()});
  for (size_t i = 0; i < starts.size(); ++i) {
    const size_t end = i + 1 < starts.size() ? starts[i + 1].second : dom.size();
    out[starts[i].first] = dom.substr(starts[i].second, end - starts[i].second);
  }
  return out;
}

// The axis titles that a chart's SVG shows.
std::set<std::string> axisTitles(const std::string& svg) {
  std::set<std::string> out;
  const std::regex title("role-axis-title[^>]*>(?:<[^>]*>)*?<text[^>]*>([^<]*)</text>");
  for (auto it = std::sregex_iterator(svg.begin(), svg.end(), title); it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return out;
}

// The report as the browser leaves it once its scripts ran. The browser
// runs on a local file the test just wrote; as root it needs --no-sandbox,
// and it gets no network.
std::string render(const std::string& dir, const std::string& report) {
  const std::string cmd = "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions "
                          "--user-data-dir=" + dir + "/profile --proxy-server=127.0.0.1:9 "
                          "--virtual-time-budget=60000 --dump-dom file://" + report + " 2>/dev/null";
  return capture(cmd);
}

// What the page logged as errors ("" when none; "(no error box)" when the
// page is not a report).
std::string pageErrors(const std::string& dom) {
  const std::regex errors("<div id=\"tvx-errors\">([^<]*)</div>");
  std::smatch m;
  if (!std::regex_search(dom, m, errors)) return "(no error box)";
  return m[1].str() + (dom.find("data-chart-errors=\"yes\"") != std::string::npos ? "(errors flagged)" : "");
}

TEST(HtmlReport, KleinChartsRenderInAHeadlessBrowser) {
  ASSERT_EQ(std::system("command -v chromium >/dev/null 2>&1"), 0)
      << "chromium is not installed: scripts/test.sh installs it";
  const e2e::TempReport tmp;
  const std::string& dir = tmp.dir;
  const std::string& report = tmp.path;
  const e2e::Result r =
      e2e::run("", std::string(TVX_SOURCE_DIR) + "/examples/klein/fit3sls.tvx", "--html " + report);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string html = e2e::readFile(report);
  ASSERT_FALSE(html.empty());
  // Tables of the listing are in the report with the listing's texts.
  EXPECT_NE(html.find("Parameter Estimates"), std::string::npos);
  EXPECT_NE(html.find("Convergence status"), std::string::npos);
  // Self-contained: no script or style is fetched from elsewhere.
  EXPECT_EQ(html.find("<script src"), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);

  const std::string dom = render(dir, report);
  ASSERT_NE(dom.find("data-charts-done"), std::string::npos) << dom.substr(0, 2000);
  EXPECT_EQ(pageErrors(dom), "");

  // Three methods, three equations, two panel pages each.
  const std::map<std::string, std::string> got = charts(dom);
  ASSERT_EQ(got.size(), 18u);
  const std::set<std::string> firstPage = {"Observation", "Residual", "Studentized Residual", "Predicted",
                                           "Actual", "Cook's D", "Quantile", "Percent"};
  const std::set<std::string> secondPage = {"Lag", "ACF", "PACF", "IACF"};
  int pageOne = 0, pageTwo = 0;
  for (const auto& [id, markup] : got) {
    EXPECT_NE(markup.find("data-rendered=\"yes\""), std::string::npos) << id;
    EXPECT_NE(markup.find("<svg"), std::string::npos) << id;
    EXPECT_NE(markup.find("mark-symbol"), std::string::npos) << id;  // the points
    EXPECT_NE(markup.find("mark-rule"), std::string::npos) << id;    // reference lines and needles
    const std::set<std::string> t = axisTitles(markup);
    if (t == firstPage) {
      ++pageOne;
      EXPECT_NE(markup.find("mark-rect"), std::string::npos) << id;  // the histogram's bars
    } else if (t == secondPage) {
      ++pageTwo;
    } else {
      ADD_FAILURE() << id << " has unexpected axis titles";
      for (const std::string& s : t) ADD_FAILURE() << "  " << s;
    }
  }
  EXPECT_EQ(pageOne, 9);
  EXPECT_EQ(pageTwo, 9);
}

}  // namespace

namespace {

// The words of a line.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> w;
  std::istringstream in(line);
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

// A dependency graph table of the listing below its title: (row, column)
// -> the cell's mark, and the row and column names in their order.
struct Grid {
  std::map<std::pair<std::string, std::string>, std::string> cells;
  std::vector<std::string> rows, cols;
};

Grid listedGrid(const std::string& out, size_t from) {
  Grid g;
  std::istringstream in(out.substr(from));
  std::string line;
  std::getline(in, line);  // the title
  while (std::getline(in, line) && line.find("Variable") == std::string::npos) {
  }
  const std::vector<std::string> head = words(line);
  const auto exo = std::find(head.begin(), head.end(), "Exogenous");
  if (exo == head.end()) return g;
  g.cols.assign(exo + 1, head.end());
  while (std::getline(in, line) && !line.empty() && line[0] == ' ') {
    const std::vector<std::string> w = words(line);
    if (w.size() <= g.cols.size()) continue;  // the header row of stars
    std::string name;
    for (size_t i = 0; i + g.cols.size() < w.size() && name.empty(); ++i)
      if (!std::isdigit((unsigned char)w[i][0])) name = w[i];
    g.rows.push_back(name);
    for (size_t c = 0; c < g.cols.size(); ++c) g.cells[{name, g.cols[c]}] = w[w.size() - g.cols.size() + c];
  }
  return g;
}

// An axis name without the star of a variable without an equation.
std::string unstarred(const std::string& s) { return s.size() > 2 && s.ends_with(" *") ? s.substr(0, s.size() - 2) : s; }

}  // namespace

TEST(HtmlReport, DependencyGraphsAreDrawnAsGridsOfTheListedMatrices) {
  ASSERT_EQ(std::system("command -v chromium >/dev/null 2>&1"), 0)
      << "chromium is not installed: scripts/test.sh installs it";
  const e2e::TempReport tmp;
  const std::string& dir = tmp.dir;
  const std::string& report = tmp.path;
  // Y1 and Y2 form a block, Y3 uses Y1 only lagged, Y5 has no equation.
  const e2e::Result r = e2e::run(
      "model data=data.klein graph;\n  endogenous y1 y2 y3 y4 y5;\n  exogenous gnp;\n  parms a b c d e f;\n"
      "  y1 = a * y2;\n  y2 = b * y1;\n  y3 = c * gnp + d * lag(y1);\n  y4 = e * y3 + f * y5;\nrun;\n",
      "", "--html " + report);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string html = e2e::readFile(report);
  // The graph tables are charts in the report, not tables.
  EXPECT_EQ(html.find("data-path=\"kym.model.Graph\""), std::string::npos);
  EXPECT_NE(html.find("A * marks an endogenous variable without an equation."), std::string::npos);
  // The chart specs are long: found by plain search, as a recursive regex
  // matcher could exhaust the stack on them.
  const std::string specsOpen = "id=\"tvx-specs\">";
  const size_t specsAt = html.find(specsOpen);
  ASSERT_NE(specsAt, std::string::npos);
  const size_t specsFrom = specsAt + specsOpen.size();
  const size_t specsEnd = html.find('<', specsFrom);
  ASSERT_NE(specsEnd, std::string::npos);
  ASSERT_EQ(html.compare(specsEnd, 9, "</script>"), 0);
  const e2e::Json specs = e2e::Json::parse(html.substr(specsFrom, specsEnd - specsFrom));
  std::vector<std::pair<std::string, std::string>> figures;  // id, graph name
  const std::regex fig("id=\"(chart-[0-9]+)\" data-graph=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(html.begin(), html.end(), fig); it != std::sregex_iterator(); ++it)
    figures.push_back({(*it)[1].str(), (*it)[2].str()});
  const std::vector<std::string> names = {"AdjacencyMatrix", "TransitiveClosure", "SortAdjacencyMatrix",
                                          "AdjacencyMatrix"};
  ASSERT_EQ(figures.size(), names.size()) << html.substr(0, 3000);
  // Each chart holds exactly the cells of the matrix the listing shows under
  // the same title, in the same row and column order.
  int lagged = 0;
  for (size_t i = 0; i < figures.size(); ++i) {
    SCOPED_TRACE(figures[i].second);
    EXPECT_EQ(figures[i].second, names[i]);
    const e2e::Json& spec = specs.at(figures[i].first);
    const std::string title = spec.at("title").get<std::string>();
    const size_t at = r.out.find(title);
    ASSERT_NE(at, std::string::npos) << title;
    const Grid listed = listedGrid(r.out, at);
    ASSERT_FALSE(listed.cols.empty()) << title;
    Grid drawn;
    const e2e::Json& enc = spec.at("layer").at(0).at("encoding");
    for (const auto& n : enc.at("y").at("sort")) drawn.rows.push_back(unstarred(n.get<std::string>()));
    for (const auto& n : enc.at("x").at("sort")) drawn.cols.push_back(unstarred(n.get<std::string>()));
    const std::map<std::string, std::string> meaning = {{"Depends", "X"}, {"Lagged only", "L"}, {"None", "."}};
    for (const auto& v : spec.at("data").at("values")) {
      const std::string dep = v.at("dep").get<std::string>();
      EXPECT_EQ(meaning.at(dep), v.at("mark").get<std::string>());
      drawn.cells[{unstarred(v.at("row").get<std::string>()), unstarred(v.at("col").get<std::string>())}] =
          v.at("mark").get<std::string>();
      lagged += dep == "Lagged only";
    }
    EXPECT_EQ(drawn.rows, listed.rows) << title;
    EXPECT_EQ(drawn.cols, listed.cols) << title;
    EXPECT_EQ(drawn.cells, listed.cells) << title;
    // The variable without an equation is starred on both axes wherever it is drawn.
    const bool hasY5 = std::find(listed.cols.begin(), listed.cols.end(), "Y5") != listed.cols.end();
    EXPECT_EQ(enc.at("x").at("sort").back() == "Y5 *", hasY5) << title;
  }
  EXPECT_EQ(lagged, 1);  // Y3's lagged use of Y1, in the redraw only

  const std::string dom = render(dir, report);
  ASSERT_NE(dom.find("data-charts-done=\"4\""), std::string::npos) << dom.substr(0, 2000);
  EXPECT_EQ(pageErrors(dom), "");
  const std::map<std::string, std::string> got = charts(dom);
  ASSERT_EQ(got.size(), 4u);
  for (const auto& [id, markup] : got) {
    EXPECT_NE(markup.find("data-rendered=\"yes\""), std::string::npos) << id;
    EXPECT_NE(markup.find("mark-rect"), std::string::npos) << id;  // the cells
    EXPECT_NE(markup.find("mark-text"), std::string::npos) << id;  // their marks
    EXPECT_EQ(axisTitles(markup), (std::set<std::string>{"Depends on", "Variable"})) << id;
  }
}
