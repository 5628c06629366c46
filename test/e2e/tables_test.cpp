// The result tables of a FIT through the command: the residual summary,
// the parameter estimates and the estimation summary, in the listing and
// as output objects, and the listing of Klein's model kept as a reference.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;

class Tables : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tvx_tables_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::ofstream(dir_ / "yx.csv") << "x,y\n1,1\n2,3\n3,2\n4,5\n5,4\n";
  }
  void TearDown() override { fs::remove_all(dir_); }
  e2e::Result fit(const std::string& stmts, const std::string& options, const std::string& after = "") {
    return e2e::runJson("model data=d.yx;\n parms a b;\n y = a + b*x;\n" + stmts + " fit y" + options + ";\n" + after +
                            "run;\n",
                        "", "--lib d=" + dir_.string());
  }
  fs::path dir_;
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> v;
  for (std::string w; in >> w;) v.push_back(w);
  return v;
}

// The first listing line after `title` whose first word is `first`, split
// into words.
std::vector<std::string> row(const std::string& out, const std::string& title, const std::string& first) {
  const size_t at = out.find(title);
  if (at == std::string::npos) return {};
  std::istringstream in(out.substr(at));
  for (std::string l; std::getline(in, l);) {
    const auto w = words(l);
    if (!w.empty() && w[0] == first) return w;
  }
  return {};
}

TEST_F(Tables, FiveObservationRegression) {
  const e2e::Result r = fit("", " / dw");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS");
  ASSERT_TRUE(rs.found) << r.json;
  EXPECT_EQ(rs.title, "Nonlinear OLS Summary of Residual Errors");
  ASSERT_EQ(rs.rows.size(), 1u);
  const e2e::TableRow& s = rs.rows[0];
  EXPECT_EQ(s.text.at("Equation"), "Y");
  const struct {
    const char* col;
    double want;
  } resid[] = {{"ModelDF", 2},   {"ErrorDF", 3},    {"SS", 3.6},          {"MS", 1.2},
               {"RMSE", 1.0954451150103321}, {"RSquare", 0.64}, {"AdjRSq", 0.52},
               {"Durbin", 3.5444444444444443}};
  for (const auto& c : resid) EXPECT_NEAR(s.num.at(c.col), c.want, 1e-12 * std::max(1.0, c.want)) << c.col;

  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
  ASSERT_EQ(pe.rows.size(), 2u);
  EXPECT_TRUE(pe.footnotes.empty());
  const struct {
    const char* name;
    double est, se, t, p;
  } parms[] = {{"A", 0.6, 1.148912529307605, 0.522232967867093, 0.637618091400602},
               {"B", 0.8, 0.346410161513775, 2.309401076758504, 0.104088038661828}};
  for (size_t i = 0; i < 2; ++i) {
    const e2e::TableRow& p = pe.rows[i];
    EXPECT_EQ(p.text.at("Parameter"), parms[i].name);
    EXPECT_NEAR(p.num.at("Estimate"), parms[i].est, 1e-12);
    EXPECT_NEAR(p.num.at("StdErr"), parms[i].se, 1e-12);
    EXPECT_NEAR(p.num.at("tValue"), parms[i].t, 1e-11);
    EXPECT_NEAR(p.num.at("Probt"), parms[i].p, 1e-11);
    EXPECT_EQ(p.num.at("DF"), 3);
  }

  const auto f = e2e::facts(r.json, "EstSummaryStats");
  EXPECT_EQ(f.at("Observations Used"), 5);
  EXPECT_EQ(f.at("Observations with Missing Values"), 0);
  EXPECT_NEAR(f.at("Objective").get<double>(), 0.72, 1e-12);
  EXPECT_NEAR(f.at("Objective*N").get<double>(), 3.6, 1e-12);
  EXPECT_EQ(f.count("Sum of Weights"), 0u);

  // The listing: the same numbers in their formats, right-aligned.
  EXPECT_EQ(row(r.out, "OLS Summary of Residual Errors", "Y"), (std::vector<std::string>{"Y", "2.00", "3.00", "3.6", "1.2", "1.095445115", "0.6400",
                                                       "0.5200", "3.54"}))
      << r.out;
  EXPECT_EQ(row(r.out, "OLS Parameter Estimates", "A"), (std::vector<std::string>{"A", "0.6", "1.1489125293", "0.52", "0.6376", "3.00"}));
  EXPECT_EQ(row(r.out, "OLS Parameter Estimates", "B"), (std::vector<std::string>{"B", "0.8", "0.3464101615", "2.31", "0.1041", "3.00"}));
  EXPECT_NE(r.out.find("Observations Used                   5"), std::string::npos) << r.out;
}

