// MODEL= of a model stored in the catalog form, through the command: the
// model comes back and refits as the XML form's round trip does; with both
// forms selected (CMPMODEL unset) a model that only the catalog holds is
// loaded from there; a damaged or hostile catalog entry is refused with one
// ERROR, the step runs nothing and no entry changes.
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
using json = e2e::Json;

using e2e::errorLines;
using e2e::kKleinProgram;

const char* const kRefit = "   fit consump invest privWage / 3sls;\nrun;\n";

class CatalogLoadE2E : public e2e::KleinStoreTest {
 protected:
  e2e::Result run(const std::string& program, const std::string& storage) { return runStored(program, storage); }
  // Klein's model I fitted by 3SLS and stored as MLIB.<member>.K3.
  e2e::Result storeKlein(const std::string& member, const std::string& storage) {
    return storeKleinIn(member, storage);
  }
  fs::path catalogDir(const std::string& name) { return mlibFile(name + ".CAT"); }
};

using e2e::expectSameEstimates;

TEST_F(CatalogLoadE2E, KleinThreeStageRoundTripEqualsTheXmlForm) {
  // The XML form's round trip.
  ASSERT_EQ(storeKlein("xstore", "XML").status, 0);
  const e2e::Result viaXml = run("model data=data.klein model=mlib.xstore.k3;\n" + std::string(kRefit), "XML");
  ASSERT_EQ(viaXml.status, 0) << viaXml.out;

  // The catalog form's.
  const e2e::Result stored = storeKlein("cat", "CATALOG");
  ASSERT_EQ(stored.status, 0) << stored.out;
  EXPECT_FALSE(catalogEntry("cat", "K3.MODPARMS").empty());
  EXPECT_FALSE(catalogEntry("cat", "K3.MODEL").empty());
  const auto before = snapshot();
  const e2e::Result viaCat = run("model data=data.klein model=mlib.cat.k3;\n" + std::string(kRefit), "CATALOG");
  ASSERT_EQ(viaCat.status, 0) << viaCat.out;
  EXPECT_EQ(e2e::countOf(viaCat.out, "NOTE: The model K3 was loaded from the catalog MLIB.CAT."), 1) << viaCat.out;
  EXPECT_EQ(e2e::countOf(viaCat.out, "NOTE: At 3SLS Iteration 1 CONVERGE criteria met."), 1) << viaCat.out;
  expectSameEstimates(viaXml.json, viaCat.json, "3SLS");
  for (const char* object : {"ModSummary", "Equations"})
    EXPECT_EQ(e2e::objectsNamed(viaCat.json, object), e2e::objectsNamed(viaXml.json, object)) << object;
  EXPECT_EQ(snapshot(), before) << "a load writes nothing";
}

