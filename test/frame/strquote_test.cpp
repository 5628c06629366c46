// Quoting values for generated code and the host-name test that guards
// every name pasted into it.
#include "tarvelix/frame/offered.h"
#include "tarvelix/frame/strquote.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {
// Quoting happens in place, so the value is copied in first and cap must be at least its length.
// The whole buffer is returned, letting tests also see bytes beyond the quoted part.
std::string quoteInBuffer(const std::string& v, int32_t mode, int32_t width, int32_t* ret, int32_t cap = 64) {
  std::string buf(static_cast<size_t>(cap), '#');
  std::memcpy(buf.data(), v.data(), v.size());
  *ret = nrstrquote(buf.data(), cap, static_cast<int32_t>(v.size()), mode, width);
  return buf;
}
}  // namespace

TEST(StrQuote, QuotesByMode) {
  struct Case {
    const char* value;
    int32_t mode;
    const char* quoted;
  };
  // Modes 0 and 2 give single quotes, 1 double quotes, and 3 single quotes with an n suffix. The
  // quote in use is doubled inside the value; within %nrstr, percent signs and parentheses get a %
  // in front.
  const Case cases[] = {
      {"my var", 3, "'my var'n"},
      {"it's", 2, "'it''s'"},
      {"it's", 0, "'it''s'"},
      {"say \"hi\"", 1, "\"say \"\"hi\"\"\""},
      {"a&b", 1, "%nrstr(\"a&b\")"},
      {"5% (x)", 1, "%nrstr(\"5%% %(x%)\")"},
      {"(x)", 1, "\"(x)\""},  // no & or %: parentheses stay as they are
      {"", 2, "''"},
      {"X; delete", 3, "'X; delete'n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nrstrquoted(c.value, c.mode), c.quoted) << c.value;
    int32_t n = 0;
    std::string buf = quoteInBuffer(c.value, c.mode, 0, &n);
    ASSERT_EQ(n, static_cast<int32_t>(std::strlen(c.quoted))) << c.value;
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.quoted) << c.value;
  }
}

TEST(StrQuote, WidthQuotesAPrefixAndKeepsTheRest) {
  int32_t n = 0;
  std::string buf = quoteInBuffer("abcdef", 2, 3, &n);
  // The result counts only the quoted part, 3 characters and 2 quotes; "def" moves up by two
  // places behind it.
  EXPECT_EQ(n, 5);
  EXPECT_EQ(buf.substr(0, 8), "'abc'def");
  // width equal to the length quotes everything
  buf = quoteInBuffer("abc", 2, 3, &n);
  EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), "'abc'");
}

TEST(StrQuote, RefusesWhatDoesNotFit) {
  int32_t n = 0;
  // Four characters, one doubled quote and two outer quotes make 7, and a buffer of exactly 7 is
  // enough.
  std::string buf = quoteInBuffer("it's", 2, 0, &n, 6);  // needs 7
  EXPECT_EQ(n, -1);
  EXPECT_EQ(buf.substr(0, 4), "it's");  // unchanged
  buf = quoteInBuffer("it's", 2, 0, &n, 7);
  EXPECT_EQ(n, 7);
}

TEST(StrQuote, HostNames) {
  EXPECT_TRUE(isHostName("x"));
  EXPECT_TRUE(isHostName("_K1"));
  EXPECT_TRUE(isHostName("privWage"));
  EXPECT_TRUE(isHostName(std::string(32, 'a')));
  EXPECT_FALSE(isHostName(std::string(33, 'a')));
  EXPECT_FALSE(isHostName(""));
  EXPECT_FALSE(isHostName("1x"));
  EXPECT_FALSE(isHostName("x; delete"));
  EXPECT_FALSE(isHostName("a'b"));
  EXPECT_FALSE(isHostName("a\nb"));
  EXPECT_FALSE(isHostName("a.b"));
  EXPECT_TRUE(isHostNamePath("mlib.kstore"));
  EXPECT_TRUE(isHostNamePath("mlib.kstore.k3"));
  // A path takes at most three parts, and each must be a host name itself, so an empty part fails.
  EXPECT_FALSE(isHostNamePath("a.b.c.d"));
  EXPECT_FALSE(isHostNamePath("mlib..k"));
  EXPECT_FALSE(isHostNamePath("mlib.X; delete"));
  EXPECT_FALSE(isHostNamePath("mlib."));
}
