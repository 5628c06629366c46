/*
 * Feeds small program texts to the parser and checks what comes back: steps, statement records,
 * diagnostics and the listing of a step. Most tests call parseText and look at the steps and
 * diagnostics of its result; the larger tables go through summaries, which flattens each statement
 * node into one line of text so that codes, options, slots, flags and trees are compared by a
 * single string equality. Expected lines with names in braces pass through testcodes::withCodes
 * first, while a few tests spell the number out. Two tests go below that level: one installs its
 * own action sink and calls the parser's services during the parse, another loads damaged table
 * blocks. The last test checks the arena that holds the parsed texts, with no parser involved.
 */
#include "minihost/parse/parser.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test/minihost/parse_support.h"
#include "grammar_codes.h"
#include "test/support/codenames.h"

using minihost::parse::ParsedStep;
using minihost::parse::StatementInfo;
using parsetest::parseText;

namespace {

// NaN stands for a missing value and prints as the single dot that the program text itself uses
// for it; left to printf it would come out as some spelling of nan.
std::string num(double v) {
  if (std::isnan(v)) return ".";
  char b[32];
  // Fifteen significant digits give back a decimal as it was typed, so 0.001 stays 0.001, where
  // seventeen digits would show the binary rounding. The longest result, with sign, point and a
  // three-digit exponent, fits easily in 32 bytes.
  std::snprintf(b, sizeof b, "%.15g", v);
  return b;
}

// "KEYWORD code [o(code,kind,value)...] [sK=item,item] [f=XXYY] [t=tree]"
std::string summary(const StatementInfo& info) {
  const StmtNode* n = info.node;
  // The keyword is the statement's first word, which for an assignment is the variable: "y = 2"
  // gives "Y 0". The code after it tells the two apart, because an assignment to a variable named
  // like a statement has code 0.
  std::string s = info.keyword + " " + std::to_string(n->code);
  for (const auto& o : info.options)
    s += " o(" + std::to_string(o.code) + "," + std::to_string(o.kind) + "," + o.value + ")";
  // Slots are printed by number and absent ones are skipped, so an expected line also proves that
  // no other slot was filled. Options keep the order in which they were recorded, and the expected
  // lines depend on that order.
  for (int k = 0; k < kStmtSlots; ++k) {
    const StmtSlot& sl = n->data->slot[k];
    if (!sl.present) continue;
    s += " s" + std::to_string(k) + "=";
    const auto& items = info.slotItems(k);
    // A slot can be present without items and then carries its number directly. The "v" keeps that
    // case apart from a list holding one number: in the SOLVE example s6=5 is a list of one item
    // and s7=v3 is a plain value.
    if (items.empty()) s += "v" + num(sl.value.number);
    for (size_t i = 0; i < items.size(); ++i) {
      const SlotItem& it = items[i];
      if (i) s += ",";
      // The item's kind decides which of its fields is meaningful. The tree pointer is untyped as
      // far as the cast can tell, so it may be read as an Expr only under kItemTree; an item of a
      // kind not named here would add just its comma.
      if (it.kind == kItemName || it.kind == kItemText) s += it.text;
      else if (it.kind == kItemNumber) s += num(it.number);
      else if (it.kind == kItemPair) s += "(" + std::to_string(it.index) + ":" + num(it.number) + ")";
      else if (it.kind == kItemTree) s += minihost::parse::render(static_cast<const minihost::parse::Expr*>(it.tree));
    }
  }
  // Both bytes are printed as soon as one of them is set, so the position shows which byte it was:
  // 6A00 has bits in the first byte only, 00C0 in the second only.
  if (n->flags[0] || n->flags[1]) {
    char b[16];
    std::snprintf(b, sizeof b, " f=%02X%02X", n->flags[0], n->flags[1]);
    s += b;
  }
  if (n->tree) s += " t=" + minihost::parse::render(static_cast<const minihost::parse::Stmt*>(n->tree));
  return s;
}

// Statements of all steps go into one flat list, so the step boundaries are lost here and tests
// that care about them call parseText themselves. The returned strings own their characters and
// stay valid after the parse result is destroyed at the end of this function. Messages are
// appended to diags, which is not cleared first.
std::vector<std::string> summaries(const std::string& text, std::vector<std::string>* diags = nullptr) {
  auto r = parseText(text);
  std::vector<std::string> out;
  for (const auto& st : r.steps)
    for (const auto& i : st->info) out.push_back(summary(i));
  if (diags)
    for (const auto& d : r.diagnostics) diags->push_back(d.message);
  return out;
}

}  // namespace

struct StepCase {
  const char* name;
  const char* program;
  std::vector<std::string> expected;   // summaries of the statements, in order
};

