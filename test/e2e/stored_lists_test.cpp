// What a stored model keeps beside its program, through the command: the
// equations' own instrument lists; the observations' data set of two
// models whose names meet, stored at the same moment; the TEST and
// ESTIMATE statements of a specification; the warning of a specification
// whose endogenous variables are not one per equation; and the refusal of
// a fitted model stored without endogenous variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "json_tables.h"
#include "klein_store.h"
#include "run_support.h"
#include "test/e2e/json_support.h"

namespace {

namespace fs = std::filesystem;
using json = e2e::Json;

class StoredLists : public e2e::KleinStoreTest {};

// An equation's own list makes its 2SLS fit another than the common
// list's: a load that lost it refits INVEST with the common list.
TEST_F(StoredLists, OwnInstrumentListsComeBackInBothForms) {
  const std::string program =
      "model data=data.klein;\n" + e2e::kKleinEquations +
      "   one = 1;\n"
      "   instruments govExp taxes govWage trend capitalLag corpProfLag gnpLag (invest, one govExp corpProfLag "
      "capitalLag gnpLag);\n";
  for (const char* storage : {"CATALOG", "XML"}) {
    SCOPED_TRACE(storage);
    const e2e::Result stored =
        runStored(program + "   fit consump invest / 2sls outcat=(mlib.own modname=m);\nrun;\n", storage);
    // (a WARNING says that ONE is dependent on the intercept's column)
    ASSERT_LE(stored.status, 1) << stored.out;
    ASSERT_TRUE(e2e::errorLines(stored.out).empty()) << stored.out;
    const e2e::Result loaded = runStored("model data=data.klein model=mlib.own.m;\n   fit consump invest / 2sls;\nrun;\n",
                                         storage);
    ASSERT_LE(loaded.status, 1) << loaded.out;
    ASSERT_TRUE(e2e::errorLines(loaded.out).empty()) << loaded.out;
    const auto a = e2e::estimates(stored.json, "2SLS"), b = e2e::estimates(loaded.json, "2SLS");
    ASSERT_EQ(a.size(), 8u) << stored.out;
    ASSERT_EQ(b.size(), a.size()) << loaded.out;
    for (const auto& [name, e] : a) {
      SCOPED_TRACE(name);
      EXPECT_NEAR(b.at(name).est, e.est, 1e-9 * std::max(1.0, std::fabs(e.est)));
      EXPECT_NEAR(b.at(name).se, e.se, 1e-9 * std::max(1.0, std::fabs(e.se)));
    }
    // The common list alone gives INVEST another B1: the own list counts.
    const e2e::Result common = runStored("model data=data.klein;\n" + e2e::kKleinProgram +
                                             "   fit consump invest / 2sls;\nrun;\n",
                                         storage);
    EXPECT_GT(std::fabs(e2e::estimates(common.json, "2SLS").at("B1").est - a.at("B1").est), 0.1);
    // A store of the loaded step keeps the list again.
    const e2e::Result again = runStored(
        "model data=data.klein model=mlib.own.m;\n   fit consump invest / 2sls outcat=(mlib.own2 modname=m);\nrun;\n",
        storage);
    ASSERT_TRUE(e2e::errorLines(again.out).empty()) << again.out;
    const e2e::Result twice =
        runStored("model data=data.klein model=mlib.own2.m;\n   fit consump invest / 2sls;\nrun;\n", storage);
    ASSERT_TRUE(e2e::errorLines(twice.out).empty()) << twice.out;
    EXPECT_NEAR(e2e::estimates(twice.json, "2SLS").at("B1").est, a.at("B1").est, 1e-9);
  }
}

// A with the catalog S_B and A_S with the catalog B both name their
// observations A_S_B: stored at the same moment, each model keeps a data
// set of its own, and both load.
TEST_F(StoredLists, TwoFirstCatalogStoresAtOnceTakeTwoObservationsDataSets) {
  const std::string fit = "   fit consump invest privWage / ols out=work.o outcat=(";
  const std::string p1 = "model data=data.klein;\n" + e2e::kKleinEquations + fit + "mlib.s_b modname=a);\nrun;\n";
  const std::string p2 = "model data=data.klein;\n" + e2e::kKleinEquations + fit + "mlib.b modname=a_s);\nrun;\n";
  for (int trial = 0; trial < 6; ++trial) {
    SCOPED_TRACE(trial);
    fs::remove_all(root_ / "mlib");
    fs::create_directories(root_ / "mlib");
    std::ofstream(root_ / "p1.tvx") << p1;
    std::ofstream(root_ / "p2.tvx") << p2;
    const std::string cmd = std::string("TARVELIX_MODULE=") + TVX_MODULE + " " + TVX_BIN + " --lib data=" +
                            TVX_DATA_DIR + " " + libArgs("CATALOG");
    const std::string both = "( " + cmd + " " + (root_ / "p1.tvx").string() + " > " + (root_ / "o1").string() +
                             " 2>&1; echo $? > " + (root_ / "s1").string() + ") & ( " + cmd + " " +
                             (root_ / "p2.tvx").string() + " > " + (root_ / "o2").string() + " 2>&1; echo $? > " +
                             (root_ / "s2").string() + ") & wait";
    ASSERT_EQ(std::system(both.c_str()), 0);
    ASSERT_EQ(e2e::readFile((root_ / "s1").string()), "0\n") << e2e::readFile((root_ / "o1").string());
    ASSERT_EQ(e2e::readFile((root_ / "s2").string()), "0\n") << e2e::readFile((root_ / "o2").string());
    for (const char* model : {"mlib.s_b.a", "mlib.b.a_s"}) {
      SCOPED_TRACE(model);
      const e2e::Result r = runStored(
          std::string("model data=data.klein model=") + model + ";\n   fit consump invest privWage / ols;\nrun;\n",
          "CATALOG");
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
    }
  }
}

// A model description data set A_S that a store made holds the name the
// catalog store of A in the catalog S would give its observations: that
// store takes the numbered name, and both models load.
TEST_F(StoredLists, ADescriptionOfTheObservationsNameIsAnotherOwners) {
  const std::string fit = "model data=data.klein;\n" + e2e::kKleinEquations + "   fit consump invest privWage / ols ";
  ASSERT_EQ(runStored(fit + "outcat=(mlib.a_s modname=x);\nrun;\n", "XML").status, 0);
  const e2e::Result r = runStored(fit + "outcat=(mlib.s modname=a);\nrun;\n", "CATALOG");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("was not made by a store"), std::string::npos) << r.out;
  for (const auto& [model, storage] : {std::pair<const char*, const char*>{"mlib.a_s.x", "XML"}, {"mlib.s.a", "CATALOG"}}) {
    SCOPED_TRACE(model);
    const e2e::Result l = runStored(
        std::string("model data=data.klein model=") + model + ";\n   fit consump invest privWage / ols;\nrun;\n", storage);
    EXPECT_EQ(l.status, 0) << l.out;
  }
}

