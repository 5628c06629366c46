// The widths of the integer facts of the observation summary.
#include <gtest/gtest.h>

#include "tarvelix/obsloop/obssummary.h"

namespace {

TEST(ObsSummary, IntegerFactsAreAsWideAsTheirDigits) {
  const struct {
    int32_t v, width;
  } cases[] = {{0, 1},     {9, 1},      {10, 2},      {99, 2},      {100, 3},  {999, 3},  {1000, 4},
               {9999, 4},  {10000, 5},  {99999, 5},   {100000, 7},  {1234567, 7}, {-1, 2}, {-50000, 2}};
  for (const auto& c : cases) EXPECT_EQ(obssum_width(c.v), c.width) << c.v;
}

}  // namespace
