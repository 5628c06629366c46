// Model-program language: LEAVE and CONTINUE in every kind of DO loop,
// arrays with lower bounds, routines of the model program called from the
// other sections, and run-time errors that end an observation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "minihost/program/deriv.h"
#include "minihost/program/program.h"
#include "test/minihost/program_support.h"

using minihost::program::Decl;
using progtest::isMissing;
using progtest::LogCapture;
using progtest::Model;

namespace {

struct ValueCase {
  const char* text;
  const char* var;
  double want;
};

// Compiles each text, runs two observations (hidden loop state must not
// leak from one to the next) and checks one variable.
void runCases(const ValueCase* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const ValueCase& c = cases[i];
    LogCapture log;
    Model m;
    ASSERT_EQ(m.compile(c.text), 0) << c.text << "\n" << log.text();
    for (int obs = 0; obs < 2; ++obs) {
      EXPECT_EQ(m.obs(), 0) << c.text;
      EXPECT_DOUBLE_EQ(m.get(c.var), c.want) << c.text << " (observation " << obs + 1 << ")";
    }
  }
}

}  // namespace

TEST(ProgramLoops, LeaveAndContinueOverAValueList) {
  const ValueCase cases[] = {
      {"tot = 0; do k = 1, 3, 7; if k = 3 then leave; tot = tot + k; end;", "TOT", 1},
      {"tot = 0; do k = 1, 3, 7; if k = 3 then leave; tot = tot + k; end;", "K", 3},
      {"tot = 0; do k = 1, 3, 7; if k = 3 then continue; tot = tot + k; end;", "TOT", 8},
      {"tot = 0; do k = 1, 3, 7; if k = 3 then continue; tot = tot + k; end;", "K", 7},
      // LEAVE in the middle of a TO specification skips the values after it too.
      {"tot = 0; do k = 1 to 3, 10, 20; if k = 2 then leave; tot = tot + k; end;", "TOT", 1},
      {"tot = 0; do k = 1 to 3, 10, 20; if k = 10 then leave; tot = tot + k; end;", "TOT", 6},
      {"tot = 0; do k = 1 to 3, 10, 20; if k = 10 then continue; tot = tot + k; end;", "TOT", 26},
      // LEAVE ends the inner loop only.
      {"tot = 0; do k = 1, 2; do j = 5, 6, 7; if j = 6 then leave; tot = tot + 10 * k + j; end; end;", "TOT", 40},
      {"tot = 0; do k = 1, 2, 3; do j = 1 to 10; if j = 2 then leave; tot = tot + j; end; if k = 2 then leave; end;",
       "TOT", 2},
      // Through a SELECT group and a DO group.
      {"tot = 0; do k = 1, 2, 3; select(k); when(2) leave; otherwise tot = tot + k; end; end;", "TOT", 1},
      {"tot = 0; do k = 4, 5, 6; if k = 5 then do; tot = tot + 100; leave; end; tot = tot + k; end;", "TOT", 104},
      {"tot = 0; do k = 1, 2, 3 while(tot < 100); if k = 3 then leave; tot = tot + k; end;", "TOT", 3},
      // A recursive call that leaves its own run of the loop does not end the caller's.
      {"function g(n); s = 0; do k = 1, 2, 3; if n > 0 and k = 1 then s = s + g(n - 1);"
       " if k = 2 and n = 0 then leave; s = s + k; end; return(s); endsub; r = g(1);",
       "R", 7},
      // The loop after a left one starts afresh.
      {"tot = 0; do k = 1, 2; leave; end; do k = 3, 4; tot = tot + k; end;", "TOT", 7},
  };
  runCases(cases, sizeof cases / sizeof *cases);
}