// Whole small steps: statement codes, options as (code, kind, value), slots and trees.
TEST(Parser, SmallStepsGiveTheirCodesOptionsSlotsAndTrees) {
  // Some rows hold rules worth knowing. Dates become days counted from 1 January 1960: 40 years of
  // 365 days plus 10 leap days make 14610 for '01jan2000'd. In BOUNDS the first half of each s2
  // pair counts the items of s1 from 1, so 1, 3 and 5 are the items just before the three
  // comparison signs and 4 is the one before the comma. Expressions without a label are named
  // _EST0, _EST1 and so on, counted afresh in each statement and skipping labelled ones.
  const StepCase cases[] = {
      {"procedure statement with options and PLOTS=",
       "model data=a outmodel=lib.m maxiter=50 converge=0.001 nahead=4 seed=-5 "
       "plots(only)=(fitplot(surface) residual dependency(outline=on));",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model) o({kOptInputData},6,A) "
        "o({kOptOutModel},2,lib.m) o({kOptMaxIter},1,50) o({kOptSolveMaxIter},1,50) "
        "o({kOptConverge},1,0.001) o({kOptSolveConverge},1,0.001) o({kOptStatic},0,0) o({kOptNAhead},1,4) "
        "o({kOptSeed},1,-5) s3=LIB.M"}},
      {"declarations",
       "model; endogenous y1 y2; exogenous x; parms a 1 b 2 c0-c2; var z; control c 3; id a1-a3;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "ENDOGENOUS 0 o({kOptRoleDependent},0,0) s1=Y1,Y2", "EXOGENOUS 0 o({kOptRoleDependent},0,0) s1=X",
        "PARMS {kStmtParms} s1=A,B,C0,C1,C2 s2=1,2", "VAR 0 s1=Z", "CONTROL 0 s1=C s2=3", "ID {kStmtId} s1=A1,A2,A3"}},
      {"assignments with lags and arrays",
       "model; y = a + b*lag2(x) + z[2]; arr{i} = 3; x(1) = 2; resid.y = y - p; s + 1;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "Y 0 t=[{kStAssign} Y (+ (+ A (* B (call LAG2 X))) (ref Z 2))]", "ARR 0 t=[{kStAssign} (ref ARR I) 3]",
        "X 0 t=[{kStAssign} (call X 1) 2]", "RESID.Y 0 t=[{kStAssign} RESID.Y (- Y P)]", "S 0 t=[{kStSum} S 1]"}},
      {"IF, DO and SELECT",
       "model; if x > 1 then y = 2; else y = 3; do i = 1 to 10 by 2; end; "
       "select(x); when(1) y=1; otherwise y=0; end; do while(x < 3); end; do i = 1, 2; end;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "IF 0 t=[{kStIf} (> X 1) => [{kStAssign} Y 2]]", "ELSE 0 t=[{kStElse} => [{kStAssign} Y 3]]",
        "DO 0 t=[{kStDoIter} I 1 10#1 2#2]", "END 0 t=[{kStEnd}]", "SELECT 0 t=[{kStSelect} X]",
        "WHEN 0 t=[{kStWhen} 1 => [{kStAssign} Y 1]]", "OTHERWISE 0 t=[{kStOtherwise} => [{kStAssign} Y 0]]",
        "END 0 t=[{kStEnd}]", "DO 0 t=[{kStDoWhile} (< X 3)]", "END 0 t=[{kStEnd}]", "DO 0 t=[{kStDoIter} I 1 2]",
        "END 0 t=[{kStEnd}]"}},
      {"FIT and SOLVE with options after the slash",
       "model; fit y1 y2 start=(a 1 2) / n3sls itprint converge=(0.001, 0.01) outest=est maxiter=20 type=3sls; "
       "solve y1 / forecast nahead=3 out=o copula=(t(5)) analyzedep=(block(a,b) details) print;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "FIT {kStmtFit} o({kOptN3sls},0,1) o({kOptItPrint},0,1) o({kOptConverge},1,0.001) o({kOptConverge2},1,0.01) "
        "o({kOptOutEst},4,EST) o({kOptMaxIter},1,20) o({kOptType},2,3sls) "
        "o({kOptInputData},6,the current input (1)) s3=Y1,Y2 s4=A,1,2",
        "SOLVE {kStmtSolve} o({kOptForecast},0,1) o({kOptStatic},0,0) o({kOptNAhead},1,3) o({kOptOut},4,O) "
        "o({kOptAnalyzeDep},0,1) o({kOptAnalyzeBlock},0,1) o({kOptAnalyzePair},0,1) o({kOptAnalyzeAppend},0,1) "
        "o({kOptAnalyzeDetails},0,1) o({kOptAnalyzeAppend},0,1) o({kOptNoPrint},0,0) o({kOptInputData},6,the current "
        "input (1)) s3=Y1 s6=5 s7=v3 s11=A s12=1 s13=B s14=1"}},
      {"fitting alias with the estimation options",
       "zeltram data=d missing=pairwise hccme=no kernel=(parzen, 1, 0.2) godfrey dw nostartiter 2sls;",
       {"ZELTRAM {kStmtFitProc} o({kOptProcedure},5,procedure kind 2) o({kOptProcName},2,zeltram) "
        "o({kOptInputData},6,D) o({kOptMissingPairwise},0,1) o({kOptHccme},0,-1) o({kOptKernelParzen},0,1) "
        "o({kOptKernelC},1,1) o({kOptKernelE},1,0.2) o({kOptSerialLags},0,1) o({kOptDw},0,1) o({kOptNoStartIter},0,0) "
        "o({kOptN2sls},0,1) o({kOptInputData},6,the current input (1))"}},
      {"simulation alias: PRINT is the SOLVE print option",
       "pranvex print minnorm=sigmoid(2.5) quasi=sobol;",
       {"PRANVEX {kStmtSolveProc} o({kOptProcedure},5,procedure kind 3) o({kOptProcName},2,pranvex) "
        "o({kOptSolvePrint},0,1) o({kOptMinNorm},0,1) o({kOptSigmoidScale},1,2.5) o({kOptQuasi},0,2) "
        "o({kOptInputData},6,the current input (1))"}},
      {"BOUNDS and RESTRICT expressions",
       "model; bounds 0 <= a b <= 10, c > 0; restrict a + b = 1, c = 2*a;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "BOUNDS {kStmtBounds} s1=0,A,B,10,C,0 s2=(1:37),(3:37),(4:0),(5:40) s4=(list 0 <= A B <= 10 C > 0)",
        "RESTRICT {kStmtRestrict} s3=(list (= (+ A B) 1) (= C (* 2 A)))"}},
      {"ESTIMATE and TEST: a slash divides or starts the options",
       "model; estimate 'ratio' a/b, c / outcov; test a = 0, b / lm;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "ESTIMATE {kStmtEstimate} o({kOptOutCov},0,1) s2=ratio,_EST0 s3=(list (/ A B) C)",
        "TEST {kStmtTest} o({kOptLm},0,1) s2=_EST0,_EST1 s3=(list (= A 0) B)"}},
      {"ERRORMODEL and MOMENT",
       "model; errormodel y ~ t(s2, 4) cdf=normal; moment y1 y2 = (2 3) abs(1);",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "ERRORMODEL {kStmtErrorModel} s1=Y s2=S2,4 s4=v1 s10=v0",
        "MOMENT {kStmtMoment} s1=Y1,Y2 s2=0,1 s3=ABS s4=2,3,1 s5=2,3"}},
      {"keywords read as names where a name is expected",
       "model; t = time + weight * alpha; n = 5; range date = '01jan1990'd to '01jan2000'd; "
       "weight = 2; id[1] = 3; if x then test = 1; else range = 2; weight w;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "T 0 t=[{kStAssign} T (+ TIME (* WEIGHT ALPHA))]", "N 0 t=[{kStAssign} N 5]",
        "RANGE {kStmtRange} s1=DATE s2=10958 s3=14610", "WEIGHT 0 t=[{kStAssign} WEIGHT 2]",
        "ID 0 t=[{kStAssign} (ref ID 1) 3]", "IF 0 t=[{kStIf} X => [{kStAssign} TEST 1]]",
        "ELSE 0 t=[{kStElse} => [{kStAssign} RANGE 2]]", "WEIGHT {kStmtWeight} s1=W"}},
      {"INSTRUMENTS: ADD= is refused like DROP=, KEEP= joins the names",
       "model; instruments x1 add=(z) keep=(k) _exog_ (y1, z1 z2) / noint;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "INSTRUMENTS {kStmtInstPair} s0=Z s1=X1,K s3=Z1,Z2 s4=Y1 f=6A00"}},
      {"groups, BY on the first statement, model requests",
       "model; vargroup g = a b c; eqgroup e = y1 y2; by descending k notsorted; "
       "deletemodel m modname=n; convert outmodel=a model=b outlib=c catalog=d; copymodel outspec=x spec=y;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model) s8=K",
        "VARGROUP {kStmtVarGroup} s1=G s2=A,B,C", "EQGROUP {kStmtEqGroup} s1=E s2=Y1,Y2", "BY 0 f=00C0",
        "DELETEMODEL {kStmtDeleteModel} s1=M s2=N", "CONVERT {kStmtConvert} s1=A s2=B s5=C s6=D",
        "COPYMODEL {kStmtCopyModel} s3=X s4=Y"}},
      {"OUTSPEC= and OUTCAT=",
       "model outspec=(s modname=m modlabel='my label' group='g') "
       "outcat=(c modname=m dim=3 startdate='01jan2000'd interval=qtr);",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model) o({kOptSpecName},2,s) "
        "o({kOptSpecModName},2,m) o({kOptSpecLabel},2,my label) o({kOptSpecGroup},2,g) "
        "o({kOptCatName},2,c) o({kOptCatModName},2,m) o({kOptCatDim},1,3) o({kOptCatStartDate},1,14610) s11=QTR"}},
      {"declarations of the model program",
       "model; array a[3] x1-x3 (1 2 3); array b{*} $ 8 c d; retain s 0 t; label y = 'Output'; "
       "format y best12. z 8.2; length s $ 10; attrib y length=8 format=8.2 label='why'; drop a b; keep c;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "ARRAY 0 t=[{kStArray} A 3#5 (-range- X1 X3) 1#7 2#7 3#7]", "ARRAY 0 t=[{kStArray} B *#5 $#11 8#6 C D]",
        "RETAIN 0 t=[{kStRetain} S 0 T]", "LABEL 0 t=[{kStLabelStmt} Y 'Output'#9]",
        "FORMAT 0 t=[{kStFormat} Y BEST12.#10 Z 8.2#10]", "LENGTH 0 t=[{kStLength} S $#11 10#6]",
        "ATTRIB 0 t=[{kStAttrib} Y 8#6 8.2#10 'why'#9]", "DROP 0 t=[{kStDrop} A B]", "KEEP 0 t=[{kStKeep} C]"}},
      {"control statements, functions and subroutines",
       "model; goto lab; lab: link lab2; return; call foo(1, x); stop; put x= y 8.2 'text' /; "
       "file print ls=80; function f(a, b $) $ 8; outargs a, b; return(a); endsub; subroutine s(x[*]); endsub; "
       "deletefunc f; __procinsert__;",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "GOTO 0 t=[{kStGoto} LAB]", "LAB 0 t=[{kStLabel} LAB]", "LINK 0 t=[{kStLink} LAB2]", "RETURN 0 t=[{kStReturn}]",
        "CALL 0 t=[{kStCall} (call FOO 1 X)]", "STOP 0 t=[{kStStop}]",
        "PUT 0 t=[{kStPut} (named X) (fmt Y 8.2) 'text' /]", "FILE 0 t=[{kStFile} PRINT 80#8]",
        "FUNCTION 0 t=[{kStFunction} F A B $#11 $#11 8#6]", "OUTARGS 0 t=[{kStOutargs} A B]",
        "RETURN 0 t=[{kStReturn} A]", "ENDSUB 0 t=[{kStEndsub}]", "SUBROUTINE 0 t=[{kStSubroutine} S ([*] X)]",
        "ENDSUB 0 t=[{kStEndsub}]", "DELETEFUNC 0 t=[{kStDeleteFunc} F]", "__PROCINSERT__ 0 t=[{kStProcInsert}]"}},
      {"expression syntax",
       "model; z = x in (1, 2, 3) or not y and a ne b; w = a || 'b' !! c; v = a <> b >< c; "
       "u = -x ** -2 ** 3; m = .; n = .a; q = sum(of x1-x3, y); r = 'it''s';",
       {"MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)",
        "Z 0 t=[{kStAssign} Z (or (in X 1 2 3) (and (not Y) (^= A B)))]", "W 0 t=[{kStAssign} W (|| (|| A 'b') C)]",
        "V 0 t=[{kStAssign} V (>< (<> A B) C)]", "U 0 t=[{kStAssign} U (neg (** X (neg (** 2 3))))]",
        "M 0 t=[{kStAssign} M .]", "N 0 t=[{kStAssign} N .A]", "Q 0 t=[{kStAssign} Q (call SUM of (-range- X1 X3) Y)]",
        "R 0 t=[{kStAssign} R 'it's']"}},
  };
  // EXPECT rather than ASSERT is used throughout the loop, so a failing row does not hide the rows
  // after it; the row's name in the message tells which one failed.
  for (const StepCase& c : cases) {
    std::vector<std::string> diags;
    const auto got = summaries(c.program, &diags);
    EXPECT_TRUE(diags.empty()) << c.name << ": " << (diags.empty() ? "" : diags[0]);
    std::vector<std::string> expected;
    // The codes are filled in on the expected side only. The parser's output is compared as it is,
    // so a change in a code's number needs no edit in the table, while a wrong code still fails.
    for (const std::string& e : c.expected) expected.push_back(testcodes::withCodes(e));
    EXPECT_EQ(got, expected) << c.name;
  }
}

