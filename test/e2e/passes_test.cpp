// The FIT's observation passes through the command: BY groups of DATA=
// positioned by the RANGE window with the start-up row the lag needs, the
// notes of the positioning, and an ABORT in the model program.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

// The estimates of every "Parameter Estimates" block, in order.
std::vector<std::map<std::string, double>> estimateBlocks(const std::string& out) {
  std::vector<std::map<std::string, double>> blocks;
  std::istringstream in(out);
  std::string line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (line.find("Parameter Estimates") != std::string::npos) {
      blocks.emplace_back();
      inBlock = true;
      continue;
    }
    if (!inBlock) continue;
    std::istringstream ls(line);
    std::string name, est;
    if (!(ls >> name >> est) || name == "Parameter") continue;
    char* end = nullptr;
    const double v = std::strtod(est.c_str(), &end);
    if (end == est.c_str() || *end) {
      inBlock = false;
      continue;
    }
    blocks.back()[name] = v;
  }
  return blocks;
}

// Year -> inv, value, capital of one firm of grunfeld.csv.
std::map<int, std::vector<double>> firmRows(int firm) {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/examples/data/grunfeld.csv");
  std::string line;
  std::getline(in, line);
  std::map<int, std::vector<double>> rows;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string f, y, a, b, c;
    std::getline(ls, f, ',');
    std::getline(ls, y, ',');
    std::getline(ls, a, ',');
    std::getline(ls, b, ',');
    std::getline(ls, c, ',');
    if (std::stoi(f) == firm) rows[std::stoi(y)] = {std::stod(a), std::stod(b), std::stod(c)};
  }
  return rows;
}

// Least squares of inv on the regressors that `x` gives for each year
// first..last, by the normal equations.
std::vector<double> leastSquares(const std::map<int, std::vector<double>>& rows, int first, int last,
                                 const std::function<std::vector<double>(int)>& x) {
  const size_t k = x(first).size();
  std::vector<std::vector<double>> A(k, std::vector<double>(k + 1, 0.0));
  for (int y = first; y <= last; ++y) {
    const std::vector<double> v = x(y);
    for (size_t i = 0; i < k; ++i) {
      for (size_t j = 0; j < k; ++j) A[i][j] += v[i] * v[j];
      A[i][k] += v[i] * rows.at(y)[0];
    }
  }
  for (size_t c = 0; c < k; ++c)
    for (size_t i = 0; i < k; ++i) {
      if (i == c) continue;
      const double f = A[i][c] / A[c][c];
      for (size_t j = c; j <= k; ++j) A[i][j] -= f * A[c][j];
    }
  std::vector<double> b(k);
  for (size_t i = 0; i < k; ++i) b[i] = A[i][k] / A[i][i];
  return b;
}

// Least squares of inv on a constant, value and the previous year's
// capital over the years first..last of one firm, by the normal equations.
std::vector<double> firmOls(int firm, int first, int last) {
  const auto rows = firmRows(firm);
  return leastSquares(rows, first, last,
                      [&](int y) { return std::vector<double>{1, rows.at(y)[1], rows.at(y - 1)[2]}; });
}

}  // namespace

