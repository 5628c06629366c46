// A reader's keep list: a table opened for reading holds the values of the
// variables the list names (and those its BY groups, selections, bindings
// and value requests read); the rows a cursor delivers carry missing
// values or blanks for the others; sorting and updates hold everything.
#include <bit>
#include <cstring>

#include "host/tablekeep.h"
#include "test/minihost/tables_fixture.h"

namespace {

using tvxtest::bits;
using tvxtest::Col;
using tvxtest::TablesTest;

int64_t held(HostTable* t) {
  int64_t n = -1;
  EXPECT_EQ(qzTableAttr(t, kAttrHeldBytes, &n), 0);
  return n;
}

int32_t varNumber(HostTable* t, const char* name) {
  int32_t n = 0;
  EXPECT_EQ(qzTableVarFind(t, name, (int32_t)std::strlen(name), &n, 0), 0) << name;
  return n;
}

// The numeric value of `name` in the row a cursor delivered.
double inRow(HostTable* t, const HostCursor& c, const char* name) {
  HostVarDesc d{};
  EXPECT_EQ(qzTableVarDesc(t, varNumber(t, name), &d), 0);
  double v = 0;
  std::memcpy(&v, static_cast<const char*>(c.row) + d.offset, 8);
  return v;
}

class KeepSet : public TablesTest {
 protected:
  void SetUp() override {
    TablesTest::SetUp();
    write("DATA", "w", {{"g"}, {"x"}, {"s", 4}, {"y"}, {"z"}},
          {{1, 10, 100, 1000}, {1, 20, 200, 2000}, {2, 30, 300, 3000}}, {{"aa"}, {"bb"}, {"cc"}});
  }
};

TEST_F(KeepSet, OnlyTheKeptColumnsAreHeldAndDelivered) {
  HostTable* t = open("DATA", "w");
  ASSERT_NE(t, nullptr) << logText();
  // nothing is read before the rows are
  EXPECT_EQ(held(t), 0);
  int64_t rows = 0;
  ASSERT_EQ(qzTableAttr(t, kAttrObs, &rows), 0);
  EXPECT_EQ(rows, 3);
  const int32_t keep[] = {varNumber(t, "x")};
  ASSERT_EQ(qzTableKeepSet(t, keep, 1), 0);
  EXPECT_EQ(held(t), 0);
  HostCursor c{};
  c.table = t;
  c.request = 11;
  ASSERT_EQ(qzCursorNext(&c), 0);
  EXPECT_EQ(held(t), 3 * 8);
  EXPECT_EQ(inRow(t, c, "x"), 10);
  // a variable outside the list is missing in the row...
  EXPECT_EQ(bits(inRow(t, c, "y")), kMissingBits);
  // ...and read when its value is asked for
  double y = 0;
  ASSERT_EQ(qzTableValueGet(t, varNumber(t, "y"), &y), 0);
  EXPECT_EQ(y, 100);
  EXPECT_EQ(held(t), 2 * 3 * 8);
  ASSERT_EQ(qzCursorNext(&c), 0);
  EXPECT_EQ(inRow(t, c, "y"), 200);
  // a later keep list adds its variables at once
  const int32_t more[] = {varNumber(t, "s")};
  ASSERT_EQ(qzTableKeepSet(t, more, 1), 0);
  EXPECT_EQ(held(t), 2 * 3 * 8 + 3 * 4);
  ASSERT_EQ(qzCursorNext(&c), 0);
  HostVarDesc d{};
  ASSERT_EQ(qzTableVarDesc(t, varNumber(t, "s"), &d), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(c.row) + d.offset, 4), "cc  ");
  EXPECT_EQ(bits(inRow(t, c, "z")), kMissingBits);
  const int32_t bad[] = {6};
  EXPECT_EQ(qzTableKeepSet(t, bad, 1), kStatusBadArg);
  qzTableClose(t, 0);
  EXPECT_EQ(errorLines(), 0) << logText();
}

TEST_F(KeepSet, WithoutAListEveryColumnIsHeld) {
  HostTable* t = open("DATA", "w");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(readNums(t, {"z"}), (std::vector<std::vector<double>>{{1000}, {2000}, {3000}}));
  EXPECT_EQ(held(t), 4 * 3 * 8 + 3 * 4);
  qzTableClose(t, 0);
}

