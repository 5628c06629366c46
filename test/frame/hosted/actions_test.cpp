// Procedure steps read by the stand-in parser, whose procedure actions go to
// the module's action callback and run-statement test; the options are then
// decoded as the task builder does, statement by statement.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "host/parser.h"
#include "minihost/parse/parser.h"
#include "minihost/parse/steps.h"
#include "minihost/tables/library.h"
#include "minihost/tables/tables.h"
#include "tarvelix/frame/modaction.h"
#include "tarvelix/frame/modgen.h"
#include "tarvelix/frame/modopts.h"
#include "tarvelix/frame/modstep.h"
#include "tarvelix/frame/modstmtopt.h"
#include "tarvelix/frame/runctx.h"
#include "test/minihost/parse_support.h"
#include "test/support/fakehost.h"
#include "test/support/fakeprogram.h"
#include "grammar_codes.h"

namespace {

namespace fs = std::filesystem;
using minihost::parse::ParsedStep;

// Hands the procedure actions to the module as the host's step runner does.
class CallbackSink : public minihost::parse::ActionSink {
 public:
  explicit CallbackSink(RunContext* run) : run_(run) {}
  void action(ParserHandle* h, const ParseAction& a) override {
    // The data set must be open before the module sees the option, so this runs ahead of the
    // callback. The argument count is tested first because arg[1] holds the option code.
    if (a.cls == kActOption && a.nargs >= 2 && (a.arg[1] == kOptDataSet || a.arg[1] == kOptData))
      minihost::openStatementDataSet(h->stmt);
    // The callback takes a pointer it may write through, while the parser's action is const, so it
    // gets a copy.
    ParseAction copy = a;
    try {
      modaction_callback(h, h, &copy, run_->program);
    } catch (const FakeAbort& x) {
      // An abort ends here as a stored code instead of unwinding through the parser, so parsing
      // goes on with the next action.
      aborted = x.code;
    }
  }
  int32_t isRunStmt(ParserHandle* h, int32_t count) override { return modaction_isrunstmt(h, h, count); }
  int aborted = 0;

 private:
  RunContext* run_;
};

// Holds a whole run for one test: host, program, run context and sink. Member order matters, since
// the program is built on the host and the sink on the run pointer. The sink reads the program
// from the context when an action arrives, after modrun_create has run.
struct Step {
  FakeHost host;
  FakeProgram prog{host};
  alignas(16) unsigned char mem[kRunContextBytes] = {};
  RunContext* run = reinterpret_cast<RunContext*>(mem);
  CallbackSink sink{run};
  std::vector<std::unique_ptr<ParsedStep>> steps;
  Step() {
    host.setParser(&minihost::parse::Parser::kServices);
    static const HostTables tables = [] {
      HostTables t = minihost::kTables;
      t.libraries = minihost::tables::librariesHandle();
      return t;
    }();
    host.setTables(&tables);
    host.catalogue[{235, 616}] = "Endogenous";
    host.catalogue[{235, 617}] = "Dependent";
    modrun_create(run);
  }
  // Parses the text; the statements of the last step are returned in order.
  std::vector<StmtNode*> parse(const std::string& text, std::function<void(ParsedStep&)> atRun = nullptr) {
    minihost::parse::Parser p(parsetest::tables(), text, sink);
    if (atRun) p.onRunGroup = atRun;
    auto step = std::make_unique<ParsedStep>();
    p.nextStep(*step);
    EXPECT_TRUE(p.diagnostics.empty()) << (p.diagnostics.empty() ? "" : p.diagnostics[0].message);
    std::vector<StmtNode*> nodes;
    for (StmtNode& n : step->nodes) nodes.push_back(&n);
    // The returned pointers lead into this step's nodes, so the step is kept for the life of the
    // fixture. Growth of the vector moves the unique_ptr but not the ParsedStep it owns.
    steps.push_back(std::move(step));
    return nodes;
  }
  // Decodes a statement's options into fresh current blocks (as the task builder).
  void decode(StmtNode* n) {
    *run->opts = *run->defOpts;
    *run->sopts = *run->defSopts;
    // Print settings go back to their defaults along with the two option blocks, so values from an
    // earlier decode cannot pass for results of this statement.
    run->ps->print = run->ps->defaultPrint;
    modopts_applylist(run, n);
  }
  // Follows the chain as the parser actions left it, before any decoding, so order and omissions
  // in the chain itself are visible.
  std::vector<int> options(StmtNode* n) {
    std::vector<int> codes;
    for (const OptionRecord* o = stmtOptions(n->data); o; o = o->next) codes.push_back(o->code);
    return codes;
  }
};

// A library directory with one member A (x, y).
struct Library {
  // The process id keeps test programs that run at the same time out of each other's directory.
  fs::path dir = fs::temp_directory_path() / ("tvx_actions_" + std::to_string(::getpid()));
  Library() {
    fs::create_directories(dir);
    std::ofstream(dir / "a.csv") << "x,y\n1,2\n3,4\n";
    // WORK and LIB share one directory, so work.a and lib.a name the same file and differ just in
    // how the module records the library.
    minihost::workCreate(dir.string());
    minihost::libraryAssign("LIB", dir.string());
  }
  ~Library() {
    // Step tables are ended before the libraries are cleared and the files deleted. The tests
    // declare the Library ahead of their Step, so the Step is destroyed first.
    minihost::tablesEndStep();
    minihost::librariesClear();
    std::error_code ec;
    // The error_code form is used so that a failed removal does not throw out of the destructor.
    fs::remove_all(dir, ec);
  }
};

}  // namespace

