// The FIT setup on compiled programs: the problems, records, row layouts,
// instruments and messages it builds, the sizing of its work areas and the
// independence of two FIT tasks of one step.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/setup/setup.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/modtask.h"
#include "tarvelix/frame/objsend.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/optim/optstate.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/estimate/hosted/fit_run.h"
#include "test/support/fakehost.h"

using minihost::program::Decl;

namespace {

// Copies the names in list order, so a comparison with a vector checks order and count as well as
// content. The expected names are upper case although the programs and lookups are written in
// lower case.
std::vector<std::string> names(const SymbolList& l) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < l.count; ++i) v.emplace_back(l.items[i]->name);
  return v;
}

// One step: a compiled program over a few data variables, its lists
// classified, and a FIT task's options.
struct Step : FitRunRecords {
  // Declared before the model, so it is destroyed after it. The destructor body runs before both
  // go, while the host and model that the lists were made with still exist.
  FakeHost host;
  progtest::Model m;

  // The order matters: the parameters and data variables are declared before the text is compiled,
  // and the lists are classified only once the program exists and is wired to the host. A compile
  // error is reported with EXPECT because the ASSERT macros return a value-less `return`, which a
  // constructor does not allow.
  Step(const std::string& text, const std::vector<std::pair<std::string, double>>& parms,
       const std::vector<std::string>& data) {
    host.setProgram(&minihost::programService());
    for (const auto& [n, v] : parms) m.P().declare(Decl::Parms, n, v, true, "");
    m.P().bindData(data);
    EXPECT_EQ(m.compile(text), 0) << text;
    wire(host, m);
    modlist_classify(&run);
  }
  ~Step() {
    // The setup is released before the lists, since a built setup may still refer to the
    // statement's symbols.
    zeltset_release(&run);
    for (SymbolList& l : ps.modelLists) qzSymListFree(&l);
    for (SymbolList* l : {&opts.eqList, &opts.parmList, &opts.instList, &opts.excludeList, &opts.startList,
                          &opts.initList})
      qzSymListFree(l);
  }
  SymbolRecord* sym(const std::string& n) { return m.sym(n); }
  void list(SymbolList* l, const std::vector<std::string>& syms) {
    // Starts the list afresh, so it is meant for an empty or freed list. To append to a filled one
    // the tests call qzSymListAdd or constants() instead.
    qzSymListInit(l, 4, &m.h);
    for (const auto& n : syms) qzSymListAdd(l, sym(n), &m.h);
  }
  // The numbers keep their log order and their repeats, which lets the tests count one number or
  // compare the whole list.
  std::vector<int> msgs() { return host.numbers(235); }
  bool has(int n) {
    const auto v = msgs();
    return std::find(v.begin(), v.end(), n) != v.end();
  }
  std::vector<std::string> rowLabels(const FitProblem& p) {
    std::vector<std::string> v;
    for (int32_t r = 0; r < p.rowCount; ++r) v.emplace_back(p.rowLabels[r]);
    return v;
  }
};

// One program with its options and the setup expected of it. The first five members feed a Step;
// the rest are compared after zeltset_build.
struct SetupCase {
  const char* what;
  const char* text;
  std::vector<std::pair<std::string, double>> parms;
  std::vector<std::string> data;
  // Runs after the program is compiled and before the setup is built, so it can look up the
  // program's symbols. A null function leaves the options as the Step made them.
  std::function<void(Step&)> options;
  // Expected.
  std::vector<std::string> equations, parameters, instruments;
  // The rows stand in the order instruments, constant row, varying derivatives, residuals, so
  // residBase is rowCount less the number of equations. The nonlinear case has 1 + 2 + 1 = 4 rows
  // and residBase 3: both derivatives vary there, yet the constant row is still laid out.
  int32_t entries, rowCount, residBase;
  // Only their presence is tested; further messages or repeats do not fail a case.
  std::vector<int> messages;   // catalogued numbers that must appear
};

// Three equations with parameters and one without. The one for x feeds privWage but has nothing to
// estimate, so it is not among the expected equations. Nine of the twelve derivatives vary with
// the data (three in each equation); the other three belong to the intercepts c0, i0 and w0 and
// share the constant row.
const char* kKlein =
    "consump = c0 + c1 * corpProf + c2 * lag(corpProf) + c3 * (privWage + govWage);\n"
    "invest = i0 + i1 * corpProf + i2 * lag(corpProf) + i3 * capitalLag;\n"
    "x = gnp + taxes - govWage;\n"
    "privWage = w0 + w1 * x + w2 * lag(x) + w3 * trend;\n";

const std::vector<SetupCase>& cases() {
  // Built on the first call and kept for the whole run, so the returned reference stays valid.
  static const std::vector<SetupCase> c = {
      {"single linear equation, OLS by default", "y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"}, nullptr,
       {"Y"}, {"A", "B"}, {},
       // the constant row (the derivative of the intercept), the row of x,
       // one residual row
       2, 3, 2, {}},
      {"Klein's model I with 2SLS and seven instruments", kKlein,
       {{"c0", 0}, {"c1", 0}, {"c2", 0}, {"c3", 0}, {"i0", 0}, {"i1", 0}, {"i2", 0}, {"i3", 0},
        {"w0", 0}, {"w1", 0}, {"w2", 0}, {"w3", 0}},
       {"consump", "invest", "privWage", "corpProf", "govWage", "capitalLag", "gnp", "taxes", "trend",
        "govExp"},
       [](Step& s) {
         // Five names are listed, yet six instruments are expected: the setup puts the constant
         // "1" in front by itself. That gives 6 + 1 + 9 = 16 rows before the residuals.
         s.opts.n2slsRequested = 1;
         s.list(&s.opts.instList, {"govExp", "taxes", "govWage", "trend", "capitalLag"});
       },
       {"CONSUMP", "INVEST", "PRIVWAGE"},
       {"C0", "C1", "C2", "C3", "I0", "I1", "I2", "I3", "W0", "W1", "W2", "W3"},
       {"1", "GOVEXP", "TAXES", "GOVWAGE", "TREND", "CAPITALLAG"},
       // 6 instruments, the constant row (the intercepts' derivatives), 9
       // derivative rows, 3 residuals
       12, 19, 16, {}},
      {"nonlinear equation with PARMS starts", "employed = a * gnp ** b;", {{"a", 1}, {"b", 0.5}},
       {"employed", "gnp"}, nullptr, {"EMPLOYED"}, {"A", "B"}, {}, 2, 4, 3, {}},
      {"named parameter list keeps the named order and drops repeats", "y = a + b * x + c * z;",
       {{"a", 0}, {"b", 0}, {"c", 0}}, {"y", "x", "z"},
       [](Step& s) { s.list(&s.opts.parmList, {"c", "a", "c"}); },
       {"Y"}, {"C", "A"}, {}, 2, 3, 2, {}},
      {"an assigned parameter is not estimated (499)", "b = 2; y = a + b * x;", {{"a", 0}, {"b", 0}},
       {"y", "x"}, nullptr, {"Y"}, {"A"}, {}, 1, 2, 1, {499}},
      {"an equation without parameters is left out (76) when equations are named",
       "y = a + b * x; z = 2 * x;", {{"a", 0}, {"b", 0}}, {"y", "x", "z"},
       [](Step& s) { s.list(&s.opts.eqList, {"y", "z"}); },
       {"Y"}, {"A", "B"}, {}, 2, 3, 2, {76, 81}},
      {"instruments given to OLS only warn (105)", "y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x", "w"},
       [](Step& s) {
         // With OLS the listed w takes no row: the expected instrument list stays empty and the
         // layout is the same three rows as in the plain case.
         s.opts.olsRequested = 1;
         s.list(&s.opts.instList, {"w"});
       },
       {"Y"}, {"A", "B"}, {}, 2, 3, 2, {105}},
      {"an excluded name that is no parameter (74)", "y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"},
       // every parameter's derivative serves as an instrument, except the
       // constant one of the intercept
       [](Step& s) { s.list(&s.opts.excludeList, {"x"}); },
       {"Y"}, {"A", "B"}, {"1", "@RESID.Y/@B"}, 2, 5, 4, {74}},
  };
  return c;
}

