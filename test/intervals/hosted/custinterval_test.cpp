// Custom intervals read from CSV data sets through the stand-in host's table
// services: INTERVALDS parsing, registration, lookup, bounds, advance and
// counting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "host/session.h"
#include "host/tables.h"
#include "minihost/core/host.h"
#include "minihost/tables/library.h"
#include "minihost/tables/tables.h"
#include "tarvelix/intervals/custom_internal.h"
#include "tarvelix/intervals/intervals.h"
#include "tarvelix/intervals/offered.h"
#include "test/intervals/custintset_seam.h"
#include "test/support/fakehost.h"

namespace {

namespace fs = std::filesystem;

double M(char c) { return missingfromcode((uint16_t)c); }
// A missing value cannot be compared with ==, since a NaN equals nothing; its code is compared
// instead.
bool isCode(double v, char c) { return intismissing(v) && intmissingcode(v) == c; }

// Gives the tests a private library CAL with three small data sets. GAPS has an END column and a
// hole from 30 to 39, OPEN has no END, and FOUR has four adjoining rows without SEASON.
class CustomIntervals : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    root_ = fs::temp_directory_path() / ("tvx-cint-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "cal");
    ASSERT_EQ(minihost::workCreate((root_ / "work").string()), 0);
    ASSERT_EQ(minihost::libraryAssign("cal", (root_ / "cal").string()), 0);
    // The host is handed a pointer to this table, so it must outlive SetUp. Being static, it is
    // built once and shared by the later tests.
    static const HostTables tables = [] {
      HostTables t = minihost::kTables;
      t.libraries = minihost::tables::librariesHandle();
      return t;
    }();
    host.setTables(&tables);
    host.setExt(&minihost::kExt);
    host.setSession(&minihost::kSession);
    // The set reads INTERVALDS when it is made, so one left by an earlier test would keep its old
    // names. The reset looks the set up through the session, which must therefore be set first.
    custintset_reset();
    write("gaps", "begin,end,season\n10,19,1\n20,29,2\n40,49,3\n");
    write("open", "begin,season\n10,1\n20,2\n40,3\n");
    write("four", "begin,end\n10,19\n20,29\n30,39\n40,49\n");
    // Blanks, commas, parentheses and mixed case are combined here so that every test also depends
    // on the tolerant parsing of the option.
    host.options["INTERVALDS"] = "(GAPS=CAL.GAPS, Open=cal.open FOUR=CAL.FOUR)";
  }
  void TearDown() override {
    // The set goes first, while the session and libraries it was built with are still in place;
    // the files are deleted last.
    custintset_reset();
    minihost::tablesEndStep();
    minihost::librariesClear();
    fs::remove_all(root_);
  }
  void write(const std::string& member, const std::string& text) {
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before anything reads it.
    std::ofstream(root_ / "cal" / (member + ".csv")) << text;
  }
  // Fills just the spec. The table pointer stays null until a look-up such as custfind loads the
  // periods, after which the test must release it.
  IntervalWork work(const char* text) {
    IntervalWork w{};
    EXPECT_EQ(intparse(text, -1, &w.spec), 0) << text;
    return w;
  }
  FakeHost host;
  fs::path root_;
};

TEST_F(CustomIntervals, TokenizerAndList) {
  const char* a = "(A=L.M, B=N)";
  const char* b = "A = L.M  B = N C";
  for (const char* text : {a, b}) {
    // The position carries the scan from call to call: null starts at the beginning of the text,
    // and it is null again once the text is used up.
    const char* pos = nullptr;
    IntervalDsEntry e;
    ASSERT_EQ(intdstoken(text, &e, &pos), 0) << text;
    // Names are padded with blanks rather than ended by a zero, so they are read through their
    // length fields. A pair without a library has length 0 and a field of 32 blanks.
    EXPECT_EQ(std::string(e.name, 2), "A ");
    EXPECT_EQ(e.nameLength, 1);
    EXPECT_EQ(std::string(e.library, (size_t)e.libraryLength), "L");
    EXPECT_EQ(std::string(e.member, (size_t)e.memberLength), "M");
    ASSERT_EQ(intdstoken(text, &e, &pos), 0);
    EXPECT_EQ(e.libraryLength, 0);
    EXPECT_EQ(std::string(e.library, 32), std::string(32, ' '));
    EXPECT_EQ(std::string(e.member, (size_t)e.memberLength), "N");
    // A last name without a data set is dropped.
    EXPECT_EQ(intdstoken(text, &e, &pos), 1) << text;
    EXPECT_EQ(pos, nullptr);
  }
  IntervalDsEntry list[5];
  // On entry n is the room in the list, on return the number of entries stored. Room for 5 gives
  // the 3 that exist, and room for 1 cuts the list to 1.
  int32_t n = 5;
  intdslist(list, &n);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(std::string(list[1].name, 4), "OPEN");  // upper-cased
  n = 1;
  intdslist(list, &n);
  EXPECT_EQ(n, 1);
  host.options["INTERVALDS"] = "";
  n = 5;
  intdslist(list, &n);
  EXPECT_EQ(n, 0);
}

