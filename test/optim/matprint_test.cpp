#include "tarvelix/optim/matprint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "host/context.h"
#include "host/print.h"
#include "test/support/fakehost.h"

TEST(MatPrint, ValueAccessorByShape) {
  FakeHost host;
  const double packed[6] = {1, 2, 3, 4, 5, 6};  // rows: 1; 2 3; 4 5 6
  MatPrintSpec s{};
  s.values = packed;
  s.rows = s.cols = 3;
  struct Case {
    int shape, i, j;
    double v;
  } cases[] = {{'s', 0, 2, 4}, {'s', 2, 0, 4}, {'l', 2, 1, 5}, {'l', 1, 2, 0}, {'t', 0, 1, 0},
               {'u', 0, 2, 4}, {'u', 2, 0, 0}, {'d', 1, 1, 2}, {'d', 1, 0, 0}};
  for (const Case& c : cases) {
    s.shape = c.shape;
    EXPECT_EQ(zpmval(&s, c.i, c.j), c.v) << (char)c.shape << c.i << c.j;
  }
  const double dense[6] = {1, 2, 3, 4, 5, 6};
  s.values = dense;
  s.rows = 2;
  s.cols = 3;
  s.shape = 0;
  EXPECT_EQ(zpmval(&s, 1, 0), 4);
  s.shape = 'c';
  EXPECT_EQ(zpmval(&s, 1, 0), 2);  // lead = rows
  s.shape = 'x';
  EXPECT_EQ(zpmval(&s, 0, 0), 0);
  ASSERT_EQ(host.internalErrors.size(), 1u);
  EXPECT_EQ(host.internalErrors[0], "zpmval: invalid shape=x");
}

TEST(MatPrint, TrimLengthsAndTitleSegments) {
  FakeHost host;
  const char labels[] = "AB      ABCDE   A       ";
  EXPECT_EQ(maxTrimLength(labels, 8, 8, 3), 5);
  EXPECT_EQ(maxTrimLength(nullptr, 8, 8, 3), 8);
  EXPECT_EQ(maxTrimLength(labels, 8, 8, 0), 0);
  EXPECT_EQ(title_lines_store(0, nullptr), 0);
  EXPECT_EQ(title_lines_store(0, "one\ntwo"), 3);
  std::string many;
  for (int i = 0; i < 12; ++i) many += "line\n";
  EXPECT_EQ(title_lines_store(0, many.c_str()), 11);
}

// A labelled packed symmetric matrix: the title and subtitle, a header of
// the names under the corner text, then one row a name with every value at
// the decimals asked; nothing for an empty matrix.
namespace {

// The fake host keeps no line printer of its own: this one builds the
// listing's current line from the position and the formatted texts.
void installLinePrinter() {
  auto* p = const_cast<HostPrint*>(qzContext()->print);
  p->stateEx = [](HostPrintStateEx* st) {
    *st = HostPrintStateEx{80, 60, 60, 0, 0, (int)FakeHost::current()->printLine.size(), 1};
  };
  p->setPosition = [](int position) {
    std::string& line = FakeHost::current()->printLine;
    if (line.size() < (size_t)position) line.resize((size_t)position, ' ');
  };
  p->setIndent = [](int) {};
  p->setLineKind = [](char) {};
  p->setTarget = [](int) {};
  p->textAt = [](const char* t, size_t n, int skip) {
    FakeHost::current()->printLine.append((size_t)(skip < 0 ? -skip : skip), ' ').append(t, n);
  };
  p->printv = [](const char* fmt, va_list ap) {
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    FakeHost::current()->printLine.append(buf, n < 0 ? 0 : std::min((size_t)n, sizeof buf - 1));
  };
}

}  // namespace

TEST(MatPrint, LabelledPackedMatrix) {
  FakeHost host;
  installLinePrinter();
  const double m[6] = {1.0, 0.25, 2.0, -0.5, 0.125, 3.0};  // rows (1), (0.25 2), (-0.5 0.125 3)
  const char* names[3] = {"A", "Bb", "C"};
  printlblmat(m, 3, names, 8, 3, "Parm", "Correlations", "of the estimates");
  std::string all;
  for (const std::string& l : host.printed) all += l + "\n";
  EXPECT_NE(all.find("Correlations"), std::string::npos) << all;
  EXPECT_NE(all.find("of the estimates"), std::string::npos) << all;
  EXPECT_NE(all.find("Parm"), std::string::npos) << all;
  // Each row holds its name and the three values of the symmetric matrix.
  bool rowB = false;
  for (const std::string& l : host.printed)
    if (l.find("Bb") != std::string::npos && l.find("Parm") == std::string::npos) {
      rowB = true;
      EXPECT_NE(l.find("0.250"), std::string::npos) << l;
      EXPECT_NE(l.find("2.000"), std::string::npos) << l;
      EXPECT_NE(l.find("0.125"), std::string::npos) << l;
      EXPECT_LT(l.find("0.250"), l.find("2.000")) << l;
      EXPECT_LT(l.find("2.000"), l.find("0.125")) << l;
    }
  EXPECT_TRUE(rowB) << all;
  const size_t before = host.printed.size();
  printlblmat(m, 0, names, 8, 3, "", "T", "");
  printlblmat(nullptr, 3, names, 8, 3, "", "T", "");
  EXPECT_EQ(host.printed.size(), before);
}
