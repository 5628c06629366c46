// The FIT setup on compiled programs: the problems, records, row layouts,
// instruments and messages it builds, the sizing of its work areas and the
// independence of two FIT tasks of one step.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tarvelix/estimate/fitstate.h"
#include "tarvelix/estimate/zeltset.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/options.h"
#include "tarvelix/solve/solvestate.h"
#include "test/minihost/program_support.h"
#include "test/support/fakehost.h"

using minihost::program::Decl;

namespace {

std::vector<std::string> names(const SymbolList& l) {
  std::vector<std::string> v;
  for (int32_t i = 0; i < l.count; ++i) v.emplace_back(l.items[i]->name);
  return v;
}

// One step: a compiled program over a few data variables, its lists
// classified, and a FIT task's options.
struct Step {
  FakeHost host;
  progtest::Model m;
  ProcState ps{};
  DataSetState ds{};
  StmtOptions opts{}, defOpts{};
  FitState fit{};
  SolveState solve{};
  RunContext run{};

  Step(const std::string& text, const std::vector<std::pair<std::string, double>>& parms,
       const std::vector<std::string>& data) {
    host.setProgram(&minihost::programService());
    for (const auto& [n, v] : parms) m.P().declare(Decl::Parms, n, v, true, "");
    m.P().bindData(data);
    EXPECT_EQ(m.compile(text), 0) << text;
    run.ps = &ps;
    run.ds = &ds;
    run.opts = &opts;
    run.defOpts = &defOpts;
    run.fit = &fit;
    run.solve = &solve;
    run.solveBytes = (int32_t)sizeof(SolveState);
    run.pool = host.newPool();
    run.program = &m.h;
    ps.mode = 'f';
    opts.maxIter = opts.maxSubIter = opts.startIter = -1;
    ps.print.noPrint = 1;
    modlist_classify(&run);
  }
  ~Step() {
    zeltset_release(&run);
    for (SymbolList& l : ps.modelLists) qzSymListFree(&l);
    for (SymbolList* l : {&opts.eqList, &opts.parmList, &opts.instList, &opts.excludeList}) qzSymListFree(l);
  }
  SymbolRecord* sym(const std::string& n) { return m.sym(n); }
  void list(SymbolList* l, const std::vector<std::string>& syms) {
    qzSymListInit(l, 4, &m.h);
    for (const auto& n : syms) qzSymListAdd(l, sym(n), &m.h);
  }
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

struct SetupCase {
  const char* what;
  const char* text;
  std::vector<std::pair<std::string, double>> parms;
  std::vector<std::string> data;
  std::function<void(Step&)> options;
  // Expected.
  std::vector<std::string> equations, parameters, instruments;
  int32_t entries, rowCount, residBase;
  std::vector<int> messages;   // catalogued numbers that must appear
};

const char* kKlein =
    "consump = c0 + c1 * corpProf + c2 * lag(corpProf) + c3 * (privWage + govWage);\n"
    "invest = i0 + i1 * corpProf + i2 * lag(corpProf) + i3 * capitalLag;\n"
    "x = gnp + taxes - govWage;\n"
    "privWage = w0 + w1 * x + w2 * lag(x) + w3 * trend;\n";

const std::vector<SetupCase>& cases() {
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

TEST(FitSetup, ProblemsRecordsRowsAndMessagesOfExamplePrograms) {
  for (const SetupCase& c : cases()) {
    SCOPED_TRACE(c.what);
    Step s(c.text, c.parms, c.data);
    if (c.options) c.options(s);
    zeltset_build(&s.run);
    ASSERT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines);
    const FitProblem& M = s.fit.prob[kProbMain];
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
      EXPECT_EQ(r.residRow, c.residBase + e);
      EXPECT_EQ(M.rowValues[r.residRow], M.eqSyms.items[e]->value);
      EXPECT_EQ(r.residValue, M.eqSyms.items[e]->value);
      for (int32_t k = 0; k < r.nDerivs; ++k) {
        const DerivEntry& d = r.derivs[k];
        EXPECT_EQ(M.parms.items[d.parmIndex], d.parmSym);
        if (d.derivSym->kind == 'l') {
          // A constant derivative uses the constant row and keeps its value.
          EXPECT_EQ(d.row, M.constRowIx);
          EXPECT_EQ(r.constRow, M.constRowIx + 1);
          EXPECT_EQ(M.entryValue[r.firstDeriv + k], d.derivValue);
        } else {
          EXPECT_EQ(M.rowValues[d.row], d.derivValue);
          EXPECT_EQ(M.entryValue[r.firstDeriv + k], nullptr);
        }
        EXPECT_EQ(M.entryEq[r.firstDeriv + k], e);
      }
    }
    // The first rows are the instruments; the constant row follows.
    const auto labels = s.rowLabels(M);
    for (size_t i = 0; i < c.instruments.size(); ++i) EXPECT_EQ(labels[i], c.instruments[i]);
    EXPECT_EQ(labels[c.instruments.size()], "1");
    // Every parameter is used and its start value is the program's.
    for (int32_t j = 0; j < M.parms.count; ++j) {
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

TEST(FitSetup, DefaultsAreWrittenBackIntoTheOptions) {
  Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"});
  s.ps.print.singular = 0;
  zeltset_build(&s.run);
  ASSERT_EQ(s.ps.stop, 0);
  EXPECT_EQ(s.opts.maxIter, 100);
  EXPECT_EQ(s.opts.maxSubIter, 30);
  EXPECT_EQ(s.opts.startIter, 0);
  EXPECT_DOUBLE_EQ(s.opts.converge, 0.001);
  EXPECT_EQ(s.opts.method, 'G');
  EXPECT_EQ(std::string(s.opts.varDef, 8), "DF      ");
  EXPECT_DOUBLE_EQ(s.ps.print.singular, 1e-12);
  EXPECT_DOUBLE_EQ(s.fit.derivTol, 1e-12);
  EXPECT_EQ(s.opts.olsRequested, 1);
  EXPECT_EQ(s.fit.instrumented, 0);
}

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
         s.list(&s.opts.eqList, {"y"});
         s.list(&s.opts.parmList, {"a", "c"});
       },
       79},
      {"2SLS without any instrument", "y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"},
       [](Step& s) { s.opts.n2slsRequested = 1; s.opts.noInt = 1; }, 443},
      {"a parameter not estimated with a missing value", "y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"},
       [](Step& s) {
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

TEST(FitSetup, MissingParameterValuesAreCountedBeyondTen) {
  std::string text = "y = a";
  std::vector<std::pair<std::string, double>> parms = {{"a", 0}};
  for (int i = 0; i < 12; ++i) {
    text += " + p" + std::to_string(i) + " * x";
    parms.push_back({"p" + std::to_string(i), 0});
  }
  Step s(text + ";", parms, {"y", "x"});
  s.list(&s.opts.parmList, {"a"});
  for (int i = 0; i < 12; ++i) *s.sym("p" + std::to_string(i))->value = std::numeric_limits<double>::quiet_NaN();
  zeltset_build(&s.run);
  EXPECT_EQ(s.ps.stop, 1);
  const auto v = s.msgs();
  EXPECT_EQ(std::count(v.begin(), v.end(), 120), 10);
  EXPECT_EQ(std::count(v.begin(), v.end(), 398), 1);
  EXPECT_EQ(std::count(v.begin(), v.end(), 124), 1);
}

TEST(FitSetup, WorkAreaSizesBeyondSignedThirtyTwoBitsAreRefused) {
  Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"});
  struct { int64_t bytes; int refused; } sizes[] = {
      {1, 0}, {8LL * 23168 * 23169 / 2, 0}, {2147483647LL, 0},
      // the sizes that wrapped around in 32 bits
      {2147483648LL, 1}, {2LL * 8 * 16384 * 16385 / 2, 1}, {0, 1}, {-8, 1}};
  for (const auto& z : sizes) {
    SCOPED_TRACE(z.bytes);
    s.ps.stop = 0;
    s.ps.print.memoryUse = 0;
    s.host.messages.clear();
    EXPECT_EQ(zeltset_checksize(&s.run, z.bytes), z.refused);
    EXPECT_EQ(s.ps.stop, z.refused);
    EXPECT_EQ(s.ps.print.memoryUse, z.refused);
    EXPECT_EQ(s.has(125), z.refused == 1);
  }
}

TEST(FitSetup, CrossProductsOrderAboveTheLimitStopsTheStep) {
  for (int32_t order : {23168, 23169}) {
    SCOPED_TRACE(order);
    Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"});
    zeltset_build(&s.run);
    ASSERT_EQ(s.ps.stop, 0);
    s.fit.prob[kProbVar].rowCount = order;   // the largest problem decides
    s.host.messages.clear();
    // The areas are only sized: nothing beyond the limit may be requested.
    s.host.failAllocationsAfter(0);
    zeltset_workspace(&s.run, 0);
    EXPECT_EQ(s.fit.crossMatBytes, 8LL * order * (order + 1) / 2);
    if (order > 23168) {
      EXPECT_EQ(s.ps.stop, 1);
      EXPECT_EQ(s.ps.print.memoryUse, 1);
      EXPECT_EQ(s.msgs(), std::vector<int>{125});
    }
  }
}

TEST(FitSetup, PoolThatCannotBeCreatedSaysSoAndAbortsTheStep) {
  Step s("y = a + b * x;", {{"a", 0}, {"b", 0}}, {"y", "x"});
  s.host.failAllocationsAfter(0);
  EXPECT_THROW(zeltset_build(&s.run), FakeAbort);
  EXPECT_EQ(s.ps.stop, 1);
  EXPECT_EQ(s.msgs(), std::vector<int>{125});
  EXPECT_EQ(s.host.aborts, std::vector<int>{1016});
}

TEST(FitSetup, TwoTasksOfOneStepShareNothingOfTheEarlierTask) {
  Step s("y = a + b * x; z = c + d * x;", {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}}, {"y", "x", "z", "w"});
  // The first task: 2SLS of y with an instrument list of its own.
  s.list(&s.opts.eqList, {"y"});
  s.opts.n2slsRequested = 1;
  s.list(&s.opts.instList, {"w"});
  zeltset_build(&s.run);
  ASSERT_EQ(s.ps.stop, 0);
  EXPECT_EQ(names(s.fit.instList), (std::vector<std::string>{"1", "W"}));
  HostPool* first = s.fit.pool;
  // The second task: OLS of z alone, no instruments.
  for (SymbolList* l : {&s.opts.eqList, &s.opts.instList}) qzSymListFree(l);
  s.opts = StmtOptions{};
  s.opts.maxIter = s.opts.maxSubIter = s.opts.startIter = -1;
  s.list(&s.opts.eqList, {"z"});
  zeltset_build(&s.run);
  ASSERT_EQ(s.ps.stop, 0);
  EXPECT_NE(s.fit.pool, nullptr);
  EXPECT_NE(s.fit.pool, first);
  const FitProblem& M = s.fit.prob[kProbMain];
  EXPECT_EQ(names(M.nameSyms), std::vector<std::string>{"Z"});
  EXPECT_EQ(names(M.parms), (std::vector<std::string>{"C", "D"}));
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

TEST(FitSetup, EquationsOwnInstrumentsStayWithTheirTask) {
  Step s("y = a + b * x; z = c + d * x;", {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}},
         {"y", "x", "z", "w", "v"});
  // INSTRUMENTS for y alone: w and v.
  InstrumentRecord own{};
  own.equation = s.sym("y");
  s.list(&own.instruments, {"w", "v"});
  s.ps.instrumentChain = &own;
  s.list(&s.opts.instList, {"w"});
  for (int task = 0; task < 2; ++task) {
    SCOPED_TRACE(task);
    s.host.messages.clear();
    s.opts.n2slsRequested = 1;
    s.opts.maxIter = s.opts.maxSubIter = s.opts.startIter = -1;
    zeltset_build(&s.run);
    ASSERT_EQ(s.ps.stop, 0) << ::testing::PrintToString(s.host.logLines);
    const FitProblem& M = s.fit.prob[kProbMain];
    ASSERT_EQ(names(M.nameSyms), (std::vector<std::string>{"Y", "Z"}));
    // The common list: the equations' own first, then the constant and
    // the listed ones, each once.
    EXPECT_EQ(names(s.fit.instList), (std::vector<std::string>{"W", "V", "1"}));
    EXPECT_EQ(names(*M.eqs[0].instList), (std::vector<std::string>{"W", "V"}));
    EXPECT_EQ(M.eqs[1].instList, &s.fit.instList);
    EXPECT_EQ(M.eqs[1].nInst, 3);
    EXPECT_EQ(s.fit.sysInstTotal, 5);
    // Instrument rows are positions in the common list; blocks follow.
    EXPECT_EQ(M.eqs[0].instRows[0], 0);
    EXPECT_EQ(M.eqs[0].instRows[1], 1);
    EXPECT_EQ(M.eqs[0].instBase, 0);
    EXPECT_EQ(M.eqs[1].instBase, 2);
    EXPECT_EQ(M.instTotal, 5);
    // z has no list of its own: the note says so in every task.
    const auto v = s.msgs();
    EXPECT_EQ(std::count(v.begin(), v.end(), 978), 1);
    // The run's chain still holds only what the statement wrote.
    EXPECT_EQ(s.ps.instrumentChain, &own);
    EXPECT_EQ(own.next, nullptr);
    // With lists per equation every derivative has a row of its own.
    EXPECT_EQ(M.rowCount, 3 + 4 + 2);
  }
  s.ps.instrumentChain = nullptr;
  qzSymListFree(&own.instruments);
}

}  // namespace