// Lags of several orders through FIT: inside a RANGE window the start-up
// rows give LAG2, LAG and ZLAG their values; without a window the first
// rows of each group have LAG2 missing (and are left out) while ZLAG2
// gives 0.
TEST(PassesCommand, LagsOfSeveralOrdersTakeTheValuesOfEarlierRows) {
  struct Case {
    const char* equation;
    const char* range;
    int first, last;
    std::function<std::vector<double>(const std::map<int, std::vector<double>>&, int)> x;
  };
  const std::vector<Case> cases = {
      {"inv = a + b * lag2(value) + c * zlag(capital) + d * lag(value);", "   range year = 1938 to 1946;\n", 1938, 1946,
       [](const std::map<int, std::vector<double>>& r, int y) {
         return std::vector<double>{1, r.at(y - 2)[1], r.at(y - 1)[2], r.at(y - 1)[1]};
       }},
      {"inv = a + b * lag2(value) + c * value;", "", 1937, 1954,
       [](const std::map<int, std::vector<double>>& r, int y) {
         return std::vector<double>{1, r.at(y - 2)[1], r.at(y)[1]};
       }},
      {"inv = a + b * value + c * zlag2(capital);", "", 1935, 1954,
       [](const std::map<int, std::vector<double>>& r, int y) {
         return std::vector<double>{1, r.at(y)[1], y < 1937 ? 0.0 : r.at(y - 2)[2]};
       }},
  };
  const char* names[] = {"A", "B", "C", "D"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.equation);
    const e2e::Result r = e2e::run(std::string("model data=data.grunfeld;\n   parms a b c d;\n   ") + c.equation +
                                   "\n   by firm;\n" + c.range + "   fit inv;\nrun;\nquit;\n");
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    const auto blocks = estimateBlocks(r.out);
    ASSERT_EQ(blocks.size(), 10u) << r.out;
    for (int firm : {2, 7}) {
      SCOPED_TRACE(firm);
      const auto rows = firmRows(firm);
      const std::vector<double> want = leastSquares(rows, c.first, c.last, [&](int y) { return c.x(rows, y); });
      const auto& got = blocks[(size_t)firm - 1];
      ASSERT_EQ(got.size(), want.size()) << r.out;
      for (size_t i = 0; i < want.size(); ++i)
        EXPECT_NEAR(got.at(names[i]), want[i], 1e-6 * (1 + std::fabs(want[i]))) << names[i];
    }
  }
}

// Every BY group starts from the start values the FIT saved, not from the
// estimates of the group before; a later FIT starts from the estimates the
// first one published (those of its last group).
TEST(PassesCommand, EachGroupStartsFromTheSavedStartValues) {
  const e2e::Result r = e2e::runJson(
      "model data=data.grunfeld;\n   parms a 0.1 b 1;\n   inv = a * value ** b;\n   by firm;\n"
      "   fit inv / itprint;\n   fit inv / itprint;\nrun;\nquit;\n");
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  const e2e::Table last = e2e::table(r.json, "ParameterEstimates", "", 9);
  ASSERT_EQ(last.rows.size(), 2u) << r.out;
  const double a = last.rows[0].num.at("Estimate"), b = last.rows[1].num.at("Estimate");
  ASSERT_NE(a, 0.1);
  struct Want {
    int table;
    double a, b;
  } wants[] = {{0, 0.1, 1.0}, {1, a, b}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.table);
    const e2e::Table h = e2e::table(r.json, "IterInfo", "", w.table);
    int starts = 0;
    for (const e2e::TableRow& row : h.rows) {
      if (row.num.at("Iteration") != 0) continue;
      ++starts;
      EXPECT_EQ(row.num.at("A"), w.a);
      EXPECT_EQ(row.num.at("B"), w.b);
    }
    EXPECT_EQ(starts, 10) << r.out;
  }
}

TEST(PassesCommand, ByGroupsInsideTheRangeWindowUseTheRowBeforeItForTheLag) {
  const e2e::Result r = e2e::run(
      "model data=data.grunfeld;\n"
      "   parms a b c;\n"
      "   inv = a + b * value + c * lag(capital);\n"
      "   by firm;\n"
      "   range year = 1937 to 1941;\n"
      "   fit inv;\n"
      "run;\nquit;\n");
  const auto blocks = estimateBlocks(r.out);
  ASSERT_EQ(blocks.size(), 10u) << r.out;
  for (int firm : {1, 3, 10}) {
    SCOPED_TRACE(firm);
    const std::vector<double> want = firmOls(firm, 1937, 1941);
    const auto& got = blocks[(size_t)firm - 1];
    ASSERT_EQ(got.size(), 3u) << r.out;
    EXPECT_NEAR(got.at("A"), want[0], 1e-6 * (1 + std::fabs(want[0])));
    EXPECT_NEAR(got.at("B"), want[1], 1e-6 * (1 + std::fabs(want[1])));
    EXPECT_NEAR(got.at("C"), want[2], 1e-6 * (1 + std::fabs(want[2])));
  }
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
}

