// Output data sets of FIT through the command: OUTEST= (estimates and
// covariance rows), OUTS= and OUTSUSED=, and OUT= rows, checked against
// weighted least squares computed here from the data; a failed step keeps
// an earlier member as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <cstring>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace fs = std::filesystem;

namespace {

using e2e::Csv;
using e2e::readCsv;
using e2e::slurp;

// The data: two equations y = a + b x and z = c + d x, weights w.
const double kX[] = {1, 2, 3, 4, 5, 6};
const double kY[] = {2.1, 3.9, 6.2, 7.8, 10.1, 11.7};
const double kZ[] = {0.5, 1.7, 1.1, 2.9, 2.0, 3.8};
const double kW[] = {1, 4, 1, 4, 1, 4};
constexpr int kN = 6;

std::string dataCsv() {
  std::ostringstream s;
  s.precision(17);
  s << "g,x,y,z,w\n";
  for (int i = 0; i < kN; ++i) s << 7 << ',' << kX[i] << ',' << kY[i] << ',' << kZ[i] << ',' << kW[i] << '\n';
  return s.str();
}

// Weighted least squares of v on (1, x): intercept, slope, the weighted
// residuals' sum of squares and (X'WX)^-1.
struct Line {
  double a, b, sse, inv[2][2];
  std::vector<double> r;
};
Line wls(const double* v, bool weighted) {
  double s0 = 0, s1 = 0, s2 = 0, t0 = 0, t1 = 0;
  for (int i = 0; i < kN; ++i) {
    const double w = weighted ? kW[i] : 1;
    s0 += w;
    s1 += w * kX[i];
    s2 += w * kX[i] * kX[i];
    t0 += w * v[i];
    t1 += w * kX[i] * v[i];
  }
  const double det = s0 * s2 - s1 * s1;
  Line l{};
  l.inv[0][0] = s2 / det;
  l.inv[1][1] = s0 / det;
  l.inv[0][1] = l.inv[1][0] = -s1 / det;
  l.a = l.inv[0][0] * t0 + l.inv[0][1] * t1;
  l.b = l.inv[1][0] * t0 + l.inv[1][1] * t1;
  for (int i = 0; i < kN; ++i) {
    const double w = weighted ? kW[i] : 1;
    const double r = v[i] - l.a - l.b * kX[i];
    l.r.push_back(r);
    l.sse += w * r * r;
  }
  return l;
}

class OutDataE2E : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    std::ofstream(root_ / "lib" / "dd.csv") << dataCsv();
  }

  e2e::Result run(const std::string& program) {
    std::ofstream(root_ / "p.tvx") << program;
    return e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  }
  fs::path member(const std::string& name) const { return root_ / "lib" / name; }

};

}  // namespace

TEST_F(OutDataE2E, OutestHasTheLayoutTheEstimatesAndTheCovarianceRows) {
  const e2e::Result r = run(
      "model data=d.dd;\n  parms a b;\n  y = a + b*x;\n  by g;\n"
      "  fit y / ols outest=d.est outcov;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv e = readCsv(member("EST.csv"));
  const std::vector<std::string> head{"g", "_NAME_", "_TYPE_", "_STATUS_", "_NUSED_", "A", "B"};
  EXPECT_EQ(e.head, head);
  ASSERT_EQ(e.rows.size(), 3u);
  const Line l = wls(kY, false);
  const double s2 = l.sse / (kN - 2);
  // The estimates row, then one covariance row per parameter.
  EXPECT_EQ(e.text(0, "_NAME_"), "");
  EXPECT_EQ(e.text(1, "_NAME_"), "A");
  EXPECT_EQ(e.text(2, "_NAME_"), "B");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(e.num(i, "g"), 7);
    EXPECT_EQ(e.text(i, "_TYPE_"), "OLS");
    EXPECT_EQ(e.text(i, "_STATUS_"), "Converged");
    EXPECT_EQ(e.num(i, "_NUSED_"), kN);
  }
  EXPECT_NEAR(e.num(0, "A"), l.a, 1e-10);
  EXPECT_NEAR(e.num(0, "B"), l.b, 1e-10);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      EXPECT_NEAR(e.num((size_t)i + 1, j == 0 ? "A" : "B"), s2 * l.inv[i][j], 1e-10) << i << "," << j;
  const std::string meta = slurp(member("EST.meta.json"));
  EXPECT_NE(meta.find("\"memtype\": \"EST\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"label\": \"Parameter Estimates\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"length\": 32"), std::string::npos) << meta;
}

