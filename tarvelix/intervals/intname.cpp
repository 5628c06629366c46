// Interval text, default display formats, format categories and informat
// specifications.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "host/format.h"
#include "host/program.h"
#include "tarvelix/intervals/intervals.h"

namespace {

// Turns interval specifications into canonical text and default display formats, and sorts format
// names into categories. intname builds its text from the code's canonical name, while intformat
// chooses by scale and code and asks custintformat about custom intervals. The two category
// functions share one lookup in a constant catalog, and informat text is handed to the host's
// parser and routine library. intparse uses intformat and formatscale together to find the scale
// of a custom interval.
struct FormatRow {
  const char* name;
  const char* category;
};

constexpr FormatRow kFormatCatalog[] = {
#include "tarvelix/intervals/formatcatalog.inc"
};

// Equal when the shorter text, padded with blanks, equals the longer.
bool blankPadEqual(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const char ca = i < a.size() ? a[i] : ' ';
    const char cb = i < b.size() ? b[i] : ' ';
    if (ca != cb) return false;
  }
  return true;
}

const FormatRow* findFormat(const char* name, int32_t length) {
  if (!name || length < 0) return nullptr;
  const std::string_view n(name, (size_t)length);
  for (const FormatRow& r : kFormatCatalog)
    if (blankPadEqual(r.name, n)) return &r;
  return nullptr;
}

// Copies the name without a NUL and leaves the rest of the buffer alone, so callers need the
// length or a buffer filled with blanks beforehand. The buffer must hold the longest name; its
// size is not passed in.
void putFormat(const char* text, int w1, int w2, char* name, int16_t* nameLength, int16_t* width,
               int16_t* width2) {
  const size_t n = std::strlen(text);
  if (name) std::memcpy(name, text, n);
  if (nameLength) *nameLength = (int16_t)n;
  if (width) *width = (int16_t)w1;
  if (width2) *width2 = (int16_t)w2;
}

}  // namespace

int32_t intname(char* buffer, int32_t* capacity, const IntervalSpec* spec) {
  if (!buffer || !capacity || !spec) return 1001;
  const int32_t cap = *capacity;
  if (spec->code == kIntervalCustom) {
    // The length must stay below the capacity to leave room for the NUL. On failure the capacity
    // is left as it was.
    if (spec->textlen >= cap) return 101;
    // Fills the whole stated capacity, so a custom name needs a buffer that is really that large.
    std::memset(buffer, ' ', (size_t)cap);
    std::memcpy(buffer, spec->text, (size_t)spec->textlen);
    buffer[spec->textlen] = '\0';
    *capacity = spec->textlen;
    return 0;
  }
  std::string s;
  // The DT prefix marks a date interval applied to datetimes, as in DTMONTH; the time units below
  // 21 have no date form to be told apart from.
  if (spec->code >= 21 && spec->scale == 's') s = "DT";
  s += intcodename(spec->code);
  // Only a weekend other than Sunday and Saturday is written out. Digit 1 is Sunday, so flags 0
  // and 5 give WEEKDAY16W.
  if (spec->code == 27 && !(spec->weekend[0] && spec->weekend[6] && !spec->weekend[1] && !spec->weekend[2] &&
                            !spec->weekend[3] && !spec->weekend[4] && !spec->weekend[5])) {
    for (int d = 1; d <= 7; ++d)
      if (spec->weekend[d - 1]) s += char('0' + d);
    s += 'W';
  }
  const bool week = s == "WEEK";
  // Plain WEEK always shows its multiplier and dot, giving WEEK1. for multiplier 1 without shift,
  // whereas DTWEEK stays bare. MONTH with multiplier 3 and stored shift 1 becomes MONTH3.2.
  if (spec->mult != 1 || week) s += std::to_string(spec->mult);
  if (spec->mult != 1 || week || spec->shift != 0) s += '.';
  // The stored shift counts from 0 and the text from 1; the 64-bit sum keeps the largest shift
  // from overflowing.
  if (spec->shift != 0) s += std::to_string((int64_t)spec->shift + 1);
  if ((int32_t)s.size() >= cap) return 101;
  std::memcpy(buffer, s.data(), s.size());
  buffer[s.size()] = '\0';
  *capacity = (int32_t)s.size();
  return 0;
}