TEST(PassesCommand, RangeStartBetweenRowsAndAnAbortAreNoted) {
  const e2e::Result r = e2e::run(
      "model data=data.grunfeld;\n"
      "   parms a b;\n"
      "   if firm = 1 and _obs_ = 3 then abort;\n"
      "   inv = a + b * value;\n"
      "   by firm;\n"
      "   range year = 1936.5 to 1940;\n"
      "   fit inv;\n"
      "run;\nquit;\n");
  EXPECT_NE(r.out.find("NOTE: In DATA.GRUNFELD no row has YEAR = 1936.5; the range starts at YEAR = 1937 (row 3)."),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nAn ABORT statement was executed at observation 3.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR: The parameter estimation was stopped by the model program."), std::string::npos);
  // The ABORT stops the FIT: no BY group is estimated after it, and the
  // rows it did not reach are not taken for a shortage of observations.
  EXPECT_TRUE(estimateBlocks(r.out).empty()) << r.out;
  EXPECT_EQ(r.out.find("observations; at least"), std::string::npos) << r.out;
  EXPECT_EQ(e2e::lines(r.out, "ERROR:").size(), 1u) << r.out;
}

// A FIT says where its data stopped short of the RANGE end and how many
// input values it set to missing for their magnitude, once for the method
// (not once a pass), as SOLVE does; the count is that of one pass over the
// rows.
TEST(PassesCommand, FitNotesDataEndingBeforeTheRangeEndAndValuesTooLarge) {
  const std::string dir = std::filesystem::temp_directory_path() / ("tvx_fitnotes_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream csv(dir + "/big.csv");
    csv << "t,x,y\n";
    const double xs[] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int t = 1; t <= 8; ++t)
      csv << t << "," << (t == 5 ? "1e200" : std::to_string(xs[t - 1])) << "," << 1 + 2 * xs[t - 1] + (t % 3) * 0.1
          << "\n";
  }
  struct Case {
    const char* name;
    const char* statements;
    std::vector<std::string> notes;  // each exactly once
  } cases[] = {
      {"range past the data", "   range t = 2 to 12;\n   fit y;\n",
       {"The data set D.BIG ended at T = 8 before the range end T = 12.",
        "Observation 7 was the last one processed, at T = 8.",
        "1 input values were set to missing because their magnitude exceeded 1.34078079299426e+152."}},
      {"two methods", "   fit y / ols itols;\n",
       {"1 input values were set to missing because their magnitude exceeded 1.34078079299426e+152."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r = e2e::run(std::string("model data=d.big;\n   parms a b;\n   y = a + b * x;\n") + c.statements +
                                       "run;\nquit;\n",
                                   "", "--lib d=" + dir);
    EXPECT_EQ(e2e::lines(r.out, "ERROR:").size(), 0u) << r.out;
    // With two methods each says it once.
    const size_t per = std::string(c.name) == "two methods" ? 2u : 1u;
    for (const std::string& n : c.notes) EXPECT_EQ(e2e::lines(r.out, n).size(), per) << n << "\n" << r.out;
  }
  std::filesystem::remove_all(dir);
}

TEST(PassesCommand, WindowWithoutRowsSkipsTheGroupWithItsNote) {
  const e2e::Result r = e2e::run(
      "model data=data.grunfeld;\n"
      "   parms a b;\n"
      "   inv = a + b * value;\n"
      "   by firm;\n"
      "   range year = 1990 to 1995;\n"
      "   fit inv;\n"
      "run;\nquit;\n");
  const auto notes = e2e::lines(r.out, "NOTE: The data set DATA.GRUNFELD ended before YEAR reached 1990");
  EXPECT_EQ(notes.size(), 10u) << r.out;
  EXPECT_TRUE(estimateBlocks(r.out).empty()) << r.out;
}
