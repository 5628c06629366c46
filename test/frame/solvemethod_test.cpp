// The SOLVE method table as the option decoder and the reports read it:
// each row's code decodes to that row, a code no row has is refused, and
// the texts the reports write have the widths their fields hold.
#include "tarvelix/frame/solvemethod.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "host/parser.h"
#include "tarvelix/frame/modopts.h"
#include "tarvelix/frame/runctx.h"
#include "test/frame/option_decoder.h"
#include "test/support/fakehost.h"
#include "grammar_codes.h"

namespace {

using Decoder = tvxtest::OptionDecoder;

// The METHOD= option of a SOLVE statement with that code.
void method(Decoder& dec, int32_t code) { dec.flag(tvg::kOptSolveMethod, code); }

TEST(SolveMethodTable, EveryRowsCodeDecodesToThatRow) {
  std::set<int> codes;
  for (int32_t i = 0; i < solvemethod_count(); ++i) {
    const SolveMethodDef& d = solvemethod_row(i);
    SCOPED_TRACE(d.keyword);
    EXPECT_TRUE(codes.insert((int)d.id).second) << "two rows share a code";
    Decoder dec;
    dec.sopts.solveMethod = 99;
    method(dec, (int32_t)d.id);
    EXPECT_EQ(dec.ps.stop, 0);
    EXPECT_TRUE(dec.host.internalErrors.empty());
    EXPECT_EQ(&solvemethod_of(&dec.sopts), &d);
    EXPECT_EQ(&solvemethod_def(d.id), &d);
  }
}

TEST(SolveMethodTable, ACodeNoRowHoldsIsRefusedAndStopsTheStep) {
  for (int32_t code : {0, solvemethod_count() + 1, 255}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(solvemethod_find(code), nullptr);
    Decoder dec;
    dec.sopts.solveMethod = (uint8_t)SolveMethod::Jacobi;
    method(dec, code);
    EXPECT_EQ(dec.ps.stop, 1);
    EXPECT_EQ(dec.host.internalErrors.size(), 1u);
    EXPECT_EQ(dec.sopts.solveMethod, (uint8_t)SolveMethod::Jacobi) << "the method in force stays";
  }
}

TEST(SolveMethodTable, NoMethodChosenIsNewton) {
  EXPECT_EQ(solvemethod_of(nullptr).id, SolveMethod::Newton);
  SolveOptions o{};
  EXPECT_EQ(solvemethod_of(&o).id, SolveMethod::Newton);
}

// The _METHOD_ field holds 8 characters; the names the log and the
// Summary table show are whole words without blanks.
TEST(SolveMethodTable, TextsFitTheirFields) {
  for (int32_t i = 0; i < solvemethod_count(); ++i) {
    const SolveMethodDef& d = solvemethod_row(i);
    SCOPED_TRACE(d.keyword);
    ASSERT_TRUE(d.outText && d.keyword && d.summaryName);
    EXPECT_EQ(std::strlen(d.outText), 8u);
    EXPECT_NE(d.outText[0], ' ');
    for (const char* t : {d.keyword, d.summaryName}) {
      EXPECT_GT(std::strlen(t), 0u);
      EXPECT_EQ(std::string(t).find(' '), std::string::npos) << t;
    }
    // A bounded method cannot be solved on other threads: its solver
    // lives in the extension.
    if (d.boundedAlgorithm != 0) {
      EXPECT_NE(d.oneThread, nullptr);
    }
  }
}

}  // namespace
