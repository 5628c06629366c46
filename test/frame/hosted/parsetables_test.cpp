/*
 * Checks that registering the module publishes a provider of parse tables under its id in the
 * host's vector map, and that deregistering takes it out again.
 */
#include <gtest/gtest.h>

#include "host/parser.h"
#include "tarvelix/entry/modentry.h"
#include "tarvelix/frame/parsetab.h"
#include "test/support/fakehost.h"

TEST(ParseTablesProvider, RegisteredWithTheVectorAndGoneWithIt) {
  FakeHost host;
  ASSERT_EQ(modentry_register(), 0);
  ASSERT_EQ(host.vectors.count(kParseTablesId), 1u);
  auto* provider = static_cast<const ParseTablesProvider*>(host.vectors[kParseTablesId]);
  ASSERT_NE(provider->getTables, nullptr);
  ParseTableBlock* a = provider->getTables(nullptr, nullptr, nullptr, nullptr);
  ParseTableBlock* b = provider->getTables(nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(a && b);
  // The blocks must differ while the pointers inside them agree, so the tables themselves are
  // shared.
  EXPECT_NE(a, b);   // a fresh block for every request, over the same tables
  for (int i = 0; i < kParseTableCount; ++i) EXPECT_EQ(a->table[i], b->table[i]);
  EXPECT_EQ(a->table[kTabProductions], kParseTableSet.table[kTabProductions]);
  EXPECT_EQ(modentry_deregister(), 0);
  EXPECT_EQ(host.vectors.count(kParseTablesId), 0u);
  // Deregistering also clears the entry at 0x70100.
  EXPECT_EQ(host.vectors.count(0x70100), 0u);
}
