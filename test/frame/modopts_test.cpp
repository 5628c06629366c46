/*
 * Tests how parsed statement options become settings. OptionDecoder holds a run, its settings and
 * the option structures, and feeds one option at a time through apply, flag or name, with the
 * codes taken from the grammar. The results are read from ps.print, opts and sopts, and from the
 * messages and program options that the fakes record. Options act in the order written and share
 * fields, so many tests apply several to one decoder and depend on what the earlier ones left
 * behind.
 */
#include "tarvelix/frame/modopts.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "host/parser.h"
#include "tarvelix/frame/runctx.h"
#include "test/frame/option_decoder.h"
#include "test/support/fakehost.h"
#include "grammar_codes.h"

using Opts = tvxtest::OptionDecoder;

TEST(ModOpts, FloorsIssue446AndStoreTheFloor) {
  struct Case { int code; double value; double expect; bool message; };
  // A value under the floor is replaced by it and reported, and one above is kept as given. NAN
  // must count as too small although every ordered comparison with it is false, so the test for
  // the floor cannot simply ask whether the value is less. SOLVE's CONVERGE has a much higher
  // floor than the others.
  const Case cases[] = {
      {tvg::kOptSingular, 0.0, 1.491668147e-154, true},
      {tvg::kOptSingular, 1e-10, 1e-10, false},
      {tvg::kOptSingular, NAN, 1.491668147e-154, true},
      {tvg::kOptConverge, 0.0, 1.491668147e-154, true},
      {tvg::kOptConverge2, 1e-300, 1.491668147e-154, true},
      {tvg::kOptSolveConverge, 1e-20, 1.110223024625157e-16, true},
      {tvg::kOptSolveConverge, 1e-3, 1e-3, false},
  };
  for (const Case& c : cases) {
    Opts o;
    o.apply(c.code, kOptNumber, c.value);
    // The code decides which structure received the value, since three options called CONVERGE
    // each have a field of their own.
    const double got = c.code == tvg::kOptSingular ? o.ps.print.singular : c.code == tvg::kOptConverge ? o.opts.converge
                     : c.code == tvg::kOptConverge2 ? o.opts.converge2 : o.sopts.converge;
    EXPECT_EQ(got, c.expect) << c.code << " " << c.value;
    // The count is checked for the accepted values too, so a needless message fails the test.
    ASSERT_EQ(o.host.numbers().size(), c.message ? 1u : 0u) << c.code;
    if (c.message) {
      EXPECT_EQ(o.host.numbers()[0], 446);
      const auto& a = o.host.messages[0].args;
      ASSERT_EQ(a.size(), 4u);
      EXPECT_EQ(a[0], c.code == tvg::kOptSingular ? "SINGULAR" : "CONVERGE");
      EXPECT_EQ(a[2], a[0]);
    }
  }
}

TEST(ModOpts, OutputFlagsInWrittenOrder) {
  Opts a;
  a.flag(tvg::kOptOutAll, 1);
  a.flag(tvg::kOptOutLags, 0);
  PrintSettings& p = a.ps.print;
  // The six other flags keep the 1 from OUTALL, and only the lags are taken back.
  EXPECT_EQ(p.outPredict + p.outResid + p.outActual + p.outErrors + p.outObjVals + p.outViolations, 6);
  EXPECT_EQ(p.outLags, 0);
  Opts b;
  b.flag(tvg::kOptOutLags, 0);
  b.flag(tvg::kOptOutAll, 1);
  // In the reverse order OUTALL comes last and turns the lags on again, so neither option has a
  // fixed priority.
  EXPECT_EQ(b.ps.print.outLags, 1);
  EXPECT_EQ(b.ps.print.outPredict, 1);
}

