// Randomized inputs for the tokenizer and the parser: nothing may crash,
// hang or read outside the text, and every step must end. CI runs a couple
// of seconds; TVX_FUZZ_SECONDS runs longer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "test/minihost/parse_support.h"

namespace {

// Starting points for mutation. They cover many statement kinds, so that small edits reach code
// which random tokens would seldom get to.
const char* kSeeds[] = {
    "model data=a outmodel=lib.m maxiter=50 converge=0.001 plots(only)=(fitplot(surface) residual);\n"
    "endogenous y1 y2; exogenous x; parms a 1 b 2 c0-c2;\n"
    "y1 = a + b*lag2(x) + z[2]; if x > 1 then y2 = 2; else y2 = 3;\n"
    "fit y1 y2 start=(a 1 2) / n3sls itprint converge=(0.001, 0.01) outest=est;\nrun;\n"
    "solve y1 / forecast nahead=3 out=o copula=(t(5)) analyzedep=(block(a,b) details);\nquit;\n",
    "model; bounds 0 <= a b <= 10, c > 0; restrict a + b = 1; estimate 'r' a/b, c / outcov;\n"
    "errormodel y ~ t(s2, 4) cdf=empirical=(tails=(t(5) percent=10)); moment y1 y2 = (2 3) abs(1);\n"
    "instruments x1 add=(z) keep=(k) _exog_ (y1, z1 z2) / noint; array a[3] x1-x3 (1 2 3);\n"
    "do i = 1 to 10 by 2 while(x < 3); end; select(x); when(1, 2) y = 1; otherwise; end;\n"
    "function f(a, b $) $ 8; return(a); endsub; put x= y 8.2 'text'; range d = '01jan1990'd to '01jan2000'd;\n",
    "model data=d.line; parms a x; bounds a <= 0.1; test 'joint' a=0, x=0;\n"
    "fit y / chow=(1 2.5 1e308) pchow=-2147483649 out='../x' outest=nolib.e;\nrun;\n",
};

// Besides keywords and operators the list holds tokens on the edge of a rule: unknown date text,
// numbers with an unfinished exponent, names with too many or missing parts, halves of a comment
// and bytes outside ASCII.
const char* kPieces[] = {
    "model", "fit", "solve", "reset", "run", "quit", ";", ";", "=", "(", ")", "[", "]", "{", "}", ",",
    "/", "*", "**", "+", "-", "<", "<=", "^=", "~", "||", "!!", "<>", "><", "'s'", "\"q\"", "'01jan2000'd",
    "'12:30't", "'1jan2000:1:2:3'dt", "'bad'd", ".", ".a", "1", "2.5", "1e300", "-7", "8.2", "best12.", "$char3.",
    "x", "y1", "lib.m", "a.b.c", "t", "n=", "type=", "2sls", "3sls$", "if", "then", "else", "do", "end", "to",
    "by", "while", "until", "select", "when", "otherwise", "array", "retain", "label", "format", "length",
    "attrib", "drop", "keep", "goto", "link", "return", "call", "put", "file", "function", "subroutine",
    "endsub", "outargs", "bounds", "restrict", "estimate", "test", "errormodel", "moment", "instruments",
    "parms", "endogenous", "by", "id", "range", "plots", "copula", "analyzedep", "outspec", "outcat", "data",
    "out", "maxiter", "converge", "kernel", "of", "in", "notin", "and", "or", "not", "/*", "*/", "*", "@", "$",
    "%", "#", "\\", "\x01", "\xff", "__procinsert__", "$sensitivity$", "show$", "zeltram", "pranvex",
    "chow=", "pchow=", "(1 2.5)", "-2147483649", "1e308", "'../x'", "'./x'", "a..b", ".x",
    "0.5e1", "7.E-2", "1.5e", "2.e+", "12.", ".5e3x",
    "a.b.c.d", "a.b.c.d.e", "lib.m.k1.", "deletemodel", "copymodel", "convert", "model=", "outmodel=", "modname=",
};

// A statement nested or chained far past any real program: long operator
// chains, nested parentheses, signs and calls, in assignments, conditions
// and TEST pieces.
std::string deepProgram(std::mt19937& rng) {
  static const char* ops[] = {" + ", " * ", " and ", " or ", " || ", " - ", " ** ", " < "};
  // Drawn once and used as the size of each shape. Chains use it in full, up to 200000 operands,
  // while nesting takes a remainder, below 20000 for parentheses and signs and below 5000 for
  // calls.
  const size_t n = 1 + rng() % 200000;
  std::string e;
  switch (rng() % 4) {
    case 0: {
      const char* op = ops[rng() % (sizeof ops / sizeof *ops)];
      e = "a";
      // Repeats a single operator, so the whole chain stays at one precedence level and tests its
      // grouping at length.
      for (size_t i = 1; i < n; ++i) (e += op) += "b";
      break;
    }
    // Both counts are the same, so the parentheses balance and depth is the only difficulty. A
    // remainder of 0 leaves a plain "a".
    case 1: e = std::string(n % 20000, '(') + "a" + std::string(n % 20000, ')'); break;
    case 2: e = std::string(n % 20000, '-') + "a"; break;
    default:
      for (size_t i = 0; i < n % 5000; ++i) e += "f(";
      e += "a" + std::string(n % 5000, ')');
      break;
  }
  // One time in five the expression built above is dropped in favour of a long start list for FIT.
  if (rng() % 5 == 0) {   // a long list of numbers, decimals and exponents mixed
    static const char* nums[] = {" 0.5", " 12.", " 3", " 1e2", " 2.5E-1", " 7.e", " .25"};
    std::string l = "a";
    for (size_t i = 0; i < n; ++i) l += nums[rng() % (sizeof nums / sizeof *nums)];
    return "model;\n y = a*x;\n fit y start=(" + l + ");\n";
  }
  // Puts the same expression into an assignment, a condition or a TEST statement, since each place
  // leads into it from a different statement.
  switch (rng() % 3) {
    case 0: return "model;\n y = " + e + ";\n fit y;\n";
    case 1: return "model;\n if " + e + " then y = 1;\n";
    default: return "model;\n test " + e + " = 0;\n";
  }
}

std::string randomProgram(std::mt19937& rng) {
  std::string s;
  // One input in sixteen is a deep one; they are much larger than the others and would otherwise
  // use up most of the time.
  if (rng() % 16 == 0) return deepProgram(rng);
  // Mode 0 strings pieces together, mode 1 edits a seed, and mode 2 edits a seed and then cuts it
  // off.
  const int mode = (int)(rng() % 3);
  if (mode == 0) {   // token soup
    const int n = 1 + (int)(rng() % 120);
    for (int i = 0; i < n; ++i) {
      s += kPieces[rng() % (sizeof kPieces / sizeof *kPieces)];
      // One time in four no blank follows, so neighbours run together into new tokens, such as "1"
      // and "x" into "1x".
      s += (rng() % 4) ? " " : "";
    }
  } else {           // a valid program, mutated
    s = kSeeds[rng() % (sizeof kSeeds / sizeof *kSeeds)];
    const int edits = 1 + (int)(rng() % 8);
    // Stops when the edits have erased everything, because the remainder by s.size() would then
    // divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s.erase(at, 1 + rng() % 6); break;
        case 1: s.insert(at, kPieces[rng() % (sizeof kPieces / sizeof *kPieces)]); break;
        case 2: s[at] = (char)(rng() % 256); break;
        // Inserts up to 40 copies of one opening bracket without closing them; "(" is drawn three
        // times in six, "[" twice and "{" once.
        default: s.insert(at, std::string(1 + rng() % 40, "((([[{"[rng() % 6])); break;
      }
    }
  }
  // Adding 1 lets the full length be drawn too and keeps the divisor above zero for an empty text.
  if (mode == 2) s = s.substr(0, rng() % (s.size() + 1));   // cut anywhere
  return s;
}

}  // namespace

