// DELETEMODEL and COPYMODEL through the command on models stored in the
// XML form (description data set and companion data set) and, for
// DELETEMODEL, on catalog entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "run_support.h"
#include "tempdir_fixture.h"

namespace {

namespace fs = std::filesystem;

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The rows of a member as raw lines (header first), "" when it is absent.
std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> v;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}
// The rows of one key (the first field), in order, with the key cut off.
std::vector<std::string> rowsOf(const fs::path& p, const std::string& key) {
  std::vector<std::string> v;
  const std::vector<std::string> all = lines(p);
  for (size_t i = 1; i < all.size(); ++i)
    if (all[i].rfind(key + ",", 0) == 0) v.push_back(all[i].substr(key.size()));
  return v;
}

class StoreManageE2E : public e2e::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "mlib");
    fs::create_directories(root_ / "other");
  }
  e2e::Result run(const std::string& program) {
    std::ofstream(root_ / "p.tvx") << program;
    return e2e::run("", (root_ / "p.tvx").string(),
                    "--lib mlib=" + (root_ / "mlib").string() + " --lib other=" + (root_ / "other").string() +
                        " --work " + (root_ / "work").string());
  }
  // Fits and stores the consumption equation under outcat=.
  void store(const std::string& outcat) {
    const e2e::Result r = run("model data=data.klein;\n  parms a0-a3;\n"
                              "  consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
                              "  fit consump / ols noprint outcat=(" + outcat + ");\nrun;\n");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  fs::path member(const std::string& lib, const std::string& name) { return root_ / lib / (name + ".csv"); }
  std::vector<std::string> workFiles() {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(root_ / "work")) v.push_back(e.path().filename().string());
    return v;
  }
};

// Removing one model leaves the other's rows byte for byte; removing the
// last one removes the description data set and its companion.
TEST_F(StoreManageE2E, DeleteRemovesRowsThenEmptyDataSets) {
  store("mlib.kstore modname=k1");
  store("mlib.kstore modname=k2");
  const auto k2 = rowsOf(member("mlib", "KSTORE"), "M.K2"), k2c = rowsOf(member("mlib", "KSTORE_MDATA"), "M.K2");
  ASSERT_FALSE(k2.empty());
  ASSERT_FALSE(k2c.empty());
  ASSERT_FALSE(rowsOf(member("mlib", "KSTORE_MDATA"), "M.K1").empty());

  // A step with nothing but the removal acts and reports.
  e2e::Result r = run("model;\n  deletemodel mlib.kstore modname=k1;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: The model K1 was deleted from MLIB.KSTORE."), 1) << r.out;
  EXPECT_TRUE(rowsOf(member("mlib", "KSTORE"), "M.K1").empty());
  EXPECT_TRUE(rowsOf(member("mlib", "KSTORE_MDATA"), "M.K1").empty());
  EXPECT_EQ(rowsOf(member("mlib", "KSTORE"), "M.K2"), k2);
  EXPECT_EQ(rowsOf(member("mlib", "KSTORE_MDATA"), "M.K2"), k2c);

  // The three-part form, in lower case.
  r = run("model;\n  deletemodel mlib.kstore.k2;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: The model K2 was deleted from MLIB.KSTORE."), 1) << r.out;
  EXPECT_FALSE(fs::exists(member("mlib", "KSTORE")));
  EXPECT_FALSE(fs::exists(member("mlib", "KSTORE_MDATA")));
  EXPECT_FALSE(fs::exists(root_ / "mlib" / "KSTORE.meta.json"));
}

// A model that is not there is reported and nothing is made: not the data
// set, not its companion, not a catalog.
TEST_F(StoreManageE2E, DeleteOfAMissingModelCreatesNothing) {
  store("mlib.kstore modname=k1");
  const auto before = lines(member("mlib", "KSTORE")), beforeC = lines(member("mlib", "KSTORE_MDATA"));
  for (const char* stmt : {"deletemodel mlib.nope modname=k1;", "deletemodel mlib.kstore modname=k7;"}) {
    SCOPED_TRACE(stmt);
    const e2e::Result r = run(std::string("model;\n  ") + stmt + "\nrun;\n");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(e2e::lines(r.out, "WARNING:").size(), 1u) << r.out;
    EXPECT_NE(r.out.find("was not found in MLIB."), std::string::npos) << r.out;
    EXPECT_TRUE(e2e::lines(r.out, "ERROR:").empty()) << r.out;
  }
  EXPECT_FALSE(fs::exists(member("mlib", "NOPE")));
  EXPECT_FALSE(fs::exists(member("mlib", "NOPE_MDATA")));
  EXPECT_FALSE(fs::exists(root_ / "mlib" / "NOPE.cat"));
  EXPECT_FALSE(fs::exists(root_ / "mlib" / "KSTORE.cat"));
  EXPECT_EQ(lines(member("mlib", "KSTORE")), before);
  EXPECT_EQ(lines(member("mlib", "KSTORE_MDATA")), beforeC);
}

