// A data set larger than the blocks its CSV is read in, through the
// command: every value the fit reads is the correctly rounded double of its
// text, as the actual values in OUT= show, and the estimates are those of
// the normal equations of those values.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

using LargeCsvE2E = e2e::TempDirTest;

// A number of 1 to 19 digits, at most 3 before the point, with an
// exponent or without.
std::string randomNumber(std::mt19937_64& g) {
  std::string t = g() % 2 ? "-" : "";
  const int digits = 1 + (int)(g() % 19), point = 1 + (int)(g() % std::min(digits, 3));
  for (int d = 0; d < digits; ++d) {
    if (d == point) t += '.';
    t += (char)('0' + g() % 10);
  }
  if (g() % 2) t += "e" + std::to_string((int)(g() % 9) - 4);
  return t;
}

TEST_F(LargeCsvE2E, EveryValueOfAFileOfManyBlocksReadsAsItsDouble) {
  std::mt19937_64 g(25);
  const int n = 90000;
  std::vector<std::string> xs, ys;
  std::string csv = "x,y\n";
  for (int i = 0; i < n; ++i) {
    xs.push_back(randomNumber(g));
    ys.push_back(randomNumber(g));
    csv += xs.back() + "," + ys.back() + (i % 5 == 0 ? "\r\n" : "\n");
  }
  ASSERT_GT(csv.size(), size_t(2) << 20);  // more than two blocks
  std::ofstream(root_ / "lib" / "big.csv", std::ios::binary) << csv;
  std::ofstream(root_ / "p.tvx") << "model data=d.big;\n  parms a b;\n  y = a + b*x;\n"
                                    "  fit y / ols out=d.o outactual outest=d.e;\nrun;\nquit;\n";
  const e2e::Result r = e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 2000);
  const e2e::Csv o = e2e::readCsv(root_ / "lib" / "O.csv");
  ASSERT_EQ(o.rows.size(), (size_t)n);
  std::vector<double> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[(size_t)i] = std::strtod(xs[(size_t)i].c_str(), nullptr);
    y[(size_t)i] = std::strtod(ys[(size_t)i].c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<uint64_t>(o.num((size_t)i, "X")), std::bit_cast<uint64_t>(x[(size_t)i])) << xs[(size_t)i];
    ASSERT_EQ(std::bit_cast<uint64_t>(o.num((size_t)i, "Y")), std::bit_cast<uint64_t>(y[(size_t)i])) << ys[(size_t)i];
  }
  // The line through those values, from centred sums in long double.
  long double mx = 0, my = 0;
  for (int i = 0; i < n; ++i) {
    mx += x[(size_t)i];
    my += y[(size_t)i];
  }
  mx /= n;
  my /= n;
  long double sxy = 0, sxx = 0;
  for (int i = 0; i < n; ++i) {
    sxy += (x[(size_t)i] - mx) * (y[(size_t)i] - my);
    sxx += (x[(size_t)i] - mx) * (x[(size_t)i] - mx);
  }
  const double b = (double)(sxy / sxx), a = (double)(my - sxy / sxx * mx);
  const e2e::Csv e = e2e::readCsv(root_ / "lib" / "E.csv");
  ASSERT_GE(e.rows.size(), 1u);
  EXPECT_NEAR(e.num(0, "A"), a, 1e-9 * std::max(1.0, std::fabs(a)));
  EXPECT_NEAR(e.num(0, "B"), b, 1e-9 * std::max(1.0, std::fabs(b)));
}

}  // namespace
