// Calendar conversions and interval counting between two time values.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/msg.h"
#include "tarvelix/intervals/intervals.h"
#include "tarvelix/frame/machine.h"

namespace {

constexpr double kFirstDate = -138061;  // 1 January 1582
constexpr double kLastDate = 6589335;
constexpr int64_t kDay0 = 715815;  // 1 January 1960 on the count below

// Days from 1 March of year 0 (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // January and February count as the end of the previous year, so a leap day is the last day of
  // its shifted year. 1 January 1960 becomes year 1959, month index 10: doy = 1532 / 5 = 306, doe
  // = 131427, and era 4 gives 584388 + 131427 = 715815, which is kDay0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe;
}

void civilFromDays(int64_t z, int64_t* y, int64_t* m, int64_t* d) {
  // Division truncates toward zero, so negative day numbers are shifted first to round the era
  // down and keep doe in 0 to 146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days passed so far before dividing by 365. The last term matters on the
  // final day of an era: doe = 146096 would otherwise give 146000 / 365 = 400, a year past the
  // end.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yoe + era * 400 + (*m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Day number of a date for the actual/actual count.
int64_t dayNumber(int32_t m, int32_t d, int32_t y) {
  // In January and February this year's leap day has not happened yet, so leap days are counted
  // through the previous year.
  const double yp = m < 3 ? y - 1 : y;
  // Corrects for counting 31 days a month. For March it is (int)3.5 = 3, and 62 - 3 = 59 is the
  // length of January and February in a common year; the leap day comes from the yp terms.
  const int64_t c = m < 3 ? 0 : (int64_t)(0.4 * m + 2.3);
  return 365LL * y + 31LL * m + d - 31 + (int64_t)(yp * 0.25) - (int64_t)(yp / 100) + (int64_t)(yp / 400) - c;
}

// Rounds down where C++ truncates, so periods before 1960 keep their own numbers: floorDiv(-1, 12)
// is -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Retail weeks before each retail month.
constexpr int32_t k445[12] = {0, 4, 8, 13, 17, 21, 26, 30, 34, 39, 43, 47};
constexpr int32_t k454[12] = {0, 4, 9, 13, 17, 22, 26, 30, 35, 39, 43, 48};
constexpr int32_t k544[12] = {0, 5, 9, 13, 18, 22, 26, 31, 35, 39, 44, 48};

uint64_t bitsOf(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

}  // namespace

// Builds a NaN that carries its letter as the complemented byte in bits 40 to 47; '.' (0x2E) is
// stored as 0xD1. Lower case folds to upper, underscore and dash share one code, and other codes
// become '.'.
double missingfromcode(uint16_t code) {
  char c = '.';
  if (code >= 'A' && code <= 'Z') c = (char)code;
  else if (code >= 'a' && code <= 'z') c = (char)(code - 'a' + 'A');
  else if (code == '_' || code == '-') c = '-';
  const uint64_t bits = 0xFFFF000000000000ull | ((uint64_t)(uint8_t)~(uint8_t)c << 40);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// NaNs without a letter tag also count as missing.
bool intismissing(double v) { return (bitsOf(v) >> 48) == 0xFFFF || std::isnan(v); }

// Returns 0 for a value that is not missing, and '.' for a NaN with no recognised tag, so a caller
// can compare letters directly.
char intmissingcode(double v) {
  const uint64_t b = bitsOf(v);
  if ((b >> 48) != 0xFFFF) return std::isnan(v) ? '.' : 0;
  const char c = (char)(uint8_t)~(uint8_t)(b >> 40);
  if (c == '.' || c == '-' || (c >= 'A' && c <= 'Z')) return c;
  return '.';
}

// Returns 1 and leaves the outputs untouched for a non-finite or huge value; the limit keeps the
// year within int32_t. Fractions round down, so -0.5 belongs to 31 December 1959.
int32_t intdatesplit(int32_t* month, int32_t* day, int32_t* year, double date) {
  if (!std::isfinite(date) || std::fabs(date) > 1e9) return 1;
  int64_t y, m, d;
  civilFromDays((int64_t)std::floor(date) + kDay0, &y, &m, &d);
  *month = (int32_t)m;
  *day = (int32_t)d;
  *year = (int32_t)y;
  return 0;
}

double intdatefromparts(int32_t month, int32_t day, int32_t year) {
  return (double)(daysFromCivil(year, month, day) - kDay0);
}

// Returns 1 for Sunday to 7 for Saturday, and 0 for an unusable date. The second modulo keeps
// dates before 1960 in range: -6 gives -1, then 6, hence Saturday.
int32_t intweekday(double date) {
  if (!std::isfinite(date) || std::fabs(date) > 1e9) return 0;
  // Date 0 is a Friday (6).
  const int64_t x = (((int64_t)std::floor(date) + 5) % 7 + 7) % 7;
  return (int32_t)x + 1;
}

// Splits the days between two dates by whether they fall in leap years, and needs y1 <= y2. From 1
// July 2023 to 1 July 2024 there are 184 days over 365 and 182 over 366: 366 days, fraction about
// 1.0014. Either output may be null.
void actact_days(int32_t m1, int32_t d1, int32_t y1, int32_t m2, int32_t d2, int32_t y2, int32_t* days,
                 double* fraction) {
  int64_t n365 = 0, n366 = 0;
  auto add = [&](int32_t y, int64_t n) { (leap(y) ? n366 : n365) += n; };
  if (y1 == y2) {
    add(y1, dayNumber(m2, d2, y2) - dayNumber(m1, d1, y1));
  } else {
    add(y1, dayNumber(1, 1, y1 + 1) - dayNumber(m1, d1, y1));
    for (int32_t y = y1 + 1; y < y2; ++y) add(y, leap(y) ? 366 : 365);
    add(y2, dayNumber(m2, d2, y2) - dayNumber(1, 1, y2));
  }
  if (days) *days = (int32_t)(n365 + n366);
  if (fraction) *fraction = (double)n365 / 365.0 + (double)n366 / 366.0;
}

int32_t weekdate(double date, char mode, double* year, double* week, double* weekday) {
  *year = *week = *weekday = missingfromcode('.');
  if (mode != 'U' && mode != 'W' && mode != 'V') return 2;
  int32_t m, d, y;
  if (intdatesplit(&m, &d, &y, date) != 0) return 1;
  *year = y;
  const double jan1 = intdatefromparts(1, 1, y);
  const int32_t wd = intweekday(date);
  int32_t m0, d0, y0, yday = 0;
  intdatesplit(&m0, &d0, &y0, jan1);
  // yday is the zero-based day of the year and stays 0 when the date is itself 1 January.
  if (!(m0 == m && d0 == d && y0 == y)) {
    double frac;
    actact_days(m0, d0, y0, m, d, y, &yday, &frac);
  }
  if (mode == 'U') {
    *week = (yday + 7 - (wd - 1)) / 7.0;
    *weekday = wd;
  } else if (mode == 'W') {
    *week = (yday + 7 - ((wd + 5) % 7)) / 7.0;
    *weekday = wd == 1 ? 7 : wd - 1;
  } else if (mode == 'V') {
    const int w0 = wd - 1;
    // Days from the Monday of ISO week 1 to day t of the year, negative when t falls before it.
    // 382 is 4 plus a multiple of 7. For Friday 1 January 2021, t = 0 and w0 = 5 give 0 - 6 + 3 =
    // -3.
    auto days = [&](int64_t t) { return t - (((t - w0 + 382) % 7 + 7) % 7) + 3; };
    int64_t r = days(yday);
    // The date belongs to the last week of the previous year, so it is measured again from that
    // year's start: for 1 January 2021, days(366) = 368, which is week 53 of 2020.
    if (r < 0) {
      y -= 1;
      r = days(yday + 365 + (leap(y) ? 1 : 0));
    } else {
      // Late December can belong to week 1 of the next year: Monday 30 December 2024 has t = 364 -
      // 366 = -2, giving 0.
      const int64_t d2 = days(yday - (365 + (leap(y) ? 1 : 0)));
      if (d2 >= 0) {
        y += 1;
        r = d2;
      }
    }
    *year = y;
    *week = (double)(r / 7 + 1);
    *weekday = w0 == 0 ? 7 : w0;
  }
  return 0;
}

int32_t retail_period(int32_t* month, int32_t* day, int32_t* year, double date, int32_t pattern) {
  *month = *day = *year = 0;
  // Pattern 0 means ordinary calendar months.
  if (pattern == 0) return intdatesplit(month, day, year, date);
  const int32_t* t = pattern == 445 ? k445 : pattern == 454 ? k454 : pattern == 544 ? k544 : nullptr;
  if (!t) return -2;
  double Y, W, dow;
  if (const int32_t rc = weekdate(date, 'V', &Y, &W, &dow); rc != 0) return rc;
  *year = (int32_t)Y;
  // Week 53 passes every table entry and stays in month 12. With 445, week 5 stops at t[2] = 8, so
  // it is month 2, and its day is 7 * (5 - 1 - 4) plus the weekday.
  int mo = 12;
  for (int i = 0; i < 12; ++i)
    if (W <= t[i]) {
      mo = i;
      break;
    }
  // W >= 1 and t[0] = 0, so the loop never stops at 0.
  *month = mo;
  *day = 7 * ((int32_t)W - 1 - t[mo - 1]) + (int32_t)dow;
  return 0;
}

// Counts the period boundaries crossed, not the time elapsed, so a move backwards gives a negative
// count. Bad input gives the ordinary missing value.
double zintck2(const IntervalSpec* spec, double from, double to) {
  const double miss = missingfromcode('.');
  if (!spec) return miss;
  const int code = spec->code;
  for (double v : {from, to}) {
    if (intismissing(v)) {
      const char c = intmissingcode(v);
      if (c == '-') return miss;
      if (!(code == kIntervalCustom && (c == 'M' || c == 'I'))) return miss;
    } else if (std::fabs(v) > kSqrtMaxDoubleOver100) {
      return miss;
    }
  }
  if (!intismissing(from)) from = std::floor(from);
  if (!intismissing(to)) to = std::floor(to);
  const int64_t m = spec->mult > 0 ? spec->mult : 1;
  const int64_t s = spec->shift;

  if (code == 1) {
    if (spec->scale != 'o') return miss;
    return std::floor(to / spec->mult) - std::floor(from / spec->mult);
  }
  if (code == kIntervalCustom) {
    // custcount loads the table into this local work on demand, so it must be released here once
    // the count is taken.
    IntervalWork work{*spec, nullptr};
    const double r = custcount(&work, from, to);
    if (work.table) custinthandle_release(work.table);
    return r;
  }
  if (code == 0) return to - from;
  if (code >= 2 && code <= 24) {
    if (spec->scale == 'd') {
      from *= 86400;
      to *= 86400;
    } else if (spec->scale != 's') {
      return miss;
    }
    double n, sp;
    if (code == 10) n = (double)m, sp = (double)s;
    else if (code == 15) n = 60.0 * (double)m, sp = 60.0 * (double)s;
    else if (code == 20) n = 3600.0 * (double)m, sp = 3600.0 * (double)s;
    else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "zintck2: bad intcode=%i", code);
      qzInternalError(buf);
      return miss;
    }
    // Boundaries lie at sp plus multiples of n, and adding n - sp moves them onto multiples of n.
    // With code 20, m = 6 and s = 2, second 7199 becomes 21599 (period 0) and 7200 becomes 21600
    // (period 1).
    const double off = sp != 0 ? n - sp : 0;
    return std::floor((to + off) / n) - std::floor((from + off) / n);
  }
  if (spec->scale == 's') {
    from = std::floor(from / 86400);
    to = std::floor(to / 86400);
  } else if (spec->scale != 'd') {
    return miss;
  }
  // Checked before the narrowing to int32_t below.
  if (from < kFirstDate || from > kLastDate || to < kFirstDate || to > kLastDate) return miss;
  const int32_t df = (int32_t)from, dt = (int32_t)to;
  int64_t i1, i2, n, sp;
  if (code == 64) {
    double y1, w1, x1, y2, w2, x2;
    if (weekdate(df, 'V', &y1, &w1, &x1) != 0 || weekdate(dt, 'V', &y2, &w2, &x2) != 0) return miss;
    // Each ISO year gets 52 slots, with week 53 sharing the slot of week 52. Subtracting 101921 =
    // 52 * 1960 + 1 makes week 1 of 1960 index 0.
    i1 = 52 * (int64_t)y1 + (int64_t)std::min(w1, 52.0) - 101921;
    i2 = 52 * (int64_t)y2 + (int64_t)std::min(w2, 52.0) - 101921;
    n = 52 * m;
    sp = s;
  } else if (code >= 25 && code <= 31) {
    if (code == 27) {
      // Numbers the workdays, with weekend days taking the number of the workday before them. With
      // a Saturday and Sunday weekend, Friday day 0 and Sunday day 2 give 0, and Monday day 3
      // gives 1. The guard ends the walk if all seven days are flagged.
      auto ordinal = [&](int64_t d) {
        int64_t x = ((d + 5) % 7 + 7) % 7;
        int guard = 0;
        while (spec->weekend[x] && guard++ < 7) {
          x = x == 0 ? 6 : x - 1;
          --d;
        }
        const int64_t q = floorDiv(d, 7), r = d - q * 7;
        int64_t o = q * spec->workdays;
        for (int64_t k = 0; k < r; ++k)
          if (!spec->weekend[(6 + k) % 7]) ++o;
        return o;
      };
      i1 = ordinal(df);
      i2 = ordinal(dt);
    } else {
      i1 = df;
      i2 = dt;
    }
    n = code == 30 || code == 31 ? 7 * m : m;
    // Day 0 is a Friday, so these offsets move the week start: with s = 0 and m = 1, code 30
    // breaks on day 2, a Sunday, and code 31 on day 3, a Monday.
    sp = code == 30 ? s - 5 : code == 31 ? s - 4 : s;
  } else {
    const int pattern = (code >= 46 && code <= 48) || (code >= 51 && code <= 53) || (code >= 61 && code <= 63)
                            ? (code % 5 == 1 ? 445 : code % 5 == 2 ? 454 : 544)
                            : 0;
    int32_t m1, d1, y1, m2, d2, y2;
    if (retail_period(&m1, &d1, &y1, df, pattern) != 0) return miss;
    if (retail_period(&m2, &d2, &y2, dt, pattern) != 0) return miss;
    // Months since January 1960, calendar or retail according to the pattern; earlier months are
    // negative.
    const int64_t M1 = 12LL * (y1 - 1960) + m1 - 1, M2 = 12LL * (y2 - 1960) + m2 - 1;
    sp = s;
    if (code == 35) {
      i1 = 3 * M1 + (d1 > 10) + (d1 > 20);
      i2 = 3 * M2 + (d2 > 10) + (d2 > 20);
      n = m;
    } else if (code == 40) {
      i1 = 2 * M1 + (d1 > 15);
      i2 = 2 * M2 + (d2 > 15);
      n = m;
    } else if (code >= 45 && code <= 63 && code != 49 && code != 54 && (code <= 55 || code >= 60)) {
      i1 = M1;
      i2 = M2;
      n = code <= 48 ? m : code <= 53 ? 3 * m : code == 55 ? 6 * m : 12 * m;
    } else {
      char buf[64];
      std::snprintf(buf, sizeof buf, "zintck2: invalid intcode=%i", code);
      qzInternalError(buf);
      return miss;
    }
  }
  // Same shift as for seconds, in the units of i1 and i2. Code 60 with m = 1 and s = 6 breaks at
  // July: June 1960 is (5 + 6) / 12 = 0, July is 12 / 12 = 1.
  const int64_t off = sp != 0 ? n - sp : 0;
  return (double)(floorDiv(i2 + off, n) - floorDiv(i1 + off, n));
}
