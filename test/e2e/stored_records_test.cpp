// Stored models whose records each read alone but do not make a model,
// through the command, in both storage forms: a parameter record renamed
// to an endogenous variable or given twice, unknown letters, a negative
// standard error or variance, a repeated name in a list, residual rows of
// a variable the model does not have, counts and numbers that are not
// what they say, and a procedure statement in the stored program. Each is
// one ERROR naming what is at fault, exit 2, nothing loaded or fitted.
// Also: records of types no store writes are left out with a WARNING (and
// refused past a limit), and a model of the same name replaced by CONVERT
// or by a copy in the catalog form is said.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "test/e2e/json_tables.h"
#include "test/e2e/klein_store.h"

namespace {

namespace fs = std::filesystem;

// Replaces the first `from` at or after the first `anchor` ("" : from the
// start); false when either is not there.
bool replaceAfter(std::string& s, const std::string& anchor, const std::string& from, const std::string& to) {
  const size_t a = anchor.empty() ? 0 : s.find(anchor);
  if (a == std::string::npos) return false;
  const size_t at = s.find(from, a);
  if (at == std::string::npos) return false;
  s.replace(at, from.size(), to);
  return true;
}

// The first number item after `anchor` of a stored tree gets the value
// `to` (a JSON value: a number, or the hex bits of a double as a string).
bool numberAfter(std::string& s, const std::string& anchor, const std::string& to) {
  const size_t a = s.find(anchor);
  if (a == std::string::npos) return false;
  std::smatch m;
  const std::string rest = s.substr(a);
  if (!std::regex_search(rest, m, std::regex(R"("n":"[^"]*","v":(-?[0-9.eE+-]+))"))) return false;
  const size_t at = a + (size_t)m.position(1);
  s.replace(at, (size_t)m.length(1), to);
  return true;
}

bool editFile(const fs::path& p, const std::function<bool(std::string&)>& edit) {
  if (p.empty()) return false;
  std::string s = e2e::slurp(p);
  if (!edit(s)) return false;
  std::ofstream(p, std::ios::binary | std::ios::trunc) << s;
  return true;
}

class StoredRecords : public e2e::KleinStoreTest {
 protected:
  e2e::Result loadAndFit(const std::string& storage) {
    return runStored("model data=data.klein model=mlib.kstore.k3;\n   fit consump invest privWage / 3sls;\nrun;\n",
                     storage);
  }
  void expectRefused(const e2e::Result& r, const std::string& what) { expectModelRefused(r, "K3", what); }
};

// A record in the description data set (`desc`: its CSV text) or in its
// companion (`comp`), and the same damage in the catalog form's entries
// (`state`: K3.MODPARMS, `program`: K3.MODEL). An empty edit: the damage
// has no counterpart in that form.
struct DamageCase {
  const char* name;
  std::function<bool(std::string&)> desc, comp;
  const char* xmlSays;
  std::function<bool(std::string&)> state, program;
  const char* catalogSays;
};

const std::string kFitLine = "fit consump / outest=data.klein;\n";

TEST_F(StoredRecords, DamagedRecordsRefuseTheModelInBothForms) {
  const std::vector<DamageCase> cases = {
      {"a parameter renamed to an endogenous variable",
       [](std::string& s) { return replaceAfter(s, ",Variable,Parameter,A0,", "[CDATA[A0]]", "[CDATA[CONSUMP]]"); },
       nullptr, "Variable at Sequence 4 names the endogenous variable CONSUMP as a parameter",
       [](std::string& s) { return replaceAfter(s, "\"n\":\"parm\"", "\"v\":\"A0\"", "\"v\":\"CONSUMP\""); }, nullptr,
       "its list Estimates.parm names the endogenous variable CONSUMP as a parameter"},
      {"a parameter record given twice",
       [](std::string& s) { return replaceAfter(s, ",Variable,Parameter,A1,", "[CDATA[A1]]", "[CDATA[A0]]"); },
       nullptr, "Variable at Sequence 5 repeats the parameter A0",
       [](std::string& s) { return replaceAfter(s, "\"n\":\"parm\"", "\"v\":\"A1\"", "\"v\":\"A0\""); }, nullptr,
       "its list Estimates.parm repeats the parameter A0"},
      {"an unknown Kind letter",
       [](std::string& s) { return replaceAfter(s, ",Variable,Parameter,A0,", "[CDATA[v]]", "[CDATA[q]]"); }, nullptr,
       "Variable at Sequence 4 is of the unknown Kind 'q'", nullptr,
       [](std::string& s) { return replaceAfter(s, "\"n\":\"Decl\"", "\"v\":\"x\"", "\"v\":\"q\""); },
       "ProgramDecl at Sequence 1 holds a declaration of the unknown kind 'q'"},
      {"an unknown Type letter",
       [](std::string& s) { return replaceAfter(s, ",Variable,Parameter,A2,", "[CDATA[n]]", "[CDATA[w]]"); }, nullptr,
       "Variable at Sequence 6 is of the unknown Type 'w'", nullptr, nullptr, ""},
      {"a negative standard error",
       [](std::string& s) { return replaceAfter(s, ",Variable,Parameter,A0,", "n=\"\"Std\"\">", "n=\"\"Std\"\">-"); },
       nullptr, "Variable at Sequence 4 has a negative Std (-1.4499",
       [](std::string& s) { return numberAfter(s, "\"n\":\"parmcov\"", "-2.5"); }, nullptr,
       "its parameter covariance holds the negative variance -2.5 on its diagonal (row 1)"},
      {"a repeated name in the endogenous list",
       [](std::string& s) {
         return replaceAfter(s, ",VariableList,Endogenous,", "CONSUMP,INVEST,PRIVWAGE", "CONSUMP,CONSUMP,CONSUMP");
       },
       nullptr, "VariableList at Sequence 17 lists CONSUMP twice in Endogenous",
       [](std::string& s) { return replaceAfter(s, "\"n\":\"endo\"", "\"v\":\"INVEST\"", "\"v\":\"CONSUMP\""); },
       nullptr, "its list endo lists CONSUMP twice in Endogenous"},
      {"a residual row of an unknown variable", nullptr,
       [](std::string& s) { return replaceAfter(s, "", ",CONSUMP,RESID,", ",NOSUCH,RESID,"); },
       "its companion row RESID names NOSUCH, which is none of the model's residual variables", nullptr, nullptr, ""},
      {"a negative S diagonal", nullptr,
       [](std::string& s) { return replaceAfter(s, "", "M.K3,0,\"\",COVS,", "M.K3,0,\"\",COVS,-"); },
       "its S matrix holds the negative variance -1.10158566736886 on its diagonal (row 1)",
       [](std::string& s) { return numberAfter(s, "\"n\":\"SMatrix\"", "-1.5"); }, nullptr,
       "its S matrix holds the negative variance -1.5 on its diagonal (row 1)"},
      {"a parameter count of 2^31-1", nullptr, nullptr, "",
       [](std::string& s) { return numberAfter(s, "\"n\":\"nparms\"", "2147483647"); }, nullptr,
       "nparms holds 2147483647, outside 0 to 100000"},
      {"a parameter count of -1", nullptr, nullptr, "",
       [](std::string& s) { return numberAfter(s, "\"n\":\"nparms\"", "-1"); }, nullptr, "nparms holds -1, outside 0 to 100000"},
      {"a parameter count that is not theirs", nullptr, nullptr, "",
       [](std::string& s) { return numberAfter(s, "\"n\":\"nparms\"", "11"); }, nullptr,
       "its list's item nparms counts 11 parameters, and it holds 12"},
      {"a NaN estimate", nullptr, nullptr, "",
       [](std::string& s) { return numberAfter(s, "\"n\":\"parmest\"", "\"7ff8000000000000\""); }, nullptr,
       "holds an estimate of A0 that is not a finite number"},
      {"an infinite S value", nullptr, nullptr, "",
       [](std::string& s) { return numberAfter(s, "\"n\":\"SMatrix\"", "\"7ff0000000000000\""); }, nullptr,
       "its S matrix holds a value (at 0) that is not a finite number"},
      {"an infinite degrees-of-freedom value", nullptr, nullptr, "",
       [](std::string& s) { return numberAfter(s, "\"n\":\"eqdf\"", "\"fff0000000000000\""); }, nullptr,
       "its degrees of freedom hold a value that is not a finite number"},
      {"a FIT statement with OUTEST= in the stored program",
       [](std::string& s) { return replaceAfter(s, ",ProgramSource,Model,", "]]>", kFitLine + "]]>"); }, nullptr,
       "its model program holds a FIT statement", nullptr,
       [](std::string& s) { return replaceAfter(s, "\"n\":\"Text\"", "c3*trend;\\n\"", "c3*trend;\\nfit consump / outest=data.klein;\\n\""); },
       "its model program holds a FIT statement"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.desc || c.comp) {
      SCOPED_TRACE("XML form");
      fs::remove_all(root_ / "mlib");
      fs::create_directories(root_ / "mlib");
      ASSERT_EQ(storeKleinIn("kstore", "XML").status, 0);
      if (c.desc) {
        ASSERT_TRUE(editFile(mlibFile("KSTORE.csv"), c.desc));
      }
      if (c.comp) {
        ASSERT_TRUE(editFile(mlibFile("KSTORE_MDATA.csv"), c.comp));
      }
      const e2e::Result r = loadAndFit("XML");
      expectRefused(r, c.xmlSays);
      EXPECT_NE(r.out.find("from the model description data set MLIB.KSTORE"), std::string::npos) << r.out;
    }
    if (c.state || c.program) {
      SCOPED_TRACE("catalog form");
      fs::remove_all(root_ / "mlib");
      fs::create_directories(root_ / "mlib");
      ASSERT_EQ(storeKleinIn("kstore", "CATALOG").status, 0);
      if (c.state) {
        ASSERT_TRUE(editFile(catalogEntry("KSTORE", "K3.MODPARMS"), c.state));
      }
      if (c.program) {
        ASSERT_TRUE(editFile(catalogEntry("KSTORE", "K3.MODEL"), c.program));
      }
      const e2e::Result r = loadAndFit("CATALOG");
      expectRefused(r, c.catalogSays);
      EXPECT_NE(r.out.find("from the catalog MLIB.KSTORE"), std::string::npos) << r.out;
    }
  }
}

// A description of records of types no store writes: a few are left out
// with a WARNING that counts them, and the model loads and fits as it was
// stored; past the limit the model is refused as damaged (by a load and
// by a copy), counted from the keys and types alone before any value is
// held.
TEST_F(StoredRecords, RecordsOfUnknownTypesAreCountedAndLeftOut) {
  ASSERT_EQ(storeKleinIn("kstore", "XML").status, 0);
  const e2e::Result plain = loadAndFit("XML");
  ASSERT_EQ(plain.status, 0) << plain.out;
  const fs::path desc = mlibFile("KSTORE.csv");
  const std::string original = e2e::slurp(desc);
  // Rows of an unknown type inserted before the header record, each given
  // a Sequence of its own between the program's rows and the header's.
  auto withUnknown = [&](int n) {
    std::string s = original;
    const size_t at = s.find("M.K3,MODEL,16,ModelHeader");
    std::string rows;
    for (int i = 0; i < n; ++i)
      rows += "M.K3,MODEL," + std::to_string(15) + "." + std::to_string(100000 + i) +
              ",Annotation,,\"\",0,.,.,\"<L n=\"\"Annotation\"\"><S n=\"\"Text\"\">free text</S></L>\"\n";
    s.insert(at, rows);
    std::ofstream(desc, std::ios::binary | std::ios::trunc) << s;
  };
  withUnknown(3);
  const e2e::Result few = loadAndFit("XML");
  EXPECT_EQ(few.status, 1) << few.out;
  EXPECT_NE(few.out.find("WARNING: The model K3 of MLIB.KSTORE holds 3 rows of record types that no store writes; "
                         "they were left out of the load."),
            std::string::npos)
      << few.out;
  e2e::expectSameEstimates(plain.json, few.json);

  withUnknown(20000);
  const e2e::Result many = loadAndFit("XML");
  expectRefused(many, "it holds 20000 rows of record types that no store writes, more than 10000");
  // A copy reads what it copies as a load does: refused, nothing written.
  const e2e::Result copy = runStored("model;\n  copymodel model=mlib.kstore.k3 outmodel=mlib.kstore.k4;\nrun;\n");
  EXPECT_EQ(copy.status, 2) << copy.out;
  EXPECT_NE(copy.out.find("cannot be loaded (it holds 20000 rows of record types that no store writes"),
            std::string::npos)
      << copy.out;
  EXPECT_EQ(e2e::countOf(e2e::slurp(desc), "M.K4,"), 0);
}

// CONVERT over a model of the same name, and a copy in the catalog form
// over an entry of the same name: a NOTE names the model replaced. A
// first conversion or copy replaces nothing and says nothing of it.
TEST_F(StoredRecords, ReplacingAModelOfTheSameNameIsSaid) {
  ASSERT_EQ(storeKleinIn("kcat", "CATALOG").status, 0);
  const std::string convert = "model;\n  convert model=mlib.kcat.k3 outmodel=mlib.kxml.k3;\nrun;\n";
  const e2e::Result first = runStored(convert);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_EQ(first.out.find("was replaced"), std::string::npos) << first.out;
  const e2e::Result second = runStored(convert);
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_NE(second.out.find("NOTE: The model K3 of MLIB.KXML was replaced by the converted model."),
            std::string::npos)
      << second.out;

  const std::string copy = "model;\n  copymodel model=mlib.kcat.k3 outmodel=mlib.kcat2.k4;\nrun;\n";
  const e2e::Result copied = runStored(copy, "CATALOG");
  ASSERT_EQ(copied.status, 0) << copied.out;
  EXPECT_EQ(copied.out.find("was replaced"), std::string::npos) << copied.out;
  const e2e::Result again = runStored(copy, "CATALOG");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("NOTE: The MODEL K4 of the catalog MLIB.KCAT2 was replaced by the copy."),
            std::string::npos)
      << again.out;
}

}  // namespace
