// Character columns of the input through the command: the program reads
// their texts (with and without a LENGTH statement), an equation depends on
// them, and a character ID variable is written to OUT= as the texts it
// holds, in a character column.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test/e2e/csv_support.h"
#include "test/e2e/json_support.h"
#include "test/e2e/run_support.h"
#include "test/e2e/tempdir_fixture.h"

namespace fs = std::filesystem;

namespace {

struct Row {
  std::string name, group;
  double x, y;
};

class CharData : public e2e::TempDirTest {
 protected:
  std::vector<Row> rows;

  void SetUp() override {
    TempDirTest::SetUp();
    const char* names[] = {"ab", "cd", "ef", "gh", "ij", "kl", "mn", "op", "qr", "st"};
    std::ofstream f(root_ / "lib" / "pts.csv");
    f << "name,x,grp,y\n";
    f.precision(17);
    for (int i = 0; i < 10; ++i) {
      Row r;
      r.name = names[i];
      r.group = i % 3 == 0 ? "hi" : "lo";
      r.x = i + 1;
      r.y = 1 + 2 * r.x + 5 * (r.group == "hi") + 0.3 * std::sin(1.9 * i * i + 0.4);
      rows.push_back(r);
      f << r.name << "," << r.x << "," << r.group << "," << r.y << "\n";
    }
  }

  e2e::Result run(const std::string& program) {
    std::ofstream(root_ / "p.tvx") << program;
    return e2e::run("", (root_ / "p.tvx").string(), "--lib d=" + (root_ / "lib").string());
  }

  std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// Least squares of y on 1, x and the group dummy, by the normal equations.
std::vector<double> olsWithDummy(const std::vector<Row>& rows) {
  double A[3][4] = {};
  for (const Row& r : rows) {
    const double z[3] = {1.0, r.x, r.group == "hi" ? 1.0 : 0.0};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) A[i][j] += z[i] * z[j];
      A[i][3] += z[i] * r.y;
    }
  }
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r)
      if (r != c) {
        const double f = A[r][c] / A[c][c];
        for (int k = c; k < 4; ++k) A[r][k] -= f * A[c][k];
      }
  return {A[0][3] / A[0][0], A[1][3] / A[1][1], A[2][3] / A[2][2]};
}

TEST_F(CharData, TheProgramReadsCharacterColumnsAndOutKeepsTheTextId) {
  const e2e::Result r = run(
      "model data=d.pts;\n"
      "  id name;\n"
      "  parms a b c;\n"
      "  length u $ 4;\n"
      "  u = grp;\n"
      "  t = name;\n"
      "  d = (u = 'hi') + 0 * (t = 'zz');\n"
      "  y = a + b*x + c*d;\n"
      "  fit y / out=d.o outest=d.est outactual outresid;\n"
      "run;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos) << r.out;
  // The dummy made from the character column carries the group effect.
  const e2e::Csv est = e2e::readCsv((root_ / "lib" / "EST.csv").string());
  ASSERT_EQ(est.rows.size(), 1u) << r.out;
  const std::vector<double> want = olsWithDummy(rows);
  EXPECT_NEAR(est.num(0, "A"), want[0], 1e-8 * std::fabs(want[0]));
  EXPECT_NEAR(est.num(0, "B"), want[1], 1e-8 * std::fabs(want[1]));
  EXPECT_NEAR(est.num(0, "C"), want[2], 1e-8 * std::fabs(want[2]));
  // OUT=: the ID column holds each observation's text, in every row kind.
  const e2e::Csv out = e2e::readCsv((root_ / "lib" / "O.csv").string());
  ASSERT_EQ(out.rows.size(), 2 * rows.size()) << r.out;
  for (size_t i = 0; i < out.rows.size(); ++i) EXPECT_EQ(out.text(i, "NAME"), rows[i / 2].name) << i;
  const e2e::Json meta = e2e::Json::parse(slurp(root_ / "lib" / "O.meta.json"), nullptr, false);
  ASSERT_FALSE(meta.is_discarded());
  bool found = false;
  for (const auto& v : meta["variables"])
    if (v["name"] == "NAME") {
      found = true;
      EXPECT_EQ(v["type"], "char");
      EXPECT_EQ(v.value("length", 0), 2);
    }
  EXPECT_TRUE(found) << meta.dump();
}

// A LENGTH shorter than the column's cuts the text; a longer one pads it.
TEST_F(CharData, LengthStatementsCutAndPadTheColumnText) {
  const e2e::Result r = run(
      "model data=d.pts;\n"
      "  outvars first whole;\n"
      "  parms a b;\n"
      "  length first $ 1 whole $ 6;\n"
      "  first = name;\n"
      "  whole = name || '!';\n"
      "  y = a + b*x;\n"
      "  fit y / out=d.o outactual;\n"
      "run;\nquit;\n");
  ASSERT_EQ(r.status, 0) << r.out;
  const e2e::Csv out = e2e::readCsv((root_ / "lib" / "O.csv").string());
  ASSERT_EQ(out.rows.size(), rows.size()) << r.out;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(out.text(i, "FIRST"), rows[i].name.substr(0, 1)) << i;
    EXPECT_EQ(out.text(i, "WHOLE"), rows[i].name + "!") << i;
  }
}

}  // namespace
