// A writer in text mode (textRowsOpen): the rows it writes go from its
// cells straight to the data file's text. The member written is the same
// byte for byte as when the rows go to columns, whatever the text's room
// in memory, rows written before the text mode began, blocks made on
// other threads between its rows, and other uses of the table that read
// the rows back in between; a table that cannot take text rows refuses
// the mode and its rows go to columns; without a temporary file the text
// stays in memory.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/threadext.h"
#include "minihost/ext/threadext.h"
#include "minihost/tables/tables.h"
#include "test/minihost/tables_fixture.h"
#include "test/minihost/textrows_fixture.h"

using tvxtest::bits;
using tvxtest::slurp;

namespace fs = std::filesystem;

namespace {

const HostThreadExt& X() { return *minihost::threadExtension(); }

using tvxtest::rowOf;

using TextRowsTest = tvxtest::TextRowsFixture;

}  // namespace

TEST_F(TextRowsTest, TextRowsWriteWhatRowsInColumnsWrite) {
  // A plan of pieces in order: rows written by the writer ('r'), a block
  // made on another thread ('b'), the table asked its row count, which
  // reads every row back ('n'), or the text mode begun ('t').
  struct Piece {
    char kind;
    int rows;
  };
  struct Case {
    const char* name;
    std::vector<Piece> plan;
    int64_t memory;  // the text mode's room in memory
  } cases[] = {
      {"text rows only", {{'t', 0}, {'r', 300}}, 1 << 20},
      {"text through the temporary file", {{'t', 0}, {'r', 120}}, 1},
      {"text partly in the file", {{'t', 0}, {'r', 900}}, 4096},
      {"rows in columns before the mode", {{'r', 25}, {'t', 0}, {'r', 40}}, 1 << 20},
      {"many rows in columns before the mode", {{'r', 9000}, {'t', 0}, {'r', 10}}, 1 << 16},
      // Rows go to columns until a block of them leaves memory, then to text.
      {"text after rows in columns", {{'r', 25}, {'t', 0}, {'r', 8300}, {'n', 0}, {'r', 8300}}, 1 << 16},
      {"blocks between text rows", {{'t', 0}, {'r', 7}, {'b', 30}, {'r', 3}, {'b', 12}, {'r', 5}}, 1 << 20},
      {"read back between text rows", {{'t', 0}, {'r', 4}, {'n', 0}, {'r', 6}, {'n', 0}, {'r', 2}}, 1 << 20},
      {"read back, text from the file", {{'t', 0}, {'r', 60}, {'n', 0}, {'r', 30}}, 64},
      {"read back, then a block", {{'t', 0}, {'r', 9}, {'n', 0}, {'b', 4}, {'r', 3}}, 1 << 20},
      {"more rows than a block of columns", {{'t', 0}, {'r', 20000}}, 1 << 18},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int total = 0;
    for (const Piece& p : k.plan) total += p.rows;
    reference("ref", total);

    Out o;
    create(o, "DATA", "txt");
    int r = 0;
    for (const Piece& p : k.plan) {
      if (p.kind == 't') {
        ASSERT_EQ(X().textRowsOpen(o.w, k.memory), 0) << logText();
      } else if (p.kind == 'r') {
        for (int i = 0; i < p.rows; ++i) writeRow(o, r++);
      } else if (p.kind == 'n') {
        int64_t n = 0;
        ASSERT_EQ(qzTableAttr(o.t, kAttrRows, &n), 0);
        EXPECT_EQ(n, r);
      } else {
        HostTextBlock* b = nullptr;
        int32_t bytes = 0;
        ASSERT_EQ(X().textBlockOpen(o.w, 1 << 20, &bytes, &b), 0) << logText();
        std::thread th([&, first = r] {
          char packed[tvxtest::kRowBytes];
          for (int i = 0; i < p.rows; ++i) {
            tvxtest::packRow(rowOf(first + i), packed);
            EXPECT_EQ(X().textBlockRow(b, packed), 0);
          }
        });
        th.join();
        r += p.rows;
        ASSERT_EQ(X().textBlockAppend(o.w, b), 0) << logText();
      }
    }
    close(o);
    EXPECT_EQ(slurp(dir("DATA") / "txt.csv"), slurp(dir("DATA") / "ref.csv"));
    const auto back = readAll("DATA", "txt", {"x", "y"});
    ASSERT_EQ(back.size(), (size_t)total);
    int wrong = 0;
    for (int i = 0; i < total; ++i)
      wrong += bits(back[(size_t)i][0]) != bits(rowOf(i).x) || bits(back[(size_t)i][1]) != bits(rowOf(i).y);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(errorLines(), 0) << logText();
  }
  for (const auto& e : fs::directory_iterator(dir("DATA")))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

// Reading the open output, sorting it and writing more rows after: every
// use sees the text rows as values, and rows written after the sort keep
// their place after the sorted ones.
TEST_F(TextRowsTest, OtherUsesOfTheTableSeeTheTextRows) {
  Out o;
  create(o, "DATA", "seen");
  ASSERT_EQ(X().textRowsOpen(o.w, 1 << 20), 0);
  for (int r = 0; r < 30; ++r) writeRow(o, r);
  const auto seen = readNums(o.t, {"x", "y"});
  ASSERT_EQ(seen.size(), 30u);
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bits(seen[(size_t)i][0]), bits(rowOf(i).x));
    EXPECT_EQ(bits(seen[(size_t)i][1]), bits(rowOf(i).y));
  }
  writeRow(o, 30);
  int64_t n = 0;
  ASSERT_EQ(qzTableAttr(o.t, kAttrRows, &n), 0);
  EXPECT_EQ(n, 31);
  close(o);
  reference("ref", 31);
  EXPECT_EQ(slurp(dir("DATA") / "seen.csv"), slurp(dir("DATA") / "ref.csv"));
}

// Tables that cannot take text rows refuse the mode, and the writer's rows
// go to columns as before.
TEST_F(TextRowsTest, TablesThatCannotTakeTextRowsRefuseThem) {
  forEachWriterThatRefusesText(true, [](HostWriter* w, int64_t room) { EXPECT_NE(X().textRowsOpen(w, room), 0); });
  // An input table's writer is gone: refused as a closed handle.
  EXPECT_NE(X().textRowsOpen(nullptr, 1 << 20), 0);
  EXPECT_EQ(errorLines(), 0) << logText();
}

// Without a temporary file beside the data set the text stays in memory:
// the rows are not lost, and the member is written at the close.
TEST_F(TextRowsTest, TextStaysInMemoryWithoutATemporaryFile) {
  const fs::path where = dir("DATA") / "away";
  fs::create_directories(where);
  ASSERT_EQ(minihost::libraryAssign("away", where.string()), 0);
  reference("ref", 500);
  Out o;
  create(o, "AWAY", "kept");
  ASSERT_EQ(X().textRowsOpen(o.w, 256), 0);
  for (int r = 0; r < 10; ++r) writeRow(o, r);
  fs::remove_all(where);
  for (int r = 10; r < 500; ++r) writeRow(o, r);
  fs::create_directories(where);
  close(o);
  EXPECT_EQ(slurp(where / "kept.csv"), slurp(dir("DATA") / "ref.csv"));
  EXPECT_EQ(errorLines(), 0) << logText();
}
