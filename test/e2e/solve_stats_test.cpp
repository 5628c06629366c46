// The statistics tables and the summary of SOLVE through the command, on
// Klein's model I with fixed parameters, against the references of
// test/e2e/data/solve_reference.txt (make_solve_reference.R).
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"

namespace {

// Passed to every run as an extra option; it points the name d at the test data directory, which
// data=d.kleinsim in the program text relies on.
const std::string kDataLib = std::string("--lib d=") + TVX_SOURCE_DIR + "/test/e2e/data";

// Only the text after the slash varies between tests. With "static stats theil" the last statement
// ends in "capital / static stats theil;". Every coefficient is given a value in parms and there
// is no fit statement, so the tables depend on the solve alone.
std::string program(const std::string& solveOptions) {
  return "model data=d.kleinsim;\n"
         "   parms a0 16.44079006 a1 0.1248904748 a2 0.1631440928 a3 0.7900809364\n"
         "         b0 28.17784687 b1 -0.01307918242 b2 0.7557239621 b3 -0.1948482493\n"
         "         c0 1.797217728 c1 0.4004918798 c2 0.181291015 c3 0.1496741151;\n"
         "   consump = a0 + a1*corpProf + a2*lag(corpProf) + a3*(privWage + govWage);\n"
         "   invest = b0 + b1*corpProf + b2*lag(corpProf) + b3*lag(capital);\n"
         "   privWage = c0 + c1*gnp + c2*lag(gnp) + c3*trend;\n"
         "   gnp = consump + invest + govExp;\n"
         "   corpProf = gnp - taxes - privWage;\n"
         "   capital = lag(capital) + invest;\n"
         "   range year = 1921 to 1941;\n"
         "   solve consump invest privWage gnp corpProf capital / " +
         solveOptions + ";\nrun;\n";
}

// case -> "table variable column" -> value (NaN for ".").
std::map<std::string, double> reference(const std::string& kase) {
  // If the file cannot be opened the loop never runs and the map stays empty; the size check in
  // checkTables then reports it.
  std::map<std::string, double> out;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/e2e/data/solve_reference.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string c, table, var, col, value;
    if (!(ss >> c >> table >> var >> col >> value) || c != kase) continue;
    // Rows of other tables must stay out, because checkTables compares the map's size with a count
    // over these four tables.
    if (table != "DescriptiveStatistics" && table != "FitStatistics" && table != "TheilStats" &&
        table != "TheilRelStats")
      continue;
    // The "." has to be caught first, since std::stod throws on text that holds no number.
    out[table + " " + var + " " + col] = value == "." ? NAN : std::stod(value);
  }
  return out;
}

// The run, or a skip while the SOLVE executor is not part of the build.
e2e::Result solveRun(const std::string& options) {
  e2e::Result r = e2e::runJson(program(options), "", kDataLib);
  return r;
}

bool solveMissing(const e2e::Result& r) { return r.out.find("SOLVE is not available yet") != std::string::npos; }

// A failed ASSERT leaves only this function, not the calling test, so callers make it their last
// step.
void checkTables(const e2e::Result& r, const std::string& kase) {
  const auto ref = reference(kase);
  // 222 values: six solved variables times 37 numeric columns, summed over the four tables.
  ASSERT_EQ(ref.size(), 6u * 37);
  int checked = 0;
  for (const char* name : {"DescriptiveStatistics", "FitStatistics", "TheilStats", "TheilRelStats"}) {
    const e2e::Table t = e2e::table(r.json, name);
    ASSERT_TRUE(t.found) << name << "\n" << r.out;
    ASSERT_EQ(t.rows.size(), 6u) << name;
    for (const auto& row : t.rows) {
      const std::string var = row.text.at("Variable");
      for (const auto& [col, got] : row.num) {
        // The key must be built exactly as in reference(), with single spaces between table,
        // variable and column.
        const auto it = ref.find(std::string(name) + " " + var + " " + col);
        ASSERT_NE(it, ref.end()) << name << " " << var << " " << col;
        const double want = it->second;
        if (std::isnan(want)) {
          // NaN needs its own branch: any comparison with it is false, so the tolerance check
          // below would fail even when both sides are missing.
          EXPECT_TRUE(std::isnan(got)) << name << " " << var << " " << col;
        } else {
          // The tolerance is absolute up to magnitude 1 and relative above it: a reference of 50
          // allows a difference of 5e-7, one of 0.01 allows 1e-8.
          EXPECT_LE(std::fabs(got - want), 1e-8 * std::max(1.0, std::fabs(want)))
              << name << " " << var << " " << col << ": " << got << " vs " << want;
        }
        ++checked;
      }
    }
  }
  // The loop catches columns the reference lacks; this total catches reference values that the
  // output lacks.
  EXPECT_EQ(checked, (int)ref.size());
}

}  // namespace

TEST(SolveStatsE2E, DynamicTablesMatchTheReference) {
  const e2e::Result r = solveRun("dynamic stats theil");
  // GTEST_SKIP returns from the function it is in, so it stands in the test body, ahead of the
  // status check.
  if (solveMissing(r)) GTEST_SKIP() << "the SOLVE setup and executor (modsim_run, modsolvset_build) are not in this build";
  EXPECT_EQ(r.status, 0) << r.out;
  checkTables(r, "DYNAMIC");
}

TEST(SolveStatsE2E, StaticTablesMatchTheReference) {
  const e2e::Result r = solveRun("static stats theil");
  if (solveMissing(r)) GTEST_SKIP() << "the SOLVE setup and executor (modsim_run, modsolvset_build) are not in this build";
  EXPECT_EQ(r.status, 0) << r.out;
  checkTables(r, "STATIC");
}

TEST(SolveStatsE2E, NaheadComparesTheSecondStep) {
  const e2e::Result r = solveRun("nahead=2 stats theil");
  if (solveMissing(r)) GTEST_SKIP() << "the SOLVE setup and executor (modsim_run, modsolvset_build) are not in this build";
  EXPECT_EQ(r.status, 0) << r.out;
  // The case name must match the first field of the reference lines; an unknown name gives an
  // empty map and fails the size check.
  checkTables(r, "NAHEAD2");
}

// The summary: six variables, NEWTON, 21 observations solved; without
// STATS or THEIL no statistics table.
TEST(SolveStatsE2E, SummaryWithoutStatistics) {
  const e2e::Result r = solveRun("dynamic");
  if (solveMissing(r)) GTEST_SKIP() << "the SOLVE setup and executor (modsim_run, modsolvset_build) are not in this build";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(e2e::table(r.json, "DescriptiveStatistics").found);
  EXPECT_NE(r.json.find("\"SimulationSummary\""), std::string::npos);
  EXPECT_NE(r.out.find("NEWTON"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Variables Solved"), std::string::npos) << r.out;
}
