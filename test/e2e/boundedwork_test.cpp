// Requests whose work or memory once grew with the square of their size, or
// without any bound, through the command. Each runs under a generous time
// limit (the command is killed beyond it): sizes are chosen so that the
// former behaviour took well over that limit, or ran for hours, while the
// present one takes a fraction of a second to a few seconds. Refusals are
// checked by their message and status.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

constexpr int kLimit = 60;   // seconds; the killed command reports status 137

bool has(const e2e::Result& r, const std::string& text) { return r.out.find(text) != std::string::npos; }

// The output with every run of blanks made one.
std::string squeezed(const std::string& out) {
  std::string s;
  for (char c : out)
    if (c != ' ' || (!s.empty() && s.back() != ' ')) s.push_back(c);
  return s;
}

// "name v0 v1 ..." with `count` values that are not integers (so that each
// is also looked at as a possible format).
std::string startValues(const std::string& name, int count) {
  std::string s = name;
  for (int i = 0; i < count; ++i) s += " " + std::to_string(i) + ".5";
  return s;
}

using BoundedWork = e2e::TempDirTest;

// The line of data every fit below reads: y = 1 + 2x exactly.
std::string lineCsv() { return "x,y\n1,3\n2,5\n3,7\n4,9\n5,11\n6,13\n"; }

}  // namespace

