// The stand-in host's runner of generated code: the step shapes it knows
// (transpose by group, copy with filters and new variables, append), the
// jobs that collect code and settings, and the refusals: anything outside
// the step language fails with one ERROR and changes no member.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/submit.h"
#include "minihost/submit/jobs.h"
#include "minihost/submit/runner.h"
#include "tables_fixture.h"

namespace {

using minihost::coderun::runCode;
using minihost::coderun::Setting;
using minihost::coderun::Settings;
using tvxtest::slurp;
using tvxtest::spit;

Settings keySetting(const std::string& key) {
  Settings s;
  Setting k;
  k.isText = true;
  k.text = key;
  s["KEY"] = k;
  Setting notes;
  notes.number = 0;
  s["NOTES"] = notes;
  return s;
}

// Companion rows of two models, out of order, one value missing (the
// residual of Y at observation 1) and rows of other types.
const char* kCompanion =
    "_Key_,_Index_,_VarId_,_Type_,_Value_\n"
    "M.A,2,YEAR,ID,1922\n"
    "M.A,0,YEAR,ID,1920\n"
    "M.A,0,Y,RESID,0.5\n"
    "M.A,1,YEAR,ID,1921\n"
    "M.A,2,Y,RESID,-1.25\n"
    "M.A,0,Y,ACTUAL,10\n"
    "M.A,1,Z,RESID,7\n"
    "M.B,0,Y,RESID,99\n"
    "M.A,0,Z,RESID,3\n"
    "M.A,2,z,RESID,4\n";

class RunnerTest : public tvxtest::TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    spit(dir("data") / "C.csv", kCompanion);
  }
};

TEST_F(RunnerTest, TransposePlacesValuesByTheirObservationNumber) {
  const std::string code =
      "transpose data=data.c out=work._a by=_Index_ id=_VarId_ value=_Value_;\n"
      "  where _Key_ = &KEY and _Type_ in ('RESID' 'ID');\n"
      "  columns 'YEAR'n 'Y'n Z;\nrun;\n";
  ASSERT_EQ(runCode(code, keySetting("M.A")), 0) << logText();
  EXPECT_EQ(slurp(dir("WORK") / "_A.csv"),
            "YEAR,Y,Z\n"
            "1920,0.5,3\n"
            "1921,.,7\n"
            "1922,-1.25,4\n");
  EXPECT_EQ(errorLines(), 0);
  EXPECT_EQ(logText().find("NOTE:"), std::string::npos) << "NOTES=0 silences the step";
}

// EVERY=1: row i is group i, a group without rows a row of missing values;
// BY values that are not whole numbers from 0, or that leave more gaps than
// rows, are refused.
TEST_F(RunnerTest, TransposeEveryKeepsRowsAtTheirNumber) {
  spit(dir("data") / "G.csv", "k,i,v,x\nA,0,Y,1\nA,3,Y,4\nA,3,Z,5\nA,2,Z,3\n");
  const std::string code = "transpose data=data.g out=work.t by=i id=v value=x every=1;\n columns y z;\nrun;\n";
  ASSERT_EQ(runCode(code, {}), 0) << logText();
  EXPECT_EQ(slurp(dir("WORK") / "T.csv"), "y,z\n1,.\n.,.\n.,3\n4,5\n");
  for (const char* rows : {"k,i,v,x\nA,0,Y,1\nA,1e9,Y,2\n", "k,i,v,x\nA,-1,Y,1\nA,0,Y,2\n",
                           "k,i,v,x\nA,0.5,Y,1\nA,0,Y,2\n", "k,i,v,x\nA,2,Y,1\nA,0,Y,2\n"}) {
    SCOPED_TRACE(rows);
    spit(dir("data") / "G.csv", rows);
    std::filesystem::remove(dir("WORK") / "T.csv");
    EXPECT_EQ(runCode(code, {}), -1);
    EXPECT_FALSE(tvxtest::fs::exists(dir("WORK") / "T.csv"));
  }
}