int32_t intformat(const IntervalSpec* spec, char* name, int16_t* nameLength, int16_t* width,
                  int16_t* width2) {
  if (!spec || spec->code == 0) {
    putFormat("D", 9, 7, name, nameLength, width, width2);
    return 1;
  }
  auto put = [&](const char* t, int a, int b) { putFormat(t, a, b, name, nameLength, width, width2); };
  if (spec->scale == 'o' || spec->scale == 'u') {
    put("F", 6, 4);
    return 0;
  }
  const bool d = spec->scale == 'd';
  switch (spec->code) {
    case 10: put("DATETIME", 16, 16); return 0;
    case 15: put("DATETIME", spec->shift ? 16 : 13, spec->shift ? 16 : 13); return 0;
    case 20: put("DATETIME", spec->shift ? 13 : 10, spec->shift ? 13 : 10); return 0;
    case 25: case 27: case 35: case 40: put(d ? "DATE" : "DTDATE", 9, 7); return 0;
    case 30: put(d ? "WEEKDATX" : "DTWKDATX", 17, 15); return 0;
    case 31: case 46: case 47: case 48: case 51: case 52: case 53: case 61: case 62: case 63: case 64:
      put(d ? "WEEKV" : "DTWEEKV", 9, 7);
      return 0;
    case 45: case 55: put(d ? "MONYY" : "DTMONYY", 7, 5); return 0;
    // A shifted quarter can begin in any month, so QTR.2 is shown with a month format instead of a
    // quarter one.
    case 50:
      if (spec->shift == 0) put(d ? "YYQC" : "DTYYQC", 6, 4);
      else put(d ? "MONYY" : "DTMONYY", 7, 5);
      return 0;
    case 60:
      if (spec->shift == 0) put(d ? "YEAR" : "DTYEAR", 4, 2);
      else put(d ? "MONYY" : "DTMONYY", 7, 5);
      return 0;
    case kIntervalCustom: break;
    default:
      if (d) put("DATE", 9, 7);
      else put("DATETIME", 16, 16);
      return 0;
  }
  // Custom interval: the format of its data set's BEGIN, else of the name
  // without multiplier and shift.
  IntervalWork look{*spec, nullptr};
  if (custintformat(&look, name, nameLength, width, width2) != 0) {
    // The full text was tried first because a name may itself end in digits. Cutting trailing
    // digits and dots turns FISCAL3.2 into FISCAL, and the second lookup runs only if something
    // was cut and something is left.
    int i = spec->textlen - 1;
    while (i >= 0 && ((spec->text[i] >= '0' && spec->text[i] <= '9') || spec->text[i] == '.')) --i;
    if (i >= 0 && i + 1 < spec->textlen) {
      look.spec = *spec;
      look.spec.textlen = (int16_t)(i + 1);
      if (look.table) {
        custinthandle_release(look.table);
        look.table = nullptr;
      }
      // The result is ignored: if this fails too, intformat still returns 0, so callers should
      // preset the outputs as intparse does.
      custintformat(&look, name, nameLength, width, width2);
    }
  }
  if (look.table) custinthandle_release(look.table);
  return 0;
}

char formatscale(const char* name, int32_t length) {
  const FormatRow* r = findFormat(name, length);
  if (!r) return 0;
  const std::string_view c = r->category;
  if (c == "num") return 'o';
  if (c == "date") return 'd';
  if (c == "time" || c == "datetime") return 's';
  return 0;
}

int32_t formatcategory(const char* name, int32_t length) {
  const FormatRow* r = findFormat(name, length);
  if (!r) return -1;
  const std::string_view c = r->category;
  if (c == "num") return 4;
  if (c == "date") return 8;
  if (c == "time") return 9;
  if (c == "datetime") return 10;
  return 0;
}

void fmtspecparse(const char* text, int32_t* informat, uint16_t* width) {
  FormatSpecRequest req{};
  req.setText(text ? text : "", (int16_t)(text ? std::strlen(text) : 0));
  char name[256];
  std::memset(name, ' ', sizeof name);
  int16_t w = -1, dec = -1;
  if (qzFormatSpecParse(&req, name, &w, &dec) != 0) w = dec = -1;
  // A part absent from the text, or a failed parse, leaves -1, which reads as 0xFFFF and is stored
  // as 0.
  if ((uint16_t)w == 0xFFFF) w = 0;
  if ((uint16_t)dec == 0xFFFF) dec = 0;
  if (width) *width = (uint16_t)w;
  if (!informat) return;
  void* info = nullptr;
  int32_t id = 0;
  // Id and decimals share one number: id 300 with 2 decimals gives 302.
  if (qzRoutineFind(qzRoutineLibrary(), name, 8, 'I', &info, &id) == 0) *informat = id + dec;
  else *informat = 0;
}
