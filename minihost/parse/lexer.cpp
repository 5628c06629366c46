#include "minihost/parse/lexer.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "minihost/core/text.h"

namespace minihost::parse {

namespace {

// The classes of the "C" locale's characters (the program never sets
// another), read from a table: a call per character would cost more than
// the rest of the lexer's work on it.
enum : uint8_t { kSpace = 1, kAlpha = 2, kDigit = 4 };
constexpr struct CharClasses {
  uint8_t of[256] = {};
  constexpr CharClasses() {
    for (int c : {' ', '\t', '\n', '\v', '\f', '\r'}) of[c] = kSpace;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = of[c - 'A' + 'a'] = kAlpha;
    for (int c = '0'; c <= '9'; ++c) of[c] = kDigit;
  }
} kClasses;
inline bool isSpace(unsigned char c) { return kClasses.of[c] & kSpace; }
inline bool isAlpha(unsigned char c) { return kClasses.of[c] & kAlpha; }
inline bool isDigit(unsigned char c) { return kClasses.of[c] & kDigit; }
inline bool isWordStart(unsigned char c) { return isAlpha(c) || c == '_'; }
inline bool isWordChar(unsigned char c) { return (kClasses.of[c] & (kAlpha | kDigit)) || c == '_'; }

int monthOf(const std::string& m) {
  static const char* names[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  for (int i = 0; i < 12; ++i)
    if (m == names[i]) return i + 1;
  return 0;
}

// Days from 1960-01-01 of a proleptic Gregorian date.
long daysFrom1960(int y, int m, int d) {
  auto civil = [](long y, long m, long d) {
    y -= m <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
  };
  return civil(y, m, d) - civil(1960, 1, 1);
}

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

bool parseDateLiteral(const std::string& text, double& days) {
  std::string s = upper(text);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  size_t i = 0;
  while (i < s.size() && std::isdigit((unsigned char)s[i])) ++i;
  if (i == 0 || i > 2 || s.size() < i + 5) return false;
  const int d = std::atoi(s.substr(0, i).c_str());
  const int m = monthOf(s.substr(i, 3));
  const std::string ys = s.substr(i + 3);
  if (!m || !allDigits(ys) || (ys.size() != 2 && ys.size() != 4)) return false;
  int y = std::atoi(ys.c_str());
  if (ys.size() == 2) y += y < 40 ? 2000 : 1900;   // two-digit years: 1940..2039
  static const int mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d < 1 || d > mdays[m - 1] || (m == 2 && d == 29 && !leap)) return false;
  days = (double)daysFrom1960(y, m, d);
  return true;
}

bool parseTimeLiteral(const std::string& text, double& seconds) {
  int part[3] = {0, 0, 0};
  int n = 0;
  size_t i = 0;
  const std::string s = text;
  while (n < 3) {
    size_t j = i;
    while (j < s.size() && std::isdigit((unsigned char)s[j])) ++j;
    if (j == i || j - i > 2) return false;
    part[n++] = std::atoi(s.substr(i, j - i).c_str());
    if (j == s.size()) break;
    if (s[j] != ':') return false;
    i = j + 1;
  }
  if (n < 2 || part[0] > 23 || part[1] > 59 || part[2] > 59) return false;
  seconds = part[0] * 3600.0 + part[1] * 60.0 + part[2];
  return true;
}

bool parseDateTimeLiteral(const std::string& text, double& seconds) {
  const size_t c = text.find(':');
  if (c == std::string::npos) return false;
  double days, secs;
  if (!parseDateLiteral(text.substr(0, c), days) || !parseTimeLiteral(text.substr(c + 1), secs)) return false;
  seconds = days * 86400.0 + secs;
  return true;
}

Lexer::Lexer(const Tables& tables, std::string text) : tables_(tables), text_(std::move(text)) {
  lineStarts_.push_back(0);
  for (size_t i = 0; i < text_.size(); ++i)
    if (text_[i] == '\n') lineStarts_.push_back(i + 1);
  // Keywords (not the token classes, not the end marker) by their upper-case
  // text; a stored trailing "$" may be left off when typed.
  std::vector<int> dollars;   // the keywords stored with a trailing "$"
  words_.reserve(2 * (size_t)kParseTerminals);
  for (int k = kParseTokenClasses; k < kParseTerminals - 1; ++k) {
    std::string u = upper(tables_.keywords[k]);
    maxPunct_ = std::max(maxPunct_, u.size());
    maxWord_ = std::max(maxWord_, u.size());
    if (u.size() > 1 && u.back() == '$') dollars.push_back(k);
    words_[std::move(u)] = k;
  }
  // After every full text: a full text wins over a shortened one.
  for (int k : dollars) {
    const std::string& t = tables_.keywords[k];
    words_.emplace(upper(t.substr(0, t.size() - 1)), k);
  }
  for (const auto& [w, k] : words_)
    lengthsByFirst_[(unsigned char)w[0]] |= w.size() < 64 ? uint64_t{1} << w.size() : 0;
}

int Lexer::keywordEntry(std::string_view u) const {
  auto it = words_.find(u);
  return it == words_.end() ? -1 : it->second;
}

int Lexer::keywordOf(std::string_view typed, char suffix) const {
  char buf[128];
  const size_t n = typed.size() + (suffix ? 1 : 0);
  if (n == 0 || n > maxWord_ || n > sizeof buf) return -1;   // longer than every keyword
  const char c0 = typed[0] >= 'a' && typed[0] <= 'z' ? (char)(typed[0] - 'a' + 'A') : typed[0];
  if (n < 64 && !(lengthsByFirst_[(unsigned char)c0] >> n & 1)) return -1;
  for (size_t i = 0; i < typed.size(); ++i) {
    const char c = typed[i];
    buf[i] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
  }
  if (suffix) buf[n - 1] = suffix;
  return keywordEntry(std::string_view(buf, n));
}

void Lexer::position(size_t off, int& line, int& column) const {
  // Offsets are mostly asked for in order: the line of the last one, or one
  // of the next few lines, before a search of them all.
  size_t idx = lineHint_ < lineStarts_.size() ? lineHint_ : 0;
  if (off < lineStarts_[idx]) {
    idx = (size_t)(std::upper_bound(lineStarts_.begin(), lineStarts_.end(), off) - lineStarts_.begin()) - 1;
  } else {
    int steps = 0;
    while (idx + 1 < lineStarts_.size() && lineStarts_[idx + 1] <= off && ++steps < 8) ++idx;
    if (idx + 1 < lineStarts_.size() && lineStarts_[idx + 1] <= off)
      idx = (size_t)(std::upper_bound(lineStarts_.begin() + (ptrdiff_t)idx, lineStarts_.end(), off) -
                     lineStarts_.begin()) - 1;
  }
  lineHint_ = idx;
  line = (int)idx + 1;
  column = (int)(off - lineStarts_[idx]) + 1;
}

void Lexer::setOffset(size_t pos) { pos_ = std::min(pos, text_.size()); }
void Lexer::advance(size_t end) { setOffset(end); }

void Lexer::skipBlanks() {
  for (;;) {
    while (pos_ < text_.size() && isSpace((unsigned char)text_[pos_])) ++pos_;
    if (pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '*') {
      const size_t e = text_.find("*/", pos_ + 2);
      if (e == std::string::npos) return;   // unterminated: scan() reports it where it opens
      pos_ = e + 2;
      continue;
    }
    return;
  }
}

bool Lexer::atOpenComment() const {
  return pos_ + 1 < text_.size() && text_[pos_] == '/' && text_[pos_ + 1] == '*' &&
         text_.find("*/", pos_ + 2) == std::string::npos;
}

bool Lexer::skipPastSemicolon() {
  // Quoted text may hold a ";", and so may a comment; only these four
  // characters matter, so the scan looks for them and steps over the rest.
  const char* const t = text_.data();
  const size_t n = text_.size();
  while (pos_ < n) {
    const char c = t[pos_];
    if (c == ';') {
      ++pos_;
      return true;
    }
    if (c == '/' && pos_ + 1 < n && t[pos_ + 1] == '*') {
      const size_t e = text_.find("*/", pos_ + 2);
      if (e == std::string::npos) {   // the rest of the text is the comment
        pos_ = n;
        break;
      }
      pos_ = e + 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      size_t i = pos_ + 1;
      for (; i < n; ++i) {
        if (t[i] == c) {
          if (i + 1 < n && t[i + 1] == c) { ++i; continue; }
          break;
        }
      }
      pos_ = std::min(i + 1, n);
      continue;
    }
    ++pos_;
  }
  return false;
}

void Lexer::skipCommentStatements() {
  for (;;) {
    skipBlanks();
    if (pos_ < text_.size() && text_[pos_] == '*' && !(pos_ + 1 < text_.size() && text_[pos_ + 1] == '*')) {
      const size_t e = text_.find(';', pos_);
      pos_ = e == std::string::npos ? text_.size() : e + 1;
      continue;
    }
    return;
  }
}

std::string Lexer::peekWord(size_t* end) const {
  size_t i = pos_;
  while (i < text_.size() && isSpace((unsigned char)text_[i])) ++i;
  if (i >= text_.size() || !isWordStart((unsigned char)text_[i])) return "";
  size_t j = i;
  while (j < text_.size() && isWordChar((unsigned char)text_[j])) ++j;
  if (end) *end = j;
  return upper(text_.substr(i, j - i));
}

void Lexer::addKeyword(Lexeme& lx, int entry, size_t end, std::string_view written) {
  Candidate c;
  c.term = entry + 1;
  c.end = end;
  c.text = written;
  lx.candidates.push_back(c);
}

Lexeme Lexer::scan() {
  skipBlanks();
  Lexeme lx;
  lx.start = pos_;
  position(pos_, lx.line, lx.column);
  if (pos_ >= text_.size()) {
    lx.eof = true;
    return lx;
  }
  const unsigned char c = (unsigned char)text_[pos_];
  if (atOpenComment()) {
    lx.bad = true;
    lx.error = "a comment \"/*\" that is never closed";
    return lx;
  }
  if (c == ';') {
    Candidate k;
    k.term = kTermEndjb;
    k.end = pos_ + 1;
    k.text = ";";
    lx.candidates.push_back(k);
  } else if (isWordStart(c)) {
    readWord(lx);
  } else if (isDigit(c) || (c == '.' && pos_ + 1 < text_.size() && isDigit((unsigned char)text_[pos_ + 1]))) {
    readNumber(lx);
  } else if (c == '\'' || c == '"') {
    readString(lx);
  } else {
    readPunct(lx);
  }
  if (lx.candidates.empty() && !lx.bad) {
    lx.bad = true;
    lx.error = std::string("unexpected character '") + (char)c + "'";
  }
  return lx;
}

void Lexer::readWord(Lexeme& lx) {
  size_t j = pos_;
  while (j < text_.size() && isWordChar((unsigned char)text_[j])) ++j;
  const std::string_view word = span(pos_, j);
  // A two-level name: word.word
  size_t dotted = 0;
  if (j + 1 < text_.size() && text_[j] == '.' && isWordStart((unsigned char)text_[j + 1])) {
    size_t k = j + 1;
    while (k < text_.size() && isWordChar((unsigned char)text_[k])) ++k;
    dotted = k;
  }
  // A format: word. or word.digits (not followed by a word character)
  size_t fmtEnd = 0;
  if (j < text_.size() && text_[j] == '.' && !dotted) {
    size_t k = j + 1;
    while (k < text_.size() && isDigit((unsigned char)text_[k])) ++k;
    if (k >= text_.size() || !isWordChar((unsigned char)text_[k])) fmtEnd = k;
  }
  // Three- and four-level names (library.member.model, a catalog entry
  // library.catalog.entry.type): one multi-level token, preferred where
  // the grammar takes it; elsewhere the two-level reading stands.
  if (dotted) {
    size_t end = dotted;
    int levels = 2;
    while (levels < 4 && end + 1 < text_.size() && text_[end] == '.' && isWordStart((unsigned char)text_[end + 1])) {
      size_t k = end + 1;
      while (k < text_.size() && isWordChar((unsigned char)text_[k])) ++k;
      end = k;
      ++levels;
    }
    if (levels >= 3) {
      Candidate k;
      k.term = kTermCatname;
      k.end = end;
      k.text = span(pos_, end);
      lx.candidates.push_back(k);
    }
  }
  if (dotted) {
    const std::string_view two = span(pos_, dotted);
    for (int term : {(int)kTermCompound, (int)kTermQords}) {
      Candidate k;
      k.term = term;
      k.end = dotted;
      k.text = two;
      lx.candidates.push_back(k);
    }
  }
  // "WORD=" as one keyword (blanks allowed before the "=").
  size_t e = j;
  while (e < text_.size() && (text_[e] == ' ' || text_[e] == '\t')) ++e;
  if (e < text_.size() && text_[e] == '=' && !(e + 1 < text_.size() && text_[e + 1] == '=')) {
    const int kw = keywordOf(word, '=');
    if (kw >= 0) addKeyword(lx, kw, e + 1, span(pos_, e + 1));
  }
  if (fmtEnd) {
    Candidate k;
    k.term = kTermFmt;
    k.end = fmtEnd;
    k.text = span(pos_, fmtEnd);
    lx.candidates.push_back(k);
  }
  // "WORD$" typed with the stored "$"
  if (j < text_.size() && text_[j] == '$') {
    const int kd = keywordOf(word, '$');
    if (kd >= 0) addKeyword(lx, kd, j + 1, span(pos_, j + 1));
  }
  const int kw = keywordOf(word);
  if (kw >= 0) addKeyword(lx, kw, j, word);
  for (int term : {(int)kTermNamex, (int)kTermQords}) {
    Candidate k;
    k.term = term;
    k.end = j;
    k.text = word;
    lx.candidates.push_back(k);
  }
}

void Lexer::readNumber(Lexeme& lx) {
  const size_t s = pos_;
  // A keyword that begins with a digit ("2SLS", "3SLS", "G2" cannot start so).
  size_t w = s;
  while (w < text_.size() && isWordChar((unsigned char)text_[w])) ++w;
  const int kw = keywordOf(span(s, w));
  if (kw >= 0) addKeyword(lx, kw, w, span(s, w));
  size_t i = s;
  bool integral = true;
  while (i < text_.size() && isDigit((unsigned char)text_[i])) ++i;
  const size_t intEnd = i;
  if (i < text_.size() && text_[i] == '.') {
    integral = false;
    ++i;
    while (i < text_.size() && isDigit((unsigned char)text_[i])) ++i;
  }
  bool exponent = false;
  if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
    size_t k = i + 1;
    if (k < text_.size() && (text_[k] == '+' || text_[k] == '-')) ++k;
    if (k < text_.size() && isDigit((unsigned char)text_[k])) {
      while (k < text_.size() && isDigit((unsigned char)text_[k])) ++k;
      integral = false;
      exponent = true;
      i = k;
    }
  }
  if (i < text_.size() && isWordChar((unsigned char)text_[i]) && kw < 0) {
    // "12abc": a number run into a word
    lx.bad = true;
    lx.error = "invalid number '" + text_.substr(s, w - s) + "'";
    return;
  }
  const std::string_view t = span(s, i);
  Candidate n;
  n.term = integral ? kTermInt : kTermNbr;
  n.end = i;
  n.text = t;
  // The same correctly rounded value as strtod, faster; strtod still gives
  // the value out of range (infinity or an underflow).
  const auto got = std::from_chars(t.data(), t.data() + t.size(), n.number);
  if (got.ec != std::errc() || got.ptr != t.data() + t.size()) n.number = std::strtod(std::string(t).c_str(), nullptr);
  n.isNumber = true;

