// RESTRICT, BOUNDS, TEST and ESTIMATE statements stored with a model come
// back with it: a FIT of the loaded model that names none of them gives
// the tables of the same FIT with the statements written out, in both
// storage forms, in a later run group of the loading step, and after the
// loaded model was stored again, and through CONVERT of a catalog model.
// A stored statement that does not read is one ERROR naming the model, and
// the step runs nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/json_support.h"
#include "json_tables.h"
#include "klein_store.h"
#include "run_support.h"

namespace {

namespace fs = std::filesystem;

// The nonlinear model of Longley's data with a bound that holds at the
// optimum (without it, the fit runs away from the bound).
const std::string kPowerProgram =
    "   parms a 1 p 0.5;\n"
    "   employed = a * gnp ** p;\n";
const std::string kPowerStatements = "   bounds 0.5 <= p <= 1.5;\n   restrict a > 0;\n";

// Klein's model I by 3SLS with a restriction, a test of two hypotheses
// (Wald and LR) and an estimate of two labelled terms.
const std::string kKleinStatements =
    "   restrict a1 = a3;\n"
    "   test 'slopes' b1 = 0, c1 = 0.5 / wald lm;\n"
    "   estimate 'mpc' a1 + a3, 'twice' b1 * 2;\n";

struct Form {
  const char* storage;
};
const Form kForms[] = {{"XML"}, {"CATALOG"}};

class StoredStatementsE2E : public e2e::KleinStoreTest, public ::testing::WithParamInterface<Form> {
 protected:
  e2e::Result run(const std::string& program) { return runStored(program, GetParam().storage, 120); }
};

// The objects of that name in both outputs agree: the same rows and cells,
// text equal, numbers within `tol` of the larger of the value and 1 (the
// printed text of a number cell is left to its raw value). With one object in
// `a`, each object of `b` is compared with it.
void expectSameObjects(const std::string& a, const std::string& b, const std::string& name, double tol) {
  e2e::Json oa = e2e::objectsNamed(a, name);
  const e2e::Json ob = e2e::objectsNamed(b, name);
  ASSERT_FALSE(oa.empty()) << name;
  if (oa.size() == 1)
    while (oa.size() < ob.size()) oa.push_back(oa[0]);
  ASSERT_EQ(oa.size(), ob.size()) << name;
  std::function<void(const e2e::Json&, const e2e::Json&, const std::string&)> same =
      [&](const e2e::Json& x, const e2e::Json& y, const std::string& at) {
        ASSERT_EQ(x.type(), y.type()) << name << at;
        if (x.is_number()) {
          const double u = x.get<double>(), v = y.get<double>();
          EXPECT_NEAR(u, v, tol * std::max(1.0, std::fabs(u))) << name << at;
        } else if (x.is_array()) {
          ASSERT_EQ(x.size(), y.size()) << name << at;
          for (size_t i = 0; i < x.size(); ++i) same(x[i], y[i], at + "[" + std::to_string(i) + "]");
        } else if (x.is_object()) {
          ASSERT_EQ(x.size(), y.size()) << name << at;
          for (auto it = x.begin(); it != x.end(); ++it) {
            ASSERT_TRUE(y.contains(it.key())) << name << at << "." << it.key();
            if (it.key() == "text" && x.contains("raw") && x["raw"].is_number()) continue;
            same(it.value(), y[it.key()], at + "." + it.key());
          }
        } else {
          EXPECT_EQ(x, y) << name << at;
        }
      };
  same(oa, ob, "");
}

TEST_P(StoredStatementsE2E, BoundedNonlinearModelRefitsWithItsBound) {
  const e2e::Result written = run("model data=data.longley;\n" + kPowerProgram + kPowerStatements +
                                  "   fit employed / ols outcat=(mlib.st modname=pw);\nrun;\n");
  ASSERT_EQ(written.status, 0) << written.out;
  const auto bound = e2e::estimates(written.json, "OLS");
  ASSERT_EQ(bound.at("P").est, 0.5) << "the bound holds at the optimum";
  // Loaded into a bare FIT, in two run groups: the bound and the
  // restriction hold in both.
  const e2e::Result loaded =
      run("model data=data.longley model=mlib.st.pw;\n   fit employed / ols;\nrun;\n   fit employed / ols;\nrun;\n");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_EQ(e2e::errorLines(loaded.out).size(), 0u) << loaded.out;
  EXPECT_EQ(loaded.out.find("WARNING"), std::string::npos) << loaded.out;
  for (int group = 0; group < 2; ++group) {
    SCOPED_TRACE(group);
    const auto e = e2e::table(loaded.json, "ParameterEstimates", "OLS", group);
    ASSERT_TRUE(e.found);
    const auto w = e2e::table(written.json, "ParameterEstimates", "OLS");
    ASSERT_EQ(e.rows.size(), w.rows.size()) << "the bound's row is there";
    for (size_t i = 0; i < w.rows.size(); ++i) {
      EXPECT_EQ(e.rows[i].text.at("Parameter"), w.rows[i].text.at("Parameter"));
      EXPECT_NEAR(e.rows[i].num.at("Estimate"), w.rows[i].num.at("Estimate"),
                  1e-7 * std::max(1.0, std::fabs(w.rows[i].num.at("Estimate"))));
    }
  }
  expectSameObjects(written.json, loaded.json, "ResidSummary", 1e-7);
}

TEST_P(StoredStatementsE2E, KleinRestrictTestEstimateComeBack) {
  const e2e::Result written = run("model data=data.klein;\n" + e2e::kKleinProgram + kKleinStatements +
                                  "   fit consump invest privWage / 3sls outcat=(mlib.st modname=k3);\nrun;\n");
  ASSERT_EQ(written.status, 0) << written.out;
  // Loaded, fitted, stored again under another name, loaded again.
  const e2e::Result loaded = run("model data=data.klein model=mlib.st.k3;\n"
                                 "   fit consump invest privWage / 3sls outcat=(mlib.st modname=k4);\nrun;\n");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  const e2e::Result again =
      run("model data=data.klein model=mlib.st.k4;\n   fit consump invest privWage / 3sls;\nrun;\n");
  ASSERT_EQ(again.status, 0) << again.out;
  for (const e2e::Result* r : {&loaded, &again}) {
    EXPECT_EQ(r->out.find("WARNING"), std::string::npos) << r->out;
    // The restriction's row among the parameters, the terms, the tests.
    for (const char* name : {"ParameterEstimates", "TermEstimates", "TestResults", "ResidSummary"})
      expectSameObjects(written.json, r->json, name, 1e-9);
  }
  // The restriction is in force: A1 and A3 are one value.
  const auto e = e2e::estimates(again.json, "3SLS");
  EXPECT_NEAR(e.at("A1").est, e.at("A3").est, 1e-12);
  // The XML form keeps the DATA= data set's timestamp.
  if (std::string(GetParam().storage) == "XML") {
    EXPECT_TRUE(std::regex_search(e2e::slurp(mlibFile("ST.csv")), std::regex("n=\"\"DataTimestamp\"\">[0-9.eE+-]+<")));
  }
}

// A step of its own that also gives a statement of the kind stored keeps
// both: the stored ones and its own.
TEST_P(StoredStatementsE2E, StepStatementsJoinTheStoredOnes) {
  ASSERT_EQ(run("model data=data.klein;\n" + e2e::kKleinProgram + kKleinStatements +
                "   fit consump invest privWage / 3sls outcat=(mlib.st modname=k3);\nrun;\n")
                .status,
            0);
  const std::string extra = "   test 'own' a2 = 0;\n";
  const e2e::Result written = run("model data=data.klein;\n" + e2e::kKleinProgram + kKleinStatements + extra +
                                  "   fit consump invest privWage / 3sls;\nrun;\n");
  const e2e::Result loaded =
      run("model data=data.klein model=mlib.st.k3;\n" + extra + "   fit consump invest privWage / 3sls;\nrun;\n");
  ASSERT_EQ(written.status, 0) << written.out;
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  expectSameObjects(written.json, loaded.json, "TestResults", 1e-9);
  // The stored test by Wald and LM, the step's own by Wald.
  EXPECT_EQ(e2e::objectsNamed(loaded.json, "TestResults")[0].size(), 3u);
}

// MODEL= on a RESET statement loads after the group's statements were
// built: the stored statements cannot join them, and the log says so.
TEST_P(StoredStatementsE2E, LoadOnResetSaysTheStatementsAreNotTaken) {
  ASSERT_EQ(run("model data=data.longley;\n" + kPowerProgram + kPowerStatements +
                "   fit employed / ols outcat=(mlib.st modname=pw);\nrun;\n")
                .status,
            0);
  const e2e::Result r = run("model data=data.longley;\n   reset model=mlib.st.pw;\nrun;\n");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(e2e::countOf(r.out, "WARNING: The RESTRICT, BOUNDS, TEST and ESTIMATE statements stored with a model"), 1)
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(Forms, StoredStatementsE2E, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.storage); });