TEST(StepActions, RunStatementTest) {
  Step s;
  auto nodes = s.parse("model; reset; fit; solve;");
  ASSERT_EQ(nodes.size(), 4u);
  ParserHandle h{};
  // Asks about one statement with a given count. The statement is found through the second handle,
  // so the first may be null.
  auto ask = [&](StmtNode* n, int32_t count) {
    h.stmt = n;
    return modaction_isrunstmt(nullptr, &h, count);
  };
  // The answer depends on the count as well as the statement: FIT gives 1 at count 0 but 0 at
  // count 1, while RESET gives 3 even at count 2.
  EXPECT_EQ(ask(nodes[1], 2), 3);   // RESET
  EXPECT_EQ(ask(nodes[2], 1), 0);   // FIT
  EXPECT_EQ(ask(nodes[2], 0), 1);
  EXPECT_EQ(ask(nodes[3], 0), 1);
  EXPECT_EQ(ask(nodes[0], 0), 0);
}

TEST(StepActions, OptionsChainInParseOrderAndStatementKinds) {
  Step s;
  auto nodes = s.parse("model noprint outall nooutlags singular=0; fit y / itprint maxiter=20 hccme=3;");
  EXPECT_EQ(s.run->ps->procKind, ProcKind::Procedure);
  EXPECT_EQ(nodes[0]->code, tvg::kStmtModel);
  EXPECT_EQ(nodes[1]->code, tvg::kStmtFit);
  // Set during parsing, before any option is decoded, so later statements of the same step can
  // depend on it.
  EXPECT_EQ(s.run->ps->fitSeen, 1);
  EXPECT_EQ(s.options(nodes[0]), (std::vector<int>{tvg::kOptProcName, tvg::kOptNoPrint, tvg::kOptOutAll,
                                                   tvg::kOptOutLags, tvg::kOptSingular}));
  EXPECT_EQ(s.options(nodes[1]), (std::vector<int>{tvg::kOptItPrint, tvg::kOptMaxIter, tvg::kOptHccme}));
  s.decode(nodes[0]);
  const PrintSettings& p = s.run->ps->print;
  EXPECT_EQ(std::string(s.run->ps->procName, 8), "MODEL   ");
  // OUTALL turns on these six outputs and the lags, and the later NOOUTLAGS takes just the lags
  // back. NOOUTLAGS is recorded under the same code as OUTLAGS, so the order of the chain decides
  // the result.
  EXPECT_EQ(p.outPredict + p.outResid + p.outActual + p.outErrors + p.outObjVals + p.outViolations, 6);
  EXPECT_EQ(p.outLags, 0);
  // SINGULAR=0 is not kept: a tiny positive value replaces it and message 446 reports the change.
  EXPECT_EQ(p.singular, 1.491668147e-154);
  EXPECT_EQ(s.host.numbers(), std::vector<int>{446});
  s.decode(nodes[1]);
  EXPECT_EQ(s.run->opts->maxIter, 20);
  EXPECT_EQ(s.run->opts->hccme, 4.0);
  EXPECT_EQ(s.run->opts->itPrint, 1);
}