// RUN and QUIT produce no statement records of their own. The first step therefore has four,
// MODEL, FIT, RESET and SOLVE, and the second has MODEL and ID.
TEST(Parser, RunGroupsRunStatementsAndQuit) {
  auto r = parseText("model; fit y; run; reset nooutall; solve; quit; model; id x;");
  ASSERT_EQ(r.steps.size(), 2u);
  // This refers into r, so r has to stay alive for as long as s is used.
  const ParsedStep& s = *r.steps[0];
  ASSERT_EQ(s.info.size(), 4u);
  // Each entry is the number of statements read when a group closed, that is, the index just past
  // its last statement. RUN comes after two statements and QUIT closes the second group after
  // four, so the groups are [0,2) and [2,4).
  EXPECT_EQ(s.runGroupEnds, (std::vector<size_t>{2, 4}));
  EXPECT_TRUE(s.endedByQuit);
  EXPECT_FALSE(s.info[0].startsRun);
  EXPECT_TRUE(s.info[1].startsRun);    // FIT
  EXPECT_TRUE(s.info[2].startsRun);    // RESET
  EXPECT_EQ(s.info[2].node->code, tvg::kStmtReset);
  EXPECT_TRUE(s.info[3].startsRun);    // SOLVE
  EXPECT_EQ(r.steps[1]->info.size(), 2u);
  // The last QUIT or RUN counts even when the text ends before its semicolon. Using at(0) makes a
  // parse that returned no step throw instead of reading past the vector.
  EXPECT_TRUE(parseText("model; fit y; quit").steps.at(0)->endedByQuit);
  EXPECT_FALSE(parseText("model; fit y; run").steps.at(0)->failed());
  EXPECT_EQ(r.steps[1]->procName, "MODEL");
  // The statement list is linked in order.
  EXPECT_EQ(s.info[0].node->next, s.info[1].node);
  // The chain ends with the step: its last node does not point on to the first node of the next
  // step.
  EXPECT_EQ(s.info[3].node->next, nullptr);
}

