// Program services between run groups: open, reset, clear and part clear,
// the extended look-ups, execution reports and program text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "minihost/program/program.h"
#include "test/minihost/program_support.h"

using progtest::isMissing;
using progtest::LogCapture;
using progtest::Model;

namespace {

// The second open gets a handle that already holds a host and must leave that pointer as it is.
// Were another program made there, the first would be lost, because destroy runs once, on whatever
// the handle holds last.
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
  // The retained r starts at 10 and the one observation adds 1, giving 11. This proves the first
  // program ran, so the checks after clear start from used state rather than a fresh handle.
  EXPECT_DOUBLE_EQ(m.get("r"), 11);
  ASSERT_EQ(m.S.clear(&m.h), 0);
  EXPECT_FALSE(m.S.ready(&m.h));
  EXPECT_EQ(m.S.infoGet('l', &m.h), 0);
  // The same array name declared again with another size, no retain, no lag.
  ASSERT_EQ(m.compile("array a[3] a1-a3 (1 2 3); y = a[3] * x + r;"), 0);
  EXPECT_EQ(m.sym("x"), x);  // the symbol the procedure holds survives
  EXPECT_EQ(m.S.infoGet('l', &m.h), 0);
  m.set("x", 2);
  // Without the retain statement r is an ordinary input, so the test has to set it. With a[3] = 3,
  // x = 2 and r = 4, y comes to 10; an 11 or a 10 left in r by the first program would show.
  m.set("r", 4);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("y"), 3 * 2 + 4);
  EXPECT_EQ(m.sym("a")->nElements, 3);
  int arrays = 0;
  // Walks the whole symbol chain through next, because a look-up by name would find one a and hide
  // a second. Two records of kind 'a' would mean that the first declaration outlived the clear.
  for (SymbolRecord* s = m.S.symFirst(&m.h); s; s = s->next) arrays += s->kind == 'a';
  EXPECT_EQ(arrays, 1);
  EXPECT_EQ(m.S.depListHas(m.h.deps, m.sym("y"), 0), 1);
}

TEST(ProgramServices, PartClearDropsOnlyThatSection) {
  Model m;
  // The last number before the handle is the length of the text, here 10 characters. Both sections
  // go in before compile, so one code generation covers them together with the model text.
  ASSERT_EQ(m.S.sectionAdd(kSectionTest, "t1", "t = 2 * x;", 10, &m.h), 0);
  ASSERT_EQ(m.S.sectionAdd(kSectionEstimate, "e1", "e = x + 1;", 10, &m.h), 0);
  ASSERT_EQ(m.compile("y = x;"), 0);
  m.set("x", 3);
  m.section = kSectionTest;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("t"), 6);
  // The number 1 selects the test section, and the stored code has to be generated again before
  // the next run. The other two sections keep their text: e = 3 + 1 = 4 and y = 3 are still
  // computed below.
  ASSERT_EQ(m.S.partClear(1, &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0);
  // With x still 3 the dropped statement would set t to 6, so -1 is a value that only an untouched
  // t can show.
  m.set("t", -1);
  EXPECT_EQ(m.run(), 0);  // an empty section runs and sets nothing
  EXPECT_DOUBLE_EQ(m.get("t"), -1);
  m.section = kSectionEstimate;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("e"), 4);
  m.section = kSectionModel;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("y"), 3);
  // A section number that partClear does not accept gives a nonzero status.
  EXPECT_NE(m.S.partClear(5, &m.h), 0);
}

TEST(ProgramServices, ResetStartsLagsAndRetainedValuesAfresh) {
  Model m;
  ASSERT_EQ(m.compile("retain n 0; n = n + 1; z = lag(x);"), 0);
  for (double v : {1.0, 2.0}) {
    m.set("x", v);
    EXPECT_EQ(m.obs(), 0);
  }
  // Two observations step n from 0 to 2, and in the second one lag(x) hands back the x of the
  // first, which is 1.
  EXPECT_DOUBLE_EQ(m.get("n"), 2);
  EXPECT_DOUBLE_EQ(m.get("z"), 1);
  ASSERT_EQ(m.S.reset(&m.h), 0);
  m.set("x", 7);
  EXPECT_EQ(m.obs(), 0);
  // n counts again from its initial 0. The lag has no earlier observation to give, so z is
  // missing; a 2 there would be the x from before the reset.
  EXPECT_DOUBLE_EQ(m.get("n"), 1);
  EXPECT_TRUE(isMissing(m.get("z")));
  EXPECT_TRUE(m.S.ready(&m.h));  // code stays
}

TEST(ProgramServices, ExtendedLookUps) {
  Model m;
  ASSERT_EQ(m.compile("y = a * x;"), 0);
  const HostProgram& S = m.S;
  SymbolRecord* y = m.sym("Y");
  // The symbol was fetched as "Y" and is found here as "y": names are matched without regard to
  // case and stored in capitals, as the LABEL1 check below shows.
  EXPECT_EQ(S.symFindEx("y", 1, 'v', &m.h), y);
  EXPECT_EQ(S.symFindEx("y", 1, 'a', &m.h), y);  // the caller compares kinds
  EXPECT_EQ(S.symFindEx("nope", 4, 'v', &m.h), nullptr);
  EXPECT_EQ(S.symCreateEx("y", 1, 'v', 'n', 0, &m.h), nullptr);  // name taken
  // The arguments after the name are its length, the kind, the type and the subclass, and the
  // checks below find type and subclass in the record. A name already in use gives null instead of
  // the existing symbol, unlike symCreate.
  SymbolRecord* c = S.symCreateEx("label1", 6, 'v', 'c', 3, &m.h);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::string(c->name), "LABEL1");
  EXPECT_EQ(c->type, 'c');
  EXPECT_EQ(c->subclass, 3);
  EXPECT_TRUE(symFlagA(c) & kSymACreated);
  EXPECT_EQ(S.symFind("label1", 6, &m.h), c);

  // symFindAt makes a literal when there is none yet and returns the same record for the same text
  // afterwards. Its text is compared through k->length, not up to a terminator.
  SymbolRecord* k = S.symFindAt("Abc d", 5, &m.h);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->kind, 'l');
  EXPECT_EQ(k->type, 'c');
  EXPECT_EQ(std::string(k->text, (size_t)k->length), "Abc d");
  EXPECT_EQ(S.symFindAt("Abc d", 5, &m.h), k);
  EXPECT_NE(S.symFindAt("ABC D", 5, &m.h), k);  // case is kept
  EXPECT_EQ(S.symFind("Abc d", 5, &m.h), nullptr);  // not a variable name

  EXPECT_EQ(S.symLookupAt("y", &m.h), y);
  // Text that matches no symbol and a null pointer both come back as null, so a caller has one
  // result to test for.
  EXPECT_EQ(S.symLookupAt("@Y/@A", &m.h), nullptr);
  EXPECT_EQ(S.symLookupAt(nullptr, &m.h), nullptr);
}