TEST(StepActions, TwoProcedureFormsGiveKind4) {
  Step s;
  s.parse("model; reset;");
  // The RESET statement changes the kind, whereas a FIT after the procedure statement leaves it at
  // Procedure.
  EXPECT_EQ(s.run->ps->procKind, ProcKind::Reset);
}

TEST(StepActions, FittingOptionsThroughTheParser) {
  struct Case { const char* text; double hccme; char hessian; };
  // HCCME is stored one higher than written, so that 0 can stand for NO: no gives 0, 0 gives 1 and
  // 3 gives 4. EXACT and FDA share the letter h, and GODFREY without a number means one lag.
  const Case cases[] = {
      {"model; fit y / hccme=no hessian=exact;", 0, 'h'},
      {"model; fit y / hccme=0 hessian=fda;", 1, 'h'},
      {"model; fit y / hccme=3 hessian=cross;", 4, 'c'},
      {"model; fit y / godfrey;", 0, 0},
  };
  for (const Case& c : cases) {
    Step s;
    auto nodes = s.parse(c.text);
    s.decode(nodes[1]);
    EXPECT_EQ(s.run->opts->hccme, c.hccme) << c.text;
    EXPECT_EQ(s.run->opts->hessian, c.hessian) << c.text;
    if (c.hessian == 0) {
      EXPECT_EQ(s.run->opts->godfreyLags, 1) << c.text;
    }
  }
}

TEST(StepActions, SimulationOptionsThroughTheParser) {
  Step s;
  auto nodes = s.parse("model; solve y / converge=1e-20 nahead=4 analyzedep=(block details(a, b));");
  s.decode(nodes[1]);
  const SolveOptions& o = *s.run->sopts;
  // The requested 1e-20 is below the smallest accepted value, so it is raised to that value with
  // message 446.
  EXPECT_EQ(o.converge, 1.110223024625157e-16);
  EXPECT_EQ(s.host.numbers(), std::vector<int>{446});
  EXPECT_EQ(o.nAhead, 4);
  // NAHEAD=4 by itself makes the solution dynamic: the static flag is off and the dynamic print
  // mode is on.
  EXPECT_EQ(o.staticMode, 0);
  EXPECT_EQ(s.run->ps->print.dynamicMode, 1);
  EXPECT_EQ(o.analyzeDep, 1);
  ASSERT_NE(o.analysisList, nullptr);
  // The list keeps the order of the request: BLOCK has kind 0 and no pair, then DETAILS(a, b) has
  // kind 1 with its pair, and a null link ends it.
  EXPECT_EQ(o.analysisList->kind, 0);
  EXPECT_EQ(o.analysisList->withPair, 0);
  ASSERT_NE(o.analysisList->next, nullptr);
  EXPECT_EQ(o.analysisList->next->kind, 1);
  EXPECT_EQ(o.analysisList->next->withPair, 1);
  EXPECT_EQ(o.analysisList->next->next, nullptr);
  EXPECT_EQ(s.run->ps->solveSeen, 1);
}

TEST(StepActions, DataSetNamesInTheHolder) {
  Library lib;
  {
    Step s;
    auto nodes = s.parse("model data=work.a;");
    // The input counts as set as soon as the option is parsed; the names below are checked after
    // decoding.
    EXPECT_TRUE(s.run->ds->inputSet);
    s.decode(nodes[0]);
    EXPECT_STREQ(s.run->ds->holders[kHoldData].name, "A");
    EXPECT_STREQ(s.run->ds->inMem, "A");
    // A WORK data set is held by its member name alone with an empty library, while the LIB case
    // below keeps both parts.
    EXPECT_STREQ(s.run->ds->inLib, "");
    EXPECT_EQ(s.prog.dataBinds, 1);
  }
  {
    Step s;
    auto nodes = s.parse("model data=lib.a;");
    s.decode(nodes[0]);
    EXPECT_STREQ(s.run->ds->holders[kHoldData].name, "LIB.A");
    EXPECT_STREQ(s.run->ds->inLib, "LIB");
  }
  {
    // DATA= of a FIT when the procedure statement set the input: the FIT's
    // implicit input record is not made again.
    Step s;
    auto nodes = s.parse("model data=lib.a; fit y;");
    EXPECT_TRUE(s.options(nodes[1]).empty());
  }
}

