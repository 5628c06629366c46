// The executor's instruction pairs through the command: a SOLVE whose
// statements chain products, sums and differences (which the executor runs
// two at a time) gives the values of the same operations done one by one,
// and a product that overflows in either half of a pair is noted at its own
// statement's line and column, its observation marked with the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

class ProgramPairsCommand : public e2e::TempDirTest {};

}  // namespace

TEST_F(ProgramPairsCommand, ValuesAndNotesAreThoseOfSingleSteps) {
  {
    std::ofstream f(root_ / "lib" / "d.csv");
    f << "x\n1\n1e7\n1e10\n.\n2.5\n";
  }
  const std::string program =
      "model data=d.d;\n"
      "  endogenous u v;\n"
      "  t = x * 1e300;\n"
      "  u = t * 1000 + 1;\n"
      "  v = (x - 0.1) * (x + 0.3) - x * 0.7;\n"
      "  solve u v / single out=d.o;\n"
      "run;\nquit;\n";
  const e2e::Result r = e2e::run(program, "", "--lib d=" + (root_ / "lib").string());
  ASSERT_EQ(r.status, 0) << r.out;
  // x = 1e7: the second product (line 4) overflows; x = 1e10: the first
  // (line 3), and the second reads its missing value quietly.
  const std::string note = "NOTE: Mathematical operation * could not be performed: missing value generated at line ";
  const size_t second = r.out.find(note + "4 column 7."), first = r.out.find(note + "3 column 7.");
  ASSERT_NE(second, std::string::npos) << r.out;
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_LT(second, first) << r.out;

  const e2e::Csv o = e2e::readCsv(root_ / "lib" / "O.csv");
  ASSERT_EQ(o.rows.size(), 5u) << r.out;
  const double xs[] = {1, 1e7, 1e10, NAN, 2.5};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const double x = xs[i];
    const double t = x * 1e300, u = t * 1000 + 1;
    const double v = (x - 0.1) * (x + 0.3) - x * 0.7;
    if (std::isfinite(u)) EXPECT_EQ(o.num(i, "U"), u);
    else EXPECT_EQ(o.cell(i, "U"), ".");
    if (std::isfinite(v)) EXPECT_EQ(o.num(i, "V"), v);
    else EXPECT_EQ(o.cell(i, "V"), ".");
    // The program runs once for each equation here; every run of the two
    // overflowing observations counts its error.
    if (i == 1 || i == 2) EXPECT_GE(o.num(i, "_ERRORS_"), 1);
    else EXPECT_EQ(o.cell(i, "_ERRORS_"), "0");
  }
}

TEST_F(ProgramPairsCommand, BlocksWithLagsGiveTheValuesOfSingleSteps) {
  // Sums of products with lags and parameters, as behavioural equations
  // are written, run checked only at their end; an overflow inside (x =
  // 1e150: the product of the two parenthesised terms) is noted at that
  // product, and a missing lag or operand gives a missing value quietly.
  {
    std::ofstream f(root_ / "lib" / "d.csv");
    f << "x,z\n1,2\n1e150,3\n-2.5,.\n4,1e-3\n0.5,7\n";
  }
  const std::string program =
      "model data=d.d;\n"
      "  parms a0 1.5 a1 0.25 a2 -0.75;\n"
      "  endogenous u;\n"
      "  u = a0 + a1 * x + (x * 1e150) * (z * x) + a2 * lag(x) + z * x;\n"
      "  solve u / single out=d.o;\n"
      "run;\nquit;\n";
  const e2e::Result r = e2e::run(program, "", "--lib d=" + (root_ / "lib").string());
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string note = "NOTE: Mathematical operation * could not be performed: missing value generated at line 4 column ";
  const size_t at = r.out.find(note);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The product's place is that of its left operand, x * 1e150, whose own
  // place is its x (column 22); no other operation of the row overflows.
  EXPECT_EQ(r.out.compare(at + note.size(), 3, "22."), 0) << r.out.substr(at, 200);

  const e2e::Csv o = e2e::readCsv(root_ / "lib" / "O.csv");
  ASSERT_EQ(o.rows.size(), 5u) << r.out;
  const double xs[] = {1, 1e150, -2.5, 4, 0.5}, zs[] = {2, 3, NAN, 1e-3, 7};
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const double x = xs[i], z = zs[i], lagx = i == 0 ? NAN : xs[i - 1];
    const double u = 1.5 + 0.25 * x + (x * 1e150) * (z * x) + -0.75 * lagx + z * x;
    if (std::isfinite(u)) EXPECT_EQ(o.num(i, "U"), u);
    else EXPECT_EQ(o.cell(i, "U"), ".");
    if (i == 1) EXPECT_GE(o.num(i, "_ERRORS_"), 1);
    else EXPECT_EQ(o.cell(i, "_ERRORS_"), "0");
  }
}
