// The catalog form's error models and stored-model summary, through the
// command: a model fitted with ERRORMODEL statements and stored with
// CMPMODEL=CATALOG brings its error models back as the XML form's does (a
// refit by their likelihood, the same random draws of a SOLVE, the same
// records when stored again or converted); damaged error-model items
// refuse the model; --describe-model prints the summary of a catalog-form
// model as it prints that of the XML form of the same model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "csv_support.h"
#include "json_tables.h"
#include "klein_store.h"
#include "run_support.h"
#include "test/e2e/json_support.h"

namespace {

namespace fs = std::filesystem;
using json = e2e::Json;

// Klein's model I with multivariate t errors, fitted by their likelihood.
const std::string kKleinT = e2e::kKleinEquations +
                            "   errormodel consump invest privWage ~ t(s1, s2, s3, 5);\n"
                            "   parms s1 1 s2 1 s3 1;\n";
// The same equations with one error model each: a CDF= with a constant
// operand, a discrete empirical CDF=, and a plain one.
const std::string kKleinThree = e2e::kKleinEquations +
                                "   errormodel consump ~ normal(s1) cdf=t(5);\n"
                                "   errormodel invest ~ normal(s2) cdf=empirical=(discrete);\n"
                                "   errormodel privWage ~ normal(s3);\n"
                                "   parms s1 1 s2 1 s3 1;\n";

const std::string kSolve = "   range year = 1921 to 1941;\n   solve consump invest privWage / random=3 seed=5 ";

json* itemOf(json& list, const std::string& name) {
  for (json& it : list)
    if (e2e::upperText(it["n"].get<std::string>()) == e2e::upperText(name)) return &it;
  return nullptr;
}

class CatalogErrorModelE2E : public e2e::KleinStoreTest {
 protected:
  // `program` fitted by FIML and stored as MLIB.<store>.<name> in the form
  // `storage`.
  void storeFit(const std::string& program, const std::string& store, const std::string& name,
                const std::string& storage) {
    const e2e::Result r = runStored("model data=data.klein;\n" + program +
                                        "   fit consump invest privWage / fiml converge=1e-8 outcat=(mlib." + store +
                                        " modname=" + name + ") noprint;\nrun;\n",
                                    storage);
    ASSERT_EQ(r.status, 0) << r.out.substr(0, 3000);
  }
  // The ErrorModel records of one model of a description data set, key
  // and Sequence cut off.
  std::vector<std::string> errorModelRows(const std::string& member, const std::string& model) {
    std::vector<std::string> out;
    std::string row;
    bool quoted = false;
    for (char c : e2e::slurp(mlibFile(member + ".CSV"))) {
      if (c == '"') quoted = !quoted;
      if (c == '\n' && !quoted) {
        if (row.rfind("M." + model + ",", 0) == 0 && row.find(",ErrorModel,") != std::string::npos)
          out.push_back(std::regex_replace(row, std::regex("^[^,]*,[^,]*,[0-9]+,"), ""));
        row.clear();
      } else {
        row += c;
      }
    }
    return out;
  }
  // --describe-model with no program, CMPMODEL set when storage is given.
  e2e::Result describe(const std::string& names, const std::string& storage = "") {
    const fs::path out = root_ / "d.json";
    fs::remove(out);
    e2e::Result r = e2e::shell(std::string("TARVELIX_MODULE=") + TVX_MODULE + " timeout -s KILL 60 " + TVX_BIN + " " +
                               libArgs(storage) + " --json " + out.string() + " " + names + " 2>&1");
    r.json = e2e::slurp(out);
    return r;
  }
};

// The model's "Estimates" list of a stored MODPARMS entry.
json& estimatesOf(json& entry) { return (*itemOf(entry["tree"][0]["v"], "Estimates"))["v"]; }

TEST_F(CatalogErrorModelE2E, ErrorModelsComeBackAsFromTheXmlForm) {
  storeFit(kKleinT, "xs", "k3", "XML");
  storeFit(kKleinT, "cat", "k3", "CATALOG");
  // The stored items: the equations, the t distribution (code 1) and its
  // operands as written, names as texts and the constant as a number.
  const fs::path parms = catalogEntry("cat", "K3.MODPARMS");
  ASSERT_FALSE(parms.empty());
  const std::string stored = e2e::slurp(parms);
  json entry = json::parse(stored);
  json* cdf = itemOf(estimatesOf(entry), "cdf");
  ASSERT_NE(cdf, nullptr) << stored.substr(0, 2000);
  ASSERT_EQ((*cdf)["v"].size(), 1u);
  json& em = (*cdf)["v"][0];
  EXPECT_EQ(em["n"], "errormodel0");
  json eq = json::array();
  for (const json& it : (*itemOf(em["v"], "eq"))["v"]) eq.push_back(it["v"]);
  EXPECT_EQ(eq, json({"CONSUMP", "INVEST", "PRIVWAGE"}));
  EXPECT_EQ((*itemOf(em["v"], "dist"))["v"], 1);
  json ops = json::array();
  for (const json& it : (*itemOf(em["v"], "parms"))["v"]) ops.push_back(json::array({it["k"], it["v"]}));
  EXPECT_EQ(ops, json::array({json::array({"T", "S1"}), json::array({"T", "S2"}), json::array({"T", "S3"}),
                              json::array({"N", 5.0})}));

  // A refit fits by the likelihood of the stored t errors, from either form
  // to the same estimates.
  const std::string refit = "   fit consump invest privWage / fiml converge=1e-8;\nrun;\n";
  const e2e::Result viaXml = runStored("model data=data.klein model=mlib.xs.k3;\n" + refit, "XML");
  const e2e::Result viaCat = runStored("model data=data.klein model=mlib.cat.k3;\n" + refit, "CATALOG");
  ASSERT_EQ(viaXml.status, 0) << viaXml.out.substr(0, 3000);
  ASSERT_EQ(viaCat.status, 0) << viaCat.out.substr(0, 3000);
  EXPECT_EQ(e2e::countOf(viaCat.out, "NOTE: The model K3 was loaded from the catalog MLIB.CAT."), 1) << viaCat.out;
  const auto a = e2e::estimates(viaXml.json, "Liklhood"), b = e2e::estimates(viaCat.json, "Liklhood");
  ASSERT_EQ(a.size(), 15u) << viaXml.out.substr(0, 3000);
  ASSERT_EQ(b.size(), a.size()) << viaCat.out.substr(0, 3000);
  EXPECT_TRUE(e2e::estimates(viaCat.json, "FIML").empty());
  for (const auto& [name, e] : a) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(b.count(name));
    EXPECT_NEAR(b.at(name).est, e.est, 1e-12 * std::max(1.0, std::fabs(e.est)));
  }

