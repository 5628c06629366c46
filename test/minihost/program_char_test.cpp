// Character expressions and character arrays in model programs, compiled
// from text and run observation by observation.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "test/minihost/program_support.h"

using namespace progtest;
using minihost::program::Decl;

namespace {

// The whole value of a character variable, padding included.
std::string text(Model& m, const std::string& name) {
  // A missing symbol throws instead of using ASSERT_TRUE, because gtest's fatal assertions return
  // without a value and so do not compile in a function that returns a string. The exception ends
  // the calling test at once.
  SymbolRecord* s = m.sym(name);
  if (!s) throw std::runtime_error("no symbol " + name);
  EXPECT_EQ(s->type, 'c') << name;
  // The string is built from pointer and length, so trailing blanks stay in it and no terminator
  // is needed. A symbol without storage gives an empty string.
  return s->text ? std::string(s->text, (size_t)s->length) : std::string();
}

// Stores a value the way an assignment would: cut or blank-padded to the variable's length, which
// does not change. A failed assertion leaves this helper alone; the calling test carries on.
void setText(Model& m, const std::string& name, const std::string& v) {
  SymbolRecord* s = m.sym(name);
  ASSERT_TRUE(s && s->type == 'c' && s->text) << name;
  // Blanking comes first so that a short value leaves no rest of a longer one behind: after 'bbb',
  // storing 'zz' in a variable of length 4 must give 'zz  ', not 'zzb '.
  std::memset(s->text, ' ', (size_t)s->length);
  std::memcpy(s->text, v.data(), std::min(v.size(), (size_t)s->length));
}

}  // namespace

// Each program assigns R; its full value (padding shows the length it took).
TEST(ProgramChar, CharacterResults) {
  // The PUT rows fix the rounding: halves go away from zero (2.5 gives 3, -1.5 gives -2, 0.125
  // gives 0.13), a value that rounds to zero loses its sign, and a number too wide for its format
  // becomes asterisks. CATX drops blank and missing items together with their separator, so four
  // items come out as 'a-b'.
  struct Case { const char* program; const char* want; } cases[] = {
      {"r = 'ab' || 'cd';", "abcd"},
      {"length s $ 5; s = 'ab'; r = s || 'c';", "ab   c"},   // a variable keeps its trailing blanks
      {"length s $ 5; s = 'ab'; r = trim(s) || 'c';", "abc   "},
      {"r = trim('   ') || 'x';", " x"},                      // TRIM of blanks is one blank
      {"r = trimn('   ') || 'x';", "x   "},
      {"r = substr('abcdef', 2, 3);", "bcd   "},              // SUBSTR keeps its argument's length
      {"r = substr('abcdef', 4);", "def   "},
      {"r = substr('abcdef', 6, 1);", "f     "},
      {"r = upcase('aBc1');", "ABC1"},
      {"r = lowcase('aBc1');", "abc1"},
      {"r = left('  ab');", "ab  "},
      {"r = right('ab  ');", "  ab"},
      {"r = strip('  ab  ') || '|';", "ab|"},
      {"r = compress(' a b c ');", "abc    "},
      {"r = compress('a-b.c', '-.');", "abc  "},
      {"r = cat('a ', 'b');", "a b"},
      {"r = cats(' a ', ' b ', 2.5);", "ab2.5"},
      {"r = catt('a  ', 'b ');", "ab"},
      {"r = catx('-', ' a', '  ', 'b ', .);", "a-b"},
      {"r = put(3.14159, 8.2);", "    3.14"},
      {"r = put(42, 5.);", "   42"},
      {"r = put(-1.5, 5.);", "   -2"},
      {"r = put(2.5, 1.);", "3"},
      {"r = put(0.125, 4.2);", "0.13"},
      {"r = put(-0.125, 5.2);", "-0.13"},
      {"r = put(-0.001, 4.1);", " 0.0"},
      {"r = put(7, 'z3.');", "007"},
      {"r = put(1 / 3, 'best8.');", "0.333333"},
      {"r = put(., 4.);", "   ."},
      {"r = put(123456, 3.);", "***"},
      {"r = put('abc', '$5.');", "abc  "},
      {"r = put('abcdef', '$3.');", "abc"},
      {"length t $ 3; t = 'xyz'; r = t || t;", "xyzxyz"},
      {"length s $ 6; s = 'abcdef'; s = substr(s, 3); r = s;", "cdef  "},   // the source is the target
      {"array c[3] $ 2 c1-c3; c1 = 'a'; c2 = 'b'; c3 = 'c'; r = c[3] || c[1];", "c a "},
      {"array c[2] $ 3 c1 c2 ('ab' 'cd'); r = c2 || c[1];", "cd ab "},   // initial values of named elements
  };
  for (const Case& c : cases) {
    // A new model for every program, because the first assignment fixes the type and length of R;
    // in a shared model the 4 characters of the first case would cut the later results.
    Model m;
    ASSERT_EQ(m.compile(c.program), 0) << c.program;
    EXPECT_EQ(m.obs(), 0) << c.program;
    EXPECT_EQ(m.errors, 0) << c.program;
    // The wanted text also sets a least length for R. A longer R passes if the rest is blank, as
    // with CATS, whose result can be far longer than its text; a shorter R fails even when just
    // blanks are lacking.
    const size_t want = std::strlen(c.want);
    std::string got = text(m, "R");
    // New variables take the value's length; compare up to it.
    EXPECT_EQ(got, std::string(c.want) + std::string(got.size() > want ? got.size() - want : 0, ' ')) << c.program;
  }
}