TEST(Parser, OutOfRangeValuesFailTheStep) {
  struct { const char* program; const char* value; } cases[] = {
      {"model ndec=40;", "value 40"},
      {"model; solve / converge=2;", "value 2"},
      {"model; fit / dw=0;", "value 0"},
      {"model; solve / copula=(t(101));", "value 101"},
  };
  // The program is well formed in each row and only the value is out of range, yet the whole step
  // must count as failed.
  for (const auto& c : cases) {
    auto r = parseText(c.program);
    ASSERT_EQ(r.steps.size(), 1u) << c.program;
    EXPECT_TRUE(r.steps[0]->failed()) << c.program;
    ASSERT_FALSE(r.diagnostics.empty()) << c.program;
    // rfind with position 0 can match only at the start, so this is a "begins with" test: the
    // message has to open with the offending value.
    EXPECT_EQ(r.diagnostics[0].message.rfind(c.value, 0), 0u) << r.diagnostics[0].message;
  }
  // Values inside the range, to show that the checks do not refuse too much. For CONVERGE= the
  // value 1 is still accepted while 2 is refused above.
  EXPECT_FALSE(parseText("model ndec=16; solve / converge=1;").steps[0]->failed());
}

TEST(Parser, MalformedStepsReportWhereAndGoOnAfterTheSemicolon) {
  struct { const char* program; int line; int column; const char* found; } cases[] = {
      {"model;\ny = ;\nz = 1;", 2, 5, "found \";\""},
      {"model;\nfit y / maxiter=abc;\nz = 1;", 2, 17, "found \"abc\""},
      {"model;\nw = (a + b;\nz = 1;", 2, 11, "found \";\""},
      {"model;\nx = 12abc;\nz = 1;", 2, 5, "invalid number '12abc'"},
      {"model;\nv = a # b;\nz = 1;", 2, 7, "unexpected character '#'"},
      {"model;\nfit y / ols\n  nosuch;\nz = 1;", 3, 3, "found \"nosuch\""},
      {"model;\ninstruments ;\nfit y / dw=;\nz = 1;", 3, 12, "found \";\""},
      {"model;\ny = a", 2, 6, "found the end of the file"},
      {"model;\nu = 'abc;", 2, 5, "unterminated quoted string"},
      {"model;\nrange d = '31feb2000'd;\nz = 1;", 2, 11, "invalid date literal"},
  };
  for (const auto& c : cases) {
    auto r = parseText(c.program);
    ASSERT_EQ(r.steps.size(), 1u) << c.program;
    const ParsedStep& s = *r.steps[0];
    EXPECT_TRUE(s.failed()) << c.program;
    // A syntax error yields two messages, the place with what was expected there, then the text of
    // the statement, so index 1 is read only after this check.
    ASSERT_GE(r.diagnostics.size(), 2u) << c.program;
    const std::string& m = r.diagnostics[0].message;
    const std::string where = "syntax error at line " + std::to_string(c.line) + " column " + std::to_string(c.column) +
                              ": expected one of ";
    EXPECT_EQ(m.rfind(where, 0), 0u) << m;
    EXPECT_NE(m.find(c.found), std::string::npos) << m;
    EXPECT_EQ(r.diagnostics[1].message.rfind("  in the statement: ", 0), 0u);
    // The statement after the bad one is read normally when there is one.
    if (std::string(c.program).find("z = 1;") != std::string::npos) {
      // This summary is compared without withCodes, so the first 1 is the assignment's code as a
      // number and the last 1 is the value assigned. The same literal line is used in the tests
      // below and has to change with the code.
      EXPECT_EQ(summary(s.info.back()), "Z 0 t=[1 Z 1]") << c.program;
      // Failure is recorded at two levels: the step as a whole has failed, but a statement read
      // correctly after the bad one is not marked.
      EXPECT_FALSE(s.info.back().failed);
    }
  }
  // The expected list names what may stand there.
  auto r = parseText("model;\nfit y / ols nosuch;");
  ASSERT_FALSE(r.diagnostics.empty());
  // After one complete option either a further option or the closing semicolon may follow, so the
  // list must hold both kinds of entry, each in its own quotes.
  EXPECT_NE(r.diagnostics[0].message.find("\"2SLS\""), std::string::npos);
  EXPECT_NE(r.diagnostics[0].message.find("\";\""), std::string::npos);
  EXPECT_NE(r.diagnostics[1].message.find("fit y / ols nosuch;"), std::string::npos);
}

