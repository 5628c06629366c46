// A FIT holds only the columns of DATA= it reads: a data set with wide
// columns the model never names gives the estimates and printed results of
// the data set of the used columns alone, digit for digit, and MEMORYUSE
// reports the bytes of the used columns' values. OUT= writes the unused
// numeric variables with their values: then every numeric column is held.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

using ColumnsHeldE2E = e2e::TempDirTest;

// The value of the MEMORYUSE row of the input's values held; -1 when the
// row is not there.
long long heldBytes(const std::string& out) {
  const std::string label = "Values of the input data set held in memory (bytes)";
  const size_t at = out.find(label);
  if (at == std::string::npos) return -1;
  return std::atoll(out.c_str() + at + label.size() + out.substr(at + label.size()).find_first_not_of(' '));
}

TEST_F(ColumnsHeldE2E, UnusedColumnsChangeNothingAndAreNotHeld) {
  const int n = 60;
  std::mt19937_64 g(5);
  std::uniform_real_distribution<double> u(-3, 3);
  // The used columns, and a wide member that adds unused numeric and
  // character columns around them.
  std::string narrow = "g,w,y,x1,x2,idn\n", wide = "note,u1,g,u2,w,y,u3,x1,x2,label,u4,idn,u5\n";
  std::vector<double> ws;
  for (int i = 0; i < n; ++i) {
    char row[512];
    const double x1 = u(g), x2 = u(g), y = 1 + 2 * x1 - x2 + u(g) / 3, w = 0.5 + (u(g) + 3) / 6;
    const int grp = i < n / 2 ? 1 : 2;
    ws.push_back(w);
    std::snprintf(row, sizeof row, "%d,%.17g,%.17g,%.17g,%.17g,%d\n", grp, w, y, x1, x2, 1000 + i);
    narrow += row;
    std::snprintf(row, sizeof row, "\"text %d, long enough to matter\",%.17g,%d,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,"
                  "lbl%d,%.17g,%d,%.17g\n",
                  i, u(g), grp, u(g), w, y, u(g), x1, x2, i, u(g), 1000 + i, u(g));
    wide += row;
  }
  std::ofstream(root_ / "lib" / "narrow.csv", std::ios::binary) << narrow;
  std::ofstream(root_ / "lib" / "wide.csv", std::ios::binary) << wide;
  const struct {
    const char* what;
    const char* statements;
    int used;            // numeric columns the FIT reads
    int rows;            // rows of the data set
    const char* model;   // the model's statements, when not the plain one
  } cases[] = {
      {"OLS", "  fit y / ols outest=d.e{};\n", 3, n, nullptr},
      {"WEIGHT", "  fit y / ols outest=d.e{};\n  weight w;\n", 4, n, nullptr},
      {"BY", "  by g;\n  fit y / ols outest=d.e{};\n", 4, n, nullptr},
      {"ID", "  id idn;\n  fit y / ols outest=d.e{};\n", 4, n, nullptr},
      {"RANGE", "  range idn = 1010 to 1040;\n  fit y / ols outest=d.e{};\n", 4, n, nullptr},
      {"ARRAY", "  fit y / ols outest=d.e{};\n", 3, n,
       "  array xs[2] x1 x2;\n  y = a + b1*xs[1] + b2*xs[2];\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string outs[2];
    for (int k = 0; k < 2; ++k) {
      const std::string set = k ? "wide" : "narrow";
      std::string st = c.statements;
      for (size_t at; (at = st.find("{}")) != std::string::npos;) st.replace(at, 2, set);
      const std::string model = c.model ? c.model : "  y = a + b1*x1 + b2*x2;\n";
      std::ofstream(root_ / "p.tvx") << "model data=d." + set + " memoryuse;\n  parms a b1 b2;\n" + model + st +
                                            "run;\nquit;\n";
      const e2e::Result r = e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
      ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000);
      outs[k] = r.out;
      // every used numeric column of every row, 8 bytes each
      EXPECT_EQ(heldBytes(r.out), 8LL * c.used * c.rows) << set << "\n" << r.out;
    }
    // the same estimates and OUT= rows, as written
    const e2e::Csv e0 = e2e::readCsv(root_ / "lib" / "ENARROW.csv"), e1 = e2e::readCsv(root_ / "lib" / "EWIDE.csv");
    ASSERT_FALSE(e0.rows.empty());
    EXPECT_EQ(e0.rows, e1.rows);
    EXPECT_EQ(e0.head, e1.head);
    // the printed results but the data sets' names and the memory table
    auto results = [](const std::string& out) {
      const size_t from = out.find("Nonlinear OLS Parameter Estimates");
      if (from == std::string::npos) return std::string("?");
      std::string kept, line;
      std::istringstream in(out.substr(from, out.find("Memory Usage", from) - from));
      while (std::getline(in, line))
        if (line.find("DATA=") == std::string::npos && line.find("OUTEST=") == std::string::npos) kept += line + "\n";
      return kept;
    };
    EXPECT_EQ(results(outs[0]), results(outs[1]));
  }
  // OUT= writes every numeric data variable with its values, the unused
  // ones too: then every numeric column is held, and no unused text.
  std::ofstream(root_ / "p.tvx") << "model data=d.wide memoryuse;\n  parms a b1 b2;\n  y = a + b1*x1 + b2*x2;\n"
                                    "  fit y / ols out=d.o outactual;\nrun;\nquit;\n";
  const e2e::Result r = e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000);
  const e2e::Csv o = e2e::readCsv(root_ / "lib" / "O.csv");
  ASSERT_EQ(o.rows.size(), (size_t)n);
  for (size_t i = 0; i < (size_t)n; ++i) {
    EXPECT_EQ(o.num(i, "W"), ws[i]) << "row " << i;
    EXPECT_EQ(o.num(i, "IDN"), 1000.0 + (double)i) << "row " << i;
  }
  // 11 numeric columns
  EXPECT_EQ(heldBytes(r.out), 8LL * 11 * n) << r.out;
}

