// MODEL= through the command: a model stored with OUTCAT= comes back and
// fits and simulates as the original program does; a damaged or hostile
// model description data set is refused with one ERROR, the step runs
// nothing and no member changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "csv_support.h"
#include "test/e2e/json_support.h"
#include "json_tables.h"
#include "run_support.h"
#include "klein_store.h"
#include "tempdir_fixture.h"

namespace {

namespace fs = std::filesystem;

using e2e::errorLines;
using e2e::kKleinProgram;

class ModelLoadE2E : public e2e::KleinStoreTest {
 protected:
  e2e::Result run(const std::string& program, int limitSeconds = 60) { return runStored(program, "", limitSeconds); }
  fs::path member(const std::string& name) { return root_ / "mlib" / (name + ".csv"); }
  std::string read(const std::string& name) { return e2e::slurp(member(name)); }
  void write(const std::string& name, const std::string& text) { std::ofstream(member(name), std::ios::binary) << text; }
  // Stores Klein's model I fitted by 3SLS as MLIB.KSTORE.K3.
  void storeKlein() {
    const e2e::Result r = storeKleinIn("kstore");
    ASSERT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(fs::exists(member("KSTORE")));
    ASSERT_TRUE(fs::exists(member("KSTORE_MDATA")));
  }
};

// The listing of the compiled program without its line numbers (the
// loaded program stands on other lines than the original's).
std::string listing(const std::string& out) {
  std::string t;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("  line ", 0) == 0) t += std::regex_replace(l, std::regex("line [0-9]+: "), "") + "\n";
  return t;
}

TEST_F(ModelLoadE2E, KleinThreeStageRoundTrip) {
  storeKlein();
  const e2e::Result orig = run(std::string("model data=data.klein list;\n") + kKleinProgram +
                               "   fit consump invest privWage / 3sls;\nrun;\n");
  ASSERT_EQ(orig.status, 0) << orig.out;
  const std::string before = read("KSTORE"), beforeData = read("KSTORE_MDATA");
  const e2e::Result loaded =
      run("model data=data.klein model=mlib.kstore.k3 list;\n   fit consump invest privWage / 3sls;\nrun;\n");
  ASSERT_EQ(loaded.status, 0) << loaded.out;
  EXPECT_EQ(e2e::countOf(loaded.out, "NOTE: The model K3 was loaded from the model description data set MLIB.KSTORE."), 1)
      << loaded.out;
  EXPECT_EQ(e2e::countOf(loaded.out, "NOTE: At 3SLS Iteration 1 CONVERGE criteria met."), 1) << loaded.out;
  // The refit starts from the stored estimates instead of the original
  // start values: the one Gauss step differs in its last bits.
  e2e::expectSameEstimates(orig.json, loaded.json);
  for (const char* object : {"ModSummary", "Equations"})
    EXPECT_EQ(e2e::objectsNamed(loaded.json, object), e2e::objectsNamed(orig.json, object)) << object;
  ASSERT_FALSE(listing(orig.out).empty()) << orig.out;
  EXPECT_EQ(listing(loaded.out), listing(orig.out));
  // A load reads; it writes nothing.
  EXPECT_EQ(read("KSTORE"), before);
  EXPECT_EQ(read("KSTORE_MDATA"), beforeData);
}