// A DO group (DO; ... END;) is not a loop: LEAVE and CONTINUE in it act on
// the loop around it.
TEST(ProgramLoops, LeaveInsideADoGroupActsOnTheLoop) {
  const ValueCase cases[] = {
      {"tot = 0; do i = 1 to 10; if i = 4 then do; leave; end; tot = tot + i; end;", "TOT", 6},
      {"tot = 0; do i = 1 to 5; if i = 2 then do; continue; end; tot = tot + i; end;", "TOT", 13},
      {"tot = 0; n = 0; do while(n < 10); n = n + 1; do; if n = 3 then leave; end; tot = tot + n; end;", "TOT", 3},
      {"tot = 0; n = 0; do until(n >= 5); n = n + 1; do; if n = 2 then continue; end; tot = tot + n; end;", "TOT",
       13},
  };
  runCases(cases, sizeof cases / sizeof *cases);
  for (const char* t : {"do; leave; end;", "do; continue; end;", "select(1); when(1) leave; end;"}) {
    LogCapture log;
    Model m;
    EXPECT_NE(m.compile(t), 0) << t;
    EXPECT_NE(log.text().find("Line 1: "), std::string::npos) << t << log.text();
    EXPECT_NE(log.text().find("outside a DO loop."), std::string::npos) << t << log.text();
  }
}

TEST(ProgramArrays, LowerBoundsIndexFromTheBound) {
  LogCapture log;
  Model m;
  ASSERT_EQ(m.compile("array a[2:4] a2-a4;\n"
                      "array m[0:2, 1:3] m1-m9;\n"
                      "array t{-1:1} _temporary_ (5 6 7);\n"
                      "array im(3:4);\n"
                      "do i = lbound(a) to hbound(a); a[i] = 10 * i; end;\n"
                      "do r = 0 to 2; do c = 1 to 3; m[r, c] = 10 * r + c; end; end;\n"
                      "tm = t[-1] + t[1];\n"
                      "t[0] = t[0] + 1;\n"
                      "im[4] = 8;\n"
                      "s = sum(of a[*]);\n"
                      "d = dim(a) * 100 + dim2(m) * 10 + dim(m, 1);\n"
                      "lb = lbound(t) * 100 + lbound1(m) * 10 + lbound(m, 2);\n"
                      "hb = hbound(t) * 100 + hbound2(m) * 10 + hbound(m, 1);\n"),
            0)
      << log.text();
  ASSERT_EQ(m.obs(), 0) << log.text();
  EXPECT_DOUBLE_EQ(m.get("A2"), 20);
  EXPECT_DOUBLE_EQ(m.get("A4"), 40);
  EXPECT_DOUBLE_EQ(m.get("M1"), 1);    // m[0, 1]
  EXPECT_DOUBLE_EQ(m.get("M4"), 11);   // m[1, 1]
  EXPECT_DOUBLE_EQ(m.get("M9"), 23);   // m[2, 3]
  EXPECT_DOUBLE_EQ(m.get("TM"), 12);
  EXPECT_DOUBLE_EQ(m.get("IM2"), 8);   // implicit elements are named by position
  EXPECT_DOUBLE_EQ(m.get("S"), 90);
  EXPECT_DOUBLE_EQ(m.get("D"), 333);
  EXPECT_DOUBLE_EQ(m.get("LB"), -100 + 0 + 1);
  EXPECT_DOUBLE_EQ(m.get("HB"), 100 + 30 + 2);
  // The temporary array keeps its values across observations.
  ASSERT_EQ(m.obs(), 0);
  SymArrayInfo* in = m.S.symArrayInfoGet(&m.h, "T", 1, 1);
  ASSERT_NE(in, nullptr);
  ASSERT_EQ(in->nDim, 1);
  EXPECT_EQ(in->dim[0], 3u);
  EXPECT_DOUBLE_EQ(static_cast<double*>(in->data)[1], 8);   // t[0]: 6 + 1 + 1
  SymArrayInfo* mi = m.S.symArrayInfoGet(&m.h, "M", 1, 1);
  ASSERT_NE(mi, nullptr);
  ASSERT_EQ(mi->nDim, 2);
  EXPECT_EQ(mi->dim[0], 3u);   // extents only
  EXPECT_EQ(mi->dim[1], 3u);
  EXPECT_EQ(mi->dimProd, 9u);
}