TEST(ModOpts, FittingWordsAndNumbers) {
  struct Case { const char* what; int code; int kind; double v; const char* name; char hessian; double hccme; };
  // EXACT, FDA and HES are three words for the same choice. HCCME is stored one higher than
  // written, 0 as 1 and 3 as 4, which leaves 0 free to mean NO. A row leaves the column it does
  // not use at zero.
  const Case cases[] = {
      {"HESSIAN=EXACT", tvg::kOptHessian, kOptName, 0, "EXACT", 'h', 0},
      {"HESSIAN=FDA", tvg::kOptHessian, kOptName, 0, "FDA", 'h', 0},
      {"HESSIAN=HES", tvg::kOptHessian, kOptName, 0, "HES", 'h', 0},
      {"HESSIAN=GLS", tvg::kOptHessian, kOptName, 0, "GLS", 'g', 0},
      {"HESSIAN=CROSS", tvg::kOptHessian, kOptName, 0, "CROSS", 'c', 0},
      {"HCCME=NO", tvg::kOptHccme, kOptConst, -1, nullptr, 0, 0},
      {"HCCME=0", tvg::kOptHccme, kOptNumber, 0, nullptr, 0, 1},
      {"HCCME=3", tvg::kOptHccme, kOptNumber, 3, nullptr, 0, 4},
  };
  for (const Case& c : cases) {
    Opts o;
    o.apply(c.code, c.kind, c.v, c.name);
    if (c.code == tvg::kOptHessian) {
      EXPECT_EQ(o.opts.hessian, c.hessian) << c.what;
    }
    else EXPECT_EQ(o.opts.hccme, c.hccme) << c.what;
  }
}

TEST(ModOpts, FlagFamilies) {
  // One decoder serves the whole test, so each step starts from the state the previous one left.
  // Moving a step can change what a later check proves.
  Opts o;
  o.flag(tvg::kOptOls, 0);
  EXPECT_EQ(o.opts.olsRequested, 0);
  // The request and its refusal are separate fields, which lets "not mentioned" (both 0) differ
  // from NOOLS. Each form has to reset the other's field.
  EXPECT_EQ(o.opts.olsOff, 1);
  o.flag(tvg::kOptOls, 1);
  EXPECT_EQ(o.opts.olsRequested, 1);
  EXPECT_EQ(o.opts.olsOff, 0);
  // ITALL sets the iteration flags; NOITPRINT clears the three details too.
  o.flag(tvg::kOptItAll, 1);
  EXPECT_EQ(o.opts.itPrint + o.opts.itDetails + o.opts.xpx + o.opts.iMatrix + o.opts.itAll, 5);
  o.flag(tvg::kOptItPrint, 0);
  EXPECT_EQ(o.opts.itPrint + o.opts.itDetails + o.opts.xpx + o.opts.iMatrix, 0);
  // itAll itself stays set after NOITPRINT, so it cannot be used to tell whether the details are
  // still wanted.
  EXPECT_EQ(o.opts.itAll, 1);
  // GODFREY alone stores 1, GODFREY=4 stores 4; DW likewise, NODW leaves noPrint.
  o.flag(tvg::kOptSerialLags, 1);
  EXPECT_EQ(o.opts.godfreyLags, 1);
  o.apply(tvg::kOptSerialLags, kOptNumber, 4);
  EXPECT_EQ(o.opts.godfreyLags, 4);
  // Set by hand so that the two forms can be told apart: NODW leaves it, while DW asks for output
  // and therefore clears it.
  o.ps.print.noPrint = 1;
  o.flag(tvg::kOptDw, 0);
  EXPECT_EQ(o.opts.dw, 0);
  EXPECT_EQ(o.ps.print.noPrint, 1);
  o.flag(tvg::kOptDw, 1);
  EXPECT_EQ(o.opts.dw, 1);
  EXPECT_EQ(o.ps.print.noPrint, 0);
  // STARTITER forms.
  o.flag(tvg::kOptNoStartIter, 0);
  // The flag carries the value to store, not a negation, so 0 turns it off and 1 turns it on.
  EXPECT_EQ(o.opts.startIter, 0);
  o.flag(tvg::kOptNoStartIter, 1);
  EXPECT_EQ(o.opts.startIter, 1);
  o.apply(tvg::kOptStartIter, kOptNumber, 3.9);
  // The fraction is cut off, not rounded: 3.9 gives 3.
  EXPECT_EQ(o.opts.startIter, 3);
  // GENGMMV then NOGENGMMV leaves both set.
  o.flag(tvg::kOptGenGmmv, 1);
  o.flag(tvg::kOptNoGenGmmv, 1);
  // Neither flag clears the other, so code that reads them has to decide which one wins.
  EXPECT_EQ(o.opts.genGmmv, 1);
  EXPECT_EQ(o.opts.noGenGmmv, 1);
  // GRAPH sets BLOCK too; NOGRAPH clears the graph only.
  o.flag(tvg::kOptGraph, 1);
  EXPECT_EQ(o.ps.print.blockGraph, 1);
  EXPECT_EQ(o.ps.print.blockAnalysis, 1);
  o.flag(tvg::kOptGraph, 0);
  EXPECT_EQ(o.ps.print.blockGraph, 0);
  EXPECT_EQ(o.ps.print.blockAnalysis, 1);
  // QUIET / NOQUIET, STORE / NOSTORE.
  o.flag(tvg::kOptQuiet, 1);
  // QUIET is stored inverted, as a switch for printing notes.
  EXPECT_EQ(o.ps.print.printNotes, 0);
  o.flag(tvg::kOptQuiet, 0);
  EXPECT_EQ(o.ps.print.printNotes, 1);
  o.flag(tvg::kOptNoStore, 1);
  EXPECT_EQ(o.ps.print.noStore, 1);
  // NOSTORE writes both fields, so whichever one is read gives the same answer.
  EXPECT_EQ(o.ps.print.storeModel, 0);
}