// A stored statement that does not read, or that would be more than the
// statement it is (a second statement, an option), is refused: one ERROR
// naming the model, the step runs nothing.
class StoredStatementsDamageE2E : public e2e::KleinStoreTest {};

TEST_F(StoredStatementsDamageE2E, StatementThatDoesNotReadIsAnErrorNamingTheModel) {
  const e2e::Result stored = runStored("model data=data.longley;\n" + kPowerProgram + kPowerStatements +
                                           "   test p = 1;\n   fit employed / ols outcat=(mlib.st modname=pw);\nrun;\n",
                                       "XML");
  ASSERT_LE(stored.status, 1) << stored.out;
  const fs::path desc = mlibFile("ST.csv");
  const std::string good = e2e::slurp(desc);
  struct Case {
    const char* what;
    const char* from;
    const char* to;
  };
  const Case cases[] = {
      {"syntax", "<![CDATA[A > 0]]>", "<![CDATA[A >> > 0]]>"},
      {"a second statement", "<![CDATA[A > 0]]>", "<![CDATA[A > 0; fit employed]]>"},
      {"an option", "<![CDATA[P = 1]]>", "<![CDATA[P = 1) / outest=mlib.gone, (P = 1]]>"},
      {"an unbalanced parenthesis", "<![CDATA[P = 1]]>", "<![CDATA[P = 1), (A]]>"},
      {"a bound that is no name", "CDATA[0.5,P]", "CDATA[0.5+,P]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    const size_t at = bad.find(c.from);
    ASSERT_NE(at, std::string::npos);
    bad.replace(at, std::strlen(c.from), c.to);
    std::ofstream(desc, std::ios::binary) << bad;
    const e2e::Result r =
        runStored("model data=data.longley model=mlib.st.pw;\n   fit employed / ols;\nrun;\n", "XML");
    EXPECT_EQ(r.status, 2) << r.out;
    const auto errors = e2e::errorLines(r.out);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find("The model PW was not loaded"), std::string::npos) << errors[0];
    EXPECT_FALSE(fs::exists(root_ / "mlib" / "gone.csv")) << "no option of a stored text is taken";
    EXPECT_TRUE(e2e::table(r.json, "ParameterEstimates").rows.empty()) << "the step ran nothing";
  }
}