// Each case gets its own Step, so no symbol flag or option passes from one program to the next.
// The checks go from the lists to the row layout and then to the sizes derived from it.
TEST(FitSetup, ProblemsRecordsRowsAndMessagesOfExamplePrograms) {
  for (const SetupCase& c : cases()) {
    SCOPED_TRACE(c.what);
    Step s(c.text, c.parms, c.data);
    // The options must be in place before the build, which reads them and also writes into them.
    if (c.options) c.options(s);
    zeltset_build(&s.run);
    // A stopped setup ends the test here, because the checks below follow pointers that only a
    // finished setup is sure to hold.
    ASSERT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines);
    const FitProblem& M = s.fit.prob[kProbMain];
    // nameSyms holds the equations' names as the user wrote them, such as Y, while eqSyms holds
    // the symbols whose cells carry the residuals, with row labels such as RESID.Y.
    EXPECT_EQ(names(M.nameSyms), c.equations);
    EXPECT_EQ(names(M.parms), c.parameters);
    EXPECT_EQ(names(s.fit.instList), c.instruments);
    EXPECT_EQ(s.fit.nInst, (int32_t)c.instruments.size());
    EXPECT_EQ(M.nEntries, c.entries);
    EXPECT_EQ(M.rowCount, c.rowCount);
    EXPECT_EQ(M.residBase, c.residBase);
    for (int n : c.messages) EXPECT_TRUE(s.has(n)) << n;
    // Each equation's residual row holds its equation symbol; each entry's
    // row holds its derivative's cell and its parameter is the list's.
    for (int32_t e = 0; e < M.eqSyms.count; ++e) {
      const EqRecord& r = M.eqs[e];
      // Residual rows follow the equation order without gaps. In the Klein case the equations 0, 1
      // and 2 have the rows 16, 17 and 18.
      EXPECT_EQ(r.residRow, c.residBase + e);
      // These compare addresses, not numbers: a row points at the program's own cell, so running
      // the program fills the row without a copy.
      EXPECT_EQ(M.rowValues[r.residRow], M.eqSyms.items[e]->value);
      EXPECT_EQ(r.residValue, M.eqSyms.items[e]->value);
      for (int32_t k = 0; k < r.nDerivs; ++k) {
        const DerivEntry& d = r.derivs[k];
        // parmIndex is a position in the problem's parameter list, so the list must keep its order
        // once the entries are built.
        EXPECT_EQ(M.parms.items[d.parmIndex], d.parmSym);
        // Kind 'l' marks a constant symbol. In y = a + b * x the derivative by a is such a
        // constant, and the one by b varies with x.
        if (d.derivSym->kind == 'l') {
          // A constant derivative uses the constant row and keeps its value.
          EXPECT_EQ(d.row, M.constRowIx);
          // constRow counts from one while constRowIx and d.row count from zero, hence the added
          // 1.
          EXPECT_EQ(r.constRow, M.constRowIx + 1);
          EXPECT_EQ(M.entryValue[r.firstDeriv + k], d.derivValue);
        } else {
          // A varying derivative has its own row, and its entryValue is null. That null is what
          // tells it from an entry that takes its number from a constant cell.
          EXPECT_EQ(M.rowValues[d.row], d.derivValue);
          EXPECT_EQ(M.entryValue[r.firstDeriv + k], nullptr);
        }
        // The entry arrays run over all equations in one sequence; firstDeriv is where the entries
        // of equation e begin and k counts on from there.
        EXPECT_EQ(M.entryEq[r.firstDeriv + k], e);
      }
    }
    // The first rows are the instruments; the constant row follows.
    const auto labels = s.rowLabels(M);
    // Instrument i has row i, so an instrument's position in the list also serves as its row
    // number.
    for (size_t i = 0; i < c.instruments.size(); ++i) EXPECT_EQ(labels[i], c.instruments[i]);
    // The constant row is separate from the constant instrument although both are labelled "1". In
    // the Klein case they are rows 6 and 0.
    EXPECT_EQ(labels[c.instruments.size()], "1");
    // Every parameter is used and its start value is the program's.
    for (int32_t j = 0; j < M.parms.count; ++j) {
      // A parameter that no fitted equation uses must not reach this list; the 499 case shows b
      // dropped and only a kept.
      EXPECT_GE(M.parmRecs[j].useCount, 1);
      EXPECT_EQ(M.parmRecs[j].start, *M.parms.items[j]->value);
    }
    // Without variance equations the GMM problem is the main problem.
    EXPECT_EQ(s.fit.prob[kProbGmm].rowCount, M.rowCount);
    EXPECT_EQ(names(s.fit.prob[kProbGmm].eqSyms), names(M.eqSyms));
    // The cross-products matrix covers the rows.
    EXPECT_EQ(s.fit.crossMatBytes, 8LL * M.rowCount * (M.rowCount + 1) / 2);
    EXPECT_NE(s.fit.crossMat, nullptr);
  }
}

// Constants in a list, as the task builder makes them from numbers.
void constants(Step& s, SymbolList* l, const std::vector<double>& values) {
  // Appends without initialising, so the list must have been started by Step::list first. The text
  // is the printed form with six decimals, while the value itself is passed at full precision.
  for (double v : values) {
    const std::string t = std::to_string(v);
    qzSymListAdd(l, qzSymConstant(v, t.c_str(), (int32_t)t.size(), &s.m.h), &s.m.h);
  }
}