// SOLVE on the loaded model equals SOLVE on the original program.
TEST_F(ModelLoadE2E, SolveOnLoadedModelEqualsOriginal) {
  storeKlein();
  const std::string solve = "   solve consump invest privWage / out=mlib.%s;\nrun;\n";
  auto solveOut = [&](const std::string& head, const std::string& out) {
    std::string s = solve;
    s.replace(s.find("%s"), 2, out);
    // Both runs say the same of the first observation, whose lags are
    // missing; what is compared is what they wrote.
    run(head + s);
    return read(out == "a" ? "A" : "B");
  };
  // The original with the stored estimates as its parameter values.
  std::string parms = "   parms";
  const std::string desc = read("KSTORE");
  for (const char* p : {"A0", "A1", "A2", "A3", "B0", "B1", "B2", "B3", "C0", "C1", "C2", "C3"}) {
    const std::string tag = std::string("<![CDATA[") + p + "]]></S><S n=\"\"Kind\"\">";
    const size_t at = desc.find(tag);
    ASSERT_NE(at, std::string::npos) << p;
    const size_t v = desc.find("<N n=\"\"Value\"\">", at) + 15;
    parms += std::string(" ") + p + " " + desc.substr(v, desc.find('<', v) - v);
  }
  std::string program = kKleinProgram;
  const std::string declared = "   parms a0-a3 b0-b3 c0-c3;\n";
  ASSERT_NE(program.find(declared), std::string::npos);
  program.replace(program.find(declared), declared.size(), parms + ";\n");
  const std::string a = solveOut("model data=data.klein;\n" + program, "a");
  const std::string b = solveOut("model data=data.klein model=mlib.kstore.k3;\n", "b");
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

// Store k1, load it and store it as k2: the rows are the same but for the
// key and the Sequence offset; the companion rows likewise. Texts that need
// quoting in XML come back byte for byte.
TEST_F(ModelLoadE2E, LoadAndStoreAgainKeepsEveryRecord) {
  const e2e::Result r1 = run(
      "model data=data.klein;\n   parms a0-a3;\n"
      "   if corpProf < 3 then consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   else consump = a0 + a1*corpProf + a2*corpProfLag + a3*wages;\n"
      "   fit consump / ols outcat=(mlib.kstore modname=k1 modlabel='a]]>b\"c');\nrun;\n");
  ASSERT_EQ(r1.status, 0) << r1.out;
  const e2e::Result r2 = run(
      "model data=data.klein model=mlib.kstore.k1;\n   fit consump / ols outcat=(mlib.kstore modname=k2 "
      "modlabel='a]]>b\"c');\nrun;\n");
  ASSERT_EQ(r2.status, 0) << r2.out;
  auto rowsOf = [](const std::string& text, const std::string& key) {
    std::vector<std::string> rows;
    std::string row;
    bool quoted = false;
    for (char c : text) {
      if (c == '"') quoted = !quoted;
      if (c == '\n' && !quoted) {
        if (row.rfind(key + ",", 0) == 0) rows.push_back(row.substr(key.size()));
        row.clear();
      } else {
        row += c;
      }
    }
    return rows;
  };
  const std::string desc = read("KSTORE");
  std::vector<std::string> k1 = rowsOf(desc, "M.K1"), k2 = rowsOf(desc, "M.K2");
  ASSERT_FALSE(k1.empty());
  ASSERT_EQ(k1.size(), k2.size());
  // ",Owner,Sequence,..." : the Sequence field goes.
  const std::regex seq("^(,[^,]*),[0-9]+,");
  for (size_t i = 0; i < k1.size(); ++i)
    EXPECT_EQ(std::regex_replace(k2[i], seq, "$1,#,"), std::regex_replace(k1[i], seq, "$1,#,")) << i;
  // The statement with "<" stands in both models as it was written.
  EXPECT_EQ(e2e::countOf(desc, "if corpProf < 3 then consump"), 2);
  const std::string data = read("KSTORE_MDATA");
  const std::vector<std::string> c1 = rowsOf(data, "M.K1"), c2 = rowsOf(data, "M.K2");
  ASSERT_FALSE(c1.empty());
  EXPECT_EQ(c1, c2);
}

// Hostile and damaged documents: each is written into the member by the
// test; the load refuses it with one ERROR naming the data set (and the
// record's Type and Sequence where one is at fault), exit status 2, no
// estimation, no member changed.
struct Hostile {
  const char* name;
  const char* member;    // KSTORE or KSTORE_MDATA
  std::string from, to;  // replaced once (from empty: to is appended)
  const char* says;      // in the ERROR line
};

std::string repeat(const std::string& s, size_t n) {
  std::string t;
  t.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) t += s;
  return t;
}

// A record of rows appended to the model (Sequence from 1000), its value
// cut into rows of 1024 bytes.
std::string extraRecord(const std::string& type, const std::string& value) {
  std::string rows;
  const size_t n = value.empty() ? 1 : (value.size() + 1023) / 1024;
  for (size_t i = 0; i < n; ++i) {
    std::string piece = value.substr(i * 1024, 1024);
    std::string q;
    for (char c : piece) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    const int cont = n == 1 ? 0 : (i + 1 < n ? 1 : 2);
    rows += "M.K3,MODEL," + std::to_string(1000 + i) + "," + type + ",\"\",\"\"," + std::to_string(cont) + ",.,.,\"" +
            q + "\"\n";
  }
  return rows;
}

