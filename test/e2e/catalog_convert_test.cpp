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
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "json_tables.h"
#include "run_support.h"
#include "klein_store.h"
#include "tempdir_fixture.h"
#include "test/e2e/json_support.h"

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

using e2e::expectSameEstimates;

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

using json = e2e::Json;

json* itemNamed(json& list, const std::string& name) {
  for (json& it : list)
    if (e2e::upperText(it["n"].get<std::string>()) == e2e::upperText(name)) return &it;
  return nullptr;
}

// Items of a stored fitted model that only the conversion reads (the
// equations' statistics, the RESTRICT texts, the break points), each
// written into the stored entry by the test. One of the wrong kind refuses
// the conversion with its reason and writes nothing; break points kept as
// whole numbers of the floating kind convert as the load reads them.
TEST_F(ConvertE2E, ItemsOnlyTheConversionReadsAreChecked) {
  storeModels();
  const fs::path parms = catalogEntry("cat", "K3.MODPARMS");
  ASSERT_FALSE(parms.empty());
  const std::string original = e2e::slurp(parms);
  auto model = [](json& j) -> json& { return j["tree"][0]["v"]; };
  auto list = [](json& parent, const char* name) -> json& {
    json* it = itemNamed(parent, name);
    if (!it) throw std::runtime_error(std::string("no item ") + name);
    return (*it)["v"];
  };
  // The model list's statement group `group` (made when missing) with one
  // statement of the given items.
  auto statement = [](json& m, const char* group, json items) {
    json* g = itemNamed(m, group);
    if (!g) {
      m.push_back({{"n", group}, {"k", "L"}, {"v", json::array()}});
      g = &m.back();
    }
    (*g)["v"].push_back({{"n", std::string(group) + "1"}, {"k", "L"}, {"v", std::move(items)}});
  };
  const std::string kConvert = "model;\n  convert model=mlib.cat.k3 outmodel=mlib.ds.k1;\nrun;\n";
  const std::string kRefused = "ERROR: Cannot convert MODEL 'MLIB.CAT.K3' to 'MLIB.DS.K1': the stored model is damaged: ";
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* why;  // empty: converts
  };
  const std::vector<Case> cases = {
      {"equation statistics that are not a list",
       [&](json& j) {
         json& rese = *itemNamed(model(j), "RESE");
         rese["k"] = "T";
         rese["v"] = "x";
       },
       "the item RESE is not a list"},
      {"an equation statistic that is a text",
       [&](json& j) {
         json& df = *itemNamed(list(model(j), "RESE")[0]["v"], "DF");
         df["k"] = "T";
         df["v"] = "20";
       },
       "the item DF is not a number"},
      {"RESTRICT texts that are not a list",
       [&](json& j) {
         json& m = model(j);
         if (json* r = itemNamed(m, "Restrict")) *r = {{"n", "Restrict"}, {"k", "T"}, {"v", "a1 = 0"}};
         else m.push_back({{"n", "Restrict"}, {"k", "T"}, {"v", "a1 = 0"}});
       },
       // The load's reader of the stored statements refuses it first.
       "its list the item Restrict is not a list"},
      // Stored statements the load would refuse are not converted either.
      {"a RESTRICT text that ends its statement",
       [&](json& j) {
         statement(model(j), "Restrict", json::array({{{"n", "equations"}, {"k", "L"}, {"v", json::array({{
                                                          {"n", "equation1"}, {"k", "T"}, {"v", "A1 = 0; fit consump"}}})}}}));
       },
       "a stored RESTRICT statement is not an expression list"},
      {"a bound that is neither a name nor a number",
       [&](json& j) {
         auto names = [](const char* n, const char* v) {
           return json{{"n", n}, {"k", "L"}, {"v", json::array({{{"n", ""}, {"k", "T"}, {"v", v}}})}};
         };
         statement(model(j), "bounds", json::array({names("eqbnds1", "0.5+"), names("eqbnds2", "A1")}));
       },
       "a stored BOUNDS statement names '0.5+', which is neither a name nor a number"},
      {"an ESTIMATE term that opens a string",
       [&](json& j) {
         statement(model(j), "estimate", json::array({{{"n", "equations"}, {"k", "L"}, {"v", json::array({{
                                                          {"n", "equation1"}, {"k", "T"}, {"v", "'mpc' a1 + 'a3"}}})}}}));
       },
       "a stored ESTIMATE statement is not a list of terms"},
      {"a break point that is not a whole number",
       [&](json& j) {
         json& po = list(list(model(j), "Estimates"), "print_options");
         po.push_back({{"n", "chowpnts"}, {"k", "L"}, {"v", json::array({{{"n", ""}, {"k", "N"}, {"v", 10.5}}})}});
       },
       "the list chowpnts holds an item that is not a whole number"},
      {"break points of the floating kind",
       [&](json& j) {
         json& po = list(list(model(j), "Estimates"), "print_options");
         po.push_back({{"n", "chowpnts"},
                       {"k", "L"},
                       {"v", json::array({{{"n", ""}, {"k", "N"}, {"v", 10.0}}, {{"n", ""}, {"k", "I"}, {"v", 14}}})}});
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* m : {"DS.CSV", "DS_MDATA.CSV"})
      if (const fs::path f = mlibFile(m); !f.empty()) fs::remove(f);
    json j = json::parse(original);
    c.change(j);
    std::ofstream(parms, std::ios::binary | std::ios::trunc) << j.dump();
    const e2e::Result r = run(kConvert, "");
    if (*c.why) {
      EXPECT_EQ(e2e::lines(r.out, "ERROR:"), std::vector<std::string>{kRefused + c.why + "."}) << r.out;
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_FALSE(member("DS")) << r.out;
    } else {
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(e2e::countOf(r.out, "NOTE: Fitted Model MLIB.CAT.K3 successfully converted to MLIB.DS.K1."), 1) << r.out;
      // The converted model loads and fits.
      const e2e::Result f = run("model data=data.klein model=mlib.ds.k1;\n" + std::string(kRefit), "XML");
      EXPECT_EQ(f.status, 0) << f.out;
    }
  }
}

}  // namespace
