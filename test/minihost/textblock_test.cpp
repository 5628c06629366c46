// Text blocks of an output table: rows made into the data file's text on
// another thread and appended in order by the owner. The member written is
// the same byte for byte as when every row is written one by one, whatever
// mix of rows written one by one and blocks, whether a block's text stays
// in memory or goes to its temporary file, and whether some other use of
// the table reads the rows back in between; tables that cannot take blocks
// refuse them; a block that could not keep its text makes the append and
// the close fail with an ERROR line.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "host/threadext.h"
#include "minihost/ext/threadext.h"
#include "minihost/tables/member.h"
#include "minihost/tables/numtext.h"
#include "test/minihost/tables_fixture.h"
#include "test/minihost/textrows_fixture.h"

using tvxtest::bits;
using tvxtest::missingCode;
using tvxtest::slurp;

namespace fs = std::filesystem;

namespace {

const HostThreadExt& X() { return *minihost::threadExtension(); }

using tvxtest::kRowBytes;
using tvxtest::packRow;
using tvxtest::rowOf;
using tvxtest::TextRow;

using TextBlockTest = tvxtest::TextRowsFixture;

}  // namespace

TEST_F(TextBlockTest, BlocksWriteWhatRowsWrittenOneByOneWrite) {
  // A plan: pieces of rows in order, each written one by one ('r') or as a
  // block made on another thread ('b'); `memory` is a block's room in
  // memory (below a row's text: every row goes through the temporary
  // file); `askAfter` a piece after which the table is asked its row count,
  // which reads every row back.
  struct Piece {
    char kind;
    int rows;
  };
  struct Case {
    const char* name;
    std::vector<Piece> plan;
    int64_t memory;
    int askAfter;  // -1: never
  } cases[] = {
      {"blocks only", {{'b', 40}, {'b', 1}, {'b', 25}}, 1 << 20, -1},
      {"rows around blocks", {{'r', 7}, {'b', 30}, {'r', 3}, {'b', 12}, {'r', 5}}, 1 << 20, -1},
      {"text in the temporary file", {{'r', 2}, {'b', 50}, {'b', 9}}, 1, -1},
      {"text partly in the file", {{'b', 200}, {'r', 1}}, 4096, -1},
      {"rows leave memory before a block", {{'r', 9000}, {'b', 300}, {'r', 8200}, {'b', 10}}, 1 << 16, -1},
      {"read back after a block", {{'r', 4}, {'b', 33}, {'r', 2}, {'b', 8}}, 1 << 20, 1},
      {"read back, text from the file", {{'b', 60}, {'r', 2}, {'b', 5}}, 64, 0},
      {"an empty block", {{'r', 3}, {'b', 0}, {'r', 3}}, 1 << 20, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The reference: every row written one by one.
    Out ref;
    create(ref, "DATA", "ref");
    int total = 0;
    for (const Piece& p : k.plan)
      for (int i = 0; i < p.rows; ++i) writeRow(ref, total++);
    close(ref);

    Out o;
    create(o, "DATA", "blk");
    int r = 0;
    for (size_t pi = 0; pi < k.plan.size(); ++pi) {
      const Piece& p = k.plan[pi];
      if (p.kind == 'r') {
        for (int i = 0; i < p.rows; ++i) writeRow(o, r++);
      } else {
        HostTextBlock* b = nullptr;
        int32_t bytes = 0;
        ASSERT_EQ(X().textBlockOpen(o.w, k.memory, &bytes, &b), 0) << logText();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(bytes, kRowBytes);
        // The rows are made on a thread of their own.
        std::vector<int> status;
        std::thread th([&, first = r] {
          char packed[kRowBytes];
          for (int i = 0; i < p.rows; ++i) {
            packRow(rowOf(first + i), packed);
            status.push_back(X().textBlockRow(b, packed));
          }
        });
        th.join();
        for (int s : status) ASSERT_EQ(s, 0);
        r += p.rows;
        ASSERT_EQ(X().textBlockAppend(o.w, b), 0) << logText();
      }
      if ((int)pi == k.askAfter) {
        int64_t n = 0;
        ASSERT_EQ(qzTableAttr(o.t, kAttrRows, &n), 0);
        EXPECT_EQ(n, r);
      }
    }
    close(o);
    EXPECT_EQ(slurp(dir("DATA") / "blk.csv"), slurp(dir("DATA") / "ref.csv"));
    // And the values read back are the rows written.
    const auto back = readAll("DATA", "blk", {"x", "y"});
    ASSERT_EQ(back.size(), (size_t)total);
    int wrong = 0;
    for (int i = 0; i < total; ++i) {
      const TextRow w = rowOf(i);
      wrong += bits(back[(size_t)i][0]) != bits(w.x) || bits(back[(size_t)i][1]) != bits(w.y);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(errorLines(), 0) << logText();
  }
  for (const auto& e : fs::directory_iterator(dir("DATA")))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// A table that is read back between appends holds the rows of the blocks
// as values: a cursor over the open output sees each of them.
TEST_F(TextBlockTest, AnotherUseOfTheTableSeesTheBlocksRows) {
  Out o;
  create(o, "DATA", "seen");
  writeRow(o, 0);
  HostTextBlock* b = nullptr;
  int32_t bytes = 0;
  ASSERT_EQ(X().textBlockOpen(o.w, 1 << 20, &bytes, &b), 0);
  char packed[kRowBytes];
  for (int i = 1; i <= 26; ++i) {
    packRow(rowOf(i), packed);
    ASSERT_EQ(X().textBlockRow(b, packed), 0);
  }
  ASSERT_EQ(X().textBlockAppend(o.w, b), 0);
  writeRow(o, 27);
  const auto seen = readNums(o.t, {"x", "y"});
  ASSERT_EQ(seen.size(), 28u);
  for (int i = 0; i < 28; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bits(seen[(size_t)i][0]), bits(rowOf(i).x));
    EXPECT_EQ(bits(seen[(size_t)i][1]), bits(rowOf(i).y));
  }
  close(o);
}

// Tables whose rows are not only appended from cells refuse blocks: the
// caller writes row by row. A discarded block leaves nothing.
TEST_F(TextBlockTest, TablesThatCannotTakeBlocksRefuseThem) {
  forEachWriterThatRefusesText(false, [](HostWriter* w, int64_t room) {
    double x = 1;
    HostTextBlock* b = reinterpret_cast<HostTextBlock*>(&x);
    int32_t bytes = -1;
    EXPECT_NE(X().textBlockOpen(w, (int32_t)room, &bytes, &b), 0);
    EXPECT_EQ(b, nullptr);
  });
  // A block made and discarded adds no row.
  Out o;
  create(o, "DATA", "drop");
  writeRow(o, 0);
  HostTextBlock* b = nullptr;
  int32_t bytes = 0;
  ASSERT_EQ(X().textBlockOpen(o.w, 1, &bytes, &b), 0);
  char packed[kRowBytes];
  packRow(rowOf(1), packed);
  ASSERT_EQ(X().textBlockRow(b, packed), 0);
  X().textBlockFree(b);
  X().textBlockFree(nullptr);
  close(o);
  EXPECT_EQ(readAll("DATA", "drop", {"x"}).size(), 1u);
}

// A block that could not keep its text (no temporary file can be made
// beside the data set) fails its append with an ERROR line, and the table
// is not written.
TEST_F(TextBlockTest, ABlockThatLostItsTextFailsTheAppendAndTheClose) {
  fs::create_directories(dir("DATA") / "gone");
  ASSERT_EQ(minihost::libraryAssign("gone", (dir("DATA") / "gone").string()), 0);
  HostTable* t = open("GONE", "lost", kModeNew);
  ASSERT_NE(t, nullptr) << logText();
  double x = 0;
  HostWriter* w = nullptr;
  ASSERT_EQ(qzTableWriterOpen(t, 1, 32, &w), 0);
  HostVarDesc d;
  qzTableVarDescInit(&d);
  d.name = "x";
  d.nameLen = 1;
  ASSERT_EQ(qzTableVarDefine(w, &d, 0, &x), 0);
  ASSERT_EQ(qzTableVarsDone(w), 0);
  HostTextBlock* b = nullptr;
  int32_t bytes = 0;
  ASSERT_EQ(X().textBlockOpen(w, 1, &bytes, &b), 0);
  EXPECT_EQ(bytes, 8);
  fs::remove_all(dir("DATA") / "gone");
  const double v = 2.5;
  EXPECT_EQ(X().textBlockRow(b, &v), 0);  // the first row fits in memory
  EXPECT_NE(X().textBlockRow(b, &v), 0);  // the second needs the file
  const int before = errorLines();
  EXPECT_NE(X().textBlockAppend(w, b), 0);
  EXPECT_EQ(errorLines(), before + 1) << logText();
  EXPECT_NE(logText().find("rows could not be written"), std::string::npos) << logText();
  EXPECT_NE(qzTableClose(t, 0), 0);
}

// The reader of rows as text: whole rows of the writer's form read back
// to the same values; anything else is refused and the member keeps the
// rows read before it.
TEST(RowTexts, TextThatIsNotWholeRowsIsRefused) {
  using minihost::tables::Member;
  using minihost::tables::Var;
  auto member = [] {
    Member m;
    Var x;
    x.name = "x";
    Var c;
    c.name = "c";
    c.type = kVarCharacter;
    c.length = 4;
    m.vars.push_back(x);
    m.vars.push_back(c);
    return m;
  };
  struct Case {
    const char* text;
    int64_t rows;     // -1: refused
    int64_t kept;     // rows in the member afterwards
  } cases[] = {
      {"1.5,ab\n-0,\"a,b\"\n.A,\"\"\n", 3, 3},
      {"1,\"x\"\"y\"\n", 1, 1},
      {"1,ab\n2,cd", -1, 1},         // no line end
      {"1,ab,3\n", -1, 0},           // a value too many
      {"1\n", -1, 0},                // a value too few
      {"1,abcde\n", -1, 0},          // longer than the variable
      {"x,ab\n", -1, 0},             // not a number
      {"2,\"open\n", -1, 0},         // a quote not closed
      {"3,ok\nnan,ab\n", -1, 1},     // not finite
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    Member m = member();
    EXPECT_EQ(minihost::tables::readRowTexts(k.text, std::strlen(k.text), m), k.rows);
    EXPECT_EQ(m.nrows, k.kept);
    EXPECT_EQ(m.vars[0].num.size(), (size_t)k.kept);
    EXPECT_EQ(m.vars[1].chr.size(), (size_t)k.kept * 4);
  }
  // The first case's values.
  Member m = member();
  const char* text = "1.5,ab\n-0,\"a,b\"\n.A,\"\"\n";
  ASSERT_EQ(minihost::tables::readRowTexts(text, std::strlen(text), m), 3);
  EXPECT_EQ(m.vars[0].num[0], 1.5);
  EXPECT_TRUE(std::signbit(m.vars[0].num[1]));
  EXPECT_EQ(bits(m.vars[0].num[2]), bits(missingCode('A')));
  EXPECT_EQ(m.vars[1].chr, "ab  a,b     ");
}

// The writer remembers the texts of the numbers it met in a table that
// starts small and grows as more numbers come: every row is the number's
// own text whatever the table's size when it was written, values met again
// after a growth included, and the text reads back to the same bits.
TEST(RowTexts, NumbersWrittenAcrossTheRememberedTextsGrowth) {
  using minihost::tables::Member;
  using minihost::tables::Var;
  Member m;
  Var x;
  x.name = "x";
  m.vars.push_back(x);
  // Long enough to pass every size of the table; every third value is one
  // of a few met again and again, the rest mostly new.
  const int64_t n = 50000;
  for (int64_t r = 0; r < n; ++r) {
    const double v = r % 3 == 0 ? (double)(r % 37) * 0.1 - 1.5 : std::ldexp((double)r * 0.731 + 1.0 / 3.0, (int)(r % 90) - 45);
    m.vars[0].num.push_back(r % 1000 == 999 ? missingCode('.') : v);
  }
  m.nrows = n;
  minihost::tables::RowTexts texts(m.vars);
  std::vector<char> line(texts.longest() + 64);
  std::string all;
  for (int64_t r = 0; r < n; ++r) {
    char* end = texts.memberRow(line.data(), m, r);
    const std::string got(line.data(), end);
    if (r % 1000 == 999) {
      ASSERT_EQ(got, ".\n") << "row " << r;
    } else {
      char want[64];
      char* e = minihost::tables::writeNumberText(want, m.vars[0].num[(size_t)r]);
      *e++ = '\n';
      ASSERT_EQ(got, std::string(want, e)) << "row " << r;
    }
    all += got;
  }
  Member back;
  back.vars.push_back(x);
  ASSERT_EQ(minihost::tables::readRowTexts(all.data(), all.size(), back), n);
  for (int64_t r = 0; r < n; ++r) ASSERT_EQ(bits(back.vars[0].num[(size_t)r]), bits(m.vars[0].num[(size_t)r])) << "row " << r;
}
