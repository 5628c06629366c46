// SOLVE of a differential equation under NAHEAD=, START= and FORECAST
// through the command: the state carries each observation into the next as
// a lag does, so an n-step-ahead value integrates n intervals from the
// observed state n rows back, DYNAMIC START= integrates from the observed
// state before the start and from the solution after it, and FORECAST goes
// on from a held value across a gap in the data. The references integrate
// the same equation with SciPy's Radau method (data/make_dert_ahead_reference.py).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const std::string kData = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

// reference()[case][time]
std::map<std::string, std::map<double, double>> reference() {
  std::map<std::string, std::map<double, double>> m;
  std::istringstream in(e2e::readFile(kData + "/dert_ahead_reference.txt"));
  std::string c;
  double t, x;
  while (in >> c >> t >> x) m[c][t] = x;
  return m;
}

struct AheadRun {
  e2e::Result r;
  e2e::Csv out;
};

AheadRun solve(const std::string& data, const std::string& options,
              const std::string& model = "parms k 0.6 b 1.5;\n   dert.y = -k*y + b*u;\n   solve y / time=t ") {
  const std::filesystem::path work =
      std::filesystem::temp_directory_path() / ("tvx_dert_ahead_" + std::to_string(::getpid()));
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  const std::string program = "model data=s." + data + ";\n   " + model + options + " ltebound=1e-12 out=work.o;\nrun;\nquit;\n";
  AheadRun run;
  run.r = e2e::run(program, "", "--lib s=" + kData + " --work " + work.string(), 120);
  if (std::filesystem::exists(work / "O.csv")) run.out = e2e::readCsv(work / "O.csv");
  std::filesystem::remove_all(work);
  return run;
}

TEST(SolveDertAhead, NaheadStartAndForecastDriveTheIntegration) {
  const auto ref = reference();
  struct Case {
    const char* data;
    const char* options;
    const char* key;
    const char* note;
    int failedPasses;   // each a WARNING that its observation failed, exit status 1
  };
  const Case cases[] = {
      {"forced", "nahead=2", "nahead2", "NOTE: Dynamic 2-step-ahead simulation of a single equation.", 0},
      {"forced", "nahead=3", "nahead3", "NOTE: Dynamic 3-step-ahead simulation of a single equation.", 0},
      {"forced", "dynamic start=3", "start3",
       "NOTE: Static simulation of a single equation, dynamic from observation 3.", 0},
      {"forcedgap", "forecast", "forecast", "", 0},
      // The two passes that start where y is missing fail as a lag model's
      // do (they once integrated from 0); the passes after them go on.
      {"forcedgap", "nahead=2", "nahead2gap", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.data) + " " + c.options);
    const AheadRun run = solve(c.data, c.options);
    ASSERT_EQ(run.r.status, c.failedPasses ? 1 : 0) << run.r.out;
    EXPECT_EQ(e2e::countOf(run.r.out, "WARNING: The solution failed (failure kind 1: 1 ends the simulation, 2 skips "
                                      "the observation): residuals are missing at observation"),
              c.failedPasses)
        << run.r.out;
    if (*c.note) {
      EXPECT_NE(run.r.out.find(c.note), std::string::npos) << run.r.out;
    }
    const auto& want = ref.at(c.key);
    ASSERT_EQ(run.out.rows.size(), want.size()) << run.r.out;
    for (size_t i = 0; i < run.out.rows.size(); ++i) {
      const double t = run.out.num(i, "T");
      const double w = want.at(t);
      EXPECT_NEAR(run.out.num(i, "Y"), w, 1e-8 * std::max(1.0, std::fabs(w))) << "t " << t;
    }
  }
}

// A failed NAHEAD= pass of a model with a lag stops that pass only: the
// passes after it start from their own observed lags. On the data with a
// gap the first pass (no row before its first) and the two passes that
// start in the gap fail; every other row is its two-step prediction.
TEST(SolveDertAhead, AFailedPassEndsOnlyItself) {
  const auto ref = reference();
  const AheadRun run = solve("forcedgap", "nahead=2", "y = 0.5*lag(y) + u;\n   solve y / ");
  ASSERT_EQ(run.r.status, 1) << run.r.out;
  EXPECT_EQ(e2e::countOf(run.r.out, "WARNING: The solution failed (failure kind 1"), 3) << run.r.out;
  const auto& want = ref.at("lagahead2gap");
  ASSERT_EQ(run.out.rows.size(), want.size()) << run.r.out;
  for (size_t i = 0; i < run.out.rows.size(); ++i) {
    const double t = run.out.num(i, "T");
    EXPECT_NEAR(run.out.num(i, "Y"), want.at(t), 1e-12 * std::max(1.0, std::fabs(want.at(t)))) << "t " << t;
  }
}

}  // namespace