// A hand-edited store whose records' pieces hold comment markers, so that
// the statement text would read "estimate (A1) / outest=mlib.klein;" (or
// a TEST with OUT=): the model is refused with one ERROR naming it and the
// record, and the data set the markers aimed at is as it was.
TEST_F(StoredStatementsDamageE2E, CommentMarkersCannotOverwriteADataSet) {
  const fs::path data = root_ / "mlib" / "klein.csv";
  fs::copy_file(fs::path(TVX_DATA_DIR) / "klein.csv", data);
  const std::string before = e2e::slurp(data);
  const std::string program = "model data=mlib.klein;\n" + e2e::kKleinEquations +
                              "   estimate 'e1' a1;\n   estimate 'e2' a2;\n   test 't1' a1 = 0;\n   test 't2' a2 = 0;\n"
                              "   fit consump invest privWage / ols outcat=(mlib.kstore modname=k1);\nrun;\n";
  // The pieces of the attack: the first record's expression opens a
  // comment after its own term and an option, the second record's label
  // closes it and opens another, which its expression closes.
  struct Attack {
    std::string firstExpr, secondLabel, secondExpr;
  };
  const Attack est{"A1 /* ( */ ) / outest=mlib.klein /*", "*/ ; estimate (a1 /*", "*/"};
  const Attack tst{"A1 = 0 /* ( */ ) / out=mlib.klein /*", "*/ ; test (a1 = 0 /*", "*/"};
  struct Case {
    const char* storage;
    bool test;  // TEST records, else ESTIMATE records
    const char* said;  // what the ERROR says of the record
  };
  const Case cases[] = {
      {"XML", false, "its record of Type Estimate at Sequence"},
      {"XML", true, "its record of Type Test at Sequence"},
      {"CATALOG", false, "the stored ESTIMATE term 1 holds a comment marker"},
      {"CATALOG", true, "the stored TEST statement 1 holds a comment marker"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.storage) + (c.test ? " TEST" : " ESTIMATE"));
    for (const auto& f : fs::directory_iterator(root_ / "mlib"))
      if (f.path() != data) fs::remove_all(f.path());
    const e2e::Result stored = runStored(program, c.storage);
    ASSERT_EQ(stored.status, 0) << stored.out;
    ASSERT_EQ(e2e::slurp(data), before);
    const Attack& a = c.test ? tst : est;
    if (std::string(c.storage) == "XML") {
      // The records' Expression and Label elements in the description.
      const fs::path desc = mlibFile("KSTORE.csv");
      std::string text = e2e::slurp(desc);
      auto put = [&](const std::string& from, const std::string& to) {
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
      };
      const std::string ex = "<S n=\"\"Expression\"\"><![CDATA[", lb = "]]></S><S n=\"\"Label\"\"><![CDATA[";
      if (c.test) {
        put(ex + "A1 = 0" + lb + "t1", ex + a.firstExpr + lb + "t1");
        put(ex + "A2 = 0" + lb + "t2", ex + a.secondExpr + lb + a.secondLabel);
      } else {
        put(ex + "A1" + lb + "e1", ex + a.firstExpr + lb + "e1");
        put(ex + "A2" + lb + "e2", ex + a.secondExpr + lb + a.secondLabel);
      }
      std::ofstream(desc, std::ios::binary) << text;
    } else {
      // The catalog entry: each statement's list under "test" or
      // "estimate", its texts under "equations" (an ESTIMATE's label is
      // quoted in its text, a TEST's name is an item of its own).
      const fs::path entry = catalogEntry("kstore", "K1.MODPARMS");
      ASSERT_FALSE(entry.empty());
      e2e::Json doc = e2e::Json::parse(e2e::slurp(entry));
      std::function<e2e::Json*(e2e::Json&, const std::string&)> find =
          [&](e2e::Json& list, const std::string& name) -> e2e::Json* {
        for (e2e::Json& it : list) {
          if (it.value("n", "") == name) return &it;
          if (it.contains("v") && it["v"].is_array())
            if (e2e::Json* f = find(it["v"], name)) return f;
        }
        return nullptr;
      };
      // A TEST's name is a name there: the piece that ends the TEST
      // statement is the first ESTIMATE term's label, whose text follows.
      e2e::Json* tests = find(doc["tree"], "test");
      e2e::Json* estimates = find(doc["tree"], "estimate");
      ASSERT_TRUE(tests && estimates);
      e2e::Json* first = find((c.test ? *tests : *estimates)["v"], c.test ? "test1" : "estimate1");
      e2e::Json* second = find((*estimates)["v"], c.test ? "estimate1" : "estimate2");
      ASSERT_TRUE(first && second);
      (*find((*first)["v"], "equation1"))["v"] = a.firstExpr;
      (*find((*second)["v"], "equation1"))["v"] =
          "'" + (c.test ? std::string("*/ ; estimate (a1 /*") : a.secondLabel) + "' " + a.secondExpr;
      std::ofstream(entry, std::ios::binary) << doc.dump();
    }
    const e2e::Result r = runStored(
        "model data=mlib.klein model=mlib.kstore.k1;\n   fit consump invest privWage / ols;\nrun;\n", c.storage);
    expectModelRefused(r, "K1", "comment marker");
    const auto errors = e2e::errorLines(r.out);
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find(c.said), std::string::npos) << errors[0];
    EXPECT_EQ(e2e::slurp(data), before) << "the data set was written over";
    EXPECT_FALSE(fs::exists(root_ / "mlib" / "klein.meta.json")) << "the data set was written over";
  }
}

}  // namespace