TEST(ProgramArrays, SubscriptsOutsideLowerBoundsFail) {
  struct Case { double k; int status; const char* message; } cases[] = {
      {2, kExecClean, nullptr},
      {4, kExecClean, nullptr},
      {1, kExecFailure, "ERROR: Array subscript out of range for A: 1 (line 2)."},
      {5, kExecFailure, "ERROR: Array subscript out of range for A: 5 (line 2)."},
      {-1, kExecFailure, "ERROR: Array subscript out of range for A: -1 (line 2)."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Model m;
    m.P().bindData({"k"});
    ASSERT_EQ(m.compile("array a[2:4] a2-a4;\na[k] = 1;\ndone = 1;"), 0);
    m.set("K", c.k);
    EXPECT_EQ(m.obs(), c.status) << c.k;
    if (c.message) {
      EXPECT_NE(log.text().find(c.message), std::string::npos) << c.k << "\n" << log.text();
      EXPECT_TRUE(isMissing(m.get("DONE"))) << c.k;
    } else {
      EXPECT_DOUBLE_EQ(m.get("A" + std::to_string((int)c.k)), 1);
    }
  }
  // Negative bounds in two dimensions: t[-1, 5] is the first element, t[0, 6] the last.
  Model m;
  m.P().bindData({"i", "j"});
  ASSERT_EQ(m.compile("array t[-1:0, 5:6] _temporary_ (1 2 3 4);\nv = t[i, j];"), 0);
  struct Sub { double i, j, v; int status; } subs[] = {
      {-1, 5, 1, kExecClean}, {-1, 6, 2, kExecClean}, {0, 5, 3, kExecClean}, {0, 6, 4, kExecClean},
      {1, 5, 0, kExecFailure}, {0, 4, 0, kExecFailure}, {-2, 6, 0, kExecFailure}};
  LogCapture log;
  for (const Sub& s : subs) {
    m.set("I", s.i);
    m.set("J", s.j);
    EXPECT_EQ(m.obs(), s.status) << s.i << "," << s.j;
    if (s.status == kExecClean) {
      EXPECT_DOUBLE_EQ(m.get("V"), s.v) << s.i << "," << s.j;
    }
  }
}

TEST(ProgramArrays, BoundErrorsAreCompileErrors) {
  const std::vector<progtest::CompileErrorCase> cases = {
      {"array a[3:1] x y z;", "Line 1: The array A has the bounds 3:1, which hold no element."},
      {"array a[2:4] a1 a2;", "Line 1: The array A has 3 elements but 2 variables are named."},
      {"array a[0:1, 0:1] _temporary_ (1 2 3 4 5);", "Line 1: Too many initial values for the array A."},
      {"array a[2:3] p q;\nx = dim(y);", "Line 2: The first argument of DIM must be an array."},
      {"array a[2:3] p q;\nx = hbound(a, 2);", "Line 2: The array A has no dimension 2."},
      {"array a[2:3] p q;\nx = lbound3(a);", "Line 2: The array A has no dimension 3."},
      {"array a[2:3] p q;\nx = dim2(a, 1);", "Line 2: The function DIM2 takes 1 argument(s), not 2."},
      {"array a[2:3] p q;\nx = dim(a, k);", "Line 2: The dimension in DIM must be a whole number."},
      {"array a[2:3] p q;\nx = dim();", "Line 2: The function DIM takes 1 or 2 argument(s), not 0."},
      {"array a[2:4] a2-a4;\nx = a[1, 2];", "Line 2: The array A has 1 dimension(s) but is used with 2 subscript(s)."},
      {"array a[2] x1-x99999999999999999999;", "Line 1: The variable range in the array A is not valid."},
      {"array a[0:1000, 100];", "Line 1: The array A has 100100 elements; an array of variables holds at most 100000"},
      {"array a[5000, 5000] _temporary_;", "Line 1: The array A is too large."},
      {"x = sum(of y1-y99999999999999999999);", "Line 1: The variable range Y1-Y99999999999999999999 is not valid."},
  };
  progtest::expectCompileErrors(cases);
}

// The intermediate form keeps a bound pair apart from two dimensions.
TEST(ProgramArrays, ParserTagsLowerBounds) {
  auto p = progtest::parseProgram("array a[2:3, 4] x1-x4;\narray b{-1:1} _temporary_;");
  ASSERT_EQ(p->syntaxErrors, 0);
  ASSERT_EQ(p->stmts.size(), 2u);
  std::vector<int> roles;
  std::vector<double> values;
  for (const auto* s : p->stmts)
    for (const auto* e : s->operands)
      if (e->role == minihost::parse::kRoleDim || e->role == minihost::parse::kRoleLowBound) {
        roles.push_back(e->role);
        values.push_back(e->kind == minihost::parse::ExprKind::Number ? e->number : -e->kids.at(0)->number);
      }
  using minihost::parse::kRoleDim;
  using minihost::parse::kRoleLowBound;
  EXPECT_EQ(roles, (std::vector<int>{kRoleLowBound, kRoleDim, kRoleDim, kRoleLowBound, kRoleDim}));
  EXPECT_EQ(values, (std::vector<double>{2, 3, 4, -1, 1}));
}

namespace {

const char* const kRoutines =
    "function f(u); return(u * a + 1); endsub;\n"
    "function fac(n); if n <= 1 then return(1); return(n * fac(n - 1)); endsub;\n"
    "function lg(u); return(log(u)); endsub;\n"
    "subroutine twice(p); outargs p; p = p * 2; endsub;\n"
    "y = f(x);\n";

void addModel(Model& m) {
  m.P().declare(Decl::Parms, "a", 2, true, "");
  m.P().declare(Decl::Endogenous, "y", 0, false, "");
  ASSERT_TRUE(m.add(kRoutines));
}

}  // namespace

TEST(ProgramRoutines, ModelRoutinesRunFromEverySection) {
  LogCapture log;
  Model m;
  addModel(m);
  const std::string test = "_t1 = f(a) - 3; _t2 = fac(4) + f(fac(3))";
  ASSERT_EQ(m.S.sectionAdd(kSectionTest, "t", test.data(), (int32_t)test.size(), &m.h), 0);
  const std::string res = "_r1 = lg(a) * 2";
  ASSERT_EQ(m.S.sectionAdd(kSectionRestrict, "r", res.data(), (int32_t)res.size(), &m.h), 0);
  ASSERT_TRUE(m.add("q = 3; call twice(q); e1 = f(q) + fac(3);", kSectionEstimate));
  ASSERT_EQ(m.S.codeGen(&m.h), 0) << log.text();
  m.set("X", 3);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("PRED.Y"), 7);
  m.section = kSectionTest;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("_T1"), 2);
  EXPECT_DOUBLE_EQ(m.get("_T2"), 24 + 13);
  m.section = kSectionRestrict;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("_R1"), 2 * std::log(2.0));
  m.section = kSectionEstimate;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("Q"), 6);
  EXPECT_DOUBLE_EQ(m.get("E1"), 13 + 6);
  // The model section still runs its own code after the others called into it.
  m.section = kSectionModel;
  m.set("A", 3);
  m.set("X", 2);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("PRED.Y"), 7);
}