TEST_F(ModelLoadE2E, HostileDocumentsAreRefusedAndNothingChanges) {
  storeKlein();
  const std::string desc = read("KSTORE"), data = read("KSTORE_MDATA");
  const std::string laughs =
      "<!DOCTYPE L [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>"
      "<L n=\"Junk\"><S n=\"x\">&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;</S></L>";
  const std::string external = "<!DOCTYPE L [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><L n=\"Junk\"><S n=\"x\">&e;</S></L>";
  const std::string deep = repeat("<L n=\"a\">", 100000) + repeat("</L>", 100000);
  const std::string big = "<L n=\"Junk\"><S n=\"x\">" + std::string(10u << 20, 'x') + "</S></L>";
  const std::string badUtf8 = "<L n=\"Junk\"><S n=\"x\">a\xff\xfe b</S></L>";
  const std::string longDist =
      "<L n=\"ErrorModel\"><S n=\"DistName\">" + std::string(300, 'T') + "</S></L>";
  const std::vector<Hostile> cases{
      {"NumVars -1", "KSTORE", "<N n=\"\"NumVars\"\">3</N>", "<N n=\"\"NumVars\"\">-1</N>",
       "VariableList at Sequence 17"},
      {"NumVars 2^31-1", "KSTORE", "<N n=\"\"NumVars\"\">3</N>", "<N n=\"\"NumVars\"\">2147483647</N>",
       "VariableList at Sequence 17"},
      {"N where S is expected", "KSTORE", "<S n=\"\"VarNames\"\"><![CDATA[CONSUMP,INVEST,PRIVWAGE]]></S>",
       "<N n=\"\"VarNames\"\">5</N>", "VariableList at Sequence 17"},
      {"Sequence that does not rise", "KSTORE", "M.K3,MODEL,17,", "M.K3,MODEL,16,", "at Sequence 16"},
      {"text transform", "KSTORE", "M.K3,MODEL,16,ModelHeader,Model,\"\",0,.,.,",
       "M.K3,MODEL,16,ModelHeader,Model,\"\",0,.,1,", "ModelHeader at Sequence 16"},
      {"300-character distribution name", "KSTORE", "", extraRecord("ErrorModel", longDist),
       "ErrorModel at Sequence 1000"},
      {"DOCTYPE with nested entities", "KSTORE", "", extraRecord("Range", laughs), "Range at Sequence 1000"},
      {"external entity", "KSTORE", "", extraRecord("Range", external), "Range at Sequence 1000"},
      {"100,000 nested lists", "KSTORE", "", extraRecord("Range", deep), "Range at Sequence 1000"},
      {"10 MiB string over continued rows", "KSTORE", "", extraRecord("Range", big), "Range at Sequence 1000"},
      {"invalid UTF-8", "KSTORE", "", extraRecord("Range", badUtf8), "Range at Sequence 1000"},
      {"a statement that is no model statement", "KSTORE", "privWage = c0 + c1*gnp + c2*gnpLag + c3*trend;",
       "privWage = c0 + c1*gnp + c2*gnpLag + c3*trend; run; model data=data.klein; fit consump;",
       "model program"},
      {"companion _Index_ 1e9", "KSTORE_MDATA", "M.K3,5,\"\",COVB,", "M.K3,1000000000,\"\",COVB,", "_Index_ 1000000000"},
      {"companion _Index_ -5", "KSTORE_MDATA", "M.K3,5,\"\",COVB,", "M.K3,-5,\"\",COVB,", "_Index_ -5"},
      {"companion duplicate", "KSTORE_MDATA", "M.K3,5,\"\",COVB,", "M.K3,4,\"\",COVB,", "_Index_ 4 twice"},
  };
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = std::string(c.member) == "KSTORE" ? desc : data;
    if (c.from.empty()) {
      bad += c.to;
    } else {
      const size_t at = bad.find(c.from);
      ASSERT_NE(at, std::string::npos);
      bad.replace(at, c.from.size(), c.to);
    }
    write("KSTORE", std::string(c.member) == "KSTORE" ? bad : desc);
    write("KSTORE_MDATA", std::string(c.member) == "KSTORE" ? data : bad);
    const std::string wroteDesc = read("KSTORE"), wroteData = read("KSTORE_MDATA");
    const e2e::Result r =
        run("model data=data.klein model=mlib.kstore.k3;\n   fit consump invest privWage / 3sls;\nrun;\n", 20);
    EXPECT_EQ(r.status, 2) << r.out.substr(0, 3000);
    const std::vector<std::string> errors = errorLines(r.out);
    ASSERT_EQ(errors.size(), 1u) << r.out.substr(0, 3000);
    EXPECT_NE(errors[0].find("The model K3 was not loaded from the model description data set MLIB.KSTORE"),
              std::string::npos)
        << errors[0];
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
    EXPECT_EQ(e2e::countOf(r.out, "Parameter Estimates"), 0) << "the step ran nothing";
    EXPECT_EQ(e2e::countOf(r.out, "Model Summary"), 0) << "the step ran nothing";
    EXPECT_EQ(read("KSTORE"), wroteDesc);
    EXPECT_EQ(read("KSTORE_MDATA"), wroteData);
    EXPECT_EQ(fs::exists(root_ / "work" / "_K3.csv"), false);
  }
}