TEST(ModOpts, DebugOptionsReachTheProgram) {
  Opts o;
  // Starts at 1 to show that a debug option cancels NOPRINT.
  o.ps.print.noPrint = 1;
  o.flag(tvg::kOptDebugDeriv, 1);
  // One option passes three words to the program, and their order is part of the check.
  EXPECT_EQ(o.prog.options, (std::vector<std::string>{"DEBUGD", "DEBUG", "DETAILS"}));
  EXPECT_EQ(o.ps.print.debugProgram, 1);
  EXPECT_EQ(o.ps.print.printDetails, 1);
  EXPECT_EQ(o.ps.print.noPrint, 0);
  // Cleared by hand to show that NODEBUG does not turn it back on.
  o.ps.print.printDetails = 0;
  o.flag(tvg::kOptDebug, 0);  // NODEBUG clears debugDeriv, not printDetails
  EXPECT_EQ(o.ps.print.debugDeriv, 0);
  EXPECT_EQ(o.ps.print.printDetails, 0);
  EXPECT_EQ(o.prog.options.back(), "NODEBUGD");
}

TEST(ModOpts, ObsoleteOptionsOnlyWarn) {
  Opts o;
  // Each of these codes is accepted and gives message 8 once, with the option's word as its
  // argument.
  for (int code : {tvg::kOptLagExec, tvg::kOptNoEst, tvg::kOptNoSim, tvg::kOptDfNo}) o.flag(code, 1);
  EXPECT_EQ(o.host.numbers(), (std::vector<int>{8, 8, 8, 8}));
  EXPECT_EQ(o.host.messages[3].args[0], "DFNO");
}

TEST(ModOpts, SimulationOptions) {
  Opts o;
  o.flag(tvg::kOptSolveMethod, 4);
  EXPECT_EQ(o.sopts.solveMethod, 4);
  o.flag(tvg::kOptSolveMethod, 2);
  EXPECT_EQ(o.sopts.solveMethod, 2);
  // NAHEAD=4: DYNAMIC first, then the horizon.
  o.sopts.staticMode = 1;
  // STATIC with 0 is the dynamic form. It clears staticMode in the solve options and sets
  // dynamicMode in the print settings, so the two have to be kept in step.
  o.flag(tvg::kOptStatic, 0);
  o.apply(tvg::kOptNAhead, kOptNumber, 4);
  EXPECT_EQ(o.sopts.staticMode, 0);
  EXPECT_EQ(o.ps.print.dynamicMode, 1);
  EXPECT_EQ(o.sopts.nAhead, 4);
  o.flag(tvg::kOptQuasi, 2);
  // The 0 must not undo the source chosen just before.
  o.flag(tvg::kOptQuasi, 0);
  EXPECT_EQ(o.sopts.randomSource, RandomSource::Sobol);
  o.flag(tvg::kOptMinNorm, 1);
  // MINNORM supplies a scale of 1, which an explicit SIGMOID scale written later replaces.
  EXPECT_EQ(o.sopts.sigmoidScale, 1.0);
  o.apply(tvg::kOptSigmoidScale, kOptNumber, 2.5);
  EXPECT_EQ(o.sopts.sigmoidScale, 2.5);
  o.flag(tvg::kOptSolveItPrint, 1);
  // Asking for the iterations turns on the solution print as well, and refusing the solution print
  // below turns off both.
  EXPECT_EQ(o.sopts.solvePrint, 1);
  o.flag(tvg::kOptSolvePrint, 0);
  EXPECT_EQ(o.sopts.itPrint, 0);
  EXPECT_EQ(o.sopts.solvePrint, 0);
}

