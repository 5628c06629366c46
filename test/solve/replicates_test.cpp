// The seed partitions of SOLVE's replicates: the table sizes, the seeds of
// its entries and the chunks of replicates.
#include <gtest/gtest.h>

#include <vector>

#include "tarvelix/rng/rng.h"
#include "tarvelix/solve/replicates.h"

namespace {

TEST(Replicates, PartitionTableSizes) {
  struct Case {
    int32_t parts;
    double w0, w1;
    int32_t rows, cols;
  } cases[] = {
      {4, 0, 1, 1, 4},      // one BY group: chunks of replicates only
      {4, 0.5, 0.5, 2, 2},  // fewer BY groups than partitions
      {4, 1, 0, 4, 1},      // at least as many BY groups: rows only
      {5, 0.5, 0.5, 3, 3},  // ceil(sqrt(5))
      {1, 0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    const double w[2] = {c.w0, c.w1};
    EXPECT_EQ(modsim_partcount(c.parts, 2, w, 1, c.w0), c.rows) << c.parts << " " << c.w0;
    EXPECT_EQ(modsim_partcount(c.parts, 2, w, 1, c.w1), c.cols) << c.parts << " " << c.w1;
  }
  // Two exponents multiply.
  const double w[2] = {0.5, 0.5};
  EXPECT_EQ(modsim_partcount(4, 2, w, 2, 0.5, 0.5), 4);
  // Weights summing to 0 use the floor 1e-8 rather than dividing by 0.
  const double z[2] = {0, 0};
  EXPECT_EQ(modsim_partcount(3, 2, z, 1, 0.0), 100000000);
}

// Entry i starts at seed + i, reduced into 1 .. 2^31 - 2 so that no entry
// is the generator's fixed point.
TEST(Replicates, PartitionSeedsStayInTheGeneratorRange) {
  struct Case {
    int32_t seed;
    int64_t i;
    int32_t want;
  } cases[] = {
      {123, 0, 123},           {123, 3, 126},           {2147483646, 0, 2147483646},
      {2147483646, 1, 1},      {2147483645, 3, 2},      {1, 2147483645, 2147483646},
      {1, 2147483646, 1},
  };
  for (const Case& c : cases) {
    const int32_t s = modsim_partseed(c.seed, c.i);
    EXPECT_EQ(s, c.want) << c.seed << " + " << c.i;
    // The word draws: it never sticks at 0.
    uint32_t x = (uint32_t)s;
    ranuni_step(&x);
    EXPECT_NE(x, 0u);
  }
}

// R1 replicates over b chunks: the first R1 mod b hold one more.
TEST(Replicates, ChunksOfReplicates) {
  struct Case {
    int32_t R1, b;
    std::vector<int32_t> chunk;
    std::vector<int32_t> first;
  } cases[] = {
      {4, 4, {0, 1, 2, 3}, {1, 1, 1, 1}},
      {10, 2, {0, 0, 0, 0, 0, 1, 1, 1, 1, 1}, {1, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {10, 1, std::vector<int32_t>(10, 0), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {7, 3, {0, 0, 0, 1, 1, 2, 2}, {1, 0, 0, 1, 0, 1, 0}},
      {2, 4, {0, 1}, {1, 1}},
  };
  for (const Case& c : cases) {
    for (int32_t r = 0; r < c.R1; ++r) {
      bool first = false;
      EXPECT_EQ(modsim_partchunk(r, c.R1, c.b, &first), c.chunk[(size_t)r]) << c.R1 << "/" << c.b << " r " << r;
      EXPECT_EQ(first, c.first[(size_t)r] != 0) << c.R1 << "/" << c.b << " r " << r;
    }
  }
}

}  // namespace
