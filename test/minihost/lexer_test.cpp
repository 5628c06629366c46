#include "minihost/parse/lexer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test/minihost/parse_support.h"

using namespace minihost::parse;

TEST(Lexer, DateTimeAndDatetimeLiterals) {
  struct { const char* text; bool ok; double days; } dates[] = {
      {"01jan1960", true, 0},     {"1JAN1960", true, 0},      {"31dec1959", true, -1},
      {"01jan1990", true, 10958}, {"29feb2000", true, 14669}, {"29feb1900", false, 0},
      {"29feb2001", false, 0},    {"31apr2000", false, 0},    {"01jan60", true, 0},
      {"01jan39", true, 28855},   {"1xyz2000", false, 0},     {"", false, 0},
  };
  for (const auto& c : dates) {
    double d = -999;
    EXPECT_EQ(parseDateLiteral(c.text, d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.days) << c.text;
    }
  }
  double s;
  EXPECT_TRUE(parseTimeLiteral("12:30", s));
  EXPECT_EQ(s, 45000);
  EXPECT_TRUE(parseTimeLiteral("1:02:03", s));
  EXPECT_EQ(s, 3723);
  EXPECT_FALSE(parseTimeLiteral("24:00", s));
  EXPECT_FALSE(parseTimeLiteral("12", s));
  EXPECT_TRUE(parseDateTimeLiteral("02jan1960:00:00:01", s));
  EXPECT_EQ(s, 86401);
  EXPECT_FALSE(parseDateTimeLiteral("02jan1960", s));
}

TEST(Lexer, ReadingsOfALexemeInOrderOfPreference) {
  const Tables& t = parsetest::tables();
  auto readings = [&](const std::string& text) {
    Lexer lx(t, text);
    Lexeme l = lx.scan();
    std::vector<int> terms;
    for (const Candidate& c : l.candidates) terms.push_back(c.term);
    return terms;
  };
  auto entry = [&](const char* k) {
    Lexer lx(t, "");
    return lx.keywordEntry(k) + 1;
  };
  EXPECT_EQ(readings("2sls"), (std::vector<int>{entry("2SLS"), kTermInt, kTermNbr}));
  EXPECT_EQ(readings("type = x"), (std::vector<int>{entry("TYPE="), entry("TYPE"), kTermNamex, kTermQords}));
  EXPECT_EQ(readings("lib.data"), (std::vector<int>{kTermCompound, kTermQords, kTermNamex, kTermQords}));
  EXPECT_EQ(readings("best12."), (std::vector<int>{kTermFmt, kTermNamex, kTermQords}));
  EXPECT_EQ(readings("8.2"), (std::vector<int>{kTermNbr, kTermFmt}));
  EXPECT_EQ(readings("'a'"), (std::vector<int>{kTermQs, kTermQords}));
  EXPECT_EQ(readings("'1jan2000'd"), (std::vector<int>{kTermDate}));
  EXPECT_EQ(readings("."), (std::vector<int>{entry("."), kTermMissing}));
  EXPECT_EQ(readings(".z"), (std::vector<int>{kTermMissing}));
  EXPECT_EQ(readings("**"), (std::vector<int>{entry("**")}));
  EXPECT_EQ(readings("nolist"), (std::vector<int>{entry("NOLIST$"), kTermNamex, kTermQords}));
  EXPECT_EQ(entry("NOLIST"), entry("NOLIST$"));   // a typed word matches the entry with its "$"
  EXPECT_EQ(readings(";"), (std::vector<int>{kTermEndjb}));
  // Nothing reads past the text.
  for (const char* bad : {"'", "\"abc", "1e", "$", "/*", "12abc", "#"}) {
    Lexer lx(t, bad);
    Lexeme l = lx.scan();
    for (const Candidate& c : l.candidates) EXPECT_LE(c.end, std::string(bad).size()) << bad;
  }
}

// A number's value is the correctly rounded one, bit for bit what strtod
// gives, out to the ends of the range: an overflow is infinity, an underflow
// a subnormal or zero, long digit strings round once.
TEST(Lexer, NumberValuesAreStrtodsToTheBit) {
  const Tables& t = parsetest::tables();
  const char* texts[] = {"0",       "7",        "0.1",   ".5",        "12.",         "1e3",       "2.5E-3",
                         "1e+10",   "1e999",    "1e-400", "4.9e-324", "2.4703282292062328e-324",
                         "1.7976931348623157e308", "1.7976931348623159e308", "0.1000000000000000055511151231257827",
                         "9007199254740993",       "123456789012345678901234567890", "0.019726491362883701"};
  for (const char* text : texts) {
    Lexer lx(t, text);
    const Lexeme l = lx.scan();
    ASSERT_FALSE(l.candidates.empty()) << text;
    const Candidate& c = l.candidates.front();
    ASSERT_TRUE(c.isNumber) << text;
    EXPECT_EQ(c.end, std::string(text).size()) << text;
    const double want = std::strtod(text, nullptr);
    EXPECT_EQ(std::memcmp(&c.number, &want, sizeof want), 0) << text << ": " << c.number << " against " << want;
  }
}

