// Day counts, week dates, retail calendars and interval counting.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "tarvelix/intervals/intervals.h"
#include "test/support/fakehost.h"

namespace {

// 1 January 1960 is day 0.
double ymd(int y, int m, int d) { return intdatefromparts(m, d, y); }

// The fraction adds up, for each calendar year touched, the days that fall in it divided by that
// year's length. From 1 July 2019 to 1 July 2020 this is 184/365 + 182/366 = 1.00137..., for 366
// days. The start day counts and the end day does not, so 31 December 2019 to 1 January 2020 is
// 1/365.
TEST(ActualActual, Table) {
  const struct {
    int m1, d1, y1, m2, d2, y2, days;
    double fraction;
  } cases[] = {
      {1, 1, 2019, 1, 1, 2021, 731, 2.0},
      {7, 1, 2019, 7, 1, 2020, 366, 1.0013773486039375},
      {2, 28, 2020, 3, 1, 2020, 2, 2.0 / 366},
      {12, 31, 2019, 1, 1, 2020, 1, 1.0 / 365},
      {5, 5, 2021, 5, 5, 2021, 0, 0.0},
      {3, 1, 2021, 2, 1, 2021, -28, -28.0 / 365},
      {1, 1, 1999, 1, 1, 2001, 731, 2.0},
  };
  for (const auto& c : cases) {
    // Neither start value occurs in the table, so an output that is left unwritten fails.
    int32_t days = -999;
    double f = -1;
    actact_days(c.m1, c.d1, c.y1, c.m2, c.d2, c.y2, &days, &f);
    EXPECT_EQ(days, c.days) << c.y1 << "-" << c.m1 << "-" << c.d1;
    // The comparison has no tolerance, so even a different order of divisions and additions in
    // actact_days can break it.
    EXPECT_EQ(f, c.fraction) << c.y1 << "-" << c.m1 << "-" << c.d1;
  }
}

// A fixture row holds the day number that starts a week, with its ISO year and week. The seven
// days from there must share both while the weekday runs from 1 to 7.
TEST(WeekDate, IsoCalendarOver1900To2100) {
  std::ifstream in(std::string(TVX_SOURCE_DIR) + "/test/intervals/fixtures/isoweeks.csv");
  ASSERT_TRUE(in) << "fixture missing";
  std::string line;
  std::getline(in, line);
  int mondays = 0;
  while (std::getline(in, line)) {
    int day, y, w;
    ASSERT_EQ(std::sscanf(line.c_str(), "%d,%d,%d", &day, &y, &w), 3);
    for (int k = 0; k < 7; ++k) {
      double yy, ww, wd;
      ASSERT_EQ(weekdate(day + k, 'V', &yy, &ww, &wd), 0);
      ASSERT_EQ(yy, y) << "day " << day + k;
      ASSERT_EQ(ww, w) << "day " << day + k;
      ASSERT_EQ(wd, k + 1) << "day " << day + k;
    }
    ++mondays;
  }
  // Two centuries hold about 10,490 weeks. Without this check an empty or cut-off fixture would
  // pass, because the loop would compare little or nothing.
  EXPECT_GT(mondays, 10000);
}

// In mode 'V' a week belongs to the year that holds its Thursday. Friday 1 January 2021 is
// therefore day 5 of week 53 of 2020, and Monday 29 December 2014 opens week 1 of 2015.
TEST(WeekDate, Modes) {
  double y, w, d;
  weekdate(ymd(2020, 12, 31), 'V', &y, &w, &d);
  EXPECT_EQ(y, 2020);
  EXPECT_EQ(w, 53);
  EXPECT_EQ(d, 4);
  weekdate(ymd(2021, 1, 1), 'V', &y, &w, &d);
  EXPECT_EQ(y, 2020);
  EXPECT_EQ(w, 53);
  EXPECT_EQ(d, 5);
  weekdate(ymd(2014, 12, 29), 'V', &y, &w, &d);
  EXPECT_EQ(y, 2015);
  EXPECT_EQ(w, 1);
  EXPECT_EQ(d, 1);
  // 'U' counts weekdays from Sunday and 'W' from Monday, so this Wednesday is day 4 and then day
  // 3. The week keeps its fraction: (0 + 7 - 3) / 7 = 4/7 and (0 + 7 - 2) / 7 = 5/7, from the
  // zero-based day of the year and the days since the week began.
  weekdate(ymd(2020, 1, 1), 'U', &y, &w, &d);
  EXPECT_EQ(y, 2020);
  EXPECT_DOUBLE_EQ(w, 4.0 / 7);
  EXPECT_EQ(d, 4);
  weekdate(ymd(2020, 1, 1), 'W', &y, &w, &d);
  EXPECT_DOUBLE_EQ(w, 5.0 / 7);
  EXPECT_EQ(d, 3);
  // An unknown mode has its own status, 2. The outputs still hold the numbers of the 'W' call, so
  // this also proves that they are overwritten.
  EXPECT_EQ(weekdate(ymd(2020, 1, 1), 'X', &y, &w, &d), 2);
  EXPECT_TRUE(intismissing(y) && intismissing(w) && intismissing(d));
}

// Dates that are not finite or lie beyond the calendar get a status and
// missing parts in every mode, never parts made of an unset year; the
// retail calendars pass the status on and leave zeros.
TEST(WeekDate, HostileDatesGiveAStatusAndNoParts) {
  const double dates[] = {NAN, INFINITY, -INFINITY, missingfromcode('.'), missingfromcode('Z'), 1e10, -1e10, 1e300,
                          -1e300};
  for (double date : dates) {
    SCOPED_TRACE(date);
    for (char mode : {'V', 'U', 'W'}) {
      double y = 7, w = 7, d = 7;
      EXPECT_EQ(weekdate(date, mode, &y, &w, &d), 1) << mode;
      EXPECT_TRUE(intismissing(y) && intismissing(w) && intismissing(d)) << mode << " " << y << " " << w << " " << d;
    }
    for (int pattern : {0, 445, 454, 544}) {
      int32_t mo = -9, da = -9, ye = -9;
      EXPECT_NE(retail_period(&mo, &da, &ye, date, pattern), 0) << pattern;
      EXPECT_EQ(mo, 0) << pattern;
      EXPECT_EQ(da, 0) << pattern;
      EXPECT_EQ(ye, 0) << pattern;
    }
    EXPECT_EQ(intweekday(date), 0);
  }
  // The far ends that are still dates keep working.
  double y, w, d;
  // 9.9e8 days are about 2.71 million years, which is still accepted, while 1e10 above is refused.
  EXPECT_EQ(weekdate(9.9e8, 'V', &y, &w, &d), 0);
  EXPECT_GT(y, 2.7e6);
  EXPECT_TRUE(w >= 1 && w <= 53);
}

// The digits of a pattern are the weeks in the three months of a quarter, counted from the Monday
// that starts the ISO year. For 2020 that is 30 December 2019, so 24 February is day 57; under 544
// the first month takes 35 days, which leaves month 2, day 22. In a 53-week year the last month
// takes the extra week, hence day 39 on 31 December under 445.
TEST(RetailPeriod, Table) {
  const struct {
    int y, m, d, pattern, month, day, year;
  } cases[] = {
      {2020, 1, 26, 445, 1, 28, 2020}, {2020, 1, 27, 445, 2, 1, 2020},  {2020, 3, 29, 445, 3, 35, 2020},
      {2020, 1, 27, 544, 1, 29, 2020}, {2020, 2, 24, 544, 2, 22, 2020}, {2020, 2, 3, 454, 2, 8, 2020}, {2020, 1, 27, 454, 2, 1, 2020},
      {2020, 12, 31, 445, 12, 39, 2020}, {2020, 12, 31, 454, 12, 32, 2020}, {2021, 1, 3, 544, 12, 35, 2020},
      {2020, 2, 29, 0, 2, 29, 2020},
  };
  for (const auto& c : cases) {
    int32_t mo = -9, da = -9, ye = -9;
    EXPECT_EQ(retail_period(&mo, &da, &ye, ymd(c.y, c.m, c.d), c.pattern), 0);
    EXPECT_EQ(mo, c.month) << c.y << "-" << c.m << "-" << c.d << " " << c.pattern;
    EXPECT_EQ(da, c.day) << c.y << "-" << c.m << "-" << c.d << " " << c.pattern;
    EXPECT_EQ(ye, c.year);
  }
  int32_t mo = -9, da = -9, ye = -9;
  // 446 is no known pattern: the status is negative and the -9 marks must give way to zeros.
  EXPECT_EQ(retail_period(&mo, &da, &ye, ymd(2020, 5, 5), 446), -2);
  EXPECT_EQ(mo, 0);
  EXPECT_EQ(da, 0);
  EXPECT_EQ(ye, 0);
}

class Count : public ::testing::Test {
 protected:
  double count(const char* text, double from, double to) {
    IntervalSpec s;
    // EXPECT is needed here because the ASSERT macros return without a value and do not compile in
    // a function that returns a double.
    EXPECT_EQ(intparse(text, -1, &s), 0) << text;
    return zintck2(&s, from, to);
  }
  FakeHost host;
};

// The count is the number of interval starts passed after "from" up to and including "to",
// negative when the dates run backwards. HOUR4.2 starts at 3600 and next at 18000, so 3599 to 3600
// gives 1 and 3600 to 17999 gives 0. WEEK starts on Sunday, WEEKV and WEEK.2 on Monday.
TEST_F(Count, BuiltInIntervals) {
  ASSERT_EQ(ymd(2020, 1, 31), 21945);
  const struct {
    const char* spec;
    double from, to, expected;
  } cases[] = {
      {"MONTH", ymd(2020, 1, 31), ymd(2020, 2, 1), 1},
      {"MONTH", ymd(2020, 3, 1), ymd(2020, 1, 1), -2},
      {"WEEK", ymd(2020, 1, 4), ymd(2020, 1, 5), 1},
      {"WEEK", ymd(2020, 1, 5), ymd(2020, 1, 11), 0},
      {"WEEKV", ymd(2020, 1, 5), ymd(2020, 1, 6), 1},
      {"WEEK.2", ymd(2020, 1, 5), ymd(2020, 1, 6), 1},
      {"WEEKDAY", ymd(2020, 1, 3), ymd(2020, 1, 4), 0},
      {"WEEKDAY", ymd(2020, 1, 3), ymd(2020, 1, 6), 1},
      {"WEEKDAY", ymd(2020, 1, 4), ymd(2020, 1, 6), 1},
      {"WEEKDAY", ymd(2020, 1, 6), ymd(2020, 1, 13), 5},
      {"WEEKDAY67W", ymd(2020, 1, 3), ymd(2020, 1, 5), 1},
      {"QTR", ymd(2020, 3, 31), ymd(2020, 4, 1), 1},
      {"QTR.2", ymd(2020, 3, 31), ymd(2020, 4, 1), 0},
      {"QTR.2", ymd(2020, 1, 31), ymd(2020, 2, 1), 1},
      {"YEAR.4", ymd(2020, 3, 31), ymd(2020, 4, 1), 1},
      {"YEAR", ymd(2019, 12, 31), ymd(2021, 1, 1), 2},
      {"TENDAY", ymd(2020, 1, 10), ymd(2020, 1, 11), 1},
      {"TENDAY", ymd(2020, 1, 20), ymd(2020, 1, 21), 1},
      {"TENDAY", ymd(2020, 1, 31), ymd(2020, 2, 1), 1},
      {"TENDAY", ymd(2020, 1, 11), ymd(2020, 1, 20), 0},
      {"SEMIMONTH", ymd(2020, 1, 15), ymd(2020, 1, 16), 1},
      {"SEMIYEAR", ymd(2020, 6, 30), ymd(2020, 7, 1), 1},
      {"DAY2", 0, 1, 0},
      {"DAY2", 1, 2, 1},
      {"DAY2.2", 0, 1, 1},
      {"DAY", 0.9, 1.1, 1},
      {"YEARV", ymd(2020, 12, 31), ymd(2021, 1, 4), 1},
      {"YEARV", ymd(2020, 12, 21), ymd(2020, 12, 28), 0},
      {"R445MON", ymd(2020, 1, 26), ymd(2020, 1, 27), 1},
      {"R445QTR", ymd(2020, 1, 27), ymd(2020, 3, 29), 0},
      {"R445QTR", ymd(2020, 3, 29), ymd(2020, 3, 30), 1},
      {"R445YR", ymd(2020, 12, 31), ymd(2021, 1, 3), 0},
      {"R445YR", ymd(2021, 1, 3), ymd(2021, 1, 4), 1},
      {"HOUR4.2", 3599, 3600, 1},
      {"HOUR4.2", 3600, 4 * 3600 + 3599, 0},
      {"MINUTE", 59, 60, 1},
      {"SECOND2", 1, 2, 1},
      {"DTDAY", 86399, 86400, 1},
      {"DTMONTH", ymd(2020, 1, 31) * 86400, ymd(2020, 2, 1) * 86400, 1},
      {"OBS3", 2, 3, 1},
      {"3", 5, 2, -1},
      {"NONE", 2, 7.5, 5},  // values are floored first
  };
  for (const auto& c : cases)
    EXPECT_EQ(count(c.spec, c.from, c.to), c.expected) << c.spec << " " << c.from << " " << c.to;
  // Time intervals over date values count the hours of the days between.
  IntervalSpec s;
  ASSERT_EQ(intparse("HOUR", -1, &s), 0);
  // The scale says how zintck2 reads the two values. With 'd' they are days, so 0 to 1 spans 24
  // hours.
  s.scale = 'd';
  EXPECT_EQ(zintck2(&s, 0, 1), 24);
}

// Values one day outside the limits give a missing count. For DTDAY the same lower limit applies
// in seconds, hence the factor 86400.
TEST_F(Count, MissingAndOutOfRange) {
  const double dot = missingfromcode('.');
  const struct {
    const char* spec;
    double from, to;
  } cases[] = {
      {"DAY", -138062, 0},        {"DAY", 0, 6589336},      {"DAY", dot, 1},
      {"DAY", 1, missingfromcode('M')}, {"DAY", missingfromcode('_'), 1}, {"DAY", 1e153, 1},
      {"DTDAY", -138062.0 * 86400, 0},
  };
  for (const auto& c : cases) EXPECT_TRUE(intismissing(count(c.spec, c.from, c.to))) << c.spec << " " << c.from;
  // Both limits are themselves valid, and the span between them is counted in full.
  EXPECT_EQ(count("DAY", -138061, 6589335), 6589335.0 + 138061);
  // OBS with another scale cannot be counted.
  IntervalSpec s;
  ASSERT_EQ(intparse("OBS", -1, &s), 0);
  s.scale = 'd';
  EXPECT_TRUE(intismissing(zintck2(&s, 1, 2)));
  // These outcomes are ordinary missing results and must not be logged as internal errors, unlike
  // the unknown codes in the next test.
  EXPECT_TRUE(host.internalErrors.empty());
}

TEST_F(Count, UnknownCodesAreReported) {
  IntervalSpec s;
  ASSERT_EQ(intparse("DAY", -1, &s), 0);
  // The code is overwritten after a good parse to reach branches that a parsed "DAY" does not
  // take. Both calls return missing and log one message, in call order.
  s.code = 12;
  s.scale = 's';
  EXPECT_TRUE(intismissing(zintck2(&s, 1, 2)));
  s.code = 36;
  s.scale = 'd';
  EXPECT_TRUE(intismissing(zintck2(&s, 1, 2)));
  ASSERT_EQ(host.internalErrors.size(), 2u);
  EXPECT_NE(host.internalErrors[0].find("zintck2: bad intcode=12"), std::string::npos) << host.internalErrors[0];
  EXPECT_NE(host.internalErrors[1].find("zintck2: invalid intcode=36"), std::string::npos) << host.internalErrors[1];
}

// The third byte from the top is the complement of the upper-cased character: 'A' is 0x41 and
// gives 0xBE, 'z' gives 0xA5 as 'Z' does. '_' is stored like '-', and '?' falls back to the
// ordinary '.'.
TEST(MissingValues, Codes) {
  const struct {
    uint16_t code;
    uint64_t bits;
  } cases[] = {
      {'.', 0xFFFFD10000000000ull}, {'_', 0xFFFFD20000000000ull}, {'-', 0xFFFFD20000000000ull},
      {'A', 0xFFFFBE0000000000ull}, {'z', 0xFFFFA50000000000ull}, {'?', 0xFFFFD10000000000ull},
  };
  for (const auto& c : cases) {
    const double v = missingfromcode(c.code);
    uint64_t b;
    // Missing values are NaNs and compare unequal even to themselves, so the test compares their
    // bits.
    std::memcpy(&b, &v, sizeof b);
    EXPECT_EQ(b, c.bits) << (char)c.code;
    EXPECT_TRUE(intismissing(v));
  }
  EXPECT_EQ(intmissingcode(missingfromcode('m')), 'M');
  EXPECT_EQ(intmissingcode(3.5), 0);
}

}  // namespace