// A model fitted with options of every kind the load restores (the method,
// HCCME=, MAXITER=, CONVERGE=, a print request, VARDEF=, an ID and an
// OUTVARS variable), stored in each form and loaded in a new step with a
// bare FIT: the catalog form's load prints what the XML form's does and
// writes the same OUT= columns.
TEST_F(CatalogLoadE2E, CatalogFormRestoresTheFitOptionsAsTheXmlFormDoes) {
  const std::string fitted = "model data=data.klein;\n" + std::string(kKleinProgram) +
                             "   id year;\n   outvars trend;\n"
                             "   fit consump invest privWage / 3sls hccme=1 maxiter=40 converge=1e-7 covb "
                             "vardef=n outcat=(mlib.";
  ASSERT_EQ(run(fitted + "xform modname=k3);\nrun;\n", "XML").status, 0);
  ASSERT_EQ(run(fitted + "cform modname=k3);\nrun;\n", "CATALOG").status, 0);
  ASSERT_FALSE(catalogEntry("cform", "K3.MODPARMS").empty());

  const std::string bare = "   fit / out=work.o;\nrun;\n";
  const e2e::Result viaXml = run("model data=data.klein model=mlib.xform.k3;\n" + bare, "XML");
  ASSERT_EQ(viaXml.status, 0) << viaXml.out;
  const std::string xmlOut = e2e::slurp(root_ / "work" / "O.csv");
  fs::remove(root_ / "work" / "O.csv");
  const e2e::Result viaCat = run("model data=data.klein model=mlib.cform.k3;\n" + bare, "CATALOG");
  ASSERT_EQ(viaCat.status, 0) << viaCat.out;
  EXPECT_EQ(e2e::countOf(viaCat.out, "NOTE: The model K3 was loaded from the catalog MLIB.CFORM."), 1) << viaCat.out;

  // The stored method, its iteration limits and its print requests.
  expectSameEstimates(viaXml.json, viaCat.json, "3SLS");
  EXPECT_EQ(e2e::esttypes(viaCat.json, "ParameterEstimates"), e2e::esttypes(viaXml.json, "ParameterEstimates"));
  EXPECT_EQ(e2e::esttypes(viaCat.json, "ParameterEstimates"), std::vector<std::string>{"3SLS"});
  // Every object of the output, at full precision, is the XML form's.
  const json xmlDoc = json::parse(viaXml.json), catDoc = json::parse(viaCat.json);
  std::vector<std::string> xmlNames, catNames;
  for (const json& o : xmlDoc["objects"]) xmlNames.push_back(o.value("name", ""));
  for (const json& o : catDoc["objects"]) catNames.push_back(o.value("name", ""));
  EXPECT_EQ(catNames, xmlNames);
  for (const std::string& name : xmlNames)
    EXPECT_EQ(e2e::objectsNamed(viaCat.json, name), e2e::objectsNamed(viaXml.json, name)) << name;
  EXPECT_NE(std::find(catNames.begin(), catNames.end(), "CovB"), catNames.end()) << "the stored COVB request";
  // HCCME= changed the standard errors from those of a plain 3SLS.
  const e2e::Result plain = run("model data=data.klein;\n" + std::string(kKleinProgram) +
                                    "   fit consump invest privWage / 3sls maxiter=40 converge=1e-7 vardef=n;\nrun;\n",
                                "XML");
  ASSERT_EQ(plain.status, 0) << plain.out;
  EXPECT_NE(e2e::estimates(plain.json, "3SLS").at("A1").se, e2e::estimates(viaCat.json, "3SLS").at("A1").se);
  // The stored ID and OUTVARS variables go to OUT= as with the XML form.
  const std::string catOut = e2e::slurp(root_ / "work" / "O.csv");
  const std::string header = catOut.substr(0, catOut.find('\n'));
  EXPECT_NE(header.find("YEAR"), std::string::npos) << header;
  EXPECT_NE(header.find("TREND"), std::string::npos) << header;
  EXPECT_EQ(catOut, xmlOut);
}

// CMPMODEL unset selects both forms: a model that no description data set
// holds is read from the catalog; under XML alone it is not found.
TEST_F(CatalogLoadE2E, BothFormsFallBackToTheCatalog) {
  ASSERT_EQ(storeKlein("cat", "CATALOG").status, 0);
  const e2e::Result both = run("model data=data.klein model=mlib.cat.k3;\n" + std::string(kRefit), "");
  ASSERT_EQ(both.status, 0) << both.out;
  EXPECT_EQ(e2e::countOf(both.out, "NOTE: The model K3 was loaded from the catalog MLIB.CAT."), 1) << both.out;
  EXPECT_EQ(e2e::estimates(both.json, "3SLS").size(), 12u);

  const e2e::Result xml = run("model data=data.klein model=mlib.cat.k3;\n" + std::string(kRefit), "XML");
  EXPECT_NE(xml.status, 0);
  const std::vector<std::string> errors = errorLines(xml.out);
  ASSERT_EQ(errors.size(), 1u) << xml.out;
  EXPECT_NE(errors[0].find("The model K3 was not loaded from the model description data set MLIB.CAT"),
            std::string::npos)
      << errors[0];
  EXPECT_EQ(e2e::estimates(xml.json, "3SLS").size(), 0u);

  // Neither form holds it: one error that says so of both.
  const e2e::Result none = run("model data=data.klein model=mlib.cat.k9;\n" + std::string(kRefit), "");
  EXPECT_NE(none.status, 0);
  const std::vector<std::string> e2 = errorLines(none.out);
  ASSERT_EQ(e2.size(), 1u) << none.out;
  EXPECT_NE(e2[0].find("the data set does not exist, and the catalog MLIB.CAT holds no entry K9.MODPARMS or "
                       "K9.MODSPEC"),
            std::string::npos)
      << e2[0];
}

