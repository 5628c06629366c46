// Stored statements back as statement text: the text of each kind as the
// host reads it, the refusals of stored pieces that would be more than the
// statement they stand for, and a fuzz run: whatever bytes a store holds,
// the text handed over is refused or holds only the statements stored,
// one a line, with no statement end, comment or option of the stored
// bytes' making. CI runs about a second; TVX_FUZZ_SECONDS runs longer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "tarvelix/store/storedstatements.h"

namespace {

using Hyp = LoadedStatements::Hypothesis;

TEST(StoredStatementText, EachKindAsTheHostReadsIt) {
  LoadedStatements s;
  s.restricts = {"A > 0", "B1 = B2"};
  s.bounds.push_back({{"0.5", "P"}, {"P", "1.5"}, {"-1"}, {"Q"}, {}});
  s.tests.push_back(Hyp{"Test0", "P = 1, (A - 1) * 2", false, true, true});
  s.tests.push_back(Hyp{"", "P = 2", false, false, false});
  s.estimates.push_back(Hyp{"it's", "(P * A)", false, false, false});
  s.estimates.push_back(Hyp{"", "'x' A + 1, B", false, false, false});
  std::string why;
  EXPECT_EQ(modstore_statementtext(s, &why),
            "restrict A > 0;\n"
            "restrict B1 = B2;\n"
            "bounds 0.5 <= P, P <= 1.5, -1 < Q;\n"
            "test 'Test0' (P = 1), ((A - 1) * 2) / lr lm;\n"
            "test (P = 2);\n"
            "estimate 'it''s' ((P * A)), 'x' (A + 1), (B);\n");
  EXPECT_TRUE(why.empty()) << why;
  EXPECT_EQ(modstore_statementtext(LoadedStatements{}, &why), "");
  EXPECT_TRUE(why.empty());
}

// The terms of one stored ESTIMATE statement stand together; each
// statement becomes its own, in the order stored (a store that numbers
// no statement gives one for all).
TEST(StoredStatementText, EstimateStatementsStayApart) {
  struct Case {
    std::vector<int32_t> statements;  // of the terms 'a' A, 'b' B, 'c' C
    const char* text;
  };
  const Case cases[] = {
      {{1, 1, 2}, "estimate 'a' (A), 'b' (B);\nestimate 'c' (C);\n"},
      {{1, 2, 3}, "estimate 'a' (A);\nestimate 'b' (B);\nestimate 'c' (C);\n"},
      {{0, 0, 0}, "estimate 'a' (A), 'b' (B), 'c' (C);\n"},
      {{2, 2, 2}, "estimate 'a' (A), 'b' (B), 'c' (C);\n"},
  };
  for (const Case& c : cases) {
    LoadedStatements s;
    const char* names[] = {"A", "B", "C"};
    for (size_t k = 0; k < 3; ++k) {
      Hyp h{std::string(1, (char)('a' + k)), names[k], false, false, false};
      h.statement = c.statements[k];
      s.estimates.push_back(h);
    }
    std::string why;
    EXPECT_EQ(modstore_statementtext(s, &why), c.text);
    EXPECT_TRUE(why.empty()) << why;
  }
}

TEST(StoredStatementText, PiecesThatAreMoreThanTheirStatementAreRefused) {
  struct Case {
    const char* what;
    LoadedStatements s;
  };
  const std::vector<Case> cases = {
      {"restrict with a statement end", {{"A > 0; fit y"}, {}, {}, {}}},
      {"restrict opening a string", {{"A > 'x"}, {}, {}, {}}},
      {"restrict unbalanced", {{"(A > 0"}, {}, {}, {}}},
      {"restrict closing first", {{"A) > (0"}, {}, {}, {}}},
      {"empty restrict", {{"   "}, {}, {}, {}}},
      {"test with a statement end", {{}, {Hyp{"", "P = 1; quit", false, false, false}}, {}, {}}},
      {"test leaving its parentheses", {{}, {Hyp{"", "P = 1) / outest=(x", false, false, false}}, {}, {}}},
      {"test with an empty term", {{}, {Hyp{"", "P = 1,", false, false, false}}, {}, {}}},
      {"test name with a line end", {{}, {Hyp{"a\nb", "P = 1", false, false, false}}, {}, {}}},
      {"estimate label unclosed", {{}, {}, {Hyp{"", "'x A", false, false, false}}, {}}},
      {"estimate label and labelled text", {{}, {}, {Hyp{"l", "A, B", false, false, false}}, {}}},
      {"estimate opening a comment", {{}, {}, {Hyp{"", "A1 /* ( */ ) / outest=m.klein /*", false, false, false}}, {}}},
      {"estimate label closing a comment", {{}, {}, {Hyp{"*/ ; estimate (a1 /*", "A1", false, false, false}}, {}}},
      {"estimate text closing a comment", {{}, {}, {Hyp{"", "*/", false, false, false}}, {}}},
      {"test opening a comment", {{}, {Hyp{"", "A1 = 0 /* ( */ ) / out=m.klein /*", false, false, false}}, {}, {}}},
      {"test name with a comment", {{}, {Hyp{"a /* b", "A1 = 0", false, false, false}}, {}, {}}},
      {"quoted term label with a comment", {{}, {}, {Hyp{"", "'x */' A1", false, false, false}}, {}}},
      {"restrict with a comment", {{"A1 > 0 /* x */"}, {}, {}, {}}},
      {"bounds operand not a name", {{}, {}, {}, {{{"P+1"}, {"2"}, {}, {}, {}}}}},
      {"bounds sides of different lengths", {{}, {}, {}, {{{"P", "Q"}, {"2"}, {}, {}, {}}}}},
      {"bounds operand not finite", {{}, {}, {}, {{{"1e999"}, {"P"}, {}, {}, {}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string why;
    EXPECT_EQ(modstore_statementtext(c.s, &why), "");
    EXPECT_FALSE(why.empty());
    if (std::string(c.what).find("comment") != std::string::npos) {
      EXPECT_NE(why.find("comment marker"), std::string::npos) << why;
    }
  }
}

// The one operand check of a BOUNDS side, for the load's statement text and
// the embedded run's request list alike: a name or the whole text a finite
// number.
TEST(StoredStatementText, BoundsOperandIsANameOrAFiniteNumber) {
  struct Case {
    std::string v;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"P", true},
      {"_b2", true},
      {"nan", true},  // a name, not the number
      {std::string(32, 'Q'), true},
      {"1.5", true},
      {"-2e-3", true},
      {"", false},
      {std::string(33, 'Q'), false},
      {"P+1", false},
      {" 1", false},
      {"1 ", false},
      {"1e999", false},
      {"-inf", false},
      {std::string("1\0" "2", 3), false},
      {"1" + std::string(40, '0'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v);
    EXPECT_EQ(modstore_boundoperand(c.v), c.ok);
  }
}

TEST(StoredStatementText, BoundsExpressionAsTheStatementWritesIt) {
  EXPECT_EQ(modstore_boundstext({"0.5", "P"}, {"P", "1.5"}, {}, {}), "0.5 <= P, P <= 1.5");
  EXPECT_EQ(modstore_boundstext({}, {}, {"0"}, {"A"}), "0 < A");
  EXPECT_EQ(modstore_boundstext({}, {}, {}, {}), "");
}

// Whatever the stored bytes, the text is refused or each of its lines is
// one statement of a stored kind whose only statement end is its last
// byte, and a TEST's only options are the ones the flags give.
TEST(StoredStatementTextFuzz, NoStoredBytesMakeAnotherStatementOrOption) {
  const char* env = std::getenv("TVX_FUZZ_SECONDS");
  const double seconds = env ? std::atof(env) : 1.0;
  std::mt19937_64 rng(20261216);
  const std::string alphabet = "AP1 =<>()'\";,/\n*-+.eOUTESToutest/**/";
  auto piece = [&] {
    std::string t;
    const size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) t += (rng() % 16 == 0) ? (char)(rng() % 256) : alphabet[rng() % alphabet.size()];
    return t;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int64_t runs = 0, taken = 0;
  while (std::chrono::steady_clock::now() < until || runs < 2000) {
    ++runs;
    LoadedStatements s;
    switch (rng() % 4) {
      case 0: s.restricts = {piece()}; break;
      case 1: s.tests.push_back(Hyp{piece(), piece(), false, false, false}); break;
      case 2: s.estimates.push_back(Hyp{rng() % 2 ? piece() : "", piece(), false, false, false}); break;
      default: s.bounds.push_back({{piece()}, {piece()}, {}, {}, {}}); break;
    }
    std::string why;
    const std::string t = modstore_statementtext(s, &why);
    if (t.empty()) {
      ASSERT_FALSE(why.empty());
      continue;
    }
    ++taken;
    ASSERT_TRUE(why.empty());
    ASSERT_EQ(t.back(), '\n');
    const std::string line = t.substr(0, t.size() - 1);
    ASSERT_EQ(line.find('\n'), std::string::npos) << t;
    ASSERT_EQ(line.back(), ';') << t;
    // Outside quoted labels: no other statement end, parentheses that
    // never close below the statement's level, and no option slash at
    // that level (TEST and ESTIMATE terms sit in parentheses).
    int depth = 0;
    char quote = 0;
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      const char c = line[i];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '\'' || c == '"') quote = c;
      ASSERT_NE(c, ';') << t;
      // No comment opens or closes: the lexer would skip what stands
      // between the markers, quotes and statement ends included.
      if (c == '/' || c == '*') {
        ASSERT_NE(line[i + 1], c == '/' ? '*' : '/') << t;
      }
      if (c == '(') ++depth;
      if (c == ')') {
        ASSERT_GE(--depth, 0) << t;
      }
      if (c == '/' && line.rfind("restrict", 0) != 0) {
        ASSERT_GT(depth, 0) << t;
      }
    }
    ASSERT_EQ(depth, 0) << t;
    ASSERT_EQ(quote, 0) << t;
  }
  EXPECT_GT(taken, 0);
}

}  // namespace