// Names that do not lead to a stored model: one ERROR each, status 2.
TEST_F(ModelLoadE2E, MissingModelsAndDataSets) {
  storeKlein();
  struct Case {
    const char* name;
    const char* says;
  } cases[] = {
      {"mlib.nosuch.k3", "MLIB.NOSUCH: the data set does not exist"},
      {"mlib.kstore.k9", "MLIB.KSTORE: the data set holds no model K9"},
      {"mlib.kstore.k3 mlib.kstore.k9", "model K9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const e2e::Result r =
        run(std::string("model data=data.klein model=(") + c.name + ");\n   fit consump invest privWage / 3sls;\nrun;\n");
    EXPECT_EQ(r.status, 2) << r.out;
    const std::vector<std::string> errors = errorLines(r.out);
    ASSERT_EQ(errors.size(), 1u) << r.out;
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
    EXPECT_EQ(e2e::countOf(r.out, "was loaded from"), 0) << "a failed MODEL= loads nothing, also not the good model";
    EXPECT_EQ(e2e::countOf(r.out, "Parameter Estimates"), 0);
  }
}

// A parameter whose stored estimate is missing starts at 0.001.
TEST_F(ModelLoadE2E, MissingEstimateStartsAtOneThousandth) {
  storeKlein();
  std::string desc = read("KSTORE");
  const std::string tag = "<![CDATA[A1]]></S><S n=\"\"Kind\"\">";
  const size_t at = desc.find(tag);
  ASSERT_NE(at, std::string::npos);
  const size_t v = desc.find("<N n=\"\"Value\"\">", at) + 15;
  desc.replace(v, desc.find('<', v) - v, ".");
  write("KSTORE", desc);
  const e2e::Result r = run("model data=data.klein model=mlib.kstore.k3;\n   fit consump / ols;\nrun;\n");
  ASSERT_NE(r.status, 2) << r.out;
  // The model summary lists each parameter with its value.
  EXPECT_EQ(e2e::countOf(r.out, "    A1\n      0.001\n"), 1) << r.out.substr(0, 3000);
  EXPECT_EQ(e2e::countOf(r.out, "    A0\n      16.440790064\n"), 1);
}

}  // namespace

namespace {

// An ERRORMODEL statement that names an equation of a model MODEL= loads
// is refused with the reason: the loaded model's equations take their laws
// only from the error model stored with it.
TEST_F(ModelLoadE2E, AnErrorModelOnALoadedEquationSaysWhereItsLawComesFrom) {
  storeKlein();
  const e2e::Result r = run("model data=data.klein model=mlib.kstore.k3;\n   errormodel consump ~ normal(1);\n"
                            "   solve consump invest privWage / random=2 seed=3;\nrun;\n");
  EXPECT_EQ(r.status, 2) << r.out;
  const std::vector<std::string> errors = errorLines(r.out);
  ASSERT_EQ(errors.size(), 2u) << r.out;
  EXPECT_EQ(errors[0], "ERROR: ERRORMODEL: CONSUMP is not an equation of the model.");
  EXPECT_EQ(errors[1], "ERROR: The equations of a model that MODEL= loads take their error laws only from the error "
                       "model stored with it; ERRORMODEL names equations of the model program.");
}

}  // namespace