// Names are looked up in any case, whole or as prefix plus name, short or
// longer than a name of the language, and every symbol stays found while
// thousands more are made after it.
TEST(ProgramServices, LookUpsByNameInAnyCaseAndLength) {
  Model m;
  ASSERT_EQ(m.compile("y = a * x; resid.y = y - x;"), 0);
  const HostProgram& S = m.S;
  SymbolRecord* r = m.sym("RESID.Y");
  ASSERT_NE(r, nullptr);
  // One look-up split into a prefix and a name. A null want means that the joined name must not be
  // found.
  struct Case {
    const char *pre, *name;
    SymbolRecord* want;
  };
  // The split may fall anywhere, as only the joined name counts: "resid" with ".y" finds the same
  // symbol as "resid." with "y". A prefix on its own, RESID.YY and PRED.Y name nothing in this
  // program and must give null.
  for (const Case& c : {Case{"resid.", "y", r}, Case{"ReSiD.", "Y", r}, Case{"", "resid.y", r}, Case{"resid", ".y", r},
                        Case{"resid.", "", nullptr}, Case{"resid.", "yy", nullptr}, Case{"pred.", "y", nullptr}})
    EXPECT_EQ(S.symFindPrefixed(c.pre, (int32_t)std::strlen(c.pre), c.name, (int32_t)std::strlen(c.name), &m.h), c.want)
        << c.pre << c.name;
  // A null prefix of length 0 counts as no prefix, so the whole name may be passed as the second
  // part.
  EXPECT_EQ(S.symFindPrefixed(nullptr, 0, "resid.y", 7, &m.h), r);

  // Longer than any buffer a look-up puts a name together in.
  const std::string lower(300, 'q'), upperName(300, 'Q');
  SymbolRecord* q = S.symCreate(lower.c_str(), (int32_t)lower.size(), 'v', 'n', &m.h);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(std::string(q->name), upperName);
  EXPECT_EQ(S.symFind(upperName.c_str(), (int32_t)upperName.size(), &m.h), q);
  // 120 and 180 characters join to the full 300, given in lower case while the stored name is in
  // capitals.
  EXPECT_EQ(S.symFindPrefixed(lower.c_str(), 120, lower.c_str() + 120, 180, &m.h), q);
  // One character short of the name: the length takes part in the match, so a leading piece of a
  // name does not find it.
  EXPECT_EQ(S.symFind(lower.c_str(), 299, &m.h), nullptr);

  std::vector<SymbolRecord*> made;
  // Records are handed out as plain pointers, so the table may grow but must not move them. The
  // pointers r, q and those in made are compared with fresh look-ups after all 5000 have been
  // added.
  for (int i = 0; i < 5000; ++i) {
    const std::string n = "v" + std::to_string(i);
    made.push_back(S.symCreate(n.c_str(), (int32_t)n.size(), 'v', 'n', &m.h));
    ASSERT_NE(made.back(), nullptr);
  }
  EXPECT_EQ(S.symFind("resid.y", 7, &m.h), r);
  EXPECT_EQ(S.symFind(lower.c_str(), (int32_t)lower.size(), &m.h), q);
  // Every seventh name is a sample of 715 look-ups spread over the whole range, made in the other
  // case from the one used at creation.
  for (int i = 0; i < 5000; i += 7) {
    const std::string n = "V" + std::to_string(i);
    EXPECT_EQ(S.symFind(n.c_str(), (int32_t)n.size(), &m.h), made[(size_t)i]) << n;
  }
  // Made again under a name in another case: the symbol there already.
  EXPECT_EQ(S.symCreate("V4999", 5, 'v', 'n', &m.h), made.back());
}

TEST(ProgramServices, ExecVarsSetLabelsTermsByTheirExpressions) {
  Model m;
  ASSERT_EQ(m.S.sectionAdd(kSectionEstimate, "est", "e1 = a + b; e2 = a * 2;", 23, &m.h), 0);
  ASSERT_EQ(m.compile("y = a * x + b;"), 0);
  SymbolList terms{};
  m.S.listInit(&terms, 2, &m.h);
  m.S.listAdd(&terms, m.sym("e1"), &m.h);
  m.S.listAdd(&terms, m.sym("e2"), &m.h);
  // e2 gets its info record before execVarsSet runs, which is the state of a term that was
  // labelled by someone else. e1 has none, so the call has to make both the record and the label.
  SymbolInfo* given = m.S.symInfoAlloc(&m.h);
  given->label = "mine";
  given->labelLen = 4;
  m.sym("e2")->info = given;
  ASSERT_EQ(m.S.execVarsSet(&terms, nullptr, 8, &m.h), 0);
  ASSERT_NE(m.sym("e1")->info, nullptr);
  // The label is read by labelLen. Only an A and a plus sign are looked for, which ties it to the
  // expression a + b without fixing its spacing.
  const std::string l1(m.sym("e1")->info->label, (size_t)m.sym("e1")->info->labelLen);
  EXPECT_NE(l1.find('A'), std::string::npos);
  EXPECT_NE(l1.find('+'), std::string::npos);
  EXPECT_EQ(std::string(m.sym("e2")->info->label), "mine");  // a label of its own stays
  // A list holding a null entry makes execVarsSet fail. It is also a third entry in a list set up
  // for 2, so listAdd has to cope with more than the size first given.
  m.S.listAdd(&terms, nullptr, &m.h);
  EXPECT_NE(m.S.execVarsSet(&terms, nullptr, 8, &m.h), 0);
  m.S.listFree(&terms);
}

TEST(ProgramServices, ErrorReportAndDump) {
  Model m;
  // With x = 2 the condition holds and ABORT ends the section before t = 1 / x is reached.
  ASSERT_TRUE(m.add("if x > 1 then abort; t = 1 / x;", kSectionTest));
  ASSERT_EQ(m.compile("y = log(x);"), 0);
  LogCapture log;
  m.set("x", -1);
  EXPECT_EQ(m.obs(), 0);  // a domain error: a note, y missing
  m.section = kSectionTest;
  m.set("x", 2);
  const int rc = m.run();
  EXPECT_EQ(rc, kExecAbort);
  // Takes the status that run returned to say how the execution ended. The call with kExecClean
  // follows to show that a clean status is accepted too.
  m.S.execErrorReport(rc, &m.h);
  m.S.execErrorReport(kExecClean, &m.h);
  m.S.execErrorDump(0, &m.h);
  // The log is copied here, before a second capture is opened for the level 1 dump, so that the
  // two levels can be compared apart from each other.
  const std::string t = log.text();
  EXPECT_NE(t.find("ABORT statement ended the execution in the TEST code of \"section\""), std::string::npos) << t;
  // The model run had a domain error and the test section an abort, yet the count is 1, so the two
  // events do not both add to it.
  EXPECT_NE(t.find("1 program error since the last reset"), std::string::npos) << t;
  EXPECT_NE(t.find("X=2"), std::string::npos) << t;
  // y is still missing from the failed logarithm of -1, and the dump prints a missing value as a
  // period.
  EXPECT_NE(t.find("Y=."), std::string::npos) << t;
  EXPECT_EQ(t.find("_ITER_="), std::string::npos) << t;  // level 0: the program's own variables
  LogCapture log1;
  m.S.execErrorDump(1, &m.h);
  EXPECT_NE(log1.text().find("_ITER_="), std::string::npos);
}

