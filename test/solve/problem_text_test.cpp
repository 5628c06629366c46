// The problem description SOLVE prints: every combination of lag kind,
// system kind and solution kind names the catalogue line whose text says
// those three things, and nothing outside the ranges names a message.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "tarvelix/solve/setup.h"

namespace {

// Number -> text of the lines of the SOLVE message catalogue.
std::map<int, std::string> catalogue() {
  std::map<int, std::string> out;
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/minihost/msg/catalog/235.msg");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    int number = 0;
    if (!(s >> number)) continue;
    out[number] = line;
  }
  return out;
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST(ProblemText, EachCombinationNamesTheLineThatSaysIt) {
  const auto texts = catalogue();
  ASSERT_FALSE(texts.empty());
  const char* lagWords[] = {"static", "dynamic", "dynamic from observation", "(the model has no lags)"};
  const char* systemWords[] = {"single equation", "simultaneous system", "one pass through the equations"};
  const char* solutionWords[] = {"forecast", "simulation", "step-ahead simulation"};
  std::map<int, int> seen;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "a=" << a << " b=" << b << " c=" << c);
        const int number = modsolvset_descnumber(a, b, c);
        ASSERT_TRUE(texts.count(number)) << number;
        const std::string& t = texts.at(number);
        std::string lower = t;
        for (char& ch : lower) ch = (char)std::tolower((unsigned char)ch);
        ++seen[number];
        EXPECT_TRUE(has(t, " N ProblemText")) << t;
        EXPECT_TRUE(has(lower, lagWords[a])) << t;
        // Only the dynamic kinds say dynamic, only the static ones static
        // (the dynamic-from kind is static up to its observation); the
        // kinds without lags say neither.
        EXPECT_EQ(has(lower, "dynamic"), a == 1 || a == 2) << t;
        EXPECT_EQ(has(lower, "static"), a == 0 || a == 2) << t;
        EXPECT_EQ(has(t, "observation %1"), a == 2) << t;
        EXPECT_EQ(has(t, "-step-ahead"), c == 2) << t;
        EXPECT_TRUE(has(lower, systemWords[b])) << t;
        EXPECT_TRUE(has(lower, solutionWords[c])) << t;
        if (c == 0) {
          EXPECT_FALSE(has(lower, "simulation")) << t;
        }
      }
  EXPECT_EQ(seen.size(), 36u);
}

TEST(ProblemText, KindsOutsideTheirRangesNameNoMessage) {
  const int cases[][3] = {{-1, 0, 0}, {4, 0, 0}, {0, -1, 0}, {0, 3, 0}, {0, 0, -1}, {0, 0, 3}};
  for (const auto& k : cases) EXPECT_EQ(modsolvset_descnumber(k[0], k[1], k[2]), 0) << k[0] << k[1] << k[2];
}

}  // namespace
