// The message catalogue's line reader: the NAME column, lines without it, and
// randomized lines built from the real catalogue. Nothing may crash or read
// outside the line, and what is read must write back to the same line. CI
// runs about a second; TVX_FUZZ_SECONDS runs longer.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "minihost/core/host.h"
#include "minihost/msg/catalog_data.h"

namespace {

using minihost::CatalogueLine;
using minihost::parseCatalogueLine;

std::vector<std::string> catalogueLines() {
  std::vector<std::string> out;
  for (const CatalogFile* f = kCatalogFiles; f->text; ++f) {
    std::istringstream in(f->text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
  }
  return out;
}

}  // namespace

TEST(CatalogueLine, ReadsTheNameColumnAndLinesWithoutIt) {
  struct Case {
    const char* line;
    bool ok;
    int number;
    char severity;
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"122 E RangeVariableNotDataSet: The RANGE variable %1 is not in %2.", true, 122, 'E', "RangeVariableNotDataSet",
       "The RANGE variable %1 is not in %2."},
      // a text that itself starts with a capitalised word and a colon
      {"1004 E NormalmixProbability: NORMALMIX: the probability %1.", true, 1004, 'E', "NormalmixProbability",
       "NORMALMIX: the probability %1."},
      // without a name: capitals only, no colon, or a colon inside a word are text
      {"1004 E NORMALMIX: the probability %1.", true, 1004, 'E', "", "NORMALMIX: the probability %1."},
      {"10 E A %1 statement must follow a FIT statement.", true, 10, 'E', "", "A %1 statement must follow a FIT statement."},
      {"7 N Time:12 seconds", true, 7, 'N', "", "Time:12 seconds"},
      {"7 N Two words: text", true, 7, 'N', "", "Two words: text"},
      {"8 W Label:", true, 8, 'W', "Label", ""},
      {"9 N   Spaced:    text  ", true, 9, 'N', "Spaced", "text  "},
      {"# a comment", false, 0, 0, "", ""},
      {"", false, 0, 0, "", ""},
      {"12", false, 0, 0, "", ""},
      {"E Name: text", false, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    CatalogueLine l;
    ASSERT_EQ(parseCatalogueLine(c.line, l), c.ok) << c.line;
    if (!c.ok) continue;
    EXPECT_EQ(l.number, c.number) << c.line;
    EXPECT_EQ(l.severity, c.severity) << c.line;
    EXPECT_EQ(l.name, c.name) << c.line;
    EXPECT_EQ(l.text, c.text) << c.line;
  }
}

TEST(CatalogueLine, EveryCompiledMessageHasANameUniqueInItsDomain) {
  int named = 0;
  for (const CatalogFile* f = kCatalogFiles; f->text; ++f) {
    std::istringstream in(f->text);
    std::string line;
    std::set<std::string> names;
    while (std::getline(in, line)) {
      CatalogueLine l;
      if (!parseCatalogueLine(line, l)) continue;
      EXPECT_FALSE(l.name.empty()) << f->domain << ": " << line;
      EXPECT_FALSE(l.text.empty()) << f->domain << ": " << line;
      EXPECT_TRUE(names.insert(l.name).second) << "domain " << f->domain << " repeats " << l.name;
      // the text that the host shows never carries the name column
      EXPECT_EQ(minihost::catalogueText(f->domain, l.number, nullptr), l.text) << line;
      ++named;
    }
  }
  EXPECT_GT(named, 700);
}

TEST(CatalogueLineFuzz, MutatedLinesNeverCrashAndReadBackTheSame) {
  double seconds = 1.0;
  if (const char* e = std::getenv("TVX_FUZZ_SECONDS")) seconds = std::atof(e);
  const std::vector<std::string> seeds = catalogueLines();
  ASSERT_FALSE(seeds.empty());
  static const char* pieces[] = {":", " ", "  ", "#", "%1", "%%", "E", "W", "N", "Name:", "NAME:", "a:", "9:",
                                 "-5", "2147483648", "\t", "\r", "\xff", "\x01", "\xc3\xa9", "0x10", "1e3"};
  std::mt19937 rng(4242);
  const auto start = std::chrono::steady_clock::now();
  long runs = 0, parsed = 0, withName = 0;
  while (runs < 2000 || std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < seconds) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + (int)(rng() % 4);
    for (int k = 0; k < edits; ++k) {
      const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % 4) {
        case 0: s.insert(at, pieces[rng() % (sizeof pieces / sizeof *pieces)]); break;
        case 1: if (at < s.size()) s.erase(at, 1 + rng() % 8); break;
        case 2: if (at < s.size()) s[at] = (char)(rng() % 256); break;
        default: s = s.substr(0, at); break;
      }
    }
    ++runs;
    CatalogueLine l;
    if (!parseCatalogueLine(s, l)) continue;
    ++parsed;
    ASSERT_TRUE(l.severity != 0 || s.find('\0') != std::string::npos) << s;
    EXPECT_TRUE(l.text.empty() || l.text[0] != ' ') << s;
    if (l.name.empty()) continue;
    ++withName;
    for (char c : l.name) ASSERT_TRUE(std::isalnum((unsigned char)c)) << s;
    // what was read writes back to a line that reads the same
    const std::string back = std::to_string(l.number) + " " + l.severity + " " + l.name + ": " + l.text;
    CatalogueLine again;
    ASSERT_TRUE(parseCatalogueLine(back, again)) << back;
    EXPECT_EQ(again.number, l.number) << back;
    EXPECT_EQ(again.name, l.name) << back;
    EXPECT_EQ(again.text, l.text) << back;
  }
  // the mutations keep a real share of named lines
  EXPECT_GT(parsed, runs / 4);
  EXPECT_GT(withName, parsed / 4);
}