TEST(ProgramServices, TextFindAndListing2) {
  Model m;
  ASSERT_TRUE(m.add("y = a * x; /* ;_q_U_i_T_; */ z = 1;"));
  // The text sits inside a program comment, so the search must run over the source as entered. The
  // next call differs in case alone and finds nothing, and an empty text counts as not found.
  EXPECT_EQ(m.S.textFind(";_q_U_i_T_;", 11, &m.h), 1);
  EXPECT_EQ(m.S.textFind(";_Q_U_I_T_;", 11, &m.h), 0);
  EXPECT_EQ(m.S.textFind("", 0, &m.h), 0);
  // The text came in through add and not compile, so the test generates the code itself before
  // asking for a listing of it.
  ASSERT_EQ(m.S.codeGen(&m.h), 0);
  LogCapture log;
  ASSERT_EQ(m.S.listing2(&m.h), 0);
  const std::string t = log.text();
  EXPECT_NE(t.find("Dependency Listing"), std::string::npos);
  EXPECT_NE(t.find("Code Listing"), std::string::npos);
}

}  // namespace

namespace {

TEST(ProgramArrays, CompiledArrayInformation) {
  Model m;
  ASSERT_EQ(m.compile("array b[2,3] b1-b6; array t[2,2] _temporary_ (1 2 3 4); y = t[2,1] + b[2,3];"), 0);
  const HostProgram& S = m.S;
  // The last argument says whether the information may be made: 0 only looks for it, 1 creates it
  // on demand. Hence null here and a record on the next call.
  EXPECT_EQ(S.symArrayInfoGet(&m.h, "b", 1, 0), nullptr);  // not made yet
  SymArrayInfo* b = S.symArrayInfoGet(&m.h, "b", 1, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->nDim, 2);
  EXPECT_EQ(b->dim[0], 2u);
  EXPECT_EQ(b->dim[1], 3u);
  EXPECT_EQ(b->dimProd, 6u);
  // mult[0] is the step from one row to the next, which equals the number of columns. Element
  // [2,3] lies at (2-1)*3 + (3-1) = 5 counted from 0, the sixth variable b6.
  EXPECT_EQ(b->mult[0], 3u);
  EXPECT_EQ(b->data, nullptr);  // elements are variables of their own
  EXPECT_EQ(S.symArrayCreate2(m.sym("b"), &m.h), b);  // taken from the symbol
  SymArrayInfo* t = S.symArrayInfoGet(&m.h, "t", 1, 1);
  ASSERT_NE(t, nullptr);
  const int32_t sub[2] = {2, 1};
  // Subscripts count from 1. For the 2 by 2 array, [2,1] lies at (2-1)*2 + 0 = 2 counted from 0,
  // so the cell holds the third initial value, 3.
  double* cell = static_cast<double*>(S.symAccessNum(t, sub));
  ASSERT_NE(cell, nullptr);
  EXPECT_DOUBLE_EQ(*cell, 3);
  *cell = 30;
  m.set("b6", 1);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("y"), 31);  // the program sees the value written
  // y is a plain variable, so even the creating form gives null and does not turn it into an
  // array.
  EXPECT_EQ(S.symArrayInfoGet(&m.h, "y", 1, 1), nullptr);
}

TEST(ProgramArrays, MatrixAccessors) {
  Model m;
  ASSERT_EQ(m.compile("y = 1;"), 0);
  const HostProgram& S = m.S;
  // A matrix symbol made by hand starts as a single numeric element: one dimension and a product
  // of 1. The test then fills in shape and storage itself, as the code that owns such a matrix has
  // to.
  SymbolRecord* mat = S.symCreateEx("m", 1, 'm', 'n', 0, &m.h);
  SymArrayInfo* in = S.symArrayCreate(mat, &m.h);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->nDim, 1);
  EXPECT_EQ(in->dimProd, 1u);
  EXPECT_EQ(in->type, 'n');
  EXPECT_EQ(in->matType, 'n');
  EXPECT_EQ(S.symArrayCreate(mat, &m.h), in);
  EXPECT_EQ(S.symArrayInfoGet(&m.h, "M", 1, 0), in);

  // A 3x3 matrix in full storage, row by row.
  in->nDim = 2;
  // Row step, dimensions and product must agree, since the accessors go by these fields. With a
  // step of 3, element (2,3) lies at 1*3 + 2 = 5, and because each cell holds its own position the
  // expected value is 5 as well.
  in->dim[0] = in->dim[1] = 3;
  in->mult[0] = 3;
  in->dimProd = 9;
  auto* full = static_cast<double*>(S.memAlloc(&m.h, 9 * sizeof(double)));
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full[8], 0.0);  // zero-filled
  for (int k = 0; k < 9; ++k) full[k] = k;
  in->data = full;
  struct Case { int32_t i, j; double want; };
  for (const Case& c : {Case{1, 1, 0}, Case{2, 3, 5}, Case{3, 1, 6}, Case{3, 3, 8}}) {
    const int32_t sub[2] = {c.i, c.j};
    auto* v = static_cast<double*>(S.symAccessNum(in, sub));
    ASSERT_NE(v, nullptr);
    EXPECT_DOUBLE_EQ(*v, c.want) << c.i << "," << c.j;
  }
  // Each subscript has to be checked against its own dimension. (1,4) would land on position 3,
  // well inside the nine cells, yet it is outside the matrix and must give null just like rows 0
  // and 4.
  for (auto bad : {std::pair{0, 1}, std::pair{4, 1}, std::pair{1, 4}}) {
    const int32_t sub[2] = {bad.first, bad.second};
    EXPECT_EQ(S.symAccessNum(in, sub), nullptr);
  }

  // The same matrix packed symmetric: 6 values of the lower triangle.
  in->matType = 's';
  // The dimensions stay 3 by 3 while the product drops to the 6 values stored, and the first six
  // cells of the same storage are reused.
  in->dimProd = 6;
  // The digits of each value are its row and column. For i >= j the position is i*(i-1)/2 + j - 1,
  // and otherwise the subscripts trade places: (2,3) becomes (3,2), position 3 + 1 = 4, value 32.
  const double packed[6] = {11, 21, 22, 31, 32, 33};
  for (int k = 0; k < 6; ++k) full[k] = packed[k];
  for (const Case& c : {Case{1, 1, 11}, Case{2, 1, 21}, Case{1, 2, 21}, Case{3, 2, 32}, Case{2, 3, 32}, Case{3, 3, 33}}) {
    const int32_t sub[2] = {c.i, c.j};
    auto* v = static_cast<double*>(S.symAccessNumSx(in, sub));
    ASSERT_NE(v, nullptr);
    EXPECT_DOUBLE_EQ(*v, c.want) << c.i << "," << c.j;
  }
  const int32_t out[2] = {4, 1};
  EXPECT_EQ(S.symAccessNumSx(in, out), nullptr);

  // Character elements of 4 bytes.
  SymbolRecord* cm = S.symCreateEx("cm", 2, 'm', 'c', 0, &m.h);
  SymArrayInfo* ci = S.symArrayCreate(cm, &m.h);
  // length is the size of one element in bytes, so 3 elements take the 12 bytes allocated below.
  ci->length = 4;
  ci->dim[0] = 3;
  ci->dimProd = 3;
  ci->data = S.memAlloc(&m.h, 12);
  std::memcpy(ci->data, "abcdefghijkl", 12);
  const int32_t two[1] = {2};
  // Element 2 begins at (2-1)*4 = 4, which gives "efgh". Elements lie end to end with no
  // terminator, so the string has to be built with an explicit length.
  EXPECT_EQ(std::string(static_cast<char*>(S.symAccessChar(ci, two)), 4), "efgh");
  const int32_t four[1] = {4};
  EXPECT_EQ(S.symAccessChar(ci, four), nullptr);
  in->data = nullptr;
  const int32_t one[2] = {1, 1};
  EXPECT_EQ(S.symAccessNum(in, one), nullptr);  // no storage
}

}  // namespace

