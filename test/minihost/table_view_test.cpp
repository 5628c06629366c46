// Read views of an input table: a view starts where its source stands (BY
// group, position) and is read on other threads while the source is read
// here, neither moving the other.
#include <memory>
#include <thread>

#include "host/threadext.h"
#include "minihost/ext/threadext.h"
#include "tables_fixture.h"

using namespace tvxtest;

namespace {

struct Reader {
  HostBindList* list = nullptr;
  double cell = 0;
  HostCursor c{};
  Reader(HostTable* t, const char* name) {
    EXPECT_EQ(qzTableBindListOpen(t, 1, &list), 0);
    int32_t n = 0;
    EXPECT_EQ(qzTableVarFind(t, name, -1, &n, 0), 0);
    EXPECT_EQ(qzTableVarBind(list, n, 0, &cell, 8, kBindNative, 0, 0), 0);
    c.table = t;
    c.request = 11;
  }
  ~Reader() { qzTableReaderEnd(list); }
  // The next value, false at the end of the group.
  bool next(double& v) {
    if (qzCursorNext(&c) != 0) return false;
    if (qzTableRowUnpack(list, 0) != 0) return false;
    v = cell;
    return true;
  }
  std::vector<double> rest() {
    std::vector<double> out;
    double v;
    while (next(v)) out.push_back(v);
    return out;
  }
  std::vector<double> whole() {
    c.request = 1;
    qzCursorStart(&c);
    c.request = 11;
    return rest();
  }
};

}  // namespace

TEST_F(TablesTest, ViewsReadBesideTheirSourceOnThreads) {
  fs::copy_file(TVX_DATA_DIR "/grunfeld.csv", dir("DATA") / "grunfeld.csv");
  HostTable* t = open("DATA", "grunfeld", kModeRead, "firm");
  ASSERT_NE(t, nullptr) << logText();
  // The third firm's group, five rows into it.
  for (int g = 0; g < 3; ++g) ASSERT_EQ(qzTableGroupNext(t), 1);
  std::vector<double> years, inv;
  {
    Reader y(t, "year"), i(t, "inv");
    years = y.whole();
    inv = i.whole();
  }
  ASSERT_EQ(years.size(), 20u);
  Reader src(t, "year");
  src.c.request = 1;
  qzCursorStart(&src.c);
  src.c.request = 11;
  double v = 0;
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(src.next(v));
  ASSERT_EQ(v, years[4]);

  constexpr int kViews = 3;
  std::vector<HostTable*> views(kViews, nullptr);
  for (HostTable*& w : views) ASSERT_EQ(minihost::threadExtension()->tableViewOpen(t, &w), 0);
  // A view starts at its source's position: the sixth row comes next.
  {
    Reader r(views[0], "year");
    ASSERT_TRUE(r.next(v));
    EXPECT_EQ(v, years[5]);
  }
  // Each view reads its group whole, many times over, on its own thread
  // while the source goes on here. Handles are made and ended on this
  // thread.
  std::vector<std::unique_ptr<Reader>> readers;
  for (int k = 0; k < kViews; ++k) readers.push_back(std::make_unique<Reader>(views[(size_t)k], k % 2 ? "inv" : "year"));
  std::vector<int> bad(kViews, 0);
  std::vector<std::thread> threads;
  for (int k = 0; k < kViews; ++k)
    threads.emplace_back([&, k] {
      const std::vector<double>& want = k % 2 ? inv : years;
      for (int round = 0; round < 200; ++round)
        if (readers[(size_t)k]->whole() != want) ++bad[(size_t)k];
    });
  std::vector<double> tail = src.rest();
  for (std::thread& th : threads) th.join();
  readers.clear();
  for (int k = 0; k < kViews; ++k) EXPECT_EQ(bad[(size_t)k], 0) << k;
  EXPECT_EQ(tail, std::vector<double>(years.begin() + 5, years.end()));
  // The views' reads never moved the source, nor its group.
  src.c.request = 1;
  qzCursorStart(&src.c);
  src.c.request = 11;
  ASSERT_TRUE(src.next(v));
  EXPECT_EQ(v, years[0]);

  // Closing a view, with any flag, leaves the member and the source.
  EXPECT_EQ(qzTableClose(views[0], 1), 0);
  EXPECT_EQ(qzTableClose(views[1], 0), 0);
  EXPECT_EQ(qzTableClose(views[2], 2), 0);
  EXPECT_TRUE(fs::exists(dir("DATA") / "grunfeld.csv"));
  EXPECT_EQ(qzTableGroupNext(t), 1);
  EXPECT_EQ(Reader(t, "year").whole(), years);
  qzTableClose(t, 0);
}

TEST_F(TablesTest, ViewsOfOutputsAreRefused) {
  write("WORK", "a", {{"x"}}, {{1}, {2}});
  HostTable* out = open("WORK", "b", kModeNew);
  ASSERT_NE(out, nullptr) << logText();
  HostTable* v = reinterpret_cast<HostTable*>(1);
  EXPECT_NE(minihost::threadExtension()->tableViewOpen(out, &v), 0);
  EXPECT_EQ(v, nullptr);
  EXPECT_NE(minihost::threadExtension()->tableViewOpen(nullptr, &v), 0);
  HostTable* in = open("WORK", "a");
  ASSERT_NE(in, nullptr);
  EXPECT_NE(minihost::threadExtension()->tableViewOpen(in, nullptr), 0);
  qzTableClose(out, 2);
  qzTableClose(in, 0);
}