  // SOLVE with RANDOM= draws the same t errors from either form.
  const e2e::Result sx = runStored("model data=data.klein model=mlib.xs.k3;\n" + kSolve + "out=work.a;\nrun;\n", "XML");
  const e2e::Result sc =
      runStored("model data=data.klein model=mlib.cat.k3;\n" + kSolve + "out=work.b;\nrun;\n", "CATALOG");
  ASSERT_EQ(sx.status, 0) << sx.out.substr(0, 3000);
  ASSERT_EQ(sc.status, 0) << sc.out.substr(0, 3000);
  const std::string drawsXml = e2e::slurp(root_ / "work" / "A.csv"), drawsCat = e2e::slurp(root_ / "work" / "B.csv");
  ASSERT_GT(std::count(drawsXml.begin(), drawsXml.end(), '\n'), 60);
  EXPECT_EQ(drawsCat, drawsXml);
  // The draws are those of the stored error models: without them the
  // catalog form's model draws normal errors.
  estimatesOf(entry).erase(std::find_if(estimatesOf(entry).begin(), estimatesOf(entry).end(),
                                        [](const json& it) { return it["n"] == "cdf"; }));
  std::ofstream(parms, std::ios::binary | std::ios::trunc) << entry.dump();
  const e2e::Result plain =
      runStored("model data=data.klein model=mlib.cat.k3;\n" + kSolve + "out=work.c;\nrun;\n", "CATALOG");
  ASSERT_EQ(plain.status, 0) << plain.out.substr(0, 3000);
  EXPECT_NE(e2e::slurp(root_ / "work" / "C.csv"), drawsXml);
}