// BY groups, selections and bindings read the variables they use; a sort
// reads them all.
TEST_F(KeepSet, UsesOfTheTableReadTheirVariables) {
  struct Case {
    const char* what;
    const char* by;
    const char* where;
    std::vector<std::vector<double>> want;   // the x values read
    int64_t bytes;                           // held after the read
  } cases[] = {
      {"plain", nullptr, nullptr, {{10}, {20}, {30}}, 3 * 8},
      {"BY g", "g", nullptr, {{10}, {20}, {30}}, 2 * 3 * 8},
      {"WHERE z", nullptr, "z > 1500", {{20}, {30}}, 2 * 3 * 8},
      {"BY and WHERE", "g", "y < 250", {{10}, {20}}, 3 * 3 * 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostTable* t = open("DATA", "w", kModeRead, c.by);
    ASSERT_NE(t, nullptr) << logText();
    const int32_t keep[] = {varNumber(t, "x")};
    ASSERT_EQ(qzTableKeepSet(t, keep, 1), 0);
    if (c.where) {
      HostWhere* w = nullptr;
      ASSERT_EQ(qzWhereCompile(c.where, (int32_t)std::strlen(c.where), &w), 0);
      ASSERT_EQ(qzWhereApply(t, w, 2), 0);
    }
    std::vector<std::vector<double>> got;
    while (qzTableGroupNext(t)) {
      auto part = readNums(t, {"x"});
      got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(held(t), c.bytes);
    qzTableClose(t, 0);
  }
  // binding a variable outside the list reads it
  HostTable* t = open("DATA", "w");
  const int32_t keep[] = {varNumber(t, "x")};
  ASSERT_EQ(qzTableKeepSet(t, keep, 1), 0);
  EXPECT_EQ(readNums(t, {"x", "z"}), (std::vector<std::vector<double>>{{10, 1000}, {20, 2000}, {30, 3000}}));
  EXPECT_EQ(held(t), 2 * 3 * 8);
  // a sort into a new member copies every variable
  HostTable* out = open("WORK", "sorted", kModeNew);
  ASSERT_NE(out, nullptr);
  const int32_t by[] = {-varNumber(t, "y")};
  HostSortRequest req{t, out, 1, by, 0, 0};
  ASSERT_EQ(qzTableSort(&req), 0) << logText();
  EXPECT_EQ(held(t), 4 * 3 * 8 + 3 * 4);
  ASSERT_EQ(qzTableClose(req.output, 0), 0) << logText();
  qzTableClose(t, 0);
  EXPECT_EQ(readAll("WORK", "sorted", {"z", "g"}), (std::vector<std::vector<double>>{{3000, 2}, {2000, 1}, {1000, 1}}));
  EXPECT_EQ(errorLines(), 0) << logText();
}

// A reader sees the member as it was when it opened it: a writer that
// replaces the member before the rows are read changes nothing for it.
TEST_F(KeepSet, AReaderSeesTheMemberAsItWasOpened) {
  HostTable* t = open("DATA", "w");
  ASSERT_NE(t, nullptr);
  write("DATA", "w", {{"g"}, {"x"}, {"s", 4}, {"y"}, {"z"}}, {{9, 9, 9, 9}}, {{"zz"}});
  EXPECT_EQ(readNums(t, {"x", "z"}), (std::vector<std::vector<double>>{{10, 1000}, {20, 2000}, {30, 3000}}));
  qzTableClose(t, 0);
  EXPECT_EQ(errorLines(), 0) << logText();
}

// A closed keep list: a binding or a value asked for outside the variables
// the reader's keep lists name is an error and reads nothing; a later list
// opens its variables; the table's own uses still read what they need.
TEST_F(KeepSet, AClosedListRefusesWhatItDoesNotName) {
  HostTable* t = open("DATA", "w", kModeRead, "g");
  ASSERT_NE(t, nullptr) << logText();
  const int32_t keep[] = {varNumber(t, "x")};
  ASSERT_EQ(qzTableKeepSet(t, keep, 1), 0);
  ASSERT_EQ(qzTableKeepClose(t), 0);
  HostBindList* l = nullptr;
  ASSERT_EQ(qzTableBindListOpen(t, 2, &l), 0);
  double x = 0, y = 0;
  EXPECT_EQ(qzTableVarBind(l, varNumber(t, "x"), 0, &x, 8, kBindDouble, 0, 0), 0);
  EXPECT_EQ(qzTableVarBind(l, varNumber(t, "y"), 0, &y, 8, kBindDouble, 0, 0), kStatusBadArg);
  EXPECT_EQ(errorLines(), 1);
  EXPECT_NE(logText().find("the variable y is read but is not among the variables its reader keeps"), std::string::npos)
      << logText();
  ASSERT_EQ(qzTableBindListEnd(l), 0);
  qzTableBindDone(t);
  // the BY groups read g, the reader's x; y is never held
  std::vector<double> xs;
  while (qzTableGroupNext(t)) {
    HostCursor c{};
    c.table = t;
    c.request = 11;
    while (qzCursorNext(&c) == 0) {
      ASSERT_EQ(qzTableRowUnpack(l, 0), 0);
      xs.push_back(x);
      double v = 0;
      EXPECT_EQ(qzTableValueGet(t, varNumber(t, "z"), &v), kStatusBadArg);
      EXPECT_EQ(bits(v), kMissingBits);
    }
  }
  EXPECT_EQ(xs, (std::vector<double>{10, 20, 30}));
  EXPECT_EQ(held(t), 2 * 3 * 8);
  EXPECT_EQ(errorLines(), 4);
  // a later list opens z
  const int32_t more[] = {varNumber(t, "z")};
  ASSERT_EQ(qzTableKeepSet(t, more, 1), 0);
  double z = 0;
  EXPECT_EQ(qzTableValueGet(t, varNumber(t, "z"), &z), 0);
  EXPECT_EQ(z, 3000);
  EXPECT_EQ(held(t), 3 * 3 * 8);
  qzTableReaderEnd(l);
  qzTableClose(t, 0);
  // an output table takes no list
  HostTable* out = open("WORK", "o", kModeNew);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(qzTableKeepClose(out), kStatusBadArg);
  qzTableClose(out, 0);
}

}  // namespace