// The number after the name is the multiplier, 1 if left out. The number after the point counts
// from 1 but is stored from 0, so FISCAL2.2 gives multiplier 2 and shift 1.
TEST_F(CustomIntervals, DefinitionWithMultiplierAndShift) {
  host.options["INTERVALDS"] = "FISCAL=CAL.GAPS";
  const struct {
    const char* text;
    int mult, shift;
  } cases[] = {{"FISCAL", 1, 0}, {"FISCAL2", 2, 0}, {"FISCAL2.2", 2, 1}, {"FISCAL.1", 1, 0}, {"fiscal3.3", 3, 2}};
  for (const auto& c : cases) {
    IntervalSpec s;
    ASSERT_EQ(intparse(c.text, -1, &s), 0) << c.text;
    EXPECT_EQ(s.code, 'A');
    int32_t m, sh;
    const IntervalDsEntry e = custintdef(&s, &m, &sh);
    EXPECT_EQ(m, c.mult) << c.text;
    EXPECT_EQ(sh, c.shift) << c.text;
    EXPECT_EQ(std::string(e.member, 4), "GAPS");
  }
  // A multiplier written with a leading zero names no entry.
  IntervalSpec s{};
  // The spec is filled by hand so that custintdef sees this spelling directly. The text gets its
  // length from textlen, and a failed look-up shows as -1 in both numbers and an empty member.
  std::memcpy(s.text, "FISCAL02", 8);
  s.textlen = 8;
  s.mult = 2;
  int32_t m, sh;
  const IntervalDsEntry e = custintdef(&s, &m, &sh);
  EXPECT_EQ(m, -1);
  EXPECT_EQ(sh, -1);
  EXPECT_EQ(e.memberLength, 0);
}

TEST_F(CustomIntervals, EveryEntryOfALongListIsFound) {
  std::string opt;
  for (int i = 1; i <= 25; ++i) opt += "C" + std::to_string(i) + "=CAL.GAPS ";
  host.options["INTERVALDS"] = opt;
  // These names end in digits and could also be read as a shorter name with a multiplier, such as
  // C2 followed by 1. A multiplier of 1 with the full name shows that the whole text is matched as
  // an entry.
  for (const char* name : {"C1", "C20", "C21", "C25"}) {
    IntervalSpec s;
    ASSERT_EQ(intparse(name, -1, &s), 0) << name;
    int32_t m, sh;
    const IntervalDsEntry e = custintdef(&s, &m, &sh);
    EXPECT_EQ(m, 1) << name;
    EXPECT_EQ(std::string(e.name, (size_t)e.nameLength), name);
  }
}

TEST_F(CustomIntervals, OverlongNamesAreRefusedWithAMessage) {
  const std::string longName(33, 'L');
  host.options["INTERVALDS"] = longName + "=CAL.GAPS GAPS=CAL.GAPS";
  EXPECT_EQ(custintfind(longName.c_str(), 33), 0);
  // The first 32 characters are not found either, so the long name is dropped and not shortened.
  // The valid pair after it must still be kept.
  EXPECT_EQ(custintfind(longName.c_str(), 32), 0);
  EXPECT_EQ(custintfind("GAPS", 4), 'A');
  bool logged = false;
  for (const std::string& l : host.logLines) logged |= l.find("longer than 32 characters") != std::string::npos;
  EXPECT_TRUE(logged);
  IntervalSpec s{};
  std::memcpy(s.text, longName.data(), 21);
  s.textlen = 21;
  int32_t m, sh;
  custintdef(&s, &m, &sh);
  EXPECT_EQ(m, -1);
}

TEST_F(CustomIntervals, ParseIsCaseInsensitiveAndChecksShift) {
  IntervalSpec s;
  ASSERT_EQ(intparse("gaps2.2", -1, &s), 0);
  EXPECT_EQ(s.code, 'A');
  EXPECT_EQ(s.mult, 2);
  EXPECT_EQ(s.shift, 1);
  EXPECT_EQ(s.scale, 'd');  // BEGIN below 86400 without a format: DATE
  // A shift must lie within the multiplier: GAPS2 has starting points 1 and 2, so .3 is refused.
  EXPECT_EQ(intparse("GAPS2.3", -1, &s), 2);
  char buf[32];
  // The capacity is passed in with the buffer. The name comes back as the user spelled it, not
  // upper-cased as in the entry list.
  int32_t cap = sizeof buf;
  ASSERT_EQ(intparse("Open", -1, &s), 0);
  ASSERT_EQ(intname(buf, &cap, &s), 0);
  EXPECT_STREQ(buf, "Open");
  char name[32];
  int16_t n = 0, w = 0, w2 = 0;
  intformat(&s, name, &n, &w, &w2);
  EXPECT_EQ(std::string(name, (size_t)n), "DATE");
  EXPECT_EQ(w, 9);
  // A data set that cannot be read fails the parse with the host's message.
  host.options["INTERVALDS"] = "NODATA=CAL.NOSUCH";
  // Without this reset the set made by the parses above would stay in use and the new option would
  // not be read.
  custintset_reset();
  EXPECT_EQ(intparse("NODATA", -1, &s), -1);
}

// Rows are numbered from 1. Index 0 is the open range before the first row (.M to 9) and index 4
// the one after the last (50 to .I). A date in the hole, such as 35, belongs to no period, so the
// status is -1 and the outputs are missing. As dates, .F and .L select the first and last row.
TEST_F(CustomIntervals, FindWithEnd) {
  IntervalWork w = work("GAPS");
  const struct {
    double date;
    int status;
    double index, begin, end, season;
  } cases[] = {
      {15, 0, 1, 10, 19, 1}, {25, 0, 2, 20, 29, 2}, {5, 0, 0, M('M'), 9, M('.')},
      {55, 0, 4, 50, M('I'), M('.')}, {35, -1, M('.'), M('.'), M('.'), M('.')},
      {M('F'), 0, 1, 10, 19, 1}, {M('M'), 0, 0, M('M'), 9, M('.')}, {M('L'), 0, 3, 40, 49, 3},
      {M('I'), -1, M('.'), M('.'), M('.'), M('.')}, {M('_'), -1, M('.'), M('.'), M('.'), M('.')},
      {M('A'), -1, M('.'), M('.'), M('.'), M('.')},
  };
  auto same = [](double a, double b) {
    return intismissing(a) ? intismissing(b) && intmissingcode(a) == intmissingcode(b) : a == b;
  };
  for (const auto& c : cases) {
    double i, b, e, s;
    EXPECT_EQ(custfind(&w, c.date, &i, &b, &e, &s), c.status) << c.date;
    EXPECT_TRUE(same(i, c.index)) << c.date << " index " << i;
    EXPECT_TRUE(same(b, c.begin)) << c.date << " begin " << b;
    EXPECT_TRUE(same(e, c.end)) << c.date << " end " << e;
    EXPECT_TRUE(same(s, c.season)) << c.date << " season " << s;
  }
  // The count is the difference of the two indexes: 45 is in row 3 and 15 in row 1, giving 2.
  // Since 35 has no index, no count with it exists.
  EXPECT_EQ(custcount(&w, 15, 45), 2);
  EXPECT_EQ(custcount(&w, 5, 15), 1);
  EXPECT_TRUE(intismissing(custcount(&w, 15, 35)));
  EXPECT_EQ(custmaxseason(&w), 3);
  custinthandle_release(w.table);
}

