/*
 * Compiles small model programs from text, runs them one observation at a time and compares symbol
 * values, return codes and log lines with results worked out by hand. A typical test declares
 * names or binds data columns on a Model first, because these decide which assignments become
 * equations, then compiles, sets inputs, calls obs() and reads symbols back. obs() executes and
 * finishes an observation while run() leaves it open, and the lag tests depend on that difference.
 * Tests that look for messages hold a LogCapture around the code under test. The random draw words
 * live outside any one program, so the test of their exact values clears them itself.
 */
#include "minihost/program/program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test/minihost/program_support.h"

using minihost::program::Decl;
using progtest::isMissing;
using progtest::LogCapture;
using progtest::Model;

namespace {

// Feeds xs as consecutive observations and collects `out` after each. It starts from whatever
// history the Model already holds, so lags and retained values carry on from earlier calls unless
// the caller resets first. The check inside is an EXPECT because a fatal gtest assertion cannot be
// used in a function that returns a value.
std::vector<double> series(Model& m, const std::string& x, const std::vector<double>& xs, const std::string& out) {
  std::vector<double> r;
  for (double v : xs) {
    m.set(x, v);
    EXPECT_EQ(m.obs(), 0);
    r.push_back(m.get(out));
  }
  return r;
}

// Missing values compare equal to each other here.
void expectSeries(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  // The loop below indexes both vectors by one counter, so unequal sizes must stop here. A fatal
  // assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // A missing value is a NaN, which no equality check accepts, so a wanted missing value needs
    // its own branch.
    if (std::isnan(want[i])) {
      EXPECT_TRUE(isMissing(got[i])) << what << " at " << i << ": " << got[i];
    }
    else EXPECT_DOUBLE_EQ(got[i], want[i]) << what << " at " << i;
  }
}

const double M = kMissing;

}  // namespace

// With a = 1, b = 2 and x = 3 the prediction is 1 + 2 * 3 = 7. Since y is a bound data column, the
// assignment to it is compiled as an equation: the result goes to PRED.Y and RESID.Y, and Y keeps
// its 10.
TEST(Program, EquationGivesPredResidActual) {
  Model m;
  m.P().declare(Decl::Parms, "a", 1, true, "");
  m.P().declare(Decl::Parms, "b", 2, true, "");
  m.P().bindData({"x", "y"});
  ASSERT_EQ(m.compile("y = a + b * x;"), 0);
  m.set("X", 3);
  m.set("Y", 10);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("PRED.Y"), 7);
  EXPECT_DOUBLE_EQ(m.get("ACTUAL.Y"), 10);
  EXPECT_DOUBLE_EQ(m.get("RESID.Y"), -3);   // predicted minus actual
  EXPECT_DOUBLE_EQ(m.get("Y"), 10);         // the data value stays
  // Parameters keep their start values; the compiler marks what it reads.
  SymbolRecord* a = m.sym("A");
  EXPECT_EQ(a->cls, 20);
  EXPECT_TRUE(symFlagA(a) & kSymAReferenced);
  EXPECT_FALSE(symFlagA(a) & kSymAAssigned);
  EXPECT_TRUE(symFlagA(m.sym("PRED.Y")) & kSymAAssigned);
  EXPECT_TRUE(symFlagA(m.sym("X")) & kSymAData);
  // Columns count from 1 in the order given to bindData, so x, the first name, has column 1.
  EXPECT_EQ(m.sym("X")->column, 1);
  // The constants are symbols of kind 'l'.
  ASSERT_NE(m.sym("1"), nullptr);
  EXPECT_EQ(m.sym("1")->kind, 'l');
  // The program text contains neither 0 nor 1, so both symbols exist without being written in it.
  EXPECT_DOUBLE_EQ(*m.sym("0")->value, 0);
  EXPECT_EQ(m.S.infoGet('s', &m.h), 1);
}

// In a program with differential equations an equation y = g also has its
// implicit form LHS.y = g - y, read from y itself (not its ACTUAL. copy),
// depending on what g does and on y; without a DERT. statement there is
// none.
TEST(Program, EquationsOfDifferentialProgramsGetTheirImplicitForm) {
  Model m;
  m.P().declare(Decl::Endogenous, "w", 0, false, "");
  m.P().bindData({"u", "y"});
  // The DERT. statement is what makes this a differential program. With u = 2, y = 10 and w = 4
  // the first equation gives 2 + 1 - 2 = 1, and its implicit form is 1 - 4 = -3.
  ASSERT_EQ(m.compile("w = u + 0.1*y - 0.5*w;\ndert.y = -0.6*y + 1.5*w;"), 0);
  m.set("U", 2);
  m.set("Y", 10);
  m.set("W", 4);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("PRED.W"), 1);
  EXPECT_DOUBLE_EQ(m.get("LHS.W"), 1 - 4);
  // The integration moves W inside one observation: LHS. follows it.
  m.set("W", 1.5);
  // The second execution must read W again for both terms: the right side becomes 2 + 1 - 0.75 =
  // 2.25, and 1.5 is subtracted from it. A value of W kept from the first execution would give a
  // different result.
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("LHS.W"), 2.25 - 1.5);
  SymbolRecord* lhs = m.sym("LHS.W");
  ASSERT_NE(lhs, nullptr);
  EXPECT_TRUE(symFlagA(lhs) & kSymAAssigned);
  EXPECT_TRUE(symFlagB(lhs) & kSymBCompiler);

  // A second model with a similar equation but no DERT. statement serves as the counterexample:
  // the implicit form must not appear as a symbol at all.
  Model plain;
  plain.P().declare(Decl::Endogenous, "w", 0, false, "");
  plain.P().bindData({"u", "y"});
  ASSERT_EQ(plain.compile("w = u + 0.1*y;"), 0);
  EXPECT_EQ(plain.sym("LHS.W"), nullptr);
}

// A variance equation of an equation gets its normalised residual and
// its moment condition, computed after the program's own statements (the
// variance may be assigned before or after the equation); a variance
// equation without an equation gets neither.
TEST(Program, VarianceEquationGivesNormalisedResidualAndMoment) {
  // Each row holds the residual and the variance expected at a = 1, b = 2, x = 3 and y = 10. In
  // the second row the variance is 1 + 9 = 10. In the third, EQ.G is its own residual, 10 - 2 * 3
  // = 4, with variance 2 * 2 = 4, so the normalised residual is 4 / 2 = 2 and the moment is 16 - 4
  // = 12.
  struct Case {
    const char* text;
    const char* base;
    double resid, h;
  };
  const Case cases[] = {
      {"y = a + b * x; h.y = exp(a * x);", "Y", 7 - 10, std::exp(3.0)},
      {"h.y = a + x * x; y = a + b * x;", "Y", 7 - 10, 10},
      {"eq.g = y - b * x; h.g = b * b;", "G", 10 - 6, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Model m;
    m.P().declare(Decl::Parms, "a", 1, true, "");
    m.P().declare(Decl::Parms, "b", 2, true, "");
    m.P().bindData({"x", "y"});
    ASSERT_EQ(m.compile(c.text), 0);
    m.set("X", 3);
    m.set("Y", 10);
    EXPECT_EQ(m.obs(), 0);
    const std::string b = c.base;
    EXPECT_DOUBLE_EQ(m.get("NRESID." + b), c.resid / std::sqrt(c.h));
    EXPECT_DOUBLE_EQ(m.get("GMM_H." + b), c.resid * c.resid - c.h);
  }
  // Where the variance is not positive the normalised residual is missing
  // and the observation has its error, without a note: the statement is
  // the compiler's, not a line of the program (the caller names the
  // equation whose variance failed).
  {
    Model m;
    m.P().declare(Decl::Parms, "a", 1, true, "");
    m.P().declare(Decl::Parms, "b", 2, true, "");
    m.P().bindData({"x", "y"});
    // At x = 3 the variance is 1 - 3 = -2, so its square root does not exist. The moment needs no
    // root and is still computed: (-3) squared minus -2 gives 11.
    ASSERT_EQ(m.compile("y = a + b * x; h.y = a - x;"), 0);
    m.set("X", 3);
    m.set("Y", 10);
    // The capture begins after compilation, so the searches below see only what the run itself
    // writes.
    LogCapture log;
    m.obs();
    EXPECT_EQ(log.text().find("SQRT"), std::string::npos) << log.text();
    EXPECT_EQ(log.text().find("line"), std::string::npos) << log.text();
    EXPECT_TRUE(std::isnan(m.get("NRESID.Y")));
    EXPECT_DOUBLE_EQ(m.get("GMM_H.Y"), 9.0 + 2.0);
  }
  Model m;
  m.P().declare(Decl::Parms, "a", 1, true, "");
  m.P().bindData({"x", "y"});
  // H.Z names a variance for Z, but the only equation here is for Y, so there is no residual from
  // which the two extra symbols could be formed.
  ASSERT_EQ(m.compile("h.z = a * x; y = a * x;"), 0);
  EXPECT_EQ(m.sym("NRESID.Z"), nullptr);
  EXPECT_EQ(m.sym("GMM_H.Z"), nullptr);
}

// Shows a general form equation, whose value is the expression itself, beside plain program
// variables. With y = 11 the result is 11 - 2 * 4 = 3 for observation 4 and 11 - 2 * 5 = 1 for
// observation 5.
TEST(Program, GeneralFormAndSpecialVariables) {
  Model m;
  m.P().declare(Decl::Endogenous, "y", 0, false, "");
  ASSERT_EQ(m.compile("eq.one = y - 2 * _obs_; t = y + 1; w = _weight_;"), 0);
  // The procedure binds its own storage to the special variables.
  double obs = 4, weight = 0.5;
  SymbolRecord* so = nullptr;
  // Storage can be bound by name, which also hands back the symbol, or by a symbol already found,
  // as on the next line. Either way the code then reads the caller's variable directly, so that
  // variable must outlive every run.
  ASSERT_EQ(m.S.symBindStorage("_OBS_", 5, 'n', 8, &obs, &m.h, &so), 0);
  ASSERT_EQ(m.S.symStorageBind(m.sym("_WEIGHT_"), &weight, 1, &m.h), 0);
  EXPECT_TRUE(symFlagB(so) & kSymBCompiler);
  m.set("Y", 11);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("EQ.ONE"), 3);
  EXPECT_DOUBLE_EQ(m.get("W"), 0.5);
  // T is a program variable: not an equation, since Y is the declared one.
  EXPECT_EQ(m.sym("PRED.T"), nullptr);
  // Changing the bound variable is enough; the next run sees 5 without another bind or compile.
  obs = 5;
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("EQ.ONE"), 1);
}