// One program frame with a = b = 1 serves all cases; each case changes lists or symbols before the
// build and states the stop flag, the messages and an optional closer look.
TEST(FitSetup, DeclaredSymbolsPairsAndStartGridsAreChecked) {
  struct Case {
    const char* what;
    const char* text;
    std::function<void(Step&)> options;
    std::vector<int> messages;   // each exactly once
    // Cases with 0 only report and go on; cases with 1 must end the step.
    int stop;
    std::function<void(Step&)> check;
  } cases[] = {
      {"an endogenous variable the program never mentions (771)", "y = a + b * x;",
       [](Step& s) { qzSymListAdd(&s.ps.modelLists[kModelSub3], qzSymCreate("W9", 2, 'v', 'n', &s.m.h), &s.m.h); },
       {771}, 0, nullptr},
      {"RESID. and PRED. symbols read but never assigned (772, 773)",
       "y = a + b * x + 0 * resid.z + 0 * pred.q;",
       [](Step& s) {
         s.list(&s.opts.eqList, {"y"});
         s.list(&s.opts.parmList, {"a", "b"});
         *s.sym("resid.z")->value = *s.sym("pred.q")->value = 0;
       },
       {772, 773}, 0, nullptr},
      {"an INITIAL= pair whose second item is a data variable stays (717)", "y = a + b * x;",
       [](Step& s) {
         // The list is flat, read as the pairs (a, x) and (b, 5) once the constant is appended.
         // The pair (a, x) remains after the setup because x is a data variable, while the pair
         // with the number has left the list.
         s.list(&s.opts.initList, {"a", "x", "b"});
         constants(s, &s.opts.initList, {5});
       },
       {717}, 0,
       [](Step& s) { EXPECT_EQ(names(s.opts.initList), (std::vector<std::string>{"A", "X"})); }},
      {"START= values make a grid of 3 x 2 points", "y = a + b * x;",
       [](Step& s) {
         // A START= list is flat as well: a symbol, then its values, up to the next symbol. Here
         // it reads A 1 2 3 B 0 1, so the order of these calls decides which values belong to
         // which parameter.
         s.list(&s.opts.startList, {"a"});
         constants(s, &s.opts.startList, {1, 2, 3});
         qzSymListAdd(&s.opts.startList, s.sym("b"), &s.m.h);
         constants(s, &s.opts.startList, {0, 1});
       },
       {}, 0,
       [](Step& s) {
         // The grid is the product of the value counts, 3 * 2 = 6, and arrayDim keeps the count of
         // each parameter.
         EXPECT_EQ(s.fit.startGridSize, 6);
         EXPECT_EQ(s.fit.prob[kProbMain].parmRecs[0].arrayDim, 3);
         EXPECT_EQ(s.fit.prob[kProbMain].parmRecs[1].arrayDim, 2);
         // A grid point holds each such parameter fixed by an equality.
         EXPECT_EQ(s.fit.eqCapacity, 2);
       }},
      {"a START= grid beyond 32767 points stops the step (106)", "y = a + b * x;",
       [](Step& s) {
         // Two parameters with 200 values each give 200 * 200 = 40000 points, which is above
         // 32767, although neither list is too long alone.
         std::vector<double> v(200);
         for (int i = 0; i < 200; ++i) v[i] = i;
         s.list(&s.opts.startList, {"a"});
         constants(s, &s.opts.startList, v);
         qzSymListAdd(&s.opts.startList, s.sym("b"), &s.m.h);
         constants(s, &s.opts.startList, v);
       },
       {106}, 1, nullptr},
      // The program language cannot make these two; the host's symbol table can.
      {"an H. symbol that is an array stops the step (45)", "y = a + b * x;",
       [](Step& s) { ASSERT_NE(qzSymCreate("H.Y", 3, 'a', 'n', &s.m.h), nullptr); }, {45}, 1, nullptr},
      {"an H. symbol that is character stops the step (46)", "y = a + b * x;",
       [](Step& s) { ASSERT_NE(qzSymCreate("H.Y", 3, 'v', 'c', &s.m.h), nullptr); }, {46}, 1, nullptr},
      {"an MSE. symbol gets a cell of its own; one of no equation is left out", "y = a + b * x * mse.y + mse.nothere;",
       nullptr, {}, 0,
       [](Step& s) {
         // Only MSE.Y remains, since y is an equation of the program. The name mse.nothere belongs
         // to no equation and takes no cell.
         ASSERT_EQ(names(s.fit.mseList), std::vector<std::string>{"MSE.Y"});
         // The symbol's value pointer is redirected to the setup's array, so the program reads
         // what is stored in mseValues. The assigned flag is set as well, although the program
         // text itself only reads the symbol.
         EXPECT_EQ(s.sym("mse.y")->value, &s.fit.mseValues[0]);
         EXPECT_NE(symFlagA(s.sym("mse.y")) & kSymAAssigned, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Step s(c.text, {{"a", 1}, {"b", 1}}, {"y", "x"});
    if (c.options) c.options(s);
    zeltset_build(&s.run);
    // EXPECT rather than ASSERT, because a stop is the right result for some cases and their
    // messages must still be checked.
    EXPECT_EQ(s.ps.stop, c.stop) << ::testing::PrintToString(s.host.logLines) << ::testing::PrintToString(s.msgs());
    const auto v = s.msgs();
    // The count must be one, so a check that reports the same symbol twice fails here.
    for (int n : c.messages) EXPECT_EQ(std::count(v.begin(), v.end(), n), 1) << n;
    if (c.check) c.check(s);
  }
}

// The three cases vary the two draw counts, the adjustment flag and a FIML request, and follow
// them into the replication counts and the size of the moment matrix.
TEST(FitSetup, SimulatedMomentsAskForGmmAndSizeTheirWork) {
  struct Case {
    // Zero draws stand for the defaults, which come out as 10 for nDraw and 20 for nvDraw.
    int32_t nDraw, nvDraw;
    uint8_t adjust, fiml;
    int32_t count, sCount;
    // The second case needs a triangle of doubles over the two instruments: 8 * 2 * 3 / 2 = 24
    // bytes. The third asks for the adjustment too but has a single draw, and gets no matrix.
    int64_t momBytes;   // 0: no variance-adjustment matrices
  } cases[] = {{0, 0, 0, 0, 10, 20, 0}, {5, 7, 1, 1, 5, 7, 8 * 2 * 3 / 2}, {1, 0, 1, 0, 1, 20, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nDraw);
    Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x", "w"});
    // Tells the setup that draws were asked for, even when the count itself is zero as in the
    // first case.
    s.opts.nDrawGiven = 1;
    s.opts.nDraw = c.nDraw;
    s.opts.nvDraw = c.nvDraw;
    s.opts.adjSmmv = c.adjust;
    if (c.fiml) {
      s.opts.fiml = 1;
    }
    s.list(&s.opts.instList, {"w"});
    zeltset_build(&s.run);
    ASSERT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines) << ::testing::PrintToString(s.msgs());
    // Without a method of its own the task runs GMM (FIML is refused).
    EXPECT_EQ(s.opts.gmm, c.fiml ? 0 : 1);
    // A FIML request is cleared with message 971. GMM is not switched on in its place, so in that
    // case both flags end at zero.
    EXPECT_EQ(s.opts.fiml, 0);
    EXPECT_EQ(s.has(971), c.fiml == 1);
    EXPECT_EQ(s.fit.replCount, c.count);
    EXPECT_EQ(s.fit.replSCount, c.sCount);
    // The work vector covers the rows after the instruments (1 and W).
    EXPECT_EQ(s.fit.replInst, 2);
    // The instruments come first in the layout, so the two leading rows are taken off and the
    // vector holds the constant row, the derivatives and the residuals.
    EXPECT_EQ(s.fit.replWorkLen, s.fit.prob[kProbMain].rowCount - 2);
    EXPECT_NE(s.fit.replWork, nullptr);
    EXPECT_EQ(s.fit.replMomBytes, c.momBytes);
    // The pointer must agree with the size: no bytes, no matrix.
    EXPECT_EQ(s.fit.replMomMat != nullptr, c.momBytes > 0);
  }
}

// The setup resolves whatever was not given and stores the result in the options themselves, so
// later code reads final values there. The same write-back is why a second task has to reset its
// options first.
TEST(FitSetup, DefaultsAreWrittenBackIntoTheOptions) {
  Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"});
  // Zero counts as not given here; the setup must replace it with 1e-12.
  s.ps.print.singular = 0;
  zeltset_build(&s.run);
  ASSERT_EQ(s.ps.stop, 0);
  EXPECT_EQ(s.opts.maxIter, 100);
  EXPECT_EQ(s.opts.maxSubIter, 30);
  EXPECT_EQ(s.opts.startIter, 0);
  EXPECT_DOUBLE_EQ(s.opts.converge, 0.001);
  EXPECT_EQ(s.opts.method, 'G');
  // The field is exactly eight characters, padded with blanks. The length is passed to the string
  // so that the comparison needs no terminator.
  EXPECT_EQ(std::string(s.opts.varDef, 8), "DF      ");
  EXPECT_DOUBLE_EQ(s.ps.print.singular, 1e-12);
  // The tolerance for derivatives has the same value as the singularity criterion checked above.
  EXPECT_DOUBLE_EQ(s.fit.derivTol, 1e-12);
  // No method was requested, so OLS is recorded as if it had been, and the task counts as one
  // without instruments.
  EXPECT_EQ(s.opts.olsRequested, 1);
  EXPECT_EQ(s.fit.instrumented, 0);
}

// A program and options that must end the step, with the one message number that explains why.
// Other messages may come along with it.
struct FailCase {
  const char* what;
  const char* text;
  std::vector<std::pair<std::string, double>> parms;
  std::vector<std::string> data;
  std::function<void(Step&)> options;
  int message;
};

TEST(FitSetup, ErrorsStopTheStepWithTheirMessage) {
  const std::vector<FailCase> cases = {
      {"no equation at all", "x2 = 2 * x;", {{"a", 0}}, {"x"}, nullptr, 73},
      {"a named equation without an equation symbol", "y = a * x;", {{"a", 0}}, {"y", "x", "w"},
       [](Step& s) { s.list(&s.opts.eqList, {"w"}); }, 44},
      {"a named parameter that no equation uses", "y = a * x; z = c;", {{"a", 0}, {"c", 0}}, {"y", "x", "z"},
       [](Step& s) {
         // Only y is fitted, and c appears only in z. The parameter is therefore known to the
         // program but has no use in the chosen equations.
         s.list(&s.opts.eqList, {"y"});
         s.list(&s.opts.parmList, {"a", "c"});
       },
       79},
      {"2SLS without any instrument", "y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"},
       [](Step& s) { s.opts.n2slsRequested = 1; s.opts.noInt = 1; }, 443},
      {"a parameter not estimated with a missing value", "y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"},
       [](Step& s) {
         // Only a is estimated, so b is held at its current value. A NaN there would make each
         // residual NaN, and the setup has to stop before any fitting.
         s.list(&s.opts.parmList, {"a"});
         *s.sym("b")->value = std::numeric_limits<double>::quiet_NaN();
       },
       120},
  };
  for (const FailCase& c : cases) {
    SCOPED_TRACE(c.what);
    Step s(c.text, c.parms, c.data);
    if (c.options) c.options(s);
    zeltset_build(&s.run);
    EXPECT_EQ(s.ps.stop, 1);
    EXPECT_TRUE(s.has(c.message)) << ::testing::PrintToString(s.msgs());
  }
}