// Without END a row runs to the day before the next begin, so row 2 is 20 to 39. The last row
// stays open and ends at .I.
TEST_F(CustomIntervals, OpenLastRowWithoutEnd) {
  IntervalWork w = work("OPEN");
  double i, b, e, s;
  ASSERT_EQ(custfind(&w, 25, &i, &b, &e, &s), 0);
  EXPECT_EQ(i, 2);
  EXPECT_EQ(b, 20);
  EXPECT_EQ(e, 39);
  ASSERT_EQ(custfind(&w, 45, &i, &b, &e, &s), 0);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(b, 40);
  EXPECT_TRUE(isCode(e, 'I'));
  EXPECT_EQ(s, 3);
  ASSERT_EQ(custbounds(&w, 2, &b, &e, &s), 0);
  EXPECT_EQ(b, 20);
  EXPECT_EQ(e, 39);
  ASSERT_EQ(custbounds(&w, 3, &b, &e, &s), 0);
  EXPECT_EQ(b, 40);
  EXPECT_TRUE(isCode(e, 'I'));
  EXPECT_EQ(s, 3);
  // The open last row already covers everything from 40 on, so there is no further period after it
  // as there is for GAPS.
  EXPECT_EQ(custbounds(&w, 4, &b, &e, &s), -1);
  custinthandle_release(w.table);
}

// The bounds exist for 0 to n + 1, here 0 to 4, where the two outer periods are the open ranges.
// Period 5, -1 and an unknown code such as .X give -1.
TEST_F(CustomIntervals, BoundsWithEnd) {
  IntervalWork w = work("GAPS");
  double b, e, s;
  ASSERT_EQ(custbounds(&w, 2, &b, &e, &s), 0);
  EXPECT_EQ(b, 20);
  EXPECT_EQ(e, 29);
  EXPECT_EQ(s, 2);
  ASSERT_EQ(custbounds(&w, 4, &b, &e, &s), 0);
  EXPECT_EQ(b, 50);
  EXPECT_TRUE(isCode(e, 'I'));
  EXPECT_TRUE(isCode(s, '.'));
  ASSERT_EQ(custbounds(&w, 0, &b, &e, &s), 0);
  EXPECT_TRUE(isCode(b, 'M'));
  EXPECT_EQ(e, 9);
  EXPECT_EQ(custbounds(&w, 5, &b, &e, &s), -1);
  EXPECT_EQ(custbounds(&w, -1, &b, &e, &s), -1);
  EXPECT_TRUE(isCode(b, '.'));
  ASSERT_EQ(custbounds(&w, M('L'), &b, &e, &s), 0);
  EXPECT_EQ(b, 40);
  EXPECT_EQ(e, 49);
  EXPECT_EQ(custbounds(&w, M('X'), &b, &e, &s), -1);
  custinthandle_release(w.table);
}

// With a multiplier one period joins several rows. FOUR2 joins rows 1 and 2 (10 to 29), then 3 and
// 4 (30 to 49), and period 3 is the open range after them.
TEST_F(CustomIntervals, CompositeIntervals) {
  IntervalWork w = work("FOUR2");
  double i, b, e, s;
  ASSERT_EQ(custbounds(&w, 1, &b, &e, &s), 0);
  EXPECT_EQ(b, 10);
  EXPECT_EQ(e, 29);
  EXPECT_TRUE(isCode(s, '.'));
  ASSERT_EQ(custbounds(&w, 3, &b, &e, &s), 0);
  EXPECT_EQ(b, 50);
  EXPECT_TRUE(isCode(e, 'I'));
  ASSERT_EQ(custfind(&w, 35, &i, &b, &e, &s), 0);  // row 3
  EXPECT_EQ(i, 2);
  EXPECT_EQ(b, 30);
  EXPECT_EQ(e, 49);
  EXPECT_TRUE(intismissing(custmaxseason(&w)));
  custinthandle_release(w.table);
  // The shift moves the grouping by one row: period 1 is now rows 2 and 3, and row 1 falls into
  // period 0.
  IntervalWork shifted = work("FOUR2.2");
  ASSERT_EQ(custfind(&shifted, 15, &i, &b, &e, &s), 0);  // row 1
  EXPECT_EQ(i, 0);
  ASSERT_EQ(custbounds(&shifted, 1, &b, &e, &s), 0);  // rows 2 and 3
  EXPECT_EQ(b, 20);
  EXPECT_EQ(e, 39);
  custinthandle_release(shifted.table);
}