TEST(ModOpts, AnalyzeDepRequestsInOrder) {
  Opts o;
  // The two append codes produce the two records. The first follows BLOCK and has kind 0 without a
  // pair; the second follows DETAILS and PAIR and has kind 1 with one. The pair therefore belongs
  // to the second request and does not reach back to the first.
  o.flag(tvg::kOptAnalyzeDep, 1);
  o.flag(tvg::kOptAnalyzeBlock, 1);
  o.flag(tvg::kOptAnalyzeAppend, 1);
  o.flag(tvg::kOptAnalyzeDetails, 1);
  o.flag(tvg::kOptAnalyzePair, 1);
  o.flag(tvg::kOptAnalyzeAppend, 1);
  o.flag(tvg::kOptAnalyzeBlock, 0);  // NOBLOCK appends nothing
  EXPECT_EQ(o.sopts.analyzeDep, 1);
  const AnalysisRequest* r = o.sopts.analysisList;
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->kind, 0);
  EXPECT_EQ(r->withPair, 0);
  ASSERT_NE(r->next, nullptr);
  EXPECT_EQ(r->next->kind, 1);
  EXPECT_EQ(r->next->withPair, 1);
  // A null here shows that the closing NOBLOCK added no third record.
  EXPECT_EQ(r->next->next, nullptr);
}

TEST(ModOpts, AnalysisRequestWithoutMemoryAppendsNothing) {
  Opts o;
  o.host.failAllocationsAfter(0);
  o.flag(tvg::kOptAnalyzeAppend, 1);
  // The list must stay empty rather than hold a half-made record, and the failure stops the step
  // with message 125.
  EXPECT_EQ(o.sopts.analysisList, nullptr);
  EXPECT_EQ(o.ps.stop, 1);
  EXPECT_EQ(o.ps.print.memoryUse, 1);
  EXPECT_EQ(o.host.numbers(), std::vector<int>{125});
}

TEST(ModOpts, VardefIsDecodedOnceWithItsText) {
  Opts o;
  // Df is the default before any option is seen. The last case sets it again after Weight, so it
  // is proved as a choice too.
  EXPECT_EQ(o.opts.varDivisor, VarDivisor::Df);  // none given
  const struct {
    const char* text;
    VarDivisor kind;
  } cases[] = {{"WDF", VarDivisor::Wdf}, {"n", VarDivisor::N}, {"wgt", VarDivisor::Weight},
               {"Weight", VarDivisor::Weight}, {"DF", VarDivisor::Df}};
  for (const auto& c : cases) {
    // Words match in any case, and WGT and WEIGHT mean the same. Each pass overwrites the last
    // one's choice.
    o.name(tvg::kOptVarDef, c.text);
    EXPECT_EQ(o.opts.varDivisor, c.kind) << c.text;
    // The decoded kind and the stored text describe one option, so decoding the text again has to
    // give the same kind.
    EXPECT_EQ(o.opts.varDivisor, vardef_kind(o.opts.varDef)) << c.text;
  }
}

TEST(ModOpts, NamesAndLabels) {
  Opts o;
  o.name(tvg::kOptType, "3sls");
  // The name is put in upper case and padded with blanks to 8 characters. There is no terminator
  // to rely on, hence the explicit length.
  EXPECT_EQ(std::string(o.ps.print.typeName, 8), "3SLS    ");
  o.name(tvg::kOptVarDef, "WDF");
  EXPECT_EQ(std::string(o.opts.varDef, 8), "WDF     ");
  o.name(tvg::kOptSpecLabel, "'my model'");
  // The enclosing quotes are not part of the label, and the text ends with a terminator inside a
  // larger field.
  EXPECT_STREQ(o.ps.outSpecLabel, "my model");
  EXPECT_EQ(o.ps.outSpecLabel[200], ' ');   // the rest of the field stays blank
  o.name(tvg::kOptCatName, "CATS");
  EXPECT_STREQ(o.opts.catName, "CATS");
  EXPECT_TRUE(o.host.messages.empty());
}