TEST(Program, LagForms) {
  Model m;
  m.P().declare(Decl::Endogenous, "y", 0, false, "");
  m.P().bindData({"x"});
  ASSERT_EQ(m.compile("l2 = lag2(x); d1 = dif(x); z2 = zlag2(x); l1 = lag(x * 10);"), 0);
  EXPECT_EQ(m.S.infoGet('l', &m.h), 2);
  // X is lagged by one and by two observations, and the symbol reports the longest lag, as does
  // the program as a whole.
  EXPECT_EQ(m.sym("X")->lag, 2);
  const std::vector<double> xs = {1, 2, 3, 4, 5};
  std::vector<double> l2, d1, z2, l1;
  for (double v : xs) {
    m.set("X", v);
    ASSERT_EQ(m.obs(), 0);
    l2.push_back(m.get("L2"));
    d1.push_back(m.get("D1"));
    z2.push_back(m.get("Z2"));
    l1.push_back(m.get("L1"));
  }
  // Until enough observations have been finished, lag2 and dif have nothing to reach back to and
  // give missing, while zlag2 gives 0 in the same places. The lag of an expression queues the
  // computed value, so x * 10 comes back as 10 at the second observation.
  expectSeries(l2, {M, M, 1, 2, 3}, "lag2");
  expectSeries(d1, {M, 1, 1, 1, 1}, "dif");
  expectSeries(z2, {0, 0, 1, 2, 3}, "zlag2");
  expectSeries(l1, {M, 10, 20, 30, 40}, "lag of an expression");
  // A fresh reset empties the lag storage.
  m.S.execReset(1, 0, 1, &m.h);
  // Without the reset the first two results would be 4 and 5, left over from the earlier series,
  // instead of missing.
  expectSeries(series(m, "X", {7, 8, 9}, "L2"), {M, M, 7}, "after reset");
}

TEST(Program, ExecutionsWithoutFinishDoNotShiftLags) {
  Model m;
  m.P().bindData({"x"});
  ASSERT_EQ(m.compile("l1 = lag(x);"), 0);
  m.set("X", 1);
  m.obs();
  m.set("X", 2);
  // Several executions of one observation (iterations) see the same history.
  for (int k = 0; k < 3; ++k) {
    m.run();
    EXPECT_DOUBLE_EQ(m.get("L1"), 1);
  }
  // Finishing is the step that moves the current X into the history, and it does so once however
  // often the observation was executed. The three runs above therefore leave a single 2, which the
  // next observation reads as its lag.
  m.S.execFinish(&m.h);
  m.set("X", 3);
  m.run();
  EXPECT_DOUBLE_EQ(m.get("L1"), 2);
}

TEST(Program, RetainAndSumStatement) {
  Model m;
  m.P().bindData({"x"});
  // Three ways to hold a value are compared. C is retained from a start value of 10, S is
  // accumulated by a sum statement that starts from 0 and is retained without a RETAIN, and T is
  // an ordinary variable that is set to missing at each start, so T + 1 stays missing. E is
  // retained without a start value and so is missing.
  ASSERT_EQ(m.compile("retain c 10 e; c = c + 1; s + x; t = t + 1;"), 0);
  EXPECT_EQ(m.S.infoGet('r', &m.h), 0);   // no random draws
  std::vector<double> c, s, t;
  for (double v : {1.0, M, 3.0}) {
    m.set("X", v);
    ASSERT_EQ(m.obs(), 0);
    c.push_back(m.get("C"));
    s.push_back(m.get("S"));
    t.push_back(m.get("T"));
  }
  expectSeries(c, {11, 12, 13}, "retained");
  expectSeries(s, {1, 1, 4}, "sum statement ignores missing");
  expectSeries(t, {M, M, M}, "not retained: missing at each start");
  EXPECT_TRUE(isMissing(m.get("E")));
  // The reset restores the start values as well: C goes back to 10 and S to 0, so one observation
  // with x = 5 gives 11 and 5 rather than continuing from 13 and 4.
  m.S.execReset(1, 0, 1, &m.h);
  m.set("X", 5);
  m.obs();
  EXPECT_DOUBLE_EQ(m.get("C"), 11);
  EXPECT_DOUBLE_EQ(m.get("S"), 5);
}

// Elements are laid out row by row, so g[2,1] is element (2 - 1) * 3 + 1 = 4, the variable G4. An
// array without names makes its own from the array name and the position, as IMP2 shows, and [*]
// takes its size from the names listed. T is v[2] + w[3] = 4 + 3, and TOT is 1 + 4 + 9.
TEST(Program, Arrays) {
  Model m;
  ASSERT_EQ(m.compile(
                "array v[3] v1 v2 v3;\n"
                "array g[2,3] g1 g2 g3 g4 g5 g6;\n"
                "array w[3] _temporary_ (1 2 3);\n"
                "array imp[2];\n"
                "array st[*] p q;\n"
                "do i = 1 to 3; v[i] = i * i; end;\n"
                "do r = 1 to 2; do c = 1 to 3; g[r, c] = 10 * r + c; end; end;\n"
                "t = v[2] + w[3];\n"
                "imp[2] = 5;\n"
                "st[2] = 7;\n"
                "tot = sum(of v[*]);\n"),
            0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("V3"), 9);
  EXPECT_DOUBLE_EQ(m.get("T"), 7);
  EXPECT_DOUBLE_EQ(m.get("G4"), 21);   // row 2, column 1
  EXPECT_DOUBLE_EQ(m.get("G6"), 23);
  EXPECT_DOUBLE_EQ(m.get("IMP2"), 5);
  EXPECT_DOUBLE_EQ(m.get("Q"), 7);
  EXPECT_DOUBLE_EQ(m.get("TOT"), 14);
  SymbolRecord* v = m.sym("V");
  ASSERT_EQ(v->kind, 'a');
  ASSERT_EQ(v->nElements, 3);
  // The record's element table counts from 0 while program subscripts count from 1, so entry 1 is
  // the variable V2.
  EXPECT_STREQ(v->elements[1]->name, "V2");
}

TEST(Program, ArraySubscriptOutOfRangeFails) {
  // Declared ahead of the Model and therefore destroyed after it, so that lines written while the
  // program is being destroyed still reach the captured file.
  LogCapture log;
  Model m;
  m.P().bindData({"k"});
  ASSERT_EQ(m.compile("array v[3] v1 v2 v3; v[k] = 1;"), 0);
  m.set("K", 2);
  EXPECT_EQ(m.obs(), 0);
  m.set("K", 4);
  EXPECT_EQ(m.obs(), kExecFailure);
  // A fractional subscript fails like one beyond the bounds; it is not cut down to 1, which would
  // have been a valid element.
  m.set("K", 1.5);
  EXPECT_EQ(m.obs(), kExecFailure);
  EXPECT_NE(log.text().find("ERROR: Array subscript out of range for V: 4"), std::string::npos) << log.text();
}