TEST_F(RunnerTest, TransposeRefusesTwoValuesForOneCell) {
  spit(dir("data") / "D.csv", std::string(kCompanion) + "M.A,1,YEAR,ID,1930\n");
  const std::string code =
      "transpose data=data.d out=work._a by=_Index_ id=_VarId_ value=_Value_;\n"
      "  where _Key_ = &KEY and _Type_ in ('RESID' 'ID');\n  columns YEAR Y Z;\nrun;\n";
  EXPECT_EQ(runCode(code, keySetting("M.A")), -1);
  EXPECT_EQ(errorLines(), 1);
  EXPECT_NE(logText().find("two values of YEAR for _Index_ 1"), std::string::npos) << logText();
  EXPECT_FALSE(tvxtest::fs::exists(dir("WORK") / "_A.csv"));
}

// A copy with a filter, KEEP=, a new character variable, an assignment, a
// retained counter and a value stored by name; explicit output.
TEST_F(RunnerTest, DataStepCopiesFiltersAndAssignsByName) {
  const std::string code =
      "data work.out (keep=_Key_ tag y z _Index_);\n"
      "  set data.c;\n"
      "  where _Key_ = 'M.A' and _Type_ = 'RESID';\n"
      "  length tag $ 4;\n"
      "  retain y z;\n"
      "  tag = &T;\n"
      "  byname _VarId_ _Value_;\n"
      "  output;\n"
      "run;\n";
  Settings s;
  Setting t;
  t.isText = true;
  t.text = "x'); run";  // a value, never code
  s["T"] = t;
  ASSERT_EQ(runCode(code, s), 0) << logText();
  EXPECT_EQ(slurp(dir("WORK") / "OUT.csv"),
            "_Key_,_Index_,tag,y,z\n"
            "M.A,0,x');,0.5,.\n"
            "M.A,2,x');,-1.25,.\n"
            "M.A,1,x');,-1.25,7\n"
            "M.A,0,x');,-1.25,3\n"
            "M.A,2,x');,-1.25,4\n");
  EXPECT_NE(logText().find("The data set WORK.OUT has 5 observations and 5 variables."), std::string::npos);
}

TEST_F(RunnerTest, DropAndImplicitOutput) {
  ASSERT_EQ(runCode("data work.k (drop=_Type_ _VarId_);\n set data.c;\n where _Key_ = 'M.B';\n n = 1;\nrun;\n", {}), 0)
      << logText();
  EXPECT_EQ(slurp(dir("WORK") / "K.csv"), "_Key_,_Index_,_Value_,n\nM.B,0,99,1\n");
}

TEST_F(RunnerTest, AppendAddsRowsUnderTheBaseVariables) {
  spit(dir("data") / "E.csv", "_Key_,_Index_,_VarId_,_Type_,_Value_,extra\nM.C,0,Q,RESID,1.5,8\n");
  ASSERT_EQ(runCode("append base=data.c data=data.e;\nrun;\n", {}), 0) << logText();
  EXPECT_EQ(slurp(dir("data") / "C.csv"), std::string(kCompanion) + "M.C,0,Q,RESID,1.5\n");
  EXPECT_NE(logText().find("WARNING: The variable extra of DATA.E is not in DATA.C"), std::string::npos);
  // A base that does not exist is made from the rows appended.
  ASSERT_EQ(runCode("append base=work.new data=data.e;\nrun;\n", {}), 0) << logText();
  EXPECT_EQ(slurp(dir("WORK") / "NEW.csv"), slurp(dir("data") / "E.csv"));
}

