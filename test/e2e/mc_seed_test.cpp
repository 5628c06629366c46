// The seed and the copula of Monte Carlo replicates, through the command:
// a seed the engine replaces by one from the clock is named in the log
// (and running again with the named seed repeats the run to the bit); a
// fractional seed is an error; COPULA= takes one copula.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/run_support.h"

namespace {

const char* kData = "obs,x,y1,y2\n1,0,3.1,1.9\n2,1,4.8,2.2\n3,2,6.7,2.4\n";

struct McRun {
  e2e::Result r;
  e2e::Csv out;
};

McRun solve(const std::string& options) {
  const std::string lib = e2e::tempLib({{"mc", kData}});
  const std::string program =
      "model data=d.mc;\n   endogenous y1 y2;\n   exogenous x;\n   y1 = 1 + 0.5*y2 + x;\n"
      "   y2 = 2 - 0.25*y1 + 0.5*x;\n   errormodel y1 ~ uniform(0, 2);\n   solve y1 y2 / random=4 " + options + " out=d.sim outall;\nrun;\n";
  McRun m;
  m.r = e2e::run(program, "", "--lib d=" + lib, 120);
  m.out = e2e::readCsv(lib + "/SIM.csv");
  return m;
}

// The seed that a NOTE names after `marker`, or -1.
long long namedSeed(const std::string& out, const std::string& marker) {
  const size_t at = out.find(marker);
  if (at == std::string::npos) return -1;
  return std::atoll(out.c_str() + at + marker.size());
}

TEST(ReplicateSeed, ASeedOutsideTheRangeNamesTheClockSeedItRan) {
  for (const char* seed : {"0", "-1", "2147483647", "2147483648", "1e308"}) {
    const McRun m = solve(std::string("seed=") + seed);
    ASSERT_EQ(m.r.status, 0) << seed << "\n" << m.r.out;
    const std::vector<std::string> notes = e2e::lines(m.r.out, "NOTE: SEED=");
    ASSERT_EQ(notes.size(), 1u) << seed << "\n" << m.r.out;
    EXPECT_NE(notes[0].find("is outside 1 to 2147483646"), std::string::npos) << notes[0];
    const long long used = namedSeed(notes[0], "the replicates use the seed ");
    ASSERT_GE(used, 1) << notes[0];
    ASSERT_LE(used, 2147483646) << notes[0];
    // The named seed repeats the run: the same replicates to the bit.
    const McRun again = solve("seed=" + std::to_string(used));
    ASSERT_EQ(again.r.status, 0) << again.r.out;
    EXPECT_TRUE(e2e::lines(again.r.out, "NOTE: SEED=").empty()) << again.r.out;
    ASSERT_FALSE(m.out.rows.empty());
    EXPECT_EQ(m.out.rows, again.out.rows) << seed;
  }
}

TEST(ReplicateSeed, WithoutSeedTheClockSeedIsNamed) {
  const McRun m = solve("");
  ASSERT_EQ(m.r.status, 0) << m.r.out;
  const std::vector<std::string> notes = e2e::lines(m.r.out, "NOTE: No SEED= was given");
  ASSERT_EQ(notes.size(), 1u) << m.r.out;
  const long long used = namedSeed(notes[0], "the replicates use the seed ");
  ASSERT_GE(used, 1) << notes[0];
  const McRun again = solve("seed=" + std::to_string(used));
  EXPECT_EQ(m.out.rows, again.out.rows);
}

TEST(ReplicateSeed, AFractionalSeedIsAnError) {
  for (const char* seed : {"1.5", "0.5"}) {
    const McRun m = solve(std::string("seed=") + seed);
    EXPECT_EQ(m.r.status, 2) << m.r.out;
    const std::vector<std::string> errors = e2e::lines(m.r.out, "ERROR:");
    ASSERT_FALSE(errors.empty()) << m.r.out;
    EXPECT_NE(errors[0].find(std::string("SEED=") + seed + " is not a whole number"), std::string::npos) << errors[0];
    EXPECT_TRUE(m.out.rows.empty());
  }
  // A whole seed in range runs as given, with no note about it.
  const McRun ok = solve("seed=123");
  EXPECT_EQ(ok.r.status, 0) << ok.r.out;
  EXPECT_TRUE(e2e::lines(ok.r.out, "NOTE: SEED=").empty()) << ok.r.out;
  EXPECT_TRUE(e2e::lines(ok.r.out, "NOTE: No SEED=").empty()) << ok.r.out;
}

TEST(ReplicateCopula, OneCopulaOrAnError) {
  const McRun two = solve("seed=7 copula=(normal t(3) clayton(2))");
  EXPECT_EQ(two.r.status, 2) << two.r.out;
  EXPECT_FALSE(e2e::lines(two.r.out, "ERROR:").empty()) << two.r.out;
  EXPECT_TRUE(two.out.rows.empty());
  // One copula, with ASYM on either side, still runs (ASYM without skew
  // rows in SDATA= warns).
  for (const char* one : {"copula=(clayton(2))", "copula=(t(3) asym)", "copula=(asym t(3))"}) {
    const McRun m = solve(std::string("seed=7 ") + one);
    EXPECT_LE(m.r.status, 1) << one << "\n" << m.r.out;
    EXPECT_TRUE(e2e::lines(m.r.out, "ERROR:").empty()) << one << "\n" << m.r.out;
    EXPECT_FALSE(m.out.rows.empty()) << one;
  }
}

}  // namespace