namespace {

// The array record t is fetched before the clear and used after it. The record must therefore stay
// readable while its storage goes away, and an access through it has to give null rather than the
// address of a released cell.
TEST(ProgramArrays, ClearedProgramLeavesNoStorageBehindAnArray) {
  Model m;
  ASSERT_EQ(m.compile("array t[2] _temporary_ (1 2); y = t[1];"), 0);
  SymArrayInfo* t = m.S.symArrayInfoGet(&m.h, "t", 1, 1);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(t->data, nullptr);
  ASSERT_EQ(m.S.clear(&m.h), 0);
  const int32_t one[1] = {1};
  EXPECT_EQ(m.S.symAccessNum(t, one), nullptr);
  EXPECT_EQ(m.S.symArrayInfoGet(&m.h, "t", 1, 1), nullptr);  // the name is free again
}

}  // namespace

namespace {

// A distribution frame as the procedure builds it: name, x, parameters.
struct DistFrame {
  // Raw bytes that f() views as a call frame, aligned for the pointers in it. The fullest frame
  // built here is the two-part normal mixture with nine arguments: name, x, the count and six
  // values. add checks no bound, so look at this size before passing more.
  alignas(8) unsigned char bytes[72 + 16 * 8] = {};
  HostTextDesc name{};
  HostCallFrame* f() { return reinterpret_cast<HostCallFrame*>(bytes); }
  // Sets up the two arguments that the CDF and quantile tests share: the distribution name through
  // a text descriptor, and x by address. The frame points into its own object, at name, so a
  // DistFrame must not be copied or moved once built, and dist and x must outlive it.
  DistFrame(void* lib, const char* dist, double* x) {
    f()->library = lib;
    f()->kind = 1;
    f()->one = 1;
    f()->argCount = 2;
    name.length = std::strlen(dist);
    name.text = dist;
    hostCallArg(f(), 0)->kind = 6;
    hostCallArg(f(), 0)->ptr = &name;
    hostCallArg(f(), 1)->kind = 1;
    hostCallArg(f(), 1)->ptr = x;
  }
  // Takes the next free slot and raises the count in one step. With flag 0, p is the address of a
  // double; with flag 2 it is a symbol whose value is used. Either way the value is read at the
  // call, so tests change a variable and call again.
  void add(void* p, uint8_t flag) {
    HostCallArg* a = hostCallArg(f(), f()->argCount++);
    a->kind = 1;
    a->flag = flag;
    a->ptr = p;
  }
};

// Gets a routine in two steps, name to id and then id to entry, and gives null if the name is not
// known as a function.
HostRoutineEntry load(const char* name) {
  const HostProgram& S = minihost::kProgram;
  int32_t id = -1;
  // Starts as a valid address, so the null expected after the call can only have been written by
  // routineFind.
  void* info = &id;
  if (S.routineFind(S.routineLibrary(), name, (int32_t)std::strlen(name), 'U', &info, &id)) return nullptr;
  EXPECT_EQ(info, nullptr);
  HostRoutineEntry e = nullptr;
  EXPECT_EQ(S.functionLoad(S.routineLibrary(), id, &e), 0);
  return e;
}

// Reference values from mpmath (30 digits): ncdf(1.96), ncdf(1.5),
// ncdf(0.5); the t quantiles by findroot on 1 - I_{v/(v+t^2)}(v/2, 1/2)/2
// and, for one degree of freedom, tan(pi (p - 1/2)).
TEST(ProgramRoutines, CdfAndQuantileThroughFrames) {
  HostRoutineEntry cdf = load("CDF"), quantile = load("quantile");
  ASSERT_NE(cdf, nullptr);
  ASSERT_NE(quantile, nullptr);
  void* lib = minihost::kProgram.routineLibrary();
  double x = 1.96, r = 0;
  DistFrame n(lib, "NORMAL  ", &x);  // a blank-padded name
  EXPECT_EQ(cdf(n.f(), &r), 0);
  EXPECT_NEAR(r, 0.9750021048517795, 1e-14);
  x = 1.5;  // the frame reads x at each call
  EXPECT_EQ(cdf(n.f(), &r), 0);
  EXPECT_NEAR(r, 0.9331927987311419, 1e-14);

  // A parameter read through its symbol (flag 2) and one by value.
  Model m;
  // Compiling is just a way to get a symbol named df, as the program is not run. The value the
  // quantile sees comes from set.
  ASSERT_EQ(m.compile("df = 10;"), 0);
  m.set("df", 10);
  double p = 0.975;
  DistFrame t(lib, "t", &p);
  t.add(m.sym("df"), 2);
  EXPECT_EQ(quantile(t.f(), &r), 0);
  EXPECT_NEAR(r, 2.2281388519862747, 1e-12);
  // The same frame is used again: changing the value behind the symbol is enough to move from 10
  // degrees of freedom to 1.
  m.set("df", 1);
  EXPECT_EQ(quantile(t.f(), &r), 0);
  EXPECT_NEAR(r, 12.706204736174705, 1e-10);
  double scale = 2;
  // Mean and scale follow x in that order, and both are given by address. x is still 1.5 when the
  // frame is built and becomes 2 before the call.
  DistFrame ln(lib, "NORMAL", &x);
  double mu = 1;
  ln.add(&mu, 0);
  ln.add(&scale, 0);
  x = 2;
  EXPECT_EQ(cdf(ln.f(), &r), 0);
  EXPECT_NEAR(r, 0.6914624612740131, 1e-14);  // (2 - 1) / 2 = 0.5 standard deviations
}

TEST(ProgramRoutines, FailuresGiveAStatusAndAMissingResult) {
  const HostProgram& S = minihost::kProgram;
  void* lib = S.routineLibrary();
  int32_t id = -1;
  // The status of routineFind covers an unknown name, a known name asked for as the wrong kind,
  // and a null library. The id given to functionLoad below belongs to no routine that it can load.
  EXPECT_NE(S.routineFind(lib, "NOSUCH", 6, 'U', nullptr, &id), 0);
  EXPECT_NE(S.routineFind(lib, "CDF", 3, 'B', nullptr, &id), 0);  // not a call routine
  EXPECT_NE(S.routineFind(nullptr, "CDF", 3, 'U', nullptr, &id), 0);
  HostRoutineEntry e = nullptr;
  EXPECT_NE(S.functionLoad(lib, 7, &e), 0);
  HostRoutineEntry cdf = load("CDF"), quantile = load("QUANTILE");
  ASSERT_NE(cdf, nullptr);
  double x = 0.5, r = 0;
  DistFrame unknown(lib, "NOSUCH", &x);
  EXPECT_NE(cdf(unknown.f(), &r), 0);
  EXPECT_TRUE(isMissing(r));
  DistFrame chi(lib, "CHISQ", &x);  // chi-square needs its degrees of freedom
  EXPECT_NE(cdf(chi.f(), &r), 0);
  EXPECT_TRUE(isMissing(r));
  double p = 1.5;  // not a probability
  DistFrame q(lib, "NORMAL", &p);
  EXPECT_NE(quantile(q.f(), &r), 0);
  EXPECT_TRUE(isMissing(r));
}

// QUANTILE of the noncentral chi-square (a second parameter) and the
// noncentral F (a third), against SciPy's ncx2 and ncf, and of the normal
// mixture, against the root of its CDF (test/minihost/data/
// make_noncentral_reference.py); each quantile's CDF gives u back. A
// noncentrality of 0 is the central law; a negative one, mixture weights
// that do not sum to 1 and a u of 0 or 1 give no value.
TEST(ProgramRoutines, NoncentralAndMixtureQuantiles) {
  HostRoutineEntry cdf = load("CDF"), quantile = load("QUANTILE");
  ASSERT_NE(cdf, nullptr);
  ASSERT_NE(quantile, nullptr);
  void* lib = minihost::kProgram.routineLibrary();
  struct Case {
    double u, want;
  };
  // u has to be the very variable the frame was built on, because it carries the input of both
  // calls: first the probability for the quantile, then that quantile as x for the CDF. A failed
  // ASSERT in here leaves only the lambda, not the test.
  auto check = [&](DistFrame& fr, double& u, std::initializer_list<Case> cases, double tol, const char* what) {
    for (const Case& c : cases) {
      u = c.u;
      double r = 0;
      ASSERT_EQ(quantile(fr.f(), &r), 0) << what << " u " << c.u;
      // The tolerance is relative to the expected value, so the tiny quantiles at u = 1e-6 are
      // held to as many digits as the large ones.
      EXPECT_NEAR(r, c.want, tol * std::fabs(c.want)) << what << " u " << c.u;
      double back = 0;
      u = r;
      ASSERT_EQ(cdf(fr.f(), &back), 0) << what;
      // The allowed error shrinks with the nearer tail. At u = 0.999999 the smaller side is 1e-6,
      // which leaves 1e-15 + 1e-15; a fixed tolerance would let a poor tail pass.
      EXPECT_NEAR(back, c.u, 1e-9 * std::min(c.u, 1 - c.u) + 1e-15) << what << " CDF of the quantile at " << c.u;
    }
  };
  double u = 0, df = 3, nc = 2;
  DistFrame chi(lib, "CHISQUARE", &u);
  chi.add(&df, 0);
  chi.add(&nc, 0);
  check(chi, u,
        {{1e-6, 0.00047097452857681603}, {0.05, 0.6699483286676678}, {0.5, 4.137515123399119},
         {0.95, 12.283753723128006}, {0.999999, 41.882282172554866}},
        1e-8, "noncentral chi-square");
  double n1 = 4, n2 = 10, fnc = 3;
  DistFrame f(lib, "F", &u);
  f.add(&n1, 0);
  f.add(&n2, 0);
  f.add(&fnc, 0);
  check(f, u,
        {{1e-6, 0.001366954059102626}, {0.05, 0.33575153352664}, {0.5, 1.6324667395993642},
         {0.95, 5.849724219434221}, {0.999999, 85.85075250602662}},
        1e-8, "noncentral F");
  double k = 2, w[2] = {0.3, 0.7}, m[2] = {-1, 2}, sd[2] = {0.5, 1.5};
  DistFrame mix(lib, "NORMALMIX", &u);
  mix.add(&k, 0);
  // After the count come all weights, then all means, then all standard deviations. They are
  // passed by address, so the change to w[1] further down reaches this frame without building it
  // again.
  for (double* v : {&w[0], &w[1], &m[0], &m[1], &sd[0], &sd[1]}) mix.add(v, 0);
  check(mix, u,
        {{1e-9, -6.90940349813812}, {0.01, -1.9872141609564689}, {0.3, -0.4224721951309251},
         {0.5, 1.1510927598840413}, {0.9, 3.601355785817213}, {1 - 1e-9, 10.909403505093211}},
        1e-13, "normal mixture");

  // A noncentrality of 0 is the central law: chi-square(3) at 0.5.
  nc = 0;
  u = 0.5;
  double r = 0;
  ASSERT_EQ(quantile(chi.f(), &r), 0);
  EXPECT_NEAR(r, 2.3659738843753377, 1e-12);
  nc = -1;
  EXPECT_NE(quantile(chi.f(), &r), 0);
  EXPECT_TRUE(isMissing(r));
  w[1] = 0.6;  // the weights sum to 0.9
  EXPECT_NE(quantile(mix.f(), &r), 0);
  // Puts the sum back to 1, so that the edge values of u are the one reason left for a refusal.
  w[1] = 0.7;
  for (double edge : {0.0, 1.0}) {
    u = edge;
    EXPECT_NE(quantile(mix.f(), &r), 0) << edge;
  }
}

}  // namespace

