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
