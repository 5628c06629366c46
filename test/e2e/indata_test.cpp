// Estimation inputs read from data sets, through the command: the
// moment-condition covariance of VDATA=, the residual covariance of SDATA=,
// the start values of ESTDATA= and the stored estimates of PARMSDATA=.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace fs = std::filesystem;

namespace {

const double kX[] = {1, 2, 3, 4, 5, 6};
const double kY[] = {2.1, 3.9, 6.2, 7.8, 10.1, 11.7};
const double kZ[] = {0.5, 1.7, 1.1, 2.9, 2.0, 3.8};
constexpr int kN = 6;

std::string dataCsv() {
  std::ostringstream s;
  s.precision(17);
  s << "x,y,z\n";
  for (int i = 0; i < kN; ++i) s << kX[i] << ',' << kY[i] << ',' << kZ[i] << '\n';
  return s.str();
}

using e2e::Csv;
using e2e::readCsv;
using e2e::slurp;

// The matrices named `name` among the output objects, in order.
struct Matrix {
  std::vector<std::string> labels;
  std::vector<std::vector<double>> values;
};
std::vector<Matrix> matrices(const std::string& json, const std::string& name) {
  std::vector<Matrix> v;
  const auto doc = e2e::Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return v;
  for (const auto& o : doc["objects"]) {
    if (o.value("name", "") != name || !o.contains("values")) continue;
    Matrix m;
    m.labels = o["rowLabels"].get<std::vector<std::string>>();
    for (const auto& r : o["values"]) {
      std::vector<double> row;
      for (const auto& c : r) row.push_back(c.is_number() ? c.get<double>() : NAN);
      m.values.push_back(row);
    }
    v.push_back(m);
  }
  return v;
}

class InDataE2E : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(root_ / "lib" / "dd.csv") << dataCsv();
  }

  e2e::Result run(const std::string& program, bool json = false) {
    std::ofstream(root_ / "p.tvx") << program;
    const std::string args = "--lib d=" + (root_ / "lib").string();
    return json ? e2e::runJson("", (root_ / "p.tvx").string(), args)
                : e2e::run("", (root_ / "p.tvx").string(), args);
  }
  void write(const std::string& member, const std::string& text) { std::ofstream(root_ / "lib" / member) << text; }
  fs::path member(const std::string& name) const { return root_ / "lib" / name; }

};

// ------------------------------------------------------------------ VDATA=

// Two equations with the constant and x as instruments: four moment
// conditions, in the order Y,1  Y,X  Z,1  Z,X.
const char* kMoments[4][2] = {{"Y", "1"}, {"Y", "X"}, {"Z", "1"}, {"Z", "X"}};
const double kV[4][4] = {{4, 1, 0.5, 0.25}, {1, 9, 0.75, 2}, {0.5, 0.75, 16, 3}, {0.25, 2, 3, 25}};

std::string vRow(const std::string& type, int r, int c, double v, bool lower = false) {
  auto low = [&](std::string s) {
    if (lower)
      for (char& ch : s) ch = (char)std::tolower((unsigned char)ch);
    return s;
  };
  std::ostringstream s;
  s.precision(17);
  s << type << ',' << low(kMoments[r][0]) << ',' << low(kMoments[c][0]) << ',' << low(kMoments[r][1]) << ','
    << low(kMoments[c][1]) << ',' << v << '\n';
  return s.str();
}

const char* kVHead = "_TYPE_,EQ_ROW,EQ_COL,INST_ROW,INST_COL,VALUE\n";

std::string vProgram(const std::string& options) {
  return "model data=d.dd;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x;\n  fit y z / ols vdata=d.v details " +
         options + ";\n  instruments x;\nrun;\nquit;\n";
}

TEST_F(InDataE2E, VdataLayoutsGiveTheSameMatrix) {
  struct Case {
    const char* what;
    std::string rows;
    std::string options;
    double expect[4][4];
  };
  auto full = [](bool reverse, bool lower) {
    std::string s;
    for (int k = 0; k < 16; ++k) {
      const int i = reverse ? 15 - k : k;
      s += vRow("GMM", i / 4, i % 4, kV[i / 4][i % 4], lower);
    }
    return s;
  };
  auto triangle = [](bool upperHalf) {
    std::string s;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c <= r; ++c) s += upperHalf ? vRow("GMM", c, r, kV[c][r]) : vRow("GMM", r, c, kV[r][c]);
    return s;
  };
  std::vector<Case> cases;
  auto add = [&](const char* what, std::string rows, std::string options) {
    Case c{what, std::move(rows), std::move(options), {}};
    for (int r = 0; r < 4; ++r)
      for (int k = 0; k < 4; ++k) c.expect[r][k] = kV[r][k];
    cases.push_back(c);
    return &cases.back();
  };
  add("all rows in order", full(false, false), "");
  add("all rows in reverse order", full(true, false), "");
  add("lower triangle only", triangle(false), "");
  add("upper triangle only", triangle(true), "");
  add("names in lower case", full(false, true), "");
  // Both orientations with different values: the later row stays.
  Case* both = add("later orientation wins", triangle(false) + vRow("GMM", 0, 3, 7.5), "");
  both->expect[0][3] = both->expect[3][0] = 7.5;
  // Rows of other types are skipped with TYPE=, any case of the type matches.
  std::string typed;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c <= r; ++c) typed += vRow("GMM", r, c, 100 + r) + vRow(c % 2 ? "itgmm" : "ITGMM", r, c, kV[r][c]);
  add("TYPE= reads only its rows", typed, "type=itgmm");
  // Without TYPE= every row counts: each pair's ITGMM row comes later.
  add("without TYPE= every row counts", typed, "");
  // A missing, a huge value and an unknown equation or instrument leave the
  // element as it was.
  add("unusable rows are skipped",
      triangle(false) + "GMM,Y,Z,X,X,.\nGMM,Y,Z,X,X,1e200\nGMM,Q,Y,1,1,5\nGMM,Y,Y,W,1,5\n", "");
  // Values padded with blanks match.
  std::string padded;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c <= r; ++c) {
      std::ostringstream s;
      s << "GMM," << kMoments[r][0] << "  ," << kMoments[c][0] << " ," << kMoments[r][1] << "   ,"
        << kMoments[c][1] << " ," << kV[r][c] << '\n';
      padded += s.str();
    }
  add("blank-padded names", padded, "");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write("v.csv", std::string(kVHead) + c.rows);
    const e2e::Result r = run(vProgram(c.options), true);
    ASSERT_EQ(r.status, 0) << r.out;
    const std::vector<Matrix> m = matrices(r.json, "GMMCovariance");
    ASSERT_EQ(m.size(), 1u) << r.out;
    EXPECT_EQ(m[0].labels, (std::vector<std::string>{"Y,1", "Y,X", "Z,1", "Z,X"}));
    ASSERT_EQ(m[0].values.size(), 4u);
    for (int i = 0; i < 4; ++i)
      for (int k = 0; k < 4; ++k) EXPECT_EQ(m[0].values[(size_t)i][(size_t)k], c.expect[i][k]) << i << "," << k;
  }
}