  if (integral && std::fabs(n.number) > 2147483647.0) n.term = kTermNbr;
  lx.candidates.push_back(n);
  if (n.term == kTermInt) {   // an integer may stand where any number is wanted
    Candidate r = n;
    r.term = kTermNbr;
    lx.candidates.push_back(r);
  }
  // "8.2" or "12." may be a format (never a number with an exponent). Only
  // the number's own characters are looked at: a look further into the text
  // would make a long list of numbers cost the square of its length.
  if (!integral && intEnd > s && !exponent) {
    Candidate f;
    f.term = kTermFmt;
    f.end = i;
    f.text = t;
    lx.candidates.push_back(f);
  }
}

void Lexer::readString(Lexeme& lx) {
  const char q = text_[pos_];
  size_t i = pos_ + 1;
  bool closed = false, doubled = false;
  while (i < text_.size()) {
    if (text_[i] == q) {
      if (i + 1 < text_.size() && text_[i + 1] == q) {
        doubled = true;
        i += 2;
        continue;
      }
      closed = true;
      ++i;
      break;
    }
    ++i;
  }
  if (!closed) {
    lx.bad = true;
    lx.error = "unterminated quoted string";
    return;
  }
  // The contents: the text between the quotes, or (a quote written twice
  // stands for one) a copy the lexer keeps.
  std::string_view body = span(pos_ + 1, i - 1);
  if (doubled) {
    std::string& kept = bodies_.emplace_back();
    for (size_t k = pos_ + 1; k + 1 < i; ++k) {
      kept += text_[k];
      if (text_[k] == q) ++k;
    }
    body = kept;
  }
  // Literal suffixes: d, t, dt
  size_t j = i;
  while (j < text_.size() && isAlpha((unsigned char)text_[j])) ++j;
  const std::string suffix = j - i <= 2 ? upper(span(i, j)) : std::string();
  if (suffix == "D" || suffix == "T" || suffix == "DT") {
    Candidate c;
    c.end = j;
    c.text = body;
    c.isNumber = true;
    bool ok;
    const std::string written(body);
    if (suffix == "D") { c.term = kTermDate; ok = parseDateLiteral(written, c.number); }
    else if (suffix == "T") { c.term = kTermTime; ok = parseTimeLiteral(written, c.number); }
    else { c.term = kTermDatetime; ok = parseDateTimeLiteral(written, c.number); }
    if (!ok) {
      lx.bad = true;
      lx.error = "invalid " + std::string(suffix == "D" ? "date" : suffix == "T" ? "time" : "datetime") +
                 " literal '" + written + "'";
      return;
    }
    lx.candidates.push_back(c);
    return;
  }
  for (int term : {(int)kTermQs, (int)kTermQords}) {
    Candidate c;
    c.term = term;
    c.end = i;
    c.text = body;
    lx.candidates.push_back(c);
  }
}

void Lexer::readPunct(Lexeme& lx) {
  const unsigned char c = (unsigned char)text_[pos_];
  // "$name$" keywords and "$char." formats
  if (c == '$' && pos_ + 1 < text_.size() && (isWordStart((unsigned char)text_[pos_ + 1]) || text_[pos_ + 1] == '$')) {
    size_t j = pos_ + 1;
    while (j < text_.size() && (isWordChar((unsigned char)text_[j]) || text_[j] == '$')) ++j;
    const int kw = keywordOf(span(pos_, j));
    if (kw >= 0) addKeyword(lx, kw, j, span(pos_, j));
    size_t k = pos_ + 1;
    while (k < text_.size() && isWordChar((unsigned char)text_[k])) ++k;
    if (k < text_.size() && text_[k] == '.') {
      size_t f = k + 1;
      while (f < text_.size() && isDigit((unsigned char)text_[f])) ++f;
      Candidate fc;
      fc.term = kTermFmt;
      fc.end = f;
      fc.text = span(pos_, f);
      lx.candidates.push_back(fc);
    }
  }
  // Missing values: "." and ".A" .. ".Z", "._"
  if (c == '.') {
    size_t e = pos_ + 1;
    if (e < text_.size() && (isAlpha((unsigned char)text_[e]) || text_[e] == '_') &&
        !(e + 1 < text_.size() && isWordChar((unsigned char)text_[e + 1])))
      e = e + 1;
    Candidate m;
    m.term = kTermMissing;
    m.end = e;
    m.text = span(pos_, e);
    m.isNumber = true;
    m.number = std::nan("");
    if (e == pos_ + 1) addKeyword(lx, keywordEntry("."), pos_ + 1, ".");
    lx.candidates.push_back(m);
    return;
  }
  // Longest keyword made of these characters: only the run of punctuation
  // characters here can hold one.
  size_t run = 0;
  for (const size_t most = std::min(maxPunct_, text_.size() - pos_); run < most; ++run) {
    const unsigned char ch = (unsigned char)text_[pos_ + run];
    if (isWordChar(ch) || ch == ';' || ch == '\'' || ch == '"' || isSpace(ch)) break;
  }
  for (size_t len = run; len >= 1; --len) {
    const std::string_view t = span(pos_, len + pos_);
    const int kw = keywordEntry(t);
    if (kw >= 0) {
      addKeyword(lx, kw, pos_ + len, t);
      return;
    }
  }
}

}  // namespace minihost::parse