// Twelve parameters are left out of the estimation and set to NaN, two more than the ten that are
// reported one by one.
TEST(FitSetup, MissingParameterValuesAreCountedBeyondTen) {
  std::string text = "y = a";
  std::vector<std::pair<std::string, double>> parms = {{"a", 0}};
  for (int i = 0; i < 12; ++i) {
    // Builds y = a + p0 * x + ... + p11 * x. The text and the declarations grow together, because
    // a name has to be declared as a parameter before the text is compiled.
    text += " + p" + std::to_string(i) + " * x";
    parms.push_back({"p" + std::to_string(i), 0});
  }
  Step s(text + ";", parms, {"y", "x"});
  // Naming only a keeps p0 to p11 as fixed parameters, whose values the setup must check.
  s.list(&s.opts.parmList, {"a"});
  for (int i = 0; i < 12; ++i) *s.sym("p" + std::to_string(i))->value = std::numeric_limits<double>::quiet_NaN();
  zeltset_build(&s.run);
  EXPECT_EQ(s.ps.stop, 1);
  const auto v = s.msgs();
  // Ten individual messages appear for the twelve values; 398 and 124 then follow once each, not
  // once per parameter.
  EXPECT_EQ(std::count(v.begin(), v.end(), 120), 10);
  EXPECT_EQ(std::count(v.begin(), v.end(), 398), 1);
  EXPECT_EQ(std::count(v.begin(), v.end(), 124), 1);
}

// zeltset_checksize is called directly on a run whose setup has not been built, so nothing is
// allocated and the sizes can be as large as the test likes.
TEST(FitSetup, WorkAreaSizesBeyondSignedThirtyTwoBitsAreRefused) {
  Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"});
  // refused serves as the expected return value, stop flag and memoryUse flag alike. The largest
  // accepted size is 2147483647, and 2147483648 is the first one refused. Zero and negative sizes
  // are refused as well, so a product that has already gone wrong does not pass.
  struct { int64_t bytes; int refused; } sizes[] = {
      {1, 0}, {8LL * 23168 * 23169 / 2, 0}, {2147483647LL, 0},
      // the sizes that wrapped around in 32 bits
      {2147483648LL, 1}, {2LL * 8 * 16384 * 16385 / 2, 1}, {0, 1}, {-8, 1}};
  for (const auto& z : sizes) {
    SCOPED_TRACE(z.bytes);
    // All sizes share one Step, so the flags and the message log of the previous round are cleared
    // before each call.
    s.ps.stop = 0;
    s.ps.print.memoryUse = 0;
    s.host.messages.clear();
    EXPECT_EQ(zeltset_checksize(&s.run, z.bytes), z.refused);
    EXPECT_EQ(s.ps.stop, z.refused);
    EXPECT_EQ(s.ps.print.memoryUse, z.refused);
    EXPECT_EQ(s.has(125), z.refused == 1);
  }
}

// A small program is built normally, then one problem's row count is raised and the work areas are
// sized again, which avoids a program with thousands of equations.
TEST(FitSetup, CrossProductsOrderAboveTheLimitStopsTheStep) {
  for (int32_t order : {23168, 23169}) {
    SCOPED_TRACE(order);
    Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"});
    zeltset_build(&s.run);
    ASSERT_EQ(s.ps.stop, 0);
    // Only the variance problem grows; the main problem stays at three rows. The expected size
    // follows this order, so the matrix must be sized for the largest problem and not for the main
    // one.
    s.fit.prob[kProbVar].rowCount = order;   // the largest problem decides
    s.host.messages.clear();
    // The areas are only sized: nothing beyond the limit may be requested.
    s.host.failAllocationsAfter(0);
    zeltset_workspace(&s.run, 0);
    // For 23168 rows this is 2147117568 bytes. The product before the halving already exceeds 32
    // bits, so the 64-bit factor has to come first.
    EXPECT_EQ(s.fit.crossMatBytes, 8LL * order * (order + 1) / 2);
    if (order > 23168) {
      EXPECT_EQ(s.ps.stop, 1);
      EXPECT_EQ(s.ps.print.memoryUse, 1);
      // The log was cleared after the first build, so the whole list must be this one message.
      EXPECT_EQ(s.msgs(), std::vector<int>{125});
    }
  }
}

TEST(FitSetup, PoolThatCannotBeCreatedSaysSoAndAbortsTheStep) {
  Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"});
  // From here on no allocation succeeds, so the first thing the setup asks for, its pool, already
  // fails.
  s.host.failAllocationsAfter(0);
  // The fake host throws where an abort would end the step, which lets the test look at the state
  // afterwards. The Step's destructor then releases a setup that was not completed, so release has
  // to cope with that.
  EXPECT_THROW(zeltset_build(&s.run), FakeAbort);
  EXPECT_EQ(s.ps.stop, 1);
  EXPECT_EQ(s.msgs(), std::vector<int>{125});
  EXPECT_EQ(s.host.aborts, std::vector<int>{1016});
}