// The index of the date plus n is looked up as a period. 15 is in period 1, so -1 leads to the
// open range before the table and -2 to nothing. .I stands for period 4, from which -1 leads back
// to row 3. A missing n acts as 0, and a date in the hole cannot be moved.
TEST_F(CustomIntervals, Advance) {
  IntervalWork w = work("GAPS");
  const struct {
    double date, n;
    double begin, end;  // missing '.' for no interval
  } cases[] = {
      {15, 1, 20, 29},         {15, 0, 10, 19},      {15, -1, M('M'), 9},    {15, -2, M('.'), M('.')},
      {M('F'), 2, 40, 49},     {M('I'), -1, 40, 49}, {M('I'), 1, M('.'), M('.')}, {15, M('.'), 10, 19},
      {M('L'), 1, 50, M('I')}, {35, 1, M('.'), M('.')},
  };
  for (const auto& c : cases) {
    double b, e, s;
    custadvance(&w, c.date, c.n, &b, &e, &s);
    // The expected missing codes must match as well: .M and .I are real open bounds, while '.'
    // means that there is no interval.
    if (intismissing(c.begin)) {
      EXPECT_TRUE(isCode(b, intmissingcode(c.begin))) << c.date << " by " << c.n;
    }
    else EXPECT_EQ(b, c.begin) << c.date << " by " << c.n;
    if (intismissing(c.end)) {
      EXPECT_TRUE(isCode(e, intmissingcode(c.end))) << c.date << " by " << c.n;
    }
    else EXPECT_EQ(e, c.end) << c.date << " by " << c.n;
  }
  custinthandle_release(w.table);
}

TEST_F(CustomIntervals, CountThroughTheIntervalCount) {
  IntervalSpec s;
  ASSERT_EQ(intparse("GAPS", -1, &s), 0);
  EXPECT_EQ(zintck2(&s, 15, 45), 2);
  // .M lies in the open range with index 0 and 15 in row 1, hence 1. .A is no date marker, so the
  // count is missing.
  EXPECT_EQ(zintck2(&s, M('M'), 15), 1);
  EXPECT_TRUE(intismissing(zintck2(&s, M('A'), 15)));
  EXPECT_TRUE(intismissing(zintck2(&s, 15, 35)));
}

TEST_F(CustomIntervals, DataSetsThatCannotServe) {
  write("empty", "begin,end\n");
  write("nobegin", "start,end\n1,2\n");
  host.options["INTERVALDS"] = "EMPTY=CAL.EMPTY NOBEGIN=CAL.NOBEGIN";
  IntervalSpec s;
  EXPECT_EQ(intparse("EMPTY", -1, &s), -1);
  EXPECT_EQ(intparse("NOBEGIN", -1, &s), -1);
  // intparse refuses this interval, so the spec is written by hand to reach custintread and see
  // its exact status.
  s = IntervalSpec{};
  std::memcpy(s.text, "EMPTY", 5);
  s.textlen = 5;
  s.code = 'A';
  s.mult = 1;
  CustomIntervalTable* t = nullptr;
  EXPECT_EQ(custintread(&s, &t), kCintNoRows);
  EXPECT_EQ(t, nullptr);
}

