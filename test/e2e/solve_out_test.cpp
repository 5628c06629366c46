// The OUT= data set of SOLVE through the command: the rows of Klein's
// model I against an independent solution (solve_out_reference.txt, made
// by make_solve_out_reference.R), the layout, the row kinds the options
// choose, failed observations, model variables that are not solved, the
// start-up rows, and a stopped step that leaves OUT= as it was.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace fs = std::filesystem;

namespace {

using e2e::Csv;
using e2e::readCsv;
using e2e::slurp;

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

std::string upper(std::string s) {
  for (char& c : s) c = (char)std::toupper((unsigned char)c);
  return s;
}

// Klein's model I with the parameters of solve_klein_model.R.
std::string kleinProgram(const std::string& options) {
  return "model data=k.kleinsim;\n"
         "   range year = 1921 to 1941;\n"
         "   parms a0 16.44079006 a1 0.1248904748 a2 0.1631440928 a3 0.7900809364\n"
         "         b0 28.17784687 b1 -0.01307918242 b2 0.7557239621 b3 -0.1948482493\n"
         "         c0 1.797217728 c1 0.4004918798 c2 0.181291015 c3 0.1496741151;\n"
         "   consump = a0 + a1*corpProf + a2*lag(corpProf) + a3*(privWage + govWage);\n"
         "   invest = b0 + b1*corpProf + b2*lag(corpProf) + b3*lag(capital);\n"
         "   privWage = c0 + c1*gnp + c2*lag(gnp) + c3*trend;\n"
         "   gnp = consump + invest + govExp;\n"
         "   corpProf = gnp - taxes - privWage;\n"
         "   capital = lag(capital) + invest;\n"
         "   solve consump invest privWage gnp corpProf capital / " +
         options + " out=o.sim;\nrun;\nquit;\n";
}

// One line of the reference: case year _TYPE_ _LAG_ variable value.
struct RefLine {
  std::string kase;
  int year;
  std::string type;
  int lag;
  std::string var;
  double value;
};

std::vector<RefLine> reference() {
  std::vector<RefLine> v;
  std::istringstream in(slurp(kDataDir + "/solve_out_reference.txt"));
  RefLine r;
  while (in >> r.kase >> r.year >> r.type >> r.lag >> r.var >> r.value) v.push_back(r);
  return v;
}

// The row of OUT= for (year, _TYPE_); -1 when there is none, -2 when
// there are several.
int rowOf(const Csv& c, const std::string& yearCol, int year, const std::string& type) {
  int found = -1;
  for (size_t i = 0; i < c.rows.size(); ++i)
    if (c.num(i, yearCol) == year && c.text(i, "_TYPE_") == type) found = found == -1 ? (int)i : -2;
  return found;
}

class SolveOutE2E : public e2e::TempDirTest {
 protected:
  e2e::Result run(const std::string& program) {
    std::ofstream(root_ / "p.tvx") << program;
    return e2e::run("", (root_ / "p.tvx").string(),
                    "--lib k=" + kDataDir + " --lib o=" + (root_ / "lib").string());
  }
  fs::path member(const std::string& name) const { return root_ / "lib" / name; }
  void data(const std::string& name, const std::string& text) { std::ofstream(member(name + ".csv")) << text; }
};

// ---------------------------------------------------------------- Klein

struct KleinCase {
  const char* name;     // the reference's case
  const char* options;  // the SOLVE options
};

class SolveOutKlein : public SolveOutE2E, public ::testing::WithParamInterface<KleinCase> {};

// Every reference row is in OUT= once, with its _LAG_ and its six values;
// OUT= has no other rows. NAHEAD=2 also solves 1921 as the first step of
// the first pass, which is the dynamic solution of that year.
TEST_P(SolveOutKlein, RowsMatchTheIndependentSolution) {
  const KleinCase& kc = GetParam();
  const e2e::Result r = run(kleinProgram(std::string(kc.options) + " outactual outpredict outresid"));
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv c = readCsv(member("SIM.csv"));
  const int yearCol = c.col("year");
  ASSERT_GE(yearCol, 0) << "no RANGE variable in OUT=";
  std::vector<RefLine> ref;
  for (const RefLine& l : reference())
    if (l.kase == kc.name || (std::string(kc.name) == "NAHEAD2" && l.kase == "DYNAMIC" && l.year == 1921))
      ref.push_back(l);
  ASSERT_FALSE(ref.empty());
  std::map<std::pair<int, std::string>, int> seen;
  for (const RefLine& l : ref) {
    const int row = rowOf(c, "year", l.year, l.type);
    ASSERT_GE(row, 0) << l.kase << " " << l.year << " " << l.type << (row == -2 ? ": several rows" : ": no row");
    seen[{l.year, l.type}] = row;
    EXPECT_EQ(c.num((size_t)row, "_LAG_"), l.lag) << l.year << " " << l.type;
    EXPECT_EQ(c.text((size_t)row, "_MODE_"), "SIMULATE");
    EXPECT_EQ(c.num((size_t)row, "_ERRORS_"), 0);
    const double got = c.num((size_t)row, upper(l.var));
    EXPECT_NEAR(got, l.value, 1e-8 * std::max(1.0, std::fabs(l.value)))
        << l.kase << " " << l.year << " " << l.type << " " << l.var;
  }
  EXPECT_EQ(c.rows.size(), seen.size());
}

INSTANTIATE_TEST_SUITE_P(Methods, SolveOutKlein,
                         ::testing::Values(KleinCase{"DYNAMIC", "seidel maxiter=500 converge=1e-13"},
                                           KleinCase{"STATIC", "static seidel maxiter=500 converge=1e-13"},
                                           KleinCase{"NAHEAD2", "nahead=2 seidel maxiter=500 converge=1e-13"},
                                           KleinCase{"DYNAMIC", "dynamic"},
                                           KleinCase{"STATIC", "static"},
                                           KleinCase{"NAHEAD2", "nahead=2"}),
                         [](const ::testing::TestParamInfo<KleinCase>& i) {
                           return std::string(i.param.name) +
                                  (std::string(i.param.options).find("seidel") != std::string::npos ? "Seidel"
                                                                                                     : "Newton");
                         });

// The variables: the RANGE variable, _TYPE_, _MODE_, _LAG_ (the model has
// lags), _ERRORS_, the six model variables, then the other DATA= variables;
// no _REP_ without replications.
TEST_F(SolveOutE2E, KleinLayoutAndLabels) {
  const e2e::Result r = run(kleinProgram("static seidel maxiter=500 converge=1e-13"));
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv c = readCsv(member("SIM.csv"));
  const std::vector<std::string> first{"year", "_TYPE_", "_MODE_", "_LAG_", "_ERRORS_", "CONSUMP", "INVEST",
                                       "PRIVWAGE", "GNP", "CORPPROF", "CAPITAL"};
  ASSERT_GE(c.head.size(), first.size());
  EXPECT_EQ(std::vector<std::string>(c.head.begin(), c.head.begin() + (long)first.size()), first);
  EXPECT_EQ(c.col("_REP_"), -1);
  for (const char* v : {"GOVEXP", "TAXES", "TREND"}) EXPECT_GE(c.col(v), 0) << v;
  // Without a row option OUT= holds the solution: one PREDICT row a year.
  ASSERT_EQ(c.rows.size(), 21u);
  for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(c.text(i, "_TYPE_"), "PREDICT");
  const std::string meta = slurp(member("SIM.meta.json"));
  for (const char* label : {"\"label\": \"Predicted and Residual Values\"", "\"label\": \"Solution Mode\"",
                            "\"label\": \"Observations Solved Dynamically Before This One\""})
    EXPECT_NE(meta.find(label), std::string::npos) << label << "\n" << meta;
}

// OUTLAGS: the start-up row (1920) comes first, with _LAG_ missing and the
// data values the first observation takes its lags from.
TEST_F(SolveOutE2E, OutlagsWritesTheStartUpRow) {
  const e2e::Result r = run(kleinProgram("static seidel maxiter=500 converge=1e-13 outlags outactual outpredict"));
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv c = readCsv(member("SIM.csv"));
  ASSERT_EQ(c.rows.size(), 44u);  // 22 years, two rows each
  const int a = rowOf(c, "year", 1920, "ACTUAL"), p = rowOf(c, "year", 1920, "PREDICT");
  ASSERT_EQ(a, 0);
  ASSERT_EQ(p, 1);
  for (int row : {a, p}) {
    EXPECT_TRUE(std::isnan(c.num((size_t)row, "_LAG_")));
    EXPECT_EQ(c.num((size_t)row, "CONSUMP"), 39.8);
    EXPECT_EQ(c.num((size_t)row, "CORPPROF"), 12.7);
    EXPECT_EQ(c.num((size_t)row, "CAPITAL"), 182.8);
  }
  EXPECT_EQ(c.num(2, "year"), 1921);
  EXPECT_EQ(c.num(2, "_LAG_"), 0);
}

// ---------------------------------------------------------------- small models

const char* kSmall =
    "g,t,x,y,z\n1,1,1,3.1,1\n1,2,2,4.9,2\n1,3,.,7.2,3\n1,4,4,9.1,4\n2,1,5,11,5\n2,2,6,13.2,6\n";

// A model without lags, with a BY and an ID variable and no replications:
// BY, ID, _TYPE_, _MODE_, _ERRORS_, the model variable, the other DATA=
// variables.
TEST_F(SolveOutE2E, ByAndIdVariablesComeFirst) {
  data("s", kSmall);
  const e2e::Result r = run("model data=o.s;\n   by g;\n   id z;\n   parms a 1 b 2;\n   y = a + b*t;\n"
                            "   solve y / out=o.out outpredict;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv c = readCsv(member("OUT.csv"));
  const std::vector<std::string> head{"g", "Z", "_TYPE_", "_MODE_", "_ERRORS_", "Y", "T", "X"};
  EXPECT_EQ(c.head, head);
  ASSERT_EQ(c.rows.size(), 6u);
  EXPECT_EQ(c.num(4, "g"), 2);
  EXPECT_EQ(c.num(4, "Z"), 5);
  EXPECT_EQ(c.num(4, "Y"), 3);
}

// The rows each option asks for, in their fixed order.
TEST_F(SolveOutE2E, RowKindsFollowTheOptions) {
  data("s", kSmall);
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
      {"", {"PREDICT"}},
      {"outactual", {"ACTUAL"}},
      {"outresid outpredict outactual", {"ACTUAL", "PREDICT", "RESIDUAL"}},
      {"outall", {"ACTUAL", "PREDICT", "RESIDUAL", "ERROR"}},
      {"outunwgtresid outresid", {"RESIDUAL", "UNWGTRES"}},
      {"outerrors", {"ERROR"}},
  };
  for (const auto& [options, kinds] : cases) {
    SCOPED_TRACE(options);
    fs::remove(member("OUT.csv"));
    const e2e::Result r = run("model data=o.s;\n   parms a 1 b 2;\n   y = a + b*z;\n"
                              "   solve y / out=o.out " + options + ";\nrun;\nquit;\n");
    ASSERT_EQ(r.status, 0) << r.out;
    const Csv c = readCsv(member("OUT.csv"));
    ASSERT_EQ(c.rows.size(), 6 * kinds.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      const std::string kind = kinds[i % kinds.size()];
      ASSERT_EQ(c.text(i, "_TYPE_"), kind) << i;
      const double yData[] = {3.1, 4.9, 7.2, 9.1, 11, 13.2};
      const double zData[] = {1, 2, 3, 4, 5, 6};
      const size_t obs = i / kinds.size();
      const double solved = 1 + 2 * zData[obs];
      const double y = c.num(i, "Y");
      if (kind == "ACTUAL") {
        EXPECT_EQ(y, yData[obs]);
      } else if (kind == "PREDICT") {
        EXPECT_EQ(y, solved);
      } else if (kind == "RESIDUAL" || kind == "UNWGTRES") {
        EXPECT_NEAR(y, yData[obs] - solved, 1e-12);
        // An unsigned zero: the residual of 11 - 11.
        if (obs == 4) {
          EXPECT_EQ(c.cell(i, "Y"), "0");
        }
      } else {
        EXPECT_TRUE(std::isnan(y));  // no errors are drawn
      }
    }
  }
}

// An observation whose solution fails (x is missing in the third row): its
// rows are written with _ERRORS_ -1, the actual value, and missing solved
// values and residuals; the other observations are untouched; the failure
// is in the log and the exit status.
TEST_F(SolveOutE2E, FailedObservationHasMissingSolutionAndNegativeErrors) {
  data("s", kSmall);
  const e2e::Result r = run("model data=o.s;\n   parms a 1 b 2;\n   y = a + b*x;\n"
                            "   solve y / out=o.out outall;\nrun;\nquit;\n");
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("observation 3"), std::string::npos) << r.out;
  const Csv c = readCsv(member("OUT.csv"));
  ASSERT_EQ(c.rows.size(), 24u);
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const size_t obs = i / 4;
    const std::string kind = c.text(i, "_TYPE_");
    SCOPED_TRACE(std::to_string(obs) + " " + kind);
    EXPECT_EQ(c.num(i, "_ERRORS_"), obs == 2 ? -1 : 0);
    if (obs != 2) continue;
    if (kind == "ACTUAL") EXPECT_EQ(c.num(i, "Y"), 7.2);
    else EXPECT_TRUE(std::isnan(c.num(i, "Y")));
  }
  EXPECT_EQ(c.num(4, "Y"), 4.9);  // observation 2's ACTUAL row
  EXPECT_EQ(c.num(5, "Y"), 5);    // and its solution
}

