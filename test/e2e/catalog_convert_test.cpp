// CONVERT through the command: models of the catalog form become models of
// the XML form that load and refit to the same estimates; the catalog form
// of the statement converts every model of a catalog; bad names convert
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "json_tables.h"
#include "run_support.h"
#include "klein_store.h"
#include "tempdir_fixture.h"

namespace {

namespace fs = std::filesystem;

using e2e::kKleinProgram;

const char* const kRefit = "   fit consump invest privWage / 3sls;\nrun;\n";

class ConvertE2E : public e2e::KleinStoreTest {
 protected:
  e2e::Result run(const std::string& program, const std::string& storage) { return runStored(program, storage); }
  // In the catalog MLIB.CAT: Klein's model I fitted by 3SLS as K3, its
  // specification as K3 and as SPEC.
  void storeModels() {
    const e2e::Result r = run("model data=data.klein outspec=(mlib.cat modname=spec);\n" + std::string(kKleinProgram) +
                                  "   fit consump invest privWage / 3sls outcat=(mlib.cat modname=k3);\nrun;\n"
                                  "model data=data.klein outspec=(mlib.cat modname=k3);\n" +
                                  kKleinProgram + "run;\n",
                              "CATALOG");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  bool member(const std::string& name) { return !mlibFile(name + ".CSV").empty(); }
  std::vector<std::string> files() {
    std::vector<std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root_ / "mlib"))
      if (e.is_regular_file()) all.push_back(e.path().string() + "\n" + e2e::slurp(e.path()));
    std::sort(all.begin(), all.end());
    return all;
  }
};

void expectSameEstimates(const std::string& a, const std::string& b) {
  const auto ea = e2e::estimates(a, "3SLS"), eb = e2e::estimates(b, "3SLS");
  ASSERT_EQ(ea.size(), 12u);
  ASSERT_EQ(eb.size(), ea.size());
  for (const auto& [name, e] : ea) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(eb.count(name));
    EXPECT_NEAR(eb.at(name).est, e.est, 1e-12 * std::max(1.0, std::fabs(e.est)));
    EXPECT_NEAR(eb.at(name).se, e.se, 1e-12 * std::max(1.0, std::fabs(e.se)));
  }
}

TEST_F(ConvertE2E, FittedModelConvertsAndRefitsToTheSameEstimates) {
  storeModels();
  // CONVERT leaves CMPMODEL as it was: the FIT after it in the same step
  // still stores the catalog form.
  const e2e::Result c = run("model data=data.klein;\n  convert model=mlib.cat.k3 outmodel=mlib.ds.k1;\nrun;\n"
                            "model data=data.klein;\n" +
                                std::string(kKleinProgram) +
                                "   fit consump invest privWage / 3sls outcat=(mlib.cat modname=k4) noprint;\nrun;\n",
                            "CATALOG");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(e2e::countOf(c.out, "NOTE: Fitted Model MLIB.CAT.K3 successfully converted to MLIB.DS.K1."), 1) << c.out;
  EXPECT_EQ(e2e::countOf(c.out, "as the entries K4.MODPARMS and K4.MODEL."), 1) << c.out;
  ASSERT_TRUE(member("DS"));
  ASSERT_TRUE(member("DS_MDATA"));

  const e2e::Result viaCat = run("model data=data.klein model=mlib.cat.k3;\n" + std::string(kRefit), "CATALOG");
  const e2e::Result viaXml = run("model data=data.klein model=mlib.ds.k1;\n" + std::string(kRefit), "XML");
  ASSERT_EQ(viaXml.status, 0) << viaXml.out;
  EXPECT_EQ(e2e::countOf(viaXml.out, "NOTE: The model K1 was loaded from the model description data set MLIB.DS."), 1)
      << viaXml.out;
  expectSameEstimates(viaCat.json, viaXml.json);
}