// A named store whose data set exists as another type goes to the catalog
// form, with a warning, whatever CMPMODEL says; with both forms selected
// the load then finds it there.
TEST_F(CatalogLoadE2E, StoreFallsBackToTheCatalogForm) {
  std::ofstream(root_ / "mlib" / "PLAIN.csv") << "x,y\n1,2\n";
  const std::string plain = e2e::slurp(root_ / "mlib" / "PLAIN.csv");
  for (const char* storage : {"", "XML"}) {
    SCOPED_TRACE(storage);
    fs::remove_all(catalogDir("plain"));
    const e2e::Result r = run("model data=data.klein outspec=(mlib.plain modname=s1);\n" + std::string(kKleinProgram) +
                                  "   fit consump invest privWage / 3sls outcat=(mlib.plain modname=k3) noprint;\nrun;\n",
                              storage);
    ASSERT_EQ(r.status, 1) << r.out;  // the warnings, no error
    for (const char* m : {"K3", "S1"})
      EXPECT_EQ(e2e::countOf(r.out, std::string("WARNING: The model ") + m +
                                 " could not be stored in the model description data set MLIB.PLAIN (the data set "
                                 "MLIB.PLAIN exists and is not of type KYMMODEL); it is stored in the catalog form "
                                 "instead."),
                1)
          << r.out;
    EXPECT_FALSE(catalogEntry("plain", "K3.MODPARMS").empty()) << r.out;
    EXPECT_FALSE(catalogEntry("plain", "S1.MODSPEC").empty()) << r.out;
    EXPECT_EQ(e2e::slurp(root_ / "mlib" / "PLAIN.csv"), plain);
  }
  const e2e::Result loaded = run("model data=data.klein model=mlib.plain.k3;\n" + std::string(kRefit), "");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_EQ(e2e::countOf(loaded.out, "NOTE: The model K3 was loaded from the catalog MLIB.PLAIN."), 1) << loaded.out;
}

// COPYMODEL of a model that only the catalog form holds: the copy, in
// another catalog or in the same one, loads under its new name and refits
// as the source does; the source stays as it was.
TEST_F(CatalogLoadE2E, CopyModelCopiesACatalogModel) {
  ASSERT_EQ(storeKlein("cat", "CATALOG").status, 0);
  const std::string parms = e2e::slurp(catalogEntry("cat", "K3.MODPARMS")), prog = e2e::slurp(catalogEntry("cat", "K3.MODEL"));
  const e2e::Result c = run("model;\n  copymodel model=mlib.cat.k3 outmodel=mlib.other.k5;\nrun;\n"
                            "model;\n  copymodel model=mlib.cat.k3 outmodel=mlib.cat.k6;\nrun;\n",
                            "CATALOG");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(e2e::countOf(c.out, "NOTE: Copied MODEL 'MLIB.CAT.K3' to 'MLIB.OTHER.K5'."), 1) << c.out;
  EXPECT_EQ(e2e::countOf(c.out, "NOTE: Copied MODEL 'MLIB.CAT.K3' to 'MLIB.CAT.K6'."), 1) << c.out;
  EXPECT_EQ(e2e::slurp(catalogEntry("cat", "K3.MODPARMS")), parms);
  EXPECT_EQ(e2e::slurp(catalogEntry("cat", "K3.MODEL")), prog);
  const e2e::Result orig = run("model data=data.klein model=mlib.cat.k3;\n" + std::string(kRefit), "CATALOG");
  for (const char* copy : {"other.k5", "cat.k6"}) {
    SCOPED_TRACE(copy);
    const e2e::Result r = run("model data=data.klein model=mlib." + std::string(copy) + ";\n" + kRefit, "CATALOG");
    ASSERT_EQ(r.status, 0) << r.out;
    expectSameEstimates(orig.json, r.json, "3SLS");
  }
  const e2e::Result none = run("model;\n  copymodel model=mlib.cat.k9 outmodel=mlib.cat.k7;\nrun;\n", "CATALOG");
  EXPECT_EQ(errorLines(none.out),
            std::vector<std::string>{"ERROR: Cannot copy MODEL 'MLIB.CAT.K9' to 'MLIB.CAT.K7' because the source "
                                     "dataset does not exist."})
      << none.out;
  EXPECT_TRUE(catalogEntry("cat", "K7.MODEL").empty());
}