TEST_F(InDataE2E, VdataRefusesDataSetsItCannotRead) {
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> messages;
  } cases[] = {
      {"no element stored", std::string(kVHead) + "GMM,Q,Q,\"1\",\"1\",3\nGMM,Y,Y,X,X,.\n",
       {"ERROR: The VDATA= data set D.V gives no element of the GMM covariance matrix."}},
      {"variables absent, every one reported", "_TYPE_,EQ_ROW,INST_ROW,INST_COL\nGMM,Y,X,X\n",
       {"ERROR: The data set D.V has no variable EQ_COL", "ERROR: The data set D.V has no variable VALUE"}},
      {"_TYPE_ not character", "_TYPE_,EQ_ROW,EQ_COL,INST_ROW,INST_COL,VALUE\n1,Y,Y,X,X,3\n",
       {"ERROR: The variable _TYPE_ of the VDATA= data set D.V is not character."}},
      {"VALUE not numeric", "_TYPE_,EQ_ROW,EQ_COL,INST_ROW,INST_COL,VALUE\nGMM,Y,Y,X,X,big\n",
       {"ERROR: The variable VALUE of the VDATA= data set D.V is not numeric."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("v.csv", c.text);
    const e2e::Result r = run(vProgram(""));
    for (const std::string& m : c.messages) EXPECT_NE(r.out.find(m), std::string::npos) << m << "\n" << r.out;
    // The step stops before any estimation.
    EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
  }
  // The same refusal with NOPRINT still reaches the log.
  write("v.csv", std::string(kVHead) + "GMM,Q,Q,\"1\",\"1\",3\n");
  const e2e::Result quiet = run(vProgram("noprint"));
  EXPECT_NE(quiet.out.find("ERROR: The VDATA= data set D.V gives no element"), std::string::npos) << quiet.out;
}

TEST_F(InDataE2E, VdataReportsMissingDiagonalsAndASingularMatrix) {
  // Z,X appears in no row: its diagonal is missing and the matrix singular.
  std::string rows = kVHead;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c <= r; ++c) rows += vRow("GMM", r, c, kV[r][c]);
  write("v.csv", rows);
  const e2e::Result r = run(vProgram(""), true);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("The moment conditions without a diagonal element are:\nZ,X"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("singular: 1 pivots are zero"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nonlinear OLS Parameter Estimates"), std::string::npos) << r.out;
  // An indefinite matrix is reported with its negative pivots.
  rows = kVHead;
  for (int r2 = 0; r2 < 4; ++r2) rows += vRow("GMM", r2, r2, r2 == 2 ? -16 : kV[r2][r2]);
  write("v.csv", rows);
  const e2e::Result neg = run(vProgram(""));
  EXPECT_NE(neg.out.find("not positive semi-definite: it has 1 negative pivots"), std::string::npos) << neg.out;
}

TEST_F(InDataE2E, EveryFitTaskOfTheStepReadsVdata) {
  std::string rows = kVHead;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c <= r; ++c) rows += vRow("GMM", r, c, kV[r][c]);
  write("v.csv", rows);
  const e2e::Result r = run(
      "model data=d.dd;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x;\n"
      "  fit y z / ols vdata=d.v details;\n  instruments x;\n"
      "  fit y z / ols vdata=d.v details;\n  instruments x;\nrun;\nquit;\n",
      true);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<Matrix> m = matrices(r.json, "GMMCovariance");
  ASSERT_EQ(m.size(), 2u) << r.out;
  EXPECT_EQ(m[0].values, m[1].values);
  EXPECT_EQ(m[1].values[3][3], kV[3][3]);
}

}  // namespace

namespace {

// ------------------------------------------------------------------ SDATA=

// Two equations whose regressors differ, so SUR depends on S.
const char* kSurModel = "model data=d.dd;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x*x;\n";

// The rows of one _TYPE_ of an OUTEST= or OUTS= data set.
std::vector<std::vector<std::string>> rowsOf(const Csv& c, const std::string& type) {
  std::vector<std::vector<std::string>> v;
  for (size_t r = 0; r < c.rows.size(); ++r)
    if (c.cell(r, "_TYPE_") == type) v.push_back(c.rows[r]);
  return v;
}

}  // namespace

TEST_F(InDataE2E, OutsReadBackAsSdataReproducesTheEstimates) {
  const e2e::Result first =
      run(std::string(kSurModel) + "  fit y z / ols sur outs=d.s outsused=d.su outest=d.e;\nrun;\nquit;\n");
  ASSERT_EQ(first.status, 0) << first.out;
  // SUR weighted with the OLS S: reading the OLS rows as SDATA= gives the
  // same estimates, digit for digit, without running OLS again.
  // With the OLS estimates as start values as well, SUR repeats the same
  // arithmetic.
  const e2e::Result second = run(std::string(kSurModel) +
                                 "  fit y z / sur sdata=d.s estdata=d.e type=OLS outsused=d.su2 outest=d.e2;\n"
                                 "run;\nquit;\n");
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(second.out.find("At OLS Iteration"), std::string::npos) << second.out;
  // The S used and the estimates are the same to the digit.
  const Csv u1 = readCsv(member("SU.csv")), u2 = readCsv(member("SU2.csv"));
  EXPECT_EQ(rowsOf(u1, "SUR"), rowsOf(u2, "SUR"));
  const Csv e1 = readCsv(member("E.csv")), e2 = readCsv(member("E2.csv"));
  ASSERT_EQ(e2.rows.size(), 1u);
  ASSERT_EQ(e1.rows.size(), 2u);
  EXPECT_EQ(e2.cell(0, "_TYPE_"), "SUR");
  for (const char* p : {"A", "B", "C", "D"}) {
    EXPECT_EQ(e2.num(0, p), e1.num(1, p)) << p;
    // S matters to this model: SUR and OLS differ.
    EXPECT_GT(std::fabs(e1.num(1, p) - e1.num(0, p)), 1e-6) << p;
  }
}

