// The texts of numbers in an OUT= data set written by the command: each is
// the shortest text that reads back as the same double, laid out as the C++
// library's std::to_chars writes it (fixed or scientific, whichever is
// shorter), for values at the layout's switch points, the extremes, exact
// large integers and random bit patterns carried through a SOLVE, and for
// the values the SOLVE computes.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

class NumberTextsOut : public e2e::TempDirTest {};

std::string library(double v) {
  char buf[64];
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

TEST_F(NumberTextsOut, OutTextsAreTheShortestInTheLibraryLayout) {
  // The input texts (not all shortest), and what OUT= writes for each.
  const struct {
    const char* in;
    const char* out;
  } fixed[] = {
      {"1e-5", "1e-05"},
      {"0.0001", "1e-04"},
      {"0.00012", "0.00012"},
      {"0.001", "0.001"},
      {"100000", "1e+05"},
      {"123456", "123456"},
      {"1e22", "1e+22"},
      {"1180591620717411303424", "1180591620717411303424"},
      {"123456789012345678901", "123456789012345683968"},
      {"9007199254740993", "9007199254740992"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"45.332998620420410", "45.33299862042041"},
      {"1.25E149", "1.25e+149"},
      {"-2.2250738585072014e-308", "-2.2250738585072014e-308"},
      {"4e-320", "4e-320"},
      {"-0", "-0"},
      {"2.5E-300", "2.5e-300"},
  };
  // z: the values above and random bit patterns, carried into OUT= (a
  // value of sqrt(DBL_MAX) or more is out of the model's range: there are
  // none); x: values of the kind a simulation writes, which y takes by the
  // solve (OUT= holds y, not the exogenous x) to within its rounding.
  std::vector<std::string> wantZ, wantX;
  std::mt19937_64 g(42);
  std::uniform_real_distribution<double> u(-200.0, 200.0);
  std::string csv = "z,x\n";
  const auto row = [&](const std::string& zIn, const std::string& zOut) {
    const double x = u(g);
    csv += zIn + "," + library(x) + "\n";
    wantZ.push_back(zOut);
    wantX.push_back(library(x));
  };
  for (const auto& c : fixed) row(c.in, c.out);
  while (wantZ.size() < 2000) {
    const double v = std::bit_cast<double>(g());
    if (std::isfinite(v) && std::fabs(v) < 1e150) row(library(v), library(v));
  }
  std::ofstream(root_ / "lib" / "m.csv", std::ios::binary) << csv;
  std::ofstream(root_ / "p.tvx") << "model data=d.m;\n  endogenous y;\n  exogenous x;\n  y = x;\n"
                                    "  solve y / out=d.o;\nrun;\nquit;\n";
  const e2e::Result r = e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000);
  const e2e::Csv o = e2e::readCsv(root_ / "lib" / "O.csv");
  ASSERT_EQ(o.rows.size(), wantZ.size());
  for (size_t i = 0; i < wantZ.size(); ++i) {
    EXPECT_EQ(o.text(i, "Z"), wantZ[i]) << "row " << i;
    // y is x to the solve's rounding: its text is the library's for the
    // double it reads back as
    const std::string y = o.text(i, "Y");
    double yv = 0, xv = 0;
    ASSERT_EQ(std::from_chars(y.data(), y.data() + y.size(), yv).ec, std::errc()) << y;
    std::from_chars(wantX[i].data(), wantX[i].data() + wantX[i].size(), xv);
    EXPECT_EQ(y, library(yv)) << "row " << i;
    EXPECT_NEAR(yv, xv, 1e-12 * std::fabs(xv)) << "row " << i;
  }
}

}  // namespace
