// Instruction pairs of the executor: linking joins two adjacent copies, or
// an addition, subtraction or multiplication and the next such operation
// that reads its result, into one step; a conditional jump with the copies
// after it; and arithmetic blocks, runs of sums, differences, products and
// lags checked only at their end and run again one step at a time when
// that result is not a finite number. A program must give the same
// values bit for bit (missing codes included), the same error counts and
// the same notes, at the same lines and columns, with pairs as with every
// instruction run alone; a copy of the program for another thread pairs
// its own cells; a jump to the second instruction of a pair runs that one
// alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host/threadext.h"
#include "minihost/ext/threadext.h"
#include "minihost/program/program.h"
#include "test/minihost/program_support.h"

using progtest::LogCapture;
using progtest::Model;

namespace {

using minihost::program::kAddT;
using minihost::program::kJzMov1;
using minihost::program::kJzMov3;
using minihost::program::kMovMov;
using minihost::program::kMulT;
using minihost::program::kPairBase;
using minihost::program::kPairTBase;
using minihost::program::kPairUBase;
using minihost::program::kSubSeid;

bool arithmeticPair(uint8_t run) {
  return (run >= kPairBase && run < kPairBase + 18) || (run >= kPairUBase && run < kPairTBase + 18);
}

// The instructions of the model section that run as the first of a pair.
int pairForms(Model& m, bool arithmetic) {
  if (!m.P().linked) m.P().link();
  int n = 0;
  for (const minihost::program::Ins& in : m.P().sections[0].code)
    n += arithmetic ? arithmeticPair(in.run) : in.run == kMovMov;
  return n;
}

// Arithmetic blocks of the model section (each has one last form), and
// conditional jumps joined with copies.
int blockForms(Model& m) {
  if (!m.P().linked) m.P().link();
  int n = 0;
  for (const minihost::program::Ins& in : m.P().sections[0].code)
    n += (in.run >= kAddT && in.run <= kMulT) || (in.run >= kPairTBase && in.run < kPairTBase + 18);
  return n;
}
int jumpCopyForms(Model& m) {
  if (!m.P().linked) m.P().link();
  int n = 0;
  for (const minihost::program::Ins& in : m.P().sections[0].code) n += in.run >= kJzMov1 && in.run <= kJzMov3;
  return n;
}

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

const double kInf = std::numeric_limits<double>::infinity();
const double kA = std::bit_cast<double>(missingLetterBits('A'));
const double kB = std::bit_cast<double>(missingLetterBits('B'));

// Inputs: ordinary numbers, zero, values whose products or sums overflow,
// a subnormal, infinities and three different missing values.
const std::vector<double>& inputs() {
  static const std::vector<double> v = {1.5, -2.25, 0, 3, 1e300, -1e300, 1e-320, kInf, -kInf, kMissing, kA, kB};
  return v;
}

// What a run of the program leaves: every listed variable's bits, the
// error count of each observation and the log.
struct Outcome {
  std::vector<uint64_t> values;
  std::vector<int32_t> errors;
  std::string log;
};

class Runner {
 public:
  Runner(const std::string& text, bool pairs, std::vector<std::string> data = {"x", "y", "z"}) {
    m_.P().pairs = pairs;
    m_.P().errorLimit = -1;   // every note, so that the logs compare in full
    m_.P().bindData(data);
    ok_ = m_.compile(text) == 0;
  }
  bool ok() const { return ok_; }
  Model& model() { return m_; }