TEST(StepActions, PlotRequests) {
  {
    Step s;
    s.parse("model plots(only)=residual;");
    EXPECT_EQ(s.host.numbers(210), std::vector<int>{1104});   // no graphics in this host
    const PlotFlags& f = s.run->ps->plotState->flags;
    // Plot numbers start at 1 and the array at 0. ONLY with RESIDUAL must leave flag 1 set and
    // clear all the others.
    for (int k = 1; k <= kPlotFlags; ++k) EXPECT_EQ(f.flag[k - 1], k == 1 ? 1 : 0) << k;
  }
  {
    Step s;
    s.parse("model plots=all;");
    const PlotFlags& f = s.run->ps->plotState->flags;
    for (int k = 1; k <= kPlotFlags; ++k) EXPECT_EQ(f.flag[k - 1], 1) << k;
  }
  {
    Step s;
    s.parse("model plots(surface)=predsurface;");
    PlotFlags& f = s.run->ps->plotState->flags;
    EXPECT_EQ(plotFlag(f, 14), 1);
    EXPECT_EQ(plotFlag(f, 17), 0);
  }
}

TEST(StepActions, ErrorModelAndMomentGenerateProgramText) {
  Step s;
  // Both equations are entered in the fake program before parsing, as the statements below refer
  // to Y and Z.
  s.prog.equation("Y");
  s.prog.equation("Z");
  s.parse("model; errormodel y ~ normal(s2); moment y = lag2(1) lag0(1); moment y z = (2 4);");
  // Each statement's text is enclosed in a pair of __PROCINSERT__ lines. The moment number runs on
  // across statements, and for (2 4) the orders form the outer loop: Y and Z squared, then Y and Z
  // to the fourth.
  const std::vector<std::string> want = {
      "__PROCINSERT__;", "h.Y = S2;", "__PROCINSERT__;",
      "__PROCINSERT__;", "eq._moment_1 = (Y * lag2(Y))**1 - (pred.Y * lag2(pred.Y))**1;", "__PROCINSERT__;",
      "__PROCINSERT__;",
      "eq._moment_2 = (Y)**2 - (pred.Y)**2;", "eq._moment_3 = (Z)**2 - (pred.Z)**2;",
      "eq._moment_4 = (Y)**4 - (pred.Y)**4;", "eq._moment_5 = (Z)**4 - (pred.Z)**4;",
      "__PROCINSERT__;"};
  EXPECT_EQ(s.prog.appended, want);
  // LAG0 is refused with message 974 and yields no equation, while the LAG2 item beside it is
  // still generated.
  EXPECT_EQ(s.host.numbers(), std::vector<int>{974});
  EXPECT_EQ(s.host.messages[0].args[0], "LAG0");
  ASSERT_NE(s.run->ps->errorModels, nullptr);
  EXPECT_STREQ(s.run->ps->errorModels->params.items[0]->name, "h.Y");
}

TEST(StepActions, GroupTextsInstrumentsAndTheOptionPoolAfterRelease) {
  Step s;
  // At RUN the task builder has built the group and released the option pool.
  auto nodes = s.parse("model; eqgroup g1 = a b; instruments (y1, x1 x2); instruments (y1, x2 x3); run; fit y / itprint;",
                       [&](ParsedStep&) { s.run->ps->optionPool = nullptr; });
  auto* t = static_cast<SavedText*>(s.run->ps->eqGroupTexts);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(std::string(t->text).find("eqgroup g1"), std::string::npos);
  EXPECT_EQ(t->symbols.count, 2);
  auto* inst = static_cast<InstrumentRecord*>(s.run->ps->instrumentChain);
  ASSERT_NE(inst, nullptr);
  // The two INSTRUMENTS statements name the same equation y1, so the second adds to the first
  // one's record instead of chaining a new one.
  EXPECT_EQ(inst->next, nullptr);
  EXPECT_EQ(inst->instruments.count, 3);   // x1 x2 x3, x2 once
  // Six statements were written, but RUN leaves no node, so the FIT is at index 4.
  ASSERT_EQ(nodes.size(), 5u);
  EXPECT_EQ(s.options(nodes[4]), std::vector<int>{tvg::kOptItPrint});
  // The FIT came after the pool was released, so recording its option had to set up a new pool.
  EXPECT_NE(s.run->ps->optionPool, nullptr);
}