TEST(Parser, OptionsOutsideAStatementsGroupsAreRefused) {
  // These are options that the parser knows but that do not belong to the statement they are given
  // on. NAHEAD= is accepted after the slash of SOLVE in the table of small steps and refused here
  // after the slash of FIT; QUASI= is accepted on PRANVEX and refused on ZELTRAM.
  for (const char* p : {"pranvex godfrey=4;", "zeltram quasi=sobol;", "model; fit y / nahead=3;",
                        "model; solve / ols;", "reset out=o;", "model; reset plots=all;"}) {
    auto r = parseText(p);
    ASSERT_EQ(r.steps.size(), 1u) << p;
    EXPECT_TRUE(r.steps[0]->failed()) << p;
  }
}

TEST(Parser, HostServicesGiveTheStatementAndTheValueJustRead) {
  // A sink that asks the parser's services what the module would ask.
  struct Probe : minihost::parse::ActionSink {
    std::vector<std::string> seen;
    void action(ParserHandle* h, const ParseAction& a) override {
      // The argument count is tested before arg[1] is read. Options recorded with kOptConst are
      // skipped, so that seen holds only those for which asking about the value just read makes
      // sense.
      if (a.cls != kActOption || a.nargs < 2 || a.arg[1] == kOptConst) return;
      StmtNode* n = minihost::parse::Parser::kServices.stmtGet(h);
      // Deliberately shorter than the longest value in the program, so that the cut is exercised:
      // "averylongname" has 13 characters, of which 8 arrive, while the returned length is still
      // 13.
      char buf[8];
      const int32_t len = minihost::parse::Parser::kServices.valueText(h, buf, sizeof buf);
      double v = 0;
      const int rc = minihost::parse::Parser::kServices.itemTake(h, &v);
      // The node's name is read as exactly eight characters, padded with blanks as in "FIT     ",
      // so no terminator is relied on. The text is limited to the size of buf because len is the
      // full length of the value and can be larger. A nonzero result of itemTake means that the
      // value is no number and is shown as "-".
      seen.push_back(std::string(n->name, 8) + "|" + std::to_string(a.arg[0]) + "|" +
                     std::string(buf, (size_t)std::min<int32_t>(len, 8)) + "|" + std::to_string(len) + "|" +
                     (rc == 0 ? num(v) : "-"));
    }
    int32_t isRunStmt(ParserHandle*, int32_t) override { return 0; }
  } probe;
  // The probe is declared before the parser that calls it and so is destroyed after it.
  minihost::parse::Parser p(parsetest::tables(), "model; fit y / maxiter=12 type=averylongname;", probe);
  ParsedStep step;
  ASSERT_TRUE(p.nextStep(step));
  std::vector<std::string> expected;
  // The value stays current until another one is read, so an option recorded without a value of
  // its own reports the previous one. That is why both procedure entries show "model" and the
  // input data entry added at the end of FIT still shows the text of TYPE=.
  for (const char* e : {"MODEL   |{kOptProcedure}|model|5|-", "MODEL   |{kOptProcName}|model|5|-",
                        "FIT     |{kOptMaxIter}|12|2|12", "FIT     |{kOptType}|averylon|13|-",
                        "FIT     |{kOptInputData}|averylon|13|-"})
    expected.push_back(testcodes::withCodes(e));
  EXPECT_EQ(probe.seen, expected);
}

TEST(ParseTablesView, DamagedBlocksAreRefused) {
  ParseTableBlock good = parsetest::makeBlock();
  minihost::parse::Tables t;
  std::string err;
  EXPECT_TRUE(t.load(&good, err)) << err;
  // Each kind of damage is applied to a fresh copy of the good block, so that a refusal can come
  // only from that one change. The first load proves that the undamaged block is accepted.
  ParseTableBlock bad = good;
  bad.header[7] = 0;
  EXPECT_FALSE(t.load(&bad, err));
  bad = good;
  bad.tokenClasses = 18;
  EXPECT_FALSE(t.load(&bad, err));
  bad = good;
  bad.table[kTabProdOffsets] = nullptr;
  EXPECT_FALSE(t.load(&bad, err));
  EXPECT_FALSE(t.load(nullptr, err));
  // A production offset past T1.
  std::vector<uint64_t> copy(1 + kParseTableSet.count[kTabProdOffsets] / 4 + 2, 0);
  copy[0] = kParseTableSet.count[kTabProdOffsets];
  auto* offs = reinterpret_cast<uint16_t*>(copy.data() + 1);
  std::memcpy(offs, kParseTableSet.table[kTabProdOffsets], 2 * copy[0]);
  // This is the largest value a 16-bit offset can hold.
  offs[5] = 65535;
  bad = good;
  bad.table[kTabProdOffsets] = offs;
  EXPECT_FALSE(t.load(&bad, err));
  EXPECT_NE(err.find("bad production"), std::string::npos);
}