TEST(Program, DoLoops) {
  struct Case {
    const char* text;
    const char* var;
    double want;
  } cases[] = {
      {"tot = 0; do i = 1 to 10 by 3; tot = tot + i; end;", "TOT", 22},
      {"tot = 0; do i = 1 to 10 by 3; tot = tot + i; end;", "I", 13},
      {"tot = 0; do i = 5 to 1 by -2; tot = tot + i; end;", "TOT", 9},
      {"tot = 0; do i = 1 to 0; tot = tot + 1; end;", "TOT", 0},
      {"n = 0; do while(n < 5); n = n + 2; end;", "N", 6},
      {"n = 10; do while(n < 5); n = n + 2; end;", "N", 10},
      {"n = 10; do until(n >= 5); n = n + 3; end;", "N", 13},   // the body runs once
      {"tot = 0; do k = 1, 3, 5; tot = tot + k; end;", "TOT", 9},
      {"tot = 0; do i = 1 to 100 while(tot < 10); tot = tot + i; end;", "TOT", 10},
      {"tot = 0; do i = 1 to 100 until(tot >= 10); tot = tot + i; end;", "TOT", 10},
      {"tot = 0; do i = 1 to 10; if i = 4 then leave; tot = tot + i; end;", "TOT", 6},
      {"tot = 0; do i = 1 to 5; if i = 2 then continue; tot = tot + i; end;", "TOT", 13},
      {"tot = 0; do; tot = 4; end;", "TOT", 4},
  };
  for (const Case& c : cases) {
    Model m;
    ASSERT_EQ(m.compile(c.text), 0) << c.text;
    EXPECT_EQ(m.obs(), 0) << c.text;
    EXPECT_DOUBLE_EQ(m.get(c.var), c.want) << c.text;
  }
}

TEST(Program, InfiniteLoopEndsWithAnError) {
  LogCapture log;
  Model m;
  ASSERT_EQ(m.compile("n = 0; do while(1); n = n + 1; end;"), 0);
  // The limit is set after compilation and still applies, so it is read when the program runs and
  // is not built into the code.
  m.P().loopLimit = 1000;
  EXPECT_EQ(m.obs(), kExecFailure);
  EXPECT_NE(log.text().find("ERROR: A DO loop ran more than 1000 iterations"), std::string::npos) << log.text();
}

TEST(Program, SelectAndIfElse) {
  Model m;
  m.P().bindData({"k"});
  ASSERT_EQ(m.compile(
                "select(k);\n"
                "  when(1, 2) q = 10;\n"
                "  when(3) do; q = 30; r = 1; end;\n"
                "  otherwise q = 99;\n"
                "end;\n"
                "select;\n"
                "  when(k > 2) s = 1;\n"
                "  otherwise s = 0;\n"
                "end;\n"
                "if k > 2 then do; u = 1; end;\n"
                "else do; u = 2; end;\n"
                "if k = 1 then if k > 5 then v = 1; else v = 2;\n"),
            0);
  // An ELSE belongs to the nearest IF. For k = 1 the inner condition fails and V becomes 2; for k
  // = 2 the outer IF fails and neither branch runs. V is then missing and not the 2 of the row
  // before, because unretained variables are cleared at each execution.
  struct Row { double k, q, s, u, v; } rows[] = {
      {1, 10, 0, 2, 2}, {2, 10, 0, 2, M}, {3, 30, 1, 1, M}, {7, 99, 1, 1, M}};
  for (const Row& r : rows) {
    m.set("K", r.k);
    ASSERT_EQ(m.obs(), 0);
    EXPECT_DOUBLE_EQ(m.get("Q"), r.q) << r.k;
    EXPECT_DOUBLE_EQ(m.get("S"), r.s) << r.k;
    EXPECT_DOUBLE_EQ(m.get("U"), r.u) << r.k;
    if (std::isnan(r.v)) {
      EXPECT_TRUE(isMissing(m.get("V"))) << r.k;
    }
    else EXPECT_DOUBLE_EQ(m.get("V"), r.v) << r.k;
  }
}

// A SELECT without OTHERWISE must find a match. When none of its WHEN values fits, the observation
// fails instead of going on after the group.
TEST(Program, SelectWithoutMatchFails) {
  LogCapture log;
  Model m;
  ASSERT_EQ(m.compile("k = 5; select(k); when(1) q = 1; end;"), 0);
  EXPECT_EQ(m.obs(), kExecFailure);
  EXPECT_NE(log.text().find("No WHEN clause"), std::string::npos);
}

// LINK remembers where to come back to and RETURN uses it: A is doubled to 2, and control comes
// back to the GOTO, which jumps over both a = 100 and the labelled block. B is then 2 + 1 = 3.
TEST(Program, GotoLinkReturn) {
  Model m;
  ASSERT_EQ(m.compile(
                "a = 1;\n"
                "link twice;\n"
                "goto after;\n"
                "a = 100;\n"
                "twice: a = a * 2;\n"
                "return;\n"
                "after: b = a + 1;\n"),
            0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("A"), 2);
  EXPECT_DOUBLE_EQ(m.get("B"), 3);
}

// Covers a call inside an expression, 2 * 3 + 1 + 1 = 8, recursion, and arguments passed back. The
// factorial multiplies n by the inner call's result, so each level needs its own n; one shared
// cell would lose the outer values. OUTARGS makes the swapped p and q reach X1 and X2.
TEST(Program, UserRoutines) {
  Model m;
  ASSERT_EQ(m.compile(
                "function f(u, v); return(u * v + 1); endsub;\n"
                "function fac(n); if n <= 1 then return(1); return(n * fac(n - 1)); endsub;\n"
                "subroutine sw(p, q); outargs p, q; t = p; p = q; q = t; endsub;\n"
                "r = f(2, 3) + 1;\n"
                "g = fac(5);\n"
                "x1 = 1; x2 = 2; call sw(x1, x2);\n"),
            0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("R"), 8);
  EXPECT_DOUBLE_EQ(m.get("G"), 120);
  EXPECT_DOUBLE_EQ(m.get("X1"), 2);
  EXPECT_DOUBLE_EQ(m.get("X2"), 1);
  // The routine's variables are its own.
  EXPECT_EQ(m.sym("T"), nullptr);
}

// Nothing in the function tests n, so only the limit on call depth can end it. It must come back
// as a failed observation with a message.
TEST(Program, RecursionWithoutEndFails) {
  LogCapture log;
  Model m;
  ASSERT_EQ(m.compile("function f(n); return(f(n + 1)); endsub; r = f(1);"), 0);
  EXPECT_EQ(m.obs(), kExecFailure);
  EXPECT_NE(log.text().find("recursion without end"), std::string::npos) << log.text();
}

// Each early exit ends the program before z = 1, and only k = 4 gets that far. One Model goes
// through all four statuses in turn, so a delete, stop or abort does not keep it from running the
// next observation.
TEST(Program, Statuses) {
  Model m;
  m.P().bindData({"k"});
  ASSERT_EQ(m.compile("if k = 1 then delete; if k = 2 then stop; if k = 3 then abort; z = 1;"), 0);
  for (auto [k, want] : {std::pair{1.0, kExecDelete}, {2.0, kExecStop}, {3.0, kExecAbort}, {4.0, kExecClean}}) {
    m.set("K", k);
    EXPECT_EQ(m.obs(), want) << k;
  }
  EXPECT_DOUBLE_EQ(m.get("Z"), 1);
}

TEST(Program, MissingValuesAndProgramErrors) {
  LogCapture log;
  Model m;
  m.P().bindData({"x"});
  ASSERT_EQ(m.compile("r1 = log(x);\nr2 = 1 / x;\nr3 = x + .;\nr4 = (-8) ** 0.5;\nr5 = x < .;\nr6 = max(x, .);"), 0);
  // The second number is the count of errors for that x. For -1 the logarithm and the power fail;
  // for 0 the logarithm, the division and the power; for 2 only the power. A missing x passes
  // through LOG and the division without an error, which again leaves only the power.
  struct Row { double x; int errors; } rows[] = {{-1, 2}, {0, 3}, {2, 1}, {M, 1}};
  for (const Row& r : rows) {
    m.errors = 0;
    m.set("X", r.x);
    EXPECT_EQ(m.obs(), 0);
    EXPECT_EQ(m.errors, r.errors) << r.x;
    EXPECT_TRUE(isMissing(m.get("R3"))) << r.x;
    EXPECT_TRUE(isMissing(m.get("R4"))) << r.x;
  }
  // This count runs across observations, 7 in all for the four rows, until a reset clears it. The
  // count in m.errors is zeroed by the test for each row.
  EXPECT_EQ(m.S.infoGet('v', &m.h), 2 + 3 + 1 + 1);   // every error of the pass
  m.S.execReset(1, 0, 1, &m.h);
  EXPECT_EQ(m.S.infoGet('v', &m.h), 0);
  EXPECT_DOUBLE_EQ(m.get("R5"), 0);   // missing is below every number, equal to itself
  EXPECT_TRUE(isMissing(m.get("R6")));
  const std::string t = log.text();
  // Column 13 includes the seven characters of "model; " that parseProgram puts in front of the
  // text: LOG stands at column 6 of its own line. The second line has no prefix, so its column 6
  // is the true one.
  EXPECT_NE(t.find("NOTE: Invalid argument to function LOG at line 1 column 13."), std::string::npos) << t;
  EXPECT_NE(t.find("NOTE: Division by zero detected at line 2 column 6."), std::string::npos) << t;
  EXPECT_NE(t.find("exponential operator \"**\" at line 4"), std::string::npos) << t;
}

