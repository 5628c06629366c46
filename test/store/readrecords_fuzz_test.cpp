// The stored-model reader at the load level: the rows of a model (and its
// companion rows) become a LoadedDoc or are refused with the record at
// fault. A table of damaged documents, the matrix reader's index checks,
// and a fuzz run over mutated rows: nothing may crash, and every model is
// either read whole (its lists agree with their counts, every name a host
// name) or refused with a reason. CI runs about a second; TVX_FUZZ_SECONDS
// runs longer.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/missing.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/strquote.h"
#include "tarvelix/store/fitoptions.h"
#include "tarvelix/store/storedstatements.h"
#include "tarvelix/store/xml/readrecords.h"

namespace {

int occurrences(const std::string& s, const std::string& what) {
  int n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

DescRow row(const char* owner, const char* type, const char* subtype, double seq, const std::string& value,
            double cont = 0, double encoded = kMissing) {
  return DescRow{owner, type, subtype, "", seq, cont, encoded, value};
}

// A small model as the writer stores it.
std::vector<DescRow> goodRows() {
  std::vector<DescRow> r;
  r.push_back(row("MODEL", "Program", "Model", 0, "<L n=\"Program\"><S n=\"Kind\"><![CDATA[Model]]></S></L>"));
  r.push_back(row("MODEL", "ProgramDecl", "", 1,
                  "<L n=\"ProgramDecl\"><L n=\"Decl\"><S n=\"Kind\">p</S><S n=\"Name\">A</S><N n=\"Value\">2</N></L>"
                  "<L n=\"Decl\"><S n=\"Kind\">x</S><S n=\"Name\">X</S></L></L>"));
  r.push_back(row("MODEL", "ProgramSource", "Model", 2,
                  "<L n=\"ProgramSource\"><S n=\"Text\"><![CDATA[y = a*x;\n]]></S></L>"));
  r.push_back(row("CMP", "Variable", "Parameter", 3,
                  "<L n=\"Variable\"><S n=\"Name\">A</S><L n=\"Estimate\"><N n=\"Value\">1.5</N><N n=\"Std\">0.1</N>"
                  "<N n=\"N\">10</N></L></L>"));
  r.push_back(row("MODEL", "VariableList", "Endogenous", 4,
                  "<L n=\"Endogenous\"><S n=\"VarNames\">Y</S><N n=\"NumVars\">1</N></L>"));
  r.push_back(row("MODEL", "FitOptions", "", 5,
                  "<L n=\"FitOptions\"><N n=\"SMatData\">1</N><N n=\"CovBData\">1</N><N n=\"NObs\">10</N>"
                  "<L n=\"MinOptions\"><N n=\"Converge\">1e-07</N><N n=\"MaxIter\">40</N>"
                  "<S n=\"Method\">M</S></L><L n=\"EstimationOptions\"><S n=\"VarDef\">N</S><N n=\"2sls\">1</N></L>"
                  "<L n=\"PrintOptions\"><N n=\"dw\">1</N><L n=\"ChowPoints\"><N n=\"Value\">10.9</N></L></L>"
                  "<L n=\"DataOptions\"><L n=\"Out\"><S n=\"Fullname\">WORK.O</S></L></L></L>"));
  r.push_back(row("MODEL", "ErrorModel", "", 6,
                  "<L n=\"ErrorModel\"><L n=\"Equations\"><S n=\"VarNames\">Y</S><N n=\"NumVars\">1</N></L>"
                  "<N n=\"Distribution\">1</N><L n=\"Operands\"><S n=\"Name\">S1</S><N n=\"Value\">5</N></L>"
                  "<N n=\"Percent\">10</N></L>"));
  // The records every store writes.
  r.push_back(row("MODEL", "ModelHeader", "Model", 7, "<L n=\"ModelHeader\"><N n=\"MaxLag\">0</N></L>"));
  r.push_back(row("MODEL", "Restrictions", "", 8, "<L n=\"Restrictions\"></L>"));
  return r;
}

std::vector<CompanionRow> goodCompanion() { return {{"COVS", 0, "", 2.0}, {"COVB", 0, "", 0.01}}; }

TEST(ModelLoadReader, GoodModelIsReadWhole) {
  std::vector<DescRow> rows = goodRows();
  std::vector<CompanionRow> comp = goodCompanion();
  LoadedDoc d;
  ASSERT_EQ(modstore_readdoc(rows, &comp, &d), "");
  EXPECT_EQ(d.kind, "Model");
  ASSERT_EQ(d.decls.size(), 2u);
  EXPECT_EQ(d.decls[0].name, "A");
  EXPECT_TRUE(d.decls[0].hasValue);
  EXPECT_EQ(d.decls[0].value, 2.0);
  ASSERT_EQ(d.parms.size(), 1u);
  EXPECT_EQ(d.parms[0].value, 1.5);
  EXPECT_EQ(d.covb, std::vector<double>{0.01});
  EXPECT_EQ(d.s, std::vector<double>{2.0});
  EXPECT_EQ(d.nobs, 10);
  EXPECT_EQ(modstore_programtext(d), "parms A 2;\nexogenous X;\ny = a*x;\n");
  // The fit options by list and element; the break point truncated.
  const LoadedFitOptions& f = d.fitOptions;
  EXPECT_EQ(f.numbers.at("MinOptions.Converge"), 1e-7);
  EXPECT_EQ(f.numbers.at("MinOptions.MaxIter"), 40);
  EXPECT_EQ(f.texts.at("MinOptions.Method"), "M");
  EXPECT_EQ(f.texts.at("EstimationOptions.VarDef"), "N");
  EXPECT_EQ(f.flags.count("EstimationOptions.2sls"), 1u);
  EXPECT_EQ(f.chowPoints, std::vector<int32_t>{10});
  EXPECT_EQ(f.dataSets.at("Out"), "WORK.O");
  // The error model with its operands as written.
  ASSERT_EQ(d.errorModels.size(), 1u);
  const LoadedErrorModel& em = d.errorModels[0];
  EXPECT_EQ(em.distribution, 1);
  ASSERT_EQ(em.operands.size(), 2u);
  EXPECT_EQ(em.operands[0].name, "S1");
  EXPECT_TRUE(em.operands[1].name.empty());
  EXPECT_EQ(em.operands[1].value, 5.0);
  // A record cut over rows is joined (a continued row holds 1024 bytes).
  std::string text = "<L n=\"ProgramSource\"><S n=\"Text\"><![CDATA[" + std::string(1500, ' ') + "z = 1;]]></S></L>";
  rows[2] = row("MODEL", "ProgramSource", "Model", 2, text.substr(0, 1024), 1);
  rows.insert(rows.begin() + 3, row("MODEL", "ProgramSource", "Model", 2.5, text.substr(1024), 2));
  rows[3].sequence = 3;
  for (size_t i = 4; i < rows.size(); ++i) rows[i].sequence = (double)i;
  ASSERT_EQ(modstore_readdoc(rows, &comp, &d), "");
  EXPECT_EQ(d.source, std::string(1500, ' ') + "z = 1;");
}

// An error model's operand that is the equation's own variance equation
// (H.Y, as the statement takes it) is read; the check a store runs before
// its commit takes the good model, and refuses a TEST label the statement
// text cannot carry, naming the record.
TEST(ModelLoadReader, StoreCheckTakesWhatTheLoadTakes) {
  std::vector<DescRow> rows = goodRows();
  rows[6].value =
      "<L n=\"ErrorModel\"><L n=\"Equations\"><S n=\"VarNames\">Y</S><N n=\"NumVars\">1</N></L>"
      "<N n=\"Distribution\">1</N><L n=\"Operands\"><S n=\"Name\">H.Y</S><N n=\"Value\">5</N></L></L>";
  std::vector<CompanionRow> comp = goodCompanion();
  LoadedDoc d;
  ASSERT_EQ(modstore_readdoc(rows, &comp, &d), "");
  ASSERT_EQ(d.errorModels.size(), 1u);
  EXPECT_EQ(d.errorModels[0].operands[0].name, "H.Y");
  EXPECT_EQ(modstore_loadcheck(rows, &comp), "");
  std::vector<DescRow> withTest = goodRows();
  withTest.insert(withTest.end() - 1,
                  row("MODEL", "Test", "", 8,
                      "<L n=\"Test\"><S n=\"Expression\"><![CDATA[A = 0]]></S><S n=\"Label\"><![CDATA[x /* y]]></S>"
                      "</L>"));
  withTest.back().sequence = 9;
  const std::string why = modstore_loadcheck(withTest, &comp);
  EXPECT_NE(why.find("Test at Sequence 8"), std::string::npos) << why;
}

TEST(ModelLoadReader, DamagedModelsAreRefusedNamingTheRecord) {
  struct Case {
    const char* name;
    size_t at;            // row replaced
    std::string value;    // its new value ("" keeps it)
    double seq, cont, encoded;
    const char* says;
  };
  const Case cases[] = {
      {"NumVars -1", 4, "<L n=\"Endogenous\"><S n=\"VarNames\">Y</S><N n=\"NumVars\">-1</N></L>", 4, 0, kMissing,
       "VariableList at Sequence 4 has an element NumVars of -1"},
      {"NumVars 2^31-1", 4, "<L n=\"Endogenous\"><S n=\"VarNames\">Y</S><N n=\"NumVars\">2147483647</N></L>", 4, 0,
       kMissing, "NumVars of 2147483647"},
      {"more names than declared", 4, "<L n=\"Endogenous\"><S n=\"VarNames\">Y,Z</S><N n=\"NumVars\">1</N></L>", 4, 0,
       kMissing, "holds 1 names and lists more"},
      {"a name that is code", 4, "<L n=\"Endogenous\"><S n=\"VarNames\">x; run</S><N n=\"NumVars\">1</N></L>", 4, 0,
       kMissing, "lists 'x; run'"},
      {"N where S is expected", 4, "<L n=\"Endogenous\"><N n=\"VarNames\">5</N><N n=\"NumVars\">1</N></L>", 4, 0,
       kMissing, "VarNames that is not a text"},
      {"S where N is expected", 5, "<L n=\"FitOptions\"><S n=\"NObs\">ten</S></L>", 5, 0, kMissing,
       "NObs that is not a number"},
      {"sequence does not rise", 3, "", 2, 0, kMissing, "Variable at Sequence 2 has a Sequence that does not rise"},
      {"encoded", 3, "", 3, 0, 1, "Variable at Sequence 3 was written through the host's text transform"},
      {"continued row never ends", 5, "", 5, 1, kMissing, "FitOptions at Sequence 5 ends without its last row"},
      {"last row without a first", 5, "", 5, 2, kMissing, "did not begin"},
      {"300-character distribution name", 5,
       "<L n=\"ErrorModel\"><S n=\"DistName\">" + std::string(300, 'T') + "</S></L>", 5, 0, kMissing,
       "DistName of 300 characters"},
      {"declaration of a non-name", 1, "<L n=\"ProgramDecl\"><L n=\"Decl\"><S n=\"Kind\">p</S><S n=\"Name\">a'b</S></L></L>",
       1, 0, kMissing, "declares 'a'b'"},
      {"declaration of an unknown kind", 1,
       "<L n=\"ProgramDecl\"><L n=\"Decl\"><S n=\"Kind\">q</S><S n=\"Name\">A</S></L></L>", 1, 0, kMissing,
       "unknown kind 'q'"},
      {"DOCTYPE", 2, "<!DOCTYPE L [<!ENTITY a \"b\">]><L n=\"ProgramSource\"><S n=\"Text\">&a;</S></L>", 2, 0, kMissing,
       "ProgramSource at Sequence 2 cannot be read"},
      {"invalid UTF-8", 2, "<L n=\"ProgramSource\"><S n=\"Text\">\xff</S></L>", 2, 0, kMissing, "cannot be read"},
      {"two lists in a record", 4, "<L n=\"Endogenous\"></L><L n=\"x\"></L>", 4, 0, kMissing, "exactly one list"},
      // Fit options out of their range or kind.
      {"a Hessian letter", 5, "<L n=\"FitOptions\"><L n=\"MinOptions\"><S n=\"Hessian\">q</S></L></L>", 5, 0,
       kMissing, "FitOptions at Sequence 5 has the MinOptions.Hessian letter 'q'"},
      {"an iteration limit", 5, "<L n=\"FitOptions\"><L n=\"MinOptions\"><N n=\"MaxIter\">99999</N></L></L>", 5, 0,
       kMissing, "MaxIter of 99999"},
      {"a criterion that stops every fit at once", 5,
       "<L n=\"FitOptions\"><L n=\"MinOptions\"><N n=\"Converge\">1e308</N></L></L>", 5, 0, kMissing,
       "has an element Converge of 1e+308, outside its range from 0 to 1"},
      {"a negative criterion", 5, "<L n=\"FitOptions\"><L n=\"MinOptions\"><N n=\"Converge\">-1</N></L></L>", 5, 0,
       kMissing, "Converge of -1, outside its range from 0 to 1"},
      {"a negative singularity criterion", 5,
       "<L n=\"FitOptions\"><L n=\"MinOptions\"><N n=\"Singular\">-1</N></L></L>", 5, 0, kMissing,
       "Singular of -1, outside"},
      {"a negative inner iteration limit", 5,
       "<L n=\"FitOptions\"><L n=\"MinOptions\"><N n=\"MaxSubIter\">-1</N></L></L>", 5, 0, kMissing,
       "MaxSubIter of -1, outside its range from 0 to 32000"},
      {"an iteration limit of 2^31-1", 5,
       "<L n=\"FitOptions\"><L n=\"MinOptions\"><N n=\"MaxIter\">2147483647</N></L></L>", 5, 0, kMissing,
       "MaxIter of 2147483647, outside its range from -1 to 32000"},
      {"an iteration limit that is no whole number", 5,
       "<L n=\"FitOptions\"><L n=\"MinOptions\"><N n=\"MaxIter\">2.5</N></L></L>", 5, 0, kMissing,
       "MaxIter of 2.5, which is not a whole number"},
      {"a kernel constant below its range", 5,
       "<L n=\"FitOptions\"><L n=\"MinOptions\"><N n=\"KernC\">-0.5</N></L></L>", 5, 0, kMissing,
       "KernC of -0.5, outside its range from 0 to 32000 (or -1, not given)"},
      {"a VARDEF= that is code", 5,
       "<L n=\"FitOptions\"><L n=\"EstimationOptions\"><S n=\"VarDef\">X;</S></L></L>", 5, 0, kMissing,
       "VarDef 'X;'"},
      {"a data set that is no name", 5,
       "<L n=\"FitOptions\"><L n=\"DataOptions\"><L n=\"Data\"><S n=\"Fullname\">a b</S></L></L></L>", 5, 0,
       kMissing, "names the data set 'a b'"},
      // Error models the statement would have refused.
      {"t without its degrees of freedom", 6,
       "<L n=\"ErrorModel\"><L n=\"Equations\"><S n=\"VarNames\">Y</S><N n=\"NumVars\">1</N></L>"
       "<N n=\"Distribution\">1</N><L n=\"Operands\"><S n=\"Name\">S1</S></L></L>",
       6, 0, kMissing, "ErrorModel at Sequence 6 gives 1 operands to a t distribution of 1 equations"},
      {"an operand that is code", 6,
       "<L n=\"ErrorModel\"><L n=\"Equations\"><S n=\"VarNames\">Y</S><N n=\"NumVars\">1</N></L>"
       "<N n=\"Distribution\">0</N><L n=\"Operands\"><S n=\"Name\">x;y</S></L></L>",
       6, 0, kMissing, "names 'x;y' in Operands"},
      {"a likelihood that is a number", 6,
       "<L n=\"ErrorModel\"><L n=\"Equations\"><S n=\"VarNames\">Y</S><N n=\"NumVars\">1</N></L>"
       "<N n=\"Distribution\">4</N><L n=\"Operands\"><N n=\"Value\">1</N></L></L>",
       6, 0, kMissing, "likelihood operand that is not a name"},
      {"an error model of no equation", 6, "<L n=\"ErrorModel\"><N n=\"Distribution\">0</N></L>", 6, 0, kMissing,
       "names no equation"},
      {"a law the host draws over two equations", 6,
       "<L n=\"ErrorModel\"><L n=\"Equations\"><S n=\"VarNames\">Y,Z</S><N n=\"NumVars\">2</N></L>"
       "<N n=\"Distribution\">23</N><L n=\"Operands\"><S n=\"Name\">S1</S><S n=\"Name\">S2</S></L></L>",
       6, 0, kMissing, "ErrorModel at Sequence 6 gives a distribution of one equation to several"},
      {"an operand that is a dotted piece of code", 6,
       "<L n=\"ErrorModel\"><L n=\"Equations\"><S n=\"VarNames\">Y</S><N n=\"NumVars\">1</N></L>"
       "<N n=\"Distribution\">0</N><L n=\"Operands\"><S n=\"Name\">H.Y;x</S></L></L>",
       6, 0, kMissing, "names 'H.Y;x' in Operands"},
      // Records that read alone but do not fit the model.
      {"a parameter named as the endogenous variable", 3,
       "<L n=\"Variable\"><S n=\"Name\">Y</S><L n=\"Estimate\"><N n=\"Value\">1.5</N></L></L>", 3, 0, kMissing,
       "Variable at Sequence 3 names the endogenous variable Y as a parameter"},
      {"a variable of an unknown Kind", 3, "<L n=\"Variable\"><S n=\"Name\">A</S><S n=\"Kind\">q</S></L>", 3, 0,
       kMissing, "Variable at Sequence 3 is of the unknown Kind 'q'"},
      {"a variable of an unknown Type", 3, "<L n=\"Variable\"><S n=\"Name\">A</S><S n=\"Type\">z</S></L>", 3, 0,
       kMissing, "Variable at Sequence 3 is of the unknown Type 'z'"},
      {"a negative Std", 3,
       "<L n=\"Variable\"><S n=\"Name\">A</S><L n=\"Estimate\"><N n=\"Value\">1.5</N><N n=\"Std\">-0.1</N></L></L>",
       3, 0, kMissing, "Variable at Sequence 3 has a negative Std (-0.1)"},
      {"an infinite estimate", 3,
       "<L n=\"Variable\"><S n=\"Name\">A</S><L n=\"Estimate\"><N n=\"Value\">1e999</N></L></L>", 3, 0, kMissing,
       "Variable at Sequence 3"},
      {"an endogenous list that repeats a name", 4,
       "<L n=\"Endogenous\"><S n=\"VarNames\">Y,Y,Y</S><N n=\"NumVars\">3</N></L>", 4, 0, kMissing,
       "VariableList at Sequence 4 lists Y twice in Endogenous"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DescRow> rows = goodRows();
    DescRow& r = rows[c.at];
    if (!c.value.empty()) {
      r.value = c.value;
      if (c.value.find("ErrorModel") != std::string::npos) r.type = "ErrorModel";
    }
    r.sequence = c.seq;
    r.cont = c.cont;
    r.encoded = c.encoded;
    std::vector<CompanionRow> comp = goodCompanion();
    LoadedDoc d;
    const std::string why = modstore_readdoc(rows, &comp, &d);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

// Damage that only the model as a whole shows: a parameter record given
// twice, a negative variance on a diagonal, a residual row of a variable
// the model does not have, an _Index_ that is missing.
TEST(ModelLoadReader, ModelsThatDoNotHangTogetherAreRefused) {
  struct Case {
    const char* name;
    bool twiceA;                           // the parameter record of A comes twice
    std::vector<CompanionRow> companion;
    const char* says;
  };
  const std::vector<CompanionRow> good = goodCompanion();
  const Case cases[] = {
      {"the parameter record given twice", true, good, "Variable at Sequence 4 repeats the parameter A"},
      {"a negative S diagonal", false, {{"COVS", 0, "", -2.0}, {"COVB", 0, "", 0.01}},
       "its S matrix holds the negative variance -2 on its diagonal (row 1)"},
      {"a negative covariance diagonal", false, {{"COVS", 0, "", 2.0}, {"COVB", 0, "", -0.01}},
       "its parameter covariance holds the negative variance -0.01"},
      {"an infinite S value", false, {{"COVS", 0, "", HUGE_VAL}, {"COVB", 0, "", 0.01}},
       "its S matrix holds a value (at 0) that is not a finite number"},
      {"a RESID row of an unknown variable", false,
       {{"COVS", 0, "", 2.0}, {"COVB", 0, "", 0.01}, {"RESID", 0, "Y", 0.5}, {"RESID", 0, "Q", 0.5}},
       "its companion row RESID names Q, which is none of the model's residual variables"},
      {"a missing _Index_", false, {{"COVS", kMissing, "", 2.0}, {"COVB", 0, "", 0.01}},
       "its companion row COVS has a missing _Index_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DescRow> rows = goodRows();
    if (c.twiceA) {
      const DescRow copy = rows[3];
      rows.insert(rows.begin() + 4, copy);
      for (size_t i = 0; i < rows.size(); ++i) rows[i].sequence = (double)i;
    }
    std::vector<CompanionRow> comp = c.companion;
    LoadedDoc d;
    const std::string why = modstore_readdoc(rows, &comp, &d);
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    EXPECT_EQ(why.find("nan"), std::string::npos) << why;
  }
  // The good companion with residuals of the model's own variable is read.
  std::vector<DescRow> rows = goodRows();
  std::vector<CompanionRow> comp = good;
  for (double obs = 0; obs < 10; ++obs) comp.push_back({"RESID", obs, "Y", 0.5});
  LoadedDoc d;
  EXPECT_EQ(modstore_readdoc(rows, &comp, &d), "");
}

TEST(ModelLoadReader, MatrixRowsMustCoverEveryIndexOnce) {
  struct Case {
    std::vector<double> indexes;
    const char* says;  // "" read
  } cases[] = {
      {{0, 1, 2}, ""},
      {{2, 0, 1}, ""},
      {{0, 1, 1e9}, "_Index_ 1000000000 lies outside 0 to 2"},
      {{0, 1, -5}, "_Index_ -5 lies outside"},
      {{0, 1, 1}, "_Index_ 1 twice"},
      {{0, 1, 1.5}, "_Index_ 1.5 lies outside"},
      {{0, 1}, "holds 2 of the 3 COVB values"},
      {{0, 1, 2, 3}, "_Index_ 3 lies outside"},
  };
  for (const Case& c : cases) {
    std::vector<CompanionRow> rows{{"COVS", 7, "", 9.0}};  // another matrix is not looked at
    for (double i : c.indexes) rows.push_back({"COVB", i, "", 10 + i});
    std::vector<double> out;
    const std::string why = modstore_readmdata(rows, "COVB", 3, &out);
    if (!*c.says) {
      EXPECT_EQ(why, "");
      EXPECT_EQ(out, (std::vector<double>{10, 11, 12}));
    } else {
      EXPECT_NE(why.find(c.says), std::string::npos) << why;
    }
  }
}

// Every number row of the stored-option table holds a stored value to the
// range the FIT statement takes (with the value of an option not given):
// its ends are taken, a value past either end, a value that is not finite
// and, for a whole number, a fraction are refused naming the option and
// the value as stored.
TEST(StoredFitOptionRanges, EachNumberRowHoldsItsRange) {
  int rows = 0;
  for (const StoredFitOption& o : modstore_fitoptions()) {
    if (o.kind != 'n' && o.kind != 'o' && o.kind != 'i') continue;
    ++rows;
    SCOPED_TRACE(o.key());
    ASSERT_LT(o.lo, o.hi);
    struct Value {
      double v;
      bool taken;
    };
    const double step = o.kind == 'i' ? 1 : std::max(1e-9, (o.hi - o.lo) * 1e-6);
    const Value values[] = {
        {o.lo, true},
        {o.hi, true},
        {(o.lo + o.hi) / 2 == std::floor((o.lo + o.hi) / 2) || o.kind != 'i' ? (o.lo + o.hi) / 2 : o.lo + 1, true},
        {o.lo - step, o.kind == 'o' && o.lo - step == -1},
        {o.hi + step, false},
        {-1, o.kind == 'o' || o.lo <= -1},
        {1e308, false},
        {-1e308, false},
        {HUGE_VAL, false},
        {std::nan(""), false},
    };
    for (const Value& v : values) {
      SCOPED_TRACE(v.v);
      LoadedFitOptions f;
      const std::string why = modstore_fitnumber(o.key(), o.xmlName, v.v, &f);
      EXPECT_EQ(why.empty(), v.taken) << why;
      EXPECT_EQ(f.numbers.count(o.key()), v.taken ? 1u : 0u);
      if (!v.taken) {
        EXPECT_EQ(why.rfind(std::string(o.xmlName) + " of ", 0), 0u) << why;
      }
    }
    if (o.kind == 'i') {
      LoadedFitOptions f;
      EXPECT_NE(modstore_fitnumber(o.key(), o.xmlName, o.lo + 0.5, &f).find("not a whole number"), std::string::npos);
    }
  }
  EXPECT_GE(rows, 12);
  // The catalog form keeps HCCME= one above its kind: a refusal says the
  // value and the range as that form keeps them.
  struct Shifted {
    double stored;
    const char* says;
  };
  const Shifted shifted[] = {
      {99, "min_options.hccme of 99, outside its range from 0 to 4"},
      {-3, "min_options.hccme of -3, outside its range from 0 to 4"},
      {2.5, "min_options.hccme of 2.5, which is not a whole number"},
  };
  for (const Shifted& c : shifted) {
    LoadedFitOptions f;
    EXPECT_EQ(modstore_fitnumber("MinOptions.HCCME", "min_options.hccme", c.stored - 1, &f, 1), c.says);
  }
}

// MOMENT statements as stored: the writer's text reads back to the same
// statement and generates the statement's own equations; a text that is
// not one refuses the model, naming the record.
TEST(ModelLoadReader, MomentStatementsReadBackOrAreRefused) {
  struct Case {
    const char* text;
    const char* says;  // "" for read
  } cases[] = {
      {"Y Z = (2 3) ABS(1) LAG2(4) ABS_LAG1(0.5)", ""},
      {"EQ.Y = (2)", ""},
      {"Y = (2", "powers are not closed"},
      {"Y = ()", "has no powers"},
      {"Y = NEXT(2)", "unknown word 'NEXT'"},
      {"Y = LAG0(2)", "unknown word 'LAG0'"},
      {"Y = LAG2147483648(2)", "unknown word"},
      {"Y = (2 x)", "the power 'x'"},
      {"Y = (1e400)", "the power '1e400'"},
      {"Y = ", "has no item"},
      {" = (2)", "names no equation"},
      {"Y; run = (2)", "which is not a name"},
      {"Y (2)", "has no '='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<DescRow> rows = goodRows();
    rows.push_back(row("MODEL", "Moment", "", 9,
                       std::string("<L n=\"Moment\"><S n=\"Expression\"><![CDATA[") + c.text + "]]></S></L>"));
    std::vector<CompanionRow> comp = goodCompanion();
    LoadedDoc d;
    const std::string why = modstore_readdoc(rows, &comp, &d);
    if (c.says[0]) {
      EXPECT_NE(why.find("Moment at Sequence 9 holds a MOMENT statement that is not one"), std::string::npos) << why;
      EXPECT_NE(why.find(c.says), std::string::npos) << why;
      EXPECT_FALSE(modstore_loadcheck(rows, &comp).empty());
      continue;
    }
    ASSERT_EQ(why, "");
    ASSERT_EQ(d.moments, std::vector<std::string>{c.text});
    MomentStatement m;
    std::string w;
    ASSERT_TRUE(modgen_momentparse(c.text, &m, &w)) << w;
    EXPECT_EQ(modgen_momenttext(m), c.text);
  }
  // The equations generated, numbered on from the counter given.
  MomentStatement m;
  std::string w;
  ASSERT_TRUE(modgen_momentparse("Y Z = (2) ABS_LAG2(3)", &m, &w)) << w;
  int32_t counter = 4;
  const std::vector<std::string> eqs = modgen_momentequations(m, &counter);
  EXPECT_EQ(counter, 8);
  EXPECT_EQ(eqs, (std::vector<std::string>{
                     "eq._moment_5 = (Y)**2 - (pred.Y)**2;", "eq._moment_6 = (Z)**2 - (pred.Z)**2;",
                     "eq._moment_7 = (abs(Y * lag2(Y)))**3 - (abs(pred.Y * lag2(pred.Y)))**3;",
                     "eq._moment_8 = (abs(Z * lag2(Z)))**3 - (abs(pred.Z * lag2(pred.Z)))**3;"}));
}

TEST(ModelLoadReaderFuzz, MutatedRowsAreReadWholeOrRefused) {
  double seconds = 1.0;
  if (const char* e = std::getenv("TVX_FUZZ_SECONDS")) seconds = std::atof(e);
  std::mt19937 rng(20261215);
  const char* pieces[] = {"<L n=\"a\">", "</L>", "<N n=\"NumVars\">", "</N>", "<S n=\"VarNames\">", "</S>", ",",
                          "-1", "1e9", "2147483647", "X", "x;y", "'", "\"", "\xff", "<!DOCTYPE d>", "&amp;", ".",
                          "<S n=\"Method\">", "<S n=\"Name\">", "<N n=\"Value\">", "nan", "99999",
                          // The pieces of records that read alone but do not fit the model.
                          "<N n=\"Std\">-", "<S n=\"Kind\">", "<S n=\"Type\">", "Y,", ",Y", "A,", "inf", "-inf",
                          "1e999", "<L n=\"Estimate\">",
                          // Stored fit options at and past the ends of their ranges.
                          "<N n=\"Converge\">", "<N n=\"Singular\">", "<N n=\"MaxSubIter\">", "<N n=\"KernC\">",
                          "1e308", "-0.5", "32001", "0.5", "<L n=\"MinOptions\">",
                          // Error models: dotted operands, a law the host draws, a second equation.
                          "H.", ".Y", "<N n=\"Distribution\">23</N>", "<S n=\"VarNames\">Y,Z</S>",
                          // MOMENT statements: unknown words, lags out of range, powers that are not numbers.
                          "ABS_LAG0", "LAG", "(", ")", " = ", "Z Y", "2147483648", "0x1p3", "1e400"};
  int read = 0, refused = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int runs = 0; runs < 500 || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds;
       ++runs) {
    std::vector<DescRow> rows = goodRows();
    rows.push_back(row("MODEL", "Moment", "", 9,
                       "<L n=\"Moment\"><S n=\"Expression\"><![CDATA[Y = (2 3) ABS(1) LAG2(1) ABS_LAG3(0.5)]]></S></L>"));
    std::vector<CompanionRow> comp = goodCompanion();
    const int edits = 1 + (int)(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      DescRow& r = rows[rng() % rows.size()];
      switch (rng() % 6) {
        case 0: {  // splice a piece into the value
          const size_t at = r.value.empty() ? 0 : rng() % r.value.size();
          r.value.insert(at, pieces[rng() % (sizeof pieces / sizeof *pieces)]);
          break;
        }
        case 1:  // cut the value
          r.value.resize(r.value.empty() ? 0 : rng() % r.value.size());
          break;
        case 2: r.sequence = (double)((int)(rng() % 9) - 2); break;
        case 3: r.cont = (double)(rng() % 4); break;
        case 4: r.encoded = rng() % 2 ? 1.0 : kMissing; break;
        case 5:
          if (!comp.empty()) comp[rng() % comp.size()].index = (double)((int)(rng() % 7) - 3);
          break;
      }
      // Whole records doubled, and companion values out of their range.
      if (rng() % 8 == 0) {
        const size_t at = rng() % rows.size();
        const DescRow copy = rows[at];
        rows.insert(rows.begin() + (long)at, copy);
        if (rng() % 2)
          for (size_t i = 0; i < rows.size(); ++i) rows[i].sequence = (double)i;
      }
      if (rng() % 8 == 0 && !comp.empty()) {
        const double bad[] = {-1.0, HUGE_VAL, -HUGE_VAL, std::nan(""), kMissing};
        comp[rng() % comp.size()].value = bad[rng() % 5];
      }
      if (rng() % 8 == 0) comp.push_back({"RESID", (double)(rng() % 12), rng() % 2 ? "Y" : "Q", 0.5});
    }
    LoadedDoc d;
    const std::string why = modstore_readdoc(rows, &comp, &d);
    // A store's check before its commit refuses whatever the reader
    // refuses (and may refuse more: the statement text).
    const std::string before = modstore_loadcheck(rows, &comp);
    if (!why.empty()) { EXPECT_FALSE(before.empty()) << why; }
    if (why.empty()) {
      ++read;
      for (const LoadedList& l : d.lists)
        for (const std::string& n : l.names) EXPECT_TRUE(isHostNamePath(n, 32)) << n;
      for (const LoadedDecl& dc : d.decls) EXPECT_TRUE(isHostName(dc.name, 32)) << dc.name;
      for (const auto& [key, t] : d.fitOptions.texts) EXPECT_TRUE(t.size() >= 1 && t.size() <= 8) << key;
      // A number kept is within its row's range (or -1, an option not given).
      for (const auto& [key, v] : d.fitOptions.numbers) {
        const StoredFitOption* o = modstore_fitoption(key);
        ASSERT_NE(o, nullptr) << key;
        EXPECT_TRUE((v >= o->lo && v <= o->hi) || (o->kind == 'o' && v == -1)) << key << " " << v;
        if (o->kind == 'i') {
          EXPECT_EQ(v, std::floor(v)) << key;
        }
      }
      for (int32_t p : d.fitOptions.chowPoints) EXPECT_GE(p, 1);
      for (const LoadedErrorModel& em : d.errorModels) {
        EXPECT_FALSE(em.equations.empty());
        EXPECT_TRUE(em.percent >= 0 && em.percent <= 100);
        for (const LoadedOperand& o : em.operands) {
          EXPECT_TRUE(o.name.empty() ? std::isfinite(o.value) : isHostNamePath(o.name, 32)) << o.name;
        }
        // A law the host draws takes one equation.
        if (em.distribution == 23) {
          EXPECT_EQ(em.equations.size(), 1u);
        }
      }
      // A MOMENT statement kept reads as one, and its text as the writer
      // writes it reads back to the same statement.
      for (const std::string& text : d.moments) {
        MomentStatement m, again;
        std::string w;
        ASSERT_TRUE(modgen_momentparse(text, &m, &w)) << text << ": " << w;
        ASSERT_TRUE(modgen_momentparse(modgen_momenttext(m), &again, &w)) << text << ": " << w;
        EXPECT_EQ(modgen_momenttext(again), modgen_momenttext(m)) << text;
        int32_t n = 0;
        EXPECT_FALSE(modgen_momentequations(m, &n).empty()) << text;
      }
      EXPECT_EQ(d.covb.size(), (size_t)d.covbData);
      EXPECT_EQ(d.s.size(), (size_t)d.smatData);
      // What was read hangs together: names once, no parameter that is an
      // endogenous variable, variances not negative, numbers finite or missing.
      std::set<std::string> parms, endogenous;
      if (const LoadedList* e = d.list("Endogenous")) endogenous.insert(e->names.begin(), e->names.end());
      for (const LoadedParm& p : d.parms) {
        EXPECT_TRUE(parms.insert(p.name).second) << p.name;
        EXPECT_EQ(endogenous.count(p.name), 0u) << p.name;
        EXPECT_TRUE(ismissing(p.std) || p.std >= 0) << p.std;
        EXPECT_TRUE(ismissing(p.value) || std::isfinite(p.value)) << p.value;
      }
      for (const LoadedList& l : d.lists)
        if (l.subtype == "Endogenous" || l.subtype == "Parameters") {
          EXPECT_EQ(std::set<std::string>(l.names.begin(), l.names.end()).size(), l.names.size()) << l.subtype;
        }
      for (const std::vector<double>* m : {&d.s, &d.covb}) {
        for (double v : *m) EXPECT_TRUE(ismissing(v) || std::isfinite(v)) << v;
        if (!m->empty()) {
          EXPECT_TRUE(ismissing((*m)[0]) || (*m)[0] >= 0) << (*m)[0];
        }
      }
      if (d.nobs > 0 && !endogenous.empty() && !endogenous.count("Q"))
        for (const CompanionRow& c : comp)
          if (c.type == "RESID") {
            EXPECT_NE(c.varId, "Q");
          }
    } else {
      ++refused;
    }
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

// The labels a TEST or ESTIMATE statement may have, of every sort: what
// the writer stores, the reader reads back as it was, and the load hands
// it over quoted as a label; a label that is no line of text (a control
// byte, more than 256 bytes) refuses the model at the load. Random labels
// are read or refused by that rule and never crash.
std::vector<DescRow> withLabels(const std::string& test, const std::string& estimate) {
  std::vector<DescRow> rows = goodRows();
  const double seq = (double)rows.size();
  rows.push_back(row("MODEL", "Test", "", seq,
                     "<L n=\"Test\"><S n=\"Expression\"><![CDATA[A = 0]]></S><S n=\"Label\"><![CDATA[" + test +
                         "]]></S></L>"));
  rows.push_back(row("MODEL", "Estimate", "", seq + 1,
                     "<L n=\"Estimate\"><S n=\"Expression\"><![CDATA[A * 2]]></S><S n=\"Label\"><![CDATA[" + estimate +
                         "]]></S><N n=\"Statement\">1</N></L>"));
  return rows;
}

// A label the load takes: at most 256 bytes, no control byte.
bool labelRule(const std::string& l) {
  if (l.size() > 256) return false;
  for (unsigned char c : l)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

TEST(ModelLoadReaderFuzz, LabelsOfEverySortComeBackOrAreRefused) {
  const std::string labels[] = {"my test", "it's", "say \"hi\"", "caf\xc3\xa9 \xe2\x82\xac", std::string(256, 'L'),
                                "a, b = (c", "'", "Test0"};
  for (const std::string& l : labels) {
    SCOPED_TRACE(l);
    std::vector<DescRow> rows = withLabels(l, l);
    std::vector<CompanionRow> comp = goodCompanion();
    LoadedDoc d;
    ASSERT_EQ(modstore_readdoc(rows, &comp, &d), "");
    ASSERT_EQ(d.statements.tests.size(), 1u);
    ASSERT_EQ(d.statements.estimates.size(), 1u);
    EXPECT_EQ(d.statements.tests[0].label, l);
    EXPECT_EQ(d.statements.estimates[0].label, l);
    std::string why;
    const std::string text = modstore_statementtext(d.statements, &why);
    EXPECT_EQ(why, "");
    EXPECT_EQ(occurrences(text, "test " + modstore_quoted(l) + " (A = 0)"), 1) << text;
    EXPECT_EQ(occurrences(text, "estimate " + modstore_quoted(l) + " (A * 2)"), 1) << text;
  }
  for (const std::string& l : {std::string(257, 'L'), std::string("line\nbreak"), std::string("tab\there")}) {
    SCOPED_TRACE(l.substr(0, 20));
    std::vector<DescRow> rows = withLabels(l, "ok");
    std::vector<CompanionRow> comp = goodCompanion();
    LoadedDoc d;
    std::string why = modstore_readdoc(rows, &comp, &d);
    if (why.empty()) modstore_statementtext(d.statements, &why);
    EXPECT_NE(why, "");
  }
  double seconds = 0.5;
  if (const char* e = std::getenv("TVX_FUZZ_SECONDS")) seconds = std::atof(e);
  std::mt19937 rng(20261217);
  const auto start = std::chrono::steady_clock::now();
  // At least a fixed number of labels, however slow the build: few random
  // labels are taken, and the counts below must see both outcomes.
  int taken = 0, refused = 0;
  for (int runs = 0; runs < 2000 || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds;
       ++runs) {
    std::string l((size_t)(rng() % 300), ' ');
    for (char& c : l) {
      const unsigned r = rng() % 10;
      c = r < 6 ? (char)('a' + rng() % 26) : r < 7 ? '\'' : r < 8 ? (char)(0x80 + rng() % 0x80) : r < 9 ? ' ' : (char)(1 + rng() % 0x1f);
    }
    if (l.find("]]>") != std::string::npos) continue;
    std::vector<DescRow> rows = withLabels(l, "e");
    std::vector<CompanionRow> comp = goodCompanion();
    LoadedDoc d;
    std::string why = modstore_readdoc(rows, &comp, &d);
    if (why.empty()) {
      ASSERT_EQ(d.statements.tests.size(), 1u);
      const std::string& back = d.statements.tests[0].label;
      modstore_statementtext(d.statements, &why);
      if (why.empty()) {
        ++taken;
        ASSERT_TRUE(labelRule(back)) << back;
        continue;
      }
    }
    ++refused;
    // A label the rule takes as it was written is never refused for itself
    // (its bytes may still be refused as text that is not UTF-8).
    if (labelRule(l)) {
      bool ascii = true;
      for (unsigned char c : l) ascii = ascii && c < 0x80;
      ASSERT_FALSE(ascii) << l << ": " << why;
    }
  }
  EXPECT_GT(taken, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