// A later run group that reads a column the first did not (WEIGHT w) gets
// its values from the same open data set: the wide member gives the
// weighted estimates of the used columns alone, and of a step that
// weights from its start; the held bytes grow by that column.
TEST_F(ColumnsHeldE2E, ALaterRunGroupReadsTheColumnsItAdds) {
  const int n = 40;
  std::mt19937_64 g(3);
  std::uniform_real_distribution<double> u(-3, 3);
  std::string narrow = "w,y,x1,x2\n", wide = "note,u1,w,y,u2,x1,x2,u3\n";
  for (int i = 0; i < n; ++i) {
    char row[512];
    const double x1 = u(g), x2 = u(g), y = 1 + 2 * x1 - x2 + u(g) / 3, w = 0.5 + (u(g) + 3) / 6;
    std::snprintf(row, sizeof row, "%.17g,%.17g,%.17g,%.17g\n", w, y, x1, x2);
    narrow += row;
    std::snprintf(row, sizeof row, "\"t %d\",%.17g,%.17g,%.17g,%.17g,%.17g,%.17g,%.17g\n", i, u(g), w, y, u(g), x1,
                  x2, u(g));
    wide += row;
  }
  std::ofstream(root_ / "lib" / "narrow.csv", std::ios::binary) << narrow;
  std::ofstream(root_ / "lib" / "wide.csv", std::ios::binary) << wide;
  const std::string model = "  parms a b1 b2;\n  y = a + b1*x1 + b2*x2;\n";
  auto run = [&](const std::string& program) {
    std::ofstream(root_ / "p.tvx") << program;
    return e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  };
  std::string outs[2];
  for (int k = 0; k < 2; ++k) {
    const std::string set = k ? "wide" : "narrow";
    const e2e::Result r = run("model data=d." + set + " memoryuse;\n" + model + "  fit y / ols outest=d.a" + set +
                              ";\nrun;\n  fit y / ols outest=d.b" + set + ";\n  weight w;\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000);
    outs[k] = r.out;
  }
  const e2e::Result once = run("model data=d.narrow;\n" + model + "  fit y / ols outest=d.once;\n  weight w;\nrun;\nquit;\n");
  ASSERT_EQ(once.status, 0) << once.out.substr(0, 3000);
  const auto est = [&](const char* name) { return e2e::readCsv(root_ / "lib" / name).rows; };
  ASSERT_EQ(est("BWIDE.csv").size(), 1u);
  EXPECT_EQ(est("BWIDE.csv"), est("BNARROW.csv"));
  // a fresh step starts its fit elsewhere: the same estimates to rounding
  const auto later = est("BWIDE.csv"), fresh = est("ONCE.csv");
  ASSERT_EQ(fresh.size(), 1u);
  ASSERT_EQ(later[0].size(), fresh[0].size());
  for (size_t j = 4; j < fresh[0].size(); ++j) {
    const double x = std::stod(later[0][j]), y = std::stod(fresh[0][j]);
    EXPECT_NEAR(x, y, 1e-12 * std::fabs(y)) << j;
  }
  EXPECT_EQ(est("AWIDE.csv"), est("ANARROW.csv"));
  EXPECT_NE(est("AWIDE.csv"), est("BWIDE.csv"));   // the weight was read, not missing
  // y, x1, x2 in the first run group; w joins them in the second
  const size_t last = outs[1].rfind("Values of the input data set held in memory");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(heldBytes(outs[1]), 8LL * 3 * n) << outs[1];
  EXPECT_EQ(heldBytes(outs[1].substr(last)), 8LL * 4 * n) << outs[1];
}


// A data set of 200 columns, read by the open in several blocks with
// every numeric column parked (the keep list comes after the open), each
// column in a region of its own: the FIT's estimates equal those from the
// used columns alone, digit for digit. The same holds for a file whose
// first block foretells far fewer rows than it holds (long values first,
// then short ones), whose rows past the regions' room are parked by block
// after them. (That the columns come from the parked values and not from
// the text read again is shown by csvkeep_fuzz_test.cpp.)
TEST_F(ColumnsHeldE2E, ColumnsOfAWideDataSetReadInBlocksComeBackWhole) {
  constexpr int kCols = 200, kRows = 6000;
  for (const int longRows : {0, 400}) {
    SCOPED_TRACE(longRows ? "long values first" : "short values");
    std::mt19937_64 g(20261218 + (uint64_t)longRows);
    std::uniform_real_distribution<double> u(-3, 3);
    std::string narrow = "y,x1,x2\n", wide = "y";
    for (int k = 1; k < kCols - 2; ++k) wide += ",u" + std::to_string(k) + (k == 50 ? ",x1" : k == 150 ? ",x2" : "");
    wide += "\n";
    for (int i = 0; i < kRows; ++i) {
      const double x1 = u(g), x2 = u(g), y = 1 + 2 * x1 - x2 + u(g) / 3;
      char v[96];
      std::snprintf(v, sizeof v, "%.17g,%.17g,%.17g\n", y, x1, x2);
      narrow += v;
      std::snprintf(v, sizeof v, "%.17g", y);
      wide += v;
      for (int k = 1; k < kCols - 2; ++k) {
        if (i < longRows)
          std::snprintf(v, sizeof v, ",0.%015llu%015llu", (unsigned long long)(g() % 1000000000000000ULL),
                        (unsigned long long)(g() % 1000000000000000ULL));
        else
          std::snprintf(v, sizeof v, ",%d", (int)(g() % 100));
        wide += v;
        if (k == 50 || k == 150) {
          std::snprintf(v, sizeof v, ",%.17g", k == 50 ? x1 : x2);
          wide += v;
        }
      }
      wide += "\n";
    }
    std::ofstream(root_ / "lib" / "narrow.csv", std::ios::binary) << narrow;
    std::ofstream(root_ / "lib" / "wide.csv", std::ios::binary) << wide;
    std::string outs[2];
    for (int k = 0; k < 2; ++k) {
      const std::string set = k ? "wide" : "narrow";
      std::ofstream(root_ / "p.tvx") << "model data=d." + set + ";\n  parms a b1 b2;\n  y = a + b1*x1 + b2*x2;\n"
                                            "  fit y / ols outest=d.e" + set + ";\nrun;\nquit;\n";
      const e2e::Result r = e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
      ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000);
      EXPECT_NE(r.out.find("6000"), std::string::npos) << r.out.substr(0, 3000);
    }
    const e2e::Csv e0 = e2e::readCsv(root_ / "lib" / "ENARROW.csv"), e1 = e2e::readCsv(root_ / "lib" / "EWIDE.csv");
    ASSERT_FALSE(e0.rows.empty());
    EXPECT_EQ(e0.rows, e1.rows);
    EXPECT_EQ(e0.head, e1.head);
    EXPECT_NEAR(e1.num(0, "B1"), 2.0, 0.05);
  }
}

}  // namespace