TEST(Program, FunctionLibrary) {
  // Reference values: closed forms and standard tables (normal 0.975 point
  // 1.959963984540054, t(10) 0.975 point 2.228138851986274, chi-square(1)
  // at 3.841458820694124 is 0.95, F(2,10) at 4.102821015130402 is 0.95).
  struct Case { const char* expr; double want; double tol; } cases[] = {
      {"abs(-2.5)", 2.5, 0}, {"exp(1)", M_E, 1e-15}, {"log(exp(2))", 2, 1e-15}, {"log10(1000)", 3, 1e-15},
      {"sqrt(16)", 4, 0}, {"min(3, ., 1)", 1, 0}, {"max(3, 7, 1)", 7, 0}, {"sum(1, 2, .)", 3, 0},
      {"mean(1, 2, 6)", 3, 0}, {"mod(7, 3)", 1, 0}, {"int(-2.7)", -2, 0}, {"round(2.567, 0.01)", 2.57, 1e-12},
      {"ceil(1.2)", 2, 0}, {"floor(-1.2)", -2, 0}, {"sign(-3)", -1, 0}, {"gamma(5)", 24, 1e-12},
      {"lgamma(10)", std::log(362880.0), 1e-12}, {"digamma(1)", -0.5772156649015329, 1e-14},
      {"arsinh(0)", 0, 0}, {"tanh(0.5)", std::tanh(0.5), 0}, {"atan2(1, 1)", M_PI / 4, 1e-15},
      {"probnorm(1.959963984540054)", 0.975, 1e-14}, {"probit(0.975)", 1.959963984540054, 1e-13},
      {"probt(2.228138851986274, 10)", 0.975, 1e-13}, {"tinv(0.975, 10)", 2.228138851986274, 1e-12},
      {"probchi(3.841458820694124, 1)", 0.95, 1e-13}, {"cinv(0.95, 1)", 3.841458820694124, 1e-12},
      {"probf(4.102821015130402, 2, 10)", 0.95, 1e-12}, {"cdf('NORMAL', 0)", 0.5, 0},
      {"quantile('T', 0.975, 10)", 2.228138851986274, 1e-12}, {"cdf('CHISQ', 3.841458820694124, 1)", 0.95, 1e-13},
      {"pdf('NORMAL', 0)", 0.3989422804014327, 1e-15}, {"n(1, ., 3)", 2, 0}, {"nmiss(1, ., 3)", 1, 0},
      {"3 <> 5", 5, 0}, {"3 >< 5", 3, 0}, {"2 ** 10", 1024, 0}, {"-2 ** 2", -4, 0}, {"2 in (1, 2, 3)", 1, 0},
  };
  for (const Case& c : cases) {
    Model m;
    ASSERT_EQ(m.compile(std::string("r = ") + c.expr + ";"), 0) << c.expr;
    m.errors = 0;
    EXPECT_EQ(m.obs(), 0) << c.expr;
    EXPECT_EQ(m.errors, 0) << c.expr;
    // A tolerance of 0 asks for an exact match, as for whole results. The table also pins down
    // rules that are easy to get wrong: MIN, MAX, SUM and N skip missing values, INT cuts toward
    // zero while FLOOR goes down, <> is the larger and >< the smaller of two values, and -2 ** 2
    // is -4 because the power is taken first.
    EXPECT_NEAR(m.get("R"), c.want, c.tol) << c.expr;
  }
}

TEST(Program, CompileErrorsNameTheLine) {
  // Messages are matched as substrings, so some rows give only the part that matters. The lag rows
  // mark the edge of name parsing: the order is read as a number, so DIF00010000 is 10000 and too
  // large, whereas ZLAG10000X ends in a letter and is looked up as an ordinary function. An
  // unclosed group is reported at the line where it opens, not at the end of the text.
  const std::vector<progtest::CompileErrorCase> cases = {
      {"a = 1;\nb = u[2];", "Line 2: Undefined function or array U."},
      {"a = 1;\nb = zdif10000(a);", "Line 2: The order of ZDIF10000 is larger than 9999"},
      {"b = lag123456(a);", "Line 1: The order of LAG123456 is larger than 9999"},
      {"b = dif00010000(a);", "Line 1: The order of DIF00010000 is larger than 9999"},
      {"b = zlag10000x(a);", "Line 1: Undefined function or array ZLAG10000X."},
      {"a = 1;\nu[1] = 2;", "Line 2: Undefined array U."},
      {"a = log(1, 2);", "Line 1: The function LOG takes 1 argument(s), not 2."},
      {"a = probf(1, 2);", "Line 1: The function PROBF takes 3 argument(s), not 2."},
      {"length s $ 8;\na = s + 1;", "Line 2: Type mismatch: the character variable S is used as a number."},
      {"a = 'text' * 2;", "Type mismatch"},
      {"goto nowhere;", "Line 1: GOTO or LINK to the unknown label NOWHERE."},
      {"do i = 1 to 3;\na = i;", "Line 1: The DO or SELECT group has no END."},
      {"end;", "END without a matching DO or SELECT."},
      {"array v[2] a b;\narray v[2] c d;", "Line 2: The array V is defined twice."},
      {"array v[2] a b c;", "has 2 elements but 3 variables are named"},
      {"array v[2] a b;\nx = v[1, 2];", "Line 2: The array V has 1 dimension(s) but is used with 2 subscript(s)."},
      {"function f(u); return(u); endsub;\nx = f(1, 2);", "Line 2: The function F takes 1 argument(s), not 2."},
      {"call nothere(1);", "Undefined subroutine NOTHERE."},
      {"a: x = 1;\na: y = 2;", "Line 2: The label A is defined twice."},
      {"when(1) x = 1;", "WHEN or OTHERWISE outside a SELECT group."},
      {"leave;", "LEAVE outside a DO loop."},
      // END as a branch's statement would close the group from inside it
      // (an OTHERWISE ending that way looped forever).
      {"select(x);\nwhen(1) y = 1;\notherwise end;", "Line 3: END cannot be the statement of THEN, ELSE, WHEN or OTHERWISE."},
      {"select(x);\nwhen(1) end;", "Line 2: END cannot be the statement"},
      {"do i = 1 to 2;\nif i then end;", "Line 2: END cannot be the statement"},
      {"do i = 1 to 2;\nif i then y = 1; else end;", "Line 2: END cannot be the statement"},
      {"a = 1;\ndo i = 1 to 3 by 0;\nend;", "Line 2: The BY value of the DO loop is 0: the loop would never end."},
      {"function f(u); return(u); endsub;\nfunction f(u); return(2*u); endsub;\nx = f(1);",
       "Line 2: The routine name F is already defined."},
      {"subroutine s(u); endsub;\nfunction s(u); return(u); endsub;", "Line 2: The routine name S is already defined."},
  };
  // Every row gets a fresh program and a fresh log, so a message cannot be left over from an
  // earlier row.
  progtest::expectCompileErrors(cases);
}

// Assignment cuts text to the target's declared length: S holds five characters of the seven, and
// T the first three of those. The comparisons pass the length explicitly and so do not rely on a
// terminator.
TEST(Program, CharacterVariables) {
  LogCapture log;
  Model m;
  ASSERT_EQ(m.compile("length s $ 5 t $ 3;\ns = 'abcdefg';\nt = s;\nx = 2;\nput 'value' x= s;"), 0);
  EXPECT_EQ(m.obs(), 0);
  SymbolRecord* s = m.sym("S");
  ASSERT_EQ(s->type, 'c');
  EXPECT_EQ(std::string(s->text, 5), "abcde");
  EXPECT_EQ(std::string(m.sym("T")->text, 3), "abc");
  EXPECT_NE(log.text().find("value X=2 abcde"), std::string::npos) << log.text();
}

TEST(Program, Sections) {
  Model m;
  m.P().declare(Decl::Parms, "a", 2, true, "");
  m.P().declare(Decl::Endogenous, "y", 0, false, "");
  ASSERT_TRUE(m.add("y = a * x;"));
  ASSERT_TRUE(m.add("t1 = a - 1;", kSectionTest));
  ASSERT_TRUE(m.add("e1 = a * 10;", kSectionEstimate));
  // All sections are added first and compiled by one call, so they share the same symbols: A,
  // declared once, is read by the model, the test and the estimate code.
  ASSERT_EQ(m.S.codeGen(&m.h), 0);
  m.set("X", 3);
  m.obs();
  EXPECT_DOUBLE_EQ(m.get("PRED.Y"), 6);
  EXPECT_TRUE(isMissing(m.get("T1")));
  // The constructor bound this variable to the program, so assigning it is all that is needed to
  // choose what the next run executes. Only the chosen section runs, which is why T1 is missing
  // before this point and E1 still is after it.
  m.section = kSectionTest;
  m.run();
  EXPECT_DOUBLE_EQ(m.get("T1"), 1);
  EXPECT_TRUE(isMissing(m.get("E1")));
  m.section = kSectionEstimate;
  m.run();
  EXPECT_DOUBLE_EQ(m.get("E1"), 20);
  m.section = kSectionRestrict;   // nothing compiled: clean, nothing run
  EXPECT_EQ(m.run(), 0);
}