// The same run is set up twice with different equations, methods and instruments. Whatever the
// second setup shows beyond its own options would be a leftover of the first.
TEST(FitSetup, TwoTasksOfOneStepShareNothingOfTheEarlierTask) {
  Step s("y = a + b * x; z = c + d * x;", {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}}, {"y", "x", "z", "w"});
  // The first task: 2SLS of y with an instrument list of its own.
  s.list(&s.opts.eqList, {"y"});
  s.opts.n2slsRequested = 1;
  s.list(&s.opts.instList, {"w"});
  zeltset_build(&s.run);
  ASSERT_EQ(s.ps.stop, 0);
  EXPECT_EQ(names(s.fit.instList), (std::vector<std::string>{"1", "W"}));
  // Kept only to compare its address with the second pool; it is not dereferenced after the second
  // build.
  HostPool* first = s.fit.pool;
  // The second task: OLS of z alone, no instruments.
  for (SymbolList* l : {&s.opts.eqList, &s.opts.instList}) qzSymListFree(l);
  // The lists were freed just above, because overwriting the options drops the only pointers to
  // their items.
  s.opts = StmtOptions{};
  // Puts the three counts back to -1 for not given. The setup fills them in with its defaults of
  // 100, 30 and 0 and would otherwise take them for the user's.
  s.opts.maxIter = s.opts.maxSubIter = s.opts.startIter = -1;
  s.list(&s.opts.eqList, {"z"});
  // There is no release between the two builds, so the setup itself has to put away what the first
  // task left.
  zeltset_build(&s.run);
  ASSERT_EQ(s.ps.stop, 0);
  EXPECT_NE(s.fit.pool, nullptr);
  EXPECT_NE(s.fit.pool, first);
  const FitProblem& M = s.fit.prob[kProbMain];
  EXPECT_EQ(names(M.nameSyms), std::vector<std::string>{"Z"});
  EXPECT_EQ(names(M.parms), (std::vector<std::string>{"C", "D"}));
  // The instruments 1 and W of the first task must be gone from the count, the list and the flag.
  EXPECT_EQ(s.fit.nInst, 0);
  EXPECT_EQ(s.fit.instList.count, 0);
  EXPECT_EQ(s.fit.instrumented, 0);
  // The earlier task's parameters are no longer marked estimated.
  EXPECT_EQ(symFlagD(s.sym("a")) & kSymDEstimated, 0);
  EXPECT_EQ(symFlagD(s.sym("b")) & kSymDEstimated, 0);
  // Its rows are the constant, the derivative by d and the residual of z.
  EXPECT_EQ(M.rowCount, 3);
  EXPECT_EQ(std::string(M.rowLabels[M.residBase]), "RESID.Z");
}

// Two identical tasks run over the same INSTRUMENTS record. The second pass shows that the first
// has added nothing to that record or to the common list.
TEST(FitSetup, EquationsOwnInstrumentsStayWithTheirTask) {
  Step s("y = a + b * x; z = c + d * x;", {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}},
         {"y", "x", "z", "w", "v"});
  // INSTRUMENTS for y alone: w and v.
  InstrumentRecord own{};
  own.equation = s.sym("y");
  s.list(&own.instruments, {"w", "v"});
  // The chain points at a local record that the test owns. It has to be unhooked again before that
  // record goes out of scope.
  s.ps.instrumentChain = &own;
  s.list(&s.opts.instList, {"w"});
  for (int task = 0; task < 2; ++task) {
    SCOPED_TRACE(task);
    s.host.messages.clear();
    s.opts.n2slsRequested = 1;
    // The first pass has written its defaults here, so each pass starts again from values that are
    // not given.
    s.opts.maxIter = s.opts.maxSubIter = s.opts.startIter = -1;
    zeltset_build(&s.run);
    ASSERT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines);
    const FitProblem& M = s.fit.prob[kProbMain];
    ASSERT_EQ(names(M.nameSyms), (std::vector<std::string>{"Y", "Z"}));
    // The common list: the equations' own first, then the constant and
    // the listed ones, each once.
    EXPECT_EQ(names(s.fit.instList), (std::vector<std::string>{"W", "V", "1"}));
    // The list of y holds just what its statement named, without the constant that the common list
    // contains.
    EXPECT_EQ(names(*M.eqs[0].instList), (std::vector<std::string>{"W", "V"}));
    // This compares addresses: an equation without a list of its own uses the common list itself,
    // not a copy.
    EXPECT_EQ(M.eqs[1].instList, &s.fit.instList);
    EXPECT_EQ(M.eqs[1].nInst, 3);
    // Instruments are counted per equation: two for y and three for z make 5, although the common
    // list has only three different ones.
    EXPECT_EQ(s.fit.sysInstTotal, 5);
    // Instrument rows are positions in the common list; blocks follow.
    EXPECT_EQ(M.eqs[0].instRows[0], 0);
    EXPECT_EQ(M.eqs[0].instRows[1], 1);
    // The blocks lie end to end: y takes the positions 0 and 1, and z starts at 2 and takes three,
    // which ends at the total of 5.
    EXPECT_EQ(M.eqs[0].instBase, 0);
    EXPECT_EQ(M.eqs[1].instBase, 2);
    EXPECT_EQ(M.instTotal, 5);
    // z has no list of its own: the note says so in every task.
    const auto v = s.msgs();
    // The log is cleared at the top of each pass, so one message per pass is expected, not one for
    // the whole test.
    EXPECT_EQ(std::count(v.begin(), v.end(), 978), 1);
    // The run's chain still holds only what the statement wrote.
    EXPECT_EQ(s.ps.instrumentChain, &own);
    // A record that the setup added for z would show up here, and the next task would take it for
    // a statement of the user.
    EXPECT_EQ(own.next, nullptr);
    // With lists per equation every derivative has a row of its own.
    EXPECT_EQ(M.rowCount, 3 + 4 + 2);
  }
  // The local record is destroyed before the Step, whose destructor releases the setup. Without
  // this line the run would still point at a dead record by then.
  s.ps.instrumentChain = nullptr;
  qzSymListFree(&own.instruments);
}

// ------------------------------------------------------------ constraints

// A step with RESTRICT and BOUNDS statements as the task builder leaves
// them: the restrictions compiled into their part of the program, the
// bounds as pairs of symbols.
struct ConstrainedStep : Step {
  RestrictStmtRecord restrict{};
  BoundsStmtRecord bounds{};
  // `restrictions`: assignments of the restriction symbols `rows`, of
  // which `ineq` are inequalities.
  ConstrainedStep(const std::string& restrictions, const std::vector<std::string>& rows,
                  const std::vector<std::string>& ineq = {})
      : Step("y = a + b * x + c * z;", {{"a", 2}, {"b", 0.3}, {"c", 0.5}}, {"y", "x", "z"}) {
    if (!restrictions.empty()) {
      // The assignments are added to a section of their own and the code is generated again,
      // because the base class has already compiled the model part.
      EXPECT_TRUE(m.add(restrictions, kSectionRestrict));
      EXPECT_EQ(m.S.codeGen(&m.h), 0);
      list(&restrict.symbols, rows);
      // Class 'i' marks a restriction as an inequality; the symbols left alone count as
      // equalities.
      for (const std::string& n : ineq) sym(n)->cls = 'i';
      // Hooked in only when there are restrictions, so a step without them looks like one without
      // a RESTRICT statement.
      ps.restricts.head = &restrict;
    }
    // All four lists are prepared even when no bounds follow, because pair() appends to them
    // without initialising.
    for (SymbolList* l : {&bounds.lower, &bounds.upper, &bounds.strictLower, &bounds.strictUpper})
      qzSymListInit(l, 4, &m.h);
  }
  ~ConstrainedStep() {
    // The records here are destroyed before the base class destructor runs, so the setup is
    // released while they still exist. The base class releases it a second time, which must do no
    // harm.
    zeltset_release(&run);
    for (SymbolList* l : {&restrict.symbols, &bounds.lower, &bounds.upper, &bounds.strictLower, &bounds.strictUpper})
      qzSymListFree(l);
  }
  SymbolRecord* operand(const std::string& n) {
    // An operand that starts with a digit becomes a constant and anything else is looked up as a
    // symbol. A negative number such as -1 would therefore be taken for a name.
    if (std::isdigit((unsigned char)n[0])) return qzSymConstant(std::stod(n), n.c_str(), (int32_t)n.size(), &m.h);
    return sym(n);
  }
  // Both sides are added in the same call, so the lower and the upper list stay parallel and an
  // index names one bound in both.
  void pair(const std::string& l, const std::string& r, bool strict) {
    qzSymListAdd(strict ? &bounds.strictLower : &bounds.lower, operand(l), &m.h);
    qzSymListAdd(strict ? &bounds.strictUpper : &bounds.upper, operand(r), &m.h);
    ps.bounds.head = &bounds;
  }
  // The restrictions and their derivatives at the parameters' values.
  void evaluate() {
    // The section is selected only for this run and then set back to 0. A failed ASSERT leaves
    // this method alone, not the test that called it.
    m.section = kSectionRestrict;
    ASSERT_EQ(m.S.exec(nullptr, nullptr, nullptr, 0, 0, 1, 1, 1, &m.errors, 0, &m.h), kExecClean);
    m.section = 0;
  }
};