// A model kept only as a program entry of a catalog is removed from there.
TEST_F(StoreManageE2E, DeleteRemovesCatalogEntries) {
  fs::create_directories(root_ / "mlib" / "CAT.cat");
  std::ofstream(root_ / "mlib" / "CAT.cat" / "K9.MODEL") << "consump = a0;\n";
  std::ofstream(root_ / "mlib" / "CAT.cat" / "K8.MODEL") << "invest = b0;\n";
  const e2e::Result r = run("model;\n  deletemodel mlib.cat modname=k9;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: The model K9 was deleted from MLIB.CAT."), 1) << r.out;
  EXPECT_FALSE(fs::exists(root_ / "mlib" / "CAT.cat" / "K9.MODEL"));
  EXPECT_TRUE(fs::exists(root_ / "mlib" / "CAT.cat" / "K8.MODEL"));
  // With CMPMODEL=XML the catalog form is not looked at.
  const e2e::Result x = e2e::run("", (root_ / "p.tvx").string(),
                                 "--lib mlib=" + (root_ / "mlib").string() + " --work " + (root_ / "work").string() +
                                     " --option CMPMODEL=XML");
  EXPECT_EQ(x.status, 1) << x.out;
  EXPECT_NE(x.out.find("WARNING: The model K9 was not found in MLIB.CAT"), std::string::npos) << x.out;
}

// Within one data set: X's rows unchanged, Y's rows the same but for the
// key, the companion likewise; lower-case names; no scratch member.
TEST_F(StoreManageE2E, CopyWithinOneDataSet) {
  store("mlib.kstore modname=k1");
  const auto k1 = rowsOf(member("mlib", "KSTORE"), "M.K1"), k1c = rowsOf(member("mlib", "KSTORE_MDATA"), "M.K1");
  ASSERT_FALSE(k1c.empty());
  const auto workBefore = workFiles();
  const e2e::Result r = run("model;\n  copymodel model=mlib.kstore.k1 outmodel=mlib.kstore.k2;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: Copied MODEL 'MLIB.KSTORE.K1' to 'MLIB.KSTORE.K2'."), 1) << r.out;
  EXPECT_EQ(rowsOf(member("mlib", "KSTORE"), "M.K1"), k1);
  EXPECT_EQ(rowsOf(member("mlib", "KSTORE_MDATA"), "M.K1"), k1c);
  EXPECT_EQ(rowsOf(member("mlib", "KSTORE"), "M.K2"), k1);
  EXPECT_EQ(rowsOf(member("mlib", "KSTORE_MDATA"), "M.K2"), k1c);
  EXPECT_EQ(workFiles(), workBefore);
  // Copied again over itself: the rows are replaced, not doubled.
  ASSERT_EQ(run("model;\n  copymodel model=mlib.kstore.k1 outmodel=mlib.kstore.k2;\nrun;\n").status, 0);
  EXPECT_EQ(rowsOf(member("mlib", "KSTORE"), "M.K2"), k1);
  EXPECT_EQ(rowsOf(member("mlib", "KSTORE_MDATA"), "M.K2"), k1c);
}

