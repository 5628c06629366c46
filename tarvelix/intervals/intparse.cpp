// Interval names and the parser of interval specifications.
#include <cstring>
#include <string_view>

#include "host/msg.h"
#include "host/textcase.h"
#include "tarvelix/intervals/intervals.h"

namespace {

// Parses interval text made of a name, optional weekend digits closed by W, a multiplier, and a
// shift after a dot. intparse works on an upper-case copy, marks where each part starts, then
// looks the name up in the fixed table and, failing that, among the session's custom intervals.
// The number parts are read only once the code is known, because the code limits the shift and
// decides whether a weekend is allowed. A custom interval gets its scale from its display format
// and must also have readable periods.
struct NameRow {
  const char* name;
  int code;
};

// Canonical names first, then the aliases; matching is exact.
constexpr NameRow kNames[] = {
    {"NONE", 0},       {"OBS", 1},         {"SECOND", 10},     {"SECONDS", 10},     {"SEC", 10},
    {"MINUTE", 15},    {"MINUTES", 15},    {"MIN", 15},        {"HOUR", 20},        {"HOURLY", 20},
    {"HOURS", 20},     {"HR", 20},         {"DAY", 25},        {"DAILY", 25},       {"DAYS", 25},
    {"WEEKDAY", 27},   {"WEEKDAYS", 27},   {"WEEK", 30},       {"WEEKLY", 30},      {"WEEKS", 30},
    {"WEEKV", 31},     {"TENDAY", 35},     {"SEMIMONTH", 40},  {"SEMIMONTHLY", 40}, {"SEMIMONTHS", 40},
    {"SEMIMON", 40},   {"MONTH", 45},      {"MONTHLY", 45},    {"MONTHS", 45},      {"MON", 45},
    {"R445MON", 46},   {"R454MON", 47},    {"R544MON", 48},    {"QTR", 50},         {"QUARTER", 50},
    {"QUARTERLY", 50}, {"QUARTERS", 50},   {"QTRLY", 50},      {"QTRS", 50},        {"R445QTR", 51},
    {"R454QTR", 52},   {"R544QTR", 53},    {"SEMIYEAR", 55},   {"SEMIYEARLY", 55},  {"SEMIYEARS", 55},
    {"SEMIYR", 55},    {"SEMIANNUAL", 55}, {"SEMIANN", 55},    {"YEAR", 60},        {"YEARS", 60},
    {"YEARLY", 60},    {"YR", 60},         {"ANNUAL", 60},     {"ANNUALLY", 60},    {"ANNUALS", 60},
    {"R445YR", 61},    {"R454YR", 62},     {"R544YR", 63},     {"YEARV", 64},
};

// maxShift is the number of shift steps in one interval, so it grows with the multiplier: WEEK2
// takes shifts 1 to 14. The row 'A' stands for custom intervals and has no name of its own, which
// is why intcodename passes over it.
struct CodeRow {
  int code;
  const char* name;
  int maxShift;
};

constexpr CodeRow kCodes[] = {
    {0, "NONE", 1},       {1, "OBS", 1},        {10, "SECOND", 1},  {15, "MINUTE", 1},    {20, "HOUR", 1},
    {25, "DAY", 1},       {27, "WEEKDAY", 1},   {30, "WEEK", 7},    {31, "WEEKV", 7},     {35, "TENDAY", 1},
    {40, "SEMIMONTH", 1}, {45, "MONTH", 1},     {46, "R445MON", 1}, {47, "R454MON", 1},   {48, "R544MON", 1},
    {50, "QTR", 3},       {51, "R445QTR", 3},   {52, "R454QTR", 3}, {53, "R544QTR", 3},   {55, "SEMIYEAR", 6},
    {60, "YEAR", 12},     {61, "R445YR", 12},   {62, "R454YR", 12}, {63, "R544YR", 12},   {64, "YEARV", 52},
    {'A', "", 1},
};

constexpr int64_t kInt32Max = 2147483647;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Decimal value of a run of digits, saturated just above the 32-bit range.
int64_t digitsValue(std::string_view d) {
  int64_t v = 0;
  for (char c : d) {
    v = v * 10 + (c - '0');
    // Clamping after each digit keeps the next multiplication by 10 well inside 64 bits, however
    // long the run is.
    if (v > kInt32Max) v = kInt32Max + 1;
  }
  return v;
}

// An empty run counts as digits, so a name ending in a bare dot passes; callers that need a value
// test for empty themselves.
bool allDigits(std::string_view d) {
  for (char c : d)
    if (!isDigit(c)) return false;
  return true;
}

// Position of the retail digits that belong to a retail-calendar name, or -1.
int retailDigits(std::string_view w) {
  size_t p = std::string_view::npos;
  for (const char* pat : {"445", "454", "544"}) {
    p = w.find(pat);
    if (p != std::string_view::npos) break;
  }
  // The digits count only directly after an R and before YR, QTR or MON. In DTR445MON they are
  // found at position 3; any other digits end the name.
  if (p == std::string_view::npos || p == 0 || w[p - 1] != 'R') return -1;
  const size_t n = w.size();
  if (p + 5 <= n && w.substr(p + 3, 2) == "YR") return (int)p;
  if (p + 6 <= n && (w.substr(p + 3, 3) == "QTR" || w.substr(p + 3, 3) == "MON")) return (int)p;
  return -1;
}

}  // namespace