// Both work records share one loaded table. After the file is rewritten 15 lies in none of its
// rows, so index 1 can come only from the rows loaded before.
TEST_F(CustomIntervals, PeriodsAreReadOncePerSession) {
  IntervalWork a = work("GAPS");
  double i;
  ASSERT_EQ(custfind(&a, 15, &i, nullptr, nullptr, nullptr), 0);
  // The data set changes on disk; the session keeps what it loaded.
  write("gaps", "begin,end\n100,199\n");
  IntervalWork b = work("GAPS");
  ASSERT_EQ(custfind(&b, 15, &i, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(a.table, b.table);
  // The pointers are equal, yet both records took their own hold on the table and each is released
  // once.
  custinthandle_release(a.table);
  custinthandle_release(b.table);
}

TEST_F(CustomIntervals, SetLivesInASessionSlotUntilTheSessionEnds) {
  EXPECT_EQ(custintfind("GAPS", 4), 'A');
  int32_t slot = 0, second = 0;
  HostAnchors* anchors = minihost::kSession.anchors;
  ASSERT_EQ(qzSessionAnchorGet(anchors, 2, "_ZQZECINTC_", 11, &slot, &second), 0);
  // The option is read when the set is made: a later change does not reach it.
  host.options["INTERVALDS"] = "LATER=CAL.GAPS";
  EXPECT_EQ(custintfind("LATER", 5), 0);
  EXPECT_EQ(custintfind("GAPS", 4), 'A');
  IntervalWork w = work("GAPS");
  double i;
  ASSERT_EQ(custfind(&w, 25, &i, nullptr, nullptr, nullptr), 0);
  // The handle is given back before the session ends, because the set that owns the table goes
  // with the session.
  custinthandle_release(w.table);
  // The session's end runs the set's destructor; the next use makes a new set.
  minihost::sessionEnd();
  EXPECT_EQ(qzSessionAnchorGet(anchors, 2, "_ZQZECINTC_", 11, &slot, &second), kSessionNoAnchor);
  EXPECT_EQ(custintfind("LATER", 5), 'A');
  EXPECT_EQ(custintfind("GAPS", 4), 0);
  EXPECT_EQ(qzSessionAnchorGet(anchors, 2, "_ZQZECINTC_", 11, &slot, &second), 0);
}

TEST_F(CustomIntervals, WithoutSessionServicesNoNameIsCustom) {
  host.setSession(nullptr);
  // The result is negative, not the 0 of a name that was looked up and not found. The parser then
  // rejects GAPS like any unknown interval.
  EXPECT_LT(custintfind("GAPS", 4), 0);
  IntervalSpec s;
  EXPECT_EQ(intparse("GAPS", -1, &s), 103);
}

// Equality that also works for missing values: both must be missing with the same code, or both be
// equal numbers.
bool same(double a, double b) {
  return intismissing(a) ? intismissing(b) && intmissingcode(a) == intmissingcode(b) : a == b;
}

// custrowread accepts rows that exist, so 0 and 4 fail here although custbounds answers both with
// open ranges for GAPS. In OPEN the end of row 1 needs the begin of row 2: 20 - 1 = 19.
TEST_F(CustomIntervals, RowsReadStraightFromTheDataSet) {
  const struct {
    const char* interval;
    double row;
    int status;
    double begin, end, season;
  } cases[] = {
      {"GAPS", 1, 0, 10, 19, 1},          {"GAPS", 3, 0, 40, 49, 3},
      {"GAPS", M('L'), 0, 40, 49, 3},     {"GAPS", 4, -1, M('.'), M('.'), M('.')},
      {"GAPS", 0, -1, M('.'), M('.'), M('.')}, {"GAPS", M('X'), -1, M('.'), M('.'), M('.')},
      {"OPEN", 1, 0, 10, 19, 1},          {"OPEN", 2, 0, 20, 39, 2},
      {"OPEN", M('L'), 0, 40, M('I'), 3}, {"FOUR", 2, 0, 20, 29, M('.')},
  };
  for (const auto& c : cases) {
    IntervalWork w = work(c.interval);
    double b = 0, e = 0, se = 0;
    EXPECT_EQ(custrowread(&w, c.row, &b, &e, &se, nullptr), c.status) << c.interval << " " << c.row;
    EXPECT_TRUE(same(b, c.begin)) << c.interval << " " << c.row << " begin " << b;
    EXPECT_TRUE(same(e, c.end)) << c.interval << " " << c.row << " end " << e;
    EXPECT_TRUE(same(se, c.season)) << c.interval << " " << c.row << " season " << se;
    EXPECT_EQ(w.table, nullptr) << "the periods are not loaded for it";
  }
}

TEST_F(CustomIntervals, RowReadThroughAnOpenReader) {
  IntervalSpec spec;
  ASSERT_EQ(intparse("OPEN", -1, &spec), 0);
  int32_t m, s;
  const IntervalDsEntry e = custintdef(&spec, &m, &s);
  CintReader r;
  ASSERT_EQ(cint_readeropen(e, &r), 0);
  IntervalWork w = work("OPEN");
  double b, en, se;
  // The reader stays open across reads, in any order.
  ASSERT_EQ(custrowread(&w, 3, &b, &en, &se, &r), 0);
  EXPECT_EQ(b, 40);
  EXPECT_TRUE(isCode(en, 'I'));
  ASSERT_EQ(custrowread(&w, 1, &b, &en, &se, &r), 0);
  EXPECT_EQ(b, 10);
  EXPECT_EQ(en, 19);
  // The caller opened the reader, so the caller closes it; custrowread leaves it open.
  cint_readerclose(&r);
}

// Without loaded periods the bounds come from the rows of the data set and
// agree with those of the loaded table.
TEST_F(CustomIntervals, BoundsFromRowsAgreeWithTheLoadedTable) {
  for (const char* interval : {"GAPS", "OPEN", "FOUR", "FOUR2", "FOUR2.2", "OPEN2", "OPEN2.2", "FOUR3.3"}) {
    IntervalWork loaded = work(interval);
    // The periods run past both ends of every table, so the failures must agree as well as the
    // bounds.
    for (double k : {-2.0, -1.0, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, M('L')}) {
      double b1, e1, s1, b2, e2, s2;
      const int32_t r1 = custbounds(&loaded, k, &b1, &e1, &s1);
      // A new record has no table yet, which makes the second set of bounds come from the data set
      // itself.
      IntervalWork fresh = work(interval);
      const int32_t r2 = custboundsrows(&fresh, k, &b2, &e2, &s2);
      EXPECT_EQ(fresh.table, nullptr);
      EXPECT_EQ(r2, r1) << interval << " period " << k;
      if (r1 != 0 || r2 != 0) continue;
      EXPECT_TRUE(same(b2, b1)) << interval << " period " << k << ": " << b2 << " vs " << b1;
      EXPECT_TRUE(same(e2, e1)) << interval << " period " << k << ": " << e2 << " vs " << e1;
      EXPECT_TRUE(same(s2, s1)) << interval << " period " << k << ": " << s2 << " vs " << s1;
    }
    custinthandle_release(loaded.table);
  }
}

// The first and last boundary: the first row with a usable begin (else
// end), the last row with a usable end (else begin). Without END the last
// row's period is open, so the last boundary is its begin.
TEST_F(CustomIntervals, FirstAndLastBoundaries) {
  write("holes", "begin,end\n.,9\n10,19\n.,.\n30,39\n40,.\n");
  write("blank", "begin,end\n.,.\n.,.\n");
  // No set has been made yet in this test, so the new option takes effect without a reset.
  host.options["INTERVALDS"] = "GAPS=CAL.GAPS OPEN=CAL.OPEN HOLES=CAL.HOLES BLANK=CAL.BLANK";
  const double none = M('.');
  // A "which" of 0 asks for both boundaries, -1 for the first and 1 for the last. The side not
  // asked for is missing, with row -1 and a blank marker. In HOLES row 1 lacks a begin, so its end
  // 9 serves with marker E; in BLANK nothing serves and the status is -1.
  const struct {
    const char* interval;
    int which, status;
    double fv;
    int64_t fr;
    char fm;
    double lv;
    int64_t lr;
    char lm;
  } cases[] = {
      {"GAPS", 0, 0, 10, 1, 'B', 49, 3, 'E'},     {"GAPS", -1, 0, 10, 1, 'B', none, -1, ' '},
      {"GAPS", 1, 0, none, -1, ' ', 49, 3, 'E'},  {"OPEN", 0, 0, 10, 1, 'B', 40, 3, 'B'},
      {"HOLES", 0, 0, 9, 1, 'E', 40, 5, 'B'},     {"HOLES", 1, 0, none, -1, ' ', 40, 5, 'B'},
      {"BLANK", 0, -1, none, -1, ' ', none, -1, ' '}, {"BLANK", 1, -1, none, -1, ' ', none, -1, ' '},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " which " + std::to_string(c.which));
    IntervalWork w = work(c.interval);
    double fv = 0, lv = 0;
    int64_t fr = 0, lr = 0;
    uint16_t fm = 0, lm = 0;
    EXPECT_EQ(custfirstlast(&w, c.which, &fv, &fr, &fm, &lv, &lr, &lm), c.status);
    EXPECT_TRUE(same(fv, c.fv)) << fv;
    EXPECT_EQ(fr, c.fr);
    EXPECT_EQ(fm, (uint16_t)c.fm);
    EXPECT_TRUE(same(lv, c.lv)) << lv;
    EXPECT_EQ(lr, c.lr);
    EXPECT_EQ(lm, (uint16_t)c.lm);
    // The values alone, as the format look-up takes them.
    double a = 0, b = 0;
    EXPECT_EQ(custends(&w, c.which, &a, &b), c.status);
    EXPECT_TRUE(same(a, c.fv)) << a;
    EXPECT_TRUE(same(b, c.lv)) << b;
    custinthandle_release(w.table);
  }
  // No periods to read: an unknown interval, and no work record.
  IntervalWork w{};
  std::memcpy(w.spec.text, "NOSUCH", 6);
  w.spec.textlen = 6;
  double a = 0, b = 0;
  EXPECT_EQ(custends(&w, 0, &a, &b), -1);
  EXPECT_TRUE(same(a, none) && same(b, none));
  EXPECT_EQ(custends(nullptr, 0, &a, &b), -1);
}

// The period that holds a value: a row, .B before the first period, .A
// after the last, .H in a gap between two periods; .M and .I stand for the
// open ranges at the ends.
TEST_F(CustomIntervals, LocateThePeriodOfAValue) {
  write("holes", "begin,end\n.,9\n10,19\n.,.\n30,39\n40,.\n");
  host.options["INTERVALDS"] = "GAPS=CAL.GAPS OPEN=CAL.OPEN HOLES=CAL.HOLES";
  const double none = M('.');
  // For a gap the index is the row before it: 35 gives .H with index 2 and the range 30 to 39. The
  // bounds are whole days, so 29.5, just past the end of row 2, is also put in that gap. Unlike
  // custfind, custlocate does not take .F.
  const struct {
    const char* interval;
    double value, result, index, begin, end;
  } cases[] = {
      // Periods 10-19, 20-29 and 40-49.
      {"GAPS", 5, M('B'), 0, M('M'), 9},
      {"GAPS", M('M'), M('B'), 0, M('M'), 9},
      {"GAPS", 10, 1, 1, 10, 19},
      {"GAPS", 25, 2, 2, 20, 29},
      {"GAPS", 29, 2, 2, 20, 29},
      {"GAPS", 35, M('H'), 2, 30, 39},
      {"GAPS", 29.5, M('H'), 2, 30, 39},
      {"GAPS", 40, 3, 3, 40, 49},
      {"GAPS", 49, 3, 3, 40, 49},
      {"GAPS", 50, M('A'), 4, 50, M('I')},
      {"GAPS", M('I'), M('A'), 4, 50, M('I')},
      {"GAPS", M('F'), none, none, none, none},
      {"GAPS", M('.'), none, none, none, none},
      // Begins 10, 20 and 40: each period ends where the next begins, the
      // last one is open.
      {"OPEN", 9, M('B'), 0, M('M'), 9},
      {"OPEN", 10, 1, 1, 10, 19},
      {"OPEN", 39, 2, 2, 20, 39},
      {"OPEN", 40, 3, 3, 40, M('I')},
      {"OPEN", 1000, 3, 3, 40, M('I')},
      {"OPEN", M('I'), 3, 3, 40, M('I')},
      // The first row has only an end (9), the last only a begin (40).
      {"HOLES", 3, 1, 1, M('M'), 9},
      {"HOLES", 9, 1, 1, M('M'), 9},
      {"HOLES", M('M'), 1, 1, M('M'), 9},
      {"HOLES", 15, 2, 2, 10, 19},
      {"HOLES", 25, none, none, none, none},  // after a row without bounds: no gap is known
      {"HOLES", 35, 4, 4, 30, 39},
      {"HOLES", 40, 5, 5, 40, M('I')},
      {"HOLES", M('I'), 5, 5, 40, M('I')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " " + std::to_string(c.value));
    IntervalWork w = work(c.interval);
    double i = 0, b = 0, e = 0;
    const double got = custlocate(&w, c.value, &i, &b, &e);
    EXPECT_TRUE(same(got, c.result)) << got;
    EXPECT_TRUE(same(i, c.index)) << i;
    EXPECT_TRUE(same(b, c.begin)) << b;
    EXPECT_TRUE(same(e, c.end)) << e;
    // The outputs may be left out.
    EXPECT_TRUE(same(custlocate(&w, c.value, nullptr, nullptr, nullptr), c.result));
    custinthandle_release(w.table);
  }
  IntervalWork w{};
  std::memcpy(w.spec.text, "NOSUCH", 6);
  w.spec.textlen = 6;
  double i = 0;
  EXPECT_TRUE(same(custlocate(&w, 15, &i, nullptr, nullptr), none));
  EXPECT_TRUE(same(i, none));
}

// Tables of random rows (begins and ends out of order, missing, equal)
// read from their data sets: whatever custlocate answers for a whole
// value holds it. A row number k is a row (1 to n) whose bounds enclose
// the value, .M and .I standing for the open ends (a value on the only
// boundary of a row selects it); .B, .A and .H give the
// range before, after or between periods that holds it; the ordinary
// missing value leaves every output missing. The first and last
// boundaries are rows of the table with the value that their marker names.
TEST_F(CustomIntervals, LocateHoldsTheValueOnRandomTables) {
  // The seed is fixed so that a failing table comes back on the next run. The numbers drawn from
  // it may still differ between standard libraries, because the distribution's method is not fixed
  // by the standard.
  std::mt19937 rng(20261217);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int located = 0;
  for (int round = 0; round < 300; ++round) {
    const int n = pick(1, 7);
    const bool withEnd = pick(0, 1) == 1;
    std::vector<double> b((size_t)n), e((size_t)n);
    std::string text = withEnd ? "begin,end\n" : "begin\n";
    auto cell = [&](double v) { return intismissing(v) ? std::string(".") : std::to_string((int)v); };
    int at = pick(0, 20);
    for (int k = 0; k < n; ++k) {
      // Mostly rising periods with gaps, sometimes out of order or missing.
      at = pick(0, 9) == 0 ? pick(0, 100) : at + pick(0, 12);
      b[(size_t)k] = pick(0, 5) == 0 ? M('.') : at;
      at += pick(0, 10);
      e[(size_t)k] = pick(0, 5) == 0 ? M('.') : at;
      text += cell(b[(size_t)k]) + (withEnd ? "," + cell(e[(size_t)k]) : std::string()) + "\n";
    }
    // Each round reuses the name RND, and loaded periods last for the session. Without the reset
    // later rounds would be checked against the first table.
    custintset_reset();
    write("rnd", text);
    host.options["INTERVALDS"] = "RND=CAL.RND";
    IntervalWork w{};
    std::memcpy(w.spec.text, "RND", 3);
    w.spec.textlen = 3;
    w.spec.code = 'A';
    w.spec.mult = 1;
    SCOPED_TRACE(text);
    // The period of row k as the table gives it.
    auto rowBegin = [&](int64_t k) { return b[(size_t)(k - 1)]; };
    // Works out the end independently of the code under test. Without END it is the next row's
    // begin less one day: k counts from 1, so b[k] is already the row after k. The last row is
    // open, and a missing next begin leaves the end unknown.
    auto rowEnd = [&](int64_t k) {
      if (withEnd) return e[(size_t)(k - 1)];
      if (k == n) return M('I');
      return intismissing(b[(size_t)k]) ? M('.') : b[(size_t)k] - 1;
    };
    double fv, lv;
    int64_t fr, lr;
    uint16_t fm, lm;
    // Tables without a usable boundary fail here and are skipped; the look-ups below must cope
    // with them all the same.
    if (custfirstlast(&w, 0, &fv, &fr, &fm, &lv, &lr, &lm) == 0) {
      ASSERT_TRUE(fr >= 1 && fr <= n && lr >= 1 && lr <= n) << fr << " " << lr;
      EXPECT_TRUE(same(fv, fm == 'B' ? rowBegin(fr) : rowEnd(fr))) << fv;
      EXPECT_TRUE(same(lv, lm == 'B' ? rowBegin(lr) : rowEnd(lr))) << lv;
      EXPECT_FALSE(intismissing(fv) || intismissing(lv));
    }
    for (int i = 0; i < 40; ++i) {
      // The first three values are the markers .M, .I and .F. The rest are whole numbers that
      // reach beyond most tables on both sides.
      const double x = i < 3 ? M("MIF"[i]) : pick(-5, 160);
      double index = 0, lo = 0, hi = 0;
      const double r = custlocate(&w, x, &index, &lo, &hi);
      SCOPED_TRACE("value " + std::to_string(x) + " gives " + std::to_string(r));
      if (same(r, M('.'))) {
        EXPECT_TRUE(same(index, M('.')) && same(lo, M('.')) && same(hi, M('.')));
        continue;
      }
      ++located;
      if (!intismissing(r)) {
        ASSERT_TRUE(r >= 1 && r <= n);
        EXPECT_EQ(index, r);
        const int64_t k = (int64_t)r;
        // A row may report its own bound or the marker of an open end, but not a number taken from
        // another row.
        EXPECT_TRUE(same(lo, rowBegin(k)) || same(lo, M('M'))) << lo;
        EXPECT_TRUE(same(hi, rowEnd(k)) || same(hi, M('I'))) << hi;
      } else {
        const char c = intmissingcode(r);
        ASSERT_TRUE(c == 'B' || c == 'A' || c == 'H') << c;
        EXPECT_TRUE(index >= 0 && index <= n + 1) << index;
      }
      if (intismissing(x)) {
        EXPECT_TRUE(intmissingcode(x) == 'M' ? same(lo, M('M')) : same(hi, M('I')));
        continue;
      }
      // A value on the only boundary a row has selects that row, whose
      // other bound stays unknown.
      EXPECT_TRUE(same(lo, M('M')) || (!intismissing(lo) && lo <= x) || (same(lo, M('.')) && hi == x)) << lo;
      EXPECT_TRUE(same(hi, M('I')) || (!intismissing(hi) && x <= hi) || (same(hi, M('.')) && lo == x)) << hi;
    }
    custinthandle_release(w.table);
  }
  // Of 12,000 look-ups more than 3,000 must be placed. Otherwise a custlocate that always answered
  // missing would pass every check above.
  EXPECT_GT(located, 3000);
}

class TimeIds : public CustomIntervals {
 protected:
  // The series points into the caller's vector, which must stay alive and unresized during the
  // check. TimeIdCheck writes aligned values back through it. A missing ref means that no
  // reference date is given.
  TimeIdSeries series(std::vector<double>& v, const char* text = "GAPS") {
    TimeIdSeries s{};
    s.ref = M('.');
    EXPECT_EQ(intparse(text, -1, &s.work.spec), 0);
    s.values = v.data();
    s.n = (int64_t)v.size();
    return s;
  }
};

TEST_F(TimeIds, IndexesOrderAndAlignment) {
  std::vector<double> v{12, 25, 25, 15};
  TimeIdSeries s = series(v);
  int64_t idx[4];
  int32_t order = 0, all = 0, fl[4];
  int64_t trail = 0, lead = 0;
  double first = 0, last = 0;
  // 'M' moves each value to the middle of its period: (10 + 19) / 2 = 14.5 and (20 + 29) / 2 =
  // 24.5. The first and last outputs are the smallest and largest aligned values, so last is 24.5
  // although the series finishes with 14.5.
  EXPECT_EQ(TimeIdCheck(&s, 'M', 0, idx, nullptr, &order, &all, fl, &trail, &lead, &first, &last), 0);
  EXPECT_EQ(std::vector<int64_t>(idx, idx + 4), (std::vector<int64_t>{1, 2, 2, 1}));
  EXPECT_EQ(order, 3);
  EXPECT_EQ(all, 0);
  EXPECT_EQ(v, (std::vector<double>{14.5, 24.5, 24.5, 14.5}));
  EXPECT_EQ(lead, 0);   // the series starts at the table's first period
  // The table has 3 rows and the highest index is 2, which leaves one row uncovered.
  EXPECT_EQ(trail, 1);  // and ends one period before its last row
  EXPECT_EQ(first, 14.5);
  EXPECT_EQ(last, 24.5);
}

TEST_F(TimeIds, FlagsAndStatuses) {
  std::vector<double> v{5, 60, 35};
  TimeIdSeries s = series(v);
  int64_t idx[3];
  int32_t fl[3], all = 0;
  // 5 lies before the table (index 0, flag 1), 60 after it (index 4, flag 4) and 35 in the hole
  // (index -1, flag 10). The combined flags join their bits: 1, 4 and 10 make 15.
  EXPECT_EQ(TimeIdCheck(&s, 0, 0, idx, nullptr, nullptr, &all, fl, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(std::vector<int64_t>(idx, idx + 3), (std::vector<int64_t>{0, 4, -1}));
  EXPECT_EQ(std::vector<int32_t>(fl, fl + 3), (std::vector<int32_t>{1, 4, 10}));
  EXPECT_EQ(all, 15);

  std::vector<double> w{15, M('.'), 25, M('.')};
  TimeIdSeries s2 = series(w);
  int32_t fl2[4] = {-7, -7, -7, -7};
  int32_t idx32[4];
  // A limit of 0 does not stop the check, so both missing values are flagged. The -7 marks show
  // which flags were written.
  EXPECT_EQ(TimeIdCheck32(&s2, 0, 0, idx32, nullptr, nullptr, nullptr, fl2, nullptr, nullptr, nullptr, nullptr), 128);
  EXPECT_EQ(std::vector<int32_t>(fl2, fl2 + 4), (std::vector<int32_t>{0, 10, 0, 10}));
  // With an error limit of 1 the check stops at the first missing value.
  int32_t fl3[4] = {-7, -7, -7, -7};
  EXPECT_EQ(TimeIdCheck32(&s2, 0, 1, idx32, nullptr, nullptr, nullptr, fl3, nullptr, nullptr, nullptr, nullptr), 128);
  EXPECT_EQ(fl3[2], -7);
}

// Without a reference the indexes count from the first value: 25 is in row 2 and 12 in row 1,
// giving -1. With 45 as reference, in row 3, they become 2 - 3 = -1 and 1 - 3 = -2.
TEST_F(TimeIds, RelativeIndexes) {
  std::vector<double> v{25, 12, 15};
  TimeIdSeries s = series(v);
  int64_t rel[3];
  EXPECT_EQ(TimeIdCheck(&s, 0, 0, nullptr, rel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::vector<int64_t>(rel, rel + 3), (std::vector<int64_t>{0, -1, -1}));
  s.ref = 45;
  EXPECT_EQ(TimeIdCheck(&s, 0, 0, nullptr, rel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(std::vector<int64_t>(rel, rel + 3), (std::vector<int64_t>{-1, -2, -2}));
}

TEST_F(TimeIds, EmptyAndNotCustom) {
  std::vector<double> v;
  TimeIdSeries s = series(v);
  int32_t order = 5;
  // An empty series has a status of its own, and the order is set to -1 rather than left at 5.
  EXPECT_EQ(TimeIdCheck(&s, 0, 0, nullptr, nullptr, &order, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            32768);
  EXPECT_EQ(order, -1);
  std::vector<double> w{1, 2};
  TimeIdSeries m = series(w, "MONTH");
  EXPECT_EQ(TimeIdCheck(&m, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            -1);
}

}  // namespace

// The strict reader of INTERVALDS on texts made of the characters that
// matter to it: every pair it keeps is a name of 1 to 32 characters and a
// member of 1 to 32 with a library of at most 8, every pair it leaves out
// is said, and it never reads beyond the text.
TEST(IntervaldsReader, KeepsOnlyWholePairsOfAnyText) {
  const std::string alphabet = "AB9_.=(), \t\n\x01";
  // A fixed start makes the texts the same on every run. It must not be zero, since this shift
  // generator would then return zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  size_t kept = 0, said = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t n = next() % 60;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t r = next();
      // About one piece in seven is a run of 0 to 44 letters, which crosses the library limit of 8
      // and the name limit of 32. Single characters alone would seldom build names that long.
      text += r % 7 == 0 ? std::string(r % 45, 'L') : std::string(1, alphabet[r % alphabet.size()]);
    }
    std::vector<IntervalDsEntry> entries;
    std::vector<std::string> errors;
    intdsread(text, &entries, &errors);
    for (const IntervalDsEntry& e : entries) {
      ASSERT_GE(e.nameLength, 1) << text;
      ASSERT_LE(e.nameLength, 32) << text;
      ASSERT_GE(e.memberLength, 1) << text;
      ASSERT_LE(e.memberLength, 32) << text;
      ASSERT_LE(e.libraryLength, 8) << text;
      // What was kept stands in the text as NAME=...MEMBER.
      const std::string name(e.name, (size_t)e.nameLength), member(e.member, (size_t)e.memberLength);
      ASSERT_NE(text.find(name), std::string::npos) << text;
      ASSERT_NE(text.find(member), std::string::npos) << text;
    }
    // Messages must stay on one line and below 400 characters, although the texts contain line
    // breaks and can be far longer than that.
    for (const std::string& why : errors) {
      ASSERT_EQ(why.find('\n'), std::string::npos) << why;
      ASSERT_LT(why.size(), 400u) << why;
    }
    kept += entries.size();
    said += errors.size();
  }
  // The texts reach both outcomes.
  EXPECT_GT(kept, 100u);
  EXPECT_GT(said, 100u);
}
