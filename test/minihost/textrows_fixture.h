// Shared set-up of the tests of a table's rows made into the data file's
// text (text blocks and the writer's text mode): the rows the tests write,
// their packed form, and an output member of that layout whose cells the
// writer reads.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include "host/tables.h"
#include "test/minihost/tables_fixture.h"

namespace tvxtest {

// The layout of the rows: a number, a character value of 8 bytes and
// another number, packed in that order (24 bytes).
constexpr int32_t kRowBytes = 24;

struct TextRow {
  double x = 0, y = 0;
  char c[8];
};

// Row r: awkward values mixed with plain ones, so that every form of the
// text (shortest numbers, signed zero, missing codes, quoted and unquoted
// characters, a NUL that ends a value early) meets both ways of writing.
inline TextRow rowOf(int r) {
  static const double xs[] = {0.1,
                              -0.0,
                              1e-310,  // subnormal
                              std::numeric_limits<double>::max(),
                              -123456789.125,
                              missingCode('.'),
                              missingCode('A'),
                              missingCode('Z'),
                              missingCode('_'),
                              2.0 / 3.0,
                              1e22};
  constexpr size_t kAwkward = sizeof xs / sizeof xs[0];
  static const char* const cs[] = {"plain", "", " lead", "a,b", "say \"hi", "12", "1e5", "ab\ncd", "-", "x"};
  TextRow w;
  w.x = r % 11 == 0 ? xs[(size_t)(r / 11) % kAwkward] : r * 0.37 - 11;
  w.y = r % 7 == 3 ? missingCode('.') : std::sqrt((double)r);
  std::memset(w.c, ' ', sizeof w.c);
  const char* s = cs[(size_t)r % 10];
  std::memcpy(w.c, s, std::strlen(s));
  if (r % 17 == 5) {
    std::memcpy(w.c, "ab", 2);
    w.c[2] = '\0';  // the value ends here: "ab"
    w.c[3] = 'z';
  }
  return w;
}

// The row as a text block takes it.
inline void packRow(const TextRow& w, char* p) {
  std::memcpy(p, &w.x, 8);
  std::memcpy(p + 8, w.c, 8);
  std::memcpy(p + 16, &w.y, 8);
}

class TextRowsFixture : public TablesTest {
 protected:
  struct Out {
    HostTable* t = nullptr;
    HostWriter* w = nullptr;
    TextRow cells;
  };
  // A new output member lib.mem of the rows' layout, its cells in `o`.
  void create(Out& o, const char* lib, const char* mem) {
    o.t = open(lib, mem, kModeNew);
    ASSERT_NE(o.t, nullptr) << logText();
    ASSERT_EQ(qzTableWriterOpen(o.t, 3, 32, &o.w), 0);
    const struct {
      const char* name;
      uint8_t type;
      void* cell;
    } vars[] = {{"x", kVarNumeric, &o.cells.x}, {"c", kVarCharacter, o.cells.c}, {"y", kVarNumeric, &o.cells.y}};
    for (const auto& v : vars) {
      HostVarDesc d;
      qzTableVarDescInit(&d);
      d.name = v.name;
      d.nameLen = 1;
      d.type = v.type;
      d.length = 8;
      ASSERT_EQ(qzTableVarDefine(o.w, &d, 0, v.cell), 0);
    }
    ASSERT_EQ(qzTableVarsDone(o.w), 0);
  }
  void close(Out& o) {
    ASSERT_EQ(qzTableWriterEnd(o.w), 0);
    ASSERT_EQ(qzTableOutputEnd(o.t), 0);
    ASSERT_EQ(qzTableClose(o.t, 0), 0) << logText();
  }
  static void writeRow(Out& o, int r) {
    o.cells = rowOf(r);
    ASSERT_EQ(qzTableRowWrite(o.w, 0), 0);
  }
  // The writers that may not take their rows as text (blocks or text
  // rows): each is made as its case says, handed to `attempt` with the
  // case's room (the memory a text mode may use), then discarded. Cases
  // marked `textRowsOnly` concern the text mode's own argument.
  struct RefusingWriter {
    const char* name;
    const char* lib;
    const char* mem;
    bool markFromSource;  // a variable copied from another table
    bool done;            // the definitions ended
    int64_t room;
    bool textRowsOnly;
  };
  void forEachWriterThatRefusesText(bool textRows, const std::function<void(HostWriter*, int64_t)>& attempt) {
    write("DATA", "src", {{"v"}}, {{1}, {2}});
    static const RefusingWriter cases[] = {
        {"the null sink", "WORK", "_NULL_", false, true, 1 << 20, false},
        {"a variable copied from another table", "DATA", "cp", true, true, 1 << 20, false},
        {"definitions not ended", "DATA", "nd", false, false, 1 << 20, false},
        {"a negative room", "DATA", "neg", false, true, -1, true},
    };
    for (const RefusingWriter& k : cases) {
      if (k.textRowsOnly && !textRows) continue;
      SCOPED_TRACE(k.name);
      HostTable* t = open(k.lib, k.mem, kModeNew);
      ASSERT_NE(t, nullptr) << logText();
      HostWriter* w = nullptr;
      ASSERT_EQ(qzTableWriterOpen(t, 4, 32, &w), 0);
      double x = 1;
      HostVarDesc d;
      qzTableVarDescInit(&d);
      d.name = "x";
      d.nameLen = 1;
      ASSERT_EQ(qzTableVarDefine(w, &d, 0, &x), 0);
      HostTable* src = nullptr;
      if (k.markFromSource) {
        src = open("DATA", "src");
        ASSERT_NE(src, nullptr);
        const int32_t v = 1;
        ASSERT_EQ(qzTableVarsMark(w, src, &v, 1, 0), 0);
      }
      if (k.done) {
        ASSERT_EQ(qzTableVarsDone(w), 0);
      }
      attempt(w, k.room);
      EXPECT_EQ(qzTableClose(t, 2), 0);
      if (src) {
        EXPECT_EQ(qzTableClose(src, 0), 0);
      }
    }
  }
  // The member `mem` of DATA written with every row one by one, to columns.
  void reference(const char* mem, int rows) {
    Out ref;
    create(ref, "DATA", mem);
    for (int r = 0; r < rows; ++r) writeRow(ref, r);
    close(ref);
  }
};

}  // namespace tvxtest
