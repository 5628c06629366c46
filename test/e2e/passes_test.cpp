// The FIT's observation passes through the command: BY groups of DATA=
// positioned by the RANGE window with the start-up row the lag needs, the
// notes of the positioning, and an ABORT in the model program.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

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

// Least squares of inv on a constant, value and the previous year's
// capital over the years first..last of one firm, by the normal equations.
std::vector<double> firmOls(int firm, int first, int last) {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/examples/data/grunfeld.csv");
  std::string line;
  std::getline(in, line);
  std::map<int, std::vector<double>> rows;  // year -> inv, value, capital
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
  double A[3][4] = {};
  for (int y = first; y <= last; ++y) {
    const double x[3] = {1, rows.at(y)[1], rows.at(y - 1)[2]};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) A[i][j] += x[i] * x[j];
      A[i][3] += x[i] * rows.at(y)[0];
    }
  }
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) {
      if (i == k) continue;
      const double f = A[i][k] / A[k][k];
      for (int j = k; j < 4; ++j) A[i][j] -= f * A[k][j];
    }
  return {A[0][3] / A[0][0], A[1][3] / A[1][1], A[2][3] / A[2][2]};
}

}  // namespace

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
  // The ABORT stops the FIT: no BY group is estimated after it.
  EXPECT_TRUE(estimateBlocks(r.out).empty()) << r.out;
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