  // Each (x, y, z) as one observation of `h` (the model or a copy of it).
  static void observe(const HostProgram& S, ProgramHandle* h, const std::vector<std::array<double, 3>>& rows,
                      const std::vector<std::string>& outs, Outcome& o) {
    const char* const names[] = {"X", "Y", "Z"};
    for (const auto& row : rows) {
      for (int k = 0; k < 3; ++k) *S.symFind(names[k], 1, h)->value = row[(size_t)k];
      int32_t errors = 0;
      S.exec(nullptr, nullptr, nullptr, 0, 0, 0, 1, 1, &errors, 0, h);
      S.execFinish(h);
      o.errors.push_back(errors);
      for (const std::string& n : outs) {
        SymbolRecord* s = S.symFind(n.data(), (int32_t)n.size(), h);
        o.values.push_back(s && s->value ? bits(*s->value) : 0);
      }
    }
  }
  Outcome run(const std::vector<std::array<double, 3>>& rows, const std::vector<std::string>& outs) {
    LogCapture log;
    Outcome o;
    observe(m_.S, &m_.h, rows, outs, o);
    o.log = log.text();
    return o;
  }

 private:
  Model m_;
  bool ok_ = false;
};

void expectSame(const Outcome& paired, const Outcome& single, const std::string& what) {
  ASSERT_EQ(paired.values.size(), single.values.size()) << what;
  for (size_t i = 0; i < single.values.size(); ++i)
    EXPECT_EQ(paired.values[i], single.values[i]) << what << "\nvalue " << i << ": "
                                                  << std::bit_cast<double>(paired.values[i]) << " against "
                                                  << std::bit_cast<double>(single.values[i]);
  EXPECT_EQ(paired.errors, single.errors) << what;
  EXPECT_EQ(paired.log, single.log) << what;
}

// Every combination of three inputs taken from a few of them.
std::vector<std::array<double, 3>> grid(const std::vector<double>& v) {
  std::vector<std::array<double, 3>> rows;
  for (double x : v)
    for (double y : v)
      for (double z : v) rows.push_back({x, y, z});
  return rows;
}

}  // namespace

TEST(ProgramPairs, GiveTheValuesErrorsAndNotesOfSingleSteps) {
  struct Case {
    const char* text;
    std::vector<std::string> outs;
    int arithmeticPairs;   // at least this many pair forms
    int copyPairs;
  } cases[] = {
      // the product read by the next statement's sum (its a operand)
      {"t = x * y;\nu = t + z;", {"T", "U"}, 1, 0},
      // the product as the difference's b operand
      {"u = z - x * y;", {"U"}, 1, 0},
      // both operands of the second are the first's result
      {"t = x + y;\nu = t * t;", {"T", "U"}, 1, 0},
      // a chain: the third subtraction runs alone
      {"u = x - y - z - x;", {"U"}, 1, 0},
      // the second reads the first's result and the cell it overwrites
      {"t = x * y;\nt = t - x;\nu = t * t + y;", {"T", "U"}, 2, 0},
      // the first's result is a cell the second's other operand also names
      {"y = x + y;\nu = y * y;", {"Y", "U"}, 1, 0},
      // a statement on two lines: the note names the operator's own place
      {"t = x * 1e300;\nu = t *\n  1e10 + y;", {"T", "U"}, 1, 0},
      // copies, and a copy onto a cell the next one reads
      {"a = x;\nb = a;\nc = y;\nd = z;\ne = b;", {"A", "B", "C", "D", "E"}, 0, 2},
      // a division is not paired; the product after it reads its result
      {"u = x / y * z + x;", {"U"}, 1, 0},
  };
  const auto rows = grid(inputs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Runner paired(c.text, true), single(c.text, false);
    ASSERT_TRUE(paired.ok());
    ASSERT_TRUE(single.ok());
    EXPECT_GE(pairForms(paired.model(), true), c.arithmeticPairs);
    EXPECT_GE(pairForms(paired.model(), false), c.copyPairs);
    EXPECT_EQ(pairForms(single.model(), true) + pairForms(single.model(), false), 0);
    const Outcome a = paired.run(rows, c.outs), b = single.run(rows, c.outs);
    expectSame(a, b, c.text);
  }
}

