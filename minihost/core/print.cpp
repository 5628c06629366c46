// The listing: text placed at columns of the current line, line ends and
// page ejects, honouring LINESIZE and PAGESIZE.
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstring>

#include "host/missing.h"
#include "minihost/core/host.h"

namespace minihost {

namespace {

// The line being built; it reaches the listing only through lineEnd.
std::string g_line;
// Negative until the first line or page eject, so that PAGESIZE is read then and not at start-up.
int g_linesLeft = -1;
int g_position = 0;   // columns after the indent
int g_indent = 1;

int optionInt(const char* name, int dflt) {
  double v = dflt;
  return kOptions.getNumber(name, &v) == 0 ? (int)v : dflt;
}

// Columns count from 1, and a column below 1 appends. Existing text is overwritten: "XY" at column
// 3 of "abcdef" gives "abXYef". A column past the end is first padded with blanks, which also
// keeps the replace position valid.
void text(int column, const char* t, size_t len) {
  const size_t col = column < 1 ? g_line.size() : (size_t)(column - 1);
  if (g_line.size() < col) g_line.append(col - g_line.size(), ' ');
  const std::string s(t ? t : "", t ? len : 0);
  g_line.replace(col, std::min(s.size(), g_line.size() - col), s);
}

void putLine(const std::string& s) {
  if (std::fprintf(config().listing, "%s\n", s.c_str()) < 0) noteWriteFailure(config().listing);
  if (g_linesLeft < 0) g_linesLeft = optionInt("PAGESIZE", 60);
  // The count starts again at the page size when it runs out; a form feed comes only from newPage.
  if (--g_linesLeft <= 0) g_linesLeft = optionInt("PAGESIZE", 60);
}

std::string trimmedRight(const std::string& s) {
  const size_t end = s.find_last_not_of(' ');
  return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// A line longer than LINESIZE goes on in continuation lines, broken at a
// blank where there is one, so that no text is lost from the listing.
void lineEnd() {
  const size_t ls = (size_t)std::max(1, optionInt("LINESIZE", 132));
  std::string rest = trimmedRight(g_line);
  g_line.clear();
  g_position = 0;
  // An empty line has no first non-blank, and the minimum turns that into half the line size.
  const size_t lead = std::min(rest.find_first_not_of(' '), ls / 2);
  // Capping the indent at half the line leaves each continuation room for new text, so the loop
  // ends.
  const std::string indent(std::min(lead + 2, ls / 2), ' ');
  size_t from = lead;   // where the text of the current line begins
  while (rest.size() > ls) {
    // The search starts at ls itself, as a blank there means exactly ls columns fit. With ls 64, a
    // 70-column line whose last usable blank is at offset 60 is cut there, and its last 9
    // characters follow on a new line after the indent.
    size_t cut = rest.rfind(' ', ls);
    // A blank within the leading indent would give an empty piece and no progress, so the text is
    // split at full width instead.
    if (cut == std::string::npos || cut <= from) cut = ls;
    putLine(trimmedRight(rest.substr(0, cut)));
    const size_t next = rest.find_first_not_of(' ', cut);
    rest = next == std::string::npos ? std::string() : indent + rest.substr(next);
    from = indent.size();
  }
  putLine(rest);
}

void newPage() {
  // A pending line belongs to the old page and is written before the eject.
  if (!g_line.empty()) lineEnd();
  if (std::fputc('\f', config().listing) == EOF) noteWriteFailure(config().listing);
  g_linesLeft = optionInt("PAGESIZE", 60);
}

void state(HostPrintState* st) {
  st->lineSize = optionInt("LINESIZE", 132);
  st->pageSize = optionInt("PAGESIZE", 60);
  st->linesLeft = g_linesLeft < 0 ? st->pageSize : g_linesLeft;
}

}  // namespace

void printFlush() {
  if (!g_line.empty()) lineEnd();
  if (std::fflush(config().listing) != 0) noteWriteFailure(config().listing);
}

namespace {

void stateEx(HostPrintStateEx* st) {
  st->lineSize = optionInt("LINESIZE", 132);
  st->pageSize = optionInt("PAGESIZE", 60);
  st->linesLeft = g_linesLeft < 0 ? st->pageSize : g_linesLeft;
  st->centre = 1;
  st->singleLine = 0;
  st->position = g_position;
  st->indent = g_indent;
}

void setPosition(int p) { g_position = p < 0 ? 0 : p; }
void setIndent(int i) { g_indent = i < 1 ? 1 : i; }
void setLineKind(char) {}
void setTarget(int) {}

// The sign of skip is dropped, so it always moves right. Indent 1 and position 0 mean column 1.
void textAt(const char* t, size_t len, int skip) {
  g_position += skip < 0 ? -skip : skip;
  text(g_indent + g_position, t, len);
  g_position += (int)len;
}

void printv(const char* fmt, va_list ap) {
  char buf[2048];
  const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  // vsnprintf returns the untruncated length, so it is limited to what the buffer holds.
  if (n > 0) textAt(buf, std::min((size_t)n, sizeof buf - 1), 0);
}

// Right-aligns in exactly width characters and writes no terminating null. Text that is too long
// becomes asterisks.
void fill(char* out, int width, const std::string& s) {
  if ((int)s.size() > width) {
    std::memset(out, '*', (size_t)width);
    return;
  }
  std::memset(out, ' ', (size_t)(width - (int)s.size()));
  std::memcpy(out + width - (int)s.size(), s.data(), s.size());
}

std::string fmt(const char* f, int a, double v) {
  char b[128];
  std::snprintf(b, sizeof b, f, a, v);
  return b;
}

// The shortest text of v that fits the width, fixed notation preferred.
std::string bestFit(double v, int width) {
  // Precision drops until the text fits: 123.456 in width 5 gives "123.46", too long, then
  // "123.5".
  for (int p = std::min(width, 15); p >= 1; --p) {
    std::string s = fmt("%.*g", p, v);
    if ((int)s.size() <= width) return s;
  }
  return std::string((size_t)width, '*');
}

void missingFormat(double, int width, char* out) { fill(out, width, "."); }

// Codes 0 to 31 are decimals, falling back to bestFit when too wide; -99 is an exponent form sized
// to the width; other negatives give that many significant digits; the rest use bestFit.
void valueFormat(double v, int width, int code, char* out) {
  if (width < 1) return;
  if (!std::isfinite(v) || ismissing(v)) {
    missingFormat(v, width, out);
    return;
  }
  std::string s;
  if (code >= 0 && code <= 31) {
    s = fmt("%.*f", code, v);
    if ((int)s.size() > width) s = bestFit(v, width);
  } else if (code == -99) {
    // Seven columns go to sign, first digit, point and a four-character exponent: width 12 leaves
    // 5 decimals, as in "-1.23457E+06".
    s = fmt("%.*E", std::max(0, width - 7), v);
  } else if (code < 0) {
    s = fmt("%.*E", std::max(0, -code - 1), v);
  } else {
    s = bestFit(v, width);
  }
  fill(out, width, s);
}

// Picks one code for a column from its largest magnitude, keeping two places for sign and point:
// 1234.5 in width 10 gives 10 - 4 - 2 = 4 decimals. The result 99 sends valueFormat to bestFit.
int panelCode(double maxAbs, int width) {
  const int intDigits = maxAbs < 1 ? 1 : (int)std::floor(std::log10(maxAbs)) + 1;
  const int d = width - intDigits - 2;
  if (d < 0) return 99;
  return std::min(d, 8);
}

void fixedFormat(double v, int width, int decimals, char* out) { fill(out, width, fmt("%.*f", decimals, v)); }

}  // namespace

const HostPrint kPrint = {text, lineEnd, newPage, state, nullptr, stateEx, setPosition, setIndent,
                          setLineKind, setTarget, textAt, printv, valueFormat, panelCode, fixedFormat,
                          missingFormat};

}  // namespace minihost