namespace {

using minihost::parse::Expr;
using minihost::parse::ExprKind;

struct Trees {
  // A deque keeps the addresses of its elements when more are added at the end. The kids of a node
  // are plain pointers into it, and a vector would break them as it grew.
  std::deque<Expr> nodes;
  // Owns the characters that the text of name and call nodes refers to, so a tree can be used only
  // while its Trees object lives.
  minihost::parse::Arena texts;
  Expr* name(const char* n) { Expr& e = nodes.emplace_back(); e.kind = ExprKind::Name; e.text = texts.keep(n); return &e; }
  Expr* num(double v) { Expr& e = nodes.emplace_back(); e.kind = ExprKind::Number; e.number = v; return &e; }
  // The kids are kept in left, right order. The writer needs that order to decide on parentheses,
  // since a - (b - c) and (a - b) - c differ only in it.
  Expr* bin(int op, Expr* a, Expr* b) {
    Expr& e = nodes.emplace_back();
    e.kind = ExprKind::Binary;
    e.op = op;
    e.kids = {a, b};
    return &e;
  }
  Expr* neg(Expr* a) { Expr& e = nodes.emplace_back(); e.kind = ExprKind::Unary; e.op = minihost::parse::kOpNeg; e.kids = {a}; return &e; }
  Expr* call(const char* n, std::vector<Expr*> k) { Expr& e = nodes.emplace_back(); e.kind = ExprKind::Call; e.text = texts.keep(n); e.kids = k; return &e; }
  Expr* list(std::vector<Expr*> k) { Expr& e = nodes.emplace_back(); e.kind = ExprKind::List; e.kids = k; return &e; }
};

TEST(ProgramStatements, StmtBindWritesTheStatementText) {
  namespace ps = minihost::parse;
  Trees t;
  // TEST a = 0, b * (c + d) = 2 ** (-x), (a - b) - (c - d) = f(x, 1), 2 ** 3 ** y = (2 ** 3) ** y
  Expr* piece = t.list({
      t.bin(ps::kOpEq, t.name("A"), t.num(0)),
      t.bin(ps::kOpEq, t.bin(ps::kOpMul, t.name("B"), t.bin(ps::kOpAdd, t.name("C"), t.name("D"))),
            t.bin(ps::kOpPow, t.num(2), t.neg(t.name("X")))),
      t.bin(ps::kOpEq, t.bin(ps::kOpSub, t.bin(ps::kOpSub, t.name("A"), t.name("B")),
                             t.bin(ps::kOpSub, t.name("C"), t.name("D"))),
            t.call("F", {t.name("X"), t.num(1)})),
      t.bin(ps::kOpEq, t.bin(ps::kOpPow, t.num(2), t.bin(ps::kOpPow, t.num(3), t.name("Y"))),
            t.bin(ps::kOpPow, t.bin(ps::kOpPow, t.num(2), t.num(3)), t.name("Y"))),
  });
  Model m;
  // Parentheses appear only where the tree needs them. A difference on the left of a minus goes
  // bare and one on the right is wrapped; for ** it is the other way round, as powers group from
  // the right. The negated exponent is wrapped as well.
  const std::string want =
      "A = 0, B * (C + D) = 2 ** (-X), A - B - (C - D) = F(X, 1), 2 ** 3 ** Y = (2 ** 3) ** Y";
  // With no buffer the call only measures, which lets a caller size its buffer from the result.
  const int32_t n = m.S.stmtBind(&m.h, piece, nullptr, 0);
  ASSERT_EQ(n, (int32_t)want.size());
  std::string buf(16384, '#');
  EXPECT_EQ(m.S.stmtBind(&m.h, piece, buf.data(), (int32_t)buf.size()), n);
  EXPECT_EQ(buf.substr(0, (size_t)n), want);
  EXPECT_EQ(buf[(size_t)n], '#');  // nothing past the text
  // One byte more than the size passed on. The five characters "A = 0" fill the allowance without
  // a terminator, the sixth byte stays as it was, and the full length still comes back, so a
  // result above the size tells the caller that the text was cut.
  char small[6];
  std::memset(small, '#', sizeof small);
  EXPECT_EQ(m.S.stmtBind(&m.h, piece, small, 5), n);
  EXPECT_EQ(std::string(small, 6), "A = 0#");
  EXPECT_EQ(m.S.stmtBind(&m.h, nullptr, buf.data(), 10), 0);
}

TEST(ProgramStatements, StmtBindRefusesAPieceDeeperThanTheParserBuilds) {
  namespace ps = minihost::parse;
  Trees t;
  Model m;
  // a chain of 50,000 terms (a + a + ...): no text, and no crash
  Expr* chain = t.name("A");
  // Each round puts the tree so far on the left of a new addition, so depth grows with every term.
  // Following it without a limit would take tens of thousands of nested calls, hence the result 0
  // and an untouched buffer.
  for (int i = 1; i < 50000; ++i) chain = t.bin(ps::kOpAdd, chain, t.name("A"));
  char buf[16];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(m.S.stmtBind(&m.h, t.list({t.bin(ps::kOpEq, chain, t.num(0))}), buf, sizeof buf), 0);
  EXPECT_EQ(buf[0], '#');
  // at the limit the text is whole
  Expr* ok = t.name("A");
  // Starting at 2, the loop adds kMaxTreeDepth - 2 sums above the first name. That makes
  // kMaxTreeDepth - 1 levels, and the list node around them is the last one allowed.
  for (int i = 2; i < ps::kMaxTreeDepth; ++i) ok = t.bin(ps::kOpAdd, ok, t.name("A"));
  std::string whole(8 * (size_t)ps::kMaxTreeDepth, '#');
  const int32_t n = m.S.stmtBind(&m.h, t.list({ok}), whole.data(), (int32_t)whole.size());
  // There are T = kMaxTreeDepth - 1 terms of one character with T - 1 separators " + " of three
  // between them: T + 3*(T - 1) = 4*T - 3.
  EXPECT_EQ(n, 4 * (ps::kMaxTreeDepth - 1) - 3);
}

}  // namespace