// A specification (OUTSPEC=) comes back from its MODSPEC entry and fits.
TEST_F(CatalogLoadE2E, SpecificationLoadsAndFits) {
  const e2e::Result s =
      run("model data=data.klein outspec=(mlib.cat modname=spec);\n" + std::string(kKleinProgram) + "run;\n",
          "CATALOG");
  ASSERT_EQ(s.status, 0) << s.out;
  ASSERT_FALSE(catalogEntry("cat", "SPEC.MODSPEC").empty()) << s.out;
  const e2e::Result orig = run("model data=data.klein;\n" + std::string(kKleinProgram) + kRefit, "CATALOG");
  const e2e::Result loaded = run("model data=data.klein model=mlib.cat.spec;\n" + std::string(kRefit), "CATALOG");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_EQ(e2e::countOf(loaded.out, "NOTE: The model SPEC was loaded from the catalog MLIB.CAT."), 1) << loaded.out;
  expectSameEstimates(orig.json, loaded.json, "3SLS");
}

// Damaged and hostile entries, each written into the stored entry by the
// test: one ERROR naming the catalog and what is wrong, exit status nonzero,
// no estimation, no file changed.
struct Damage {
  const char* name;
  const char* entry;  // K3.MODPARMS or K3.MODEL
  std::function<void(json&)> change;
  const char* why;    // in the ERROR line
};

json* itemOf(json& list, const std::string& name) {
  for (json& it : list)
    if (e2e::upperText(it["n"].get<std::string>()) == e2e::upperText(name)) return &it;
  return nullptr;
}