namespace {

// CONVERT keeps a catalog model's stored statements: the converted model
// loads with them, and its fit is the fit of the catalog model loaded.
class StoredStatementsConvertE2E : public e2e::KleinStoreTest {
 protected:
  // The rows of the description MLIB.<set> of that Type, in order, with
  // their Owner .. Sequence columns cut off (the record's XML only).
  std::vector<std::string> records(const std::string& set, const std::string& type) {
    std::vector<std::string> out;
    std::istringstream in(e2e::slurp(mlibFile(set + ".csv")));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("MODEL," + type + ",", 0) == 0) {
        const size_t at = line.find('<');
        out.push_back(at == std::string::npos ? line : line.substr(at));
      }
    return out;
  }
};

struct ConvertCase {
  const char* what;
  const char* data;
  std::string program;
  std::string statements;
  const char* fit;
  const char* method;
  std::vector<const char*> tables;  // compared beside the estimates
};

TEST_F(StoredStatementsConvertE2E, ConvertedModelFitsAsTheCatalogModel) {
  const ConvertCase cases[] = {
      {"a bounded nonlinear model", "longley", kPowerProgram,
       // Two BOUNDS and two RESTRICT statements: their order is kept.
       kPowerStatements + "   bounds a >= 0;\n   restrict p < 2;\n", "employed / ols", "OLS",
       {"ResidSummary"}},
      {"restrictions, tests and estimates", "klein", e2e::kKleinProgram,
       "   restrict a1 = a3;\n   restrict b2 = b3;\n   test 'slopes' b1 = 0, c1 = 0.5 / wald lm;\n"
       "   test c2 = 0.2;\n   estimate 'mpc' a1 + a3, c1 - c2;\n",
       "consump invest privWage / 3sls", "3SLS", {"TermEstimates", "TestResults", "ResidSummary"}},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string data = std::string("model data=data.") + c.data;
    const e2e::Result written = runStored(data + ";\n" + c.program + c.statements + "   fit " + c.fit +
                                              " outcat=(mlib.cat modname=m);\nrun;\n",
                                          "CATALOG", 120);
    ASSERT_EQ(written.status, 0) << written.out;
    const e2e::Result conv = runStored("model;\n   convert model=mlib.cat.m outmodel=mlib.ds.m;\nrun;\n", "CATALOG");
    ASSERT_EQ(conv.status, 0) << conv.out;
    EXPECT_EQ(e2e::countOf(conv.out, "NOTE: Fitted Model MLIB.CAT.M successfully converted to MLIB.DS.M."), 1)
        << conv.out;
    const std::string refit = data + " model=mlib.%s.m;\n   fit " + c.fit + ";\nrun;\n";
    auto load = [&](const char* set, const char* storage) {
      char program[512];
      std::snprintf(program, sizeof program, refit.c_str(), set);
      return runStored(program, storage, 120);
    };
    const e2e::Result viaCat = load("cat", "CATALOG");
    const e2e::Result viaXml = load("ds", "XML");
    for (const e2e::Result* r : {&viaCat, &viaXml}) {
      ASSERT_EQ(r->status, 0) << r->out;
      EXPECT_EQ(r->out.find("WARNING"), std::string::npos) << r->out;
    }
    // The restrictions' rows among the parameters; the bound that holds.
    expectSameObjects(viaCat.json, viaXml.json, "ParameterEstimates", 1e-9);
    expectSameObjects(written.json, viaXml.json, "ParameterEstimates", 1e-7);
    for (const char* name : c.tables) {
      expectSameObjects(viaCat.json, viaXml.json, name, 1e-9);
      expectSameObjects(written.json, viaXml.json, name, 1e-7);
    }

    // The statements' records are those the XML form's store of the same
    // step writes, but for what the catalog keeps none of (the tests'
    // statistics and the estimates' values).
    const e2e::Result xml = runStored(data + ";\n" + c.program + c.statements + "   fit " + c.fit +
                                          " outcat=(mlib.xs modname=m);\nrun;\n",
                                      "XML", 120);
    ASSERT_EQ(xml.status, 0) << xml.out;
    const std::regex computed("(<N n=\"\"(Statistic|ChiPercent|DegreesFreedom|Value)\"\">)[^<]*<");
    for (const char* type : {"Restrictions", "Bounds", "Test", "Estimate"}) {
      SCOPED_TRACE(type);
      std::vector<std::string> a = records("XS", type), b = records("DS", type);
      for (auto* v : {&a, &b})
        for (std::string& r : *v) r = std::regex_replace(r, computed, "$1?<");
      EXPECT_EQ(a, b);
    }
  }
}