// A constraint's gradient in sparse form: parameter positions counted from zero, each with its
// coefficient.
struct Term {
  std::vector<int32_t> cols;
  std::vector<double> coefs;
};

std::vector<Term> terms(OptConstr* const* list, int32_t n) {
  std::vector<Term> v;
  for (int32_t i = 0; i < n; ++i) {
    Term t;
    for (int32_t k = 0; k < list[i]->count; ++k) {
      t.cols.push_back(list[i]->cols[k]);
      // The coefficients are reached through pointers into the program's cells and are copied at
      // this moment. For restrictions, evaluate() must therefore have run first.
      t.coefs.push_back(*list[i]->coef[k]);
    }
    v.push_back(t);
  }
  return v;
}

TEST(FitSetupConstraints, RestrictionsBecomeConstraintsEqualitiesFirst) {
  struct Case {
    const char* what;
    std::string restrictions;
    std::vector<std::string> given, ineq;
    // Expected, at a = 2, b = 0.3, c = 0.5 (parameters in the order A B C).
    std::vector<std::string> rows;     // equalities first
    // In the order of the rows above. In the first case b + c - 1 = 0.3 + 0.5 - 1 = -0.2 comes
    // before a - 1 = 1, because the equality moves ahead of the inequality.
    std::vector<double> values;
    // For b * c - 1 the derivative by b is c = 0.5 and the one by c is b = 0.3, in the columns 1
    // and 2. For a * a it is 2 * a = 4 in column 0.
    std::vector<Term> eq, in;
    // The product b * c counts two second derivatives, a * a counts one and a linear row none. An
    // empty vector leaves the counts untested.
    std::vector<int32_t> secondCounts; // per row
  } cases[] = {
      {"a linear equality and an inequality written first",
       "RESTRICT0 = a - 1; RESTRICT1 = b + c - 1;", {"RESTRICT0", "RESTRICT1"}, {"RESTRICT0"},
       {"RESTRICT1", "RESTRICT0"}, {-0.2, 1},
       {{{1, 2}, {1, 1}}}, {{{0}, {1}}}, {}},
      {"a product restriction has second derivatives",
       "RESTRICT0 = b * c - 1;", {"RESTRICT0"}, {}, {"RESTRICT0"}, {0.15 - 1},
       {{{1, 2}, {0.5, 0.3}}}, {}, {2}},
      {"only inequalities", "RESTRICT0 = c - b; RESTRICT1 = a * a;", {"RESTRICT0", "RESTRICT1"},
       {"RESTRICT0", "RESTRICT1"},
       {"RESTRICT0", "RESTRICT1"}, {0.2, 4}, {}, {{{1, 2}, {-1, 1}}, {{0}, {4}}}, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConstrainedStep s(c.restrictions, c.given, c.ineq);
    zeltset_build(&s.run);
    ASSERT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines);
    const RestrDerivBlock* b = s.fit.restr;
    ASSERT_NE(b, nullptr);
    std::vector<std::string> rows;
    for (int32_t r = 0; r < b->nRestr; ++r) rows.emplace_back(b->restrSyms[r]->name);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(b->nIneq, (int32_t)c.ineq.size());
    if (!c.secondCounts.empty()) {
      ASSERT_NE(b->sparseCount, nullptr);
      for (size_t r = 0; r < c.secondCounts.size(); ++r) EXPECT_EQ(b->sparseCount[r], c.secondCounts[r]) << r;
    }
    OptState* o = s.fit.opt;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->nParm, 3);
    EXPECT_EQ(s.fit.eqCapacity, (int32_t)c.eq.size());
    EXPECT_EQ(s.fit.ineqCapacity, (int32_t)c.in.size());
    ASSERT_EQ(o->step->nEq, (int32_t)c.eq.size());
    ASSERT_EQ(o->step->nIneq, (int32_t)c.in.size());
    // The build only connects the cells; their numbers exist once the restriction section has been
    // run at the current parameter values.
    s.evaluate();
    // The constraint cells follow the program: values and derivatives at
    // the parameters' current values.
    for (int32_t i = 0; i < o->step->nEq; ++i) {
      EXPECT_NEAR(*o->workList[i]->value, c.values[i], 1e-12);
      // The owner leads from a constraint back to the restriction symbol it was built from, and
      // the equalities keep the order of the rows.
      EXPECT_EQ(o->workList[i]->owner, b->restrSyms[i]);
    }
    for (int32_t i = 0; i < o->step->nIneq; ++i)
      EXPECT_NEAR(*o->ineqList[i]->value, c.values[o->step->nEq + i], 1e-12);
    // Taken after evaluate(), since terms() copies the coefficients as they are now.
    const auto eq = terms(o->workList, o->step->nEq), in = terms(o->ineqList, o->step->nIneq);
    for (size_t i = 0; i < c.eq.size(); ++i) {
      EXPECT_EQ(eq[i].cols, c.eq[i].cols);
      for (size_t k = 0; k < c.eq[i].coefs.size(); ++k) EXPECT_NEAR(eq[i].coefs[k], c.eq[i].coefs[k], 1e-12);
    }
    for (size_t i = 0; i < c.in.size(); ++i) {
      EXPECT_EQ(in[i].cols, c.in[i].cols);
      for (size_t k = 0; k < c.in[i].coefs.size(); ++k) EXPECT_NEAR(in[i].coefs[k], c.in[i].coefs[k], 1e-12);
    }
    // Second derivatives reach the optimiser as the constraint's pattern.
    for (int32_t i = 0; i < o->step->nEq; ++i)
      EXPECT_EQ(o->workList[i]->pattern ? o->workList[i]->pattern->nnz : 0,
                b->sparseCount ? b->sparseCount[i] : 0);
  }
}