// Everything outside the language is refused with one ERROR, and no
// member is made or changed: not even by the steps before the failing one.
TEST_F(RunnerTest, RefusalsChangeNothing) {
  const std::string ok = "data work.first; set data.c; run;\n";
  struct Case {
    std::string code;
    const char* why;
  } cases[] = {
      {"%let x = 1;", "'%' on line 2 is not part of the step language"},
      {"data work.a; set data.c; x = &MISSING; run;", "the setting MISSING on line 2 was not given"},
      {"data nolib.a; set data.c; run;", "the library NOLIB of NOLIB.A is not assigned"},
      {"data work.a; set data.nope; run;", "the data set DATA.NOPE does not exist"},
      {"data work.a; set data.c; where _Key_ = 'M.A;\nrun;", "a quoted literal on line 2 is not closed"},
      {"proc x; run;", "a DATA, TRANSPOSE or APPEND step expected"},
      {"data work.a; set data.c; where _Index_ = 'x'; run;", "compared with a value of another type"},
      {"data work.a; set data.c; run", "';' expected"},
      {"data work.a; set data.c;", "has no RUN statement"},
      {"data work.a; set data.c; 'my var'n = 1; run;", "the name literal 'my var' is not a variable name"},
      {"data work.a; set data.c; x = 1" + std::string(1100, ' ') + "; run;", "line 2 of the submitted code is longer than 1024"},
      {"transpose data=data.c out=work.a by=_VarId_ id=_VarId_ value=_Value_; columns a; run;",
       "numeric BY and VALUE variable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    minihost::resetCounters();
    const long before = (long)logText().size();
    EXPECT_EQ(runCode(ok + c.code, {}), -1);
    const std::string log = logText().substr((size_t)before);
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
    size_t errors = 0;
    for (size_t p = 0; (p = log.find("ERROR:", p)) != std::string::npos; ++p) ++errors;
    EXPECT_EQ(errors, 1u) << log;
    EXPECT_FALSE(tvxtest::fs::exists(dir("WORK") / "A.csv"));
    EXPECT_EQ(slurp(dir("data") / "C.csv"), kCompanion);
  }
  // The language is checked whole before any step runs.
  EXPECT_FALSE(tvxtest::fs::exists(dir("WORK") / "FIRST.csv"));
}

// Jobs: code written in pieces runs once; settings reach it; a reference
// that is open already is reported as present and is kept at its close.
TEST_F(RunnerTest, JobsCollectPiecesAndSettings) {
  namespace sub = minihost::coderun;
  const int open0 = sub::jobsOpen();
  int32_t existed = -1, status = -1;
  HostSubmitJob* j = sub::jobOpen("CMPSUBM", &existed, &status);
  ASSERT_NE(j, nullptr);
  EXPECT_EQ(existed, 0);
  int32_t existed2 = -1;
  HostSubmitJob* j2 = sub::jobOpen("cmpsubm", &existed2, &status);
  ASSERT_NE(j2, nullptr);
  EXPECT_EQ(existed2, 1);
  sub::jobClose(j2, existed2);
  const std::string a = "data work.j; set data.c; where _Key_ = &K", b = "; v = &N; run;";
  EXPECT_EQ(sub::jobWrite(j, a.data(), (int32_t)a.size()), 0);
  EXPECT_EQ(sub::jobWrite(j, b.data(), (int32_t)b.size()), 0);
  EXPECT_EQ(sub::jobWriteEnd(j), 0);
  EXPECT_EQ(sub::jobSetText(j, "K", "M.B", 3), 0);
  EXPECT_EQ(sub::jobSetNumber(j, "N", 2.6, 4), 0);  // flag 4: a whole number
  EXPECT_NE(sub::jobSetNumber(j, "bad name", 1, 0), 0);
  int32_t completion = 1;
  EXPECT_EQ(sub::jobRun(j, &completion), 0);
  EXPECT_EQ(completion, 0) << logText();
  EXPECT_EQ(slurp(dir("WORK") / "J.csv"), "_Key_,_Index_,_VarId_,_Type_,_Value_,v\nM.B,0,Y,RESID,99,3\n");
  // A run of failing code reports a negative completion.
  const std::string bad = "data work.j2; set data.none; run;";
  sub::jobWrite(j, bad.data(), (int32_t)bad.size());
  sub::jobWriteEnd(j);
  EXPECT_EQ(sub::jobRun(j, &completion), 0);
  EXPECT_LT(completion, 0);
  sub::jobClose(j, 0);
  EXPECT_EQ(sub::jobsOpen(), open0);
  // Closed without keeping it, the reference is gone: a new open makes it.
  HostSubmitJob* j3 = sub::jobOpen("CMPSUBM", &existed, &status);
  EXPECT_EQ(existed, 0);
  sub::jobClose(j3, 0);
}

}  // namespace