TEST(Program, ProcInsertPlacesGeneratedStatements) {
  Model m;
  // The statements handed over below are plain pointers into the parse trees that this object
  // owns, so it has to stay alive while they are compiled.
  auto gen = progtest::parseProgram("g = 5;");
  m.P().procInsert = gen->stmts;
  ASSERT_EQ(m.compile("a = 1; __PROCINSERT__; b = g + a;"), 0);
  m.obs();
  // B = 5 + 1 holds only if the inserted assignment runs at the marker, ahead of the statement
  // that reads G.
  EXPECT_DOUBLE_EQ(m.get("B"), 6);
}

TEST(Program, StateSaveRestoreGivesIdenticalContinuations) {
  Model m;
  m.P().bindData({"x"});
  ASSERT_EQ(m.compile("retain c 0; c = c + x; l = lag2(x); z = c * 10 + l;"), 0);
  std::vector<double> xs = {1, 2, 3, 4, 5, 6};
  for (int i = 0; i < 3; ++i) {
    m.set("X", xs[(size_t)i]);
    m.obs();
  }
  // A null argument asks for a new state. It is taken after x = 1, 2, 3, so it must hold both the
  // retained sum 6 and the last two values of X, which the next two lags need.
  void* st = m.S.execStateSave(nullptr, &m.h);
  ASSERT_NE(st, nullptr);
  auto continuation = [&] {
    std::vector<double> r;
    for (int i = 3; i < 6; ++i) {
      m.set("X", xs[(size_t)i]);
      m.obs();
      r.push_back(m.get("Z"));
    }
    return r;
  };
  const auto first = continuation();
  // The first continuation has moved the program on to c = 21 with 5 and 6 in the lag history.
  // Without the restore the second would begin with 25 * 10 + 5 = 255 and not with 10 * 10 + 2 =
  // 102.
  ASSERT_EQ(m.S.execStateRestore(st, &m.h), 0);
  const auto second = continuation();
  EXPECT_EQ(first, second);
  expectSeries(first, {10 * 10 + 2, 15 * 10 + 3, 21 * 10 + 4}, "continuation");
  // Saving into an earlier state reuses it.
  EXPECT_EQ(m.S.execStateSave(st, &m.h), st);
}

TEST(Program, DependencyLists) {
  Model m;
  m.P().declare(Decl::Endogenous, "z", 0, false, "");
  ASSERT_EQ(m.compile("t = a * x;\nu = t + b + lag(w);\nz = u * c;"), 0);
  ProgramDeps* d = m.h.deps;
  ASSERT_NE(d, nullptr);
  // Joins the names of one dependency list in the order the service gives them. A null previous
  // entry asks for the first one and a null result ends the walk; depListHas is asked first, so a
  // symbol without entries yields an empty string.
  auto walk = [&](const char* name, int list) {
    std::string out;
    SymbolRecord* s = m.sym(name);
    if (!m.S.depListHas(d, s, list)) return out;
    for (SymbolRecord* e = m.S.depListNext(d, s, nullptr, list); e; e = m.S.depListNext(d, s, e, list))
      out += std::string(out.empty() ? "" : " ") + e->name;
    return out;
  };
  EXPECT_EQ(walk("T", 0), "A X");
  EXPECT_EQ(walk("U", 0), "T B");   // the lagged W is not this observation's
  EXPECT_EQ(walk("U", 1), "A X");
  EXPECT_EQ(walk("PRED.Z", 0), "U C");
  EXPECT_EQ(walk("RESID.Z", 0), "U C Z");
  // The indirect list follows the direct entries further down: U brings T and B, and T in turn
  // brings A and X. U itself, C and Z are direct entries and are not repeated here.
  EXPECT_EQ(walk("RESID.Z", 1), "T B A X");
  EXPECT_EQ(walk("A", 0), "");
  EXPECT_TRUE(m.S.depTest(d, m.sym("RESID.Z"), m.sym("A"), 1));
  EXPECT_FALSE(m.S.depTest(d, m.sym("RESID.Z"), m.sym("A"), 0));
  EXPECT_FALSE(m.S.depTest(d, m.sym("T"), m.sym("W"), 1));
}

TEST(Program, LaggedDependencyList) {
  Model m;
  m.P().declare(Decl::Endogenous, "z", 0, false, "");
  m.P().declare(Decl::Endogenous, "y", 0, false, "");
  ASSERT_EQ(m.compile("t = a * lag2(x + q);\nu = t + b + lag(w);\nz = u * c + lag(z) + y;\ny = dif(c);"), 0);
  ProgramDeps* d = m.h.deps;
  ASSERT_NE(d, nullptr);
  auto walk = [&](const char* name, int list) {
    std::string out;
    SymbolRecord* s = m.sym(name);
    if (!m.S.depListHas(d, s, list)) return out;
    for (SymbolRecord* e = m.S.depListNext(d, s, nullptr, list); e; e = m.S.depListNext(d, s, e, list))
      out += std::string(out.empty() ? "" : " ") + e->name;
    return out;
  };
  // Its own lagged uses first, then those of what it uses at the same
  // observation, each once.
  EXPECT_EQ(walk("T", kDepLagged), "X Q");
  EXPECT_EQ(walk("U", kDepLagged), "W X Q");
  // Z comes from the equation's own lag; W, X and Q come through U and T. C is absent although the
  // equation also reads Y, whose own equation lags C: the list does not go on through Y into
  // PRED.Y.
  EXPECT_EQ(walk("PRED.Z", kDepLagged), "Z W X Q");
  EXPECT_EQ(walk("RESID.Z", kDepLagged), "Z W X Q");
  // DIF uses the current value of C as well as the earlier one, and it counts as a lagged use
  // here.
  EXPECT_EQ(walk("PRED.Y", kDepLagged), "C");
  EXPECT_EQ(walk("A", kDepLagged), "");
  // The other lists are unchanged by lags.
  EXPECT_EQ(walk("PRED.Z", kDepDirect), "U C Y");
  EXPECT_TRUE(m.S.depTest(d, m.sym("PRED.Z"), m.sym("Z"), kDepLagged));
  EXPECT_FALSE(m.S.depTest(d, m.sym("PRED.Z"), m.sym("Z"), kDepDirect));
  EXPECT_EQ(m.S.depListHas(d, m.sym("PRED.Z"), 3), 0);
}

// The used-by lists are the exact reverse of lists 0 and 1, each user once
// and in program order; the kind word of the dependency services selects
// them for lists 0 and 1 only.
TEST(Program, UsedByLists) {
  static_assert(qzDepListOf(kDepDirect, kDepUsedBy) == kDepUsersDirect);
  static_assert(qzDepListOf(kDepIndirect, kDepUsedBy) == kDepUsersIndirect);
  static_assert(qzDepListOf(kDepLagged, kDepUsedBy) == kDepLagged);
  static_assert(qzDepListOf(kDepIndirect, kDepUses) == kDepIndirect);
  Model m;
  m.P().declare(Decl::Endogenous, "z", 0, false, "");
  ASSERT_EQ(m.compile("t = a * x;\nu = t + b + lag(w);\nz = u * c;\nv = a + u;"), 0);
  ProgramDeps* d = m.h.deps;
  ASSERT_NE(d, nullptr);
  auto walk = [&](SymbolRecord* s, int list) {
    std::vector<SymbolRecord*> out;
    if (!m.S.depListHas(d, s, list)) return out;
    for (SymbolRecord* e = m.S.depListNext(d, s, nullptr, list); e; e = m.S.depListNext(d, s, e, list)) out.push_back(e);
    return out;
  };
  auto names = [&](const char* name, int list) {
    std::string out;
    for (SymbolRecord* e : walk(m.sym(name), list)) out += std::string(out.empty() ? "" : " ") + e->name;
    return out;
  };
  int checked = 0;
  for (SymbolRecord* s = m.S.symFirst(&m.h); s; s = s->next)
    for (int list : {kDepDirect, kDepIndirect}) {
      // Builds the expected users the slow way, by asking of every symbol q whether it depends on
      // s. The symbols are visited in chain order, so the comparison checks the order of the list
      // as well as its members.
      std::vector<SymbolRecord*> want;
      for (SymbolRecord* q = m.S.symFirst(&m.h); q; q = q->next)
        if (m.S.depTest(d, q, s, list)) want.push_back(q);
      EXPECT_EQ(walk(s, kDepUsersBase + list), want) << s->name << " list " << list;
      // Counts the comparisons with at least one user, so that the test cannot pass merely because
      // all the lists came out empty.
      checked += !want.empty();
    }
  EXPECT_GE(checked, 8);
  EXPECT_EQ(names("A", kDepUsersDirect), "T V");
  // U reads A through T; V reads A itself, so it is not also an indirect user.
  EXPECT_EQ(names("A", kDepUsersIndirect).find("V"), std::string::npos);
  EXPECT_NE(names("A", kDepUsersIndirect).find("U"), std::string::npos);
  EXPECT_NE(names("A", kDepUsersIndirect).find("RESID.Z"), std::string::npos);
  // W is read only through a lag function: no user at the same observation.
  EXPECT_EQ(names("W", kDepUsersDirect), "");
  EXPECT_EQ(names("W", kDepUsersIndirect), "");
  EXPECT_EQ(names("V", kDepUsersDirect), "");
}

