// Removing a stored model from the catalog form: its entries go, and a
// catalog that does not exist is not created.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "host/lists.h"
#include "minihost/lists/lists.h"
#include "tarvelix/store/catalog/write.h"
#include "tarvelix/store/xml/descsets.h"
#include "test/store/hosted/list_tree_fixture.h"

namespace {

// What store() varies in the model it writes. parmName is the second item of "parm", after a fixed
// "A0"; estimates is how many "parmest" values are set, counting up from 1.5, so the default 2
// gives 1.5 and 2.5.
struct Parts {
  std::string parmName = "B1";
  int estimates = 2;
  // When true, "nobs" goes in as the text "24" and not as the integer 24, so the item is of
  // another kind under the same name.
  bool nobsAsText = false;
  // When false, K1.MODEL is not written and the model has one entry; the removed count of 2 in the
  // test rests on true.
  bool program = true;
  const char* treeName = "Model State";
};

struct CatDeleteTest : listtree::ListTreeTest {
  CatDeleteTest() : ListTreeTest("tvx-catdelete-") {}
  // Hands back both forms of a new root list: the pointer, which sub() and text() fill, and the
  // id, which saveEntry() takes. The check is an EXPECT because a gtest ASSERT cannot be used in a
  // function that returns a value.
  HostList* list(uint32_t* id) {
    HostList* l = nullptr;
    *id = qzListCreate(&l, space, 'T');
    EXPECT_NE(*id, 0u);
    return l;
  }

  // Writes K1.MODPARMS (and K1.MODEL) into WORK.MCAT as the store lays them out.
  void store(const Parts& p) {
    HostCatalogRequest cr{};
    std::memcpy(cr.library, "WORK    ", 8);
    cr.catalogLen = 4;
    std::memcpy(cr.catalog, "MCAT", 4);
    cr.mode = kCatalogUpdate | kCatalogCreate;
    HostCatalog* cat = nullptr;
    ASSERT_EQ(qzCatalogOpen(&cr, &cat), 0);
    uint32_t rootId = 0;
    HostList* root = list(&rootId);
    HostList* m = sub(root, "K1");
    text(m, "label", "a model");
    text(sub(m, "endo"), "", "Y");
    sub(m, "exog");
    text(sub(m, "equation"), "", "Y");
    HostList* r1 = sub(sub(m, "Restrict"), "restrict1");
    HostList* eqs = sub(r1, "equations");
    text(eqs, "equation1", std::string(200, ' '));
    text(eqs, "equation2", "B1 = 0.5 * A0");
    HostList* est = sub(m, "Estimates");
    HostList* parm = sub(est, "parm");
    text(parm, "", "A0");
    text(parm, "", p.parmName);
    HostList* pe = sub(est, "parmest");
    for (int i = 0; i < p.estimates; ++i) ASSERT_EQ(qzListSetDouble(pe, i + 1, 1.5 + i), 0);
    HostList* pc = sub(est, "parmcov");
    // The covariances of two parameters as a packed triangle: 2 * 3 / 2 = 3 values, whatever
    // p.estimates says.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qzListSetDouble(pc, i + 1, 0.1 * (i + 1)), 0);
    if (p.nobsAsText) text(est, "nobs", "24");
    else ASSERT_EQ(qzListAddInt(est, 24, -1, "nobs", 4), 0);
    text(sub(est, "est_method"), "method", "3SLS");
    HostList* mo = sub(est, "min_options");
    ASSERT_EQ(qzListAddDouble(mo, 2.0, -1, "hccme", 5), 0);
    ASSERT_EQ(qzListAddDouble(mo, 1e-9, -1, "singular", 8), 0);
    HostList* po = sub(est, "print_options");
    HostList* cp = sub(po, "pchowpnts");
    ASSERT_EQ(qzListSetInt(cp, 1, 10), 0);
    ASSERT_EQ(qzListSetInt(cp, 2, 15), 0);
    saveEntry(cat, "MODPARMS", p.treeName, rootId);

    if (p.program) {
      uint32_t progId = 0;
      HostList* prog = list(&progId);
      HostList* rec = sub(prog, "record");
      text(rec, "owner", "MODEL");
      text(rec, "type", "ProgramSource");
      text(rec, "subtype", "Model");
      text(rec, "name", "");
      text(sub(sub(rec, "value"), "ProgramSource"), "Text", "y = a0 + b1*x;\n");
      saveEntry(cat, "MODEL", "Model Program", progId);
    }
    ASSERT_EQ(qzCatalogClose(cat, 0), 0);
  }
};

StoreTarget target() { return StoreTarget{"WORK", "MCAT", "K1", ""}; }

}  // namespace

TEST_F(CatDeleteTest, DeleteRemovesTheModelsEntriesAndCreatesNothing) {
  store(Parts{});
  const std::filesystem::path cat = work->root / "MCAT.cat";
  ASSERT_TRUE(std::filesystem::exists(cat / "K1.MODPARMS"));
  // Starts at -1, a value no count can have, so the checks below show that the call itself wrote
  // it.
  int32_t removed = -1;
  EXPECT_EQ(modstore_deletecatalog(target(), &removed), 0);
  EXPECT_EQ(removed, 2);  // MODPARMS and MODEL; there is no MODSPEC
  EXPECT_FALSE(std::filesystem::exists(cat / "K1.MODPARMS"));
  EXPECT_FALSE(std::filesystem::exists(cat / "K1.MODEL"));
  // again: nothing left to remove
  EXPECT_EQ(modstore_deletecatalog(target(), &removed), kStatusMemberMissing);
  // removed still held 2 from the first call, so the 0 shows that the count is written on the
  // missing status too.
  EXPECT_EQ(removed, 0);
  // a catalog that does not exist is not created
  EXPECT_EQ(modstore_deletecatalog(StoreTarget{"WORK", "NOCAT", "K1", ""}, &removed), kStatusMemberMissing);
  EXPECT_FALSE(std::filesystem::exists(work->root / "NOCAT.cat"));
}