TEST_F(ConvertE2E, WholeCatalogConvertsEveryModelUnderItsEntryName) {
  storeModels();
  const e2e::Result c = run("model;\n  convert catalog=mlib.cat outlib=mlib.ds;\nrun;\n", "");
  ASSERT_EQ(c.status, 1) << c.out;  // the warning below
  // The fitted models first, then the specifications; the specification K3
  // would replace the fitted K3 and is left, with a warning.
  const size_t k3 = c.out.find("NOTE: Fitted Model MLIB.CAT.K3 successfully converted to MLIB.DS.K3.");
  const size_t spec = c.out.find("NOTE: Model Specification MLIB.CAT.SPEC successfully converted to MLIB.DS.SPEC.");
  ASSERT_NE(k3, std::string::npos) << c.out;
  ASSERT_NE(spec, std::string::npos) << c.out;
  EXPECT_LT(k3, spec);
  EXPECT_EQ(e2e::countOf(c.out, "successfully converted"), 2) << c.out;
  EXPECT_EQ(e2e::countOf(c.out, "WARNING: The model specification MLIB.CAT.K3 was not converted"), 1) << c.out;

  // Both converted models load from the data set and fit.
  const e2e::Result orig = run("model data=data.klein;\n" + std::string(kKleinProgram) + kRefit, "XML");
  for (const char* model : {"k3", "spec"}) {
    SCOPED_TRACE(model);
    const e2e::Result r = run("model data=data.klein model=mlib.ds." + std::string(model) + ";\n" + kRefit, "XML");
    ASSERT_EQ(r.status, 0) << r.out;
    expectSameEstimates(orig.json, r.json);
  }
}

// A stored specification converts on its own, and comes back as the
// original program.
TEST_F(ConvertE2E, SpecificationConverts) {
  storeModels();
  const e2e::Result c = run("model;\n  convert spec=mlib.cat.spec outspec=mlib.ds.s1;\nrun;\n", "CATALOG");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(e2e::countOf(c.out, "NOTE: Model Specification MLIB.CAT.SPEC successfully converted to MLIB.DS.S1."), 1)
      << c.out;
  EXPECT_FALSE(member("DS_MDATA")) << "a specification has no companion rows";
  const e2e::Result orig = run("model data=data.klein;\n" + std::string(kKleinProgram) + kRefit, "XML");
  const e2e::Result r = run("model data=data.klein model=mlib.ds.s1;\n" + std::string(kRefit), "XML");
  ASSERT_EQ(r.status, 0) << r.out;
  expectSameEstimates(orig.json, r.json);
}

// Statements that convert nothing: bad names (both two-level errors of the
// catalog form, in order), a model that is not there, an empty catalog.
TEST_F(ConvertE2E, NothingIsConvertedOnErrors) {
  storeModels();
  fs::create_directories(root_ / "mlib" / "EMPTY.cat");
  struct Case {
    const char* statement;
    std::vector<std::string> errors;
  } cases[] = {
      {"convert catalog=mlib.cat.c outlib=mlib.ds.z;",
       {"ERROR: The OUTLIB option of the CONVERT statement must be a 2-part name: libname.dataset.",
        "ERROR: The CATALOG option of the CONVERT statement must be a 2-part name: libname.catalog."}},
      {"convert model=mlib.cat outmodel=mlib.ds.k1;",
       {"ERROR: The MODEL option of the CONVERT statement must be a 3-part name: libname.catalog.model."}},
      {"convert spec=mlib.cat.spec outspec=mlib.ds;",
       {"ERROR: The OUTSPEC option of the CONVERT statement must be a 3-part name: libname.dataset.model."}},
      {"convert model=mlib.cat.none outmodel=mlib.ds.k1;",
       {"ERROR: Cannot convert MODEL 'MLIB.CAT.NONE' to 'MLIB.DS.K1': the catalog MLIB.CAT holds no fitted model "
        "NONE."}},
      {"convert model=mlib.cat.spec outmodel=mlib.ds.k1;",
       {"ERROR: Cannot convert MODEL 'MLIB.CAT.SPEC' to 'MLIB.DS.K1': the catalog MLIB.CAT holds no fitted model "
        "SPEC."}},
      {"convert catalog=mlib.nocat outlib=mlib.ds;",
       {"ERROR: The catalog MLIB.NOCAT cannot be opened to convert its models: the catalog MLIB.NOCAT does not "
        "exist."}},
      {"convert catalog=nolib.cat outlib=mlib.ds;",
       {"ERROR: The models of the catalog NOLIB.CAT cannot be converted because the library NOLIB is not assigned."}},
      {"convert catalog=mlib.empty outlib=mlib.ds;", {}},
  };
  const std::vector<std::string> before = files();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const e2e::Result r = run("model;\n  " + std::string(c.statement) + "\nrun;\n", "");
    EXPECT_EQ(e2e::lines(r.out, "ERROR:"), c.errors) << r.out;
    EXPECT_EQ(r.status != 0, !c.errors.empty()) << r.out;
    EXPECT_EQ(e2e::countOf(r.out, "successfully converted"), 0) << r.out;
    EXPECT_EQ(files(), before);
  }
}

}  // namespace