TEST_F(InDataE2E, SdataLayoutsAndTheMatrixSurUses) {
  // The matrix SUR weights with is what OUTSUSED= shows.
  const struct {
    const char* what;
    std::string text;
    std::string options;
    double s[2][2];
  } cases[] = {
      {"full matrix", "_NAME_,Y,Z\nY,2,0.5\nZ,0.5,3\n", "", {{2, 0.5}, {0.5, 3}}},
      {"lower triangle only", "_NAME_,Y,Z\nY,2,.\nZ,0.5,3\n", "", {{2, 0.5}, {0.5, 3}}},
      {"rows in any order, names in any case", "_NAME_,Z,Y\nz,3,0.5\ny,0.5,2\n", "", {{2, 0.5}, {0.5, 3}}},
      {"a huge value is ignored", "_NAME_,Y,Z\nY,2,1e200\nZ,0.5,3\n", "", {{2, 0.5}, {0.5, 3}}},
      {"a missing diagonal keeps 1", "_NAME_,Y,Z\nY,2,0.5\n", "", {{2, 0.5}, {0.5, 1}}},
      {"only one equation given", "_NAME_,Z\nZ,3\n", "", {{1, 0}, {0, 3}}},
      {"TYPE= picks its rows exactly",
       "_NAME_,_TYPE_,Y,Z\nY,OLS,2,0.5\nZ,OLS,0.5,3\nY,ols,9,9\nZ,ols,9,9\nY,SUR,7,7\nZ,SUR,7,7\n", "type=OLS",
       {{2, 0.5}, {0.5, 3}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("sd.csv", c.text);
    fs::remove(member("SU.csv"));
    const e2e::Result r =
        run(std::string(kSurModel) + "  fit y z / sur sdata=d.sd outsused=d.su " + c.options + ";\nrun;\nquit;\n");
    ASSERT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    const auto rows = rowsOf(readCsv(member("SU.csv")), "SUR");
    ASSERT_EQ(rows.size(), 2u) << r.out;
    const Csv su = readCsv(member("SU.csv"));
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(su.num(i, "Y"), c.s[i][0]) << i;
      EXPECT_EQ(su.num(i, "Z"), c.s[i][1]) << i;
    }
  }
}

TEST_F(InDataE2E, SdataNotesRefusalsAndTheNullDataSet) {
  // Some equations absent: a warning, and the printed matrix is labelled
  // with the equation actually read.
  write("sd.csv", "_NAME_,Z\nZ,3\n");
  const e2e::Result part = run(std::string(kSurModel) + "  fit y z / sur sdata=d.sd details;\nrun;\nquit;\n", true);
  ASSERT_EQ(part.out.find("ERROR"), std::string::npos) << part.out;
  EXPECT_NE(part.out.find("WARNING: Only 1 of the 2 equations are in the SDATA= data set D.SD."), std::string::npos)
      << part.out;
  const std::vector<Matrix> m = matrices(part.json, "SData");
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].labels, std::vector<std::string>{"Z"});
  EXPECT_EQ(m[0].values, (std::vector<std::vector<double>>{{3}}));

  const struct {
    const char* what;
    std::string text;
    std::string options;
    std::vector<std::string> messages;
  } refused[] = {
      {"no _NAME_", "Y,Z\n2,3\n", "", {"ERROR: The data set D.SD has no variable _NAME_"}},
      {"no equation column", "_NAME_,Q\nY,2\n", "", {"ERROR: No equation of the model is a numeric variable"}},
      {"no row of the type, which is compared exactly",
       "_NAME_,_TYPE_,Y,Z\nY,ols,2,0.5\nZ,ols,0.5,3\n",
       "type=OLS",
       {"ERROR: The data set D.SD gives no matrix values.", "NOTE: No row has the requested type OLS"}},
      {"no _TYPE_ with TYPE=", "_NAME_,Y,Z\nY,2,0.5\n", "type=OLS",
       {"ERROR: The data set D.SD has no variable _TYPE_"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    write("sd.csv", c.text);
    const e2e::Result r = run(std::string(kSurModel) + "  fit y z / sur sdata=d.sd " + c.options + ";\nrun;\nquit;\n");
    for (const std::string& msg : c.messages) EXPECT_NE(r.out.find(msg), std::string::npos) << msg << "\n" << r.out;
    EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
  }

  // Two rows for one equation (of the type asked for): which one holds its
  // values is not clear, so the fit stops with one error naming the row.
  // Rows of other types for the same equation do not count.
  const struct {
    const char* what;
    std::string text;
    std::string options;
    const char* row;  // null: accepted
  } repeats[] = {
      {"same name twice", "_NAME_,Y,Z\nY,2,0.5\nZ,0.5,3\nY,4,0.5\n", "", "Y"},
      {"same name in another case", "_NAME_,Y,Z\nY,2,0.5\nZ,0.5,3\nz,0.5,5\n", "", "Z"},
      {"twice within the type asked for",
       "_NAME_,_TYPE_,Y,Z\nY,OLS,2,0.5\nZ,OLS,0.5,3\nY,SUR,9,9\nZ,OLS,0.5,4\n", "type=OLS", "Z"},
      {"once per type", "_NAME_,_TYPE_,Y,Z\nY,OLS,2,0.5\nZ,OLS,0.5,3\nY,SUR,9,9\nZ,SUR,9,9\n", "type=OLS",
       nullptr},
  };
  for (const auto& c : repeats) {
    SCOPED_TRACE(c.what);
    write("sd.csv", c.text);
    const e2e::Result r = run(std::string(kSurModel) + "  fit y z / sur sdata=d.sd " + c.options + ";\nrun;\nquit;\n");
    if (!c.row) {
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
      continue;
    }
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    ASSERT_FALSE(errors.empty()) << r.out;
    EXPECT_EQ(errors[0], "ERROR: The SDATA= data set D.SD gives the row of " + std::string(c.row) +
                             " twice: which of the two holds its values is not clear.")
        << r.out;
    EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
    EXPECT_EQ(r.status, 2) << r.out;
  }

  // _NULL_: a note, no matrix, and SUR takes its S from OLS as without SDATA=.
  const e2e::Result null = run(std::string(kSurModel) + "  fit y z / sur sdata=_null_ outest=d.e;\nrun;\nquit;\n");
  ASSERT_EQ(null.status, 0) << null.out;
  EXPECT_NE(null.out.find("NOTE: The data set _NULL_ is _NULL_: no matrix is read from it."), std::string::npos)
      << null.out;
  const e2e::Result plain = run(std::string(kSurModel) + "  fit y z / sur outest=d.e2;\nrun;\nquit;\n");
  EXPECT_EQ(rowsOf(readCsv(member("E.csv")), "SUR"), rowsOf(readCsv(member("E2.csv")), "SUR"));
}

// ------------------------------------------------------------------ ESTDATA= and PARMSDATA=

namespace {

// The values of the ParmReadIn factoids, in order.
std::vector<std::vector<double>> parmReadIn(const std::string& json) {
  std::vector<std::vector<double>> v;
  const auto doc = e2e::Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.contains("objects")) return v;
  for (const auto& o : doc["objects"]) {
    if (o.value("name", "") != "ParmReadIn") continue;
    std::vector<double> cells;
    for (const auto& c : o["facts"]) cells.push_back(c["raw"].is_number() ? c["raw"].get<double>() : NAN);
    v.push_back(cells);
  }
  return v;
}

}  // namespace

