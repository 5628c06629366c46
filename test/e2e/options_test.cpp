// Statement options that the command refuses instead of cutting or
// misreading: over-long catalog names and NORMALMIX component counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/e2e/run_support.h"

namespace {
const std::string k40 = "abcdefghijabcdefghijabcdefghijabcdefghij";
}

TEST(Options, RefusedValuesStopTheStepWithAMessage) {
  struct Case {
    std::string statement;
    std::string error;   // empty: accepted, the task runs
  } cases[] = {
      {"fit consump / outcat=(" + k40 + "x);", "ERROR: The OUTCAT= name " + k40 + "... is longer than 40 characters."},
      {"fit consump / outcat=(c modname=" + k40 + "yz);",
       "ERROR: The MODNAME= name " + k40 + "... is longer than 40 characters."},
      // A level of a model name is at most 32 characters: 33 is refused,
      // never cut.
      {"fit consump / outcat=(c modname=" + k40.substr(0, 33) + ");",
       "ERROR: The MODNAME= name " + k40.substr(0, 33) + " is not a valid model name: each of its at most 1 levels "
       "must be a letter or underscore followed by letters, digits or underscores, a library of at most 8 characters "
       "and any other level of at most 32."},
      {"fit consump / outcat=(" + k40.substr(0, 32) + " modname=" + k40.substr(0, 32) + ");", ""},
      {"solve consump / copula=(normalmix(0));",
       "ERROR: NORMALMIX needs a whole number of at least 1 components as its first value, not 0."},
      {"solve consump / copula=(normalmix(-1));",
       "ERROR: NORMALMIX needs a whole number of at least 1 components as its first value, not -1."},
      {"solve consump / copula=(normalmix(1.5 0.5 1 0.5 1));",
       "ERROR: NORMALMIX needs a whole number of at least 1 components as its first value, not 1.5."},
      {"solve consump / copula=(normalmix(1e999 1 1));",
       "ERROR: NORMALMIX needs a whole number of at least 1 components as its first value, not inf."},
      {"solve consump / copula=(normalmix(1 1 1));", ""},
  };
  for (const Case& c : cases) {
    const e2e::Result r = e2e::run("model data=data.klein;\n  parms a 0.5;\n  consump = a*gnp;\n  " + c.statement + "\nrun;\n");
    const auto errors = e2e::lines(r.out, "ERROR:");
    if (c.error.empty()) {
      // The option was taken: the task ran; SOLVE solves, and the fitted
      // model is stored under its 32-character member and model names.
      ASSERT_EQ(errors.size(), 0u) << c.statement << r.out;
      EXPECT_FALSE(e2e::lines(r.out, "NOTE: Run group").empty()) << c.statement << r.out;
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.error}) << c.statement << r.out;
      EXPECT_TRUE(e2e::lines(r.out, "NOTE: Run group").empty()) << c.statement << r.out;
    }
  }
}