TEST(FitSetupConstraints, BoundsAreInequalitiesOverTheirParameterSides) {
  struct Case {
    double epsilon;
    // With epsilon 0 the coefficients are exactly 1, even though the option holds 1e-8 after the
    // setup. With 0.25 they are 1 - 0.25 = 0.75 and the option is left as given.
    double strictCoef;   // 1 - epsilon as used
    double epsilonAfter;
  } cases[] = {{0, 1, 1e-8}, {0.25, 0.75, 0.25}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.epsilon);
    ConstrainedStep s("", {});
    // bounds 0 <= b <= 10, c < a, 1 < 2;
    s.pair("0", "b", false);
    s.pair("b", "10", false);
    s.pair("c", "a", true);
    s.pair("1", "2", true);
    s.opts.epsilon = c.epsilon;
    zeltset_build(&s.run);
    ASSERT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines);
    OptState* o = s.fit.opt;
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->step->nEq, 0);
    // The bound 1 < 2 involves no parameter but still takes a place, so the constraints keep the
    // numbering of the written pairs.
    ASSERT_EQ(o->step->nIneq, 4);
    const auto in = terms(o->ineqList, 4);
    // Each bound is turned into upper side minus lower side. For 0 <= b that gives +1 on column 1,
    // and for b <= 10 it gives -1.
    EXPECT_EQ(in[0].cols, std::vector<int32_t>{1});
    EXPECT_EQ(in[0].coefs, std::vector<double>{1});
    EXPECT_EQ(in[1].cols, std::vector<int32_t>{1});
    EXPECT_EQ(in[1].coefs, std::vector<double>{-1});
    // The strict bound c < a lists its lower side first: column 2 for c with the negative
    // coefficient, then column 0 for a with the positive one. Only strict bounds are scaled by 1 -
    // epsilon.
    EXPECT_EQ(in[2].cols, (std::vector<int32_t>{2, 0}));
    EXPECT_EQ(in[2].coefs, (std::vector<double>{-c.strictCoef, c.strictCoef}));
    EXPECT_TRUE(in[3].cols.empty());
    const char* labels[] = {"0 <= B", "B <= 10", "C < A", "1 < 2"};
    for (int32_t i = 0; i < 4; ++i) {
      // The owner is an untyped pointer. For a bound it is a symbol made by the setup, named by
      // position and carrying the written bound as its label.
      const auto* sym = static_cast<const SymbolRecord*>(o->ineqList[i]->owner);
      EXPECT_EQ(std::string(sym->name), "BOUND" + std::to_string(i));
      EXPECT_EQ(sym->kind, 't');
      EXPECT_EQ(std::string(sym->info->label, (size_t)sym->info->labelLen), labels[i]);
      // Each pair's value cell is its own slot of the statement's array.
      EXPECT_EQ(o->ineqList[i]->value, &s.bounds.values[i]);
    }
    // The longest label is "B <= 10" with seven characters.
    EXPECT_EQ(s.fit.maxConstrLabelLen, 7);
    EXPECT_EQ(s.opts.epsilon, c.epsilonAfter);
  }
}

// Restrictions, bounds, TEST statements and a profile-likelihood request all take constraint
// slots, and this test combines them to check the sum.
TEST(FitSetupConstraints, CapacitiesCountTestsAndProfileLimitsAndNamesAreSet) {
  ConstrainedStep s("RESTRICT0 = a - 1; RESTRICT1 = b;", {"RESTRICT0", "RESTRICT1"}, {"RESTRICT1"});
  s.pair("0", "c", false);
  // Three TEST statements with 1, 4 and 2 terms: the largest counts.
  HypStmtRecord t[3]{};
  const int counts[3] = {1, 4, 2};
  // The terms are numbered through all three statements: T0 belongs to the first, T1 to T4 to the
  // second, T5 and T6 to the third. The loop that fills the records must count in the same way.
  std::string text;
  for (int i = 0, n = 0; i < 3; ++i)
    for (int k = 0; k < counts[i]; ++k, ++n) text += "T" + std::to_string(n) + " = a * " + std::to_string(n) + ";";
  ASSERT_TRUE(s.m.add(text, kSectionTest));
  ASSERT_EQ(s.m.S.codeGen(&s.m.h), 0);
  for (int i = 0, n = 0; i < 3; ++i) {
    qzSymListInit(&t[i].results, 4, &s.m.h);
    for (int k = 0; k < counts[i]; ++k, ++n) qzSymListAdd(&t[i].results, s.sym("T" + std::to_string(n)), &s.m.h);
    if (i) t[i - 1].next = &t[i];
  }
  s.ps.tests.head = &t[0];
  s.ps.outputManager = s.host.newOutputObject();
  // Asks for profile limits, which add one slot to the equalities.
  s.opts.prl = 1;
  s.opts.itDetails = 1;
  s.opts.maxIter = 7;
  zeltset_build(&s.run);
  // The blocks of the records go with the setup, before the records do.
  struct Release {
    ConstrainedStep& s;
    HypStmtRecord* t;
    ~Release() {
      // This object is declared last and so is destroyed first, even when an ASSERT leaves the
      // test early. It releases the setup while the records exist and then unhooks them, so the
      // later release by the step does not reach them.
      zeltset_release(&s.run);
      s.ps.tests.head = nullptr;
      for (int i = 0; i < 3; ++i) qzSymListFree(&t[i].results);
    }
  } release{s, t};
  ASSERT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines) << ::testing::PrintToString(s.msgs());
  // One equality restriction, four TEST terms, one profile limit.
  EXPECT_EQ(s.fit.eqCapacity, 1 + 4 + 1);
  // One inequality restriction and one bound; neither the tests nor the profile limit add to this
  // side.
  EXPECT_EQ(s.fit.ineqCapacity, 1 + 1);
  OptState* o = s.fit.opt;
  // The optimiser's capacity is the sum of both kinds, 6 equalities and 2 inequalities.
  EXPECT_EQ(o->constrCap, 6 + 2);
  EXPECT_EQ(std::string(o->parmLabels[0]), "A");
  EXPECT_EQ(std::string(o->parmLabels[2]), "C");
  EXPECT_EQ(std::string(o->freeLabels[1]), "Proj1");
  // The slot after the three parameters carries the last label, and the objective's row uses the
  // very same string, as the next check by address shows.
  EXPECT_EQ(std::string(o->parmLabels[3]), s.fit.lastLabel);
  EXPECT_EQ(o->objRowLabel, s.fit.lastLabel);
  // The task's settings reached the optimiser, and it is ready to run.
  EXPECT_EQ(o->method, OptMethod::Gauss);
  EXPECT_EQ(o->maxIter, 7);
  // This was not given here, so the optimiser received the default that the setup had filled in.
  EXPECT_EQ(o->maxSubIter, 30);
  EXPECT_EQ(o->converge, 0.001);
  EXPECT_EQ(o->printLevel, 1);
  EXPECT_EQ(o->printDetail, 1);
  EXPECT_EQ(o->callerCtx, &s.run);
  EXPECT_NE(o->xpx, nullptr);
}

