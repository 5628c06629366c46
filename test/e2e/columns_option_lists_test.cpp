// A FIT holds only the columns it reads, also those it reads through an
// option or a statement alone (a BREUSCH= regressor, an instrument, TIME=,
// the default time variable of a differential equation and its input, the
// instruments of a GMM with VDATA=, an OUTVARS text): each case prints the results of
// the same fit with OUT=, which holds every numeric column, and holds the
// bytes of its own columns alone. A SOLVE after a FIT in one step reads
// every column again.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

class OptionListColumns : public e2e::TempDirTest {
 protected:
  static constexpr int kRows = 40;
  static constexpr int kNumeric = 10;   // numeric columns of the data set
  static constexpr int kLabBytes = 4;   // the text column LAB

  void SetUp() override {
    e2e::TempDirTest::SetUp();
    std::mt19937_64 g(11);
    std::normal_distribution<double> e(0, 1);
    // y solves dy/dt = -k y + c v (v = 1) from y0 = 2, with noise; x leans
    // on z, so z is a usable instrument.
    std::string csv = "note,u1,t,time,y,x,z,y0,v,lab,u2,idn\n";
    for (int i = 0; i < kRows; ++i) {
      const double t = 0.25 * i, k = 0.3, c = 0.5;
      const double y = c / k + (2 - c / k) * std::exp(-k * t) + 0.01 * e(g);
      const double z = e(g), x = z + 0.5 * e(g) + 0.1 * y;
      char row[512];
      std::snprintf(row, sizeof row, "\"unused text %d, long enough\",%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,2,1,L%03d,%.17g,%d\n",
                    i, e(g), t, t, y, x, z, i, e(g), 100 + i);
      csv += row;
      xs_.push_back(x);
      labs_.push_back(row + std::string(row).find(",L") + 1);
      labs_.back().resize(kLabBytes);
    }
    std::ofstream(root_ / "lib" / "s.csv", std::ios::binary) << csv;
  }

  e2e::Result run(const std::string& program) {
    std::ofstream(root_ / "p.tvx") << program;
    return e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  }

  std::vector<double> xs_;
  std::vector<std::string> labs_;
};

// The bytes of input values the MEMORYUSE table says are held; -1 without.
long long heldBytes(const std::string& out) {
  const std::string label = "Values of the input data set held in memory (bytes)";
  const size_t at = out.find(label);
  if (at == std::string::npos) return -1;
  return std::atoll(out.c_str() + at + label.size() + out.substr(at + label.size()).find_first_not_of(' '));
}

// The printed results without the memory table, the lines that name an
// output data set and the size of the program file.
std::string results(const std::string& out) {
  std::string kept, line;
  std::istringstream in(out);
  while (std::getline(in, line)) {
    if (line.find("Memory Usage") != std::string::npos) break;
    if (line.find("OUT=") != std::string::npos || line.find("D.R") != std::string::npos ||
        line.find("Read the program file") != std::string::npos)
      continue;
    // a page break moves with the lines before it
    std::erase(line, '\f');
    kept += line + "\n";
  }
  return kept;
}

TEST_F(OptionListColumns, ColumnsNamedOnlyByOptionsAreHeldAndRead) {
  const struct {
    const char* what;
    const char* body;     // parms, program and statements; {} is where OUT= goes
    int used;             // numeric columns the FIT reads
    const char* mustSee;  // a text of the results that shows the column was read
  } cases[] = {
      {"BREUSCH=", "  parms a b;\n  y = a + b*x;\n  fit y / ols breusch=(z) {};\n", 3, "Listed variables"},
      {"INSTRUMENTS", "  parms a b;\n  y = a + b*x;\n  instruments z;\n  fit y / 2sls {};\n", 3, "2SLS"},
      // y, t, and the column TIME, which the option's keyword names: every
      // word that names a column keeps it
      {"TIME=", "  parms k 0.2;\n  dert.y = -k*y + 0.5;\n  fit y init=(y=2) / time=t dynamic {};\n", 3,
       "Parameter Estimates"},
      {"default TIME and a derivative input", "  parms k 0.2 c 0.4;\n  dert.y = -k*y + c*v;\n"
                                               "  fit y init=(y=2) / dynamic {};\n", 3, "Parameter Estimates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string outs[2];
    for (int k = 0; k < 2; ++k) {
      std::string body = c.body;
      body.replace(body.find("{}"), 2, k ? "out=d.r" : "");
      const e2e::Result r = run("model data=d.s memoryuse;\n" + body + "run;\nquit;\n");
      ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000);
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
      outs[k] = r.out;
      // the case's own columns; with OUT=, every numeric column
      EXPECT_EQ(heldBytes(r.out), 8LL * (k ? kNumeric : c.used) * kRows) << r.out;
    }
    EXPECT_NE(outs[0].find(c.mustSee), std::string::npos) << outs[0];
    EXPECT_EQ(results(outs[0]), results(outs[1]));
  }
}

// GMM with its weight from VDATA=, the instruments named only on the
// INSTRUMENTS statement: the ten columns the fit reads of Klein's fourteen,
// and the results of the fit that holds them all.
TEST_F(OptionListColumns, VdataGmmInstrumentsOnlyOnTheirStatement) {
  std::filesystem::copy_file(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/gmm_vdata.csv", root_ / "lib" / "v.csv");
  std::string outs[2];
  for (int k = 0; k < 2; ++k) {
    const e2e::Result r = run(std::string("model data=data.klein memoryuse;\n  parms a0-a3;\n"
                                          "  consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
                                          "  instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag;\n"
                                          "  fit consump / gmm kernel=(bart,2,0) vardef=n vdata=d.v") +
                              (k ? " out=d.r" : "") + ";\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000);
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Nonlinear GMM Parameter Estimates"), std::string::npos) << r.out;
    EXPECT_EQ(heldBytes(r.out), 8LL * (k ? 14 : 10) * 22) << r.out;
    outs[k] = r.out;
  }
  EXPECT_EQ(results(outs[0]), results(outs[1]));
}

// OUTVARS and ID texts reach OUT= with their values; the unused text is not
// held.
TEST_F(OptionListColumns, OutvarsAndIdTextsAreHeldForOut) {
  const e2e::Result r = run("model data=d.s memoryuse;\n  parms a b;\n  y = a + b*x;\n  id idn;\n  outvars lab;\n"
                            "  fit y / ols out=d.o;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000);
  EXPECT_EQ(heldBytes(r.out), (8LL * kNumeric + kLabBytes) * kRows) << r.out;
  const e2e::Csv o = e2e::readCsv(root_ / "lib" / "O.csv");
  ASSERT_EQ(o.rows.size(), (size_t)kRows);
  for (size_t i = 0; i < (size_t)kRows; ++i) {
    EXPECT_EQ(o.text(i, "LAB"), labs_[i]) << "row " << i;
    EXPECT_EQ(o.num(i, "IDN"), 100.0 + (double)i) << "row " << i;
  }
}

// A SOLVE after a FIT of the same step reads the columns the FIT left out.
TEST_F(OptionListColumns, SolveAfterFitReadsEveryColumn) {
  const e2e::Result r = run("model data=d.s memoryuse;\n  parms a b;\n  y = a + b*x;\n  fit y / ols;\n"
                            "  solve y / out=d.o;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 4000);
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  const e2e::Csv o = e2e::readCsv(root_ / "lib" / "O.csv");
  ASSERT_EQ(o.rows.size(), (size_t)kRows);
  for (size_t i = 0; i < (size_t)kRows; ++i) {
    EXPECT_EQ(o.num(i, "X"), xs_[i]) << "row " << i;
  }
}

}  // namespace
