// Later run groups over a model whose intermediate form was let go after
// its derivatives were made: a later group that adds a statement compiles
// the model again from the unpacked form, a later SOLVE or FIT asks for
// derivatives again. Each program runs with every form let go
// (TARVELIX_TEST_IR_RELEASE=1), with every form kept (=0) and as the
// command does by itself; the data sets must be the same text in the three
// runs and match their references: the 300-equation chain of blocksolve_test
// against SciPy's sparse direct solve (data/blockchain_reference.csv), and
// a line fitted by least squares against the closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data/";

// One run of a program: the text of each member named, and where they are.
struct Run {
  std::map<std::string, std::string> text;
  std::string dir;
  e2e::Csv csv(const std::string& member) const { return e2e::readCsv(dir + "/" + member + ".csv"); }
};

// The program run with the form let go ("1"), kept ("0") and as the
// command chooses ("").
std::map<std::string, Run> runModes(const std::string& program,
                                    const std::vector<std::pair<std::string, std::string>>& members,
                                    const std::vector<std::string>& outputs) {
  std::map<std::string, Run> runs;
  for (const std::string mode : {"1", "0", ""}) {
    SCOPED_TRACE("TARVELIX_TEST_IR_RELEASE=" + mode);
    if (mode.empty()) unsetenv("TARVELIX_TEST_IR_RELEASE");
    else setenv("TARVELIX_TEST_IR_RELEASE", mode.c_str(), 1);
    const std::string lib = e2e::tempLib(members);
    Run& run = runs[mode];
    run.dir = e2e::tempLib({});
    const e2e::Result r = e2e::run(program, "", "--lib d=" + lib + " --work " + run.dir, 300);
    unsetenv("TARVELIX_TEST_IR_RELEASE");
    EXPECT_EQ(r.status, 0) << r.out.substr(0, 4000);
    EXPECT_TRUE(e2e::lines(r.out, "ERROR").empty()) << r.out.substr(0, 4000);
    EXPECT_TRUE(e2e::lines(r.out, "WARNING").empty()) << r.out.substr(0, 4000);
    for (const std::string& o : outputs) run.text[o] = e2e::readFile(run.dir + "/" + o + ".csv");
  }
  return runs;
}

// The members' texts are the same in the three runs.
void expectSameText(std::map<std::string, Run>& runs, const std::vector<std::string>& outputs) {
  for (const std::string& o : outputs) {
    SCOPED_TRACE(o);
    ASSERT_FALSE(runs["1"].text[o].empty());
    EXPECT_EQ(runs["1"].text[o], runs["0"].text[o]);
    EXPECT_EQ(runs[""].text[o], runs["0"].text[o]);
  }
}

}  // namespace

TEST(ReleasedForm, LaterRunGroupsOfALargeChainMatchTheSparseDirectSolve) {
  const std::string model = e2e::readFile(kData + "blockchain_model.txt");
  ASSERT_FALSE(model.empty());
  const e2e::Csv ref = e2e::readCsv(kData + "blockchain_reference.csv");
  ASSERT_EQ(ref.rows.size(), 4u);
  const int n = (int)ref.head.size() - 1;
  ASSERT_EQ(n, 300);
  const std::string solve = " solve y1-y" + std::to_string(n) + " / newton converge=1e-12 noprint out=work.";
  // The second group adds a statement (the model is compiled again), the
  // third asks for the same derivatives once more.
  const std::string program = "model data=d.blockchain;\n" + model + solve + "s1;\nrun;\n  ends = y1 + y" +
                              std::to_string(n) + ";\n" + solve + "s2;\nrun;\n" + solve + "s3;\nrun;\nquit;\n";
  const std::vector<std::string> sets = {"S1", "S2", "S3"};
  auto runs = runModes(program, {{"blockchain", e2e::readFile(kData + "blockchain.csv")}}, sets);
  expectSameText(runs, sets);
  for (const std::string& set : sets) {
    SCOPED_TRACE(set);
    const e2e::Csv out = runs["1"].csv(set);
    ASSERT_EQ(out.rows.size(), ref.rows.size());
    double worst = 0;
    std::string where;
    for (size_t t = 0; t < ref.rows.size(); ++t)
      for (int i = 1; i <= n; ++i) {
        const double want = ref.num(t, "y" + std::to_string(i));
        const double got = out.num(t, "Y" + std::to_string(i));
        const double d = std::fabs(got - want) / std::fabs(want);
        if (!(d <= worst)) {
          worst = std::isnan(d) ? INFINITY : d;
          where = "row " + std::to_string(t + 1) + " Y" + std::to_string(i);
        }
      }
    EXPECT_LE(worst, 1e-11) << where;
  }
}

TEST(ReleasedForm, FitAfterASolveRunGroupMatchesLeastSquares) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6}, y = {3.1, 4.8, 7.2, 9.1, 10.7, 13.4};
  const std::string data = "x,y\n1,3.1\n2,4.8\n3,7.2\n4,9.1\n5,10.7\n6,13.4\n";
  // The closed form of the line's least squares.
  double mx = 0, my = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    mx += x[i] / (double)x.size();
    my += y[i] / (double)x.size();
  }
  double sxy = 0, sxx = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    sxy += (x[i] - mx) * (y[i] - my);
    sxx += (x[i] - mx) * (x[i] - mx);
  }
  const double b = sxy / sxx, a = my - b * mx;
  const std::string program =
      "model data=d.line;\n  parms a b;\n  y = a + b*x;\n  fit y / outest=work.e1;\nrun;\n"
      "  solve y / out=work.s;\nrun;\n  fit y / outest=work.e2;\nrun;\n"
      "  fit y / outest=work.e3;\n  test b = 2;\nrun;\nquit;\n";
  const std::vector<std::string> sets = {"E1", "E2", "E3", "S"};
  auto runs = runModes(program, {{"line", data}}, sets);
  expectSameText(runs, sets);
  for (const std::string set : {"E1", "E2", "E3"}) {
    SCOPED_TRACE(set);
    const e2e::Csv e = runs["1"].csv(set);
    ASSERT_FALSE(e.rows.empty());
    EXPECT_NEAR(e.num(0, "A"), a, 1e-8 * std::fabs(a));
    EXPECT_NEAR(e.num(0, "B"), b, 1e-8 * std::fabs(b));
  }
  // The SOLVE between the fits reproduces the fitted line.
  const e2e::Csv s = runs["1"].csv("S");
  ASSERT_FALSE(s.rows.empty());
  for (size_t r = 0; r < s.rows.size(); ++r) EXPECT_NEAR(s.num(r, "Y"), a + b * s.num(r, "X"), 1e-8) << r;
}