// Numeric results of character operations: comparisons with blank padding,
// LENGTH, INDEX, INPUT, MISSING, IN.
TEST(ProgramChar, NumericResults) {
  // Some rows depend on finer rules. Concatenation binds tighter than comparison, so 'a' < 'a' ||
  // 'b' compares 'a' with 'ab'. INDEX counts the trailing blank of 'o ' as part of what it looks
  // for and finds nothing. Informat 6.2 puts two decimals into 1234, which has no point, and gives
  // 12.34, while 12.5 keeps its own point. Width 3 reads just the first three digits of 123456.
  struct Case { const char* expr; double want; } cases[] = {
      {"'ab' = 'ab   '", 1},  {"'ab   ' = 'ab'", 1},  {"'ab' < 'abc'", 1},   {"'abc' > 'ab'", 1},
      {"'b' > 'abc'", 1},     {"'AB' ne 'ab'", 1},    {"'AB' ^= 'AB '", 0},  {"'a' <= 'a'", 1},
      {"'a' >= 'b'", 0},      {"' ' = ''", 1},        {"'ab' < 'ab '", 0},   {"'a' < 'a' || 'b'", 1},
      {"length('abc  ')", 3}, {"length('   ')", 1},   {"length('  a')", 3}, {"length(trim('x') || 'y')", 2},
      {"index('hello', 'll')", 3}, {"index('hello', 'z')", 0}, {"index('hello', 'o ')", 0},
      {"input('12.5', 8.)", 12.5}, {"input(' 1234', 6.2)", 12.34}, {"input('1e3', 8.)", 1000},
      {"input('123456', 3.)", 123},
      {"missing(' ')", 1}, {"missing('a')", 0}, {"missing(.)", 1},
      {"'ab' in ('x', 'ab ', 'y')", 1}, {"'ab' in ('x', 'y')", 0}, {"'ab' notin ('x', 'y')", 1},
      {"('a' = 'a') + ('b' = 'c') * 10", 1},
  };
  for (const Case& c : cases) {
    Model m;
    ASSERT_EQ(m.compile(std::string("x = ") + c.expr + ";"), 0) << c.expr;
    EXPECT_EQ(m.obs(), 0) << c.expr;
    EXPECT_EQ(m.errors, 0) << c.expr;
    EXPECT_DOUBLE_EQ(m.get("X"), c.want) << c.expr;
  }
  Model m;
  ASSERT_EQ(m.compile("x = input('', 8.);"), 0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_TRUE(isMissing(m.get("X")));   // a blank reads as missing, quietly
  EXPECT_EQ(m.errors, 0);
}

// The length a variable takes: LENGTH first, else the first value assigned.
TEST(ProgramChar, LengthsTruncationAndPadding) {
  Model m;
  // Lengths follow from the operands: B gets 2 + 3 = 5 from A and S, and E gets the full 5 of B
  // although SUBSTR from position 2 yields 4 characters, hence the blank at its end. The second
  // assignment to D is cut to the length the first one set.
  ASSERT_EQ(m.compile("length s $ 3;\ns = 'abcdef';\na = 'xy';\nb = a || s;\nc = cats(a);\nd = 'q';\nd = 'long text';\n"
                      "e = substr(b, 2);\nf = a;"),
            0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_EQ(text(m, "S"), "abc");
  EXPECT_EQ(text(m, "A"), "xy");
  EXPECT_EQ(text(m, "B"), "xyabc");
  // The length of a CATS result does not follow from its arguments: A has 2 characters, yet C gets
  // 200. That is why the next check looks at the first three characters alone.
  EXPECT_EQ(m.sym("C")->length, 200);
  EXPECT_EQ(text(m, "C").substr(0, 3), "xy ");
  EXPECT_EQ(text(m, "D"), "l");   // first assigned from a one-character literal
  EXPECT_EQ(text(m, "E"), "yabc ");
  EXPECT_EQ(text(m, "F"), "xy");
}

TEST(ProgramChar, ConditionsAndSelectOnCharacterValues) {
  Model m;
  // The first SELECT compares the whole of CODE with blank padding, the second just its first
  // character, so one value can take different branches: 'bbb' misses 'bb' in the first and
  // matches 'b' in the second.
  ASSERT_EQ(m.compile("length code $ 4 kind $ 6;\n"
                      "select(code);\n  when('a') y = 1;\n  when('bb', 'c') y = 2;\n  otherwise y = 3;\nend;\n"
                      "select(substr(code, 1, 1));\n  when('b') kind = 'bee';\n  otherwise kind = 'other';\nend;\n"
                      "if code = 'a' or code > 'z' then z = 10; else z = 20;\n"
                      "select;\n  when(upcase(code) = 'C') w = 1;\n  otherwise w = 0;\nend;"),
            0);
  // For 'c   ' the padded comparison matches 'c', so Y is 2; the first character is not 'b', so
  // KIND is 'other'; the value is neither 'a' nor above 'z', so Z is 20; in upper case it equals
  // 'C', so W is 1. 'zz' sorts above 'z' because the shorter side is padded with a blank, which
  // gives Z = 10.
  struct Obs { const char* code; double y; const char* kind; double z; double w; } obs[] = {
      {"a", 1, "other ", 10, 0}, {"bb", 2, "bee   ", 20, 0}, {"c   ", 2, "other ", 20, 1},
      {"bbb", 3, "bee   ", 20, 0}, {"zz", 3, "other ", 10, 0}, {"", 3, "other ", 20, 0},
  };
  for (const Obs& o : obs) {
    // The program reads CODE but never assigns it, so the text placed here is still there when the
    // observation runs. One model serves all rows, which also shows that no result is left over
    // from the row before.
    setText(m, "CODE", o.code);
    EXPECT_EQ(m.obs(), 0) << o.code;
    EXPECT_DOUBLE_EQ(m.get("Y"), o.y) << o.code;
    EXPECT_EQ(text(m, "KIND"), o.kind) << o.code;
    EXPECT_DOUBLE_EQ(m.get("Z"), o.z) << o.code;
    EXPECT_DOUBLE_EQ(m.get("W"), o.w) << o.code;
  }
}

TEST(ProgramChar, CharacterArraysInDoLoops) {
  Model m;
  // ALL is built with TRIMN because it starts blank: TRIM would turn the blank value into one
  // blank and put it in front of '3x'. Counting down from 3 then gives '3x2x1x'. SWAP is taken
  // before T[1] is put in upper case, so the change shows there one observation later. N adds up
  // the matching subscripts, here just 1.
  ASSERT_EQ(m.compile("array c[3] $ 4 c1-c3;\n"
                      "array t[2] $ 4 _temporary_ ('ab', 'cd');\n"
                      "array u{*} $ v1 v2;\n"
                      "do i = 1 to 3;\n  c[i] = put(i, 1.) || 'x';\nend;\n"
                      "length all $ 12;\ndo i = 3 to 1 by -1;\n  all = trimn(all) || trim(c[i]);\nend;\n"
                      "swap = t[2] || t[1];\n"
                      "t[1] = upcase(t[1]);\n"
                      "n = 0;\ndo i = 1 to 2;\n  if t[i] = 'AB' then n = n + i;\nend;\n"
                      "u[2] = 'second';\nj = 1;\nu[j] = u[j + 1];\n"
                      "joined = cats(of c[*]);"),
            0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_EQ(m.errors, 0);
  EXPECT_EQ(text(m, "C1"), "1x  ");
  EXPECT_EQ(text(m, "C3"), "3x  ");
  // C2 is not named outside the array statement, so its length can come from the array's $ 4
  // alone.
  EXPECT_EQ(m.sym("C2")->length, 4);
  EXPECT_EQ(text(m, "ALL"), "3x2x1x      ");
  EXPECT_EQ(text(m, "SWAP"), "cd  ab  ");
  EXPECT_DOUBLE_EQ(m.get("N"), 1);
  // The text arrives in V1 through U[2]: with J = 1, the last assignment copies element 2 to
  // element 1.
  EXPECT_EQ(text(m, "V1"), "second  ");   // default element length 8
  EXPECT_EQ(text(m, "JOINED").substr(0, 7), "1x2x3x ");
  // A temporary array keeps its values from one observation to the next.
  EXPECT_EQ(m.obs(), 0);
  // The second observation reads T[1] as the first one left it, in upper case. Had the initial
  // values been restored, SWAP would be 'cd  ab  ' again.
  EXPECT_EQ(text(m, "SWAP"), "cd  AB  ");
  // qzSymAccessChar reaches the temporary elements.
  SymArrayInfo* in = m.S.symArrayInfoGet(&m.h, "T", 1, 1);
  // This has to be a fatal assertion, since the pointer is dereferenced right below.
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(in->type, 'c');
  EXPECT_EQ(in->length, 4u);
  // Subscripts count from 1 and are passed by address, so 2 is the element that holds 'cd'.
  const int32_t sub = 2;
  EXPECT_EQ(std::string(static_cast<const char*>(m.S.symAccessChar(in, &sub)), 4), "cd  ");
  // The information stays good when the table of arrays grows (derivative
  // arrays are added after the module has asked for it).
  m.P().arrays.reserve(m.P().arrays.capacity() + 8);
  // Reserving more than the present capacity forces the elements to move, so addresses into the
  // old block no longer hold. The flag is cleared after the move and before the program runs
  // again.
  m.P().linked = false;
  EXPECT_EQ(m.obs(), 0);
  const int32_t first = 1;
  // The information pointer is the one fetched before the table moved; it is deliberately not
  // asked for again.
  EXPECT_EQ(std::string(static_cast<const char*>(m.S.symAccessChar(in, &first)), 4), "AB  ");
}

TEST(ProgramChar, CharacterSubscriptOutOfRangeFails) {
  LogCapture log;
  Model m;
  // The subscript goes through K, so compiling succeeds and the bound of 2 is checked when the
  // statement runs.
  ASSERT_EQ(m.compile("array c[2] $ 3 c1 c2;\nk = 3;\nc[k] = 'x';"), 0);
  // Unlike a bad argument to SUBSTR or INPUT, which lets the observation finish with status 0, a
  // bad subscript ends it with a failure status.
  EXPECT_EQ(m.obs(), kExecFailure);
  EXPECT_NE(log.text().find("Array subscript out of range for C: 3"), std::string::npos) << log.text();
}

// Invalid arguments at run time: a note naming the statement, a counted
// error, a defined result, and the observation goes on.
TEST(ProgramChar, InvalidArgumentsGiveNotesAndDefinedResults) {
  // For a start outside 1 to 4, a missing start or a length of zero, SUBSTR yields no characters
  // at all, so R begins with the bar. A start of 3 with length 5 reaches past the end and yields
  // the 4 - 3 + 1 = 2 characters that are there. A null wanted text marks a numeric result, which
  // must be missing.
  struct Case { const char* program; const char* var; const char* want; double num; const char* note; } cases[] = {
      {"length s $ 4; s = 'abcd'; p = 0; r = substr(s, p) || '|';", "R", "|", 0, "Invalid argument to function SUBSTR at line 1"},
      {"length s $ 4; s = 'abcd'; r = substr(s, 5) || '|';", "R", "|", 0, "function SUBSTR"},
      {"length s $ 4; s = 'abcd'; r = substr(s, .) || '|';", "R", "|", 0, "function SUBSTR"},
      {"length s $ 4; s = 'abcd'; r = substr(s, 2, 0) || '|';", "R", "|", 0, "function SUBSTR"},
      {"length s $ 4; s = 'abcd'; r = substr(s, 3, 5) || '|';", "R", "cd|", 0, "function SUBSTR"},   // the rest
      {"x = input('12x', 8.);", "X", nullptr, kMissing, "Invalid argument to function INPUT"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Model m;
    ASSERT_EQ(m.compile(std::string(c.program) + "\nafter = 1;"), 0) << c.program;
    // Cleared after compiling, so that the count of 1 below belongs to the observation alone.
    m.errors = 0;
    EXPECT_EQ(m.obs(), 0) << c.program;
    EXPECT_EQ(m.errors, 1) << c.program;
    EXPECT_DOUBLE_EQ(m.get("AFTER"), 1) << c.program;
    if (c.want) {
      const std::string got = text(m, c.var);
      // Cuts the padding before comparing, as the length of R is not the point here. For a value
      // of nothing but blanks the search returns npos, and npos + 1 wraps to 0, which gives an
      // empty string.
      EXPECT_EQ(got.substr(0, got.find_last_not_of(' ') + 1), c.want) << c.program;
    } else {
      EXPECT_TRUE(isMissing(m.get(c.var))) << c.program;
    }
    EXPECT_NE(log.text().find(c.note), std::string::npos) << c.program << "\n" << log.text();
  }
}

TEST(ProgramChar, TypeMismatchesAreCompileErrors) {
  const std::vector<progtest::CompileErrorCase> cases = {
      {"length s $ 8;\na = s + 1;", "Line 2: Type mismatch: the character variable S is used as a number."},
      {"a = 'text' * 2;", "Line 1: Type mismatch: the text 'text' is used as a number."},
      {"x = 1;\nx = 'a';", "Line 2: Type mismatch in the assignment to X."},
      {"x = put(x, 4.1);", "Line 1: Type mismatch in the assignment to X."},
      {"s = 'a';\ns = 1;", "Line 2: Type mismatch in the assignment to S."},
      {"r = 'a' || 1;", "Line 1: Type mismatch: the operator || takes character values."},
      {"y = 1 + ('a' || 'b');", "Line 1: Type mismatch: concatenation gives a character value in a numeric expression."},
      {"y = 2 * upcase('a');", "Line 1: Type mismatch: the character value UPCASE('a') is used as a number."},
      {"length s $ 2;\nif s = 1 then y = 1;", "Line 2: Type mismatch: a character value is compared with a number."},
      {"length s $ 2;\nif s < 1 then y = 1;", "Line 2: Type mismatch: a character value is compared with a number."},
      {"length s $ 2;\nif s then y = 1;", "Line 2: Type mismatch: the character variable S is used as a number."},
      {"x = 2;\nselect(x);\nwhen('a') y = 1;\nend;", "Line 3: Type mismatch: a character value is compared with a number."},
      {"s = 'b';\nselect(s);\nwhen(1) y = 1;\nend;", "Line 3: Type mismatch: a character value is compared with a number."},
      {"r = substr(1, 2);", "Line 1: Type mismatch: argument 1 of the function SUBSTR must be a character value."},
      {"r = substr('a', 'b');", "Line 1: Type mismatch: the text 'b' is used as a number."},
      {"r = substr('a');", "Line 1: The function SUBSTR takes 2 to 3 argument(s), not 1."},
      {"r = upcase('a', 'b');", "Line 1: The function UPCASE takes 1 argument(s), not 2."},
      {"r = catx('-');", "Line 1: The function CATX takes at least 2 argument(s), not 1."},
      {"n = length(5);", "Line 1: Type mismatch: argument 1 of the function LENGTH must be a character value."},
      {"r = put('a', 5.);", "Line 1: Type mismatch: PUT of a character value needs a $ format."},
      {"r = put(1, '$5.');", "Line 1: Type mismatch: PUT of a number needs a numeric format."},
      {"r = put(1, 'xyz');", "Line 1: The format of PUT must be"},
      {"r = put(1, 40.);", "Line 1: The format of PUT must be"},
      {"x = input('1', '$5.');", "Line 1: Type mismatch: INPUT reads a number"},
      {"y = exp('a');", "Line 1: Type mismatch"},
      {"s = 'a';\ny = lag(s);", "Line 2: Type mismatch: the character variable S is used as a number."},
      {"array c[2] $ c1 c2;\nc[1] = 5;", "Line 2: Type mismatch in the assignment to an element of C."},
      {"array v[2] v1 v2;\nv[1] = 'a';", "Line 2: Type mismatch in the assignment to an element of V."},
      {"array c[2] $ c1 c2;\ny = c[1] + 1;", "Line 2: Type mismatch: an element of the character array C is used as a number."},
      {"x1 = 1;\narray c[2] $ x1 x2;", "Line 2: The numeric variable X1 cannot be an element of the character array C."},
      {"s1 = 'a';\narray v[2] s1 s2;", "Line 2: The character variable S1 cannot be an element of the numeric array V."},
      {"array t[2] $ _temporary_ ('a' 1);", "Line 1: The character array T has numeric initial values."},
      {"retain k 'abc';\nretain k 5;", "Line 2: Type mismatch: the character variable K is retained with a number."},
      {"function trim(x); return(x); endsub;", "The routine name TRIM is already defined."},
      {"array c[2] $ c1 c2;\ny = sum(of c[*]);", "Line 2: Type mismatch: the function SUM takes numeric arguments."},
      {"array c[2] $ _temporary_;\nfunction f(u, v); return(u); endsub;\ny = f(of c[*]);",
       "Line 3: Type mismatch: the function F takes numeric arguments."},
      {"array c[2] $ _temporary_;\nsubroutine g(u, v); u = v; endsub;\ncall g(of c[*]);",
       "Line 3: Type mismatch: the subroutine G takes numeric arguments."},
      {"s = 'abc';\nlength s $ 10;", "Line 2: The variable S is used before its LENGTH."},
  };
  progtest::expectCompileErrors(cases);
}

// Assigned character variables start each observation blank unless
// retained; RETAIN takes a text as initial value; a saved state brings the
// character values back.
TEST(ProgramChar, RetainResetAndSavedStates) {
  Model m;
  // N counts the observations and drives the rest: S is assigned in the first, K in the second,
  // and T[1] gains one digit each time, going from '1' to '12' to '123'. One look at T[1] thus
  // tells how many observations its present state includes.
  ASSERT_EQ(m.compile("retain n 0 k 'abc';\narray t[2] $ 3 _temporary_;\nn = n + 1;\n"
                      "if n = 1 then s = 'first';\nseen = s;\n"
                      "if n = 2 then k = 'zz';\nt[1] = cats(t[1], put(n, 1.));"),
            0);
  ASSERT_EQ(m.obs(), 0);
  EXPECT_EQ(text(m, "S"), "first");
  EXPECT_EQ(text(m, "SEEN"), "first");
  EXPECT_EQ(text(m, "K"), "abc");
  // Taken with N = 1, K = 'abc' and T[1] = '1  '. The two observations that follow change all
  // three, so restoring has something to undo.
  minihost::program::ExecState* saved = m.P().saveState(nullptr);
  ASSERT_EQ(m.obs(), 0);
  EXPECT_EQ(text(m, "S"), "     ");   // not retained: blank again
  EXPECT_EQ(text(m, "SEEN"), "     ");
  EXPECT_EQ(text(m, "K"), "zz ");
  // With N = 3 nothing assigns K, so 'zz ' can have come from the observation before only by being
  // retained.
  ASSERT_EQ(m.obs(), 0);
  EXPECT_EQ(text(m, "K"), "zz ");
  SymArrayInfo* in = m.S.symArrayInfoGet(&m.h, "T", 1, 1);
  const int32_t one = 1;
  EXPECT_EQ(std::string(static_cast<const char*>(m.S.symAccessChar(in, &one)), 3), "123");
  // Back to the state after the first observation: the same continuation.
  m.P().restoreState(saved);
  EXPECT_EQ(text(m, "K"), "abc");
  // The array information fetched before the restore is used again, so restoring must put the
  // characters back where this pointer finds them.
  EXPECT_EQ(std::string(static_cast<const char*>(m.S.symAccessChar(in, &one)), 3), "1  ");
  // This repeats the second observation: N goes from 1 to 2, which sets K again and appends '2' to
  // the restored '1'.
  ASSERT_EQ(m.obs(), 0);
  EXPECT_EQ(text(m, "K"), "zz ");
  EXPECT_EQ(std::string(static_cast<const char*>(m.S.symAccessChar(in, &one)), 3), "12 ");
  // A fresh reset starts over from the initial text.
  m.P().reset(true);
  EXPECT_EQ(text(m, "K"), "abc");
}

// The module binds storage of its own to a character variable after
// compiling; comparisons read it there.
TEST(ProgramChar, BoundCharacterStorage) {
  Model m;
  ASSERT_EQ(m.compile("if _method_ = 'NEWTON' then y = 1; else y = 2;\nm2 = substr(_method_, 1, 3);"), 0);
  char method[10];
  // Exactly the 10 bytes of the variable, blank-padded and without a terminator; the length given
  // when binding is what marks the end.
  std::memcpy(method, "NEWTON    ", 10);
  SymbolRecord* out = nullptr;
  // The 8 is the length of the name and the 10 that of the storage. The buffer stays with the
  // caller and has to outlive the observations that read it.
  ASSERT_EQ(m.S.symBindStorage("_METHOD_", 8, 'c', 10, method, &m.h, &out), 0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("Y"), 1);
  EXPECT_EQ(text(m, "M2").substr(0, 3), "NEW");
  // The buffer is overwritten without binding it again, so the next observation sees GAUSS only if
  // it reads this memory and not a copy made earlier.
  std::memcpy(method, "GAUSS     ", 10);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_DOUBLE_EQ(m.get("Y"), 2);
}

TEST(ProgramChar, PutStatementWritesCharacterValues) {
  LogCapture log;
  Model m;
  // The two forms of blank show in the log line: S, 6 long, is written without its trailing
  // blanks, while the four blanks inside T stay, because the 'c' added after the padded S makes
  // them part of the text.
  ASSERT_EQ(m.compile("length s $ 6;\ns = 'ab';\nt = s || 'c';\nput 'got' s= t;"), 0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_NE(log.text().find("got S=ab ab    c"), std::string::npos) << log.text();
}

// Character operations write into buffers reserved when compiling: after the
// first observation, none of them moves.
TEST(ProgramChar, ObservationsAllocateNoCharacterStorage) {
  Model m;
  // The start position 2 + mod(x, 3) stays from 2 to below 5, inside the 8 letters, so SUBSTR
  // always has characters to return while their number changes with X.
  ASSERT_EQ(m.compile("length s $ 12;\narray c[3] $ 5 c1-c3;\n"
                      "s = cats(put(x, 'best5.'), '-', substr('abcdefgh', 2 + mod(x, 3)));\n"
                      "do i = 1 to 3; c[i] = upcase(substr(s, i, 2)) || compress(s, '-'); end;\n"
                      "r = catx(',', c1, c2, c3);"),
            0);
  m.set("X", 1);
  // One observation runs before the addresses are noted, so whatever settles in the first run is
  // not counted as a move.
  ASSERT_EQ(m.obs(), 0);
  std::vector<const char*> where;
  for (const std::string& t : m.P().charTemps) where.push_back(t.data());
  // Without any buffers the final loop would compare nothing and pass.
  ASSERT_FALSE(where.empty());
  for (int k = 2; k < 50; ++k) {
    m.set("X", k * 1234.5);
    ASSERT_EQ(m.obs(), 0);
  }
  // A string's data address changes when the text outgrows its capacity, and for short texts held
  // inside the string object also when the vector moves, so equal addresses rule out both.
  for (size_t i = 0; i < where.size(); ++i) EXPECT_EQ(m.P().charTemps[i].data(), where[i]) << i;
}

// Generated character programs: whatever the text, compiling and running
// gives a status and never crashes. Expressions are built by type, so most
// of them compile and run.
TEST(ProgramChar, GeneratedCharacterProgramsNeverCrash) {
  unsigned seed = 11, rounds = 300;
  // The variable holds seed and rounds, such as 7,5000. With a lone 7 the scan stops there and the
  // rounds stay at 300.
  if (const char* f = std::getenv("TVX_PROGRAM_FUZZ")) std::sscanf(f, "%u,%u", &seed, &rounds);
  std::mt19937 rng(seed);
  // The list must arrive as a real array, by reference: its element count comes from sizeof, which
  // would measure just a pointer if the array decayed.
  auto pick = [&](const auto& list) { return std::string(list[rng() % (sizeof list / sizeof *list)]); };
  const char* charAtoms[] = {"s", "t", "'ab'", "''", "' x '", "c[1]", "c[k]", "u[k]", "u[2]", "c[x]"};
  const char* numAtoms[] = {"x", "k", "1", "0", ".", "-3", "2.5", "1e9"};
  // Both are declared before either is defined because they call each other. They capture by
  // reference, so CHR may refer to NUM while it is still empty, as long as both are set before the
  // first call.
  std::function<std::string(int)> chr, num;
  chr = [&](int depth) -> std::string {
    // Depths 0 to 3 may nest further and depth 4 always gives an atom, which bounds the recursion.
    // One time in three an atom is taken earlier, so short expressions occur as well.
    if (depth > 3 || rng() % 3 == 0) return pick(charAtoms);
    const std::string a = chr(depth + 1);
    switch (rng() % 14) {
      case 0: return "(" + a + " || " + chr(depth + 1) + ")";
      case 1: return "substr(" + a + ", " + num(depth + 1) + ")";
      case 2: return "substr(" + a + ", " + num(depth + 1) + ", " + num(depth + 1) + ")";
      case 3: return "trim(" + a + ")";
      case 4: return "strip(" + a + ")";
      case 5: return "left(" + a + ")";
      case 6: return "right(" + a + ")";
      case 7: return "upcase(" + a + ")";
      case 8: return "compress(" + a + ", " + chr(depth + 1) + ")";
      case 9: return "cats(" + a + ", " + num(depth + 1) + ", " + chr(depth + 1) + ")";
      case 10: return "catx(" + a + ", " + chr(depth + 1) + ", " + num(depth + 1) + ")";
      case 11: return "put(" + num(depth + 1) + ", " + pick((const char*[]){"4.1", "1.", "'best3.'", "'z5.2'"}) + ")";
      case 12: return "put(" + a + ", '$2.')";
      default: return "trimn(" + a + ")";
    }
  };
  // Builds numbers, partly out of character expressions through comparisons, LENGTH, INDEX, INPUT,
  // IN and MISSING, so the two generators nest in one another. Values such as '.', -3 and 1e9 end
  // up as positions and lengths in SUBSTR.
  num = [&](int depth) -> std::string {
    if (depth > 3 || rng() % 3 == 0) return pick(numAtoms);
    switch (rng() % 8) {
      case 0: return "(" + num(depth + 1) + pick((const char*[]){" + ", " * ", " / ", " - "}) + num(depth + 1) + ")";
      case 1: return "(" + chr(depth + 1) + pick((const char*[]){" = ", " < ", " ^= ", " >= "}) + chr(depth + 1) + ")";
      case 2: return "length(" + chr(depth + 1) + ")";
      case 3: return "index(" + chr(depth + 1) + ", " + chr(depth + 1) + ")";
      case 4: return "input(" + chr(depth + 1) + ", " + pick((const char*[]){"3.", "8.2", "'best4.'"}) + ")";
      case 5: return "(" + chr(depth + 1) + " in ('ab', ''))";
      case 6: return "missing(" + chr(depth + 1) + ")";
      default: return "mod(" + num(depth + 1) + ", 3)";
    }
  };
  // These pieces are not balanced on purpose: a loop may lack its END and a WHEN its SELECT, so
  // the compiler also meets programs it has to refuse.
  const char* stmts[] = {"do k = 1 to 3;", "end;", "select(s);", "when('ab') x = 1;", "otherwise;", "if s = t then",
                         "select(substr(t, 1, 1));", "when('a', 'b') s = t;", "put s= t;", "k = 2;"};
  LogCapture log;
  int compiled = 0;
  for (unsigned n = 0; n < rounds; ++n) {
    // One program in eight goes without the declarations, so the names then have to take their
    // type and length from use, and C[...] and U[...] have no array behind them.
    std::string text = rng() % 8 ? "length s $ 4 t $ 6;\narray c[3] $ 2 c1-c3;\narray u[2] $ 3 _temporary_ ('xy');\n"
                                   "retain x 1;\nk = 2;\n" : "";
    const int count = 1 + (int)(rng() % 8);
    for (int k = 0; k < count; ++k) {
      // The piece goes in front of an assignment, so 'if s = t then' takes that assignment as its
      // body.
      if (rng() % 3 == 0) text += pick(stmts) + " ";
      switch (rng() % 4) {
        case 0: text += "s = " + chr(0) + ";\n"; break;
        case 1: text += "c[k] = " + chr(0) + ";\n"; break;
        case 2: text += "t = " + chr(0) + ";\n"; break;
        default: text += "x = " + num(0) + ";\n"; break;
      }
    }
    Model m;
    // A generated loop need not end by itself: 'k = 2;' inside 'do k = 1 to 3;' sets the counter
    // back on every pass.
    m.P().loopLimit = 10000;
    m.add(text);
    // A refused program is an accepted outcome here, so the status is counted and not asserted.
    if (m.S.codeGen(&m.h) == 0) ++compiled;
    // The observations run even when compiling failed, since running such a program must also
    // return a status. Three of them let retained X and the temporary array carry values forward.
    for (int o = 0; o < 3; ++o) {
      const int rc = m.obs();
      EXPECT_TRUE(rc == 0 || rc == kExecDelete || rc == kExecStop || rc == kExecAbort || rc == kExecFailure) << text;
    }
  }
  // The generator is meant to reach the executor, not only the type checks.
  EXPECT_GT(compiled, (int)rounds / 4);
}
TEST(ProgramChar, ListingsShowCharacterOperations) {
  Model m;
  ASSERT_EQ(m.compile("length s $ 4;\ns = substr('abcdef', 2) || 'x';\nif s = 'bcd' then y = length(s);"), 0);
  // The first listing shows statements, the second single operations with their buffers. The IF
  // appears negated in the former, as the test for passing over its THEN part.
  const std::string program = m.P().listing(0), code = m.P().listing(2);
  EXPECT_NE(program.find("line 2: S = (SUBSTR('abcdef', 2) || 'x')"), std::string::npos) << program;
  EXPECT_NE(program.find("if not (S = 'bcd')"), std::string::npos) << program;
  // SUBSTR writes to c0, the concatenation reads c0 and writes c1, and the store copies c1 to S.
  // The comparison and LENGTH take S directly, without a buffer.
  for (const char* want : {"SUBSTR -> c0 ('abcdef' 2)", "|| -> c1 (c0 'x')", "store -> S (c1)", "= (S 'bcd')", "LENGTH (S)"})
    EXPECT_NE(code.find(want), std::string::npos) << want << "\n" << code;
}

// A cleared program recompiles over the same symbols: character variables
// keep their type and length, the character code is new.
TEST(ProgramChar, ClearedProgramRecompilesCharacterCode) {
  Model m;
  ASSERT_EQ(m.compile("length s $ 4;\narray t[2] $ 3 _temporary_ ('ab', 'cd');\ns = t[2] || 'x';"), 0);
  EXPECT_EQ(m.obs(), 0);
  EXPECT_EQ(text(m, "S"), "cd x");
  ASSERT_EQ(m.S.clear(&m.h), 0);
  // The new program has no LENGTH for S, so the 4 must come from the symbol that outlived the
  // clearing. T returns with other bounds and another element length, 3 elements of 2 characters.
  ASSERT_EQ(m.compile("array t[3] $ 2 _temporary_ ('x', 'y', 'z');\ns = t[3] || t[1] || 'long';"), 0);
  EXPECT_EQ(m.obs(), 0);
  // 'z ', 'x ' and 'long' join to 'z x long', cut to the 4 characters S still has.
  EXPECT_EQ(text(m, "S"), "z x ");
}
