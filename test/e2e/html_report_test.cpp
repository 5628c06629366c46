// The HTML report of the Klein example opened in a headless browser: every
// chart renders as SVG with its marks and axis titles, the result tables are
// there, and the page logged no error. A machine without the browser fails
// this test (the README's test command installs it).
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "test/e2e/run_support.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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

TEST(HtmlReport, KleinChartsRenderInAHeadlessBrowser) {
  ASSERT_EQ(std::system("command -v chromium >/dev/null 2>&1"), 0)
      << "chromium is not installed: scripts/test.sh installs it";
  char tmpl[] = "/tmp/tvx_report_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string report = dir + "/report.html";
  const e2e::Result r =
      e2e::run("", std::string(TVX_SOURCE_DIR) + "/examples/klein/fit3sls.tvx", "--html " + report);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string html = slurp(report);
  ASSERT_FALSE(html.empty());
  // Tables of the listing are in the report with the listing's texts.
  EXPECT_NE(html.find("Parameter Estimates"), std::string::npos);
  EXPECT_NE(html.find("Convergence status"), std::string::npos);
  // Self-contained: no script or style is fetched from elsewhere.
  EXPECT_EQ(html.find("<script src"), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);

  // The browser runs on a local file the test just wrote; as root it needs
  // --no-sandbox, and it gets no network.
  const std::string cmd = "chromium --headless --no-sandbox --disable-gpu --no-first-run --disable-extensions "
                          "--user-data-dir=" + dir + "/profile --proxy-server=127.0.0.1:9 "
                          "--virtual-time-budget=60000 --dump-dom file://" + report + " 2>/dev/null";
  const std::string dom = capture(cmd);
  ASSERT_NE(dom.find("data-charts-done"), std::string::npos) << dom.substr(0, 2000);
  // No error logged by the page.
  const std::regex errors("<div id=\"tvx-errors\">([^<]*)</div>");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, errors));
  EXPECT_EQ(m[1].str(), "");
  EXPECT_EQ(dom.find("data-chart-errors=\"yes\""), std::string::npos);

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
  fs::remove_all(dir);
}

}  // namespace
