// Program services between run groups: open, reset, clear and part clear,
// the extended look-ups, execution reports and program text.
#include <gtest/gtest.h>

#include <string>

#include "minihost/program/program.h"
#include "test/minihost/program_support.h"

using progtest::isMissing;
using progtest::LogCapture;
using progtest::Model;

namespace {

TEST(ProgramServices, OpenMakesTheProgramOnceAndRefusesNoHandle) {
  const HostProgram& S = minihost::kProgram;
  ProgramHandle h{};
  ASSERT_EQ(S.open(&h), 0);
  void* first = h.host;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(S.open(&h), 0);
  EXPECT_EQ(h.host, first);
  EXPECT_NE(S.open(nullptr), 0);
  S.destroy(&h);
}

TEST(ProgramServices, ClearLetsANewProgramCompileOverTheSameSymbols) {
  Model m;
  ASSERT_EQ(m.compile("array a[2] a1 a2 (5 6); retain r 10; r = r + 1; y = a[2] + lag(x) + r;"), 0);
  SymbolRecord* x = m.sym("x");
  ASSERT_NE(x, nullptr);
  m.set("x", 1);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("r"), 11);
  ASSERT_EQ(m.S.clear(&m.h), 0);
  EXPECT_FALSE(m.S.ready(&m.h));
  EXPECT_EQ(m.S.infoGet('l', &m.h), 0);
  // The same array name declared again with another size, no retain, no lag.
  ASSERT_EQ(m.compile("array a[3] a1-a3 (1 2 3); y = a[3] * x + r;"), 0);
  EXPECT_EQ(m.sym("x"), x);  // the symbol the procedure holds survives
  EXPECT_EQ(m.S.infoGet('l', &m.h), 0);
  m.set("x", 2);
  m.set("r", 4);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("y"), 3 * 2 + 4);
  EXPECT_EQ(m.sym("a")->nElements, 3);
  int arrays = 0;
  for (SymbolRecord* s = m.S.symFirst(&m.h); s; s = s->next) arrays += s->kind == 'a';
  EXPECT_EQ(arrays, 1);
  EXPECT_EQ(m.S.depListHas(m.h.deps, m.sym("y"), 0), 1);
}

TEST(ProgramServices, PartClearDropsOnlyThatSection) {
  Model m;
  ASSERT_EQ(m.S.sectionAdd(kSectionTest, "t1", "t = 2 * x;", 10, &m.h), 0);
  ASSERT_EQ(m.S.sectionAdd(kSectionEstimate, "e1", "e = x + 1;", 10, &m.h), 0);
  ASSERT_EQ(m.compile("y = x;"), 0);
  m.set("x", 3);
  m.section = kSectionTest;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("t"), 6);
  ASSERT_EQ(m.S.partClear(1, &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0);
  m.set("t", -1);
  EXPECT_EQ(m.run(), 0);  // an empty section runs and sets nothing
  EXPECT_DOUBLE_EQ(m.get("t"), -1);
  m.section = kSectionEstimate;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("e"), 4);
  m.section = kSectionModel;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("y"), 3);
  EXPECT_NE(m.S.partClear(5, &m.h), 0);
}

TEST(ProgramServices, ResetStartsLagsAndRetainedValuesAfresh) {
  Model m;
  ASSERT_EQ(m.compile("retain n 0; n = n + 1; z = lag(x);"), 0);
  for (double v : {1.0, 2.0}) {
    m.set("x", v);
    EXPECT_EQ(m.obs(), 0);
  }
  EXPECT_DOUBLE_EQ(m.get("n"), 2);
  EXPECT_DOUBLE_EQ(m.get("z"), 1);
  ASSERT_EQ(m.S.reset(&m.h), 0);
  m.set("x", 7);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("n"), 1);
  EXPECT_TRUE(isMissing(m.get("z")));
  EXPECT_TRUE(m.S.ready(&m.h));  // code stays
}

