#include "tarvelix/optim/matprint.h"

#include <gtest/gtest.h>

#include <string>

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