TEST(ProgramPairs, NotesOfEitherHalfNameTheirOwnLineAndColumn) {
  // One observation overflows the first product, another the second; the
  // notes are those of the instructions, not of the pair's first.
  LogCapture log;
  Model m;
  m.P().bindData({"x"});
  // (The test's text starts on line 2: line 1 holds the procedure statement.)
  ASSERT_EQ(m.compile("\nt = x * 1e300;\nu =  t * 1e10;"), 0);
  ASSERT_GE(pairForms(m, true), 1);
  m.set("X", 1e10);
  m.errors = 0;
  EXPECT_EQ(m.obs(), 0);
  EXPECT_EQ(m.errors, 1);   // the second product reads a missing value quietly
  EXPECT_TRUE(progtest::isMissing(m.get("T")));
  EXPECT_TRUE(progtest::isMissing(m.get("U")));
  m.set("X", 1e5);
  m.errors = 0;
  EXPECT_EQ(m.obs(), 0);
  EXPECT_EQ(m.errors, 1);
  EXPECT_EQ(m.get("T"), 1e5 * 1e300);
  EXPECT_TRUE(progtest::isMissing(m.get("U")));
  // Each note at its own product's place (a product's column is that of
  // its left operand).
  const std::string t = log.text();
  const std::string note = "NOTE: Mathematical operation * could not be performed: missing value generated at line ";
  const size_t at1 = t.find(note + "2 column 5."), at2 = t.find(note + "3 column 6.");
  ASSERT_NE(at1, std::string::npos) << t;
  ASSERT_NE(at2, std::string::npos) << t;
  EXPECT_LT(at1, at2) << t;
}

TEST(ProgramPairs, AJumpToTheSecondRunsItAlone) {
  Model m;
  m.P().bindData({"k", "x", "y", "z"});
  ASSERT_EQ(m.compile("if k then goto second;\nt = x * y;\nsecond: u = t + z;"), 0);
  ASSERT_GE(pairForms(m, true), 1);
  m.set("X", 3);
  m.set("Y", 4);
  m.set("Z", 0.5);
  m.set("K", 0);
  m.errors = 0;
  EXPECT_EQ(m.obs(), 0);
  EXPECT_EQ(m.get("U"), 12.5);
  // Past the product: t starts the observation missing, so u is missing
  // too, quietly.
  m.set("K", 1);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_TRUE(progtest::isMissing(m.get("T")));
  EXPECT_TRUE(progtest::isMissing(m.get("U")));
  EXPECT_EQ(m.errors, 0);
}

TEST(ProgramPairs, ACopyForAThreadPairsItsOwnCells) {
  const char* const text = "t = x * y;\nu = t + z;\nv = u - t * x;\nw = x;\nq = w;";
  const std::vector<std::string> outs = {"T", "U", "V", "W", "Q"};
  const auto rows = grid({2.5, -1, 1e300, kMissing, kA});
  Runner paired(text, true), single(text, false);
  ASSERT_TRUE(paired.ok());
  ASSERT_TRUE(single.ok());
  ASSERT_GE(pairForms(paired.model(), true), 2);
  const Outcome want = single.run(rows, outs);
  const HostThreadExt& X = *minihost::threadExtension();
  ProgramHandle copy{};
  ASSERT_EQ(X.programClone(&paired.model().h, &copy), 0);
  // The source runs other inputs between the copy's observations; each
  // writes only its own cells.
  LogCapture log;
  Outcome got;
  for (const auto& row : rows) {
    Outcome ignored;
    Runner::observe(paired.model().S, &paired.model().h, {{row[1], row[0], 7}}, outs, ignored);
    Runner::observe(minihost::kProgram, &copy, {row}, outs, got);
  }
  minihost::kProgram.destroy(&copy);
  EXPECT_EQ(got.values, want.values);
  EXPECT_EQ(got.errors, want.errors);
}

