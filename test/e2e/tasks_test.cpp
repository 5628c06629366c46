// Whole program files through the command: each run group's new tasks are
// listed and run through the executors; FIT estimates, SOLVE is not built
// yet and ends the step cleanly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/e2e/run_support.h"

namespace {
using e2e::lines;
using e2e::Result;

Result runOn(const std::string& program, const std::string& file = "") { return e2e::run(program, file); }

// A first run group that stops at its WEIGHT statement (before any FIT).
const char* const kWeightFirst =
      "model data=data.klein;\n"
      "  parms a b;\n"
      "  consump = a + b * gnp;\n"
      "  weight gnp;\n"
      "  fit consump;\n"
      "run;\n";
}  // namespace

TEST(Tasks, TwoStepsAndTwoRunGroupsRunOnlyTheirNewTasks) {
  Result r = runOn(
      "model data=data.klein;\n"
      "  parms a b;\n"
      "  consump = a + b * gnp;\n"
      "  fit consump;\n"
      "run;\n"
      "quit;\n"
      "model data=data.klein;\n"
      "  parms a b c;\n"
      "  consump = a + b * gnp;\n"
      "  invest = c * gnp;\n"
      "  fit consump invest / ols;\n"
      "run;\n"
      "  solve consump invest / simulate;\n"
      "  fit invest;\n"
      "run;\n"
      "quit;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(lines(r.out, "NOTE: Run group"),
            (std::vector<std::string>{"NOTE: Run group 1 has 1 new task: FIT of CONSUMP.",
                                      "NOTE: Run group 1 has 1 new task: FIT of CONSUMP INVEST.",
                                      "NOTE: Run group 2 has 2 new tasks: SOLVE of CONSUMP INVEST; FIT of INVEST."}))
      << r.out;
  // The FITs of both steps estimate; the second group solves with the
  // estimates and then fits again.
  EXPECT_EQ(lines(r.out, "ERROR:"), std::vector<std::string>{}) << r.out;
  EXPECT_EQ(lines(r.out, "NOTE: At OLS Iteration").size(), 3u) << r.out;
  EXPECT_EQ(r.out.find("abort"), std::string::npos) << r.out;
}

TEST(Tasks, StatementErrorsStopTheGroupBeforeItsTasks) {
  Result r = runOn(std::string(kWeightFirst) +
      "  fit consump;\n"
      "  weight gnp;\n"
      "run;\n"
      "quit;\n");
  EXPECT_EQ(r.status, 2) << r.out;
  // WEIGHT before any FIT: the first group runs nothing; the second group
  // starts afresh and its FIT is weighted.
  EXPECT_EQ(lines(r.out, "ERROR:").size(), 1u) << r.out;
  EXPECT_NE(r.out.find("WEIGHT statement must follow a FIT"), std::string::npos) << r.out;
  EXPECT_EQ(lines(r.out, "NOTE: Run group"),
            (std::vector<std::string>{"NOTE: Run group 2 has 1 new task: FIT of CONSUMP."}))
      << r.out;
}

TEST(Tasks, EveryExampleRunsAsFarAsTheSystemGoes) {
  const char* examples[] = {"klein/fit3sls.tvx", "klein/simulate.tvx", "kmenta/supply_demand.tvx",
                            "nonlinear/longley_power.tvx"};
  for (const char* e : examples) {
    Result r = runOn("", std::string(TVX_SOURCE_DIR) + "/examples/" + e);
    EXPECT_EQ(r.status, 0) << e << "\n" << r.out;
    EXPECT_EQ(lines(r.out, "NOTE: Run group 1 has").size(), 1u) << e << "\n" << r.out;
    // Every fit converges and every solve runs.
    EXPECT_FALSE(lines(r.out, "NOTE: At ").empty()) << e << "\n" << r.out;
    EXPECT_EQ(lines(r.out, "ERROR:"), std::vector<std::string>{}) << e << "\n" << r.out;
  }
}

TEST(Tasks, AGroupAfterAFailedOneKeepsItsOptions) {
  // The first group stops at its WEIGHT statement; the options of the
  // second group's RESET must still reach its task: no summary, and the
  // memory-usage table after its FIT.
  Result r = runOn(std::string(kWeightFirst) +
      "  reset noprint memoryuse;\n"
      "  fit consump;\n"
      "run;\n"
      "quit;\n");
  EXPECT_EQ(lines(r.out, "NOTE: Run group"), (std::vector<std::string>{"NOTE: Run group 2 has 1 new task: FIT of CONSUMP."}))
      << r.out;
  EXPECT_EQ(r.out.find("model summary"), std::string::npos) << r.out;
  const size_t table = r.out.find("Memory Usage Summary (in bytes)");
  ASSERT_NE(table, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Memory Usage Summary", table + 1), std::string::npos) << r.out;
}

TEST(Tasks, MemoryUseShowsTheTableAfterEachTask) {
  for (const char* where : {"model data=data.klein memoryuse;\n", "model data=data.klein;\n  reset memoryuse;\n"}) {
    Result r = runOn(std::string(where) +
                     "  parms a b;\n"
                     "  consump = a + b * gnp;\n"
                     "  fit consump;\n"
                     "run;\n"
                     "  fit consump / ols;\n"
                     "run;\n");
    size_t count = 0;
    for (size_t at = r.out.find("Memory Usage Summary"); at != std::string::npos;
         at = r.out.find("Memory Usage Summary", at + 1))
      ++count;
    EXPECT_EQ(count, 2u) << where << r.out;
    EXPECT_NE(r.out.find("Program symbols, statements, code and texts"), std::string::npos) << r.out;
    EXPECT_EQ(lines(r.out, "NOTE: Run group").size(), 2u) << r.out;
  }
  // Without the option there is none.
  Result r = runOn("model data=data.klein;\n  parms a b;\n  consump = a + b * gnp;\n  fit consump;\nrun;\n");
  EXPECT_EQ(r.out.find("Memory Usage Summary"), std::string::npos) << r.out;
}

TEST(Tasks, ResetPurgeReleasesTheModelListsAndModelAsksForAStoredModel) {
  // PURGE: the lists are built again before the next task, so the ID
  // variable is reported again; without it the lists stay as they were.
  for (const bool purge : {true, false}) {
    Result r = runOn(std::string("model data=data.klein;\n  consump = a*gnp;\n  id gnp;\n  fit consump;\nrun;\n") +
                     (purge ? "  reset purge;\n" : "  reset;\n") + "  id gnp;\n  fit consump;\nrun;\n");
    EXPECT_EQ(lines(r.out, "NOTE: The ID variable GNP").size(), purge ? 2u : 1u) << r.out;
    EXPECT_EQ(lines(r.out, "NOTE: Run group").size(), 2u) << r.out;
  }
  for (const char* statement : {"model data=data.klein model=lib.m;\n", "model data=data.klein;\n  reset model=lib.m;\n",
                                "model data=data.klein;\n  reset model=(lib.a lib.b);\n"}) {
    Result r = runOn(std::string(statement) + "  consump = a*gnp;\n  fit consump;\nrun;\n");
    const std::vector<std::string> errors = lines(r.out, "ERROR:");
    ASSERT_FALSE(errors.empty()) << statement << r.out;
    EXPECT_NE(errors.back().find("was not loaded"), std::string::npos) << statement << r.out;
    EXPECT_TRUE(lines(r.out, "NOTE: Run group").empty()) << statement << r.out;
  }
}