TEST(Program, SymbolLists) {
  Model m;
  ASSERT_EQ(m.compile("resid.a = 1; resid.b = 2; pred.a = 3;"), 0);
  const HostProgram& S = m.S;
  SymbolList l{};
  ASSERT_EQ(S.listInit(&l, 1, &m.h), 0);
  ASSERT_EQ(S.listByPrefix(&l, "resid.", &m.h), 0);
  ASSERT_EQ(l.count, 2);
  EXPECT_STREQ(l.items[0]->name, "RESID.A");
  SymbolRecord* pa = m.sym("PRED.A");
  S.listAddUnique(&l, l.items[0], &m.h);
  EXPECT_EQ(l.count, 2);
  S.listAdd(&l, pa, &m.h);
  // Appending a list to itself must take the length it had at the start; following the growing end
  // would never finish. Two prefix matches and PRED.A make three entries, doubled to six.
  S.listAppendList(&l, &l, &m.h);   // onto itself
  EXPECT_EQ(l.count, 6);
  SymbolList d{};
  S.listInit(&d, 0, &m.h);
  // This is a copy of the symbol pointer, not a view into the list, so it stays valid when the
  // same list is later rewritten in place.
  SymbolRecord* rm[] = {l.items[0]};
  // Every occurrence is removed, not just the first: RESID.A stands twice among the six entries,
  // which leaves four with their order kept.
  ASSERT_EQ(S.listMinus(&l, 1, rm, &d, &m.h), 0);
  ASSERT_EQ(d.count, 4);
  EXPECT_STREQ(d.items[0]->name, "RESID.B");
  EXPECT_EQ(d.items[1], pa);
  ASSERT_EQ(S.listMinus(&l, 1, rm, &l, &m.h), 0);   // source and destination the same
  EXPECT_EQ(l.count, 4);
  S.symClassSet(pa, 20, 0, &m.h);
  SymbolList c{};
  S.listInit(&c, 0, &m.h);
  S.listByClass(&c, 20, -1, &m.h);
  ASSERT_EQ(c.count, 1);
  EXPECT_EQ(c.items[0], pa);
  for (SymbolList* x : {&l, &d, &c}) S.listFree(x);
  EXPECT_EQ(l.items, nullptr);
  // Find by prefix and name, create, constants, info and result records.
  EXPECT_EQ(S.symFindPrefixed("resid.", 6, "b", 1, &m.h), m.sym("RESID.B"));
  SymbolRecord* n = S.symCreate("Bound1", 6, 't', 'n', &m.h);
  ASSERT_NE(n, nullptr);
  EXPECT_TRUE(symFlagA(n) & kSymACreated);
  // The symbol was created as "Bound1" and is found as "BOUND1", so creation folds the name to
  // upper case.
  EXPECT_EQ(S.symFind("BOUND1", 6, &m.h), n);
  EXPECT_EQ(S.symConstant(1.0, "1", 1, &m.h), m.sym("1"));
  SymbolValue* v = S.symValueAlloc(&m.h);
  EXPECT_TRUE(isMissing(v->value[0]));
  int count = 0;
  for (SymbolRecord* s = S.symFirst(&m.h); s; s = s->next) ++count;
  // The linked chain and the program's own container must agree, so that a symbol made by any of
  // the calls above is reachable by walking from the first.
  EXPECT_EQ(count, (int)m.P().syms.size());
}

TEST(Program, StorageBindingRelinksTheCode) {
  Model m;
  m.P().declare(Decl::Parms, "a", 1, true, "");
  ASSERT_EQ(m.compile("r = a * 2;"), 0);
  m.obs();
  EXPECT_DOUBLE_EQ(m.get("R"), 2);
  double mine = 5;
  // The code is already compiled and has run on the old cell when the parameter moves to the
  // caller's variable. The next run must read the new address, giving 5 * 2 = 10, and later
  // changes to the variable need no second bind.
  ASSERT_EQ(m.S.symStorageBind(m.sym("A"), &mine, 1, &m.h), 0);
  m.obs();
  EXPECT_DOUBLE_EQ(m.get("R"), 10);
  mine = 6;
  m.obs();
  EXPECT_DOUBLE_EQ(m.get("R"), 12);
}

TEST(Program, Listings) {
  LogCapture log;
  Model m;
  ASSERT_EQ(m.compile("t = a * x; y = t + 1;"), 0);
  for (int k = 0; k < 3; ++k) m.S.listing(k, &m.h);
  const std::string t = log.text();
  EXPECT_NE(t.find("Listing of Compiled Program Code"), std::string::npos);
  EXPECT_NE(t.find("Dependency Listing"), std::string::npos);
  EXPECT_NE(t.find("  T depends on A X"), std::string::npos) << t;
  EXPECT_NE(t.find("Code Listing"), std::string::npos);
  EXPECT_NE(t.find("mul"), std::string::npos);
}

