// SOLVE of models with differential equations through the command: the
// states are integrated from one observation's time to the next (DYNAMIC
// from the integrated path, STATIC from the observed value at each
// interval's start), inputs move linearly between observations, and solve
// variables that are not states are solved by Newton with the states. The
// references come from two stiff integrators and from the closed form
// (data/make_ode_solve_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// reference()[case][variable][time]
std::map<std::string, std::map<std::string, std::map<double, double>>> reference() {
  std::map<std::string, std::map<std::string, std::map<double, double>>> m;
  std::istringstream in(e2e::readFile(kData + "/ode_solve_reference.txt"));
  std::string c, v;
  double t, x;
  while (in >> c >> t >> v >> x) m[c][v][t] = x;
  return m;
}

struct SolveRun {
  e2e::Result r;
  e2e::Csv out;
};

// Runs `model` (the MODEL statement's body) with `solve` on data set S.<data>
// and reads its OUT= data set WORK.O.
SolveRun solve(const std::string& data, const std::string& model, const std::string& solve, const std::string& args = "") {
  const std::filesystem::path work = std::filesystem::temp_directory_path() / ("tvx_ode_" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const std::string program = "model data=s." + data + ";\n" + model + "   " + solve + " out=work.o;\nrun;\nquit;\n";
  SolveRun run;
  run.r = e2e::runJson(program, "", "--lib s=" + kData + " --work " + work.string() + " " + args, 120);
  if (std::filesystem::exists(work / "O.csv")) run.out = e2e::readCsv(work / "O.csv");
  std::filesystem::remove_all(work);
  return run;
}

const char* kRobertson =
    "   y3 = 1 - y1 - y2;\n"
    "   dert.y1 = -0.04*y1 + 1e4*y2*y3;\n"
    "   dert.y2 = 0.04*y1 - 1e4*y2*y3 - 3e7*y2**2;\n";

const char* kForced =
    "   parms k 0.6 b 1.5;\n"
    "   dert.y = -k*y + b*u;\n";

double relErr(double a, double b) { return std::fabs(a - b) / std::max(std::fabs(b), 1e-300); }

// The stiff kinetics at a tight bound with the default ABSLTE=: every
// observation after the first, with the third species from its
// conservation law, each within 1e-6 of its size although y1 falls to 0.005.
TEST(OdeSolve, StiffKineticsDynamic) {
  const auto ref = reference().at("robertson");
  const SolveRun run = solve("robertson", kRobertson, "solve y1 y2 / time=t dynamic ltebound=1e-10");
  ASSERT_EQ(run.r.status, 0) << run.r.out;
  ASSERT_EQ(run.out.rows.size(), 8u) << run.r.out;
  EXPECT_EQ(run.out.num(0, "Y1"), 1.0);
  EXPECT_EQ(run.out.num(0, "Y2"), 0.0);
  for (size_t i = 1; i < run.out.rows.size(); ++i) {
    const double t = run.out.num(i, "T");
    EXPECT_LT(relErr(run.out.num(i, "Y1"), ref.at("y1").at(t)), 1e-6) << "t " << t;
  }
  EXPECT_LT(relErr(run.out.num(3, "Y2"), ref.at("y2").at(40.0)), 1e-6);
  EXPECT_NE(run.r.out.find("NOTE: Dynamic simulation"), std::string::npos) << run.r.out;
}

// Forced decay with the input linear between observations: DYNAMIC from
// the integrated path, STATIC from each interval's observed start.
TEST(OdeSolve, ForcedDecayDynamicAndStatic) {
  const auto ref = reference();
  for (const auto& [mode, key] : std::vector<std::pair<std::string, std::string>>{{"dynamic", "forced_dynamic"},
                                                                                  {"static", "forced_static"}}) {
    const SolveRun run = solve("forced", kForced, "solve y / time=t " + mode + " ltebound=1e-12");
    ASSERT_EQ(run.r.status, 0) << mode << "\n" << run.r.out;
    ASSERT_EQ(run.out.rows.size(), 21u) << run.r.out;
    const auto& y = ref.at(key).at("y");
    for (size_t i = 1; i < run.out.rows.size(); ++i) {
      const double t = run.out.num(i, "T");
      EXPECT_LT(relErr(run.out.num(i, "Y"), y.at(t)), 1e-8) << mode << " t " << t;
    }
  }
  // The values the acceptance names.
  EXPECT_NEAR(ref.at("forced_dynamic").at("y").at(0.5), 2.18719750836, 1e-10);
  EXPECT_NEAR(ref.at("forced_dynamic").at("y").at(10.0), 5.54609936847, 1e-10);
  EXPECT_NEAR(ref.at("forced_static").at("y").at(1.0), 3.35101050144, 1e-10);
}

// A state and a variable solved by Newton together, whose equation
// w = u + 0.1 y reads the state: inside each interval w is held on its
// equation with the state (an algebraic component of the integration), in
// DYNAMIC and in STATIC mode (where each interval restarts from the
// observed y and w is solved again for it).
TEST(OdeSolve, MixedStatesAndNewtonVariables) {
  const auto refs = reference();
  for (const auto& [mode, key] : std::vector<std::pair<std::string, std::string>>{{"dynamic", "mixed"},
                                                                                  {"static", "mixed_static"}}) {
    const auto& ref = refs.at(key);
    const SolveRun run = solve("forced",
                          "   parms k 0.6 b 1.5;\n   endogenous w;\n   w = u + 0.1*y;\n   dert.y = -k*y + b*w;\n",
                          "solve y w / time=t " + mode + " ltebound=1e-12 converge=1e-12");
    ASSERT_EQ(run.r.status, 0) << mode << "\n" << run.r.out;
    ASSERT_EQ(run.out.rows.size(), 21u) << run.r.out;
    EXPECT_EQ(run.r.out.find("WARNING"), std::string::npos) << run.r.out;
    for (size_t i = 1; i < run.out.rows.size(); ++i) {
      const double t = run.out.num(i, "T");
      EXPECT_LT(relErr(run.out.num(i, "Y"), ref.at("y").at(t)), 1e-8) << mode << " t " << t;
      EXPECT_LT(relErr(run.out.num(i, "W"), ref.at("w").at(t)), 1e-8) << mode << " t " << t;
    }
  }
}

// The third species on its conservation law as an equation of its own
// (y3 an endogenous variable): held on it by the integration, whether the
// equation is written in assignment form, with y3 on both sides, or y3 is
// not a solve variable at all. The same references as the explicit form.
TEST(OdeSolve, ImplicitAlgebraicEquation) {
  const auto ref = reference().at("robertson");
  const std::string kinetics = "   dert.y1 = -0.04*y1 + 1e4*y2*y3;\n   dert.y2 = 0.04*y1 - 1e4*y2*y3 - 3e7*y2**2;\n";
  struct Case {
    const char* name;
    std::string equation, solve;
  };
  const std::vector<Case> cases = {
      {"assignment form", "   y3 = 1 - y1 - y2;\n", "solve y1 y2 y3"},
      {"y3 on both sides", "   y3 = 2*(1 - y1 - y2) - y3;\n", "solve y1 y2 y3"},
      {"after its use", "", "solve y1 y2 y3"},
      {"not a solve variable", "   y3 = 1 - y1 - y2;\n", "solve y1 y2"},
  };
  for (const Case& c : cases) {
    // "after its use": the equation follows the derivatives that read y3.
    const std::string model = "   endogenous y3;\n" +
                              (c.equation.empty() ? kinetics + "   y3 = 1 - y1 - y2;\n" : c.equation + kinetics);
    const SolveRun run = solve("robertson", model, c.solve + " / time=t dynamic ltebound=1e-10");
    ASSERT_EQ(run.r.status, 0) << c.name << "\n" << run.r.out;
    ASSERT_EQ(run.out.rows.size(), 8u) << c.name << "\n" << run.r.out;
    ASSERT_GE(run.out.col("Y3"), 0) << c.name;
    EXPECT_EQ(run.r.out.find("WARNING"), std::string::npos) << c.name << "\n" << run.r.out;
    for (size_t i = 1; i < run.out.rows.size(); ++i) {
      const double t = run.out.num(i, "T");
      const double y1 = run.out.num(i, "Y1"), y2 = run.out.num(i, "Y2");
      EXPECT_LT(relErr(y1, ref.at("y1").at(t)), 1e-6) << c.name << " t " << t;
      // y3 on its equation to the solver's convergence criterion.
      EXPECT_NEAR(run.out.num(i, "Y3"), 1 - y1 - y2, 1e-8) << c.name << " t " << t;
    }
    EXPECT_LT(relErr(run.out.num(3, "Y2"), ref.at("y2").at(40.0)), 1e-6) << c.name;
  }
  // The values the acceptance names (the two reference integrators agree
  // to 1.4e-10).
  EXPECT_LT(relErr(ref.at("y1").at(0.4), 0.985172113844), 1e-10);
  EXPECT_LT(relErr(ref.at("y1").at(400000.0), 0.00493827452098), 1e-10);
  EXPECT_LT(relErr(ref.at("y2").at(40.0), 9.18553476428e-06), 1e-10);
}

// The third species computed by a plain assignment written after the
// derivatives that read it (the natural order of the kinetics): it is
// algebraic all the same, held on its assignment by the integration, and
// the solution is the explicit form's; the step's summary lists it.
TEST(OdeSolve, AlgebraicVariableAssignedAfterItsUse) {
  const auto ref = reference().at("robertson");
  const std::string model =
      "   dert.y1 = -0.04*y1 + 1e4*y2*y3;\n   dert.y2 = 0.04*y1 - 1e4*y2*y3 - 3e7*y2**2;\n   y3 = 1 - y1 - y2;\n";
  for (const char* mode : {"dynamic", "static"}) {
    SCOPED_TRACE(mode);
    const SolveRun run = solve("robertson", model, std::string("solve y1 y2 / time=t ltebound=1e-10 ") + mode);
    ASSERT_EQ(run.r.status, 0) << run.r.out;
    ASSERT_EQ(run.out.rows.size(), 8u) << run.r.out;
    EXPECT_EQ(run.r.out.find("WARNING"), std::string::npos) << run.r.out;
    for (size_t i = 1; i < run.out.rows.size(); ++i) {
      const double t = run.out.num(i, "T");
      EXPECT_LT(relErr(run.out.num(i, "Y1"), ref.at("y1").at(t)), 1e-6) << "t " << t;
    }
    EXPECT_LT(relErr(run.out.num(3, "Y2"), ref.at("y2").at(40.0)), 1e-6);
    const auto vars = e2e::facts(run.r.json, "SolutionVarList");
    ASSERT_TRUE(vars.count("Differential equations")) << run.r.out;
    EXPECT_EQ(vars.at("Differential equations"), " DERT.Y1 DERT.Y2");
    ASSERT_TRUE(vars.count("Variables computed from differential variables")) << run.r.out;
    EXPECT_EQ(vars.at("Variables computed from differential variables"), " Y3");
  }
}

// An implicit equation that cannot be solved for its variable at the
// series start (w - sqrt(w) + 1 + 0.001 y^2 > 0): the initialisation fails,
// and the log and the exit status say so. With every solve variable a
// state or algebraic it fails before the solver starts (the step stops);
// with a Newton-solved input as well it fails in the solver's first
// evaluation, and each observation of the series is a failed one.
TEST(OdeSolve, InconsistentAlgebraicStartFails) {
  const std::string w = "   w = sqrt(w) - 1 - 0.001*y*y;\n";
  const SolveRun early = solve("forced", "   parms k 0.6 b 1.5;\n   endogenous w;\n" + w + "   dert.y = -k*y + b*w;\n",
                               "solve y w / time=t dynamic");
  EXPECT_EQ(early.r.status, 2) << early.r.out;
  EXPECT_NE(early.r.out.find("ERROR: The differential equations could not be initialised at time 0"), std::string::npos)
      << early.r.out;
  const SolveRun late = solve("forced",
                              "   parms k 0.6 b 1.5;\n   endogenous w v;\n   v = 2*u;\n" + w + "   dert.y = -k*y + b*w + 0.1*v;\n",
                              "solve y w v / time=t dynamic");
  EXPECT_EQ(late.r.status, 1) << late.r.out;
  EXPECT_NE(late.r.out.find("WARNING: The algebraic variables could not be solved consistently with the differential states at time 0"),
            std::string::npos)
      << late.r.out;
  ASSERT_EQ(late.out.rows.size(), 21u) << late.r.out;
  EXPECT_TRUE(std::isnan(late.out.num(5, "Y")));
}

// A derivative defined only after the start time (missing at t = 0
// exactly, present a hair later): the series start records the
// derivative a hair later, and the integrator's first call at the start
// takes it instead of running the program there again, so every interval
// integrates. Only the first observation, where the program itself has no
// derivative, fails.
TEST(OdeSolve, DerivativeMissingOnlyAtStart) {
  const auto y = reference().at("forced_dynamic").at("y");
  const SolveRun run = solve("forced", "   parms k 0.6 b 1.5;\n   if t > 0 then dert.y = -k*y + b*u;\n",
                             "solve y / time=t dynamic ltebound=1e-12");
  EXPECT_EQ(run.r.status, 1) << run.r.out;
  EXPECT_EQ(run.r.out.find("The integration of the differential equations failed"), std::string::npos) << run.r.out;
  ASSERT_EQ(run.out.rows.size(), 21u) << run.r.out;
  for (size_t i = 1; i < run.out.rows.size(); ++i) {
    const double t = run.out.num(i, "T");
    EXPECT_LT(relErr(run.out.num(i, "Y"), y.at(t)), 1e-8) << "t " << t;
  }
}

// INTGPRINT: one IterIntg table per interval, each row after an accepted
// step, the last one at the observation's time with the state of OUT=.
TEST(OdeSolve, IntegrationTables) {
  const SolveRun run = solve("forced", kForced, "solve y / time=t dynamic intgprint ltebound=1e-12");
  ASSERT_EQ(run.r.status, 0) << run.r.out;
  int tables = 0;
  for (;; ++tables) {
    const e2e::Table t = e2e::table(run.r.json, "IterIntg", "", tables);
    if (!t.found) break;
    ASSERT_FALSE(t.rows.empty());
    double prev = 0.5 * tables;
    for (const e2e::TableRow& row : t.rows) {
      EXPECT_GT(row.num.at("Time"), prev);
      EXPECT_GT(row.num.at("Timestep"), 0);
      prev = row.num.at("Time");
    }
    EXPECT_NEAR(t.rows.back().num.at("Time"), 0.5 * (tables + 1), 1e-12);
    if (tables + 1 < (int)run.out.rows.size()) {
      EXPECT_NEAR(t.rows.back().num.at("Y"), run.out.num((size_t)tables + 1, "Y"), 1e-12) << tables;
    }
  }
  EXPECT_EQ(tables, 20) << run.r.out;
  const SolveRun plain = solve("forced", kForced, "solve y / time=t dynamic");
  EXPECT_FALSE(e2e::table(plain.r.json, "IterIntg").found);
}

// Failures are said in the log and in the exit status.
TEST(OdeSolve, FailuresReported) {
  struct Case {
    const char* name;
    std::string data, model, solve;
    int status;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      // The derivative is missing once u rises above 2.9 (between t = 1
      // and 1.5): the interval fails, and the series with it.
      {"derivative missing", "forced", "   parms k 0.6 b 1.5;\n   dert.y = -k*y + b*sqrt(2.9 - u);\n",
       "solve y / time=t dynamic", 1,
       {"WARNING: The integration of the differential equations failed at time", "a derivative is missing"}},
      // A smallest step the stiff system cannot keep to.
      {"step below the smallest", "robertson", kRobertson, "solve y1 y2 / time=t dynamic mintimestep=0.1", 1,
       {"the step fell below the smallest step"}},
  };
  for (const Case& c : cases) {
    const SolveRun run = solve(c.data, c.model, c.solve);
    EXPECT_EQ(run.r.status, c.status) << c.name << "\n" << run.r.out;
    for (const std::string& e : c.expected) EXPECT_NE(run.r.out.find(e), std::string::npos) << c.name << ": " << e << "\n" << run.r.out;
    EXPECT_NE(run.r.out.find("WARNING: The solution failed"), std::string::npos) << c.name << "\n" << run.r.out;
  }
  // The observations before the failure keep their solution; the ones from
  // it on are missing.
  const SolveRun run = solve("forced", cases[0].model, cases[0].solve);
  ASSERT_EQ(run.out.rows.size(), 21u);
  EXPECT_FALSE(std::isnan(run.out.num(1, "Y")));
  EXPECT_TRUE(std::isnan(run.out.num(20, "Y")));
}

// A missing time at the start of a series cannot start the integration:
// an error, and the step stops.
TEST(OdeSolve, MissingInitialTimeStops) {
  const std::string lib = e2e::tempLib({{"gap", "t,y,u\n.,1,2\n1,2,3\n2,3,4\n"}});
  const std::filesystem::path work = std::filesystem::temp_directory_path() / ("tvx_odegap_" + std::to_string(::getpid()));
  std::filesystem::create_directories(work);
  const e2e::Result r = e2e::run("model data=g.gap;\n" + std::string(kForced) + "   solve y / time=t dynamic out=work.o;\nrun;\nquit;\n", "",
                                 "--lib g=" + lib + " --work " + work.string());
  std::filesystem::remove_all(work);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(r.out.find("The time variable T is missing"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ERROR: The differential equations could not be initialised"), std::string::npos) << r.out;
}

// A Jacobian entry too large to use: the integrator goes on with the
// previous matrix, and under DEBUG a line says so.
TEST(OdeSolve, ExtremeJacobianKeptWithTrace) {
  const std::string lib = e2e::tempLib({{"two", "t,y\n0,1\n0.001,.\n"}});
  const std::string program = "model data=g.two;\n   dert.y = sqrt(y - 1 + 1e-310);\n   solve y / time=t dynamic%s out=work.o;\nrun;\nquit;\n";
  for (const bool debug : {false, true}) {
    char text[256];
    std::snprintf(text, sizeof text, program.c_str(), debug ? " debug" : "");
    const std::filesystem::path work = std::filesystem::temp_directory_path() / ("tvx_odejac_" + std::to_string(::getpid()));
    std::filesystem::create_directories(work);
    const e2e::Result r = e2e::run(text, "", "--lib g=" + lib + " --work " + work.string(), 60);
    const e2e::Csv out = e2e::readCsv(work / "O.csv");
    std::filesystem::remove_all(work);
    EXPECT_EQ(r.status, 0) << r.out;
    const bool traced = r.out.find("is too extreme") != std::string::npos && r.out.find("the previous Jacobian is kept") != std::string::npos;
    EXPECT_EQ(traced, debug) << r.out;
    // y' = sqrt(y - 1 + 1e-310) is 1e-155 at y = 1, too small to move y,
    // while its derivative by y is 5e154.
    ASSERT_EQ(out.rows.size(), 2u) << r.out;
    EXPECT_EQ(out.num(1, "Y"), 1.0);
  }
}

}  // namespace

namespace {

// Monte Carlo replicates: a replicate's error on a state's equation moves
// the state off the integrated path at its observation by the error its
// ERROR row shows, and the next interval goes on from there:
// y(t_i) = path from y(t_i-1) plus e_i, the
// path in closed form (u linear between observations). Replicate 0 is the
// deterministic solution.
TEST(OdeSolve, ReplicateErrorsMoveTheStates) {
  const std::string lib = e2e::tempLib({{"sd", "_NAME_,y\ny,0.0001\n"}});
  const SolveRun run = solve("forced", kForced,
                             "solve y / time=t dynamic ltebound=1e-12 random=2 seed=1 sdata=e.sd outerrors outpredict",
                             "--lib e=" + lib);
  ASSERT_EQ(run.r.status, 0) << run.r.out;
  const auto ref = reference().at("forced_dynamic").at("y");
  const double k = 0.6, b = 1.5;
  auto path = [&](double y0, double t0, double t1, double u0, double u1) {
    const double tau = t1 - t0, s = (u1 - u0) / tau, e = std::exp(-k * tau);
    return y0 * e + b * (u0 * (1 - e) / k + s * (tau / k - (1 - e) / (k * k)));
  };
  std::map<int, std::vector<size_t>> pred, err;
  for (size_t i = 0; i < run.out.rows.size(); ++i) {
    const int rep = (int)run.out.num(i, "_REP_");
    (run.out.text(i, "_TYPE_") == "PREDICT" ? pred : err)[rep].push_back(i);
  }
  ASSERT_EQ(pred.size(), 3u) << run.r.out;
  for (size_t i = 1; i < pred[0].size(); ++i) {
    const double t = run.out.num(pred[0][i], "T");
    EXPECT_LT(relErr(run.out.num(pred[0][i], "Y"), ref.at(t)), 1e-8) << "t " << t;
  }
  for (int rep : {1, 2}) {
    ASSERT_EQ(pred[rep].size(), 21u);
    ASSERT_EQ(err[rep].size(), 21u);
    double moved = 0;
    for (size_t i = 1; i < 21; ++i) {
      const size_t p0 = pred[rep][i - 1], p1 = pred[rep][i];
      const double expected = path(run.out.num(p0, "Y"), run.out.num(p0, "T"), run.out.num(p1, "T"), run.out.num(p0, "U"),
                                   run.out.num(p1, "U")) +
                              run.out.num(err[rep][i], "Y");
      EXPECT_NEAR(run.out.num(p1, "Y"), expected, 1e-8) << "replicate " << rep << " row " << i;
      moved = std::max(moved, std::fabs(run.out.num(err[rep][i], "Y")));
    }
    EXPECT_GT(moved, 1e-3);
  }
}

}  // namespace
