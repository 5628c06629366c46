// One numbering of observations in SOLVE through the command: a failed
// observation's warning, its Observation Summary and the Observations
// Processed table of its BY group give it the same number (1 at the first
// observation solved in the RANGE window of the group, the row read for
// its lags not counted), and the summary shows the observation before its
// iteration.
#include <gtest/gtest.h>

#include <string>

#include "test/e2e/run_support.h"

namespace {

// The value of the line "label  value" in `block` ("" when absent).
std::string fact(const std::string& block, const std::string& label) {
  for (const std::string& l : e2e::lines(block, "")) {
    const size_t at = l.find_first_not_of(' ');
    if (at == std::string::npos || l.compare(at, label.size() + 1, label + " ") != 0) continue;
    const size_t v = l.find_first_not_of(' ', at + label.size());
    return v == std::string::npos ? "" : l.substr(v);
  }
  return "";
}

TEST(SolveNumbering, AFailedObservationHasOneNumberEverywhere) {
  // Two BY groups of five rows, RANGE t = 2 to 5 (row 1 of each group is
  // read for the lag); the program fails at t = 4 of group 2: its third
  // observation.
  std::string data = "g,t,x,y,z\n";
  for (int g = 1; g <= 2; ++g)
    for (int t = 1; t <= 5; ++t)
      data += std::to_string(g) + "," + std::to_string(t) + "," + std::to_string(0.1 * t + g) + "," +
              std::to_string(t + g) + "," + (g == 2 && t == 4 ? "-1" : "1") + "\n";
  const std::string lib = e2e::tempLib({{"grp", data}});
  const e2e::Result r = e2e::run(
      "model data=d.grp;\n   by g;\n   range t = 2 to 5;\n   y = 0.5 + 0.5*lag(y) + x + log(z);\n"
      "   solve y / dynamic;\nrun;\nquit;\n",
      "", "--lib d=" + lib, 60);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("missing after program errors at observation 3, method NEWTON, iteration 0."),
            std::string::npos)
      << r.out;
  // The summary: the observation, then its iteration, then the RANGE value.
  const size_t sum = r.out.find("Observation Summary");
  ASSERT_NE(sum, std::string::npos) << r.out;
  const std::string summary = r.out.substr(sum, 500);
  const size_t obs = summary.find("Observation    3"), it = summary.find("Iteration      0"),
               t = summary.find("T              4");
  ASSERT_NE(obs, std::string::npos) << summary;
  ASSERT_NE(it, std::string::npos) << summary;
  ASSERT_NE(t, std::string::npos) << summary;
  EXPECT_LT(obs, it) << summary;
  EXPECT_LT(it, t) << summary;
  // Group 2's Observations Processed: its first and last observation in the
  // same numbering (not the data set's rows 6 and 9).
  const size_t first = r.out.find("Observations Processed");
  const size_t second = r.out.find("Observations Processed", first + 1);
  ASSERT_NE(second, std::string::npos) << r.out;
  const std::string block = r.out.substr(second, r.out.find("Solution Variables", second) - second);
  EXPECT_EQ(fact(block, "Solved"), "2") << block;
  EXPECT_EQ(fact(block, "First"), "1") << block;
  EXPECT_EQ(fact(block, "Last"), "3") << block;
  EXPECT_EQ(fact(block, "Failed"), "1") << block;
}

}  // namespace