namespace {

// Unlike load, this lets the caller pick the kind, 'U' for a function or 'B' for a call routine,
// passes no info address, and turns a failure of either step into null.
HostRoutineEntry loadKind(const char* name, char kind) {
  const HostProgram& S = minihost::kProgram;
  int32_t id = -1;
  if (S.routineFind(S.routineLibrary(), name, (int32_t)std::strlen(name), kind, nullptr, &id)) return nullptr;
  HostRoutineEntry e = nullptr;
  return S.functionLoad(S.routineLibrary(), id, &e) ? nullptr : e;
}

TEST(ProgramRoutines, StreamInitMakesRandRepeatable) {
  HostRoutineEntry init = loadKind("STREAMINIT", 'B'), rand = loadKind("RAND", 'U');
  ASSERT_NE(init, nullptr);
  ASSERT_NE(rand, nullptr);
  EXPECT_EQ(loadKind("STREAMINIT", 'U'), nullptr);  // a call routine, not a function
  void* lib = minihost::kProgram.routineLibrary();
  double seed = 4321;
  // A frame for the seed alone, so 72 bytes do. Its kind is 2 where DistFrame sets 1, and init is
  // called with a null result because a call routine returns no value.
  alignas(8) unsigned char initBytes[72] = {};
  auto* initFrame = reinterpret_cast<HostCallFrame*>(initBytes);
  initFrame->library = lib;
  initFrame->kind = 2;
  initFrame->one = 1;
  initFrame->argCount = 1;
  initFrame->args[0].kind = 1;
  initFrame->args[0].ptr = &seed;

  double df = 4, r = 0;
  DistFrame chi(lib, "CHISQUARE", nullptr);
  // RAND takes no x. Setting the count back to 1 makes the next add overwrite the unused x slot,
  // so the degrees of freedom come straight after the name.
  chi.f()->argCount = 1;
  chi.add(&df, 0);
  std::vector<double> first, second;
  // Seeding again with the same value before each run must restart the stream. The two series are
  // compared for exact equality, so one draw too many or too few would show.
  for (auto* run : {&first, &second}) {
    ASSERT_EQ(init(initFrame, nullptr), 0);
    for (int k = 0; k < 2000; ++k) {
      ASSERT_EQ(rand(chi.f(), &r), 0);
      ASSERT_GT(r, 0);
      run->push_back(r);
    }
  }
  EXPECT_EQ(first, second);
  double mean = 0;
  for (double v : first) mean += v / (double)first.size();
  EXPECT_NEAR(mean, 4, 0.3);  // chi-square mean df; sd of the mean sqrt(8/2000)

  // TABLE: probabilities .2 and .5; 3 when the draw passes their sum.
  double p1 = 0.2, p2 = 0.5;
  DistFrame table(lib, "TABLE", nullptr);
  table.f()->argCount = 1;
  table.add(&p1, 0);
  table.add(&p2, 0);
  int counts[4] = {0, 0, 0, 0};
  for (int k = 0; k < 4000; ++k) {
    ASSERT_EQ(rand(table.f(), &r), 0);
    // Checked before r is used as an index into counts, where slot 0 is never filled because
    // outcomes start at 1.
    ASSERT_TRUE(r == 1 || r == 2 || r == 3) << r;
    ++counts[(int)r];
  }
  // The standard deviation of such a share is at most sqrt(0.25/4000), about 0.008, so 0.03 leaves
  // room for chance and still tells the three outcomes apart.
  EXPECT_NEAR(counts[1] / 4000.0, 0.2, 0.03);
  EXPECT_NEAR(counts[2] / 4000.0, 0.5, 0.03);
  EXPECT_NEAR(counts[3] / 4000.0, 0.3, 0.03);

  // Both frames hold addresses, so changing seed here and df below is enough to give the next
  // calls bad input.
  seed = 0;  // not a seed
  EXPECT_NE(init(initFrame, nullptr), 0);
  df = -1;
  EXPECT_NE(rand(chi.f(), &r), 0);
  EXPECT_TRUE(isMissing(r));
  DistFrame bad(lib, "NOSUCH", nullptr);
  bad.f()->argCount = 1;
  EXPECT_NE(rand(bad.f(), &r), 0);
}

}  // namespace

