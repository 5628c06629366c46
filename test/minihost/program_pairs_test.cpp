// Instruction pairs of the executor: linking joins two adjacent copies, or
// an addition, subtraction or multiplication and the next such operation
// that reads its result, into one step. A program must give the same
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

using minihost::program::kMovMov;
using minihost::program::kPairBase;

// The instructions of the model section that run as the first of a pair.
int pairForms(Model& m, bool arithmetic) {
  if (!m.P().linked) m.P().link();
  int n = 0;
  for (const minihost::program::Ins& in : m.P().sections[0].code)
    n += arithmetic ? in.run >= kPairBase : in.run == kMovMov;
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
  Runner(const std::string& text, bool pairs) {
    m_.P().pairs = pairs;
    m_.P().errorLimit = -1;   // every note, so that the logs compare in full
    m_.P().bindData({"x", "y", "z"});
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
