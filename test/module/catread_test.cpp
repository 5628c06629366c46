// Reading a stored model back from the catalog form: the items the store
// writes, and damaged entries refused with their reason, nothing left loaded.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "host/lists.h"
#include "minihost/lists/lists.h"
#include "tarvelix/store/catform.h"
#include "tarvelix/store/mdesc.h"
#include "test/module/list_tree_fixture.h"

namespace {

// Defaults describe an intact model with two parameters, A0 and B1, and two estimates. Each
// damaged case changes one field, so a refusal can be traced to that one change.
struct Parts {
  std::string parmName = "B1";
  int estimates = 2;
  bool nobsAsText = false;
  bool program = true;
  const char* treeName = "Model State";
};

struct CatReadTest : listtree::ListTreeTest {
  CatReadTest() : ListTreeTest("tvx-catread-") {}
  // Hands back the new list twice: the pointer is for filling it, the id is what saveEntry takes
  // to write the finished tree.
  HostList* list(uint32_t* id) {
    HostList* l = nullptr;
    *id = qzListCreate(&l, space, 'T');
    EXPECT_NE(*id, 0u);
    return l;
  }

  // Writes K1.MODPARMS (and K1.MODEL) into WORK.MCAT as the store lays them out.
  void store(const Parts& p) {
    // The library name is padded with blanks to its eight characters, while the catalog name is
    // four characters with its length given in catalogLen. The braces zero the fields not set
    // here.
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
    // Left without items, so the reader has to turn an empty list into an empty vector.
    sub(m, "exog");
    text(sub(m, "equation"), "", "Y");
    HostList* r1 = sub(sub(m, "Restrict"), "restrict1");
    HostList* eqs = sub(r1, "equations");
    // One restriction is split over two items. The first piece is 200 blanks, so a reader that
    // trimmed, dropped or reordered pieces would fail the comparison.
    text(eqs, "equation1", std::string(200, ' '));
    text(eqs, "equation2", "B1 = 0.5 * A0");
    HostList* est = sub(m, "Estimates");
    HostList* parm = sub(est, "parm");
    text(parm, "", "A0");
    text(parm, "", p.parmName);
    HostList* pe = sub(est, "parmest");
    // List positions start at 1, so the default gives 1.5 at position 1 and 2.5 at position 2.
    // With estimates = 1 only 1.5 is stored against two parameter names.
    for (int i = 0; i < p.estimates; ++i) ASSERT_EQ(qzListSetDouble(pe, i + 1, 1.5 + i), 0);
    HostList* pc = sub(est, "parmcov");
    // Two parameters need 2 * 3 / 2 = 3 covariance values, one triangle of the symmetric matrix.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(qzListSetDouble(pc, i + 1, 0.1 * (i + 1)), 0);
    if (p.nobsAsText) text(est, "nobs", "24");
    else ASSERT_EQ(qzListAddInt(est, 24, -1, "nobs", 4), 0);
    text(sub(est, "est_method"), "method", "3SLS");
    HostList* mo = sub(est, "min_options");
    ASSERT_EQ(qzListAddDouble(mo, 2.0, -1, "hccme", 5), 0);
    ASSERT_EQ(qzListAddDouble(mo, 1e-9, -1, "singular", 8), 0);
    HostList* po = sub(est, "print_options");
    // Only this list of points is written, which is why the test expects chowPoints to be empty
    // and pchowPoints to hold 10 and 15.
    HostList* cp = sub(po, "pchowpnts");
    ASSERT_EQ(qzListSetInt(cp, 1, 10), 0);
    ASSERT_EQ(qzListSetInt(cp, 2, 15), 0);
    saveEntry(cat, "MODPARMS", p.treeName, rootId);

    // The program source is an entry of its own. Skipping it leaves MODPARMS intact but the model
    // incomplete.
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

StoreTarget target() { return StoreTarget{"WORK", "MCAT", "K1"}; }

}  // namespace

TEST_F(CatReadTest, ReadsTheItemsTheStoreWrites) {
  store(Parts{});
  // Counted after store, so that lists made while writing do not enter the comparison at the end.
  const size_t lists = minihost::listSpaceLists();
  CatalogModel m;
  std::string why;
  ASSERT_EQ(modstore_readcatalog(target(), &m, &why), 0) << why;
  EXPECT_TRUE(m.fitted);
  EXPECT_EQ(m.label, "a model");
  EXPECT_EQ(m.endo, std::vector<std::string>{"Y"});
  EXPECT_TRUE(m.exog.empty());
  EXPECT_EQ(m.parms, (std::vector<std::string>{"A0", "B1"}));
  EXPECT_EQ(m.estimates, (std::vector<double>{1.5, 2.5}));
  // The third value is written as 0.1 * 3 because the comparison is exact: that product differs
  // from 0.3 in its last bit, and store computes it the same way.
  EXPECT_EQ(m.covb, (std::vector<double>{0.1, 0.2, 0.1 * 3}));
  EXPECT_EQ(m.nobs, 24);
  EXPECT_EQ(m.method, "3SLS");
  EXPECT_EQ(m.hccme, 2.0);
  EXPECT_EQ(m.singular, 1e-9);
  EXPECT_TRUE(m.chowPoints.empty());
  EXPECT_EQ(m.pchowPoints, (std::vector<int32_t>{10, 15}));
  ASSERT_EQ(m.restricts.size(), 1u);
  EXPECT_EQ(m.restricts[0], std::string(200, ' ') + "B1 = 0.5 * A0");  // the pieces joined
  ASSERT_EQ(m.sources.size(), 1u);
  EXPECT_EQ(m.sources[0].first, "Model");
  EXPECT_EQ(m.sources[0].second, "y = a0 + b1*x;\n");
  EXPECT_EQ(minihost::listSpaceLists(), lists);  // the loaded trees are gone
}

TEST_F(CatReadTest, DamagedOrMissingModelsAreRefusedWithTheirReason) {
  const struct {
    const char* what;
    std::function<void(Parts&)> change;
    const char* reason;
  } cases[] = {
      {"a stored name that is not a host name", [](Parts& p) { p.parmName = "b\"; drop"; }, "which is not a name"},
      {"a name beginning with a digit", [](Parts& p) { p.parmName = "9B"; }, "which is not a name"},
      {"fewer estimates than parameters", [](Parts& p) { p.estimates = 1; }, "do not match the parameters"},
      {"nobs stored as a text", [](Parts& p) { p.nobsAsText = true; }, "nobs"},
      {"no program entry", [](Parts& p) { p.program = false; }, "K1.MODEL could not be opened"},
      {"a tree of another name", [](Parts& p) { p.treeName = "Something Else"; }, "does not hold a stored model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this, the K1.MODEL entry of an earlier case would still be there, and the case
    // without a program would find it.
    std::filesystem::remove_all(work->root / "MCAT.cat");
    // Fresh defaults for each case, so changes do not add up.
    Parts p;
    c.change(p);
    store(p);
    const size_t lists = minihost::listSpaceLists();
    CatalogModel m;
    std::string why;
    EXPECT_NE(modstore_readcatalog(target(), &m, &why), 0);
    // The reason is only a part of the message, so the wording around it may vary.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    EXPECT_EQ(minihost::listSpaceLists(), lists);
  }
  CatalogModel m;
  std::string why;
  EXPECT_NE(modstore_readcatalog(StoreTarget{"WORK", "NOCAT", "K1"}, &m, &why), 0);
  EXPECT_NE(why.find("WORK.NOCAT"), std::string::npos) << why;
}

TEST_F(CatReadTest, DeleteRemovesTheModelsEntriesAndCreatesNothing) {
  store(Parts{});
  const std::filesystem::path cat = work->root / "MCAT.cat";
  ASSERT_TRUE(std::filesystem::exists(cat / "K1.MODPARMS"));
  // Starts at a value no count can have, so the 2 below must come from the call.
  int32_t removed = -1;
  EXPECT_EQ(modstore_deletecatalog(target(), &removed), 0);
  EXPECT_EQ(removed, 2);  // MODPARMS and MODEL; there is no MODSPEC
  EXPECT_FALSE(std::filesystem::exists(cat / "K1.MODPARMS"));
  EXPECT_FALSE(std::filesystem::exists(cat / "K1.MODEL"));
  CatalogModel m;
  std::string why;
  EXPECT_NE(modstore_readcatalog(target(), &m, &why), 0);
  // again: nothing left to remove
  EXPECT_EQ(modstore_deletecatalog(target(), &removed), kStatusMemberMissing);
  // The variable still held 2 from the first call, so 0 shows that the count is also set when
  // nothing is found.
  EXPECT_EQ(removed, 0);
  // a catalog that does not exist is not created
  EXPECT_EQ(modstore_deletecatalog(StoreTarget{"WORK", "NOCAT", "K1"}, &removed), kStatusMemberMissing);
  EXPECT_FALSE(std::filesystem::exists(work->root / "NOCAT.cat"));
}