// A number written in the program is read by the code as itself: two
// numbers that agree in their first 15 digits keep their own values, no
// symbol is made for a number, and the listings name numbers as before.
TEST(Program, NumbersAreReadAsWrittenWithoutASymbolEach) {
  LogCapture log;
  Model m;
  // The two constants near 0.1 are neighbouring doubles. If numbers were looked up by a shortened
  // text, both would become one value and D would be 0. The last product, 1e310, is beyond the
  // range of a double and has to become missing.
  ASSERT_EQ(m.compile("a = 0.1; b = 0.10000000000000002; d = b - a; e = 2.5 * x + -0.75; f = 1e300 * 1e10;"), 0);
  m.set("X", 2);
  EXPECT_EQ(m.obs(), 0);
  // These are exact comparisons on purpose: EXPECT_DOUBLE_EQ allows a few steps of rounding and
  // would accept either of the two constants for the other.
  EXPECT_EQ(m.get("A"), 0.1);
  EXPECT_EQ(m.get("B"), 0.10000000000000002);
  EXPECT_EQ(m.get("D"), 0.10000000000000002 - 0.1);
  EXPECT_NE(m.get("D"), 0);
  EXPECT_EQ(m.get("E"), 4.25);
  EXPECT_TRUE(isMissing(m.get("F")));
  for (const char* n : {"0.1", "2.5", "0.75", "1E300"}) EXPECT_EQ(m.sym(n), nullptr) << n;
  for (int k = 0; k < 3; ++k) m.S.listing(k, &m.h);
  const std::string t = log.text();
  // The listing prints fewer digits than the code keeps, so B shows as 0.1 although its value
  // differs from A.
  EXPECT_NE(t.find("B = 0.1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("E = ((2.5 * X) + -0.75)"), std::string::npos) << t;
  EXPECT_NE(t.find("mul     t0.0 2.5 X"), std::string::npos) << t;
}

// Generated programs: whatever the text, compiling and running gives a
// status and never crashes.
TEST(Program, GeneratedProgramsNeverCrash) {
  // TVX_PROGRAM_FUZZ=seed,count runs a longer search by hand.
  unsigned seed = 7, rounds = 300;
  if (const char* f = std::getenv("TVX_PROGRAM_FUZZ")) std::sscanf(f, "%u,%u", &seed, &rounds);
  std::mt19937 rng(seed);
  const char* atoms[] = {"x", "y", "a", "1", "0", ".", "2.5", "v[1]", "v[k]", "lag(x)", "log(x)", "f(x)", "f(1, 2)",
                         "sum(of v[*])", "'s'", "exp(y)", "u[1]", "lb[x]", "dim(v)", "hbound(lb, 1)"};
  const char* ops[] = {" + ", " - ", " * ", " / ", " ** ", " < ", " = ", " & ", " | ", " <> "};
  const char* stmts[] = {"do i = 1 to k;", "do while(x < 3);", "end;", "if x then", "else", "select(x);",
                         "when(1)", "otherwise", "goto l;", "l:", "link l;", "return;", "delete;", "stop;",
                         "array v[2] v1 v2;", "retain r 1;", "function f(p); return(p);", "endsub;",
                         "do i = x to y by 0;", "array t[3] _temporary_ (1 2);", "select; when(x) y = 1;",
                         "subroutine s(p); outargs p; p = p + 1; endsub;", "call s(x);", "call s(1);",
                         "x + 1;", "leave;", "continue;", "do k = 1, 2;", "if x;", "put x= 'a';",
                         "length c $ 4;", "c = 'abc';", "y = lag3(y) + dif2(x);", "do until(x > y);",
                         "array lb[-1:1] _temporary_ (1 2);", "do k = 1, 3 to 5; if x then leave;"};
  // Builds a nested expression. One call in three stops at an atom, and below depth 3 all do, so
  // there are at most four levels of operators and sixteen atoms, and the recursion is sure to
  // end.
  std::function<std::string(int)> expr = [&](int depth) -> std::string {
    if (depth > 3 || rng() % 3 == 0) return atoms[rng() % (sizeof atoms / sizeof *atoms)];
    return "(" + expr(depth + 1) + ops[rng() % (sizeof ops / sizeof *ops)] + expr(depth + 1) + ")";
  };
  LogCapture log;
  for (unsigned n = 0; n < rounds; ++n) {
    std::string text;
    const int count = 1 + (int)(rng() % 8);
    for (int k = 0; k < count; ++k) {
      // A fragment is put in front of an assignment about half the time, so an open IF, WHEN or
      // ELSE takes that assignment as its statement. Groups left open and ENDs without a group are
      // wanted here too.
      if (rng() % 2) text += stmts[rng() % (sizeof stmts / sizeof *stmts)] + std::string(" ");
      text += "x = " + expr(0) + ";\n";
    }
    Model m;
    // Generated loops often have no end; the low limit turns each into a failed observation within
    // a short time.
    m.P().loopLimit = 10000;
    m.add(text);
    // The results of adding and compiling are ignored, and code generation is tried even after a
    // syntax error, where Model::compile would stop. A program left without code has to answer the
    // runs below with a failure status.
    m.S.codeGen(&m.h);
    // Three observations let lag history and retained values from one run feed the next.
    for (int o = 0; o < 3; ++o) {
      const int rc = m.obs();
      EXPECT_TRUE(rc == 0 || rc == kExecDelete || rc == kExecStop || rc == kExecAbort || rc == kExecFailure) << text;
    }
  }
}

TEST(Program, SectionsFromTextPieces) {
  Model m;
  m.P().declare(Decl::Parms, "a", 2, true, "");
  m.P().declare(Decl::Parms, "b", 3, true, "");
  m.P().declare(Decl::Endogenous, "y", 0, false, "");
  ASSERT_TRUE(m.add("y = a * x + b;"));
  // Pieces may lack a final semicolon. With a = 2 and b = 3 the first result is 2 - 6 = -4. The
  // second is 25 / 3, which the maximum with 1 leaves unchanged.
  const std::string test = "_test1 = a - 2 * b; _test2 = (a + b) ** 2 / max(a, b) <> 1";
  ASSERT_EQ(m.S.sectionAdd(kSectionTest, "test1", test.data(), (int32_t)test.size(), &m.h), 0);
  // Here exp(log(2)) * -3 gives -6, and both conditions of the second statement hold, so it is 1.
  const std::string est = "est1 = exp(log(a)) * -b; est2 = a >= 2 & not (b < 1)";
  ASSERT_EQ(m.S.sectionAdd(kSectionEstimate, "est", est.data(), (int32_t)est.size(), &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0);
  m.section = kSectionTest;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("_TEST1"), -4);
  EXPECT_DOUBLE_EQ(m.get("_TEST2"), 25.0 / 3);
  m.section = kSectionEstimate;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("EST1"), -6);
  EXPECT_DOUBLE_EQ(m.get("EST2"), 1);
  // The text of a definition, and a symbol from its name.
  char buf[128];
  const int32_t n = m.S.exprToText(m.sym("_TEST1"), buf, sizeof buf, &m.h);
  EXPECT_EQ(std::string(buf), "(A - (2 * B))");
  EXPECT_EQ(n, (int32_t)std::string(buf).size());
  EXPECT_EQ(m.S.exprFromText("resid.y", 7, &m.h), m.sym("RESID.Y"));
  // Only a name is turned into a symbol; an expression gives null even when the symbol it starts
  // with exists.
  EXPECT_EQ(m.S.exprFromText("a + 1", 5, &m.h), nullptr);
}

// Each TEST statement hands its own piece; one execution of the TEST part
// runs all of them, and clearing the part drops them all.
TEST(Program, SectionPiecesAccumulate) {
  Model m;
  m.P().declare(Decl::Parms, "a", 2, true, "");
  ASSERT_TRUE(m.add("y = a * x;"));
  // T2 reads T1 and T3 reads T2, so the values 1, 10 and 12 come out only if the pieces run in the
  // order they were added.
  for (const char* t : {"t1 = a - 1;", "t2 = t1 * 10;", "t3 = a + t2;"})
    ASSERT_EQ(m.S.sectionAdd(kSectionTest, t, t, (int32_t)std::strlen(t), &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0);
  m.section = kSectionTest;
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("T1"), 1);
  EXPECT_DOUBLE_EQ(m.get("T2"), 10);
  EXPECT_DOUBLE_EQ(m.get("T3"), 12);
  EXPECT_EQ(m.S.textFind("t2 = t1", 7, &m.h), 1);
  {
    LogCapture log;
    m.S.execErrorReport(kExecAbort, &m.h);
    EXPECT_NE(log.text().find("TEST code of \"t1 = a - 1;\", \"t2 = t1 * 10;\""), std::string::npos) << log.text();
  }
  // A piece added after code generation joins the part at the next one.
  const char* t4 = "t4 = t3 - 2;";
  ASSERT_EQ(m.S.sectionAdd(kSectionTest, "", t4, (int32_t)std::strlen(t4), &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0);
  // T4 is 12 - 2, so the three earlier pieces must still run ahead of the new one after the second
  // code generation.
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("T4"), 10);
  ASSERT_EQ(m.S.partClear(kSectionTest, &m.h), 0);
  EXPECT_EQ(m.S.textFind("t2 = t1", 7, &m.h), 0);
  const char* t5 = "t5 = 7;";
  ASSERT_EQ(m.S.sectionAdd(kSectionTest, "t5", t5, (int32_t)std::strlen(t5), &m.h), 0);
  ASSERT_EQ(m.S.codeGen(&m.h), 0);
  EXPECT_EQ(m.run(), 0);
  EXPECT_DOUBLE_EQ(m.get("T5"), 7);
  EXPECT_NE(m.get("T1"), 1);  // the cleared pieces no longer run
}

TEST(Program, UnreadableTextPiecesAreErrors) {
  for (const char* t : {"a = ", "= 2", "a = (1 + 2", "a = 1 b = 2", "a = 'open", "a = f(1,", "a = 1 $ 2"}) {
    LogCapture log;
    Model m;
    // The piece is read as soon as it is added, so the failure and its log line come from this
    // call, with no code generation needed.
    EXPECT_NE(m.S.sectionAdd(kSectionTest, "t", t, (int32_t)std::strlen(t), &m.h), 0) << t;
    EXPECT_NE(log.text().find("ERROR: Line 1:"), std::string::npos) << t << log.text();
  }
}

TEST(Program, OutputNamesAndDeclarations) {
  Model m;
  ASSERT_EQ(m.S.declare('p', "k", 1, 0.5, 1, nullptr, &m.h), 0);
  ASSERT_EQ(m.S.declare('x', "z", 1, 0, 0, nullptr, &m.h), 0);
  // The same name is declared a second time, now to attach a label. This must not undo the first
  // declaration: K is still a parameter starting at 0.5 below.
  ASSERT_EQ(m.S.declare('l', "k", 1, 0, 0, "Rate of decay", &m.h), 0);
  const char* cols[] = {"q", "w"};
  ASSERT_EQ(m.S.dataBindNames(cols, 2, &m.h), 0);
  ASSERT_EQ(m.compile("q = k * w + z;"), 0);
  SymbolRecord* k = m.sym("K");
  EXPECT_EQ(k->cls, 20);
  EXPECT_DOUBLE_EQ(*k->value, 0.5);
  ASSERT_NE(k->info, nullptr);
  EXPECT_EQ(std::string(k->info->label, (size_t)k->info->labelLen), "Rate of decay");
  EXPECT_TRUE(symFlagB(m.sym("Z")) & kSymBExogenous);
  EXPECT_EQ(m.sym("W")->column, 2);
  ASSERT_NE(m.sym("RESID.Q"), nullptr);   // Q is a data column: its assignment is an equation
  char buf[40];
  // Goes in as the length of the name and is used after the call as the length of the text in the
  // buffer.
  int32_t len = 7;
  SymbolRecord* r = m.sym("RESID.Q");
  ASSERT_EQ(m.S.symOutputBind("RESID.Q", 0, &len, buf, &m.h, r), 0);
  EXPECT_EQ(std::string(buf, (size_t)len), "RESID_Q");
  // The flag records that the output name differs from the symbol's own: the period of RESID.Q
  // became an underscore. K needed no change, so its flag stays clear.
  EXPECT_TRUE(symFlagB(r) & kSymBNameAltered);
  len = 1;
  ASSERT_EQ(m.S.symOutputBind("K", 0, &len, buf, &m.h, k), 0);
  EXPECT_EQ(std::string(buf, (size_t)len), "K");
  EXPECT_FALSE(symFlagB(k) & kSymBNameAltered);
}

TEST(Program, RandomDrawsAreAProperty) {
  Model m;
  ASSERT_EQ(m.compile("e = rannor(1) * 0.5;"), 0);
  EXPECT_EQ(m.S.infoGet('r', &m.h), 1);
  EXPECT_EQ(m.S.infoGet('g', &m.h), 1);
  m.obs();
  const double e1 = m.get("E");
  // Nothing is reset between the two observations, so the second draw continues from the first and
  // must differ.
  m.obs();
  EXPECT_TRUE(std::isfinite(e1));
  EXPECT_NE(m.get("E"), e1);
}

// RANUNI(seed) and RANNOR(seed): a word for each seed argument (its integer
// part, reduced modulo 2^31 - 1), started on first use and continued after;
// any seed value gives a proper draw or, when missing or infinite, a
// missing value with a note.
TEST(Program, RandomFunctionsKeepAWordForEachSeed) {
  // The words are shared between programs. Any draws made earlier with these seeds would shift the
  // exact values expected below, so the store is emptied first and again at the end.
  minihost::program::drawStream().words.clear();
  // Recomputes the expected draws independently: each word is the one before times the multiplier,
  // modulo 2^31 - 1, and the draw is that word divided by the modulus. The product stays below
  // 2^60, so 64 bits hold it.
  auto seq = [](uint64_t seed, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back((double)(seed = seed * 397204094u % 2147483647u) / 2147483647.0);
    return v;
  };
  {
    Model m;
    ASSERT_EQ(m.compile("a = ranuni(5); b = ranuni(5.7); c = ranuni(2147483652); d = rannor(9);"), 0);
    m.obs();
    const std::vector<double> five = seq(5, 3), nine = seq(9, 2);
    EXPECT_EQ(m.get("A"), five[0]);
    EXPECT_EQ(m.get("B"), five[1]);   // 5.7 continues the word of 5
    EXPECT_EQ(m.get("C"), five[0]);   // its own word, started at 2147483652 mod (2^31 - 1) = 5
    // A normal draw takes two uniform draws from the same word, by the Box-Muller formula: the
    // first sets the radius and the second the angle.
    EXPECT_EQ(m.get("D"), std::cos(6.283185307179586 * nine[1]) * std::sqrt(-2 * std::log(nine[0])));
  }
  // Several of these have an integer part that reduces to 0: 0 itself, 0.5, 1e-300 and 2147483647.
  // A word of 0 would stay 0 under multiplication, yet the draws must lie strictly between 0 and
  // 1. Others are negative or far too large for an integer type.
  const double seeds[] = {1e300, -5, 0, 0.5, 2147483647, 4294967303.0, 1.9, -1e300, 1e-300};
  for (double seed : seeds) {
    Model m;
    m.compile("x = ranuni(s); y = rannor(s);");
    m.set("S", seed);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(m.obs(), 0) << seed;
      const double x = m.get("X"), y = m.get("Y");
      EXPECT_TRUE(x > 0 && x < 1) << seed << " " << x;
      EXPECT_TRUE(std::isfinite(y)) << seed << " " << y;
    }
  }
  for (double seed : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), kMissing}) {
    LogCapture log;
    Model m;
    m.compile("x = ranuni(s); y = rannor(s);");
    m.set("S", seed);
    m.obs();
    EXPECT_TRUE(isMissing(m.get("X"))) << seed;
    EXPECT_TRUE(isMissing(m.get("Y"))) << seed;
    EXPECT_NE(log.text().find("Invalid argument to function RANUNI"), std::string::npos) << seed << log.text();
  }
  minihost::program::drawStream().words.clear();
}