TEST(ProgramRoutines, ErrorsInACalledRoutineNameItsLine) {
  LogCapture log;
  Model m;
  addModel(m);
  const std::string test = "_t1 = lg(a - 5) + 1";
  ASSERT_EQ(m.S.sectionAdd(kSectionTest, "t", test.data(), (int32_t)test.size(), &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0) << log.text();
  m.section = kSectionTest;
  m.errors = 0;
  EXPECT_EQ(m.run(), 0);
  EXPECT_EQ(m.errors, 1);
  EXPECT_TRUE(isMissing(m.get("_T1")));
  EXPECT_NE(log.text().find("NOTE: Invalid argument to function LOG at line 3 column"), std::string::npos)
      << log.text();
}

TEST(ProgramRoutines, SectionRoutinesStayInTheirSection) {
  struct Case { const char* test; const char* estimate; const char* message; } cases[] = {
      // A TEST section's own routine is not seen from ESTIMATE.
      {"function g(u); return(u + 1); endsub; t1 = g(1);", "e1 = g(2);", "Line 1: Undefined function or array G."},
      // A section cannot define a routine of the model program again.
      {"function f(u); return(u); endsub; t1 = f(1);", "e1 = 1;", "Line 1: The routine name F is already defined."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Model m;
    addModel(m);
    ASSERT_TRUE(m.add(c.test, kSectionTest));
    ASSERT_TRUE(m.add(c.estimate, kSectionEstimate));
    EXPECT_NE(m.S.codeGen(&m.h), 0) << c.test;
    EXPECT_NE(log.text().find(c.message), std::string::npos) << c.test << "\n" << log.text();
  }
  // Its own routine runs in the section itself, and the model's routines still
  // run from the model after the failed compile above left them alone.
  LogCapture log;
  Model m;
  addModel(m);
  ASSERT_TRUE(m.add("function g(u); return(f(u) + 1); endsub; t1 = g(1);", kSectionTest));
  ASSERT_EQ(m.S.codeGen(&m.h), 0) << log.text();
  m.section = kSectionTest;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("T1"), 4);
}

// Compiling the model section again keeps the routines callable from the
// sections compiled against the earlier code.
TEST(ProgramRoutines, RecompiledModelRedefinesItsRoutines) {
  LogCapture log;
  Model m;
  addModel(m);
  const std::string test = "_t1 = f(10)";
  ASSERT_EQ(m.S.sectionAdd(kSectionTest, "t", test.data(), (int32_t)test.size(), &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0) << log.text();
  m.P().clearSection(0);
  ASSERT_TRUE(m.add("y = 1;\nfunction f(u); return(u - 1); endsub;"));
  ASSERT_EQ(m.S.codeGen(&m.h), 0) << log.text();
  m.section = kSectionTest;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("_T1"), 9);
  // A routine the new model no longer defines ends the observation.
  m.P().clearSection(0);
  ASSERT_TRUE(m.add("y = 1;"));
  ASSERT_EQ(m.S.codeGen(&m.h), 0) << log.text();
  EXPECT_EQ(m.run(), kExecFailure);
  EXPECT_NE(log.text().find("ERROR: The routine F has no compiled code (line 1)."), std::string::npos) << log.text();
}

// Programs that do not end in an observation, or fail at run time: an ERROR
// line naming the statement's line and status 5, then the next observation
// runs normally.
TEST(ProgramErrors, RunTimeFailuresNameTheLine) {
  struct Case { const char* text; const char* message; } cases[] = {
      {"n = 0;\ndo while(1);\nn = n + 1;\nend;", "ERROR: A DO loop ran more than 1000 iterations in one observation; the loop does not end (line 4)."},
      {"n = 0;\ndo i = 1 to 2;\ni = 1;\nend;", "the loop does not end (line 4)."},
      {"n = 0;\ndo k = 1, 2;\ndo until(0);\nend;\nend;", "the loop does not end (line 4)."},
      {"n = 0;\nagain: n = n + 1;\ngoto again;", "ERROR: GOTO statements jumped more than 1000 times in one observation; the jumps do not end (line 3)."},
      {"n = 0;\nback: n = n + 1;\nif n > 0 then goto back;", "the jumps do not end (line 3)."},
      {"function f(n);\nreturn(f(n + 1));\nendsub;\nr = f(1);", "recursion without end) in F (line 2)."},
      {"subroutine s(n);\ncall s(n);\nendsub;\ncall s(1);", "recursion without end) in S (line 2)."},
      {"r = 1;\nagain: link again;", "ERROR: LINK statements nested more than 10000 deep (line 2)."},
      {"array v[2:3] v2 v3;\nk = 9;\nv[k] = 1;", "ERROR: Array subscript out of range for V: 9 (line 3)."},
      {"k = 5;\nselect(k);\nwhen(1) r = 1;\nend;", "ERROR: No WHEN clause of the SELECT statement at line 2 matches"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Model m;
    m.P().loopLimit = 1000;
    ASSERT_EQ(m.compile(c.text), 0) << c.text << "\n" << log.text();
    EXPECT_EQ(m.obs(), kExecFailure) << c.text;
    EXPECT_EQ(m.obs(), kExecFailure) << c.text;   // the same again, nothing left over
    EXPECT_NE(log.text().find(c.message), std::string::npos) << c.text << "\n" << log.text();
  }
}

// Derivatives of a TEST expression go through the statements of a model
// routine it calls: exact values.
TEST(ProgramRoutines, TestSectionDerivativesThroughAModelRoutine) {
  LogCapture log;
  Model m;
  m.P().declare(Decl::Parms, "a", 1.5, true, "");
  m.P().declare(Decl::Parms, "b", 0.5, true, "");
  m.P().declare(Decl::Endogenous, "y", 0, false, "");
  ASSERT_TRUE(m.add("function cube(u); t = u * u; return(t * u); endsub;\ny = cube(a) * x;"));
  const std::string test = "_t = cube(a * b) + b";
  ASSERT_EQ(m.S.sectionAdd(kSectionTest, "t", test.data(), (int32_t)test.size(), &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0) << log.text();
  const HostProgram& S = minihost::programService();   // with the derivative services
  SymbolList rows{}, cols{};
  S.listInit(&rows, 4, &m.h);
  S.listInit(&cols, 4, &m.h);
  S.listAdd(&rows, m.sym("_T"), &m.h);
  S.listAdd(&cols, m.sym("A"), &m.h);
  S.listAdd(&cols, m.sym("B"), &m.h);
  SparsePattern pat{};
  ASSERT_EQ(S.derivPattern(&pat, &rows, &cols, 20, nullptr, nullptr, kSectionTest, 1, &m.h), 0) << log.text();
  ASSERT_EQ(pat.cells.count, 2);
  m.section = kSectionTest;
  int32_t errors = 0;
  ASSERT_EQ(S.exec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errors, 0, &m.h), 0) << log.text();
  const double u = 1.5 * 0.5;
  EXPECT_DOUBLE_EQ(m.get("_T"), u * u * u + 0.5);
  EXPECT_DOUBLE_EQ(*pat.cells.items[0]->value, 3 * u * u * 0.5);
  EXPECT_DOUBLE_EQ(*pat.cells.items[1]->value, 3 * u * u * 1.5 + 1);
  // The model section still runs, derivatives requested or not.
  m.section = kSectionModel;
  m.set("X", 2);
  ASSERT_EQ(S.exec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &errors, 0, &m.h), 0) << log.text();
  EXPECT_DOUBLE_EQ(m.get("PRED.Y"), 1.5 * 1.5 * 1.5 * 2);
  S.codeBlockFree(&pat);
  S.listFree(&rows);
  S.listFree(&cols);
}

// Only jumps back count against the bound: forward GOTOs in a long loop do not.
TEST(ProgramErrors, ForwardGotosDoNotCountAsIterations) {
  Model m;
  m.P().loopLimit = 1000;
  ASSERT_EQ(m.compile("n = 0;\ndo i = 1 to 900;\ngoto skip;\nn = -1000;\nskip: n = n + 1;\nend;"), 0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("N"), 900);
}

// PUT and character assignments build their text at run time, observation
// after observation (a build with sanitizers also checks that none of it
// leaks). N is set after the PUT, so each observation shows it missing.
TEST(ProgramErrors, PutLinesLongerThanAShortString) {
  LogCapture log;
  Model m;
  ASSERT_EQ(m.compile("length c $ 40;\nc = 'a character value longer than sixteen';\n"
                      "put 'the first item of a long line' c= n=;\nn = 1;"),
            0);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(m.obs(), 0);
  const std::string t = log.text();
  EXPECT_NE(t.find("the first item of a long line C=a character value longer than sixteen N=."), std::string::npos)
      << t;
}

// Found by the mutation search: a LENGTH without "$" for a character
// variable changed its length and not its storage, and a character value
// then ran over the symbol's record.
TEST(ProgramErrors, LengthOfACharacterVariableResizesItsStorage) {
  LogCapture log;
  Model m;
  ASSERT_EQ(m.compile("length c $ 4;\nlength c 40;\nc = 'a value of more than sixteen characters';"), 0)
      << log.text();
  EXPECT_EQ(m.obs(), 0);
  SymbolRecord* c = m.sym("C");
  ASSERT_EQ(c->type, 'c');
  ASSERT_EQ(c->length, 40);
  EXPECT_EQ(std::string(c->text, 40), "a value of more than sixteen characters ");
  struct Case { const char* text; const char* message; } cases[] = {
      {"length c $ 0;", "Line 1: The length 0 is not valid."},
      {"length c $ 99999;", "Line 1: The length 99999 is not valid."},
      {"length c 40000;", "Line 1: The length 40000 is not valid."},
  };
  for (const Case& k : cases) {
    LogCapture log2;
    Model bad;
    EXPECT_NE(bad.compile(k.text), 0) << k.text;
    EXPECT_NE(log2.text().find(k.message), std::string::npos) << k.text << "\n" << log2.text();
  }
}