TEST(ProgramPairs, RandomArithmeticAgreesWithSingleSteps) {
  // Random statements over +, - and * (with parentheses, constants, a
  // division now and then, and earlier targets read back), run on random
  // rows of ordinary and special inputs, with pairs and without.
  std::mt19937 rng(20261216);
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  const char* const ops[] = {" + ", " - ", " * ", " + ", " - ", " * ", " / "};
  const char* const consts[] = {"2", "0.5", "1e300", "1e-300", "3", "(-1)"};
  for (int program = 0; program < 120; ++program) {
    std::vector<std::string> names = {"x", "y", "z"};
    std::vector<std::string> outs;
    std::string text;
    const int statements = 2 + pick(5);
    for (int s = 0; s < statements; ++s) {
      std::function<std::string(int)> expr = [&](int depth) -> std::string {
        if (depth == 0 || pick(3) == 0)
          return pick(5) == 0 ? std::string(consts[pick(6)]) : names[(size_t)pick((int)names.size())];
        return "(" + expr(depth - 1) + ops[pick(7)] + expr(depth - 1) + ")";
      };
      const std::string target = pick(4) == 0 && outs.size() ? outs[(size_t)pick((int)outs.size())]
                                                              : "v" + std::to_string(s);
      text += target + " = " + expr(3) + ";\n";
      if (std::find(outs.begin(), outs.end(), target) == outs.end()) {
        outs.push_back(target);
        names.push_back(target);
      }
    }
    std::vector<std::array<double, 3>> rows;
    for (int r = 0; r < 40; ++r) {
      std::array<double, 3> row{};
      for (double& v : row)
        v = pick(3) == 0 ? inputs()[(size_t)pick((int)inputs().size())] : std::ldexp((double)rng() / 4294967296.0 - 0.5, pick(40) - 20);
      rows.push_back(row);
    }
    std::vector<std::string> upper;
    for (std::string n : outs) {
      for (char& ch : n) ch = (char)std::toupper((unsigned char)ch);
      upper.push_back(n);
    }
    SCOPED_TRACE(text);
    Runner paired(text, true), single(text, false);
    ASSERT_TRUE(paired.ok());
    ASSERT_TRUE(single.ok());
    expectSame(paired.run(rows, upper), single.run(rows, upper), text);
    if (HasFailure()) return;
  }
}

TEST(ProgramBlocks, GiveTheValuesErrorsAndNotesOfSingleSteps) {
  // Rows run in order, so that lags have a history; each case holds at
  // least `blocks` arithmetic blocks and `jumps` jumps joined with copies.
  struct Case {
    const char* text;
    std::vector<std::string> outs;
    int blocks;
    int jumps;
  } cases[] = {
      // a sum of products: one block, its last a pair
      {"u = x * y + z * x - y * z;", {"U"}, 1, 0},
      // the shape of a behavioural equation, with lags inside the block
      {"u = 2 + 0.5 * x + 0.25 * lag(x) + 3 * (y + z);\nv = 1 - 2 * y + 0.5 * lag2(z) * x;", {"U", "V"}, 2, 0},
      // DIF and ZLAG inside, products of the results
      {"u = dif(x) * y + zlag(z) * x - y;", {"U"}, 1, 0},
      // a block's last a single operation (not a pair)
      {"t = x * y;\nu = z * z;\nv = t - u;", {"T", "U", "V"}, 1, 0},
      // an input the block overwrites: the statement reads x before the
      // assignment; the next statement reads the new x
      {"x = x * y + z * x;\nu = x * y - z * x + y;", {"X", "U"}, 0, 0},
      // t read (missing: the observation starts it so) before the statement
      // that assigns it: the blocks split there
      {"u = t * z + x * y;\nt = x * y - z;\nv = u * t + t;", {"T", "U", "V"}, 2, 0},
      // a result that feeds nothing later ends the block before it
      {"t = x * y + z;\nu = y * y;\nv = t * t - z * x;", {"T", "U", "V"}, 1, 0},
      // a cell written twice: the first value is read before the second write
      {"t = x * y;\nu = t + z;\nt = y - z;\nv = t * u + x;", {"T", "U", "V"}, 1, 0},
      // derivative-like statements: a switch, then copies of parameters and constants
      {"if x then do; a = y; b = z; end;\nu = y * z + x * y - z;\nif y then do; c = x; d = 1; e = z; end;\n"
       "if z then f = y;",
       {"A", "B", "C", "D", "E", "F", "U"}, 1, 3},
      // equations of data variables: a block may end with the residual
      {"x = y * z - 1;\ny = lag(x) * 2 + z * z - y;\nu = x * 2;", {"X", "PRED.X", "RESID.X", "RESID.Y", "U"}, 1, 0},
      // four copies after the switch: three joined, the fourth alone
      {"if x then do; a = y; b = z; c = x; d = y; end;", {"A", "B", "C", "D"}, 0, 1},
  };
  std::vector<std::array<double, 3>> rows = grid(inputs());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Runner paired(c.text, true), single(c.text, false);
    ASSERT_TRUE(paired.ok());
    ASSERT_TRUE(single.ok());
    EXPECT_GE(blockForms(paired.model()), c.blocks);
    EXPECT_GE(jumpCopyForms(paired.model()), c.jumps);
    EXPECT_EQ(blockForms(single.model()) + jumpCopyForms(single.model()), 0);
    expectSame(paired.run(rows, c.outs), single.run(rows, c.outs), c.text);
  }
}

