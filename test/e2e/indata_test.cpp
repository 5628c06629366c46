// Estimation inputs read from data sets, through the command: the
// moment-condition covariance of VDATA=, the residual covariance of SDATA=,
// the start values of ESTDATA= and the stored estimates of PARMSDATA=.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/run_support.h"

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

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The matrices named `name` among the output objects, in order.
struct Matrix {
  std::vector<std::string> labels;
  std::vector<std::vector<double>> values;
};
std::vector<Matrix> matrices(const std::string& json, const std::string& name) {
  std::vector<Matrix> v;
  const auto doc = nlohmann::json::parse(json, nullptr, false);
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

class InDataE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    root_ = fs::temp_directory_path() / ("tvx-e2e-in-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "lib");
    std::ofstream(root_ / "lib" / "dd.csv") << dataCsv();
  }
  void TearDown() override { fs::remove_all(root_); }

  e2e::Result run(const std::string& program, bool json = false) {
    std::ofstream(root_ / "p.tvx") << program;
    const std::string args = "--lib d=" + (root_ / "lib").string();
    return json ? e2e::runJson("", (root_ / "p.tvx").string(), args)
                : e2e::run("", (root_ / "p.tvx").string(), args);
  }
  void write(const std::string& member, const std::string& text) { std::ofstream(root_ / "lib" / member) << text; }
  fs::path member(const std::string& name) const { return root_ / "lib" / name; }

  fs::path root_;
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
