// The vector slots whose subsystems are not built yet and that the host or
// other modules call with arguments of their own: they report and touch
// nothing they were given.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tarvelix/entry/modentry.h"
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
  for (int s : {kSlotTreeSummary, kSlotReadDesc, kSlotCopula}) {
    host.logLines.clear();
    reinterpret_cast<Any>(v->slot[s])(block, block, block, block);
    EXPECT_EQ(std::memcmp(copy, block, sizeof block), 0) << "slot " << s;
    ASSERT_EQ(host.logLines.size(), 1u) << "slot " << s;
    EXPECT_NE(host.logLines[0].find("not available yet"), std::string::npos) << host.logLines[0];
  }
}