TEST(Parser, AStepBeginsWithTheProcedureStatement) {
  // None of these texts starts with MODEL, ZELTRAM or PRANVEX. A word in front of the procedure
  // name, as in "x model;", is no beginning either.
  for (const char* p : {"fit y;", "print; fit y;", "y = 1; run;", "x model; fit y;"}) {
    auto r = parseText(p);
    ASSERT_EQ(r.steps.size(), 1u) << p;
    EXPECT_TRUE(r.steps[0]->failed()) << p;
    ASSERT_FALSE(r.diagnostics.empty()) << p;
    // The last message is the one checked, since syntax errors found while reading the text may
    // come before it.
    EXPECT_NE(r.diagnostics.back().message.find("does not begin with the procedure statement"), std::string::npos);
  }
  // All three procedure names can open a step, and the name may be followed by a "$".
  for (const char* p : {"model; fit y;", "zeltram; fit y;", "pranvex$; solve;"})
    EXPECT_FALSE(parseText(p).steps.at(0)->failed()) << p;
}

TEST(Parser, TheNextProcedureStatementBeginsTheNextStep) {
  struct Case {
    const char* program;
    // RUN and QUIT are not counted. In the last row the second MODEL starts a new step although no
    // RUN came before it: MODEL and FIT make 2, and the MODEL after them makes 1.
    std::vector<size_t> statements;   // per step
  } cases[] = {
      {"model; fit y; run; model; id x;", {2, 2}},
      {"model; y = 1;\nzeltram; fit y;\npranvex$; solve;", {2, 2, 2}},
      {"model; model = 1; y = model; run;", {3}},       // an assignment to a variable named MODEL
      {"model; fit y; model data=a; run; quit;", {2, 1}},
  };
  for (const Case& c : cases) {
    auto r = parseText(c.program);
    std::vector<size_t> got;
    for (const auto& s : r.steps) got.push_back(s->info.size());
    EXPECT_EQ(got, c.statements) << c.program;
    for (const auto& s : r.steps) EXPECT_FALSE(s->failed()) << c.program;
  }
}

TEST(Parser, ProgramFlagsAreKeptInOrder) {
  auto r = parseText("model debug trace noflow opt hide epsilon=0.5; fit y / nodebug;");
  ASSERT_EQ(r.steps.size(), 1u);
  // One list serves the whole step, whether a word stands on MODEL or after the slash of FIT.
  // Seven words yield nine entries here, so a word can add more than one, and comparing the whole
  // vector catches a lost, repeated or reordered entry.
  EXPECT_EQ(r.steps[0]->programFlags, (std::vector<int>{11, 1, 2, 3, 101, 17, 20, 100, 111}));
}

TEST(Parser, NestingTooDeepIsRefusedAndTheStepGoesOn) {
  // Three ways to nest to the right or inwards: a run of prefix minus signs, parentheses, and
  // "**", which groups from the right, so each further "x**" lies one level deeper. The last text
  // is built by a lambda that is called on the spot.
  for (const std::string& deep : {std::string(20000, '-') + "x", std::string(5000, '(') + "x" + std::string(5000, ')'),
                                  [] { std::string s; for (int i = 0; i < 5000; ++i) s += "x**"; return s + "x"; }()}) {
    auto r = parseText("model; y = " + deep + "; z = 1;");
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_TRUE(r.steps[0]->failed());
    ASSERT_FALSE(r.diagnostics.empty());
    // The refusal is an ordinary diagnostic for that one statement, and the assignment after it is
    // still read, as the next check shows.
    EXPECT_EQ(r.diagnostics[0].message.rfind("statement nested too deeply", 0), 0u) << r.diagnostics[0].message;
    EXPECT_EQ(summary(r.steps[0]->info.back()), "Z 0 t=[1 Z 1]");
  }
  // Reasonable nesting is fine.
  auto r = parseText("model; y = " + std::string(100, '(') + "x" + std::string(100, ')') + ";");
  EXPECT_FALSE(r.steps.at(0)->failed());
}

// A chain of operators is a tree as deep as it is long: past the limit the
// statement is an error with its line, and the rest of the step is read.
TEST(Parser, ChainsDeeperThanTheLimitAreRefusedWithTheirLine) {
  namespace mp = minihost::parse;
  // Joins the given number of operands with one operator fewer: chain(" + ", 3) is "a + b + b".
  // Appending in place keeps the long cases linear in time, where building a new string for each
  // term would copy everything again.
  auto chain = [](const char* op, int terms) {
    std::string s = "a";
    for (int i = 1; i < terms; ++i) (s += op) += "b";
    return s;
  };
  // These operators group from the left, so each further term puts one more level on top of the
  // tree. 1000 terms have 999 operators above one operand, which makes 1000 levels and is allowed;
  // the row before it has one term more and is refused.
  struct { std::string statement; bool refused; } cases[] = {
      {"y = " + chain(" + ", 50000) + ";", true},
      {"if " + chain(" and ", 200000) + " then y = 1;", true},
      {"test " + chain(" + ", 50000) + " = 0;", true},
      {"y = " + chain(" * ", mp::kMaxTreeDepth + 1) + ";", true},
      {"y = " + chain(" - ", mp::kMaxTreeDepth) + ";", false},   // depth 1000: the longest chain allowed
  };
  for (const auto& c : cases) {
    // Only the beginning goes into the trace, because some statements are hundreds of thousands of
    // characters long.
    SCOPED_TRACE(c.statement.substr(0, 40));
    // The statement is placed on the fourth line, after an assignment and an empty line, so the
    // line in the message has to be counted and cannot be right by chance.
    auto r = parseText("model;\n  x = 1;\n\n  " + c.statement + "\n  z = 1;\n");
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_EQ(r.steps[0]->failed(), c.refused);
    if (c.refused) {
      ASSERT_FALSE(r.diagnostics.empty());
      EXPECT_EQ(r.diagnostics[0].message, "expression nested more than 1000 operations deep at line 4");
    }
    EXPECT_EQ(summary(r.steps[0]->info.back()), "Z 0 t=[1 Z 1]");
    // every tree kept is one the walkers can take
    size_t lines = 0;
    // Listing the step walks the trees of its statements, so this also runs after a refusal and
    // would run into any tree that had been kept too deep.
    minihost::parse::describeStep(*r.steps[0], parsetest::tables(), [&](const std::string& d) {
      EXPECT_FALSE(d.empty());
      ++lines;
    });
    EXPECT_GT(lines, 1u);
  }
}