TEST(ParserFuzz, RandomInputsNeverCrashAndEveryStepEnds) {
  double seconds = 2.0;
  // Text that is not a number gives 0 from atof; the loop below still runs its minimum.
  if (const char* e = std::getenv("TVX_FUZZ_SECONDS")) seconds = std::atof(e);
  // A fixed seed gives the same order of inputs on each run; only how far the loop gets depends on
  // the machine.
  std::mt19937 rng(12345);
  const auto start = std::chrono::steady_clock::now();
  long runs = 0, failedSteps = 0, cleanSteps = 0;
  // About one input in a hundred makes a clean step. A loaded machine still runs a real sample: at least
  // 50 inputs and one clean step (up to a cap), then more while time allows.
  const long minRuns = 50, maxRuns = 20000;
  // The cap of 20000 belongs to the first half only. With 50 inputs done and one clean step found,
  // the clock alone decides, so a longer time can go past the cap.
  while (((runs < minRuns || cleanSteps == 0) && runs < maxRuns) ||
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    const std::string text = randomProgram(rng);
    auto r = parsetest::parseText(text);
    for (const auto& st : r.steps) {
      EXPECT_EQ(st->failed(), st->syntaxErrors > 0);
      // Nodes and their info are parallel lists, so one index has to fit both.
      EXPECT_EQ(st->nodes.size(), st->info.size());
      (st->failed() ? failedSteps : cleanSteps) += 1;
      bool emptyLine = false;
      // The callback only sets a flag, and the check comes after it, because a failed ASSERT
      // inside the lambda would leave the lambda and not the test.
      minihost::parse::describeStep(*st, parsetest::tables(), [&](const std::string& l) { emptyLine = emptyLine || l.empty(); });
      ASSERT_FALSE(emptyLine);
    }
    ++runs;
    // Stops at the first input that breaks a check and prints its text, which is what is needed to
    // repeat the failure.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "input: " << text;
      break;
    }
  }
  EXPECT_GT(failedSteps, 0);   // the generator does make bad steps ...
  EXPECT_GT(cleanSteps, 0);    // ... and good ones
  std::printf("fuzz: %ld inputs, %ld failed and %ld clean steps\n", runs, failedSteps, cleanSteps);
}