// OUTSPEC= keeps the step's TEST and ESTIMATE statements in both forms,
// and CONVERT carries them from the catalog form: the step that loads the
// specification prints them.
TEST_F(StoredLists, SpecificationsKeepTheirTestAndEstimateStatements) {
  const std::string program = "model data=data.klein outspec=(mlib.sp1 modname=s);\n" + e2e::kKleinProgram +
                              "   estimate 'ratio' a1 / (1 - a2);\n   test 'zero' a3 = 0 / wald;\nrun;\n";
  for (const char* storage : {"CATALOG", "XML"}) {
    SCOPED_TRACE(storage);
    const e2e::Result stored = runStored(program, storage);
    ASSERT_EQ(stored.status, 0) << stored.out;
    const e2e::Result loaded =
        runStored("model data=data.klein model=mlib.sp1.s;\n   fit consump invest privWage / 3sls;\nrun;\n", storage);
    ASSERT_EQ(loaded.status, 0) << loaded.out;
    EXPECT_NE(loaded.out.find("ratio"), std::string::npos) << loaded.out;
    EXPECT_NE(loaded.out.find("zero"), std::string::npos) << loaded.out;
  }
  // CONVERT of the catalog form's specification keeps them too.
  const e2e::Result conv =
      runStored("model;\n   convert spec=mlib.sp1.s outspec=mlib.conv.s;\nrun;\n", "");
  ASSERT_EQ(conv.status, 0) << conv.out;
  const e2e::Result loaded =
      runStored("model data=data.klein model=mlib.conv.s;\n   fit consump invest privWage / 3sls;\nrun;\n", "XML");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_NE(loaded.out.find("ratio"), std::string::npos) << loaded.out;
  EXPECT_NE(loaded.out.find("zero"), std::string::npos) << loaded.out;
}

// A specification of two endogenous variables and one equation is stored
// with a warning in either form; one of as many equations as variables
// without.
TEST_F(StoredLists, SpecificationOfMoreEndogenousVariablesThanEquationsIsSaid) {
  for (const char* storage : {"CATALOG", "XML"}) {
    SCOPED_TRACE(storage);
    const e2e::Result two = runStored(
        "model data=data.klein outspec=(mlib.sp modname=two);\n   endogenous consump invest;\n   parms a0 a1;\n"
        "   consump = a0 + a1*corpProf;\nrun;\n",
        storage);
    EXPECT_EQ(two.status, 1) << two.out;  // the warning
    EXPECT_EQ(e2e::countOf(two.out, "WARNING: The specification TWO has 1 equations and 2 endogenous variables"), 1)
        << two.out;
    const e2e::Result one = runStored(
        "model data=data.klein outspec=(mlib.sp modname=one);\n   endogenous consump;\n   parms a0 a1;\n"
        "   consump = a0 + a1*corpProf;\nrun;\n",
        storage);
    EXPECT_EQ(one.status, 0) << one.out;
    EXPECT_EQ(one.out.find("WARNING"), std::string::npos) << one.out;
  }
}