// Every part of an error model comes back: the catalog form's model stored
// again in the XML form, and converted to it, has the ErrorModel records
// of the same model stored in the XML form directly.
TEST_F(CatalogErrorModelE2E, StoredAgainAndConvertedTheRecordsAreTheXmlForms) {
  storeFit(kKleinThree, "xs", "k5", "XML");
  storeFit(kKleinThree, "cat", "k5", "CATALOG");
  const std::vector<std::string> direct = errorModelRows("XS", "K5");
  ASSERT_EQ(direct.size(), 3u);
  EXPECT_NE(direct[0].find("CdfOperands"), std::string::npos) << direct[0];
  EXPECT_NE(direct[1].find("Discrete"), std::string::npos) << direct[1];

  const e2e::Result again = runStored(
      "model data=data.klein model=mlib.cat.k5;\n"
      "   fit consump invest privWage / fiml converge=1e-8 outcat=(mlib.xs modname=k6) noprint;\nrun;\n");
  ASSERT_EQ(again.status, 0) << again.out.substr(0, 3000);
  EXPECT_EQ(errorModelRows("XS", "K6"), direct);

  const e2e::Result conv = runStored("model data=data.klein;\n  convert model=mlib.cat.k5 outmodel=mlib.cv.k5;\nrun;\n");
  ASSERT_EQ(conv.status, 0) << conv.out;
  EXPECT_EQ(errorModelRows("CV", "K5"), direct);

  // Error models are read while the next number is there: errormodel0 and
  // errormodel2 without errormodel1 bring back the first alone.
  const fs::path parms = catalogEntry("cat", "K5.MODPARMS");
  json entry = json::parse(e2e::slurp(parms));
  (*itemOf((*itemOf(estimatesOf(entry), "cdf"))["v"], "errormodel1"))["n"] = "errormodel3";
  std::ofstream(parms, std::ios::binary | std::ios::trunc) << entry.dump();
  const e2e::Result gap = runStored("model data=data.klein;\n  convert model=mlib.cat.k5 outmodel=mlib.gap.k5;\nrun;\n");
  ASSERT_EQ(gap.status, 0) << gap.out;
  EXPECT_EQ(errorModelRows("GAP", "K5"), std::vector<std::string>{direct[0]});
}

