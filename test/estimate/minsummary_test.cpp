// The texts and labels of the minimisation summary.
#include <gtest/gtest.h>

#include <string>

#include "tarvelix/estimate/report/min_summary.h"

namespace {

TEST(MinSummary, TextOfEachHeteroscedasticityForm) {
  const struct {
    int32_t kind;
    std::string text;
  } cases[] = {{0, ""},
               {1, "e**2"},
               {2, "e**2 * nobs / ( nobs - df )"},
               {3, "e**2 / (1 - h)"},
               {4, "e**2 / (1 - h)**2"},
               {5, ""}};
  for (const auto& c : cases) EXPECT_EQ(minsum_hccmetext(c.kind), c.text) << c.kind;
}

TEST(MinSummary, AMeasureNamesItsParameterWhenLargeAndShort) {
  const struct {
    double value;
    std::string name;
    int want;
  } cases[] = {{3e-8, "B", 576},
               {1e-8, "B", 426},
               {1e-9, "B", 426},
               {3e-8, "", 426},
               {3e-8, "ABCDEFGHIJKLMN", 576},    // 14 characters
               {3e-8, "ABCDEFGHIJKLMNO", 426}};  // 15 characters
  for (const auto& c : cases) EXPECT_EQ(minsum_measurelabel(c.value, c.name, 426, 576), c.want) << c.name << c.value;
}

// The word comes from the step table, in the summary's case, right-aligned
// so that the listing's column does not move between the two steps.
TEST(MinSummary, TextOfEachStep) {
  EXPECT_EQ(minsum_steptext(OptMethod::Gauss), "    Gauss");
  EXPECT_EQ(minsum_steptext(OptMethod::Marquardt), "Marquardt");
}

}  // namespace