// Across data sets with companion rows; a specification copy leaves the
// companion alone.
TEST_F(StoreManageE2E, CopyAcrossDataSets) {
  store("mlib.kstore modname=k1");
  store("mlib.kstore modname=k3");
  const auto k1 = rowsOf(member("mlib", "KSTORE"), "M.K1"), k1c = rowsOf(member("mlib", "KSTORE_MDATA"), "M.K1");
  const auto all = lines(member("mlib", "KSTORE"));
  e2e::Result r = run("model;\n  copymodel model=mlib.kstore.k1 outmodel=other.dest.x;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(rowsOf(member("other", "DEST"), "M.X"), k1);
  EXPECT_EQ(rowsOf(member("other", "DEST_MDATA"), "M.X"), k1c);
  EXPECT_TRUE(rowsOf(member("other", "DEST"), "M.K1").empty());
  EXPECT_TRUE(rowsOf(member("other", "DEST"), "M.K3").empty());
  EXPECT_EQ(lines(member("mlib", "KSTORE")), all);
  // The member keeps its type.
  EXPECT_NE(e2e::slurp(root_ / "other" / "DEST.meta.json").find("KYMMODEL"), std::string::npos);

  r = run("model;\n  copymodel spec=mlib.kstore.k3 outspec=other.specs.s;\nrun;\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(count(r.out, "NOTE: Copied SPEC 'MLIB.KSTORE.K3' to 'OTHER.SPECS.S'."), 1) << r.out;
  EXPECT_EQ(rowsOf(member("other", "SPECS"), "M.S"), rowsOf(member("mlib", "KSTORE"), "M.K3"));
  EXPECT_FALSE(fs::exists(member("other", "SPECS_MDATA")));
}

// Requests that cannot be done: each says why; nothing is written.
TEST_F(StoreManageE2E, CopyRefusals) {
  store("mlib.kstore modname=k1");
  std::ofstream(root_ / "mlib" / "PLAIN.csv") << "a,b\n1,2\n";
  const auto before = lines(member("mlib", "KSTORE"));
  struct Case {
    const char* stmt;
    std::vector<std::string> messages;
    int status;
  } cases[] = {
      {"copymodel spec=mlib.kstore.k1 outspec=mlib.kstore.k1;",
       {"WARNING: Ignoring request to copy SPEC 'MLIB.KSTORE.K1' to itself."}, 1},
      {"copymodel model=mlib.kstore outmodel=mlib.b.c;",
       {"ERROR: The MODEL option of the COPYMODEL statement must be a 3-part name: libname.dataset.modelname."}, 2},
      {"copymodel model=mlib.kstore.k1 outmodel=mlib.b;",
       {"ERROR: The OUTMODEL option of the COPYMODEL statement must be a 3-part name: libname.dataset.modelname."},
       2},
      {"copymodel model=mlib.none.k1 outmodel=mlib.b.c;",
       {"ERROR: Cannot copy MODEL 'MLIB.NONE.K1' to 'MLIB.B.C' because the source dataset does not exist."}, 2},
      {"copymodel model=mlib.plain.k1 outmodel=mlib.b.c;",
       {"ERROR: Cannot copy MODEL 'MLIB.PLAIN.K1' to 'MLIB.B.C' because the source dataset does not contain KYM "
        "models."},
       2},
      {"copymodel model=mlib.kstore.k9 outmodel=mlib.b.c;",
       {"ERROR: Cannot copy MODEL 'MLIB.KSTORE.K9' to 'MLIB.B.C' because the source dataset does not contain a "
        "MODEL of that name."},
       2},
      {"copymodel model=mlib.kstore.k1 outmodel=mlib.plain.c;",
       {"ERROR: Cannot copy MODEL 'MLIB.KSTORE.K1' to 'MLIB.PLAIN.C' because the destination dataset already "
        "exists as a different type of dataset.",
        "ERROR: Unable to copy MODEL 'MLIB.KSTORE.K1' to 'MLIB.PLAIN.C'."},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stmt);
    const e2e::Result r = run(std::string("model;\n  ") + c.stmt + "\nrun;\n");
    std::vector<std::string> got = e2e::lines(r.out, "ERROR:");
    for (const std::string& w : e2e::lines(r.out, "WARNING:")) got.push_back(w);
    EXPECT_EQ(got, c.messages) << r.out;
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(count(r.out, "Copied"), 0) << r.out;
  }
  EXPECT_EQ(lines(member("mlib", "KSTORE")), before);
  EXPECT_FALSE(fs::exists(member("mlib", "B")));
  EXPECT_EQ(e2e::slurp(root_ / "mlib" / "PLAIN.csv"), "a,b\n1,2\n");
}

}  // namespace