TEST_F(BoundedWork, LongStartListsAreReadInLinearTimeAndGridsOverTheLimitStop) {
  std::ofstream(root_ / "lib" / "line.csv") << lineCsv();
  const std::string lib = "--lib d=" + (root_ / "lib").string();
  struct Case {
    const char* what;
    std::string start;
  } cases[] = {
      // 100,000 numbers once took minutes to read; one list alone is past the limit.
      {"one list of 100,000 values", startValues("a", 100000)},
      // 30,000 x 71,583 points pass 2^31: a 32-bit product turned negative
      // and the grid of 2.1e9 points ran.
      {"a product that wraps in 32 bits", startValues("a", 30000) + ", " + startValues("b", 71583)},
      // 65,536 x 65,536 is 2^32, which a 32-bit product makes 0.
      {"a product of exactly 2^32", startValues("b", 20000) + ", " + startValues("a", 65536)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = e2e::run("model data=d.line;\n parms a b;\n y = a + b*x;\n fit y start=(" + c.start +
                                       ");\nrun;\nquit;\n",
                                   "", lib, kLimit);
    ASSERT_NE(r.status, 137) << "killed after " << kLimit << " s";
    EXPECT_EQ(r.status, 2) << r.out.substr(0, 2000);
    EXPECT_TRUE(has(r, "The START= grid has more than 32767 start points")) << r.out.substr(0, 2000);
    EXPECT_FALSE(has(r, "START= grid point")) << r.out.substr(0, 2000);
  }
  // A grid at the limit still runs, and a list with exponents is read as
  // numbers: 0.5e1 is 5.
  const e2e::Result ok = e2e::run("model data=d.line;\n parms a b;\n y = a + b*x;\n fit y start=(a 0.5e1 1.0 " +
                                      startValues("", 16381).substr(1) + ", b 2.0 3.0);\nrun;\nquit;\n",
                                  "", lib, kLimit);
  ASSERT_NE(ok.status, 137) << "killed after " << kLimit << " s";
  EXPECT_TRUE(has(ok, "The START= grid point 3 gives the smallest objective 0: A=1 B=2.")) << ok.out.substr(0, 3000);
}

TEST_F(BoundedWork, AMemberOfManyColumnsOpensInLinearTime) {
  // 100,000 columns: comparing every name with every earlier one, and
  // laying the member out again for each column described, took minutes.
  const int n = 100000;
  std::string head, row1, row2;
  for (int i = 0; i < n; ++i) {
    head += (i ? "," : "") + std::string("c") + std::to_string(i);
    row1 += (i ? "," : "") + std::to_string(i % 7);
    row2 += (i ? "," : "") + std::to_string(2 * (i % 7) + 1);
  }
  std::ofstream(root_ / "lib" / "wide.csv") << head << ",x,y\n" << row1 << ",1,3\n" << row2 << ",2,5.5\n"
                                            << row1 << ",3,7\n";
  const std::string lib = "--lib d=" + (root_ / "lib").string();
  const e2e::Result r = e2e::run("model data=d.wide;\n parms a b;\n y = a + b*x + 0*c99999;\n fit y;\nrun;\nquit;\n",
                                 "", lib, kLimit);
  ASSERT_NE(r.status, 137) << "killed after " << kLimit << " s";
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_TRUE(has(r, "ParameterEstimates") || has(r, "Estimate")) << r.out.substr(0, 2000);
  // A name repeated far from its first use, in another case, is still refused.
  std::ofstream(root_ / "lib" / "twice.csv") << head << ",x,C7\n" << row1 << ",1,3\n";
  const e2e::Result twice =
      e2e::run("model data=d.twice;\n parms a b;\n y = a + b*x;\n fit y;\nrun;\nquit;\n", "", lib, kLimit);
  ASSERT_NE(twice.status, 137);
  EXPECT_EQ(twice.status, 2) << twice.out.substr(0, 2000);
  EXPECT_TRUE(has(twice, "the variable name C7 appears twice")) << twice.out.substr(0, 2000);
}

TEST_F(BoundedWork, RepeatedRestrictionsCostLinearTimeAndMemory) {
  // 20,000 copies of one restriction: a row of the augmented matrix for
  // each, copied at every evaluation, took minutes and gigabytes (10,000
  // copies: half a minute and 2 GB).
  std::ofstream(root_ / "lib" / "line.csv") << lineCsv();
  std::string prog = "model data=d.line;\n parms a b;\n y = a + b*x;\n";
  for (int i = 0; i < 20000; ++i) prog += " restrict b = 2;\n";
  prog += " fit y;\nrun;\nquit;\n";
  const e2e::Result r = e2e::runJson(prog, "", "--lib d=" + (root_ / "lib").string(), kLimit);
  ASSERT_NE(r.status, 137) << "killed after " << kLimit << " s";
  // The line is fitted exactly: its zero residual variance leaves the
  // standard errors unestimated, which is a warning.
  EXPECT_EQ(r.status, 1) << r.out.substr(0, 2000);
  EXPECT_TRUE(has(r, "the residual variance of RESID.Y is zero")) << r.out.substr(0, 2000);
  const auto est = e2e::estimates(r.json, "OLS");
  ASSERT_EQ(est.count("B"), 1u) << r.out.substr(0, 2000);
  EXPECT_NEAR(est.at("A").est, 1.0, 1e-10);
  EXPECT_EQ(est.at("B").est, 2.0);
  EXPECT_EQ(est.count("RESTRICT19999"), 1u);
}

TEST_F(BoundedWork, DrawsThatCannotBeKeptAreRefusedWithTheirSize) {
  std::ofstream(root_ / "lib" / "sim.csv") << "x,z,y\n1,2,3.1\n2,1,4.9\n3,5,7.2\n4,3,8.8\n5,4,11.1\n6,7,13.2\n";
  const std::string lib = "--lib d=" + (root_ / "lib").string();
  const std::string head = "model data=d.sim;\n parms a b s;\n y = a + b*x + s*rannor(1);\n instruments x z;\n";
  // 100,000,000 saved program states once filled memory by the gigabyte.
  struct Case {
    const char* options;
    const char* text;
  } cases[] = {
      {"ndraw=100000000", "NDRAW=100000000 keeps a saved program state for each draw: at least 9600000000 bytes"},
      {"ndraw=2 nvdraw=50000000", "NVDRAW=50000000 keeps a saved program state for each draw: at least 4800000000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const e2e::Result r = e2e::run(head + " fit y / " + c.options + ";\nrun;\nquit;\n", "", lib, kLimit);
    ASSERT_NE(r.status, 137) << "killed after " << kLimit << " s";
    EXPECT_EQ(r.status, 2) << r.out.substr(0, 2000);
    EXPECT_TRUE(has(r, c.text)) << r.out.substr(0, 2000);
  }
  // A modest request runs.
  const e2e::Result ok = e2e::run(head + " fit y / ndraw=5;\nrun;\nquit;\n", "", lib, kLimit);
  EXPECT_EQ(ok.status, 0) << ok.out.substr(0, 2000);
}

TEST(BoundedWorkBlocks, BlockAnalysisOfTwentyThousandEquations) {
  // 10,000 simultaneous pairs, the first also using the second: the dense
  // matrix of the uses, its closure and the sort of its rows took minutes
  // and gigabytes.
  const int n = 20000;
  std::ostringstream p;
  p << "model data=data.klein block;\n parms a;\n endogenous";
  for (int i = 0; i < n; ++i) p << " y" << i;
  p << ";\n";
  for (int i = 0; i < n; i += 2) {
    p << " y" << i << " = a*y" << i + 1 << (i == 0 ? " + y2" : "") << ";\n";
    p << " y" << i + 1 << " = a*y" << i << " + gnp;\n";
  }
  p << "run;\nquit;\n";
  const e2e::Result r = e2e::run(p.str(), "", "", kLimit);
  ASSERT_NE(r.status, 137) << "killed after " << kLimit << " s";
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_TRUE(has(r, "The system has 0 endogenous variables outside blocks and 10000 simultaneous blocks."))
      << r.out.substr(0, 2000);
  // The first pair reaches the second and sorts last; the second is first.
  const std::string out = squeezed(r.out);
  EXPECT_NE(out.find("\n Block 10000 Uses: Block 1 (the exogenous variables)\n"), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("\n Block 1 Y2 Y3\n"), std::string::npos) << out.substr(0, 4000);
  EXPECT_NE(out.find("\n Block 10000 Y0 Y1\n"), std::string::npos) << out.substr(0, 4000);
}

TEST(BoundedWorkBlocks, ALongRecursiveChainLeavesOutTheDependencyFactoidWithAWarning) {
  // y0 uses y1, which uses y2, ... : each variable depends on every later
  // one, so the dependency factoid would name 2e8 variables (4.8 GB and a
  // minute once). The analysis itself and its notes stay.
  const int n = 20000;
  std::ostringstream p;
  p << "model data=data.klein block;\n parms a;\n endogenous";
  for (int i = 0; i < n; ++i) p << " y" << i;
  p << ";\n";
  for (int i = 0; i + 1 < n; ++i) p << " y" << i << " = a*y" << i + 1 << ";\n";
  p << " y" << n - 1 << " = a*gnp;\nrun;\nquit;\n";
  const e2e::Result r = e2e::run(p.str(), "", "", kLimit);
  ASSERT_NE(r.status, 137) << "killed after " << kLimit << " s";
  EXPECT_EQ(r.status, 1) << r.out.substr(0, 2000);
  EXPECT_TRUE(has(r, "The system is recursive: no two endogenous variables depend on each other.")) << r.out.substr(0, 2000);
  EXPECT_TRUE(has(r, "WARNING: What each variable or block depends on would name 199990000 variables and blocks, more "
                     "than 10000000: that factoid is left out"))
      << r.out.substr(0, 2000);
  EXPECT_FALSE(has(r, "Uses:")) << r.out.substr(0, 2000);
}

TEST_F(BoundedWork, NormalityOfManyObservationsLeavesOutOnlyTheAllPairsStatistic) {
  // 30,000 observations: the pair pass took seconds at 20,000 and minutes
  // beyond; the note says what is left out and why.
  std::string csv = "t,y\n";
  for (int i = 1; i <= 30000; ++i) {
    std::ostringstream row;
    row.precision(17);
    row << i << ',' << 1 + 0.5 * (i % 97) + std::sin(1.7 * i) + std::cos(0.37 * i * (i % 11)) << '\n';
    csv += row.str();
  }
  std::ofstream(root_ / "lib" / "big.csv") << csv;
  const e2e::Result r = e2e::runJson("model data=d.big;\n parms a b;\n y = a + b*t;\n fit y / ols normal;\nrun;\nquit;\n",
                                     "", "--lib d=" + (root_ / "lib").string());
  EXPECT_EQ(r.status, 0) << r.out.substr(0, 2000);
  EXPECT_TRUE(has(r, "NOTE: The Henze-Zirkler statistic sums over every pair of observations and is not computed for "
                     "more than 20000 observations (here 30000)"))
      << r.out.substr(0, 3000);
  const e2e::Table t = e2e::table(r.json, "NormalityTest");
  ASSERT_TRUE(t.found) << r.out.substr(0, 2000);
  ASSERT_EQ(t.rows.size(), 4u);
  // Skewness and kurtosis are there; the Henze-Zirkler row is missing.
  EXPECT_TRUE(std::isfinite(t.rows[1].num.at("Value")));
  EXPECT_TRUE(std::isfinite(t.rows[2].num.at("Value")));
  EXPECT_FALSE(std::isfinite(t.rows[3].num.at("Value")));
}