TEST_F(Tables, ColumnsAndFactsFollowTheRequest) {
  // Without DW there is no Durbin-Watson column; a weight other than 1 adds
  // the weight sum.
  const e2e::Result r = fit("", "", " weight x;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Table rs = e2e::table(r.json, "ResidSummary", "OLS");
  ASSERT_EQ(rs.rows.size(), 1u);
  EXPECT_EQ(rs.rows[0].num.count("Durbin"), 0u);
  const auto f = e2e::facts(r.json, "EstSummaryStats");
  ASSERT_EQ(f.count("Sum of Weights"), 1u) << r.json;
  EXPECT_EQ(f.at("Sum of Weights"), 15);
}

TEST_F(Tables, AParameterHeldByABoundIsNotEstimated) {
  const e2e::Result r = fit(" bounds b <= 0.5;\n", "");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Table pe = e2e::table(r.json, "ParameterEstimates", "OLS");
  ASSERT_EQ(pe.rows.size(), 2u) << r.out;
  EXPECT_NEAR(pe.rows[1].num.at("Estimate"), 0.5, 1e-9);
  EXPECT_TRUE(std::isnan(pe.rows[1].num.at("tValue")));
  EXPECT_TRUE(std::isnan(pe.rows[1].num.at("Probt")));
  EXPECT_FALSE(std::isnan(pe.rows[0].num.at("tValue")));
  ASSERT_EQ(pe.footnotes.size(), 1u);
  EXPECT_NE(pe.footnotes[0].find("not estimated"), std::string::npos);
}

// The blocks of the result tables in a listing: each title with its header
// and rows.
std::vector<std::string> tableBlocks(const std::string& listing) {
  std::vector<std::string> out;
  std::istringstream in(listing);
  int blanks = -1;
  for (std::string l; std::getline(in, l);) {
    const auto w = words(l);
    const std::string t = l.substr(std::min(l.find_first_not_of(' '), l.size()));
    const bool title = t.rfind("Nonlinear ", 0) == 0 &&
                       (t.find("Summary of Residual Errors") != std::string::npos ||
                        t.find("Parameter Estimates") != std::string::npos ||
                        t.find("Summary Statistics") != std::string::npos);
    if (title) blanks = 0;
    if (blanks < 0) continue;
    out.push_back(l);
    if (w.empty() && ++blanks == 2) blanks = -1;
  }
  return out;
}

TEST(TablesListing, KleinThreeMethodsMatchTheKeptListing) {
  const std::string lst = (fs::temp_directory_path() / ("tvx_klein_" + std::to_string(::getpid()) + ".lst")).string();
  const e2e::Result r =
      e2e::run("", std::string(TVX_SOURCE_DIR) + "/examples/klein/fit3sls.tvx", "--listing " + lst);
  ASSERT_EQ(r.status, 0) << r.out;
  std::ifstream in(lst);
  std::stringstream s;
  s << in.rdbuf();
  fs::remove(lst);
  const std::vector<std::string> got = tableBlocks(s.str());
  std::ifstream want(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/klein_tables_listing.txt");
  std::vector<std::string> expected;
  for (std::string l; std::getline(want, l);) expected.push_back(l);
  ASSERT_FALSE(expected.empty());
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "line " << i + 1;
  for (const std::string& l : got) EXPECT_LE(l.size(), 132u) << l;
}

}  // namespace
