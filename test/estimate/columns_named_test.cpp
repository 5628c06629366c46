// The columns a statement's words name: single names in any case, numbered
// and positional ranges, the whole-list keywords; and, for any text, every
// word that is a column's name is among them and nothing out of range is.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "test/estimate/textcolumns_seam.h"

namespace {

const std::vector<std::string> kNames = {"y", "x1", "x2", "x3", "x10", "note", "T", "z", "Init0", "w"};

TEST(ColumnsNamed, WordsRangesAndKeywords) {
  const struct {
    const char* text;
    std::vector<int32_t> want;
  } cases[] = {
      {"fit y / ols breusch=(z);", {1, 8}},
      {"FIT Y INIT=(Y=INIT0) / TIME=t DYNAMIC;", {1, 7, 9}},
      {"instruments x1-x3;", {2, 3, 4}},
      {"instruments x1 - x10;", {2, 3, 4, 5}},
      {"outvars x2--note;", {3, 4, 5, 6}},
      {"outvars x2-numeric-x10;", {3, 4, 5}},
      {"outvars _numeric_;", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"id _ALL_;", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      // parts of longer words and numbers are not names
      {"fit yy / maxiter=10 x1a x10b 2x3;", {}},
      // a difference in the program is a harmless range
      {"y = a - b*x1;", {1, 2}},
      {"", {}},
      {"--x1--", {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(zeltobs_textcolumns(c.text, kNames), c.want) << c.text;
}

// Random texts from names, their pieces, dashes, digits, blanks and
// punctuation (and stray bytes): no failure, the answer ascending within
// the columns, and every whole word that names a column among them.
TEST(ColumnsNamed, FuzzEveryNamedWordIsKept) {
  std::mt19937 g(20261216);
  const std::vector<std::string> pieces = {"y",  "x1", "x2", "x3",  "x10", "note", "t",   "z",       "init0", "w",
                                           "X",  "1",  "10", "-",   "--",  " ",    "=",   "(",       ")",     ";",
                                           "_",  "_numeric_", "-numeric-", "\n", "\"", "\xff", "\x00", "99999999999"};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = (int)(g() % 24);
    for (int i = 0; i < n; ++i) {
      const std::string& p = pieces[g() % pieces.size()];
      text += p.empty() ? std::string(1, '\0') : p;
      if (g() % 3 == 0) text += ' ';
    }
    const std::vector<int32_t> got = zeltobs_textcolumns(text, kNames);
    ASSERT_TRUE(std::is_sorted(got.begin(), got.end())) << text;
    ASSERT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end()) << text;
    for (int32_t c : got) ASSERT_TRUE(c >= 1 && c <= (int32_t)kNames.size()) << text;
    // every whole word that is a column's name
    for (size_t i = 0; i < text.size();) {
      auto nameChar = [](char ch) { return std::isalnum((unsigned char)ch) || ch == '_'; };
      if (!nameChar(text[i])) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < text.size() && nameChar(text[j])) ++j;
      std::string w = text.substr(i, j - i);
      for (char& ch : w) ch = (char)std::tolower((unsigned char)ch);
      for (size_t k = 0; k < kNames.size(); ++k) {
        std::string name = kNames[k];
        for (char& ch : name) ch = (char)std::tolower((unsigned char)ch);
        if (w == name && !std::isdigit((unsigned char)text[i])) {
          ASSERT_TRUE(std::binary_search(got.begin(), got.end(), (int32_t)k + 1)) << "word " << w << " in " << text;
        }
      }
      i = j;
    }
  }
}

}  // namespace
