// TEST statements through the command: the Wald rows of the TestResults
// table (read at full precision from the --json objects) against values
// computed independently, the rows each kind option asks for, and the
// linearly dependent and satisfied restrictions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <unistd.h>

#include "test/e2e/run_support.h"

namespace {

namespace fs = std::filesystem;

struct Fitted {
  e2e::Result r;
  nlohmann::json rows;  // rows of the last TestResults table (raw cells)
  int tables = 0;
};

// Fits y = a + b*x on the CSV text with the given TEST statements.
Fitted fitWith(const std::string& csv, const std::string& tests, const std::string& fitOpts = "") {
  const fs::path dir = fs::temp_directory_path() / ("tvx_htst_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "pts.csv") << csv;
  const std::string prog = (dir / "p.tvx").string(), json = (dir / "o.json").string();
  std::ofstream(prog) << "model data=d.pts;\n   parms a b;\n   y = a + b*x;\n   fit y" << fitOpts << ";\n   "
                      << tests << "\nrun;\nquit;\n";
  fs::remove(json);
  Fitted out;
  out.r = e2e::run("", prog, "--json " + json + " --lib d=" + dir.string());
  std::ifstream in(json);
  if (in.good()) {
    std::stringstream s;
    s << in.rdbuf();
    const auto j = nlohmann::json::parse(s.str(), nullptr, false);
    if (j.is_object() && j.contains("objects"))
      for (const auto& o : j["objects"])
        if (o.value("name", "") == "TestResults") {
          out.rows = o["rows"];
          ++out.tables;
        }
  }
  fs::remove_all(dir);
  return out;
}

const char* kTen = "x,y\n1,2.1\n2,3.9\n3,6.2\n4,7.8\n5,10.1\n6,12.2\n7,13.8\n8,16.1\n9,18.3\n10,19.7\n";
const char* kFive = "x,y\n1,1\n2,3\n3,2\n4,5\n5,4\n";

double num(const nlohmann::json& cell) { return cell["raw"].is_number() ? cell["raw"].get<double>() : NAN; }

TEST(TestStatements, WaldMatchesIndependentValues) {
  // Reference values: chi-square of (b - b0)^2 / var(b) from the OLS fit,
  // computed with an independent statistics package.
  struct Case {
    const char* data;
    const char* test;
    const char* label;
    double stat, prob;
  } cases[] = {
      {kTen, "test b = 2;", "B = 2", 0.0939334637965, 0.759234891539},
      {kFive, "test b = 0.5;", "B = 0.5", 0.75, 0.386476230771233},
  };
  for (const Case& c : cases) {
    const Fitted r = fitWith(c.data, c.test);
    EXPECT_EQ(r.r.status, 0) << r.r.out;
    ASSERT_EQ(r.rows.size(), 1u) << c.test << r.r.out;
    const auto& row = r.rows[0];
    EXPECT_EQ(row[0]["raw"], "Test0");
    EXPECT_EQ(row[1]["raw"], "Wald");
    EXPECT_NEAR(num(row[2]), c.stat, 1e-10 * c.stat) << c.test;
    EXPECT_NEAR(num(row[3]), c.prob, 1e-10) << c.test;
    EXPECT_EQ(row[4]["raw"], c.label);
  }
}

TEST(TestStatements, DependentAndSatisfiedRestrictions) {
  // The same restriction twice: rank 1 below k = 2, the row is missing.
  Fitted dup = fitWith(kFive, "test b = 0.5, b = 0.5;");
  ASSERT_EQ(dup.rows.size(), 1u) << dup.r.out;
  EXPECT_TRUE(dup.rows[0][2]["raw"].is_null());
  EXPECT_TRUE(dup.rows[0][3]["raw"].is_null());
  EXPECT_NE(dup.r.out.find("WARNING: The restrictions of test Test0 are linearly dependent"), std::string::npos)
      << dup.r.out;
  // The fitted slope of the five points is 0.8: the restriction holds at
  // the estimates up to the solver's last bits.
  Fitted sat = fitWith(kFive, "test b = 0.8;");
  ASSERT_EQ(sat.rows.size(), 1u) << sat.r.out;
  EXPECT_LT(num(sat.rows[0][2]), 1e-20);
  EXPECT_NEAR(num(sat.rows[0][3]), 1.0, 1e-12);
}

TEST(TestStatements, RowsFollowTheKindOptionsAndNames) {
  // Two statements, the first asking for all three statistics, the
  // second for the likelihood ratio only.
  Fitted r = fitWith(kFive, "test a = 0, b / wald lr lm all;\n   test b = 0.5 / lr;");
  ASSERT_EQ(r.rows.size(), 4u) << r.r.out;
  const char* types[] = {"Wald", "L.R.", "L.M.", "L.R."};
  const char* names[] = {"Test0", "", "", "Test1"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r.rows[i][1]["raw"], types[i]) << i;
    EXPECT_EQ(r.rows[i][0]["raw"], names[i]) << i;
  }
  EXPECT_EQ(r.rows[1][4]["raw"], "A = 0, B");
  // Joint a = 0, b = 0 on the five points (estimates 0.6 and 0.8, SSE
  // 3.6, s^2 = 1.2, X'X = [[5,15],[15,55]]): W = beta' X'X beta / s^2.
  EXPECT_NEAR(num(r.rows[0][2]), (5 * 0.36 + 2 * 15 * 0.48 + 55 * 0.64) / 1.2, 1e-9);
  EXPECT_NEAR(num(r.rows[0][3]), std::exp(-num(r.rows[0][2]) / 2), 1e-15);
}

}  // namespace