namespace {

// Reference values from mpmath (25 digits): the noncentral t CDF as
// quad(ncdf(t sqrt(u/v) - d) * chi-square(v) density(u), [0, inf]); the
// mixture as 0.3 ncdf((0.4 + 1) / 2) + 0.7 ncdf((0.4 - 0.5) / 0.5).
TEST(ProgramRoutines, CopulaCdfs) {
  HostRoutineEntry cdf = loadKind("CDF", 'U');
  ASSERT_NE(cdf, nullptr);
  void* lib = minihost::kProgram.routineLibrary();
  struct Case { double x, df, nc, want; };
  // The third case has a noncentrality of 0 and takes x from the t quantile at 0.975 with 10
  // degrees of freedom, so it must give the central value 0.975 back.
  for (const Case& c : {Case{1.5, 5, 0.8, 0.7145330603783513}, Case{-0.5, 3, -1.2, 0.7660898097474833},
                        Case{2.2281388519862747, 10, 0, 0.975}}) {
    double x = c.x, df = c.df, nc = c.nc, r = 0;
    DistFrame t(lib, "T", &x);
    t.add(&df, 0);
    t.add(&nc, 0);
    ASSERT_EQ(cdf(t.f(), &r), 0);
    EXPECT_NEAR(r, c.want, 1e-10) << c.x << " " << c.df << " " << c.nc;
  }
  double x = 0.4, k = 2, p[2] = {0.3, 0.7}, m[2] = {-1, 0.5}, sd[2] = {2, 0.5}, r = 0;
  DistFrame mix(lib, "NORMALMIX", &x);
  mix.add(&k, 0);
  // Weights, means and deviations go in as whole groups, not part by part. In numbers: 0.3 *
  // ncdf(0.7) + 0.7 * ncdf(-0.2) = 0.2274 + 0.2945 = 0.5219.
  for (double* group : {p, m, sd})
    for (int j = 0; j < 2; ++j) mix.add(&group[j], 0);
  ASSERT_EQ(cdf(mix.f(), &r), 0);
  EXPECT_NEAR(r, 0.5219291077257060, 1e-14);
  k = 3;  // the count disagrees with the arguments
  EXPECT_NE(cdf(mix.f(), &r), 0);
  // The count is put right again, so that the zero standard deviation is what the last call
  // refuses.
  k = 2;
  sd[1] = 0;
  EXPECT_NE(cdf(mix.f(), &r), 0);
}

}  // namespace