// A statement whose terms depend on no estimated parameter has nothing to test or estimate, so it
// is taken out of its chain with a message and the setup goes on.
TEST(FitSetupConstraints, TestsAndEstimatesOfNoParameterLeaveTheirLists) {
  ConstrainedStep s("", {});
  ASSERT_TRUE(s.m.add("T0 = b; T1 = 2 * x; T2 = c * b; T3 = a + 1;", kSectionTest));
  ASSERT_TRUE(s.m.add("E0 = 7; E1 = a / 2;", kSectionEstimate));
  ASSERT_EQ(s.m.S.codeGen(&s.m.h), 0);
  HypStmtRecord t[3]{}, e[2]{};
  const std::vector<std::vector<std::string>> testTerms = {{"T0"}, {"T1"}, {"T2", "T3"}}, estTerms = {{"E0"}, {"E1"}};
  for (int i = 0; i < 3; ++i) {
    s.list(&t[i].results, testTerms[i]);
    if (i) t[i - 1].next = &t[i];
  }
  for (int i = 0; i < 2; ++i) {
    s.list(&e[i].results, estTerms[i]);
    if (i) e[i - 1].next = &e[i];
  }
  // Both ends of each chain are set, because removing a record may have to move the head, the tail
  // or a link between two records.
  s.ps.tests = StmtListHead{&t[0], &t[2]};
  s.ps.estimates = StmtListHead{&e[0], &e[1]};
  zeltset_build(&s.run);
  EXPECT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines);
  // The TEST of x alone and the constant ESTIMATE are gone, with their
  // messages; the others keep their compiled terms.
  const auto v = s.msgs();
  EXPECT_EQ(std::count(v.begin(), v.end(), 982), 1);
  EXPECT_EQ(std::count(v.begin(), v.end(), 984), 1);
  EXPECT_EQ(s.ps.tests.head, &t[0]);
  // The middle record is bypassed by relinking its neighbour. In the ESTIMATE chain it is the head
  // that is dropped, so the head moves to the second record.
  EXPECT_EQ(t[0].next, &t[2]);
  EXPECT_EQ(s.ps.tests.tail, &t[2]);
  EXPECT_EQ(s.ps.estimates.head, &e[1]);
  EXPECT_EQ(s.ps.estimates.tail, &e[1]);
  // Unlabelled TESTs are named by their place, the dropped one counted.
  EXPECT_EQ(std::string(t[0].name, (size_t)t[0].nameLen), "Test0");
  EXPECT_EQ(std::string(t[2].name, (size_t)t[2].nameLen), "Test2");
  // The statement's text is put together from the names of its terms, separated by a comma and a
  // blank.
  EXPECT_EQ(std::string(t[2].text, (size_t)t[2].textLen), "T2, T3");
  ASSERT_NE(t[2].block, nullptr);
  const RestrDerivBlock* b = t[2].block;
  EXPECT_EQ(b->nRestr, 2);
  // T2 = c * b: two first derivatives (B, C) and its second derivatives;
  // T3 = a + 1: one.
  EXPECT_EQ(b->coefCount[0], 2);
  EXPECT_EQ(b->coefCount[1], 1);
  // The coefficients of all rows lie in one sequence. The entries 0 and 1 belong to T2, so entry 2
  // is the single one of T3, and its parameter is a at position 0.
  EXPECT_EQ(b->coefParm[2], 0);
  ASSERT_NE(b->sparseCount, nullptr);
  // T2 = c * b has its mixed derivative stored for both orders of b and c, which makes two.
  EXPECT_EQ(b->sparseCount[0], 2);
  EXPECT_EQ(b->parmCount[1], 1);
  ASSERT_NE(e[1].block, nullptr);
  EXPECT_EQ(e[1].block->coefCount[0], 1);
  // The largest TEST left sizes the equality slots.
  EXPECT_EQ(s.fit.eqCapacity, 2);
  zeltset_release(&s.run);
  // Release clears the pointer in the record as well, so that a later task does not find a block
  // that is gone.
  EXPECT_EQ(t[0].block, nullptr);
  // Both chains point at local arrays and must be empty before those arrays and then the step are
  // destroyed.
  s.ps.tests = s.ps.estimates = StmtListHead{};
  for (auto& r : t) qzSymListFree(&r.results);
  for (auto& r : e) qzSymListFree(&r.results);
}

// The names of the columns defined on the iteration-history table, in order.
std::vector<std::string> historyColumns(Step& s) {
  std::vector<std::string> v;
  const void* table = s.fit.opt ? s.fit.opt->iterTable : nullptr;
  for (const auto& m : s.host.sent) {
    // The host logs everything sent to any object, so the messages are narrowed to this table and
    // to column definitions.
    if (m.object != table || m.id != kMsgDefColumn) continue;
    // attrs and texts run in parallel: texts[k] belongs to attrs[k]. Only the attribute that
    // carries the column's name is collected.
    for (size_t k = 0; k < m.attrs.size(); ++k)
      if (m.attrs[k].code == 138) v.push_back(m.texts[k]);
  }
  return v;
}

TEST(FitSetupConstraints, IterationHistoryHasTheFitColumnsItAskedFor) {
  struct Case {
    const char* what;
    std::function<void(Step&)> options;
    // An empty vector means that no table is expected at all, not a table without such columns.
    std::vector<std::string> fitColumns;   // between the optimiser's and the parameters'
  } cases[] = {
      {"no iteration print: no table", [](Step&) {}, {}},
      {"ITPRINT: the log likelihood only", [](Step& s) { s.opts.itPrint = 1; }, {"Loglikelihood"}},
      {"ITDETAILS with OLS", [](Step& s) { s.opts.itDetails = 1; },
       {"Nmiss", "Trace_S", "Gradientnorm", "Loglikelihood"}},
      {"ITDETAILS with IT2SLS has no S either",
       [](Step& s) {
         s.opts.itDetails = 1;
         s.opts.it2sls = 1;
         s.list(&s.opts.instList, {"x"});
       },
       {"Nmiss", "Trace_S", "Gradientnorm", "Loglikelihood"}},
      {"ITDETAILS with ITSUR", [](Step& s) {
         s.opts.itDetails = 1;
         s.opts.itSur = 1;
       },
       {"Nmiss", "Trace_S", "Gradientnorm", "S", "Loglikelihood"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"});
    // An output manager is present in every case, so a table that is not made is due to the print
    // options alone.
    s.ps.outputManager = s.host.newOutputObject();
    c.options(s);
    zeltset_build(&s.run);
    ASSERT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines);
    ASSERT_NE(s.fit.opt, nullptr);
    if (c.fitColumns.empty()) {
      EXPECT_EQ(s.fit.opt->iterTable, nullptr);
      continue;
    }
    const auto cols = historyColumns(s);
    auto at = std::find(cols.begin(), cols.end(), c.fitColumns.front());
    ASSERT_NE(at, cols.end()) << ::testing::PrintToString(cols);
    // Takes as many columns as are expected but stops at the end of the list. A table that is too
    // short then gives a readable difference instead of a read past the end.
    const std::vector<std::string> fit(at, at + (std::ptrdiff_t)std::min(c.fitColumns.size(), (size_t)(cols.end() - at)));
    EXPECT_EQ(fit, c.fitColumns) << ::testing::PrintToString(cols);
    // The parameters' columns follow.
    EXPECT_EQ(cols.back(), "B");
  }
}

TEST(FitSetupConstraints, StatementsThatReadTheDataAreReportedOrRefused) {
  {
    // A restriction on a data variable is compiled all the same.
    ConstrainedStep s("RESTRICT0 = b - x;", {"RESTRICT0"});
    zeltset_build(&s.run);
    EXPECT_EQ(s.ps.stop, 0);
    // Message 609 reports the data variable in the restriction, but the step goes on and the
    // restriction block is built.
    EXPECT_TRUE(s.has(609));
    ASSERT_NE(s.fit.restr, nullptr);
  }
  {
    ConstrainedStep s("", {});
    s.pair("0", "b", false);
    // The first bound is in order and this one names the data variable x. Unlike a restriction, a
    // bound on data ends the step, and no optimiser is created.
    s.pair("x", "c", true);
    zeltset_build(&s.run);
    EXPECT_EQ(s.ps.stop, 1);
    EXPECT_TRUE(s.has(684));
    EXPECT_EQ(s.fit.opt, nullptr);
  }
}

}  // namespace