// Text that would silently end the program early or change what it says is
// an error: a comment never closed, a group never ended (found for a step
// that is only parsed).
TEST(Parser, WhatTheEndOfTheTextLeavesOpenIsAnError) {
  struct {
    const char* program;
    std::vector<std::string> messages;
  } cases[] = {
      {"model;\n  y = 1;\n  /* the rest\n  z = 2;\n",
       {"syntax error at line 3 column 3: expected one of ", "found a comment \"/*\" that is never closed"}},
      {"model;\n  y = 1 /* open", {"syntax error at line 2 column 9:", "never closed"}},
      {"model;\n  x = 1;\n  if x then do;\n  y = 1;\n", {"the DO group at line 3 has no END before the end of the step"}},
      {"model;\n  do i = 1 to 2;\n  do;\n  end;\n", {"the DO group at line 2 has no END"}},
      {"model;\n  select(x);\n  when(1) y = 1;\n", {"the SELECT group at line 2 has no END"}},
      {"model;\n  function f(u);\n  return(u);\n", {"the FUNCTION at line 2 has no ENDSUB"}},
      {"model;\n  subroutine s(u);\n  do while(u > 1);\n  u = u - 1;\n", {"the SUBROUTINE at line 2 has no ENDSUB",
                                                                              "the DO group at line 3 has no END"}},
  };
  // Messages from two sources are joined before the search: a comment left open is reported by the
  // parse itself, an open group by unclosedGroups, which is called on the finished step.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto r = parseText(c.program);
    ASSERT_EQ(r.steps.size(), 1u);
    std::string all;
    for (const auto& d : r.diagnostics) all += d.message + "\n";
    const auto open = minihost::parse::unclosedGroups(*r.steps[0]);
    for (const auto& d : open) all += d.message + "\n";
    // Either source is enough for the text to count as wrong. A step with an open group may well
    // parse without failing, so a caller that looks at failed() alone would not notice it.
    EXPECT_TRUE(r.steps[0]->failed() || !open.empty()) << all;
    // Each expected piece may stand anywhere in the joined text, so rows can name several
    // messages, as the last one does for a SUBROUTINE and the DO inside it.
    for (const std::string& m : c.messages) EXPECT_NE(all.find(m), std::string::npos) << m << "\n" << all;
  }
  // closed groups, a closed comment and a "*/" inside quotes are fine
  for (const char* ok : {"model;\n if x then do; y = 1; end;\n select(x); when(1) do; end; otherwise; end;\n",
                         "model;\n function f(u); do i = 1 to 2; end; return(u); endsub;\n y = 1; /* closed */\n",
                         "model;\n do i = 1 to 2; if i then do; end; end;\n"}) {
    auto r = parseText(ok);
    ASSERT_EQ(r.steps.size(), 1u);
    // A step can have failed without leaving a message, so the first one is read only if there is
    // one.
    EXPECT_FALSE(r.steps[0]->failed()) << ok << (r.diagnostics.empty() ? "" : r.diagnostics[0].message);
    EXPECT_TRUE(minihost::parse::unclosedGroups(*r.steps[0]).empty()) << ok;
  }
}

// A statement keyword used as a variable is a programming statement: it
// starts no run, in the listing or anywhere.
TEST(Parser, AnAssignmentToAVariableNamedFitStartsNoRun) {
  auto r = parseText("model;\n  fit = 1;\n  solve = 2;\n  fit y;\n");
  ASSERT_EQ(r.steps.size(), 1u);
  const auto& info = r.steps[0]->info;
  ASSERT_EQ(info.size(), 4u);
  // The keyword still reads FIT but the code is 0, so whether a statement starts a run cannot be
  // decided from its keyword. Only the last statement, a real FIT, does.
  EXPECT_EQ(summary(info[1]), "FIT 0 t=[1 FIT 1]");
  EXPECT_FALSE(info[1].startsRun);
  EXPECT_FALSE(info[2].startsRun);
  EXPECT_TRUE(info[3].startsRun);
}