TEST(ModOpts, LongLabelsKeepTheirTextUpToTheField) {
  Opts o;
  const std::string long60 = "a label of sixty characters that the old form cut at forty!";
  // This field has room for the whole text, so nothing is cut and no message appears.
  o.name(tvg::kOptSpecLabel, ("'" + long60 + "'").c_str());
  EXPECT_EQ(std::string(o.ps.outSpecLabel), long60);
  EXPECT_TRUE(o.host.messages.empty());
  // OUTCAT= labels hold 40 characters: cut, with a warning.
  o.name(tvg::kOptCatLabel, long60.c_str());
  // The first 40 characters end with the word "old", and the remainder is lost with message 2351.
  EXPECT_EQ(std::string(o.opts.catLabel), long60.substr(0, 40));
  EXPECT_EQ(o.host.numbers(), std::vector<int>{2351});
  // Only a matching pair of quotes is removed.
  o.name(tvg::kOptCatGroup, "'ab");
  EXPECT_STREQ(o.opts.catGroup, "'ab");
}

TEST(ModOpts, RoleSetsBothCopies) {
  Opts o;
  o.flag(tvg::kOptRoleDependent, 1);
  // The setting is written to the defaults as well as to the current print settings, and both
  // copies of the label follow it.
  EXPECT_EQ(o.ps.defaultPrint.roleIsDependent, 1);
  EXPECT_STREQ(o.ps.print.roleLabel, "Dependent");
  EXPECT_STREQ(o.ps.defaultPrint.roleLabel, "Dependent");
  o.flag(tvg::kOptRoleDependent, 0);
  EXPECT_STREQ(o.ps.defaultPrint.roleLabel, "Endogenous");
}

TEST(ModOpts, ListAppliesInWrittenOrderAndIgnoresUnknownCodes) {
  Opts o;
  OptionRecord a{}, b{}, c{};
  a.code = tvg::kOptNDec; a.kind = kOptNumber; a.value.number = 5;
  // An unknown code in the middle shows that the walk skips it silently and goes on to the record
  // behind it.
  b.code = 9999; b.kind = kOptConst; b.value.constant = 1;
  c.code = tvg::kOptNDec; c.kind = kOptNumber; c.value.number = 7;
  a.next = &b;
  b.next = &c;
  // Slot 0 of the node holds the head of the list, and the null next of the last record ends it.
  o.data.slot[0].present = 1;
  o.data.slot[0].value.handle = &a;
  modopts_applylist(&o.run, &o.node);
  // NDEC is given twice, as 5 and then 7, and the later one wins.
  EXPECT_EQ(o.ps.print.nDec, 7);
  EXPECT_TRUE(o.host.messages.empty());
}

// QUASI= and PSEUDO= name SOLVE's random source by the grammar's value;
// NONE and DEFAULT (0) leave the source as it was. Each source's row holds
// the word its messages print and what it draws.
TEST(ModOpts, QuasiAndPseudoNameTheRandomSource) {
  const struct {
    int value;
    RandomSource source;
    const char* word;
    bool quasi, stream;
  } cases[] = {
      {1, RandomSource::Faure, "FAURE", true, false},
      {2, RandomSource::Sobol, "SOBOL", true, false},
      {3, RandomSource::Twister, "TWISTER", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // A fresh decoder for each case, so the first check sees the default source and not the
    // previous choice.
    Opts o;
    EXPECT_EQ(o.sopts.randomSource, RandomSource::Seed);
    o.flag(tvg::kOptQuasi, c.value);
    EXPECT_EQ(o.sopts.randomSource, c.source);
    o.flag(tvg::kOptQuasi, 0);
    EXPECT_EQ(o.sopts.randomSource, c.source);
    const RandomSourceDef& d = randomsource_def(c.source);
    // The row carries its own kind, which catches a table whose rows are out of step with the
    // enumeration.
    EXPECT_EQ(d.kind, c.source);
    EXPECT_STREQ(d.word, c.word);
    EXPECT_EQ(d.quasi, c.quasi);
    EXPECT_EQ(d.stream, c.stream);
    // Every chosen source keeps the replicates on one thread.
    EXPECT_NE(d.oneThread, nullptr);
  }
  // Seed is what applies when no source is named: it is neither quasi nor a stream and gives no
  // reason to stay on one thread.
  const RandomSourceDef& seed = randomsource_def(RandomSource::Seed);
  EXPECT_FALSE(seed.quasi || seed.stream);
  EXPECT_EQ(seed.oneThread, nullptr);
  EXPECT_EQ(seed.summaryName, nullptr);
  // A value past the last known source, 3, falls back to Seed.
  EXPECT_EQ(randomsource_of(4), RandomSource::Seed);
}