TEST_F(InDataE2E, EstdataGivesTheStartValues) {
  // With no iteration allowed the estimates reported are the start values.
  const std::string est =
      "_NAME_,_TYPE_,A,B\n\"\",OLS,1,2\n\"\",2sls,3,4\n\"\",2SLS,5,6\nA,2SLS,0.1,0\n\"\",,7,8\n";
  const struct {
    const char* what;
    std::string text;
    std::string options;
    double a, b;
  } cases[] = {
      {"TYPE= takes the first matching row, any case", est, "type=2sls", 3, 4},
      {"a blank _TYPE_ matches every type", "_NAME_,_TYPE_,A,B\n\"\",,7,8\n\"\",2SLS,5,6\n", "type=2sls", 7, 8},
      {"a shorter _TYPE_ matches as a prefix", "_NAME_,_TYPE_,A,B\n\"\",2,9,10\n\"\",2SLS,5,6\n", "type=2sls", 9, 10},
      {"without TYPE= the last estimates row wins", est, "", 7, 8},
      {"without _NAME_ every row is an estimates row", "A,B\n1,2\n11,12\n", "", 11, 12},
      {"a missing value makes the start missing", "A,B\n1,.\n", "", 1, NAN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("est.csv", c.text);
    const e2e::Result r = run(
        "model data=d.dd;\n  parms a b;\n  y = a + b*x;\n  fit y / ols estdata=d.est maxiter=0 outest=d.o " +
            c.options + ";\nrun;\nquit;\n",
        true);
    const std::vector<std::vector<double>> f = parmReadIn(r.json);
    ASSERT_EQ(f.size(), 1u) << r.out;
    ASSERT_EQ(f[0].size(), 2u);
    EXPECT_EQ(f[0][0], c.a);
    if (std::isnan(c.b)) {
      EXPECT_TRUE(std::isnan(f[0][1]));
    }
    else EXPECT_EQ(f[0][1], c.b);
    EXPECT_NE(r.out.find("NOTE: 2 parameter values were read from the data set D.EST."), std::string::npos) << r.out;
    if (std::isnan(c.b)) continue;
    // The method starts there: its (not converged) estimates row holds them.
    const Csv o = readCsv(member("O.csv"));
    ASSERT_GE(o.rows.size(), 1u) << r.out;
    EXPECT_EQ(o.num(0, "A"), c.a);
    EXPECT_EQ(o.num(0, "B"), c.b);
  }
}

// An ESTDATA= set with the BY variables of the input is read group by
// group: each BY group starts from its own row; a set without them serves
// every group.
TEST_F(InDataE2E, EstdataWithTheByVariablesStartsEachGroupFromItsRows) {
  write("gd.csv", "g,x,y\n1,1,2\n1,2,3\n1,3,5\n2,1,4\n2,2,7\n2,3,9\n");
  const struct {
    const char* what;
    std::string est;
    double want[2][2];
  } cases[] = {
      {"per group", "g,A,B\n1,10,20\n2,30,40\n", {{10, 20}, {30, 40}}},
      {"one row for all", "A,B\n5,6\n", {{5, 6}, {5, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("ge.csv", c.est);
    const e2e::Result r = run(
        "model data=d.gd;\n  parms a b;\n  y = a + b*x;\n  by g;\n"
        "  fit y / ols estdata=d.ge maxiter=0 outest=d.o;\nrun;\nquit;\n");
    EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    const Csv o = readCsv(member("O.csv"));
    ASSERT_EQ(o.rows.size(), 2u) << r.out;
    for (size_t k = 0; k < 2; ++k) {
      EXPECT_EQ(o.num(k, "g"), double(k + 1));
      EXPECT_EQ(o.num(k, "A"), c.want[k][0]) << k;
      EXPECT_EQ(o.num(k, "B"), c.want[k][1]) << k;
    }
  }
}

TEST_F(InDataE2E, OutestReadBackAsEstdataReproducesTheEstimates) {
  const e2e::Result first = run(kSurModel + std::string("  fit y z / ols sur outest=d.e outcov;\nrun;\nquit;\n"));
  ASSERT_EQ(first.status, 0) << first.out;
  // The SUR row as start values, the same iterations from there.
  const e2e::Result second = run(
      kSurModel + std::string("  fit y z / ols estdata=d.e type=OLS outest=d.e2;\nrun;\nquit;\n"), true);
  ASSERT_EQ(second.status, 0) << second.out;
  const Csv e1 = readCsv(member("E.csv")), e2 = readCsv(member("E2.csv"));
  const std::vector<std::vector<double>> f = parmReadIn(second.json);
  ASSERT_EQ(f.size(), 1u);
  for (int j = 0; j < 4; ++j) EXPECT_EQ(f[0][(size_t)j], e1.num(0, std::string(1, (char)('A' + j))));
  EXPECT_EQ(rowsOf(e1, "OLS")[0], rowsOf(e2, "OLS")[0]);
}

TEST_F(InDataE2E, EstdataRefusals) {
  const struct {
    const char* what;
    std::string text;
    std::string options;
    std::string message;
  } cases[] = {
      {"no parameter variable", "_NAME_,Q\n\"\",1\n", "", "ERROR: No parameter of the model is a numeric variable of the ESTDATA= data set D.EST."},
      {"no row of the type", "_NAME_,_TYPE_,A,B\n\"\",OLS,1,2\n", "type=SUR", "ERROR: The data set D.EST gives no estimates and no covariance values."},
      {"no _TYPE_ with TYPE=", "A,B\n1,2\n", "type=SUR", "ERROR: The data set D.EST has no variable _TYPE_"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("est.csv", c.text);
    const e2e::Result r = run("model data=d.dd;\n  parms a b;\n  y = a + b*x;\n  fit y / ols estdata=d.est " +
                              c.options + ";\nrun;\nquit;\n");
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
  // One parameter of two: the note names the one read, and the fit goes on.
  write("est.csv", "A\n5\n");
  const e2e::Result r = run("model data=d.dd;\n  parms a b;\n  y = a + b*x;\n  fit y / ols estdata=d.est;\nrun;\nquit;\n");
  EXPECT_NE(r.out.find("NOTE: Only 1 of the 2 parameters are in the ESTDATA= data set D.EST."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Nonlinear OLS Parameter Estimates"), std::string::npos) << r.out;
}

// A parameter's column that is character in ESTDATA= or PARMSDATA= is left
// out with a warning, and the step goes on with the numeric ones: the fit
// is that of the same program without the column, and the status says a
// warning was given.
TEST_F(InDataE2E, ACharacterParameterColumnIsSkippedWithAWarning) {
  const std::string fit = "  fit y / ols maxiter=0 outest=d.o;\nrun;\nquit;\n";
  write("bad.csv", "A,B\n7,x\n");
  write("good.csv", "A\n7\n");
  for (const std::string option : {"estdata", "parmsdata"}) {
    SCOPED_TRACE(option);
    const std::string upper = option == "estdata" ? "ESTDATA" : "PARMSDATA";
    auto program = [&](const std::string& set) {
      const std::string use = option + "=d." + set;
      return option == "estdata"
                 ? "model data=d.dd;\n  parms a 0.5 b 0.25;\n  y = a + b*x;\n  fit y / ols maxiter=0 " + use +
                       " outest=d.o;\nrun;\nquit;\n"
                 : "model data=d.dd " + use + ";\n  parms a 0.5 b 0.25;\n  y = a + b*x;\n" + fit;
    };
    const e2e::Result bad = run(program("bad"), true);
    EXPECT_EQ(bad.status, 1) << bad.out;
    EXPECT_EQ(e2e::lines(bad.out, "WARNING: The variable B of the " + upper + "= data set D.BAD is not numeric.").size(),
              1u)
        << bad.out;
    EXPECT_TRUE(e2e::lines(bad.out, "ERROR:").empty()) << bad.out;
    EXPECT_NE(bad.out.find("NOTE: Only 1 of the 2 parameters are in the " + upper + "= data set D.BAD."),
              std::string::npos)
        << bad.out;
    const Csv withBad = readCsv(member("O.csv"));
    const e2e::Result good = run(program("good"));
    ASSERT_EQ(good.status, 0) << good.out;
    const Csv withGood = readCsv(member("O.csv"));
    ASSERT_EQ(withBad.rows.size(), 1u) << bad.out;
    ASSERT_EQ(withGood.rows.size(), 1u) << good.out;
    // The estimates: A from the data set, B at its PARMS value, as without
    // the column.
    EXPECT_EQ(withBad.num(0, "A"), 7);
    EXPECT_EQ(withBad.num(0, "B"), 0.25);
    EXPECT_EQ(withBad.num(0, "A"), withGood.num(0, "A"));
    EXPECT_EQ(withBad.num(0, "B"), withGood.num(0, "B"));
  }
}

TEST_F(InDataE2E, ParmsdataStoresTheLastRowAsEstimates) {
  // The last row becomes the stored results, as if a fit had made them: a
  // FIT that may not iterate starts there and reports them, not the PARMS
  // values.
  const std::string fit = "  fit y / ols maxiter=0 outest=d.o;\nrun;\nquit;\n";
  write("pd.csv", "A,B,Q\n1,2,3\n7,8,9\n");
  const e2e::Result r =
      run("model data=d.dd parmsdata=d.pd;\n  parms a 0.5 b 0.25;\n  y = a + b*x;\n" + fit, true);
  EXPECT_NE(r.out.find("NOTE: 2 parameter values were read from the PARMSDATA= data set D.PD."), std::string::npos)
      << r.out;
  const std::vector<std::vector<double>> f = parmReadIn(r.json);
  ASSERT_EQ(f.size(), 1u) << r.out;
  EXPECT_EQ(f[0], (std::vector<double>{7, 8}));
  const Csv o = readCsv(member("O.csv"));
  ASSERT_EQ(o.rows.size(), 1u) << r.out;
  EXPECT_EQ(o.num(0, "A"), 7);
  EXPECT_EQ(o.num(0, "B"), 8);

  write("pd.csv", "A\n4\n");
  const e2e::Result some = run("model data=d.dd parmsdata=d.pd;\n  parms a b;\n  y = a + b*x;\n" + fit);
  EXPECT_NE(some.out.find("NOTE: Only 1 of the 2 parameters are in the PARMSDATA= data set D.PD."), std::string::npos)
      << some.out;
  write("pd.csv", "Q\n4\n");
  const e2e::Result none = run("model data=d.dd parmsdata=d.pd;\n  parms a b;\n  y = a + b*x;\n" + fit);
  EXPECT_NE(none.out.find("ERROR: No parameter of the model is a numeric variable of the PARMSDATA= data set D.PD."),
            std::string::npos)
      << none.out;
}

TEST_F(InDataE2E, EveryFitTaskOfTheStepReadsEstdataAndSdata) {
  // Two FIT tasks of one step: the second opens each data set again.
  write("est.csv", "A,B,C,D\n1,2,3,4\n");
  write("sd.csv", "_NAME_,Y,Z\nY,2,0.5\nZ,0.5,3\n");
  const e2e::Result r = run(std::string(kSurModel) +
                                "  fit y z / sur estdata=d.est sdata=d.sd;\n"
                                "  fit y z / sur estdata=d.est sdata=d.sd outsused=d.su2;\n"
                                "run;\nquit;\n",
                            true);
  const std::vector<std::vector<double>> f = parmReadIn(r.json);
  ASSERT_EQ(f.size(), 2u) << r.out;
  EXPECT_EQ(f[1], (std::vector<double>{1, 2, 3, 4}));
  // The output data sets are those of the last statement: the second task
  // weighted with the matrix it read.
  const Csv u2 = readCsv(member("SU2.csv"));
  ASSERT_EQ(u2.rows.size(), 2u) << r.out;
  EXPECT_EQ(u2.num(0, "Y"), 2);
  EXPECT_EQ(u2.num(0, "Z"), 0.5);
  EXPECT_EQ(u2.num(1, "Z"), 3);
}

// ------------------------------------------------------------------ input sets per FIT statement

namespace {

std::string sdataCsv(const double s[2][2]) {
  std::ostringstream o;
  o.precision(17);
  o << "_NAME_,Y,Z\nY," << s[0][0] << ',' << s[0][1] << "\nZ," << s[1][0] << ',' << s[1][1] << '\n';
  return o.str();
}

const double kS1[2][2] = {{2, 0.5}, {0.5, 3}};
const double kS2[2][2] = {{1, -0.6}, {-0.6, 4}};

// The estimates row of `type` in an OUTEST= data set, by parameter.
std::vector<double> estimates(const Csv& c, const std::string& type, const std::vector<std::string>& parms) {
  std::vector<double> v;
  for (size_t r = 0; r < c.rows.size(); ++r)
    if (c.cell(r, "_TYPE_") == type && c.text(r, "_NAME_").empty())
      for (const std::string& p : parms) v.push_back(c.num(r, p));
  return v;
}

void expectClose(const std::vector<double>& got, const std::vector<double>& want, double rel) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_NEAR(got[i], want[i], rel * std::max(1.0, std::fabs(want[i]))) << i;
}

}  // namespace

TEST_F(InDataE2E, EachFitStatementStartsFromTheEstdataItNames) {
  write("e1.csv", "A,B\n1,2\n");
  write("e2.csv", "A,B\n5,6\n");
  const std::string head = "model data=d.dd;\n  parms a b;\n  y = a + b*x;\n";
  // Two statements naming different sets: each starts (and, allowed no
  // iteration, ends) where its own set says.
  const e2e::Result both = run(head +
                                   "  fit y / ols estdata=d.e1 maxiter=0 outest=d.o1;\n"
                                   "  fit y / ols estdata=d.e2 maxiter=0 outest=d.o2;\nrun;\nquit;\n",
                               true);
  // (The iteration limit gives a warning.)
  ASSERT_EQ(both.out.find("ERROR"), std::string::npos) << both.out;
  EXPECT_EQ(parmReadIn(both.json), (std::vector<std::vector<double>>{{1, 2}, {5, 6}})) << both.out;
  EXPECT_EQ(estimates(readCsv(member("O1.csv")), "OLS", {"A", "B"}), (std::vector<double>{1, 2}));
  EXPECT_EQ(estimates(readCsv(member("O2.csv")), "OLS", {"A", "B"}), (std::vector<double>{5, 6}));
  // Each task lists the set it read among its data sets.
  EXPECT_NE(both.out.find("ESTDATA=    D.E1"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("ESTDATA=    D.E2"), std::string::npos) << both.out;

  // A statement naming none reads none: it starts from the estimates of
  // the FIT before it, not from that FIT's set.
  const e2e::Result later = run(head +
                                    "  fit y / ols estdata=d.e1 outest=d.o1;\n"
                                    "  fit y / ols maxiter=0 outest=d.o2;\nrun;\nquit;\n",
                                true);
  ASSERT_EQ(later.out.find("ERROR"), std::string::npos) << later.out;
  EXPECT_EQ(parmReadIn(later.json).size(), 1u) << later.out;
  const std::vector<double> first = estimates(readCsv(member("O1.csv")), "OLS", {"A", "B"});
  ASSERT_EQ(first.size(), 2u);
  EXPECT_GT(std::fabs(first[0] - 1) + std::fabs(first[1] - 2), 1e-3);
  EXPECT_EQ(estimates(readCsv(member("O2.csv")), "OLS", {"A", "B"}), first);
}

TEST_F(InDataE2E, EstdataOfALaterRunGroupReadsAnEarlierGroupsOutest) {
  // The first group writes start values (no iteration) and then fits: the
  // second group's FIT starts from the set, not from the last estimates.
  const e2e::Result r = run(
      "model data=d.dd;\n  parms a 3 b 4;\n  y = a + b*x;\n"
      "  fit y / ols maxiter=0 outest=d.g1;\n  fit y / ols;\nrun;\n"
      "  fit y / ols estdata=d.g1 maxiter=0 outest=d.g2;\nrun;\nquit;\n",
      true);
  ASSERT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  EXPECT_EQ(parmReadIn(r.json), (std::vector<std::vector<double>>{{3, 4}})) << r.out;
  EXPECT_EQ(estimates(readCsv(member("G2.csv")), "OLS", {"A", "B"}), (std::vector<double>{3, 4}));
}

TEST_F(InDataE2E, EachFitStatementWeightsSurWithTheSdataItNames) {
  write("s1.csv", sdataCsv(kS1));
  write("s2.csv", sdataCsv(kS2));
  const std::vector<std::string> parms = {"A", "B", "C", "D"};
  // One FIT per run: the estimates each S gives.
  std::vector<double> single[2];
  for (int k = 0; k < 2; ++k) {
    const std::string n = std::to_string(k + 1);
    const e2e::Result r =
        run(std::string(kSurModel) + "  fit y z / sur sdata=d.s" + n + " outest=d.single" + n + ";\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    single[k] = estimates(readCsv(member("SINGLE" + n + ".csv")), "SUR", parms);
    ASSERT_EQ(single[k].size(), 4u) << r.out;
  }
  double apart = 0;
  for (size_t j = 0; j < 4; ++j) apart += std::fabs(single[0][j] - single[1][j]);
  ASSERT_GT(apart, 1e-4) << "the two matrices must give different estimates";

  // SDATA= on the model statement is the default of every FIT that names
  // none, in this run group and the next; a FIT naming its own uses that.
  const e2e::Result r = run(
      "model data=d.dd sdata=d.s1;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x*x;\n"
      "  fit y z / sur outsused=d.u1 outest=d.e1;\n"
      "  fit y z / sur sdata=d.s2 outsused=d.u2 outest=d.e2;\n"
      "  fit y z / sur outsused=d.u3 outest=d.e3;\nrun;\n"
      "  fit y z / sur outsused=d.u4 outest=d.e4;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const struct {
    const char* member;
    int set;
  } cases[] = {{"1", 0}, {"2", 1}, {"3", 0}, {"4", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("FIT ") + c.member);
    const double(*s)[2] = c.set == 0 ? kS1 : kS2;
    const auto used = rowsOf(readCsv(member(std::string("U") + c.member + ".csv")), "SUR");
    ASSERT_EQ(used.size(), 2u) << r.out;
    const Csv u = readCsv(member(std::string("U") + c.member + ".csv"));
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(u.num(i, "Y"), s[i][0]) << i;
      EXPECT_EQ(u.num(i, "Z"), s[i][1]) << i;
    }
    // The start values differ from the single runs' (an earlier FIT's
    // estimates), the linear model's estimates do not.
    expectClose(estimates(readCsv(member(std::string("E") + c.member + ".csv")), "SUR", parms), single[c.set], 1e-9);
  }

  // RESET's SDATA= is the new default, for its run group and the next.
  const e2e::Result reset = run(
      "model data=d.dd sdata=d.s1;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x*x;\n"
      "  fit y z / sur outest=d.r1;\nrun;\n  reset sdata=d.s2;\n  fit y z / sur outest=d.r2;\nrun;\n"
      "  fit y z / sur outest=d.r3;\nrun;\nquit;\n");
  ASSERT_EQ(reset.status, 0) << reset.out;
  const std::pair<const char*, int> after[] = {{"R1.csv", 0}, {"R2.csv", 1}, {"R3.csv", 1}};
  for (const auto& [m, set] : after) {
    SCOPED_TRACE(m);
    expectClose(estimates(readCsv(member(m)), "SUR", parms), single[set], 1e-9);
  }
}

TEST_F(InDataE2E, EachFitStatementWeightsGmmWithTheVdataItNames) {
  // One equation, three instruments: over-identified, so the weight matters.
  std::ofstream(root_ / "lib" / "dw.csv") << "x,w,y\n1,0.3,2.1\n2,1.1,3.9\n3,0.7,6.2\n4,2.2,7.8\n5,1.9,10.1\n"
                                             "6,3.1,11.7\n7,2.4,14.4\n8,4.0,15.8\n";
  const char* labels[3][2] = {{"Y", "1"}, {"Y", "X"}, {"Y", "W"}};
  const double v[2][3][3] = {{{1, 0.2, 0.1}, {0.2, 2, 0.3}, {0.1, 0.3, 3}},
                             {{4, -1, 0.5}, {-1, 1, 0.2}, {0.5, 0.2, 0.5}}};
  for (int k = 0; k < 2; ++k) {
    std::ostringstream s;
    s << kVHead;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c <= r; ++c)
        s << "GMM," << labels[r][0] << ',' << labels[c][0] << ',' << labels[r][1] << ',' << labels[c][1] << ','
          << v[k][r][c] << '\n';
    write("v" + std::to_string(k + 1) + ".csv", s.str());
  }
  const std::string head = "model data=d.dw;\n  parms a b;\n  y = a + b*x;\n";
  auto fit = [](int k, const std::string& out) {
    return "  fit y / gmm vdata=d.v" + std::to_string(k) + " outest=d." + out + " details;\n  instruments x w;\n";
  };
  std::vector<double> single[2];
  for (int k = 0; k < 2; ++k) {
    const std::string out = "single" + std::to_string(k + 1);
    const e2e::Result r = run(head + fit(k + 1, out) + "run;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    single[k] = estimates(readCsv(member("SINGLE" + std::to_string(k + 1) + ".csv")), "GMM", {"A", "B"});
    ASSERT_EQ(single[k].size(), 2u) << r.out;
  }
  ASSERT_GT(std::fabs(single[0][1] - single[1][1]), 1e-4) << "the two weights must give different estimates";

  const e2e::Result r = run(head + fit(1, "g1") + fit(2, "g2") + "run;\nquit;\n", true);
  ASSERT_EQ(r.status, 0) << r.out;
  const std::vector<Matrix> m = matrices(r.json, "GMMCovariance");
  ASSERT_EQ(m.size(), 2u) << r.out;
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(m[(size_t)k].values.size(), 3u);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(m[(size_t)k].values[(size_t)i][(size_t)j], v[k][std::max(i, j)][std::min(i, j)]);
    expectClose(estimates(readCsv(member("G" + std::to_string(k + 1) + ".csv")), "GMM", {"A", "B"}), single[k], 1e-9);
  }
}

// FIT reads one S matrix for all its BY groups. The OUTS= of a fit by
// groups holds one matrix per group: given back as SDATA= to a fit by the
// same groups it is refused with a message that says why, not read as
// "a row given twice" nor as the last group's matrix for every group. Two
// rows of one equation within one group are the plain repeat. One group's
// rows weight every group's SUR, as the OLS S of that group would.
TEST_F(InDataE2E, SdataOfAFitByGroupsIsOneMatrix) {
  write("gsur.csv",
        "g,x,y,z\n1,1,2.1,0.5\n1,2,3.9,1.7\n1,3,6.2,1.1\n1,4,7.8,2.9\n1,5,10.1,2.0\n1,6,11.7,3.8\n"
        "2,1,1.2,3.1\n2,2,2.8,2.2\n2,3,2.9,4.9\n2,4,4.7,3.6\n2,5,5.1,7.3\n2,6,6.6,5.0\n");
  const std::string eqs = "model data=d.gsur;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x*x;\n";
  const std::string model = eqs + "  by g;\n";
  const e2e::Result first = run(model + "  fit y z / ols sur outs=d.s outest=d.e;\nrun;\nquit;\n");
  ASSERT_EQ(first.status, 0) << first.out;
  const Csv s = readCsv(member("S.csv"));
  ASSERT_EQ(s.rows.size(), 8u) << first.out;  // OLS and SUR rows of each group

  const struct {
    const char* what;
    std::string program;
    std::string error;
  } refused[] = {
      {"a matrix per group", model + "  fit y z / sur sdata=d.s type=OLS;\nrun;\nquit;\n",
       "ERROR: The SDATA= data set D.S gives the row of Y more than once and carries the BY variables G: it holds a "
       "matrix for each BY group, as OUTS= of a fit with BY groups writes it. FIT reads one S matrix for all its BY "
       "groups; give SDATA= the rows of one group."},
      {"two rows within a group", model + "  fit y z / sur sdata=d.s;\nrun;\nquit;\n",
       "ERROR: The SDATA= data set D.S gives the row of Y twice: which of the two holds its values is not clear."},
      {"no BY groups in the fit", eqs + "  fit y z / sur sdata=d.s type=OLS;\nrun;\nquit;\n",
       "ERROR: The SDATA= data set D.S gives the row of Y twice: which of the two holds its values is not clear."},
      {"one row from each of two groups", model + "  fit y z / sur sdata=d.split;\nrun;\nquit;\n",
       "ERROR: The SDATA= data set D.SPLIT gives the row of Z in another BY group of G than the rows before it. FIT "
       "reads one S matrix for all its BY groups; give SDATA= the rows of one group."},
      {"not symmetric", eqs + "  fit y z / sur sdata=d.asym;\nrun;\nquit;\n",
       "ERROR: The matrix of the SDATA= data set D.ASYM is not symmetric: the row of Y gives 0.68 in the column of "
       "Z, and the row of Z gives 1.5 in the column of Y."},
  };
  write("split.csv", "g,_NAME_,Y,Z\n1,Y,2,0.5\n2,Z,0.5,3\n");
  write("asym.csv", "_NAME_,Y,Z\nY,2,0.68\nZ,1.5,3\n");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const e2e::Result r = run(c.program);
    EXPECT_EQ(r.status, 2) << r.out;
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    ASSERT_FALSE(errors.empty()) << r.out;
    EXPECT_EQ(errors[0], c.error) << r.out;
    EXPECT_EQ(r.out.find("Parameter Estimates"), std::string::npos) << r.out;
  }

  // The OLS rows of the second group (the BY column kept) are one matrix.
  std::ostringstream one;
  one.precision(17);
  one << "g,_NAME_,Y,Z\n";
  std::vector<size_t> picked;
  for (size_t r = 0; r < s.rows.size(); ++r)
    if (s.num(r, "g") == 2 && s.cell(r, "_TYPE_") == "OLS") {
      one << "2," << s.cell(r, "_NAME_") << ',' << s.num(r, "Y") << ',' << s.num(r, "Z") << '\n';
      picked.push_back(r);
    }
  ASSERT_EQ(picked.size(), 2u);
  write("s2.csv", one.str());
  const e2e::Result each = run(model + "  fit y z / sur sdata=d.s2 outsused=d.su outest=d.e2;\nrun;\nquit;\n");
  ASSERT_EQ(each.status, 0) << each.out;
  EXPECT_EQ(each.out.find("At OLS Iteration"), std::string::npos) << each.out;
  // Both groups weighted with that matrix...
  const Csv su = readCsv(member("SU.csv"));
  ASSERT_EQ(su.rows.size(), 4u) << each.out;
  for (size_t r = 0; r < su.rows.size(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(su.num(r, "Y"), s.num(picked[r % 2], "Y"));
    EXPECT_EQ(su.num(r, "Z"), s.num(picked[r % 2], "Z"));
  }
  // ...so the second group's SUR is the one that took its own OLS S, and
  // the first group's is not.
  const Csv e1 = readCsv(member("E.csv")), e2 = readCsv(member("E2.csv"));
  std::vector<std::vector<double>> sur1, sur2;
  for (size_t r = 0; r < e1.rows.size(); ++r)
    if (e1.cell(r, "_TYPE_") == "SUR")
      sur1.push_back({e1.num(r, "g"), e1.num(r, "A"), e1.num(r, "B"), e1.num(r, "C"), e1.num(r, "D")});
  for (size_t r = 0; r < e2.rows.size(); ++r)
    if (e2.cell(r, "_TYPE_") == "SUR")
      sur2.push_back({e2.num(r, "g"), e2.num(r, "A"), e2.num(r, "B"), e2.num(r, "C"), e2.num(r, "D")});
  ASSERT_EQ(sur1.size(), 2u);
  ASSERT_EQ(sur2.size(), 2u);
  double groupOneMoved = 0;
  for (size_t p = 1; p < 5; ++p) {
    EXPECT_NEAR(sur2[1][p], sur1[1][p], 1e-12 * std::max(1.0, std::fabs(sur1[1][p]))) << p;
    groupOneMoved = std::max(groupOneMoved, std::fabs(sur2[0][p] - sur1[0][p]));
  }
  EXPECT_GT(groupOneMoved, 1e-6);
}

// The SDATA= reader of a fit by groups binds the BY columns as well: a
// per-group matrix mutated cell by cell (BY values as text, missing, huge,
// over-long; rows repeated or dropped) ends every run with its status and,
// when it stops, an ERROR that says why; no run crashes or hangs.
TEST_F(InDataE2E, MutatedPerGroupSdataRunsEndAndSayWhatWentWrong) {
  write("gsur.csv",
        "g,x,y,z\n1,1,2.1,0.5\n1,2,3.9,1.7\n1,3,6.2,1.1\n1,4,7.8,2.9\n2,1,1.2,3.1\n2,2,2.8,2.2\n2,3,2.9,4.9\n"
        "2,4,4.7,3.6\n");
  const std::vector<std::vector<std::string>> base = {
      {"g", "_NAME_", "Y", "Z"}, {"1", "Y", "2", "0.5"}, {"1", "Z", "0.5", "3"},
      {"2", "Y", "1", "-0.2"},  {"2", "Z", "-0.2", "4"}};
  const std::vector<std::string> cells = {"", ".", "x", "1e308", "-1", "2", "Y", "Z", "g", std::string(300, 'q'),
                                          "\"1\"", "1e-320", "nan"};
  std::mt19937 rng(92);
  int stopped = 0, ran = 0;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::vector<std::string>> t = base;
    const int edits = 1 + (int)(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t r = rng() % t.size();
      switch (rng() % 4) {
        case 0:
        case 1: t[r][rng() % t[r].size()] = cells[rng() % cells.size()]; break;
        case 2: t.push_back(t[1 + rng() % (t.size() - 1)]); break;
        default:
          if (t.size() > 2) t.erase(t.begin() + 1 + (long)(rng() % (t.size() - 1)));
      }
    }
    std::string text;
    for (const auto& row : t) {
      for (size_t c = 0; c < row.size(); ++c) (text += c ? "," : "") += row[c];
      text += '\n';
    }
    write("sg.csv", text);
    SCOPED_TRACE(text);
    const e2e::Result r =
        run("model data=d.gsur;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x*x;\n  by g;\n"
            "  fit y z / sur sdata=d.sg;\nrun;\nquit;\n");
    ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 2) << r.status << "\n" << r.out;
    if (r.status == 2) {
      ++stopped;
      EXPECT_FALSE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
    } else {
      ++ran;
    }
  }
  // The mutations reach both sides.
  EXPECT_GT(stopped, 0);
  EXPECT_GT(ran, 0);
}