namespace {

// The parameter table lines of the listing, as printed.
std::string estimateLines(const std::string& out) {
  std::string all;
  for (size_t at = out.find("Parameter Estimates\n"); at != std::string::npos;
       at = out.find("Parameter Estimates\n", at + 1)) {
    const size_t end = out.find("\n\n", at);
    all += out.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  return all;
}

TEST(TestStatements, EachMethodIsTestedAndItsEstimatesStayAsFitted) {
  // Klein's consumption equation by OLS and 2SLS: one table per method,
  // each from its own estimates, and the printed estimates the same with
  // and without the TEST statement.
  const std::string base =
      "model data=data.klein;\n   exogenous govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
      "   parms a0-a3;\n   consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
      "   fit consump / ols 2sls;\n";
  const e2e::Result plain = e2e::run(base + "run;\nquit;\n");
  const e2e::Result tested = e2e::run(base + "   test a1 = 0;\nrun;\nquit;\n");
  EXPECT_EQ(tested.status, 0) << tested.out;
  ASSERT_FALSE(estimateLines(plain.out).empty()) << plain.out;
  EXPECT_EQ(estimateLines(plain.out), estimateLines(tested.out));
  size_t tables = 0;
  for (size_t at = tested.out.find("Test Results"); at != std::string::npos; at = tested.out.find("Test Results", at + 1))
    ++tables;
  EXPECT_EQ(tables, 2u) << tested.out;
  // a1's Wald statistic is its squared t value: OLS 0.19293/0.09121,
  // 2SLS 0.01730/0.13120 (the published estimates), so the two rows
  // differ and the second is the smaller.
  const size_t first = tested.out.find("Test0  Wald"), second = tested.out.find("Test0  Wald", first + 1);
  ASSERT_NE(second, std::string::npos) << tested.out;
  const double w1 = std::strtod(tested.out.c_str() + first + 11, nullptr);
  const double w2 = std::strtod(tested.out.c_str() + second + 11, nullptr);
  EXPECT_NEAR(w1, std::pow(0.1929343813 / 0.09121016825, 2), 0.01);
  EXPECT_NEAR(w2, std::pow(0.0173022118 / 0.1312045842, 2), 0.01);
}

}  // namespace