TEST_F(OutDataE2E, EachMethodWritesItsRowsToOutestAndTheResidualCovariances) {
  const e2e::Result r = run(
      "model data=d.dd;\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x;\n"
      "  fit y z / ols sur outest=d.est outs=d.s outsused=d.su;\n  weight w;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv e = readCsv(member("EST.csv"));
  ASSERT_EQ(e.rows.size(), 2u);  // no covariance rows without OUTCOV
  EXPECT_EQ(e.text(0, "_TYPE_"), "OLS");
  EXPECT_EQ(e.text(1, "_TYPE_"), "SUR");
  const Line y = wls(kY, true), z = wls(kZ, true);
  EXPECT_NEAR(e.num(0, "A"), y.a, 1e-10);
  EXPECT_NEAR(e.num(0, "D"), z.b, 1e-10);
  // S of the OLS residuals: weighted cross-products over n less 2.
  double syz = 0;
  for (int i = 0; i < kN; ++i) syz += kW[i] * y.r[(size_t)i] * z.r[(size_t)i];
  const double S[2][2] = {{y.sse / (kN - 2), syz / (kN - 2)}, {syz / (kN - 2), z.sse / (kN - 2)}};
  const Csv s = readCsv(member("S.csv")), u = readCsv(member("SU.csv"));
  const std::vector<std::string> head{"_NAME_", "_TYPE_", "_NUSED_", "Y", "Z"};
  EXPECT_EQ(s.head, head);
  EXPECT_EQ(u.head, head);
  ASSERT_EQ(s.rows.size(), 4u);
  ASSERT_EQ(u.rows.size(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s.text(i, "_NAME_"), i == 0 ? "Y" : "Z");
    EXPECT_EQ(s.text(i, "_TYPE_"), "OLS");
    EXPECT_NEAR(s.num(i, "Y"), S[i][0], 1e-10);
    EXPECT_NEAR(s.num(i, "Z"), S[i][1], 1e-10);
    // OLS weighs the equations alone; SUR used the OLS matrix.
    EXPECT_EQ(u.num(i, "Y"), i == 0 ? 1 : 0);
    EXPECT_EQ(u.text(i + 2, "_TYPE_"), "SUR");
    EXPECT_NEAR(u.num(i + 2, "Y"), S[i][0], 1e-10);
    EXPECT_NEAR(u.num(i + 2, "Z"), S[i][1], 1e-10);
  }
}

TEST_F(OutDataE2E, OutRowsHoldActualPredictedAndWeightedResiduals) {
  const e2e::Result r = run(
      "model data=d.dd;\n  parms a b;\n  y = a + b*x;\n"
      "  fit y / ols out=d.o outactual outpredict outresid outunwgtresid;\n  weight w;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv o = readCsv(member("O.csv"));
  ASSERT_GE(o.head.size(), 5u);
  // The WEIGHT statement's variable follows _WEIGHT_, then the equations.
  const std::vector<std::string> first{o.head[0], o.head[1], o.head[2], o.head[3], o.head[4]};
  EXPECT_EQ(first, (std::vector<std::string>{"_ESTYPE_", "_TYPE_", "_WEIGHT_", "W", "Y"}));
  ASSERT_EQ(o.rows.size(), 4u * kN);
  const Line l = wls(kY, true);
  const char* kinds[] = {"ACTUAL", "PREDICT", "RESIDUAL", "UNWGTRES"};
  for (int i = 0; i < kN; ++i) {
    const double pred = l.a + l.b * kX[i];
    const double want[] = {kY[i], pred, std::sqrt(kW[i]) * (kY[i] - pred), kY[i] - pred};
    for (int k = 0; k < 4; ++k) {
      const size_t row = (size_t)(4 * i + k);
      SCOPED_TRACE(row);
      EXPECT_EQ(o.text(row, "_TYPE_"), kinds[k]);
      EXPECT_EQ(o.text(row, "_ESTYPE_"), "OLS");
      EXPECT_EQ(o.num(row, "_WEIGHT_"), kW[i]);
      EXPECT_EQ(o.num(row, "X"), kX[i]);
      EXPECT_NEAR(o.num(row, "Y"), want[k], 1e-10);
    }
  }
}

TEST_F(OutDataE2E, OnlyTheFinalEstimatesWriteOutRows) {
  // Further methods and the passes of a robust covariance or of the
  // heteroscedasticity tests write no rows of their own: one row per kind
  // and observation, from the last method.
  const struct {
    const char* options;
    const char* method;
  } cases[] = {{"ols", "OLS"},       {"ols hccme=1", "OLS"},           {"ols sur", "SUR"},
               {"ols sur hccme=3", "SUR"}, {"ols white breusch=(x)", "OLS"}, {"ols sur white breusch=(x)", "SUR"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    fs::remove(member("O.csv"));
    const e2e::Result r = run(std::string("model data=d.dd;\n  parms a b;\n  y = a + b*x;\n  fit y / ") + c.options +
                              " out=d.o outactual outresid;\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Csv o = readCsv(member("O.csv"));
    ASSERT_EQ(o.rows.size(), 2u * kN);
    for (size_t i = 0; i < o.rows.size(); ++i) {
      EXPECT_EQ(o.text(i, "_TYPE_"), i % 2 ? "RESIDUAL" : "ACTUAL") << i;
      EXPECT_EQ(o.text(i, "_ESTYPE_"), c.method) << i;
    }
  }
}

TEST_F(OutDataE2E, AFailedStepLeavesTheEarlierMembersAsTheyWere) {
  const std::string before = "_NAME_,A\n\"\",42\n";
  for (const char* m : {"EST.csv", "O.csv"}) std::ofstream(member(m)) << before;
  // One observation for two parameters: the estimation fails after the
  // layouts are defined.
  std::ofstream(member("one.csv")) << "x,y\n1,2\n";
  const e2e::Result r = run(
      "model data=d.one;\n  parms a b;\n  y = a + b*x;\n"
      "  fit y / ols outest=d.est out=d.o;\nrun;\nquit;\n");
  EXPECT_NE(r.out.find("at least 2 are needed"), std::string::npos) << r.out;
  for (const char* m : {"EST.csv", "O.csv"}) {
    EXPECT_EQ(slurp(member(m)), before) << m;
    EXPECT_FALSE(fs::exists(member(std::string(m, std::strlen(m) - 4) + ".meta.json"))) << m;
  }
}

TEST_F(OutDataE2E, EachFitStatementWritesTheSetsItNames) {
  // Two FIT statements of one run group: each writes its own OUTEST= and
  // OUT=; a set the procedure statement names is the default of a FIT that
  // names none.
  const struct {
    const char* model;   // options of the procedure statement
    const char* first;   // options of FIT y
    const char* second;  // options of FIT z
  } cases[] = {
      {"", "outest=d.e1 out=d.o1", "outest=d.e2 out=d.o2"},
      {"out=d.o1", "outest=d.e1", "outest=d.e2 out=d.o2"},
  };
  const Line y = wls(kY, false), z = wls(kZ, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " / " + c.first + " / " + c.second);
    for (const char* m : {"E1.csv", "E2.csv", "O1.csv", "O2.csv"}) fs::remove(member(m));
    const e2e::Result r = run(std::string("model data=d.dd ") + c.model +
                              ";\n  parms a b c d;\n  y = a + b*x;\n  z = c + d*x;\n  fit y / ols " + c.first +
                              ";\n  fit z / ols " + c.second + ";\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Csv e1 = readCsv(member("E1.csv")), e2 = readCsv(member("E2.csv"));
    ASSERT_EQ(e1.rows.size(), 1u);
    ASSERT_EQ(e2.rows.size(), 1u);
    EXPECT_NEAR(e1.num(0, "A"), y.a, 1e-10);
    EXPECT_NEAR(e1.num(0, "B"), y.b, 1e-10);
    EXPECT_NEAR(e2.num(0, "C"), z.a, 1e-10);
    EXPECT_NEAR(e2.num(0, "D"), z.b, 1e-10);
    const Csv o1 = readCsv(member("O1.csv")), o2 = readCsv(member("O2.csv"));
    ASSERT_EQ(o1.rows.size(), (size_t)kN);
    ASSERT_EQ(o2.rows.size(), (size_t)kN);
    for (int i = 0; i < kN; ++i) {
      EXPECT_NEAR(o1.num((size_t)i, "Y"), y.r[(size_t)i], 1e-10) << i;
      EXPECT_NEAR(o2.num((size_t)i, "Z"), z.r[(size_t)i], 1e-10) << i;
    }
  }
}