TEST(ProgramBlocks, AResidualJoinsTheSeidelAssignmentAfterIt) {
  // An equation of a data variable computes its prediction, its residual
  // (prediction less the actual value: infinite actual values overflow it)
  // and the assignment of the Seidel sweep; the residual's difference and
  // that assignment run as one step when no block takes the difference.
  const char* const text = "x = y;\nz = lag(y) * x;\nu = x - z;";
  const std::vector<std::string> outs = {"X", "Z", "PRED.X", "RESID.X", "PRED.Z", "RESID.Z", "U"};
  Runner paired(text, true), single(text, false);
  ASSERT_TRUE(paired.ok());
  ASSERT_TRUE(single.ok());
  minihost::program::Program& P = paired.model().P();
  if (!P.linked) P.link();
  int joined = 0;
  for (const minihost::program::Ins& in : P.sections[0].code) joined += in.run == kSubSeid;
  EXPECT_GE(joined, 1);   // x's (z's difference pairs with its product)
  const auto rows = grid(inputs());
  expectSame(paired.run(rows, outs), single.run(rows, outs), text);
}

TEST(ProgramBlocks, AnOverflowInsideIsNotedAtItsOwnOperation) {
  // The middle product overflows (x = 1e10) or the first (x = 1e300): the
  // note names the operation that overflowed, the later ones read the
  // missing value quietly, and the next observation runs the block fast
  // again with a finite result.
  LogCapture log;
  Model m;
  m.P().bindData({"x"});
  ASSERT_EQ(m.compile("\nu = x * 1e290 * x + 2 * x - 1;"), 0);
  ASSERT_GE(blockForms(m), 1);
  const double xs[] = {1e10, 1e300, 2, 0.5};
  const int errors[] = {1, 1, 0, 0};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    m.set("X", xs[k]);
    m.errors = 0;
    EXPECT_EQ(m.obs(), 0);
    EXPECT_EQ(m.errors, errors[k]);
    const double want = xs[k] * 1e290 * xs[k] + 2 * xs[k] - 1;
    if (errors[k]) EXPECT_TRUE(progtest::isMissing(m.get("U")));
    else EXPECT_EQ(m.get("U"), want);
  }
  const std::string t = log.text();
  const std::string note = "NOTE: Mathematical operation * could not be performed: missing value generated at line 2 column ";
  // x * 1e290 is the first product (column 5); its result times x the second.
  const size_t second = t.find(note + "5."), first = t.find(note + "5.", second + 1);
  ASSERT_NE(second, std::string::npos) << t;
  ASSERT_NE(first, std::string::npos) << t;
  EXPECT_EQ(t.find("NOTE", first + 1), std::string::npos) << t;
}