namespace {

// Dependencies the procedure adds (an N-equation's residual depends on its
// variable) show in both lists, and a rebuild keeps them.
TEST(ProgramServices, DependenciesAddedByTheProcedure) {
  Model m;
  ASSERT_EQ(m.compile("a = x + 1; b = a * 2;"), 0);
  // RESID.Z does not occur in the compiled text, so it starts with no dependencies and all that
  // the checks find was put there by depAdd.
  SymbolRecord* r = m.S.exprFromText("resid.z", 7, &m.h);
  SymbolRecord* b = m.sym("b");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(m.S.depListHas(m.h.deps, r, 0), 0);
  ASSERT_EQ(m.S.depAdd(m.h.deps, r, b, &m.h), 0);
  ASSERT_EQ(m.S.depAdd(m.h.deps, r, b, &m.h), 0);  // once only
  EXPECT_EQ(m.S.depListHas(m.h.deps, r, 0), 1);
  // The last argument selects the reach: 0 asks for a direct dependency, 1 also follows the chain,
  // here from r to b, from b to a and from a to x.
  EXPECT_EQ(m.S.depTest(m.h.deps, r, b, 0), 1);
  // Through b on a and x.
  EXPECT_EQ(m.S.depTest(m.h.deps, r, m.sym("a"), 1), 1);
  EXPECT_EQ(m.S.depTest(m.h.deps, r, m.sym("x"), 1), 1);
  int direct = 0;
  // Passing null asks for the first entry and passing the previous one asks for the next, until
  // null ends the list. A count of 1 proves that the repeated depAdd added no second entry.
  for (SymbolRecord* s = nullptr; (s = m.S.depListNext(m.h.deps, r, s, 0));) ++direct;
  EXPECT_EQ(direct, 1);
  ASSERT_EQ(m.S.depBuild(0, m.h.deps, &m.h), 0);
  EXPECT_EQ(m.S.depTest(m.h.deps, r, m.sym("x"), 1), 1);
  EXPECT_NE(m.S.depAdd(m.h.deps, nullptr, b, &m.h), 0);
}

TEST(ProgramServices, InitialValuePairsAreKeptWhole) {
  Model m;
  ASSERT_EQ(m.compile("y = x;"), 0);
  SymbolRecord* d = m.S.exprFromText("dert.y", 6, &m.h);
  SymbolRecord* v = m.S.symConstant(2.5, "2.5", 3, &m.h);
  SymbolRecord* items[3] = {d, v, d};
  // The lists are views into one array: pair covers d and v, and withNull begins at v and ends on
  // the slot that is cleared on the next line.
  SymbolList odd{3, items, nullptr}, pair{2, items, nullptr}, withNull{2, items + 1, nullptr};
  items[2] = nullptr;
  EXPECT_NE(m.S.symListTrim(&odd, nullptr, &m.h), 0);
  EXPECT_TRUE(m.P().initPairs.empty());
  ASSERT_EQ(m.S.symListTrim(&pair, nullptr, &m.h), 0);
  ASSERT_EQ(m.P().initPairs.size(), 1u);
  EXPECT_EQ(m.P().initPairs[0].first, d);
  EXPECT_EQ(m.P().initPairs[0].second, v);
  EXPECT_NE(m.S.symListTrim(&withNull, nullptr, &m.h), 0);
  EXPECT_EQ(m.P().initPairs.size(), 1u);  // a refused call keeps the earlier pairs
  ASSERT_EQ(m.S.clear(&m.h), 0);
  EXPECT_TRUE(m.P().initPairs.empty());
}

TEST(ProgramServices, DeclaredListsInDeclarationOrder) {
  Model m;
  // The kinds are mixed and y2 comes twice, while the compiled text assigns y1 first. The lists
  // below must follow the first declaration of each name, not the order of the program text.
  for (auto [k, n] : {std::pair{'e', "y2"}, {'p', "b"}, {'x', "z"}, {'e', "y1"}, {'p', "a"}, {'e', "y2"}, {'i', "w"}})
    ASSERT_EQ(m.S.declare(k, n, (int32_t)std::strlen(n), 0, 0, nullptr, &m.h), 0);
  ASSERT_EQ(m.compile("y1 = a * z; y2 = b + y1;"), 0);
  SymbolList first{}, second{}, parms{};
  ASSERT_EQ(m.S.listInit(&first, 1, &m.h), 0);
  ASSERT_EQ(m.S.listInit(&second, 1, &m.h), 0);
  ASSERT_EQ(m.S.listInit(&parms, 1, &m.h), 0);
  // Kind 'e' goes to the first list, 'x' to the second and 'p' to the third; w, of kind 'i', lands
  // in none of them. The lists were set up for 1 entry, so they also have to grow.
  ASSERT_EQ(m.S.declLists(&first, &second, &parms, &m.h), 0);
  auto names = [](const SymbolList& l) {
    std::string t;
    for (int32_t i = 0; i < l.count; ++i) t += std::string(l.items[i]->name, l.items[i]->nameLen) + " ";
    return t;
  };
  EXPECT_EQ(names(first), "Y2 Y1 ");
  EXPECT_EQ(names(second), "Z ");
  EXPECT_EQ(names(parms), "B A ");
  // Value addresses in list order; they follow a cell the module binds.
  double cell = 42;
  // Moves the value of Y1 to the local cell. The address list must then give that cell for Y1,
  // while Y2 keeps the address held in its own record.
  ASSERT_EQ(m.S.symStorageBind(first.items[1], &cell, 1, &m.h), 0);
  double* addr[2] = {};
  ASSERT_EQ(m.S.symListPrefixed(&first, addr, &m.h), 0);
  EXPECT_EQ(addr[0], first.items[0]->value);
  EXPECT_EQ(addr[1], &cell);
  // Released lists are empty; their symbols stay.
  ASSERT_EQ(m.S.symListRelease(&parms, &m.h), 0);
  EXPECT_EQ(parms.count, 0);
  EXPECT_EQ(parms.items, nullptr);
  EXPECT_NE(m.sym("a"), nullptr);
  // parms is not freed here, because symListRelease has already emptied it.
  m.S.listFree(&first);
  m.S.listFree(&second);
}

}  // namespace

namespace {

// Each area grows with what the program keeps in it.
TEST(ProgramServices, MemoryCountersFollowWhatTheProgramHolds) {
  auto stats = [](Model& m) {
    // Filled with a value no counter should have, so that a slot memStats leaves unwritten is
    // found by the check further down.
    std::vector<uint32_t> c(kProgramMemCounters, 0xFFFFFFFFu);
    EXPECT_EQ(m.S.memStats(&m.h, c.data()), 0);
    return c;
  };
  Model small, big;
  ASSERT_EQ(small.compile("y = x + 1;"), 0);
  std::string text = "array a[50] _temporary_; retain r 0;";
  // Each of the 40 statements brings a new variable, a lag of its own and more code, for example
  // v7 = lag3(x) * 7 + r, so the counters have something to differ by.
  for (int i = 0; i < 40; ++i) text += " v" + std::to_string(i) + " = lag3(x) * " + std::to_string(i) + " + r;";
  ASSERT_EQ(big.compile(text), 0);
  const auto s = stats(small), b = stats(big);
  for (int k : {0, 2, 3, 4, 6, 7}) EXPECT_GT(b[k], s[k]) << "area " << k;
  for (uint32_t v : s) EXPECT_NE(v, 0xFFFFFFFFu);
  ASSERT_NE(big.S.memAlloc(&big.h, 1000), nullptr);
  // Counter 15 must rise by exactly the bytes asked for, while counter 17 only has to grow once an
  // execution state is saved.
  EXPECT_EQ(stats(big)[15], b[15] + 1000);
  void* st = big.S.execStateSave(nullptr, &big.h);
  ASSERT_NE(st, nullptr);
  EXPECT_GT(stats(big)[17], b[17]);
  EXPECT_NE(big.S.memStats(&big.h, nullptr), 0);
}

}  // namespace