TEST(StepActions, LongStatementTextIsCutToItsField) {
  Step s;
  std::string text = "vargroup g =";
  // The finished text has 323 characters: 12 at the start, 30 for v0 to v9, 280 for v10 to v79,
  // and the semicolon.
  for (int i = 0; i < 80; ++i) text += " v" + std::to_string(i);
  text += ";";
  StmtData data{};
  StmtNode node{};
  node.data = &data;
  node.text = text.c_str();
  node.textLen = (int32_t)text.size();
  SavedText* chain = nullptr;
  SavedText* t = modaction_savetext(&chain, &node, s.run);
  ASSERT_EQ(t, chain);
  EXPECT_EQ(std::string(t->text), text.substr(0, kSavedTextChars));
  // Saving takes the text off the node, so a caller that still needs it must read it before this
  // call.
  EXPECT_EQ(node.text, nullptr);
  EXPECT_EQ(t->next, nullptr);
}

TEST(StepActions, LongQuotedLabelKeepsItsText) {
  Step s;
  // The label has 63 characters and must arrive whole, without being cut or blank-padded.
  const std::string label = "a specification label that is much longer than forty characters";
  auto nodes = s.parse("model outspec=(spec1 modlabel='" + label + "');");
  s.decode(nodes[0]);
  EXPECT_EQ(std::string(s.run->ps->outSpecLabel), label);
  EXPECT_STREQ(s.run->ps->outSpecName, "spec1");
}

TEST(StepActions, VariableFoundOnlyInSdataSelectsSdata) {
  Library lib;
  std::ofstream(lib.dir / "s.csv") << "z\n1\n";
  // Sends a single action built by hand and reads back the choice. The tag is an eight-character
  // blank-padded field, so it is copied by length.
  auto choose = [](Step& s, const char* name) {
    ParserHandle h{};
    h.valueText = name;
    h.valueLen = (int32_t)std::strlen(name);
    ParseAction a{};
    a.cls = kActByData;
    modaction_callback(&h, &h, &a, s.run->program);
    return std::string(s.run->ds->varTag, 8);
  };
  Step s;
  s.parse("model data=lib.a sdata=lib.s;");
  EXPECT_EQ(choose(s, "Z"), "SDATA=  ");
  // Checked right after the look-up of Z, because the next choice can overwrite varTable.
  EXPECT_EQ(s.run->ds->varTable, s.run->ds->holders[kHoldSData].table);
  EXPECT_EQ(choose(s, "X"), "DATA=   ");
  // A name found in neither data set falls back to DATA=.
  EXPECT_EQ(choose(s, "NONE"), "DATA=   ");
  // After a FIT statement DATA= is taken without a look-up.
  s.run->ps->fitSeen = 1;
  EXPECT_EQ(choose(s, "Z"), "DATA=   ");
}

TEST(StepActions, EveryInstrumentOfAnEquationIsKept) {
  for (const int n : {3, 256, 300, 1000}) {
    Step s;
    std::string text = "model; instruments (y1,";
    for (int i = 0; i < n; ++i) text += " x" + std::to_string(i);
    // The second statement repeats x0 and adds one new name, so n + 1 instruments must remain,
    // with EXTRA last. With n = 300 that is 301, and X299 stays at index 299.
    s.parse(text + "); instruments (y1, x0 extra);");
    auto* inst = static_cast<InstrumentRecord*>(s.run->ps->instrumentChain);
    ASSERT_NE(inst, nullptr) << n;
    ASSERT_EQ(inst->instruments.count, n + 1) << n;
    EXPECT_STREQ(inst->instruments.items[n - 1]->name, ("X" + std::to_string(n - 1)).c_str());
    EXPECT_STREQ(inst->instruments.items[n]->name, "EXTRA");
    EXPECT_EQ(s.run->ps->stop, 0);
  }
  // No room for the working list: (235, 183), the stop flag, no record.
  Step s;
  s.prog.failListInit = 1;
  s.parse("model; instruments (y1, x1 x2);");
  EXPECT_EQ(s.run->ps->instrumentChain, nullptr);
  EXPECT_EQ(s.host.numbers(), std::vector<int>{183});
  EXPECT_EQ(s.run->ps->stop, 1);
}
