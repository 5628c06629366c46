// The qz wrappers of host/*.h read the context through qzContext(), which
// the module defines. The stand-in host's own tests have no module, so the
// context is the stand-in host's here.
#include <gtest/gtest.h>

#include "host/catalogs.h"
#include "host/tables.h"
#include "minihost/core/host.h"

const HostContext* qzContext() { return minihost::context(); }

TEST(MiniHostLink, TheContextOffersTablesAndCatalogs) {
  ASSERT_NE(qzTables(), nullptr);
  ASSERT_NE(qzCatalogs(), nullptr);
  EXPECT_NE(qzLibraries(), nullptr);
  // every slot of both families is filled
  const auto* t = reinterpret_cast<void* const*>(qzTables());
  for (size_t i = 0; i < sizeof(HostTables) / sizeof(void*); ++i) EXPECT_NE(t[i], nullptr) << "tables slot " << i;
  const auto* c = reinterpret_cast<void* const*>(qzCatalogs());
  for (size_t i = 0; i < sizeof(HostCatalogs) / sizeof(void*); ++i) EXPECT_NE(c[i], nullptr) << "catalogs slot " << i;
}
