// Vector slots that other modules call with arguments of their own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "tarvelix/entry/modentry.h"
#include "tarvelix/montecarlo/copula.h"
#include "test/support/fakehost.h"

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