// A library or catalog folder without write permission is read-only to
// the run as a read-only file is: a store, DELETEMODEL and COPYMODEL
// change nothing there (no catalog folder made either) and say so.
TEST_F(StoredLists, ReadOnlyFoldersAreNotWritten) {
  ASSERT_EQ(storeKleinIn("cat", "CATALOG").status, 0);
  ASSERT_EQ(storeKleinIn("xml", "XML").status, 0);
  struct Case {
    const char* name;
    fs::path folder;  // made read-only
    std::string program, storage;
  };
  const std::string fit = "model data=data.klein;\n" + e2e::kKleinEquations + "   fit consump invest privWage / ols ";
  const std::vector<Case> cases = {
      {"a new catalog in a read-only library", root_ / "mlib", fit + "outcat=(mlib.fresh modname=m);\nrun;\n",
       "CATALOG"},
      {"a read-only catalog", mlibFile("cat.cat"), fit + "outcat=(mlib.cat modname=m2);\nrun;\n", "CATALOG"},
      {"a description in a read-only library", root_ / "mlib", fit + "outcat=(mlib.xml modname=m2);\nrun;\n", "XML"},
      {"DELETEMODEL in a read-only catalog", mlibFile("cat.cat"), "model;\n   deletemodel mlib.cat.k3;\nrun;\n",
       "CATALOG"},
      {"DELETEMODEL in a read-only library", root_ / "mlib", "model;\n   deletemodel mlib.xml.k3;\nrun;\n", "XML"},
      {"COPYMODEL into a read-only catalog", mlibFile("cat.cat"),
       "model;\n   copymodel model=mlib.cat.k3 outmodel=mlib.cat.k4;\nrun;\n", "CATALOG"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.folder.empty());
    const auto before = snapshot();
    std::vector<fs::path> dirsBefore;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib")) dirsBefore.push_back(e.path());
    fs::permissions(c.folder, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    const e2e::Result r = runStored(c.program, c.storage);
    fs::permissions(c.folder, fs::perms::owner_write, fs::perm_options::add);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("read-only"), std::string::npos) << r.out;
    EXPECT_EQ(snapshot(), before);
    std::vector<fs::path> dirsAfter;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib"))
      if (e.path().filename().string().rfind(".", 0) != 0) dirsAfter.push_back(e.path());
    std::vector<fs::path> kept;
    for (const fs::path& p : dirsBefore)
      if (p.filename().string().rfind(".", 0) != 0) kept.push_back(p);
    std::sort(dirsAfter.begin(), dirsAfter.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(dirsAfter, kept);
  }
}

json* itemOf(json& list, const std::string& name) {
  for (json& it : list)
    if (e2e::upperText(it["n"].get<std::string>()) == e2e::upperText(name)) return &it;
  return nullptr;
}

// A fitted model whose entry keeps no endogenous variables is damaged: the
// load refuses it with one ERROR and the step runs nothing.
TEST_F(StoredLists, FittedModelWithoutEndogenousVariablesIsRefused) {
  ASSERT_EQ(storeKleinIn("cat", "CATALOG").status, 0);
  const fs::path parms = catalogEntry("cat", "K3.MODPARMS");
  ASSERT_FALSE(parms.empty());
  json j = json::parse(e2e::slurp(parms));
  json& model = j["tree"][0]["v"];
  json* endo = itemOf(model, "endo");
  ASSERT_NE(endo, nullptr);
  (*endo)["v"] = json::array();
  std::ofstream(parms, std::ios::binary | std::ios::trunc) << j.dump();
  const e2e::Result r =
      runStored("model data=data.klein model=mlib.cat.k3;\n   fit consump invest privWage / 3sls;\nrun;\n", "CATALOG");
  EXPECT_EQ(r.status, 2) << r.out;
  const auto errors = e2e::errorLines(r.out);
  ASSERT_EQ(errors.size(), 1u) << r.out;
  EXPECT_NE(errors[0].find("The stored model K3 of MLIB.CAT.K3 has no endogenous variables"), std::string::npos)
      << errors[0];
  EXPECT_EQ(e2e::estimates(r.json, "3SLS").size(), 0u);
}

}  // namespace