TEST_F(CatalogErrorModelE2E, DamagedErrorModelsAreRefused) {
  storeFit(kKleinT, "cat", "k3", "CATALOG");
  const fs::path parms = catalogEntry("cat", "K3.MODPARMS");
  const std::string original = e2e::slurp(parms);
  auto model = [](json& j) -> json& { return (*itemOf((*itemOf(estimatesOf(j), "cdf"))["v"], "errormodel0"))["v"]; };
  const struct {
    const char* name;
    std::function<void(json&)> change;
    const char* why;
  } cases[] = {
      {"a distribution code of none", [&](json& j) { (*itemOf(model(j), "dist"))["v"] = 99; },
       "the item dist holds 99, outside 0 to 23"},
      {"an equation named with a quote", [&](json& j) { (*itemOf(model(j), "eq"))["v"][0]["v"] = "consump\";x"; },
       "which is not a name"},
      {"an operand that is code", [&](json& j) { (*itemOf(model(j), "parms"))["v"][1]["v"] = "s2; run"; },
       "which is not a name"},
      {"an operand that is a list",
       [&](json& j) { (*itemOf(model(j), "parms"))["v"][0] = {{"n", ""}, {"k", "L"}, {"v", json::array()}}; },
       "neither a name nor a number"},
      {"a t distribution without its degrees of freedom", [&](json& j) { (*itemOf(model(j), "parms"))["v"].erase(3); },
       "gives 3 operands to a t distribution of 3 equations"},
      {"no equations",
       [&](json& j) {
         json& m = model(j);
         m.erase(std::find_if(m.begin(), m.end(), [](const json& it) { return it["n"] == "eq"; }));
       },
       "errormodel0 names no equation"},
      {"a tail percent over 100", [&](json& j) { (*itemOf(model(j), "percent"))["v"] = 150.0; },
       "tail percent that is not from 0 to 100"},
      {"a distribution name of 300 characters",
       [&](json& j) { model(j).push_back({{"n", "distname"}, {"k", "T"}, {"v", std::string(300, 'T')}}); },
       "the item distname holds 300 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = json::parse(original);
    c.change(j);
    std::ofstream(parms, std::ios::binary | std::ios::trunc) << j.dump();
    const auto damaged = snapshot();
    const e2e::Result r = runStored(
        "model data=data.klein model=mlib.cat.k3;\n   fit consump invest privWage / fiml;\nrun;\n", "CATALOG");
    EXPECT_EQ(r.status, 2);
    const std::vector<std::string> errors = e2e::errorLines(r.out);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find("The model K3 was not loaded from the catalog MLIB.CAT"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(c.why), std::string::npos) << errors[0];
    EXPECT_TRUE(e2e::estimates(r.json, "Liklhood").empty());
    EXPECT_EQ(snapshot(), damaged);
  }
}

// The summary of a catalog-form model equals that of the XML form of the
// same model; with both forms selected (CMPMODEL unset) a model that no
// description data set holds is looked for in the catalog.
TEST_F(CatalogErrorModelE2E, DescribeModelOfTheCatalogForm) {
  for (const char* form : {"xs", "cat"}) {
    const e2e::Result r = runStored("model data=data.klein;\n" + e2e::kKleinProgram +
                                        "   fit consump invest privWage / 3sls outcat=(mlib." + form +
                                        " modname=k3 modlabel='Klein I') noprint;\nrun;\n",
                                    form == std::string("xs") ? "XML" : "CATALOG");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  const auto before = snapshot();
  const e2e::Result x = describe("--describe-model mlib.xs.k3");
  ASSERT_EQ(x.status, 0) << x.out;
  EXPECT_EQ(e2e::countOf(x.out, "NOTE: The summary of the model K3 stored in MLIB.XS - Klein I follows."), 1) << x.out;
  for (const std::string storage : {"CATALOG", ""}) {
    SCOPED_TRACE("CMPMODEL=" + storage);
    const e2e::Result c = describe("--describe-model mlib.cat.k3", storage);
    ASSERT_EQ(c.status, 0) << c.out;
    EXPECT_EQ(e2e::countOf(c.out, "NOTE: The summary of the model K3 stored in MLIB.CAT - Klein I follows."), 1)
        << c.out;
    EXPECT_EQ(e2e::errorLines(c.out).size(), 0u) << c.out;
    for (const char* object : {"ModSummary", "ModVars"}) {
      SCOPED_TRACE(object);
      const json a = e2e::objectsNamed(x.json, object), b = e2e::objectsNamed(c.json, object);
      ASSERT_EQ(a.size(), 1u) << x.json.substr(0, 2000);
      EXPECT_EQ(b, a);
    }
  }
  EXPECT_EQ(e2e::facts(x.json, "ModSummary").at("Parameters"), 12);
  EXPECT_EQ(snapshot(), before);  // nothing is written, nothing loaded
  EXPECT_FALSE(fs::exists(root_ / "work" / "_K3.csv"));

  // Not there, in one form or in both; CMPMODEL=XML never looks in the
  // catalog, CATALOG never in a description data set.
  const struct {
    const char* names;
    const char* storage;
    std::vector<const char*> why;
  } absent[] = {
      {"--describe-model mlib.cat.k3", "XML", {"the model description data set MLIB.CAT does not exist"}},
      {"--describe-model mlib.xs.k3", "CATALOG", {"the catalog MLIB.XS does not exist"}},
      {"--describe-model mlib.cat.nope", "",
       {"the model description data set MLIB.CAT does not exist, and the catalog MLIB.CAT holds no entry "
        "NOPE.MODPARMS or NOPE.MODSPEC"}},
      {"--describe-model mlib.cat.nope --describe-model mlib.cat.k3", "CATALOG",
       {"the catalog MLIB.CAT holds no entry NOPE.MODPARMS or NOPE.MODSPEC"}},
  };
  for (const auto& c : absent) {
    SCOPED_TRACE(c.names);
    const e2e::Result r = describe(c.names, c.storage);
    EXPECT_EQ(r.status, 2) << r.out;
    const std::vector<std::string> errors = e2e::errorLines(r.out);
    ASSERT_EQ(errors.size(), c.why.size()) << r.out;
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_NE(errors[i].find(c.why[i]), std::string::npos) << errors[i];
  }

  // A damaged entry prints nothing for that model and is one ERROR.
  const fs::path parms = catalogEntry("cat", "K3.MODPARMS");
  json j = json::parse(e2e::slurp(parms));
  (*itemOf(estimatesOf(j), "parm"))["v"][0]["v"] = "A0\";x";
  std::ofstream(parms, std::ios::binary | std::ios::trunc) << j.dump();
  const e2e::Result d = describe("--describe-model mlib.cat.k3", "CATALOG");
  EXPECT_EQ(d.status, 2) << d.out;
  const std::vector<std::string> errors = e2e::errorLines(d.out);
  ASSERT_EQ(errors.size(), 1u) << d.out;
  EXPECT_NE(errors[0].find("No summary of the stored model K3 in MLIB.CAT"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("which is not a name"), std::string::npos) << errors[0];
  EXPECT_TRUE(e2e::objectsNamed(d.json, "ModVars").empty());
}

}  // namespace