// A model variable the SOLVE does not solve (x, computed from y by the
// program) is written with its data value in the ACTUAL and PREDICT rows
// (the value the solution took) and missing in the RESIDUAL rows: it has no
// residual.
TEST_F(SolveOutE2E, ModelVariableNotSolvedHasNoResidual) {
  data("s", kSmall);
  const e2e::Result r = run("model data=o.s;\n   parms a 1 b 2;\n   y = a + b*z;\n   x = y - 1;\n"
                            "   solve y / out=o.out outactual outpredict outresid;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv c = readCsv(member("OUT.csv"));
  ASSERT_EQ(c.rows.size(), 18u);
  ASSERT_GE(c.col("X"), 0);
  const double xData[] = {1, 2, NAN, 4, 5, 6};
  for (size_t i = 0; i < c.rows.size(); ++i) {
    const size_t obs = i / 3;
    const std::string kind = c.text(i, "_TYPE_");
    SCOPED_TRACE(std::to_string(obs) + " " + kind);
    if (kind == "RESIDUAL" || std::isnan(xData[obs])) EXPECT_TRUE(std::isnan(c.num(i, "X")));
    else EXPECT_EQ(c.num(i, "X"), xData[obs]);
  }
}

// FORECAST: _MODE_ says so.
TEST_F(SolveOutE2E, ForecastMode) {
  data("s", kSmall);
  const e2e::Result r = run("model data=o.s;\n   parms a 1 b 2;\n   y = a + b*z;\n"
                            "   solve y / forecast out=o.out;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv c = readCsv(member("OUT.csv"));
  ASSERT_EQ(c.rows.size(), 6u);
  for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_EQ(c.text(i, "_MODE_"), "FORECAST");
}

// A step that stops writes no OUT=: a data set of that name keeps its
// rows, and the log says why. The same program without the stop replaces
// it.
TEST_F(SolveOutE2E, StoppedStepLeavesOutAsItWas) {
  data("s", kSmall);
  std::ofstream(member("OUT.csv")) << "old\n";
  const std::string body = "model data=o.s;\n   parms a 1 b 2;\n   y = a + b*z;\n";
  const std::string solve = "   solve y / out=o.out outall;\nrun;\nquit;\n";
  const e2e::Result stopped = run(body + "   if z = 4 then abort;\n" + solve);
  EXPECT_NE(stopped.status, 0) << stopped.out;
  EXPECT_EQ(slurp(member("OUT.csv")), "old\n");
  EXPECT_NE(stopped.out.find("OUT= data set O.OUT is not written"), std::string::npos) << stopped.out;
  const e2e::Result clean = run(body + solve);
  ASSERT_EQ(clean.status, 0) << clean.out;
  EXPECT_EQ(readCsv(member("OUT.csv")).rows.size(), 24u);
}

}  // namespace

namespace {

// Two SOLVE tasks of one step each write their own OUT=: the first task's
// layout ends with it.
TEST_F(SolveOutE2E, EachSolveTaskWritesItsOwnOut) {
  data("s", kSmall);
  const e2e::Result r = run("model data=o.s;\n   parms a 1 b 2;\n   y = a + b*z;\n"
                            "   solve y / out=o.first;\n   solve y / out=o.second outactual;\nrun;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const Csv a = readCsv(member("FIRST.csv")), b = readCsv(member("SECOND.csv"));
  ASSERT_EQ(a.rows.size(), 6u);
  ASSERT_EQ(b.rows.size(), 6u);
  EXPECT_EQ(a.text(0, "_TYPE_"), "PREDICT");
  EXPECT_EQ(a.num(0, "Y"), 3);
  EXPECT_EQ(b.text(0, "_TYPE_"), "ACTUAL");
  EXPECT_EQ(b.num(0, "Y"), 3.1);
}

}  // namespace

namespace {

// An ID variable that neither the data nor the program gives values is
// written as missing, with a warning that names it and OUT=.
TEST_F(SolveOutE2E, IdVariableWithoutValuesIsWarnedAbout) {
  data("s", kSmall);
  const e2e::Result r = run("model data=o.s;\n   id w;\n   parms a 1 b 2;\n   y = a + b*z;\n"
                            "   solve y / out=o.out;\nrun;\nquit;\n");
  EXPECT_NE(r.out.find("The variable W has no values from the data or the program; OUT= data set O.OUT"),
            std::string::npos)
      << r.out;
  const Csv c = readCsv(member("OUT.csv"));
  ASSERT_EQ(c.head.at(0), "W");
  ASSERT_EQ(c.rows.size(), 6u);
  for (size_t i = 0; i < c.rows.size(); ++i) EXPECT_TRUE(std::isnan(c.num(i, "W")));
}

}  // namespace
