// SOLVE through the command: what the setup says about the task (its
// option conflicts, the variables it cannot solve, a system that is not
// square, equations that are never assigned, inputs the equations need
// and do not have), the one line that says what is solved, Klein's model
// solved dynamically, statically and two steps ahead against an
// independent solution, the data values kept beside the solution, and an
// interrupt between observations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test/e2e/run_support.h"
#include "test/e2e/csv_support.h"
#include "test/e2e/solve_support.h"

namespace {

// Klein's model I with the parameters of the independent solution
// (test/e2e/data/solve_klein_model.R), over the years with lags.
const std::string kKleinText = std::string("model data=k.kleinsim;\n") + e2e::kKleinSolveModel;
const char* const kKlein = kKleinText.c_str();
const char* const kAll = e2e::kKleinSolveAll;

// One equation without lags.
const char* kStatic =
    "model data=k.kleinsim;\n"
    "   parms a0 16.44 a1 0.79;\n"
    "   consump = a0 + a1*govWage;\n";

e2e::Result solve(const std::string& model, const std::string& statement, const std::string& args = "") {
  return e2e::run(model + "   " + statement + "\nrun;\nquit;\n", "",
                  "--lib k=" + std::string(TVX_SOURCE_DIR) + "/test/e2e/data " + args);
}

// The errors and warnings of the log, in order.
std::vector<std::string> diagnostics(const std::string& out) {
  std::vector<std::string> v;
  for (const std::string& l : e2e::lines(out, ""))
    if (l.rfind("ERROR:", 0) == 0 || l.rfind("WARNING:", 0) == 0) v.push_back(l);
  return v;
}



TEST(SolveSetup, OptionConflictsAndModelsWithoutLags) {
  struct Case {
    const char* model;
    std::string statement;
    std::string warning;      // the setup's warning ("" none)
    std::string description;  // the NOTE saying what is solved
  };
  const std::string all = kAll;
  const Case cases[] = {
      {kStatic, "solve consump / start=5;",
       "WARNING: START=5 is ignored: the model has no lagged values, so every observation is solved statically.",
       "NOTE: Simulation of a single equation (the model has no lags)."},
      {kStatic, "solve consump / static;", "", "NOTE: Simulation of a single equation (the model has no lags)."},
      {kStatic, "solve consump / nahead=3;",
       "WARNING: NAHEAD=3 is ignored: the model has no lagged values, so every observation is solved statically.",
       "NOTE: Simulation of a single equation (the model has no lags)."},
      {kStatic, "solve consump / forecast;", "", "NOTE: Forecast of a single equation (the model has no lags)."},
      {kKlein, all + " / nahead=2 static;", "WARNING: NAHEAD=2 is ignored: a static solution takes every lag from the data.",
       "NOTE: Static simulation of a simultaneous system."},
      {kKlein, all + " / forecast nahead=2;", "WARNING: FORECAST is ignored: NAHEAD=2 asks for an n-step-ahead simulation.",
       "NOTE: Dynamic 2-step-ahead simulation of a simultaneous system."},
      {kKlein, all + " / dynamic;", "", "NOTE: Dynamic simulation of a simultaneous system."},
      {kKlein, all + " / static;", "", "NOTE: Static simulation of a simultaneous system."},
      {kKlein, all + " / start=5;", "", "NOTE: Static simulation of a simultaneous system, dynamic from observation 5."},
      {kKlein, all + " / onepass;", "", "NOTE: Dynamic simulation by one pass through the equations."},
      {kKlein, "solve;", "", "NOTE: Dynamic simulation of a simultaneous system."},
  };
  for (const Case& c : cases) {
    const e2e::Result r = solve(c.model, c.statement);
    const bool warned = !c.warning.empty();
    // The task runs to its end; its only diagnostic is the setup's warning.
    EXPECT_EQ(diagnostics(r.out), warned ? std::vector<std::string>{c.warning} : std::vector<std::string>{})
        << c.statement << r.out;
    EXPECT_EQ(r.status, warned ? 1 : 0) << c.statement << r.out;
    EXPECT_EQ(e2e::lines(r.out, c.description).size(), 1u) << c.statement << r.out;
    // STATIC without lags changes nothing and says so as a note.
    if (c.statement == "solve consump / static;") {
      EXPECT_EQ(e2e::lines(r.out, "NOTE: STATIC changes nothing: the model has no lagged values.").size(), 1u) << r.out;
    }
  }
}

TEST(SolveSetup, RefusedTasksStopBeforeAnyObservation) {
  struct Case {
    std::string model;
    std::string statement;
    std::vector<std::string> errors;  // every error, exactly
  };
  const std::string data = "model data=k.kleinsim;\n   parms a0 1 a1 2;\n";
  const Case cases[] = {
      // Nothing to solve.
      {data + "   exogenous govWage;\n   w = a0 * govWage;\n", "solve;",
       {"ERROR: The model has variables but no equations.", "ERROR: There is no variable to solve for: the SOLVE statement names none and the model has no variable with an "
       "equation."}},
      // Named symbols that cannot be solved for.
      {std::string(kStatic), "solve a0;", {"ERROR: A0 cannot be solved for: it is not a variable of the model."}},
      {data + "   length cv $ 8;\n   cv = 'a';\n   consump = a0 + a1*govWage;\n", "solve consump cv;",
       {"ERROR: CV cannot be solved for: it is not numeric."}},
      // Two solve variables, one equation: the system is not square.
      {data + "   endogenous consump zz;\n   consump = a0 + a1*zz;\n", "solve;",
       {"ERROR: The system has 1 equations for 2 solve variables: every solve variable needs an equation. The variables "
       "without one are: ZZ"}},
      // An equation symbol the program reads but never assigns.
      {data + "   consump = a0 + a1*govWage;\n   w = resid.zz;\n", "solve consump zz;",
       {"ERROR: The equation RESID.ZZ is never assigned in the model program."}},
      // A value no data set, solve or statement gives.
      {data + "   consump = a0 + a1*zz;\n", "solve consump;",
       {"ERROR: The variable ZZ is used by the equation for CONSUMP but is not in the data set K.KLEINSIM and is not "
       "solved for."}},
      // Parameters and control variables without values.
      {"model data=k.kleinsim;\n   parms a0 1 a1;\n   consump = a0 + a1*govWage;\n", "solve consump;",
       {"ERROR: The parameter A1 has a missing value and is used by the equation for CONSUMP."}},
      {data + "   control k;\n   consump = a0 + a1*govWage + k;\n", "solve consump;",
       {"ERROR: The control variable K has a missing value and is used by the equation for CONSUMP."}},
      // The one-pass method with an equation in general form.
      {data + "   endogenous consump w;\n   consump = a0 + a1*govWage;\n   eq.w = w - govWage - 1;\n",
       "solve consump w / onepass;",
       {"ERROR: The ONEPASS method solves each equation once for its own variable, but 1 solve variables have no "
       "equation of the form variable = expression."}},
      // Replicates with nothing random to draw.
      {std::string(kKlein), std::string(kAll) + " / random=3;",
       {"ERROR: RANDOM=3 asks for Monte Carlo replicates, but nothing is random: give SDATA= with the covariance "
        "of the errors, ESTDATA= with the covariance of the parameters, or ERRORMODEL statements."}},
  };
  for (const Case& c : cases) {
    const e2e::Result r = solve(c.model, c.statement);
    EXPECT_EQ(r.status, 2) << c.statement << r.out;
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    // The setup's error alone: no observation was solved or failed.
    EXPECT_EQ(diagnostics(r.out), c.errors) << c.statement << r.out;
    // Without a variable to solve for, nothing follows the error.
    const size_t at = r.out.find(c.errors.back());
    ASSERT_NE(at, std::string::npos);
    if (c.errors.back().find("no variable to solve for") != std::string::npos) {
      EXPECT_EQ(r.out.find("NOTE:", at), std::string::npos) << r.out;
    }
  }
  // The one-pass refusal lists the variable without an assignment.
  const e2e::Result r = solve(data + "   endogenous consump w;\n   consump = a0 + a1*govWage;\n   eq.w = w - govWage - 1;\n",
                              "solve consump w / onepass;");
  EXPECT_EQ(e2e::lines(r.out, "NOTE:  W").size(), 1u) << r.out;
}

const char* kSolved[] = {"CONSUMP", "INVEST", "PRIVWAGE", "GNP", "CORPPROF", "CAPITAL"};

// The rows of one _TYPE_ of WORK.SIM.
std::vector<size_t> rowsOf(const e2e::Csv& c, const std::string& type) {
  std::vector<size_t> v;
  for (size_t r = 0; r < c.rows.size(); ++r)
    if (c.text(r, "_TYPE_") == type) v.push_back(r);
  return v;
}

TEST(SolveRun, WithoutInputDataOnlyAModelWithoutLagsRuns) {
  // No lags: one observation from the program's values, which is said;
  // lags: nothing can be solved.
  const e2e::Result none = solve("model;\n   parms a 1;\n   endogenous y;\n   y = a*2;\n", "solve y;");
  EXPECT_EQ(diagnostics(none.out),
            std::vector<std::string>{"WARNING: No input data set is open: SOLVE solves one observation from the values the program gives."})
      << none.out;
  EXPECT_EQ(none.status, 1) << none.out;
  const e2e::Result lags = solve("model;\n   parms a 1;\n   endogenous y;\n   y = a*lag(y);\n", "solve y;");
  EXPECT_EQ(diagnostics(lags.out),
            std::vector<std::string>{
                "ERROR: No input data set is open: DATA= names the data set the model is fitted to or solved over."})
      << lags.out;
  EXPECT_EQ(lags.status, 2) << lags.out;
}

TEST(SolveRun, KleinMatchesTheIndependentSolution) {
  const auto ref = e2e::kleinSolveReference();
  ASSERT_FALSE(ref.empty());
  struct Case {
    std::string options;
    std::string kind;   // the reference of the years after the first
    std::string first;  // the reference of the first year
  };
  // NAHEAD=2: the first pass writes both of its years, every later pass
  // its second; the first year's lags are data, so it is the static one.
  const Case cases[] = {{"dynamic", "DYNAMIC", "DYNAMIC"},
                        {"static", "STATIC", "STATIC"},
                        {"nahead=2", "NAHEAD2STEP2", "STATIC"}};
  for (const Case& c : cases) {
    const std::string work = e2e::tempLib({});
    const e2e::Result r = solve(kKlein, std::string(kAll) + " / " + c.options + " out=work.sim outpredict outactual;",
                                "--work " + work);
    EXPECT_EQ(diagnostics(r.out), std::vector<std::string>{}) << c.options << r.out;
    const e2e::Csv out = e2e::readCsv(work + "/SIM.csv");
    const std::vector<size_t> pred = rowsOf(out, "PREDICT");
    ASSERT_EQ(pred.size(), 21u) << c.options;
    int compared = 0;
    for (size_t k = 0; k < pred.size(); ++k) {
      const int year = (int)out.num(pred[k], "year");
      EXPECT_EQ(year, 1921 + (int)k) << c.options;
      for (const char* v : kSolved) {
        const auto it = ref.find({k == 0 ? c.first : c.kind, year, v});
        ASSERT_NE(it, ref.end()) << c.options << " " << year << " " << v;
        EXPECT_NEAR(out.num(pred[k], v), it->second, 1e-9 * (1 + std::fabs(it->second))) << c.options << " " << year << " " << v;
        ++compared;
      }
    }
    EXPECT_EQ(compared, 21 * 6);
    // The data values stay beside the solution: the ACTUAL rows are the
    // data set's values, which the solution overwrote in the variables.
    const std::vector<size_t> act = rowsOf(out, "ACTUAL");
    const e2e::Csv data = e2e::readCsv(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/kleinsim.csv");
    ASSERT_EQ(act.size(), 21u) << c.options;
    for (size_t k = 0; k < act.size(); ++k)
      for (const std::string v : {"consump", "gnp", "capital"}) {
        std::string up = v;
        for (char& ch : up) ch = (char)std::toupper((unsigned char)ch);
        EXPECT_DOUBLE_EQ(out.num(act[k], up), data.num(k + 1, v)) << c.options << " " << 1921 + k << " " << v;
        EXPECT_NE(out.num(act[k], up), out.num(pred[k], up)) << c.options << " " << 1921 + k << " " << v;
      }
  }
}

// Goal seeking: the six equations are bound by SATISFY=; govExp, a data
// column the model only reads, is solved in place of gnp, which is held at
// its data value.
TEST(SolveRun, GoalSeekingSolvesForADataVariableAndHoldsTheUnsolvedOneAtItsData) {
  const auto ref = e2e::kleinSolveReference();
  const e2e::Csv data = e2e::readCsv(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/kleinsim.csv");
  const char* goal[] = {"CONSUMP", "INVEST", "PRIVWAGE", "GOVEXP", "CORPPROF", "CAPITAL"};
  for (const std::string mode : {"dynamic", "static"}) {
    std::string kind = "GOAL" + mode;
    for (char& ch : kind) ch = (char)std::toupper((unsigned char)ch);
    const std::string work = e2e::tempLib({});
    const e2e::Result r =
        solve(kKlein,
              "solve consump invest privWage govExp corpProf capital satisfy=(consump invest privWage gnp corpProf "
              "capital) / " + mode + " out=work.sim outpredict outactual;",
              "--work " + work);
    EXPECT_EQ(diagnostics(r.out), std::vector<std::string>{}) << mode << r.out;
    EXPECT_EQ(r.status, 0) << mode << r.out;
    const e2e::Csv out = e2e::readCsv(work + "/SIM.csv");
    const std::vector<size_t> pred = rowsOf(out, "PREDICT");
    ASSERT_EQ(pred.size(), 21u) << mode << r.out;
    int compared = 0;
    for (size_t k = 0; k < pred.size(); ++k) {
      const int year = (int)out.num(pred[k], "year");
      EXPECT_EQ(year, 1921 + (int)k) << mode;
      for (const char* v : goal) {
        const auto it = ref.find({kind, year, v});
        ASSERT_NE(it, ref.end()) << kind << " " << year << " " << v;
        EXPECT_NEAR(out.num(pred[k], v), it->second, 1e-8 * std::fabs(it->second)) << kind << " " << year << " " << v;
        ++compared;
      }
      // gnp is not solved: its data value stays.
      EXPECT_DOUBLE_EQ(out.num(pred[k], "GNP"), data.num(k + 1, "gnp")) << mode << " " << year;
    }
    EXPECT_EQ(compared, 21 * 6);
  }
}

TEST(SolveRun, EveryByGroupIsSolvedAndAFailedStaticObservationIsSkipped) {
  const auto ref = e2e::kleinSolveReference();
  // Klein's data twice, as BY groups 1 and 2, without a RANGE: the first
  // year of each group has no lags, so its solve fails; a static solve
  // skips it (missing values in OUT=) and goes on.
  const std::string klein = e2e::readFile(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/kleinsim.csv");
  std::istringstream in(klein);
  std::string line, twice;
  std::getline(in, line);
  twice = "g," + line + "\n";
  std::vector<std::string> rows;
  while (std::getline(in, line))
    if (!line.empty()) rows.push_back(line);
  for (const char* g : {"1", "2"})
    for (const std::string& r : rows) twice += std::string(g) + "," + r + "\n";
  const std::string lib = e2e::tempLib({{"kby", twice}});
  const std::string work = e2e::tempLib({});
  std::string model = kKlein;
  model.replace(model.find("data=k.kleinsim"), 15, "data=b.kby");
  model.replace(model.find("   range year = 1921 to 1941;\n"), 31, "");
  const e2e::Result r = solve(model, std::string(kAll) + " / static out=work.sim;\n   by g;", "--lib b=" + lib + " --work " + work);
  const std::string failed = "WARNING: The solution failed (failure kind 2: 1 ends the simulation, 2 skips the "
                             "observation): residuals are missing at observation 1, method NEWTON, iteration 0.";
  EXPECT_EQ(diagnostics(r.out), (std::vector<std::string>{failed, failed})) << r.out;
  EXPECT_EQ(r.status, 1) << r.out;
  const e2e::Csv out = e2e::readCsv(work + "/SIM.csv");
  ASSERT_EQ(out.rows.size(), 2 * rows.size()) << r.out;
  for (size_t k = 0; k < out.rows.size(); ++k) {
    const size_t inGroup = k % rows.size();
    EXPECT_EQ(out.cell(k, "g"), k < rows.size() ? "1" : "2");
    for (const char* v : kSolved) {
      if (inGroup == 0) {
        EXPECT_TRUE(std::isnan(out.num(k, v))) << k << " " << v;
        continue;
      }
      const auto it = ref.find({"STATIC", 1920 + (int)inGroup, v});
      ASSERT_NE(it, ref.end());
      EXPECT_NEAR(out.num(k, v), it->second, 1e-9 * (1 + std::fabs(it->second))) << k << " " << v;
    }
  }
}

TEST(SolveRun, InterruptBeforeObservationFiveKeepsTheFourSolved) {
  const std::string work = e2e::tempLib({});
  setenv("TARVELIX_TEST_INTERRUPT_AFTER_POLLS", "4", 1);
  const e2e::Result r = solve(kKlein, std::string(kAll) + " / dynamic out=work.sim;", "--work " + work);
  unsetenv("TARVELIX_TEST_INTERRUPT_AFTER_POLLS");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(diagnostics(r.out),
            (std::vector<std::string>{"WARNING: The simulation was interrupted before observation 5 was solved (method "
                                      "NEWTON, iteration 1, replicate 0); the rest of this BY group is skipped."}))
      << r.out;
  const e2e::Csv out = e2e::readCsv(work + "/SIM.csv");
  // The iteration is the last one of observation 4 (the linear model
  // solves in one Newton step).
  EXPECT_EQ(out.column("year"), (std::vector<std::string>{"1921", "1922", "1923", "1924"})) << r.out;
}

}  // namespace
