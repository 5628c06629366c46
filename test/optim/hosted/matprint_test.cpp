// The line-printer matrix printer on the stand-in host's listing.
#include "tarvelix/optim/matprint.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "minihost/minihost.h"
#include "tarvelix/frame/hostlink.h"

namespace {

// Sends the matrix printer's output to a temporary file and checks the text that comes back. A
// Listing object attaches the host and redirects its listing on construction, lines() reads back
// what was printed, and the destructor undoes the redirection. Each test therefore declares it
// before printing. The tests cover panel splitting, blank lines between row groups, label
// alignment and p-value formatting, the last by calling the formatter directly on a buffer.
struct Listing {
  std::FILE* f = std::tmpfile();
  // Member initialisers run before the constructor body, so this saves the previous listing before
  // it is replaced.
  std::FILE* old = minihost::config().listing;
  Listing() {
    static char arg[] = "t";
    hostlink_sethost(minihost::context(), arg);
    minihost::config().listing = f;
    minihost::optionSet("LINESIZE", "132");
  }
  ~Listing() {
    // The old listing goes back before the file is closed, so the configuration never points at a
    // closed stream.
    minihost::config().listing = old;
    std::fclose(f);
    hostlink_sethost(nullptr, nullptr);
  }
  std::vector<std::string> lines() {
    // Pending output must reach the file before it is rewound, or the last lines would be missing.
    minihost::printFlush();
    std::rewind(f);
    std::vector<std::string> v;
    char buf[512];
    while (std::fgets(buf, sizeof buf, f)) {
      std::string s(buf);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      v.push_back(s);
    }
    return v;
  }
};

}  // namespace

TEST(MatPrintListing, TwentyColumnsSplitIntoTwoBalancedPanels) {
  Listing out;
  std::vector<double> m(20);
  for (int j = 0; j < 20; ++j) m[j] = j + 0.5;
  MatPrintSpec s{};
  s.rows = 1;
  s.cols = 20;
  s.values = m.data();
  s.format = 'b';
  ASSERT_EQ(printmat(&s), 0);
  // Ten columns take 130 of the 132 positions and an eleventh would need 143, so 20 columns give
  // two panels of 10. The 2 spare positions leave one blank on the left, hence a start in column
  // 2.
  EXPECT_EQ(s.panel_width, 130);   // 10 columns of 13
  EXPECT_EQ(s.centre_column, 2);
  int dataLines = 0;
  // The panels begin with 0.5 and 10.5, so a count of 2 means one data line per panel.
  for (const std::string& l : out.lines())
    if (l.find("0.5") != std::string::npos || l.find("10.5") != std::string::npos) ++dataLines;
  EXPECT_EQ(dataLines, 2);
}

TEST(MatPrintListing, GroupsOfFiveGetBlankLines) {
  Listing out;
  std::vector<double> m(12);
  for (int i = 0; i < 12; ++i) m[i] = i + 1;
  MatPrintSpec s{};
  s.rows = 12;
  s.cols = 1;
  s.values = m.data();
  s.group = 5;
  s.format = 'b';
  printmat(&s);
  std::vector<std::string> v = out.lines();
  // find the row lines and the blank lines between them
  std::vector<int> rowAt;
  for (int k = 0; k < (int)v.size(); ++k)
    if (v[k].find_first_not_of(' ') != std::string::npos) rowAt.push_back(k);
  ASSERT_EQ(rowAt.size(), 12u);
  // A distance of 2 means one blank line between the fifth and sixth rows; neighbours within a
  // group are 1 apart.
  EXPECT_EQ(rowAt[5] - rowAt[4], 2);
  EXPECT_EQ(rowAt[10] - rowAt[9], 2);
  EXPECT_EQ(rowAt[1] - rowAt[0], 1);
}

TEST(MatPrintListing, LabelsAndPValues) {
  Listing out;
  const double p[4] = {0.00001, 0.5, -0.2, 0.0312};
  // Labels are packed in blank-padded fields of 8 characters, with no separators.
  const char rows[] = "ALPHA   BETA    ";
  const char cols[] = "P1      P2      ";
  MatPrintSpec s{};
  s.rows = 2;
  s.cols = 2;
  s.values = p;
  s.row_labels = rows;
  s.col_labels = cols;
  s.format = 'p';
  printmat(&s);
  const std::vector<std::string> v = out.lines();
  std::string all;
  for (const auto& l : v) all += l + "\n";
  EXPECT_NE(all.find("<.0001"), std::string::npos) << all;
  EXPECT_EQ(v.size() > 0 && all.find("-0.2") == std::string::npos, true) << all;  // negative counts as 0
  EXPECT_NE(all.find("0.0312"), std::string::npos) << all;
  EXPECT_NE(all.find("ALPHA"), std::string::npos);
  EXPECT_NE(all.find("P2"), std::string::npos);
  // column labels right-aligned over their numbers
  size_t hdr = all.find("P1");
  size_t num = all.find("<.0001");
  ASSERT_NE(hdr, std::string::npos);
  // Gives the zero-based column within the line. On the first line rfind returns npos, and the
  // unsigned arithmetic wraps round to hdr itself.
  const size_t hdrCol = hdr - all.rfind('\n', hdr) - 1;
  const size_t numCol = num - all.rfind('\n', num) - 1;
  // The label is 2 characters long and the number 6, so equal sums mean that both end in the same
  // column.
  EXPECT_EQ(hdrCol + 2, numCol + 6);
}

TEST(MatPrintListing, PValueFormatCases) {
  Listing out;
  char buf[40];
  EXPECT_EQ(pvalue_format(0.00001, 6, 4, buf), 0);
  EXPECT_EQ(std::string(buf, 6), "<.0001");
  // A width of 2 cannot hold the number: the field is filled with asterisks and the result is 1.
  EXPECT_EQ(pvalue_format(0.5, 2, 4, buf), 1);
  EXPECT_EQ(std::string(buf, 2), "**");
  pvalue_format(-1, 6, 4, buf);  // counts as 0: below the smallest printable value
  EXPECT_EQ(std::string(buf, 6), "<.0001");
  pvalue_format(0.25, 6, 4, buf);
  EXPECT_EQ(std::string(buf, 6), "0.2500");
  // A missing value prints as a period, right-aligned in the field.
  pvalue_format(std::numeric_limits<double>::quiet_NaN(), 6, 4, buf);
  EXPECT_EQ(std::string(buf, 6), "     .");
}