// The longest keyword of punctuation is found within the run of
// punctuation characters, whatever follows it.
TEST(Lexer, PunctuationKeywordsEndWhereThePunctuationDoes) {
  const Tables& t = parsetest::tables();
  auto first = [&](const std::string& text) {
    Lexer lx(t, text);
    const Lexeme l = lx.scan();
    return l.candidates.empty() ? std::string() : text.substr(0, l.candidates.front().end);
  };
  const std::pair<const char*, const char*> cases[] = {
      {"**2", "**"}, {"** 2", "**"}, {"*x", "*"}, {"<=y", "<="}, {"<= y", "<="}, {"< =y", "<"},
      {"+1", "+"},   {"-;", "-"},    {"=", "="},  {"**;", "**"}, {"('a')", "("},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(first(text), want) << text;
}

// A statement's end: the first ";" outside quotes and comments, with the
// scan starting anywhere in the statement; a comment left open runs to the
// end of the text.
TEST(Lexer, SkipPastSemicolonStepsOverQuotesAndComments) {
  const Tables& t = parsetest::tables();
  struct Case {
    const char* text;
    size_t from;
    bool found;
    size_t at;   // the offset after the skip
  } cases[] = {
      {"y = a + b; x = 1;", 0, true, 10},
      {"y = a + b; x = 1;", 10, true, 17},
      {"put 'a;b' ; next;", 0, true, 11},
      {"put \"a;b\" ; next;", 0, true, 11},
      {"put 'it''s;' ;", 0, true, 14},
      {"put 'a;b", 0, false, 8},
      {"y = a /* ; */ + b; z;", 0, true, 18},
      {"y = a/*;*/; z;", 0, true, 11},
      {"y = a /* open ; ; ", 0, false, 18},
      {"y = a / b * c; z;", 0, true, 14},
      {"y = 'a /* b' ; c */;", 0, true, 14},
      {"y = a", 0, false, 5},
      {"", 0, false, 0},
      {";", 0, true, 1},
      {"y = a /**/;", 0, true, 11},
      {"y = a /*/ ; */;", 0, true, 15},
  };
  for (const Case& c : cases) {
    Lexer lx(t, c.text);
    lx.setOffset(c.from);
    EXPECT_EQ(lx.skipPastSemicolon(), c.found) << c.text;
    EXPECT_EQ(lx.offset(), c.at) << c.text;
  }
}

// Each reading's text is what it stands for, with case as typed: a view of
// the program text, or for a quoted string the contents with a doubled quote
// made one. A text outlives the lexeme that read it (the parser keeps its
// lookahead while it scans on).
TEST(Lexer, TextsOfTheReadingsAreWhatTheySpan) {
  const Tables& t = parsetest::tables();
  struct Case {
    const char* text;
    int term;
    const char* want;
  } cases[] = {
      {"Abc + 1", kTermNamex, "Abc"},
      {"resid.Y1 = 2", kTermCompound, "resid.Y1"},
      {"0.003508881626832574*y2", kTermNbr, "0.003508881626832574"},
      {"'it''s' x", kTermQs, "it's"},
      {"\"say \"\"hi\"\"\";", kTermQs, "say \"hi\""},
      {"'a;b'", kTermQs, "a;b"},
      {"''''", kTermQs, "'"},
      {"''", kTermQs, ""},
      {"best12. x", kTermFmt, "best12."},
      {".a", kTermMissing, ".a"},
      {"lib.cat.ent.typ", kTermCatname, "lib.cat.ent.typ"},
  };
  for (const Case& c : cases) {
    Lexer lx(t, c.text);
    const Lexeme l = lx.scan();
    std::string got = "(no such reading)";
    for (const Candidate& k : l.candidates)
      if (k.term == c.term) {
        got = std::string(k.text);
        break;
      }
    // Later scans of other lexemes leave the text as it was.
    lx.setOffset(0);
    for (int i = 0; i < 3; ++i) {
      (void)lx.scan();
      lx.setOffset(std::string(c.text).size());
    }
    EXPECT_EQ(got, c.want) << c.text;
    for (const Candidate& k : l.candidates) {
      if (k.term == c.term) {
        EXPECT_EQ(std::string(k.text), c.want) << c.text << " after more scans";
      }
    }
  }
  // Keywords typed in any case, with "=" and "$" suffixes.
  auto entry = [&](const char* k) {
    Lexer lx(t, "");
    return lx.keywordEntry(k) + 1;
  };
  for (const char* typed : {"type = x", "Type= x", "TYPE =x"}) {
    Lexer lx(t, typed);
    const Lexeme l = lx.scan();
    ASSERT_FALSE(l.candidates.empty()) << typed;
    EXPECT_EQ(l.candidates.front().term, entry("TYPE=")) << typed;
  }
  Lexer none(t, "");
  EXPECT_EQ(none.keywordEntry(std::string(300, 'A')), -1);
  Lexer longWord(t, std::string(300, 'a') + " = 1");
  const Lexeme lw = longWord.scan();
  ASSERT_FALSE(lw.candidates.empty());
  EXPECT_EQ(lw.candidates.front().term, kTermNamex);
}

// Line and column of any offset, asked in any order (forwards, backwards,
// far jumps, the end of the text), match a count from the start.
TEST(Lexer, PositionsOfOffsetsInAnyOrder) {
  const Tables& t = parsetest::tables();
  std::string text;
  for (int i = 0; i < 200; ++i) text += std::string((size_t)(i % 7), 'x') + (i % 3 ? "\n" : "\r\n");
  text += "tail";
  Lexer lx(t, text);
  auto count = [&](size_t off, int& line, int& col) {
    line = 1;
    size_t start = 0;
    for (size_t i = 0; i < off; ++i)
      if (text[i] == '\n') ++line, start = i + 1;
    col = (int)(off - start) + 1;
  };
  std::vector<size_t> offs;
  for (size_t o = 0; o <= text.size(); ++o) offs.push_back(o);
  for (size_t o = text.size() + 1; o-- > 0;) offs.push_back(o);
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) offs.push_back(rng() % (text.size() + 1));
  for (size_t o : offs) {
    int line, col, wantLine, wantCol;
    lx.position(o, line, col);
    count(o, wantLine, wantCol);
    ASSERT_EQ(line, wantLine) << "offset " << o;
    ASSERT_EQ(col, wantCol) << "offset " << o;
  }
}
