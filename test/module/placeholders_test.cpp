// The vector slots whose subsystems are not built yet and that the host or
// other modules call with arguments of their own: they report and touch
// nothing they were given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tarvelix/entry/modentry.h"
#include "tarvelix/montecarlo/copula.h"
#include "test/support/fakehost.h"

TEST(Placeholders, TouchNothingTheyWereGiven) {
  FakeHost host;
  ASSERT_EQ(modentry_register(), 0);
  const ModuleVector* v = modentry_vector();
  // Every word of the argument block points back into the block, so any
  // field read as a pointer and written through lands in it.
  alignas(16) static void* block[512];
  for (auto& w : block) w = block;
  void* copy[512];
  std::memcpy(copy, block, sizeof block);
  using Any = int32_t (*)(void*, void*, void*, void*);
  for (int s : {kSlotTreeSummary, kSlotReadDesc}) {
    host.logLines.clear();
    reinterpret_cast<Any>(v->slot[s])(block, block, block, block);
    EXPECT_EQ(std::memcmp(copy, block, sizeof block), 0) << "slot " << s;
    ASSERT_EQ(host.logLines.size(), 1u) << "slot " << s;
    EXPECT_NE(host.logLines[0].find("not available yet"), std::string::npos) << host.logLines[0];
  }
}

TEST(CopulaSlot, TransformsTheCallersVector) {
  FakeHost host;
  ASSERT_EQ(modentry_register(), 0);
  const ModuleVector* v = modentry_vector();
  using Transform = int32_t (*)(ProcState*, CopulaSpec*, double*, int32_t, const double*);
  auto f = reinterpret_cast<Transform>(v->slot[kSlotCopula]);
  // The normal copula without error models: the correlated normals.
  const double L[3] = {1, 0.6, 0.8};
  double e[2] = {1, 2};
  EXPECT_EQ(f(nullptr, nullptr, e, 2, L), 0);
  EXPECT_DOUBLE_EQ(e[0], 1.0);
  EXPECT_DOUBLE_EQ(e[1], 0.6 + 1.6);
  EXPECT_EQ(f(nullptr, nullptr, nullptr, 2, L), 1);
  EXPECT_TRUE(host.logLines.empty());
}