TEST_F(CatalogLoadE2E, DamagedEntriesAreRefused) {
  ASSERT_EQ(storeKlein("cat", "CATALOG").status, 0);
  const fs::path parmsFile = catalogEntry("cat", "K3.MODPARMS"), progFile = catalogEntry("cat", "K3.MODEL");
  ASSERT_FALSE(parmsFile.empty());
  ASSERT_FALSE(progFile.empty());
  const std::string parmsText = e2e::slurp(parmsFile), progText = e2e::slurp(progFile);
  auto model = [](json& j) -> json& { return j["tree"][0]["v"]; };
  auto estimates = [&](json& j) -> json& { return (*itemOf(model(j), "Estimates"))["v"]; };
  const std::vector<Damage> cases = {
      {"estimate of the wrong kind", "K3.MODPARMS",
       [&](json& j) {
         json& pe = (*itemOf(estimates(j), "parmest"))["v"][0];
         pe["k"] = "T";
         pe["v"] = "1";
       },
       "the list parmest holds an item that is not a number"},
      {"one estimate too few", "K3.MODPARMS", [&](json& j) { (*itemOf(estimates(j), "parmest"))["v"].erase(0); },
       "holds 11 estimates for 12 parameters"},
      {"a parameter name with a quote", "K3.MODPARMS",
       [&](json& j) { (*itemOf(estimates(j), "parm"))["v"][0]["v"] = "A0\";x"; },
       "which is not a name"},
      {"a test label that is no line of text", "K3.MODPARMS",
       [&](json& j) {
         json t = json::array({{{"n", "name"}, {"k", "T"}, {"v", "t1\n;"}}});
         (*itemOf(model(j), "test"))["v"].push_back({{"n", "test1"}, {"k", "L"}, {"v", t}});
       },
       "has a label that is not a line of text"},
      {"covariance of the wrong size", "K3.MODPARMS",
       [&](json& j) { (*itemOf(estimates(j), "parmcov"))["v"].erase(0); },
       "its covariance matrix of 77 values does not fit 12 parameters"},
      {"no list for the model", "K3.MODPARMS", [&](json& j) { j["tree"][0]["n"] = "OTHER"; },
       "its entry holds no list for the model K3"},
      {"an iteration limit out of its range", "K3.MODPARMS",
       [&](json& j) { (*itemOf((*itemOf(estimates(j), "min_options"))["v"], "maxiter"))["v"] = -5; },
       "the option min_options.maxiter of -5, outside its range from -1 to 32000"},
      // hccme is an integer item (the kind plus one): the damage is a whole
      // number, so that the list service takes the entry and the load refuses it.
      {"an HCCME= kind out of its range", "K3.MODPARMS",
       [&](json& j) { (*itemOf((*itemOf(estimates(j), "min_options"))["v"], "hccme"))["v"] = 9; },
       "min_options.hccme of 9, outside its range from 0 to 4"},  // said as stored
      {"a method request that is a number", "K3.MODPARMS",
       [&](json& j) {
         json& m = (*itemOf(estimates(j), "est_method"))["v"];
         json* f = itemOf(m, "3sls");
         ASSERT_NE(f, nullptr);
         (*f)["k"] = "N";
         (*f)["v"] = 1.0;
       },
       "the option est_method.3sls is not a text"},
      {"a Hessian letter of no kind", "K3.MODPARMS",
       [&](json& j) {
         // A fit without HESSIAN= stores no letter: the damage adds one.
         json& mo = (*itemOf(estimates(j), "min_options"))["v"];
         if (json* d = itemOf(mo, "direction")) (*d)["v"] = "q";
         else mo.push_back({{"n", "direction"}, {"k", "T"}, {"v", "q"}});
       },
       "the MinOptions.Hessian letter 'q', which is none of cgh"},
      {"a VARDEF= that is code", "K3.MODPARMS", [&](json& j) { (*itemOf(estimates(j), "vardef"))["v"] = "X;run  "; },
       "the VarDef 'X;run', which is none of"},
      {"a negative maximum lag", "K3.MODPARMS",
       [&](json& j) { (*itemOf(model(j), "maxlag"))["v"] = -4; }, "the item maxlag holds -4"},
      {"a declaration of a hostile name", "K3.MODEL",
       [&](json& j) {
         for (json& rec : j["tree"]) {
           json& v = rec["v"];
           if ((*itemOf(v, "type"))["v"] != "ProgramDecl") continue;
           json& decl = (*itemOf(v, "value"))["v"][0]["v"][0]["v"];
           (*itemOf(decl, "Name"))["v"] = "x; endogenous y";
         }
       },
       "which is not a name"},
  };
  const auto before = snapshot();
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = std::string(c.entry) == "K3.MODEL" ? progFile : parmsFile;
    json j = json::parse(std::string(c.entry) == "K3.MODEL" ? progText : parmsText);
    c.change(j);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << j.dump();
    const auto damaged = snapshot();
    const e2e::Result r = run("model data=data.klein model=mlib.cat.k3;\n" + std::string(kRefit), "CATALOG");
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> errors = errorLines(r.out);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find("The model K3 was not loaded from the catalog MLIB.CAT"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.why), std::string::npos) << errors[0];
    EXPECT_EQ(e2e::estimates(r.json, "3SLS").size(), 0u);
    EXPECT_EQ(snapshot(), damaged);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << (file == progFile ? progText : parmsText);
  }
  EXPECT_EQ(snapshot(), before);
  // A truncated entry: the list service refuses it.
  std::ofstream(parmsFile, std::ios::binary | std::ios::trunc) << parmsText.substr(0, parmsText.size() / 2);
  const e2e::Result r = run("model data=data.klein model=mlib.cat.k3;\n" + std::string(kRefit), "CATALOG");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("The model K3 was not loaded from the catalog MLIB.CAT"), std::string::npos) << r.out;
  EXPECT_EQ(e2e::estimates(r.json, "3SLS").size(), 0u);
}

}  // namespace