TEST(ProgramBlocks, AJumpIntoTheMiddleRunsTheRestAlone) {
  // `k` skips the first statement; the target splits what would be one
  // block, so the second statement's block starts at the label.
  const char* const text = "if x then goto mid;\nt = y * z + y * x;\nmid: u = t * y - z * t + y;";
  const std::vector<std::string> outs = {"T", "U"};
  const auto rows = grid({0, 1, -2.5, 1e300, kMissing, kA});
  Runner paired(text, true), single(text, false);
  ASSERT_TRUE(paired.ok());
  ASSERT_TRUE(single.ok());
  ASSERT_GE(blockForms(paired.model()), 2);
  expectSame(paired.run(rows, outs), single.run(rows, outs), text);
}

TEST(ProgramBlocks, RandomStatementsWithLagsAndSwitchesAgreeWithSingleSteps) {
  // Random sums of products with lags, parameters and constants, some
  // statements under a switch that copies values, run over sequences of
  // ordinary and special rows, with every joined form and without.
  std::mt19937 rng(1216);
  auto pick = [&](int n) { return (int)(rng() % (unsigned)n); };
  const char* const ops[] = {" + ", " - ", " * ", " + ", " * "};
  const char* const consts[] = {"2", "0.5", "1e300", "1e-300", "(-1)", "1e160"};
  const char* const lags[] = {"lag", "lag2", "dif", "zlag", "zdif"};
  for (int program = 0; program < 100; ++program) {
    std::vector<std::string> names = {"x", "y", "z"};
    std::vector<std::string> outs;
    std::string text;
    const int statements = 2 + pick(6);
    for (int s = 0; s < statements; ++s) {
      std::function<std::string(int)> expr = [&](int depth) -> std::string {
        if (depth == 0 || pick(4) == 0) {
          const int kind = pick(6);
          if (kind == 0) return consts[pick(6)];
          if (kind == 1) return std::string(lags[pick(5)]) + "(" + names[(size_t)pick(3)] + ")";
          return names[(size_t)pick((int)names.size())];
        }
        return "(" + expr(depth - 1) + ops[pick(5)] + expr(depth - 1) + ")";
      };
      const std::string target = pick(5) == 0 && outs.size() ? outs[(size_t)pick((int)outs.size())]
                                                              : "v" + std::to_string(s);
      if (pick(3) == 0) {
        // a switch over copies, as derivative statements are compiled
        std::string body;
        const int copies = 1 + pick(4);
        for (int c = 0; c < copies; ++c) {
          const std::string to = "c" + std::to_string(s) + "_" + std::to_string(c);
          body += " " + to + " = " + (pick(3) == 0 ? std::string(consts[pick(6)]) : names[(size_t)pick((int)names.size())]) + ";";
          outs.push_back(to);
        }
        text += "if " + names[(size_t)pick((int)names.size())] + " then do;" + body + " end;\n";
      }
      text += target + " = " + expr(3) + ";\n";
      if (std::find(outs.begin(), outs.end(), target) == outs.end()) {
        outs.push_back(target);
        names.push_back(target);
      }
    }
    std::vector<std::array<double, 3>> rows;
    for (int r = 0; r < 30; ++r) {
      std::array<double, 3> row{};
      for (double& v : row)
        v = pick(4) == 0 ? inputs()[(size_t)pick((int)inputs().size())] : std::ldexp((double)rng() / 4294967296.0 - 0.5, pick(40) - 20);
      rows.push_back(row);
    }
    std::vector<std::string> upper;
    for (std::string n : outs) {
      for (char& ch : n) ch = (char)std::toupper((unsigned char)ch);
      upper.push_back(n);
    }
    SCOPED_TRACE(text);
    Runner paired(text, true), single(text, false);
    ASSERT_TRUE(paired.ok());
    ASSERT_TRUE(single.ok());
    expectSame(paired.run(rows, upper), single.run(rows, upper), text);
    if (HasFailure()) return;
  }
}
