// SOLVE through the command: what the setup says about the task (its
// option conflicts, the variables it cannot solve, a system that is not
// square, equations that are never assigned, inputs the equations need
// and do not have), the one line that says what is solved, and an
// interrupt between observations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test/e2e/run_support.h"

namespace {

// Klein's model I with fixed parameters, over the years with lags.
const char* kKlein =
    "model data=k.kleinsim;\n"
    "   range year = 1921 to 1941;\n"
    "   parms a0 16.44 a1 0.125 a2 0.163 a3 0.79 b0 28.18 b1 -0.013 b2 0.756 b3 -0.195\n"
    "         c0 1.8 c1 0.4 c2 0.181 c3 0.15;\n"
    "   consump  = a0 + a1*corpProf + a2*lag(corpProf) + a3*(privWage + govWage);\n"
    "   invest   = b0 + b1*corpProf + b2*lag(corpProf) + b3*lag(capital);\n"
    "   privWage = c0 + c1*gnp + c2*lag(gnp) + c3*trend;\n"
    "   gnp      = consump + invest + govExp;\n"
    "   corpProf = gnp - taxes - privWage;\n"
    "   capital  = lag(capital) + invest;\n";
const char* kAll = "solve consump invest privWage gnp corpProf capital";

// One equation without lags.
const char* kStatic =
    "model data=k.kleinsim;\n"
    "   parms a0 16.44 a1 0.79;\n"
    "   consump = a0 + a1*govWage;\n";

e2e::Result solve(const std::string& model, const std::string& statement) {
  return e2e::run(model + "   " + statement + "\nrun;\nquit;\n", "",
                  "--lib k=" + std::string(TVX_SOURCE_DIR) + "/test/e2e/data");
}

// The errors and warnings of the log, in order.
std::vector<std::string> diagnostics(const std::string& out) {
  std::vector<std::string> v;
  for (const std::string& l : e2e::lines(out, ""))
    if (l.rfind("ERROR:", 0) == 0 || l.rfind("WARNING:", 0) == 0) v.push_back(l);
  return v;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  for (const std::string& x : v)
    if (x == s) return true;
  return false;
}

// The per-observation solver is another part of the system; a setup that
// succeeds hands over to it, one that fails never does.
bool reachedSolver(const std::string& out) { return out.find("per-observation solver") != std::string::npos; }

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
    const std::vector<std::string> d = diagnostics(r.out);
    const bool warned = !c.warning.empty();
    ASSERT_FALSE(d.empty()) << c.statement << r.out;
    EXPECT_EQ(d.front() == c.warning, warned) << c.statement << r.out;
    EXPECT_EQ(e2e::lines(r.out, c.description).size(), 1u) << c.statement << r.out;
    // STATIC without lags changes nothing and says so as a note.
    if (c.statement == "solve consump / static;") {
      EXPECT_EQ(e2e::lines(r.out, "NOTE: STATIC changes nothing: the model has no lagged values.").size(), 1u) << r.out;
    }
    EXPECT_TRUE(reachedSolver(r.out)) << c.statement << r.out;
  }
}

TEST(SolveSetup, RefusedTasksStopBeforeAnyObservation) {
  struct Case {
    std::string model;
    std::string statement;
    std::string error;  // the setup's error, exactly
  };
  const std::string data = "model data=k.kleinsim;\n   parms a0 1 a1 2;\n";
  const Case cases[] = {
      // Nothing to solve.
      {data + "   exogenous govWage;\n   w = a0 * govWage;\n", "solve;",
       "ERROR: There is no variable to solve for: the SOLVE statement names none and the model has no variable with an "
       "equation."},
      // Named symbols that cannot be solved for.
      {std::string(kStatic), "solve a0;", "ERROR: A0 cannot be solved for: it is not a variable of the model."},
      {data + "   length cv $ 8;\n   cv = 'a';\n   consump = a0 + a1*govWage;\n", "solve consump cv;",
       "ERROR: CV cannot be solved for: it is not numeric."},
      // Two solve variables, one equation: the system is not square.
      {data + "   endogenous consump zz;\n   consump = a0 + a1*zz;\n", "solve;",
       "ERROR: The system has 1 equations for 2 solve variables: every solve variable needs an equation. The variables "
       "without one are: ZZ"},
      // An equation symbol the program reads but never assigns.
      {data + "   consump = a0 + a1*govWage;\n   w = resid.zz;\n", "solve consump zz;",
       "ERROR: The equation RESID.ZZ is never assigned in the model program."},
      // A value no data set, solve or statement gives.
      {data + "   consump = a0 + a1*zz;\n", "solve consump;",
       "ERROR: The variable ZZ is used by the equation for CONSUMP but is not in the data set K.KLEINSIM and is not "
       "solved for."},
      // The one-pass method with an equation in general form.
      {data + "   endogenous consump w;\n   consump = a0 + a1*govWage;\n   eq.w = w - govWage - 1;\n",
       "solve consump w / onepass;",
       "ERROR: The ONEPASS method solves each equation once for its own variable, but 1 solve variables have no "
       "equation of the form variable = expression."},
      {std::string(kKlein), std::string(kAll) + " / random=3;",
       "ERROR: RANDOM= (Monte Carlo replicates) is not available yet in SOLVE; the SOLVE step stops."},
  };
  for (const Case& c : cases) {
    const e2e::Result r = solve(c.model, c.statement);
    EXPECT_EQ(r.status, 2) << c.statement << r.out;
    const std::vector<std::string> errors = e2e::lines(r.out, "ERROR:");
    EXPECT_TRUE(has(errors, c.error)) << c.statement << r.out;
    // The setup stopped: nothing was solved.
    EXPECT_FALSE(reachedSolver(r.out)) << c.statement << r.out;
    // Without a variable to solve for, nothing follows the error.
    if (c.error.find("no variable to solve for") != std::string::npos) {
      const size_t at = r.out.find(c.error);
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(r.out.find("NOTE:", at), std::string::npos) << r.out;
    }
  }
  // The one-pass refusal lists the variable without an assignment.
  const e2e::Result r = solve(data + "   endogenous consump w;\n   consump = a0 + a1*govWage;\n   eq.w = w - govWage - 1;\n",
                              "solve consump w / onepass;");
  EXPECT_EQ(e2e::lines(r.out, "NOTE:  W").size(), 1u) << r.out;
}

TEST(SolveRun, InterruptBeforeTheFirstObservationSolvesNothing) {
  setenv("TARVELIX_TEST_INTERRUPT_AFTER_POLLS", "0", 1);
  const e2e::Result r = solve(kKlein, std::string(kAll) + " / dynamic;");
  unsetenv("TARVELIX_TEST_INTERRUPT_AFTER_POLLS");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(diagnostics(r.out),
            (std::vector<std::string>{"WARNING: The simulation was interrupted before observation 1 was solved (method "
                                      "NEWTON, iteration 0, replicate 0); the rest of this BY group is skipped."}))
      << r.out;
  EXPECT_FALSE(reachedSolver(r.out)) << r.out;
}

}  // namespace
