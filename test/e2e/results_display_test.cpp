// How results are labelled and shown through the command: the label of a
// TEST, a parameter held by a bound (its standard error, the .B marks and
// the footnote in the listing as in the JSON), the text of a bound's
// constant, and the zeros the output data sets hold.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace {

const std::string kDataDir = std::string(TVX_SOURCE_DIR) + "/test/e2e/data";

e2e::Result runLine(const std::string& statements, const std::string& args = "") {
  return e2e::runJson("model data=d.line;\n parms a1 a2;\n y = a1 + a2*x;\n" + statements + "run;\nquit;\n", "",
                      "--lib d=" + kDataDir + " " + args);
}

// The listing line of the table row that starts with `name` (after the
// centring blanks).
std::string listedRow(const std::string& out, const std::string& title, const std::string& name) {
  const size_t at = out.find(title);
  if (at == std::string::npos) return "";
  size_t line = out.find('\n', at);
  while (line != std::string::npos) {
    const size_t end = out.find('\n', line + 1);
    const std::string l = out.substr(line + 1, end == std::string::npos ? std::string::npos : end - line - 1);
    const size_t first = l.find_first_not_of(' ');
    if (first != std::string::npos && l.compare(first, name.size() + 1, name + " ") == 0) return l;
    line = end;
  }
  return "";
}

TEST(ResultsDisplay, TestLabelNamesTheTestAndEveryHypothesisReadsAsWritten) {
  const struct {
    const char* statement;
    const char* name;
    const char* label;
  } cases[] = {
      {" test 'joint' a1=0, a2=0;\n", "joint", "A1 = 0, A2 = 0"},
      {" test 'slope' a2=2;\n", "slope", "A2 = 2"},
      {" test a1=0, a2=2;\n", "Test0", "A1 = 0, A2 = 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    const e2e::Result r = runLine(std::string(c.statement) + " fit y;\n");
    const e2e::Table t = e2e::table(r.json, "TestResults");
    ASSERT_TRUE(t.found) << r.out;
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(t.rows[0].text.at("Test"), c.name);
    EXPECT_EQ(t.rows[0].text.at("Label"), c.label);
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

// The unrestricted intercept is 0.06: a bound of 0.03 holds it.
TEST(ResultsDisplay, ParameterHeldByABound) {
  const e2e::Result r = runLine(" bounds a1 <= 0.03;\n fit y;\n");
  const e2e::Table t = e2e::table(r.json, "ParameterEstimates");
  ASSERT_TRUE(t.found) << r.out;
  ASSERT_EQ(t.rows.size(), 3u);
  const e2e::TableRow& held = t.rows[0];
  EXPECT_EQ(held.num.at("Estimate"), 0.03);
  // It does not vary: exactly zero, not the rounding of the projection.
  EXPECT_EQ(held.num.at("StdErr"), 0.0);
  EXPECT_GT(t.rows[1].num.at("StdErr"), 0.0);
  // The bound's row is labelled with the constant as written.
  EXPECT_EQ(t.rows[2].text.at("Label"), "A1 <= 0.03");
  ASSERT_EQ(t.footnotes.size(), 1u);
  EXPECT_EQ(t.footnotes[0], "The parameter was not estimated: it is held by an active bound or restriction.");
  // The listing shows what the JSON holds: .B in both columns and the footnote.
  const std::string row = listedRow(r.out, "Nonlinear OLS Parameter Estimates", "A1");
  ASSERT_FALSE(row.empty()) << r.out;
  size_t marks = 0;
  for (size_t at = row.find(" .B"); at != std::string::npos; at = row.find(" .B", at + 1)) ++marks;
  EXPECT_EQ(marks, 2u) << row;
  EXPECT_NE(r.out.find(t.footnotes[0]), std::string::npos) << r.out;
  EXPECT_LT(r.out.find(t.footnotes[0]), r.out.find("Nonlinear OLS Summary Statistics")) << r.out;
  EXPECT_EQ(r.out.find("0.029999999999999999"), std::string::npos);
}

// Constants of a bound in the shortest text that reads back as the same
// number (1.9, not 1.8999999999999999); a long text only where the number
// needs its digits. Every bound here holds its parameter, so its row is
// shown.
TEST(ResultsDisplay, BoundConstantsAreShownInTheirShortestText) {
  const struct {
    const char* bound;
    const char* label;
  } cases[] = {
      {"a2 <= 1.9", "A2 <= 1.9"},
      {"a1 <= 3e-2", "A1 <= 0.03"},
      {"a1 <= 1e-8", "A1 <= 1e-8"},
      {"a1 <= 0.0123456789012345", "A1 <= 0.0123456789012345"},
      {"a2 >= 2.5", "2.5 <= A2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    const e2e::Result r = runLine(std::string(" bounds ") + c.bound + ";\n fit y;\n");
    const e2e::Table t = e2e::table(r.json, "ParameterEstimates");
    ASSERT_TRUE(t.found) << r.out;
    bool found = false;
    for (const e2e::TableRow& row : t.rows)
      if (row.text.count("Label") && !row.text.at("Label").empty()) {
        EXPECT_EQ(row.text.at("Label"), c.label);
        found = true;
      }
    EXPECT_TRUE(found) << r.out;
  }
}

class WrittenZeros : public e2e::TempDirTest {};

// A negative slope predicts -0 at x = 0: the data sets hold 0, never "-0".
TEST_F(WrittenZeros, NoNegativeZeroIsWritten) {
  const std::string lib = (root_ / "lib").string();
  {
    std::ofstream out(root_ / "lib" / "neg.csv");
    out << "x,y\n0,0.1\n1,-1.9\n2,-4.1\n3,-6\n";
  }
  const e2e::Result r = e2e::run("model data=z.neg;\n parms a;\n y = a*x;\n fit y / out=z.o outpredict outest=z.e outcov;\n"
                                 "run;\nquit;\n",
                                 "", "--lib z=" + lib);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* member : {"O.csv", "E.csv"}) {
    SCOPED_TRACE(member);
    const std::string csv = e2e::readFile(lib + "/" + member);
    ASSERT_FALSE(csv.empty()) << r.out;
    EXPECT_EQ(csv.find(",-0,"), std::string::npos) << csv;
    EXPECT_EQ(csv.find(",-0\n"), std::string::npos) << csv;
  }
  EXPECT_NE(e2e::readFile(lib + "/O.csv").find("OLS,PREDICT,1,0,0\n"), std::string::npos);
}

}  // namespace
