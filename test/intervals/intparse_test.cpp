// Interval names, the specification parser, canonical text and default
// display formats.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tarvelix/intervals/intervals.h"
#include "test/intervals/custintset_seam.h"
#include "test/support/fakehost.h"

namespace {

// Runs custintset_reset before and after each test, so whatever it clears neither reaches these
// cases nor carries over to other tests in the same process.
class IntervalParse : public ::testing::Test {
 protected:
  void SetUp() override { custintset_reset(); }
  void TearDown() override { custintset_reset(); }
  FakeHost host;
};

struct NameCase {
  const char* name;
  // -1 means no match. 0 is a real code (NONE), so a caller has to test for a negative value, not
  // for zero.
  int code;
};

// The lookup is exact and case-sensitive: "month" gives -1 here although intparse accepts it. An S
// is not stripped as a general rule either, since MONTHS matches but WEEKVS and QUARTERLYS do not.
TEST_F(IntervalParse, NamesAndAliases) {
  const NameCase cases[] = {
      {"MON", 45},      {"MONTHS", 45},   {"MONTHLY", 45},  {"MONTH", 45},     {"MIN", 15},
      {"MINUTES", 15},  {"HR", 20},       {"SEC", 10},      {"YR", 60},        {"ANNUAL", 60},
      {"ANNUALLY", 60}, {"ANNUALS", 60},  {"YEARV", 64},    {"SEMIANN", 55},   {"SEMIANNUAL", 55},
      {"NONE", 0},      {"OBS", 1},       {"QTRLY", 50},    {"R544QTR", 53},   {"WEEKDAYS", 27},
      {"month", -1},    {"Y", -1},        {"ZZ", -1},       {"TENDAYS", -1},   {"QUARTERLYS", -1},
      {"WEEKVS", -1},
  };
  for (const NameCase& c : cases)
    EXPECT_EQ(intnamematch(c.name, (int32_t)std::strlen(c.name)), c.code) << c.name;
}

struct ParseCase {
  const char* text;
  // 0 is success. In these cases 1 is a multiplier of zero or above 2147483647, 2 a shift out of
  // range, 101 empty or overlong text, 102 a malformed tail and 103 an unknown name. The other
  // fields are not compared unless this is 0.
  int result;
  // 'd' for plain calendar intervals, 's' for the DT forms and for HOUR and TDAY, 'o' for OBS and
  // bare numbers, 'u' for NONE.
  char scale;
  int code;
  int mult;
  // Zero-based, while the text counts from 1: QTR.3 is stored as 2.
  int shift;
};

TEST_F(IntervalParse, ResultsAndRecords) {
  // The largest shift depends on the interval and its multiplier. QTR counts months, so .3 passes
  // and .4 fails; WEEK counts days up to 7; MONTH2 has two months, so .3 fails. Bare numbers take
  // no shift, hence 3.2 fails although 2 is below 3. On length, 21 letters still reach the name
  // lookup (103), while 22 are refused before it (101).
  const ParseCase cases[] = {
      {"MONTH", 0, 'd', 45, 1, 0},
      {"month", 0, 'd', 45, 1, 0},
      {"DTMONTH2.2", 0, 's', 45, 2, 1},
      {"MONTH2.3", 2, 0, 0, 0, 0},
      {"QTR.3", 0, 'd', 50, 1, 2},
      {"QTR.4", 2, 0, 0, 0, 0},
      {"WEEK.7", 0, 'd', 30, 1, 6},
      {"WEEK.8", 2, 0, 0, 0, 0},
      {"YEARV.52", 0, 'd', 64, 1, 51},
      {"MONTH.", 0, 'd', 45, 1, 0},
      {"MONTH.0", 2, 0, 0, 0, 0},
      {"MONTH0", 1, 0, 0, 0, 0},
      {"MONTH.2.3", 102, 0, 0, 0, 0},
      {"MONTH2W", 102, 0, 0, 0, 0},
      {"HOUR", 0, 's', 20, 1, 0},
      {"DTHOUR", 0, 's', 20, 1, 0},
      {"TENDAY", 0, 'd', 35, 1, 0},
      {"TDAY", 0, 's', 25, 1, 0},
      {"R445YR", 0, 'd', 61, 1, 0},
      {"R454MON", 0, 'd', 47, 1, 0},
      {"DTR544QTR2", 0, 's', 53, 2, 0},
      {"R445", 103, 0, 0, 0, 0},
      {"3", 0, 'o', 1, 3, 0},
      {".", 0, 'o', 1, 1, 0},
      {"3.2", 2, 0, 0, 0, 0},
      {"3.0", 2, 0, 0, 0, 0},
      {"0", 1, 0, 0, 0, 0},
      {"3W", 102, 0, 0, 0, 0},
      {"NONE", 0, 'u', 0, 1, 0},
      {"NONE2", 103, 0, 0, 0, 0},
      {"OBS", 0, 'o', 1, 1, 0},
      {"MONTH2147483648", 1, 0, 0, 0, 0},
      {"YEAR2147483647.12", 0, 'd', 60, 2147483647, 11},
      {"DAY.2147483648", 2, 0, 0, 0, 0},
      {"FISCAL", 103, 0, 0, 0, 0},
      {"MY_CAL2.2", 103, 0, 0, 0, 0},
      {"", 101, 0, 0, 0, 0},
      {"MONTHMONTHMONTHMONTHM", 103, 0, 0, 0, 0},
      {"MONTHMONTHMONTHMONTHMO", 101, 0, 0, 0, 0},
  };
  for (const ParseCase& c : cases) {
    IntervalSpec s;
    // A length of -1 makes the parser read up to the terminating NUL.
    const int r = intparse(c.text, -1, &s);
    EXPECT_EQ(r, c.result) << c.text;
    if (r != 0 || c.result != 0) continue;
    EXPECT_EQ(s.scale, c.scale) << c.text;
    EXPECT_EQ(s.code, c.code) << c.text;
    EXPECT_EQ(s.mult, c.mult) << c.text;
    EXPECT_EQ(s.shift, c.shift) << c.text;
    // The record keeps the text as given, so "month" stays in lower case; comparing by textlen
    // avoids relying on a NUL.
    EXPECT_EQ(std::string(s.text, (size_t)s.textlen), c.text);
  }
  IntervalSpec s;
  EXPECT_EQ(intparse(nullptr, 3, &s), 1001);
  EXPECT_EQ(intparse("MONTH", 5, nullptr), 1001);
  // An explicit length takes only that much of the text.
  ASSERT_EQ(intparse("QTR2.2xyz", 6, &s), 0);
  // QTR2.2 gives multiplier 2 and shift 2 - 1 = 1.
  EXPECT_EQ(s.mult, 2);
  EXPECT_EQ(s.shift, 1);
  EXPECT_EQ(s.textlen, 6);
}

struct WeekdayCase {
  const char* text;
  int result;
  // Seven less the number of distinct weekend days: 123456W leaves 1.
  int workdays;
  const char* weekend;  // days 1..7
  int mult;
  int shift;
};

TEST_F(IntervalParse, WeekdayMarkers) {
  // Digits before the W are weekend days and digits after it the multiplier, so 17W2.2 is days 1
  // and 7, multiplier 2, shift 1. A repeated day counts once (117W leaves 5 workdays). Days 0 and
  // 8 are refused, and so is a weekend of all seven days.
  const WeekdayCase cases[] = {
      {"WEEKDAY", 0, 5, "1000001", 1, 0},
      {"WEEKDAY17W", 0, 5, "1000001", 1, 0},
      {"WEEKDAY67W", 0, 5, "0000011", 1, 0},
      {"WEEKDAY123456W", 0, 1, "1111110", 1, 0},
      {"WEEKDAY17W2.2", 0, 5, "1000001", 2, 1},
      {"WEEKDAY117W", 0, 5, "1000001", 1, 0},
      {"WEEKDAY17W2.3", 2, 0, "", 0, 0},
      {"WEEKDAY1234567W", 102, 0, "", 0, 0},
      // Letters run on: the name is WEEKDAYW, which no interval has.
      {"WEEKDAYW", 103, 0, "", 0, 0},
      {"WEEKDAY8W", 102, 0, "", 0, 0},
      {"WEEKDAY0W", 102, 0, "", 0, 0},
  };
  for (const WeekdayCase& c : cases) {
    IntervalSpec s;
    ASSERT_EQ(intparse(c.text, -1, &s), c.result) << c.text;
    if (c.result) continue;
    EXPECT_EQ(s.code, 27);
    EXPECT_EQ(s.workdays, c.workdays) << c.text;
    // s.weekend holds the numbers 0 and 1, not characters, hence the subtraction of '0'.
    for (int d = 0; d < 7; ++d) EXPECT_EQ(s.weekend[d], c.weekend[d] - '0') << c.text << " day " << d + 1;
    EXPECT_EQ(s.mult, c.mult) << c.text;
    EXPECT_EQ(s.shift, c.shift) << c.text;
  }
}

// Parses text and writes it back through intname. It returns "" when intname fails, with the code
// in *result; cap must not exceed the 64 bytes of buf.
std::string nameOf(const char* text, int cap = 32, int* result = nullptr) {
  IntervalSpec s;
  EXPECT_EQ(intparse(text, -1, &s), 0) << text;
  char buf[64];
  // In and out: the capacity going in, the length without the NUL coming back.
  int32_t c = cap;
  const int r = intname(buf, &c, &s);
  if (result) *result = r;
  if (r != 0) return "";
  EXPECT_EQ(c, (int32_t)std::strlen(buf));
  return buf;
}

TEST_F(IntervalParse, CanonicalText) {
  // A multiplier with no shift ends in a period, as in MONTH2. and OBS3., and WEEK gets an
  // explicit 1 where DTWEEK does not. The weekend 17 is the default and is left out, in whichever
  // order its days were given. DT is dropped from DTHOUR but replaces the T of TDAY.
  const std::pair<const char*, const char*> cases[] = {
      {"MONTHS2.2", "MONTH2.2"}, {"QTR", "QTR"},           {"QTR.3", "QTR.3"},      {"MONTH2", "MONTH2."},
      {"WEEK", "WEEK1."},        {"WEEKS2.3", "WEEK2.3"},  {"DTWEEK", "DTWEEK"},    {"WEEKDAY", "WEEKDAY"},
      {"WEEKDAY67W", "WEEKDAY67W"}, {"WEEKDAY71W", "WEEKDAY"}, {"DTDAY", "DTDAY"},  {"DTHOUR", "HOUR"},
      {"TDAY", "DTDAY"},         {"3", "OBS3."},           {"ANNUAL.4", "YEAR.4"},  {"weekday17w2.2", "WEEKDAY2.2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(nameOf(in), out) << in;
  int r = 0;
  // MONTH2.2 has 8 characters, so 9 is the smallest capacity that works.
  EXPECT_EQ(nameOf("MONTH2.2", 8, &r), "");
  EXPECT_EQ(r, 101);  // the NUL needs room
  EXPECT_EQ(nameOf("MONTH2.2", 9, &r), "MONTH2.2");
  IntervalSpec s{};
  int32_t cap = 8;
  EXPECT_EQ(intname(nullptr, &cap, &s), 1001);
}

struct FormatCase {
  const char* text;
  const char* name;
  int width;
  // Two less than width for each format here except DATETIME, where both are equal.
  int width2;
};

TEST_F(IntervalParse, DefaultFormats) {
  // A shift can change the format, not just its width: QTR gives YYQC but QTR.2 gives MONYY, and
  // YEAR.7 also moves to MONYY. For HOUR and MINUTE the name stays and the width grows by 3.
  const FormatCase cases[] = {
      {"MONTH", "MONYY", 7, 5},      {"DTMONTH", "DTMONYY", 7, 5}, {"QTR", "YYQC", 6, 4},
      {"QTR.2", "MONYY", 7, 5},      {"HOUR", "DATETIME", 10, 10}, {"HOUR2.2", "DATETIME", 13, 13},
      {"MINUTE", "DATETIME", 13, 13}, {"MINUTE2.2", "DATETIME", 16, 16}, {"SECOND", "DATETIME", 16, 16},
      {"OBS", "F", 6, 4},            {"3", "F", 6, 4},             {"WEEK", "WEEKDATX", 17, 15},
      {"DTWEEK", "DTWKDATX", 17, 15}, {"R445MON", "WEEKV", 9, 7},   {"DTYEARV", "DTWEEKV", 9, 7},
      {"YEAR", "YEAR", 4, 2},        {"YEAR.7", "MONYY", 7, 5},    {"DAY", "DATE", 9, 7},
      {"DTSEMIMONTH", "DTDATE", 9, 7}, {"SEMIYEAR", "MONYY", 7, 5},
  };
  for (const FormatCase& c : cases) {
    IntervalSpec s;
    ASSERT_EQ(intparse(c.text, -1, &s), 0) << c.text;
    char name[32];
    int16_t n = 0, w = 0, w2 = 0;
    EXPECT_EQ(intformat(&s, name, &n, &w, &w2), 0) << c.text;
    EXPECT_EQ(std::string(name, (size_t)n), c.name) << c.text;
    EXPECT_EQ(w, c.width) << c.text;
    EXPECT_EQ(w2, c.width2) << c.text;
  }
  char name[32];
  int16_t n = 0, w = 0, w2 = 0;
  // A null specification returns 1 yet still fills in a fallback, D with width 9, so a nonzero
  // result does not mean the outputs were left alone.
  EXPECT_EQ(intformat(nullptr, name, &n, &w, &w2), 1);
  EXPECT_EQ(std::string(name, (size_t)n), "D");
  EXPECT_EQ(w, 9);
  IntervalSpec none;
  ASSERT_EQ(intparse("NONE", -1, &none), 0);
  // NONE parses successfully but has no display format of its own, so it returns 1 as well.
  EXPECT_EQ(intformat(&none, name, &n, &w, &w2), 1);
}

// Scale 0 alone does not tell an unknown format from a known one without a time scale; category
// does, with -1 for unknown and 0 for DOLLAR. Trailing blanks are ignored, but a width is not:
// DATE9 is unknown.
TEST_F(IntervalParse, FormatScaleAndCategory) {
  const struct {
    const char* name;
    char scale;
    int category;
  } cases[] = {
      {"DATE", 'd', 8},      {"DATETIME", 's', 10}, {"TIME", 's', 9},   {"BEST", 'o', 4},
      {"$CHAR", 0, 0},       {"DOLLAR", 0, 0},      {"NOSUCHFMT", 0, -1}, {"DATE9", 0, -1},
      {"DATE   ", 'd', 8},   {"DTWEEKV", 's', 10},  {"WEEKV", 'd', 8},  {"MONYY", 'd', 8},
      {"LOGPROB", 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatscale(c.name, (int32_t)std::strlen(c.name)), c.scale) << c.name;
    EXPECT_EQ(formatcategory(c.name, (int32_t)std::strlen(c.name)), c.category) << c.name;
  }
  // Every format that a built-in interval chooses is in the catalogue.
  for (const char* t : {"MONTH", "DTMONTH", "QTR", "DTQTR", "DTYEAR", "WEEK", "DTWEEK", "DTR445YR", "DTDAY",
                        "HOUR", "YEAR"}) {
    IntervalSpec s;
    ASSERT_EQ(intparse(t, -1, &s), 0);
    char name[32];
    int16_t n = 0, w = 0, w2 = 0;
    intformat(&s, name, &n, &w, &w2);
    // The format's scale must equal the interval's, or date values would be shown through a
    // datetime format or the reverse.
    EXPECT_EQ(formatscale(name, n), s.scale) << t;
  }
}

}  // namespace
