// A fixture for tests that build list trees in the stand-in host's list
// space under the fake host, with a work library of their own, and store
// them as catalog entries.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/catalogs.h"
#include "host/lists.h"
#include "minihost/lists/lists.h"
#include "test/support/standin_tables.h"

namespace listtree {

struct ListTreeTest : ::testing::Test {
  FakeHost host;
  HostListSpace* space = nullptr;
  std::unique_ptr<standin::Work> work;

  // prefix: the start of the work library's folder name.
  explicit ListTreeTest(const char* prefix) : prefix_(prefix) {}
  void SetUp() override {
    work = std::make_unique<standin::Work>(host, prefix_);
    // The fake host offers no lists; the stand-in's service stands in.
    const_cast<HostContext*>(host.context())->lists = &minihost::kLists;
    ASSERT_EQ(qzListSpaceGet(&space), 0);
  }
  void TearDown() override { work.reset(); }

  // A new list added to parent under name.
  HostList* sub(HostList* parent, const char* name) {
    HostList* l = nullptr;
    const uint32_t id = qzListCreate(&l, space, 'T');
    EXPECT_NE(id, 0u);
    EXPECT_EQ(qzListAddList(parent, id, -1, name, (int32_t)std::strlen(name)), 0);
    return l;
  }
  void text(HostList* l, const char* name, const std::string& v) {
    ASSERT_EQ(qzListAddText(l, v.data(), (int32_t)v.size(), -1, name, (int32_t)std::strlen(name)), 0);
  }
  // Saves the tree root as the entry K1.<type> of cat under treeName, then
  // deletes the tree.
  void saveEntry(HostCatalog* cat, const char* type, const char* treeName, uint32_t root) {
    HostEntryRequest er{};
    er.catalog = cat;
    er.entryLen = 2;
    std::memcpy(er.entry, "K1", 2);
    std::memset(er.type, ' ', 8);
    std::memcpy(er.type, type, std::strlen(type));
    er.mode = kEntryWrite;
    er.reserved = -1;
    HostEntry* e = nullptr;
    ASSERT_EQ(qzMemberOpen(&er, &e), 0);
    ASSERT_EQ(qzListSaveEntry(space, treeName, (int32_t)std::strlen(treeName), root, e), 0);
    ASSERT_EQ(qzEntryClose(e, 0), 0);
    qzListDelete(qzListFromId(root, space), 1, space);
  }

 private:
  std::string prefix_;
};

}  // namespace listtree