// In the program, a number beyond the range of doubles and a name longer
// than 32 characters refuse their statement with the place; option values
// keep their own rules.
TEST(Parser, ProgramNumbersAndNamesBeyondTheirLimitsAreRefused) {
  // The 26 letters and the digits 0 to 6 make 33 characters, one more than allowed.
  const std::string long33 = "abcdefghijklmnopqrstuvwxyz0123456";
  // The sign is not part of the number: for "-1e400" the message quotes 1e400 and points at column
  // 10, where the digits start, not at the minus in column 9. Names are quoted in capitals, and a
  // prefixed name is quoted whole from the start of its prefix.
  struct { std::string statement; std::string message; } cases[] = {
      {"x = 1e999999;", "the number 1e999999 at line 2 column 5 is beyond the range of numbers"},
      {"x = 2 * -1e400;", "the number 1e400 at line 2 column 10 is beyond the range of numbers"},
      {"x = 2 * " + long33 + ";", "the name ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456 at line 2 column 9 is longer than 32 characters"},
      {long33 + " = 1;", "the name ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456 at line 2 column 1 is longer than 32 characters"},
      {"x = resid." + long33 + ";", "the name RESID.ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456 at line 2 column 5 is longer than 32 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    auto r = parseText("model;\n" + c.statement + "\nz = 1;\n");
    ASSERT_EQ(r.steps.size(), 1u);
    EXPECT_TRUE(r.steps[0]->failed());
    // Exactly one message is expected, without the second one that a syntax error adds to show the
    // statement.
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_EQ(r.diagnostics[0].message, c.message);
    EXPECT_EQ(summary(r.steps[0]->info.back()), "Z 0 t=[1 Z 1]");
  }
  // at the limits
  auto r = parseText("model;\nx = 1e300 + 1e-400 + abcdefghijklmnopqrstuvwxyz012345 + resid.abcdefghijklmnopqrstuvwxyz012345;\n");
  EXPECT_FALSE(r.steps.at(0)->failed()) << (r.diagnostics.empty() ? "" : r.diagnostics[0].message);
}

namespace {

// Three- and four-level names stand wherever a stored model's name may:
// one case per statement and option, each name whole in its slot or
// option; five levels are still refused.
TEST(Parser, MultiLevelModelNames) {
  // Each row's first statement begins with these same options, so the rows append only what the
  // model name adds to them.
  const std::string proc = "MODEL {kStmtModel} o({kOptProcedure},5,procedure kind 1) o({kOptProcName},2,model)";
  struct Case {
    const char* program;
    std::vector<std::string> expected;
  } cases[] = {
      {"model model=mlib.kstore.k1;", {proc + " o({kOptModelInput},0,1) s4=MLIB.KSTORE.K1"}},
      {"model model=(mlib.kstore.k1 a.b.c.d);", {proc + " o({kOptModelInput},0,1) s4=MLIB.KSTORE.K1,A.B.C.D"}},
      {"model outmodel=mlib.kstore.k1;", {proc + " o({kOptOutModel},2,mlib.kstore.k1) s3=MLIB.KSTORE.K1"}},
      {"model outspec=(mlib.kstore.s1 modname=s1);",
       {proc + " o({kOptSpecName},2,mlib.kstore.s1) o({kOptSpecModName},2,s1)"}},
      {"model v5model=a.b.c;", {proc + " o({kOptModelInput},9,older model form: a.b.c)"}},
      {"model; fit y / outcat=(mlib.kstore.k1 modname=k1);",
       {proc, "FIT {kStmtFit} o({kOptCatName},2,mlib.kstore.k1) o({kOptCatModName},2,k1) "
              "o({kOptInputData},6,the current input (1)) s3=Y"}},
      {"model; deletemodel mlib.kstore.k1;", {proc, "DELETEMODEL {kStmtDeleteModel} s1=MLIB.KSTORE.K1"}},
      {"model; deletemodel mlib.cat.k1.modparms;", {proc, "DELETEMODEL {kStmtDeleteModel} s1=MLIB.CAT.K1.MODPARMS"}},
      {"model; copymodel model=a.b.c outmodel=d.e.f;", {proc, "COPYMODEL {kStmtCopyModel} s1=D.E.F s2=A.B.C"}},
      {"model; copymodel spec=a.b.c outspec=d.e.f.modspec;",
       {proc, "COPYMODEL {kStmtCopyModel} s3=D.E.F.MODSPEC s4=A.B.C"}},
      {"model; convert model=a.b.c outmodel=d.e.f;", {proc, "CONVERT {kStmtConvert} s1=D.E.F s2=A.B.C"}},
      {"model; convert catalog=a.b.c outlib=d;", {proc, "CONVERT {kStmtConvert} s5=D s6=A.B.C"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> diags;
    const auto got = summaries(c.program, &diags);
    EXPECT_TRUE(diags.empty()) << c.program << ": " << (diags.empty() ? "" : diags[0]);
    std::vector<std::string> expected;
    for (const std::string& e : c.expected) expected.push_back(testcodes::withCodes(e));
    EXPECT_EQ(got, expected) << c.program;
  }
  // Five levels are no name; in the model program a three-level name is
  // no operand either.
  for (const char* bad : {"model; deletemodel a.b.c.d.e;", "model outmodel=a.b.c.d.e;", "model; y = a.b.c;"}) {
    auto r = parseText(bad);
    ASSERT_EQ(r.steps.size(), 1u) << bad;
    EXPECT_TRUE(r.steps[0]->failed()) << bad;
  }
}

// The parsed nodes' texts live in the step's arena: every text reads back
// as kept, with its length and a NUL after it, however many came after it
// and whatever their size (longer ones than a block included).
TEST(ParserArena, KeptTextsReadBackAsKept) {
  minihost::parse::Arena arena;
  struct Kept {
    std::string text;
    bool upper;
    minihost::parse::ExprText got;
    const char* plain;
  };
  std::vector<Kept> kept;
  const std::string big(100000, 'q');
  // The explicit length is needed because construction from the literal alone would stop at the
  // NUL and keep only "a".
  const std::string withNul("a\0b", 3);
  const std::vector<std::string> some = {"", "y1", "-0.22042806367444395", "MiXeD_case9", "\xc3\xa9t\xc3\xa9", withNul,
                                         std::string(65536, 'x'), big, "z"};
  for (int round = 0; round < 3000; ++round)
    for (const std::string& t : some)
      if (round < 2 || t.size() < 100) kept.push_back({t, round % 2 == 1, {}, nullptr});
  // All texts are stored before the first one is checked, so damage done to an earlier text by a
  // later one shows up in the loop that follows.
  for (Kept& k : kept) {
    k.got = arena.keep(k.text, k.upper);
    k.plain = arena.text(k.text);
  }
  for (const Kept& k : kept) {
    std::string want = k.text;
    if (k.upper)
      for (char& c : want)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    ASSERT_EQ(k.got.size(), want.size());
    ASSERT_EQ(std::string(k.got), want);
    ASSERT_EQ(k.got.c_str()[want.size()], '\0');
    ASSERT_EQ(k.got.empty(), want.empty());
    // The length is passed explicitly because a text may contain a NUL, at which a plain C string
    // would end too early.
    ASSERT_EQ(std::string(k.plain, k.text.size()), k.text);
    ASSERT_EQ(k.plain[k.text.size()], '\0');
  }
  // What the compiler reads of a text: comparisons, concatenation, search.
  const minihost::parse::ExprText t = arena.keep("Resid.y1", true);
  EXPECT_TRUE(t == "RESID.Y1");
  EXPECT_FALSE(t == "RESID.Y");
  EXPECT_EQ("of " + t + ".", "of RESID.Y1.");
  EXPECT_EQ(t.rfind("RESID.", 0), 0u);
  EXPECT_EQ(t.find('.'), 5u);
  EXPECT_EQ(t.substr(6), "Y1");
  // A text that was never set must still give a readable pointer to an empty string: the
  // comparison reads characters through it, which a null pointer would not allow.
  EXPECT_EQ(minihost::parse::ExprText().c_str(), std::string());
}

}  // namespace