int32_t intnamematch(const char* name, int32_t length) {
  if (!name || length < 1) return -1;
  const std::string_view n(name, (size_t)length);
  for (const NameRow& r : kNames)
    if (n == r.name) return r.code;
  return -1;
}

int32_t intshiftbound(int code) {
  for (const CodeRow& r : kCodes)
    if (r.code == code) return r.maxShift;
  return 1;
}

const char* intcodename(int code) {
  for (const CodeRow& r : kCodes)
    if (r.code == code && code != 'A') return r.name;
  return "NONE";
}

int32_t intparse(const char* text, int32_t length, IntervalSpec* spec) {
  if (!spec || !text) return 1001;
  if (length < 0) length = (int32_t)std::strlen(text);
  if (length < 1 || length > kIntervalTextMax) return 101;
  // The record is cleared only after the argument and length checks, so results 1001 and 101 leave
  // it untouched. Later errors leave it partly filled.
  std::memset(spec, 0, sizeof *spec);
  std::memcpy(spec->text, text, (size_t)length);
  spec->textlen = (int16_t)length;
  spec->mult = 1;

  char work[kIntervalTextMax];
  for (int i = 0; i < length; ++i) work[i] = asciiUpper(text[i]);
  const std::string_view w(work, (size_t)length);

  const int retail = retailDigits(w);
  // L becomes the length of the name: letters plus the three retail digits. R445MON2 gives L = 7,
  // leaving 2 as the multiplier.
  int L = 0;
  while (L < length && (isLetter(w[L]) || (retail >= 0 && L >= retail && L < retail + 3))) ++L;

  // For WEEKDAY17W, L is 7 and wmark 9. A second W, a W after the dot or any other character sends
  // the text to the custom-name branch.
  int dot = -1, wmark = -1;
  bool other = false;
  for (int i = L; i < length; ++i) {
    const char c = w[i];
    if (isDigit(c)) continue;
    if (c == '.') {
      if (dot >= 0) return 102;
      dot = i;
    } else if (c == 'W' && wmark < 0 && dot < 0) {
      wmark = i;
    } else {
      other = true;
      break;
    }
  }

  bool prefixScale = false;
  int code = -1;
  bool wholeIsName = false;
  if (other) {
    // A name with characters other than letters: only a custom interval.
    const size_t last = w.rfind('.');
    std::string_view cand = w;
    dot = -1;
    if (last != std::string_view::npos) {
      if (!allDigits(w.substr(last + 1))) return 102;
      cand = w.substr(0, last);
      dot = (int)last;
    }
    while (!cand.empty() && isDigit(cand.back())) cand.remove_suffix(1);
    L = (int)cand.size();
    wmark = -1;
  } else if (L == 0) {
    if (wmark >= 0) return 102;
    // Number only: a number of observations; no shift is allowed.
    const std::string_view m = w.substr(0, dot >= 0 ? (size_t)dot : w.size());
    if (!m.empty()) {
      const int64_t v = digitsValue(m);
      if (v > kInt32Max || v == 0) return 1;
      spec->mult = (int32_t)v;
    }
    if (dot >= 0 && dot + 1 < length) return 2;
    spec->scale = 'o';
    spec->code = 1;
    return 0;
  } else {
    std::string_view name = w.substr(0, (size_t)L);
    // Strips DT or T to find the base name, so DTMONTH looks up MONTH. T followed by E is kept, or
    // TENDAY would lose its first letter.
    if (name.size() > 1 && name[0] == 'D' && name[1] == 'T') {
      prefixScale = true;
      name.remove_prefix(2);
    } else if (name.size() > 1 && name[0] == 'T' && name[1] != 'E') {
      prefixScale = true;
      name.remove_prefix(1);
    }
    if (name.size() >= 2) code = intnamematch(name.data(), (int32_t)name.size());
  }

  if (code < 0) {
    // The name without its digits comes first: CAL2024 is CAL with multiplier 2024 if CAL exists,
    // and only otherwise an interval named CAL2024. Both lookups use the text with any DT or T
    // prefix still on it.
    int32_t r = custintfind(text, L);
    if (r <= 0) {
      r = custintfind(text, length);
      if (r <= 0) return 103;
      wholeIsName = true;
    }
    code = r;
  }
  spec->code = (uint8_t)code;

  if (code == 27) {
    if (wmark < 0) {
      spec->weekend[0] = spec->weekend[6] = 1;
    } else {
      const int k = wmark - L;
      // At most six digits are taken, so at least one workday always remains.
      if (k < 1 || k > 6) return 102;
      for (int i = L; i < wmark; ++i) {
        if (w[i] < '1' || w[i] > '7') return 102;
        spec->weekend[w[i] - '1'] = 1;
      }
    }
    int work_ = 0;
    // Workdays are counted from the flags, so a repeated digit counts once: WEEKDAY117W has 5
    // workdays.
    for (uint8_t d : spec->weekend) work_ += d ? 0 : 1;
    spec->workdays = (uint8_t)work_;
  } else if (wmark >= 0) {
    return 102;
  }

  // When the whole text is the name, nothing is left to read and the multiplier stays 1 and the
  // shift 0.
  const int restStart = wholeIsName ? length : (wmark >= 0 ? wmark + 1 : L);
  if (restStart < length) {
    if (code == 0) return 103;
    const int multEnd = (dot >= restStart) ? dot : length;
    const std::string_view md = w.substr((size_t)restStart, (size_t)(multEnd - restStart));
    if (!md.empty()) {
      if (!allDigits(md)) return 102;
      const int64_t v = digitsValue(md);
      if (v > kInt32Max || v == 0) return 1;
      spec->mult = (int32_t)v;
    }
    if (dot >= restStart && dot + 1 < length) {
      const std::string_view sd = w.substr((size_t)dot + 1);
      if (!allDigits(sd)) return 102;
      const int64_t s = digitsValue(sd);
      if (s > kInt32Max || s == 0) return 2;
      // The product is taken in 64 bits so that a large multiplier cannot overflow. YEAR2.24 is
      // accepted, since 2 * 12 = 24, and YEAR2.25 is refused.
      if (s > (int64_t)spec->mult * intshiftbound(code)) return 2;
      spec->shift = (int32_t)(s - 1);
    }
  }

  if (code == kIntervalCustom) {
    char fmt[32];
    std::memset(fmt, ' ', sizeof fmt);
    int16_t fl = 0, w1 = 0, w2 = 0;
    intformat(spec, fmt, &fl, &w1, &w2);
    const char sc = formatscale(fmt, fl);
    // An unknown format, or one outside the numeric, date and time categories, falls back to the
    // date scale.
    spec->scale = sc ? sc : 'd';
    CustomIntervalTable* table = nullptr;
    // Loads the periods only to prove that they can be read; the handle is released at once, as
    // the specification does not carry it.
    const int32_t st = custintread(spec, &table);
    if (st < 0) {
      qzMsgPutRc((uint32_t)st);
      return -1;
    }
    if (table) custinthandle_release(table);
    return 0;
  }
  // Without a prefix the code decides: seconds, minutes and hours lie below 25, date intervals
  // from 25 up.
  if (!prefixScale) spec->scale = code == 0 ? 'u' : code == 1 ? 'o' : code < 25 ? 's' : 'd';
  else spec->scale = 's';
  return 0;
}
