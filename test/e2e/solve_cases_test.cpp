// SOLVE's error and edge cases in one table, each a small program run by
// the command: the exit status, every ERROR and WARNING line of the log in
// order (a fragment of each), the NOTE lines that must be there, and where
// it matters values of OUT= and of the simulation summary. Several of the
// cases are also tested at length beside the code that handles them
// (solve_test.cpp, solve_obs_test.cpp); this table keeps the list whole.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/e2e/solve_support.h"

namespace {

// Klein's model I with fixed parameters over the years with lags.
const std::string kKlein = std::string("model data=k.kleinsim;\n") + e2e::kKleinSolveModel + "   " +
                            e2e::kKleinSolveAll + " / ";

// Three observations of x; the second has x = 2.
const std::string kSmall = "model data=s.small;\n";
const char* const kSmallData = "x\n0.5\n2\n0.25\n";
// The same with data values of y.
const char* const kSmallYData = "x,y\n0.5,9\n2,7\n0.25,3\n";
// The same with x missing at the second observation.
const char* const kGapData = "x\n0.5\n.\n0.25\n";

// y1 = x y2 + 1, y2 = x y1 + 1 converge under JACOBI to 1 / (1 - x) where
// |x| < 1 and diverge at x = 2.
const std::string kDiverging = kSmall + " endogenous y1 y2;\n y1 = x * y2 + 1;\n y2 = x * y1 + 1;\n solve y1 y2 / jacobi ";

struct OutValue {
  size_t row;
  const char* var;
  double value;  // NaN: missing
};

struct Fact {
  const char* label;
  double value;  // NaN: the fact is absent or missing
};

struct Case {
  const char* name;
  std::string program;  // ends inside the SOLVE statement's options
  const char* data;     // the small data set; nullptr: Klein's data only
  int status;
  std::vector<std::string> problems;  // every ERROR/WARNING line, in order: a fragment of each
  std::vector<std::string> notes;     // NOTE lines that must be there: a fragment of each
  int outRows;                        // OUT= rows; -1 no OUT= data set
  std::vector<OutValue> out;
  std::vector<Fact> facts;  // of the simulation summary
  const char* interruptAfter = nullptr;
};

std::vector<std::string> problemLines(const std::string& out) {
  std::vector<std::string> v;
  for (const std::string& l : e2e::lines(out, ""))
    if (l.rfind("ERROR:", 0) == 0 || l.rfind("WARNING:", 0) == 0) v.push_back(l);
  return v;
}

double factOf(const std::string& json, const char* label) {
  for (const char* name : {"SimulationSummary", "ObsUsed"}) {
    const auto f = e2e::facts(json, name);
    const auto it = f.find(label);
    if (it != f.end()) return it->second.is_number() ? it->second.get<double>() : NAN;
  }
  return NAN;
}

const double kNaN = NAN;

TEST(SolveCases, ErrorsAndEdgeCasesThroughTheCommand) {
  const Case cases[] = {
      // Option normalisation.
      {"CONVERGE=0 becomes 1e-8", kKlein + "converge=0", nullptr, 0, {}, {}, 21, {}, {{"Convergence Criterion", 1e-8}}},
      {"MAXITER=0 becomes 50", kDiverging + "maxiter=0", kSmallData, 1,
       {"WARNING: The solution did not converge at observation 2 after 50 iterations of method JACOBI"}, {}, 3,
       {{0, "Y1", 2.0}, {1, "Y1", kNaN}}, {}},
      {"NAHEAD with STATIC is dropped", kKlein + "nahead=2 static", nullptr, 1,
       {"WARNING: NAHEAD=2 is ignored: a static solution takes every lag from the data."},
       {"NOTE: Static simulation of a simultaneous system."}, 21, {}, {}},
      {"FORECAST with NAHEAD is dropped", kKlein + "forecast nahead=2", nullptr, 1,
       {"WARNING: FORECAST is ignored: NAHEAD=2 asks for an n-step-ahead simulation."},
       {"NOTE: Dynamic 2-step-ahead simulation of a simultaneous system."}, 21, {}, {}},
      // Start values: a variable that nothing else gives a start is 0.0001,
      // which solves y = round(y * 10000) / 10000 at once.
      {"start value 0.0001", kSmall + " endogenous y;\n eq.y = y - round(y * 10000) / 10000;\n solve y / ", kSmallData,
       0, {}, {}, 3, {{0, "Y", 0.0001}, {2, "Y", 0.0001}}, {{"Total Iterations", 3}, {"Maximum Iterations", 1}}},
      // The Newton step overshoots: 1 + 1e-200 y / (1 + |y|) has no root
      // and a tiny slope, so the step goes to about -1e200, beyond any
      // finite cube; no shorter step lowers the residual, and the fallback
      // clamps the full step to -1e6, its sign kept. One iteration is
      // allowed, so every observation is a failure that is said.
      {"an overshooting step is clamped",
       kSmall + " endogenous y;\n eq.y = 1 + 1e-200 * y / (1 + abs(y));\n solve y / maxiter=1 ", kSmallData, 1,
       {"WARNING: The Newton step took the solve variable Y to -1.00020001e+200 at observation 1, iteration 1: it is "
        "set to -1000000.",
        "WARNING: The solution did not converge at observation 1 after 1 iterations of method NEWTON",
        "WARNING: The Newton step took the solve variable Y to -1.00020001e+200 at observation 2, iteration 1: it is "
        "set to -1000000.",
        "WARNING: The solution did not converge at observation 2 after 1 iterations of method NEWTON",
        "WARNING: The Newton step took the solve variable Y to -1.00020001e+200 at observation 3, iteration 1: it is "
        "set to -1000000.",
        "WARNING: The solution did not converge at observation 3 after 1 iterations of method NEWTON"},
       {}, 3, {{0, "Y", kNaN}, {2, "Y", kNaN}}, {{"Failed", 3}}},
      // ONEPASS solves each equation once, the other variables at their
      // data values (z from y's data, 7, not from y's solution), and counts
      // no iteration.
      {"ONEPASS counts 0 iterations",
       kSmall + " endogenous y z;\n y = 2 * x;\n z = y + 1;\n solve y z / onepass ", kSmallYData, 0, {}, {}, 3,
       {{1, "Y", 4.0}, {1, "Z", 8.0}}, {{"Total Iterations", kNaN}, {"Maximum Iterations", kNaN}}},
      // FORECAST with every variable observed keeps the data in one
      // iteration per observation.
      {"FORECAST with every variable observed", kKlein + "forecast", nullptr, 0, {}, {}, 21,
       {{0, "CONSUMP", 41.9}, {0, "GNP", 45.6}}, {{"Total Iterations", 21}, {"Maximum Iterations", 1}}},
      // An observation that does not converge: a warning, exit status 1,
      // the others solved.
      {"no convergence at one observation", kDiverging + "maxiter=30", kSmallData, 1,
       {"WARNING: The solution did not converge at observation 2 after 30 iterations of method JACOBI"}, {}, 3,
       {{0, "Y1", 2.0}, {1, "Y1", kNaN}, {2, "Y2", 1 / 0.75}}, {{"Failed", 1}}},
      // A singular Jacobian at every observation.
      {"singular Jacobian", kSmall + " endogenous y1 y2;\n y1 = y2 + x;\n y2 = y1 - x;\n solve y1 y2 / newton ",
       kSmallData, 1,
       {"WARNING: The Jacobian matrix of the system is singular at observation 1, iteration 1.",
        "singular at the start of the first observation", "singular at observation 2, iteration 1",
        "singular at observation 3, iteration 1"},
       {}, 3, {{0, "Y1", kNaN}, {1, "Y1", kNaN}, {2, "Y1", kNaN}}, {}},
      // A missing exogenous value: the observation is skipped, said in the
      // log and counted.
      {"missing exogenous value", kSmall + " endogenous y;\n y = 2 * x;\n solve y / ", kGapData, 1,
       {"WARNING: The solution failed (failure kind 2: 1 ends the simulation, 2 skips the observation): residuals are "
        "missing at observation 2"},
       {}, 3, {{0, "Y", 1.0}, {1, "Y", kNaN}, {2, "Y", 0.5}}, {{"Read", 3}, {"Solved", 2}, {"Failed", 1}}},
      // An interrupt before observation 5 ends the BY group with the four
      // solved ones written.
      {"interrupt at observation 5", kKlein + "dynamic", nullptr, 1,
       {"WARNING: The simulation was interrupted before observation 5 was solved"}, {}, 4, {}, {}, "4"},
  };
  const std::string klein = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = e2e::tempLib({});
    std::string libs = "--lib k=" + klein + " --work " + work;
    if (c.data) libs += " --lib s=" + e2e::tempLib({{"small", c.data}});
    if (c.interruptAfter) setenv("TARVELIX_TEST_INTERRUPT_AFTER_POLLS", c.interruptAfter, 1);
    const e2e::Result r = e2e::runJson(c.program + " out=work.sim;\nrun;\nquit;\n", "", libs);
    if (c.interruptAfter) unsetenv("TARVELIX_TEST_INTERRUPT_AFTER_POLLS");
    EXPECT_EQ(r.status, c.status) << r.out;
    const std::vector<std::string> got = problemLines(r.out);
    EXPECT_EQ(got.size(), c.problems.size()) << r.out;
    for (size_t i = 0; i < std::min(got.size(), c.problems.size()); ++i)
      EXPECT_NE(got[i].find(c.problems[i]), std::string::npos) << got[i] << "\nwanted: " << c.problems[i];
    for (const std::string& n : c.notes) {
      bool found = false;
      for (const std::string& l : e2e::lines(r.out, "NOTE:")) found = found || l.find(n) != std::string::npos;
      EXPECT_TRUE(found) << n << "\n" << r.out;
    }
    if (c.outRows >= 0) {
      const e2e::Csv out = e2e::readCsv(work + "/SIM.csv");
      EXPECT_EQ(out.rows.size(), (size_t)c.outRows) << r.out;
      if (out.rows.size() != (size_t)c.outRows) continue;
      for (const OutValue& v : c.out) {
        const double x = out.num(v.row, v.var);
        if (std::isnan(v.value)) EXPECT_TRUE(std::isnan(x)) << v.row << " " << v.var << " " << x;
        else EXPECT_NEAR(x, v.value, 1e-7 * (1 + std::fabs(v.value))) << v.row << " " << v.var;
      }
    }
    for (const Fact& f : c.facts) {
      const double x = factOf(r.json, f.label);
      if (std::isnan(f.value)) EXPECT_TRUE(std::isnan(x) || x == 0) << f.label << " " << x;
      else EXPECT_DOUBLE_EQ(x, f.value) << f.label;
    }
  }
}

}  // namespace