TEST(ProgramServices, ExtendedLookUps) {
  Model m;
  ASSERT_EQ(m.compile("y = a * x;"), 0);
  const HostProgram& S = m.S;
  SymbolRecord* y = m.sym("Y");
  EXPECT_EQ(S.symFindEx("y", 1, 'v', &m.h), y);
  EXPECT_EQ(S.symFindEx("y", 1, 'a', &m.h), y);  // the caller compares kinds
  EXPECT_EQ(S.symFindEx("nope", 4, 'v', &m.h), nullptr);
  EXPECT_EQ(S.symCreateEx("y", 1, 'v', 'n', 0, &m.h), nullptr);  // name taken
  SymbolRecord* c = S.symCreateEx("label1", 6, 'v', 'c', 3, &m.h);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->name), "LABEL1");
  EXPECT_EQ(c->type, 'c');
  EXPECT_EQ(c->subclass, 3);
  EXPECT_TRUE(symFlagA(c) & kSymACreated);
  EXPECT_EQ(S.symFind("label1", 6, &m.h), c);

  SymbolRecord* k = S.symFindAt("Abc d", 5, &m.h);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->kind, 'l');
  EXPECT_EQ(k->type, 'c');
  EXPECT_EQ(std::string(k->text, (size_t)k->length), "Abc d");
  EXPECT_EQ(S.symFindAt("Abc d", 5, &m.h), k);
  EXPECT_NE(S.symFindAt("ABC D", 5, &m.h), k);  // case is kept
  EXPECT_EQ(S.symFind("Abc d", 5, &m.h), nullptr);  // not a variable name

  EXPECT_EQ(S.symLookupAt("y", &m.h), y);
  EXPECT_EQ(S.symLookupAt("@Y/@A", &m.h), nullptr);
  EXPECT_EQ(S.symLookupAt(nullptr, &m.h), nullptr);
}

TEST(ProgramServices, ExecVarsSetLabelsTermsByTheirExpressions) {
  Model m;
  ASSERT_EQ(m.S.sectionAdd(kSectionEstimate, "est", "e1 = a + b; e2 = a * 2;", 23, &m.h), 0);
  ASSERT_EQ(m.compile("y = a * x + b;"), 0);
  SymbolList terms{};
  m.S.listInit(&terms, 2, &m.h);
  m.S.listAdd(&terms, m.sym("e1"), &m.h);
  m.S.listAdd(&terms, m.sym("e2"), &m.h);
  SymbolInfo* given = m.S.symInfoAlloc(&m.h);
  given->label = "mine";
  given->labelLen = 4;
  m.sym("e2")->info = given;
  ASSERT_EQ(m.S.execVarsSet(&terms, nullptr, 8, &m.h), 0);
  ASSERT_NE(m.sym("e1")->info, nullptr);
  const std::string l1(m.sym("e1")->info->label, (size_t)m.sym("e1")->info->labelLen);
  EXPECT_NE(l1.find('A'), std::string::npos);
  EXPECT_NE(l1.find('+'), std::string::npos);
  EXPECT_EQ(std::string(m.sym("e2")->info->label), "mine");  // a label of its own stays
  m.S.listAdd(&terms, nullptr, &m.h);
  EXPECT_NE(m.S.execVarsSet(&terms, nullptr, 8, &m.h), 0);
  m.S.listFree(&terms);
}

TEST(ProgramServices, ErrorReportAndDump) {
  Model m;
  ASSERT_TRUE(m.add("if x > 1 then abort; t = 1 / x;", kSectionTest));
  ASSERT_EQ(m.compile("y = log(x);"), 0);
  LogCapture log;
  m.set("x", -1);
  EXPECT_EQ(m.obs(), 0);  // a domain error: a note, y missing
  m.section = kSectionTest;
  m.set("x", 2);
  const int rc = m.run();
  EXPECT_EQ(rc, kExecAbort);
  m.S.execErrorReport(rc, &m.h);
  m.S.execErrorReport(kExecClean, &m.h);
  m.S.execErrorDump(0, &m.h);
  const std::string t = log.text();
  EXPECT_NE(t.find("ABORT statement ended the execution in the TEST code of \"section\""), std::string::npos) << t;
  EXPECT_NE(t.find("1 program error since the last reset"), std::string::npos) << t;
  EXPECT_NE(t.find("X=2"), std::string::npos) << t;
  EXPECT_NE(t.find("Y=."), std::string::npos) << t;
  EXPECT_EQ(t.find("_ITER_="), std::string::npos) << t;  // level 0: the program's own variables
  LogCapture log1;
  m.S.execErrorDump(1, &m.h);
  EXPECT_NE(log1.text().find("_ITER_="), std::string::npos);
}

TEST(ProgramServices, TextFindAndListing2) {
  Model m;
  ASSERT_TRUE(m.add("y = a * x; /* ;_q_U_i_T_; */ z = 1;"));
  EXPECT_EQ(m.S.textFind(";_q_U_i_T_;", 11, &m.h), 1);
  EXPECT_EQ(m.S.textFind(";_Q_U_I_T_;", 11, &m.h), 0);
  EXPECT_EQ(m.S.textFind("", 0, &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0);
  LogCapture log;
  ASSERT_EQ(m.S.listing2(&m.h), 0);
  const std::string t = log.text();
  EXPECT_NE(t.find("Dependency Listing"), std::string::npos);
  EXPECT_NE(t.find("Code Listing"), std::string::npos);
}

}  // namespace