// An iterative DO without TO runs its body once per start value; with BY it
// steps until WHILE or UNTIL ends it; a BY of 0 found at run time fails the
// observation instead of looping or skipping silently.
TEST(Program, DoLoopsWithoutToAndWithAZeroBy) {
  const struct {
    const char* text;
    double n, i;
  } cases[] = {
      {"n = 0; do i = 5; n = n + 1; end;", 1, 5},
      {"n = 0; do i = 1, 4; n = n + i; end;", 5, 4},
      {"n = 0; do i = 1 by 2 while(i < 6); n = n + 1; end;", 3, 7},
      {"n = 0; do i = 10 by -3 until(i < 5); n = n + 1; end;", 3, 4},   // UNTIL is tested after the body
      {"n = 0; do i = 2; n = n + 1; if n > 0 then leave; n = 99; end;", 1, 2},
  };
  for (const auto& c : cases) {
    LogCapture log;
    Model m;
    ASSERT_EQ(m.compile(c.text), 0) << c.text << log.text();
    m.errors = 0;
    EXPECT_EQ(m.obs(), 0) << c.text << log.text();
    EXPECT_EQ(m.errors, 0) << c.text;
    EXPECT_EQ(m.get("N"), c.n) << c.text;
    EXPECT_EQ(m.get("I"), c.i) << c.text;
  }
  LogCapture log;
  Model m;
  // B is a variable, so its value is unknown to the compiler and the program compiles. A BY of 0
  // written as a number is already refused at that stage.
  ASSERT_EQ(m.compile("n = 0;\ndo i = 1 to 3 by b;\nn = n + 1;\nend;"), 0) << log.text();
  m.set("B", 0);
  m.errors = 0;
  EXPECT_NE(m.obs(), 0);
  // The statement before the loop has run, but the body has not.
  EXPECT_EQ(m.get("N"), 0);
  EXPECT_NE(log.text().find("ERROR: The BY value of the DO loop is 0: the loop would never end. (line 2)."),
            std::string::npos)
      << log.text();
  // The failed observation leaves the program usable: with b = 2 the body runs for i = 1 and 3.
  m.set("B", 2);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_EQ(m.get("N"), 2);
}

// Run-time ERROR lines stop after 20 in a program's life (its step); the
// end of the program says how many were left out.
TEST(Program, RunTimeErrorLinesAreCappedWithANoteOfTheRest) {
  // The capture must outlive the inner block, because the closing note is written only when the
  // Model is destroyed at the end of that block.
  LogCapture log;
  {
    Model m;
    ASSERT_EQ(m.compile("n = 0;\ndo i = 1 to 3 by b;\nend;"), 0) << log.text();
    m.set("B", 0);
    // Each observation fails with one ERROR line, so 35 of them pass the limit of 20 by 15, the
    // number the note must give.
    for (int obs = 0; obs < 35; ++obs) EXPECT_NE(m.obs(), 0);
    const std::string t = log.text();
    size_t lines = 0;
    for (size_t p = 0; (p = t.find("ERROR: The BY value", p)) != std::string::npos; ++p) ++lines;
    EXPECT_EQ(lines, 20u);
    EXPECT_EQ(t.find("left out"), std::string::npos);
  }
  EXPECT_NE(log.text().find("NOTE: 15 more run-time ERROR lines were left out (at most 20 are printed in a step)."),
            std::string::npos)
      << log.text();
}

// An instruction's source record keeps its operands packed (a symbol's
// address, or a region and a temporary or literal index): every kind of
// reference the compiler makes comes back as it was.
TEST(ProgramCode, SourceOperandsKeepEveryReference) {
  using minihost::program::CodeRef;
  using minihost::program::Ref;
  SymbolRecord syms[2] = {};
  struct Case {
    SymbolRecord* sym;
    int temp, region;
  };
  const Case cases[] = {
      {nullptr, -1, 0},                       // no operand
      {&syms[0], -1, 0},                      // a symbol's cell
      {&syms[1], -1, 0},
      {nullptr, 0, 0},                        // the program's first temporary
      {nullptr, 7, 3},                        // a temporary of routine 2
      {nullptr, 65535, 40000},                // a routine past 16 bits
      {nullptr, 0, Ref::kLiteralRegion},      // the first number of the program
      {nullptr, 3000000, Ref::kLiteralRegion},
      {nullptr, INT32_MAX, Ref::kLiteralRegion},
  };
  for (const Case& c : cases) {
    Ref r;
    r.sym = c.sym;
    r.temp = c.temp;
    r.region = c.region;
    // Both directions are implicit conversions, and the value read back is compared with the
    // original case and not with another packed record.
    const CodeRef packed = r;
    const Ref back = packed;
    SCOPED_TRACE(std::to_string(c.temp) + " " + std::to_string(c.region));
    EXPECT_EQ(back.sym, c.sym);
    EXPECT_EQ(back.valid(), r.valid());
    EXPECT_EQ(back.literal(), r.literal());
    // The packed form holds either a symbol's address or an index with its region. The last two
    // are therefore compared only when there is no symbol.
    if (!c.sym) {
      EXPECT_EQ(back.temp, c.temp);
      EXPECT_EQ(back.region, c.region);
    }
  }
  EXPECT_EQ(sizeof(minihost::program::InsSrc), 32u);
  // A default record reads as no operand.
  const Ref none = minihost::program::InsSrc{}.d;
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.temp, -1);
  EXPECT_EQ(none.region, 0);
}