class StoredSpecE2E : public e2e::KleinStoreTest {};

// OUTSPEC= in a step that fits nothing stores the whole model: its lists
// are those of the same step with a FIT, and the specification loads and
// fits as the program does.
TEST_F(StoredSpecE2E, SpecificationWithoutFitHoldsTheWholeModel) {
  const e2e::Result stored = runStored("model data=data.klein outspec=(mlib.sp modname=s1);\n" + e2e::kKleinProgram +
                                         "run;\n",
                                     "XML");
  ASSERT_EQ(stored.status, 0) << stored.out;
  const std::string desc = e2e::slurp(mlibFile("SP.csv"));
  for (const char* list : {"Endogenous", "Exogenous", "Parameters", "Instrument"})
    EXPECT_NE(desc.find(std::string("VariableList,") + list), std::string::npos) << list << "\n" << desc;
  // The endogenous list names the three equations' variables.
  const size_t at = desc.find("VariableList,Endogenous");
  ASSERT_NE(at, std::string::npos);
  const std::string row = desc.substr(at, desc.find('\n', at) - at);
  for (const char* v : {"CONSUMP", "INVEST", "PRIVWAGE"}) EXPECT_NE(row.find(v), std::string::npos) << row;
  const e2e::Result fit = runStored("model data=data.klein model=mlib.sp.s1;\n   fit consump invest privWage / 3sls;\nrun;\n", "XML");
  const e2e::Result direct =
      runStored("model data=data.klein;\n" + e2e::kKleinProgram + "   fit consump invest privWage / 3sls;\nrun;\n", "XML");
  ASSERT_EQ(fit.status, 0) << fit.out;
  e2e::expectSameEstimates(direct.json, fit.json);
}

// A converted model keeps no residual rows: its load says nothing of
// rebuilt residual series and leaves an earlier work data set of that
// name as it was.
TEST_F(StoredSpecE2E, ConvertedModelRebuildsNoResidualSeries) {
  ASSERT_EQ(runStored("model data=data.klein;\n" + e2e::kKleinProgram +
                          "   fit consump invest privWage / 3sls outcat=(mlib.cat modname=k3);\nrun;\n"
                          "model data=data.klein;\n  convert model=mlib.cat.k3 outmodel=mlib.ds.k1;\nrun;\n",
                      "CATALOG")
                .status,
            0);
  const fs::path earlier = root_ / "work" / "_K1.csv";
  std::ofstream(earlier) << "x\n1\n2\n";
  const e2e::Result r =
      runStored("model data=data.klein model=mlib.ds.k1;\n   fit consump invest privWage / 3sls;\nrun;\n", "XML");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("were rebuilt"), std::string::npos) << r.out;
  EXPECT_EQ(e2e::slurp(earlier), "x\n1\n2\n");
}

}  // namespace
